// The module function `train_with_budget`: budget-mode training, returning a
// new `Booster`. Not interruptible: it has no round hook.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyMethodDef* train_with_budget_definition();

}  // namespace lorvane::py
