// `CpuBackend`: the processor implementation of `HistogramBackend`.
//
// Life cycle: made once per training run (or per tree) and shared by reference
// by every task of a tree build; `prepare` notes one fact about the index and
// `build` may run on any number of threads at once. The GPU backend hands the
// nodes it does not take to `CpuBackend::build`.
//
// `build` picks a walk by the node's row count, the index layout and the pool:
//   - under 8,192 rows: the serial walk on the calling thread, straight into
//     the caller's histogram, or, when the listed rows hold enough cells, the
//     same walk split over the pool by groups of features (a row-offset index
//     only when its rows are in feature order);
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
  // Checks, once per index, whether every row of a row-offset index holds its
  // cells in feature order, which its feature-group walk needs; without that
  // (or before the first `prepare`) its mid-size nodes take the serial walk.
  void prepare(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs) override;

 private:
  // The index `feature_ordered_` describes, by address and size.
  const data::GHistIndex* checked_index_ = nullptr;
  std::size_t checked_rows_ = 0;
  bool feature_ordered_ = false;
};

// The row-block parallel walk for n >= 8,192 listed rows: B = ⌊n / 4,096⌋
// blocks of ⌈n / B⌉ rows in list order, each summed into its own partial
// histogram from 0.0 (buffers reused across calls) and folded in as soon as
// the blocks before it are, so that about `threads` partials are alive at a
// time. Every bin of `hist` becomes ((p0 + p1) + p2) + ... over the blocks in
// order, for any `threads`.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads);

}  // namespace lorvane::tree::hist
