// Conversions between Python objects and JSON values.
//
// `to_value` reads a parameter value the user gave (None, bool, int, float, str,
// list, tuple, or anything with a `tolist`, such as NumPy scalars and arrays);
// numbers keep their kind, so 4 and 4.0 stay different values. `to_python`
// turns any JSON value back into plain Python objects, objects becoming dicts
// with their keys in ascending byte order.
#pragma once

#include <string_view>

#include "json/value.h"
#include "core/py.h"

namespace lorvane::py {

// `name` is the parameter the value belongs to, for messages only.
json::Json to_value(std::string_view name, PyObject* object);

Ref to_python(const json::Json& value);
// The same for a value handed over, which is released (see json/release.h)
// however the conversion ends.
Ref to_python(json::Json&& value);

}  // namespace lorvane::py
