// A saved model handed to Python: the encoders' output as a `bytes` object.
#pragma once

#include "core/py.h"
#include "model/json_writer.h"

namespace lorvane::py {

// `encoded` as a new `bytes` object; called attached. A binary form's bytes are
// copied as they are. A text's pieces go straight into the new object's buffer,
// copied with the interpreter detached a piece at a time, each piece freed once
// copied, so the text is never held joined beside the object. Should the
// process exit meanwhile, the copy stops before its next piece and the thread
// parks on reattaching (core/py.h), leaving the object and the pieces to the
// ending process.
Ref bytes_object(model::EncodedModel&& encoded);

}  // namespace lorvane::py
