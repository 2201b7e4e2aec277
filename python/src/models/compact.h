// `CompactModel`: a trained model in the bit-packed compact layout, read-only.
//
// Life cycle:
//   1. Made by the library only: `Booster.to_compact` encodes a model, the
//      static `CompactModel.load` decodes bytes. Python cannot construct one.
//   2. It holds one decoded core `CompactModel` by value, never changed, so any
//      number of threads may predict from it at once.
//
// The `Booster` methods that make compact models (`to_compact`, `size_report`)
// live here too; booster.cpp puts them into its method table.
#pragma once

#include <span>

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* compact_model_type();

// `to_compact` and `size_report`, in registration order.
std::span<const PyMethodDef> booster_compact_methods();

}  // namespace lorvane::py
