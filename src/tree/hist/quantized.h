// Quantized gradients and packed integer histograms.
//
// With quantized training the builder sums small integers instead of float
// pairs. Life cycle, per tree:
//   1. `QuantizedGradients::quantize` turns the tree's gradient pairs into one
//      packed 32-bit value per row (a gradient quantum in the high half, a
//      hessian quantum in the low half, `packed.h`) and two scale factors. The
//      result is shared read-only by every node of the tree.
//   2. `build` makes a node's `PackedHistogram` from its rows, in the narrowest
//      width whose halves cannot overflow for that many rows. Integer sums are
//      exact, so the histogram depends on neither the row order nor the pool.
//   3. Siblings come from subtraction at the parent's width (`minus`); every
//      histogram is turned back into `GradStats` with `dequantize_into` before
//      a split search reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.h"
#include "error.h"
#include "objective/grad_pair.h"
#include "tree/gain.h"
#include "tree/hist/packed.h"

namespace lorvane::tree::hist {

// A node's packed histogram, one entry per global bin, at one of three widths.
struct PackedHistogram {
  enum class Width : std::uint8_t { I32, I64, I128 };

  std::variant<std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<Int128>> entries;

  // An all-zero histogram of `bins` entries.
  static PackedHistogram zeros(Width width, std::size_t bins);

  Width width() const { return static_cast<Width>(entries.index()); }
  std::size_t size() const {
    return std::visit([](const auto& e) { return e.size(); }, entries);
  }
  // (G, H) of bin b at the histogram's width, widened to 128 bits.
  std::pair<Int128, Int128> sums(std::size_t bin) const;
  // This histogram minus `child` (no wider than this one), entry by entry, at
  // this histogram's width: the sibling of `child` under this parent.
  PackedHistogram minus(const PackedHistogram& child) const;
  // The same in place: this parent's histogram becomes the sibling of `child`.
  void subtract(const PackedHistogram& child);

  bool operator==(const PackedHistogram&) const = default;
};

// The width of a histogram over `n_rows` rows whose quanta are at most `bound`
// in magnitude: I32 while n × bound < 2^15, I64 while it is below 2^31.
PackedHistogram::Width width_for(std::size_t n_rows, std::int64_t bound);

struct QuantizedGradients {
  std::vector<std::int32_t> packed;  // one per row of the gradient vector, by row id
  double grad_step = 0.0;            // dequantization factor of gradient quanta
  double hess_step = 0.0;            // dequantization factor of hessian quanta
  std::int64_t bound = 0;            // the largest magnitude of one row's quanta

  // Quantizes one tree's pairs. `bins` is `num_grad_quant_bins` (2 to 127);
  // with `stochastic_rounding` the rounding offsets come from a counter-based
  // stream of (seed, row id), so the result does not depend on the pool.
  // Refuses (`InvalidData` "gradients") any NaN or infinite gradient or
  // hessian: such a pair would make a step infinite and every quantum 0.
  // Training refuses an objective's non-finite pairs before a tree is built;
  // this catches pairs changed on the way (the Langevin noise).
  static QuantizedGradients quantize(std::span<const objective::GradPair> gpairs, std::uint32_t bins,
                                     bool stochastic_rounding, std::uint64_t seed);

  // The packed histogram of the listed rows (ids of the index's rows, each
  // inside `packed`), at the width `width_for` picks for their count.
  PackedHistogram build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const;

  // Replaces `out` with one `GradStats` per bin: G × grad factor, H × hess factor.
  static void dequantize_into(const PackedHistogram& hist, std::vector<GradStats>& out, double grad_factor,
                              double hess_factor);

  // The serial walk into 64-bit or 128-bit entries: runs of at most
  // ⌊32,767 / bound⌋ rows go through a 32-bit scratch histogram that cannot
  // overflow, flushed into `hist` after each run.
  template <class Wide>
  void accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<Wide> hist) const;

 private:
  // Per-feature parallel walk over an ascending run of rows (dense columns).
  PackedHistogram build_typed(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                              PackedHistogram::Width width, std::size_t threads) const;
  // Row blocks summed apart and reduced in parallel over bin chunks.
  PackedHistogram reduce_chunks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                PackedHistogram::Width width, std::size_t threads) const;
  // The serial fill of a zeroed histogram.
  void fill_serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                   PackedHistogram& hist) const;
};

// The quantized state of one open node of the histogram tree builder.
struct QuantNode {
  PackedHistogram packed_hist;
  std::shared_ptr<const QuantizedGradients> gradients;
};

}  // namespace lorvane::tree::hist
