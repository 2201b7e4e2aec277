// Argument and result conversions shared by the prediction methods of the
// model classes (`Booster`, `GpuModel`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "model/iterations.h"
#include "model/model.h"
#include "core/py.h"

namespace lorvane::py {

// `iteration_range`: None, or a tuple (begin, end) of non-negative integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> iteration_pair(PyObject* object);

// begin included, end excluded, an end of 0 meaning every boosting round;
// without a pair, `absent` (the core default, or every iteration).
model::Iterations iterations_of(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& pair,
                                const model::BoostedModel& model, model::Iterations absent);

// Rows by width as a float32 array, the width axis dropped when it is 1.
Ref rows_by_width(std::vector<float> values, std::size_t rows, std::size_t width);

}  // namespace lorvane::py
