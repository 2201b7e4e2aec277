// `Booster`: a trained model, shared read-only.
//
// Life cycle:
//   1. A `Booster` is made by the library only: `train` wraps the model it
//      trained, `load` a decoded one, `slice` a cut-down copy; other classes
//      hand out models through `wrap_booster`. Python cannot construct one.
//   2. It holds one reference-counted `BoostedModel` that nothing ever changes;
//      any number of threads may read it, and other objects may share it
//      (`booster_model`).
//   3. The methods read the model and make new objects; the only state built
//      behind the shared reference is the model's own prediction cache.
//
// The method table is assembled here in registration order; the prediction
// methods live in predict.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "model/model.h"
#include "core/py.h"

namespace lorvane::py {

using SharedModel = std::shared_ptr<const model::BoostedModel>;

PyTypeObject* booster_type();

// A new Python `Booster` over `model`.
Ref wrap_booster(SharedModel model);
Ref wrap_booster(model::BoostedModel model);

// The shared model of `object`, or `TypeError` when it is not a `Booster`.
// Borrowed for as long as the object lives; copy it to keep the model longer.
const SharedModel& booster_model(PyObject* object);

// The argument `booster` as `booster_model` reads it, its errors naming the
// argument.
const SharedModel& booster_argument(PyObject* object);

// Boosting rounds as the Python surface counts them: 0 for a model without
// trees, else trees / trees per iteration.
std::size_t boosted_rounds(const model::BoostedModel& model);

// The prediction methods (`predict` through `feature_importance`), in
// registration order; defined in predict.cpp.
std::span<const PyMethodDef> booster_prediction_methods();

}  // namespace lorvane::py
