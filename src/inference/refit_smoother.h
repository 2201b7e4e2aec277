// The smoother of a Boulevard model with J > 1 parallel tree slots (BRAT-P),
// taken from the honest refit itself rather than from a kernel ridge limit.
//
// Without truncation the refit is linear in the labels: each tree's new leaf
// value is a shrunk mean, over the rows in the leaf, of (label − base −
// offset), and the offsets are running averages of earlier outputs of the
// other slots. So the prediction at a row x is base + g_xᵀ·(y − base), and
// g_x is exactly the prediction of refits on unit-vector labels. The slots
// fit different partitions, so g_x is not the ridge smoother of the pooled
// leaf kernel: its norm is well above that one, and intervals built on the
// pooled kernel under-cover.
//
// g_x is found by running the recursion backwards once for the row (reverse
// mode of the linear map), at O(trees × rows) per query row and no
// factorization. The expected effect of row subsampling is kept as in the leaf
// kernel: a leaf of c rows divides by c + s, s = reg_lambda / subsample.
//
// Life cycle: built once from the leaf kernel over the refit (or training)
// rows, then read by any number of threads through `block`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inference/kernel.h"

namespace lorvane::inference {

class RefitSmoother {
 public:
  // `kernel` holds the model's trees in round order, `slots` trees per round;
  // trees past the last complete round are not replayed (nor refitted).
  RefitSmoother(const LeafKernel& kernel, std::size_t slots, double shrinkage);

  // For `rows` query rows whose leaf nodes are `nodes` (rows × trees,
  // row-major): Σ_i g_x[i] into `sums` and |g_x|² into `squares`. `kernel` is
  // the one the smoother was built from.
  void block(const LeafKernel& kernel, std::span<const std::uint32_t> nodes, std::size_t rows,
             std::span<double> sums, std::span<double> squares) const;

  // Query rows per block: the replay keeps J + 3 vectors of n values per row.
  std::size_t block_rows(std::size_t limit) const;

 private:
  std::vector<std::uint32_t> row_leaves_;  // replayed trees × rows: a row's leaf, counted within its tree
  std::vector<double> leaf_weights_;       // 1 / (count + s) per global leaf, 0 for an empty leaf
  std::size_t n_rows_ = 0;
  std::size_t slots_ = 0;
  std::size_t rounds_ = 0;
};

}  // namespace lorvane::inference
