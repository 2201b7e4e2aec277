// The gradient statistics of one cell, apart from the `Loss` interface so that
// the vector kernels and the tree builders can use them without it.
#pragma once

#include <cstddef>
#include <vector>

namespace lorvane::objective {

// First and second derivative of the loss at one cell's margin, already
// multiplied by the row's weight where the loss applies weights.
struct GradPair {
  float grad = 0.0f;
  float hess = 0.0f;
  friend bool operator==(const GradPair&, const GradPair&) = default;
};

// A zero-filled gradient buffer of `n` pairs.
inline std::vector<GradPair> zero_pairs(std::size_t n) { return std::vector<GradPair>(n); }

}  // namespace lorvane::objective
