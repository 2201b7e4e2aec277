// Matrices for the data tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"

namespace lorvane::data::fixtures {

// The cells of a row-major array with n_cols columns as a compressed matrix:
// NaN cells are left out, the others kept in row order.
inline DMatrix compressed(std::span<const float> cells, std::size_t n_cols) {
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!std::isnan(cells[i])) {
      indices.push_back(static_cast<std::uint32_t>(i % n_cols));
      values.push_back(cells[i]);
    }
    if (i % n_cols == n_cols - 1) indptr.push_back(values.size());
  }
  return DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols);
}

}  // namespace lorvane::data::fixtures
