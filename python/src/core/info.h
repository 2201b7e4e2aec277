// The `info` mapping of the DMatrix methods: a dataset's meta information.
//
// Life cycle, within one call:
//   1. `read_info` reads the mapping into `Info` (attached): each field is
//      optional, `categorical` is a required key whose value may be None;
//   2. `Info::slices` borrows its arrays as flat memory (attached);
//   3. `InfoSlices::apply` hands them to a core matrix in a fixed order, with
//      the interpreter detached; it touches no Python object.
// The `Info` owns the array references, so it must outlive its slices.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/codec.h"
#include "data/dmatrix.h"
#include "core/py.h"

namespace lorvane::py {

struct InfoSlices {
  std::optional<VectorOrMatrix> label;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> base_margin;
  std::optional<std::span<const std::size_t>> group;
  std::optional<std::span<const float>> label_lower_bound;
  std::optional<std::span<const float>> label_upper_bound;
  std::optional<std::span<const float>> feature_weights;
  std::optional<std::span<const std::size_t>> categorical;

  // Sets the present fields on `matrix`: categorical columns, label, groups,
  // weights (per group when they match the groups and not the rows), base
  // margin, label bounds, feature weights. Throws the core's errors.
  data::DMatrix apply(data::DMatrix matrix) const;
};

struct Info {
  Ref label;  // float32 arrays (any dimensions for label and base_margin)
  Ref weight;
  Ref base_margin;
  std::optional<std::vector<std::size_t>> group;
  Ref label_lower_bound;
  Ref label_upper_bound;
  Ref feature_weights;
  std::optional<std::vector<std::size_t>> categorical;

  InfoSlices slices() const;
};

// Reads the mapping; every failure carries the note "while processing 'info'".
Info read_info(PyObject* info);

}  // namespace lorvane::py
