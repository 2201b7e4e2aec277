// `OnlineModel` and `OnlineParams`: a trained model kept with its training data
// and update state, changed in place by `update`, and the update mode.
//
// Life cycle of an `OnlineModel`:
//   1. Made by `train` or `from_model`, each on an interruptible worker (Ctrl-C
//      stops the training's rounds and the update cache's build); never by
//      Python directly.
//   2. Its state sits behind a state word (free, shared by readers, held by
//      one writer, poisoned) that is only ever tried, never waited for:
//      `update` holds it alone on its worker for the whole update (the
//      `on_round` calls and the wait for the caller's verdict included);
//      `model` and `data` share it with each other for their copy. A holder
//      that conflicts fails fast with the busy error instead of deadlocking.
//   3. An update commits only after the calling thread, having checked for
//      signals after the last iteration, answers the commit gate; `num_row` is
//      stored before the state is released, and is readable at any time.
//   4. A broken invariant while an update holds the state poisons it for
//      good: `model`, `data` and `update` then fail, `num_row` still answers.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* online_model_type();
PyTypeObject* online_params_type();

}  // namespace lorvane::py
