// `CpuBackend`: the processor implementation of `HistogramBackend`.
//
// Life cycle: a stateless value made once per training run (or per tree) and
// shared by reference by every task of a tree build; `prepare` does nothing and
// `build` may run on any number of threads at once. The GPU backend hands the
// nodes it does not take to `CpuBackend::build`.
//
// `build` picks a walk by the node's row count, the index layout and the pool:
//   - under 8,192 rows: the serial walk on the calling thread, straight into
//     the caller's histogram;
//   - no dense feature-major copy: row blocks (`accumulate_blocks`);
//   - an ascending run of rows: the per-feature walk over the columns;
//   - a general list: row blocks over an index of more than 262,144 rows,
//     otherwise the per-feature walk, gathering from the columns.
// Where a choice depends on the thread count, the alternatives give identical
// sums, so a histogram never depends on the size of the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/hist/backend.h"

namespace lorvane::tree::hist {

class CpuBackend final : public HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const override;
  // Skips the clearing of the serial and row-block walks, which sum straight
  // into `hist`.
  void build_onto_zeros(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                        std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const override;
  // From one walk over an index of one feature with a dense feature-major
  // copy (its column is walked on the calling thread); nothing otherwise.
  std::optional<GradStats> build_with_sums(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<const objective::GradPair> gpairs,
                                           std::span<GradStats> hist) const override;
  // True over a dense feature-major copy of at most 262,144 rows, where no
  // node is walked in row blocks.
  bool sums_in_list_order(const data::GHistIndex& index) const override;
  void prepare(const data::GHistIndex&, std::span<const objective::GradPair>) override {}
};

// The row-block parallel walk for n >= 8,192 listed rows: B = ⌊n / 4,096⌋
// blocks of ⌈n / B⌉ rows in list order, each summed from 0.0, and every bin
// of `hist` becomes ((p0 + p1) + p2) + ... over the block sums in order, for
// any `threads`. Dense blocks sum into partial histograms (buffers reused
// across calls) whose disjoint ranges of bins are folded in at once, each
// range in block order, so that about `threads` partials are alive at a time.
// Sparse blocks that name far fewer bins than there are list their entries by
// range of bins, and each range then sums the blocks' entries in block order,
// ranges in parallel. With `hist_zeroed` the caller vouches that `hist` is all
// +0.0 sums, and block 0 is summed into it without clearing.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads, bool hist_zeroed = false);

}  // namespace lorvane::tree::hist
