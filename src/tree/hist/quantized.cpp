/*
 * Turns 32-bit gradient pairs into small integer quanta and sums them into packed histograms whose
 * entry width follows from the row count. `quantize` runs first and fixes the two steps, the
 * per-row packed values and `bound`, the largest magnitude a quantum can have. `build` derives the
 * width from `bound` and then sums serially, by feature groups or by row blocks; since the sums
 * are integers, the choice does not change the result. Siblings come from exact subtraction, and
 * `dequantize_into` finally scales the sums back to 64-bit floats.
 */
#include "tree/hist/quantized.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel.h"
#include "rng.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::hist {

namespace {

using objective::GradPair;

// Chunk size of both passes over the rows. It does not affect the result: maxima and flags merge
// in any order, and a row's quanta depend only on that row, the steps and the seed.
constexpr std::size_t kQuantizeChunk = 8192;
// Largest magnitude a 16-bit half may reach in the scratch. The symmetric limit leaves room for
// the borrow: G = -32767 with a negative H stores -32768 in the high half, which still fits.
constexpr std::int64_t kNarrowLimit = 32767;
constexpr std::uint64_t kGradStream = 0x677261645F716E74ULL;  // "grad_qnt"
constexpr std::uint64_t kHessStream = 0x686573735F716E74ULL;  // "hess_qnt"
// The smallest positive float. A tiny maximum divided by the bin count can round to 0, which would
// turn every quantum into 0; the step is raised to this value instead, and its inverse, 2^149, is
// still finite in 64 bits.
constexpr float kSmallestStep = 0x1p-149f;

// What one chunk of rows contributes to the choice of steps. The defaults are neutral under the
// merge, so an empty input ends up finite and constant with both maxima 0.
struct ChunkSummary {
  float grad_max = 0.0f;
  float hess_max = 0.0f;
  bool constant = true;
  bool finite = true;
};

// x moved away from zero by the offset (added for x >= 0, subtracted below 0),
// truncated toward zero and clamped to [-limit, limit]; NaN gives 0. Taking
// the offset's sign from x is branch-free and differs from that rule only at
// -0.0, where both give 0 since the offset is below 1. Clamping before the
// conversion equals saturating after it, as the limit is a whole number.
inline std::int32_t quantum(double x, double offset, std::int32_t limit) {
  // With offset 0.5 this rounds to nearest: 2.4 becomes 2.9 and gives 2, while -2.7 becomes -3.2
  // and gives -3.
  x += std::copysign(offset, x);
  if (std::isnan(x)) return 0;
  const auto bound = static_cast<double>(limit);
  // Both bounds must be tested before the cast, because converting a double outside the 32-bit
  // range is undefined.
  if (x >= bound) return limit;
  if (x <= -bound) return -limit;
  return static_cast<std::int32_t>(x);
}

// Gives 0 for a step of 0, so that the quanta become 0 rather than infinite or NaN. A constant
// hessian that is zero or negative also lands here, but its inverse goes unused because its
// quantum is fixed at 1.
double inverse(double step) { return step > 0.0 && std::isfinite(step) ? 1.0 / step : 0.0; }

template <class Wide>
std::vector<Wide>& entries_of(PackedHistogram& hist) {
  return std::get<std::vector<Wide>>(hist.entries);
}

// Adds `part` (no wider than `Wide`) into `out` over bins [begin, end).
template <class Wide>
void add_widened(const PackedHistogram& part, Wide* out, std::size_t begin, std::size_t end) {
  std::visit(
      [&](const auto& entries) {
        for (std::size_t b = begin; b < end; ++b) out[b] = wrapping_add(out[b], widen<Wide>(entries[b]));
      },
      part.entries);
}

// Adds the 32-bit scratch entries, widened, into `hist` and clears them.
template <class Wide>
void flush_into(std::span<std::int32_t> scratch, std::span<Wide> hist) {
  std::size_t b = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Wide, std::int64_t>) {
    // Four entries at a time. Widening (G, H) to 64 bits gives H in the low
    // word and G + (H >> 31) in the high word (the borrow of a negative H).
    for (; b + 4 <= scratch.size(); b += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch.data() + b));
      // Shifting left and then arithmetically right sign-extends the low 16 bits. For G = 2, H =
      // -3 the entry is 131069: h is -3, v - h is 131072, g is 2 and the high word is 1, which
      // together make 2 × 2^32 - 3.
      const __m128i h = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
      const __m128i g = _mm_srai_epi32(_mm_sub_epi32(v, h), 16);
      const __m128i high = _mm_add_epi32(g, _mm_srai_epi32(h, 31));
      __m128i* out = reinterpret_cast<__m128i*>(hist.data() + b);
      // Interleaving puts h in the low and `high` in the upper word of each 64-bit lane; the low
      // unpack yields entries b and b + 1, the high one b + 2 and b + 3.
      _mm_storeu_si128(out, _mm_add_epi64(_mm_loadu_si128(out), _mm_unpacklo_epi32(h, high)));
      _mm_storeu_si128(out + 1, _mm_add_epi64(_mm_loadu_si128(out + 1), _mm_unpackhi_epi32(h, high)));
    }
  }
#endif
  // Finishes the up to three entries left by the vector loop, or handles all of them for 128-bit
  // entries and builds without SSE2.
  for (; b < scratch.size(); ++b) hist[b] = wrapping_add(hist[b], widen<Wide>(scratch[b]));
  // The next run starts from zero again; leftovers would be counted twice and could push a 16-bit
  // half past its limit.
  std::fill(scratch.begin(), scratch.end(), 0);
}

}  // namespace

PackedHistogram PackedHistogram::zeros(Width width, std::size_t bins) {
  switch (width) {
    case Width::I32: return {std::vector<std::int32_t>(bins, 0)};
    case Width::I64: return {std::vector<std::int64_t>(bins, 0)};
    case Width::I128: return {std::vector<Int128>(bins, 0)};
  }
  panic("unknown packed histogram width");
}

// Unpacks at the entry's own width and only then widens, so callers get one type whatever the
// histogram holds.
std::pair<Int128, Int128> PackedHistogram::sums(std::size_t bin) const {
  return std::visit(
      [bin](const auto& e) -> std::pair<Int128, Int128> {
        LORVANE_ENSURE(bin < e.size(), "bin outside the packed histogram");
        const auto [g, h] = unpack(e[bin]);
        return {static_cast<Int128>(g), static_cast<Int128>(h)};
      },
      entries);
}

PackedHistogram PackedHistogram::minus(const PackedHistogram& child) const {
  PackedHistogram sibling = *this;
  sibling.subtract(child);
  return sibling;
}

// Leaves the sibling's sums in place at the parent's width, even if the sibling's own rows would
// fit a narrower one. The width check matters because the nested visit also compiles the pairs
// where the child is wider, and there `widen` would drop high bits.
void PackedHistogram::subtract(const PackedHistogram& child) {
  LORVANE_ENSURE(child.size() == size(), "sibling histograms of different lengths");
  LORVANE_ENSURE(child.width() <= width(), "a child's packed histogram is never wider than its parent's");
  std::visit(
      [&](auto& out) {
        using Wide = typename std::decay_t<decltype(out)>::value_type;
        std::visit(
            [&](const auto& built) {
              for (std::size_t b = 0; b < out.size(); ++b) out[b] = wrapping_sub(out[b], widen<Wide>(built[b]));
            },
            child.entries);
      },
      entries);
}

// Picks the narrowest width whose halves hold n quanta of magnitude `bound`. With bound 127, 258
// rows give 32,766 and fit 32 bits, 259 rows give 32,893 and need 64, and 17,000,000 rows give
// 2,159,000,000 and need 128.
PackedHistogram::Width width_for(std::size_t n_rows, std::int64_t bound) {
  // p = n × bound in 128 bits: no product of a row count and a bound overflows.
  const Int128 p = static_cast<Int128>(n_rows) * bound;
  if (p < 32768) return PackedHistogram::Width::I32;
  if (p <= std::numeric_limits<std::int32_t>::max()) return PackedHistogram::Width::I64;
  return PackedHistogram::Width::I128;
}

QuantizedGradients QuantizedGradients::quantize(std::span<const GradPair> gpairs, std::uint32_t bins,
                                                bool stochastic_rounding, std::uint64_t seed) {
  LORVANE_ENSURE(bins >= 2 && bins <= 127, "num_grad_quant_bins is validated to lie in [2, 127]");
  const std::size_t n = gpairs.size();
  const auto half = static_cast<std::int32_t>(bins / 2);
  const auto all_bins = static_cast<std::int32_t>(bins);
  // All chunks compare against row 0 of the whole input, not their own first row; otherwise two
  // chunks with different constants would pass as one constant hessian.
  const float h0 = n == 0 ? 0.0f : gpairs[0].hess;

  const std::vector<ChunkSummary> chunks =
      parallel::map_chunks(n, kQuantizeChunk, true, [&](std::size_t begin, std::size_t end) {
        ChunkSummary s;
        for (std::size_t r = begin; r < end; ++r) {
          const float g = gpairs[r].grad;
          const float h = gpairs[r].hess;
          s.finite = s.finite && std::isfinite(g) && std::isfinite(h);
          // NaN magnitudes never win a comparison, so they are skipped.
          if (std::fabs(g) > s.grad_max) s.grad_max = std::fabs(g);
          if (std::fabs(h) > s.hess_max) s.hess_max = std::fabs(h);
          s.constant = s.constant && h == h0;
        }
        return s;
      });
  ChunkSummary total;
  for (const ChunkSummary& s : chunks) {
    total.grad_max = std::max(total.grad_max, s.grad_max);
    total.hess_max = std::max(total.hess_max, s.hess_max);
    total.constant = total.constant && s.constant;
    total.finite = total.finite && s.finite;
  }
  // Must come before the steps: a NaN is skipped by the maxima and would show up only in this
  // flag, and an infinite maximum would make the step infinite.
  if (!total.finite)
    throw LorvaneError::invalid_data("gradients", "the quantizer was handed a gradient or hessian that is not finite");

  // The steps are computed in 32-bit arithmetic, then widened.
  const float grad_step = total.grad_max > 0.0f
                              ? std::max(total.grad_max / static_cast<float>(half), kSmallestStep)
                              : 0.0f;
  float hess_step = 0.0f;
  if (total.constant) {
    // Each row then has hessian quantum 1, so a bin's hessian sum is its row count and multiplying
    // by this step restores the hessian without rounding single rows.
    hess_step = h0;
  } else if (total.hess_max > 0.0f) {
    hess_step = std::max(total.hess_max / static_cast<float>(all_bins), kSmallestStep);
  }

  QuantizedGradients out;
  out.grad_step = static_cast<double>(grad_step);
  out.hess_step = static_cast<double>(hess_step);
  // With a constant hessian the gradient quantum is the larger one, so the bound drops to half the
  // bins. For 127 bins that is 63 instead of 127, and a narrow run grows from 258 to 520 rows.
  out.bound = total.constant ? std::max<std::int64_t>(half, 1) : all_bins;
  const double grad_inverse = inverse(out.grad_step);
  const double hess_inverse = inverse(out.hess_step);
  const std::uint64_t grad_key = mix64(seed ^ kGradStream);
  const std::uint64_t hess_key = mix64(seed ^ kHessStream);
  const bool constant = total.constant;

  out.packed.resize(n);
  std::int32_t* packed = out.packed.data();
  parallel::for_chunks(n, kQuantizeChunk, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      double grad_offset = 0.5;
      double hess_offset = 0.5;
      if (stochastic_rounding) {
        // The draw is addressed by key and row number rather than taken from a running generator,
        // so it does not depend on which task handles the row. A uniform offset rounds 2.3 up to 3
        // in about 30% of draws, which keeps the expected quantum at 2.3.
        grad_offset = unit_closed_open(splitmix_at(grad_key, r + 1));
        hess_offset = unit_closed_open(splitmix_at(hess_key, r + 1));
      }
      const std::int32_t g = quantum(static_cast<double>(gpairs[r].grad) * grad_inverse, grad_offset, half);
      const std::int32_t h =
          constant ? 1 : quantum(static_cast<double>(gpairs[r].hess) * hess_inverse, hess_offset, all_bins);
      packed[r] = pack<std::int32_t>(g, h);
    }
  });
  return out;
}

template <class Wide>
void QuantizedGradients::accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<Wide> hist) const {
  LORVANE_ENSURE(bound >= 1, "a quantization bound is at least 1");
  // Longest run whose sums stay within a 16-bit half: bound 127 gives 258 rows, at most 32,766.
  // The loop below advances by this amount, so `bound` must not exceed 32,767; `quantize` keeps it
  // at 127 or less.
  const auto run = static_cast<std::size_t>(kNarrowLimit / bound);
  // A list that fits one run goes straight into the wide entries, without allocating the scratch
  // and sweeping all bins to flush it.
  if (rows.size() <= run) {
    walk::accumulate(index, rows, packed, hist);
    return;
  }
  std::vector<std::int32_t> scratch(hist.size(), 0);
  for (std::size_t begin = 0; begin < rows.size(); begin += run) {
    const std::size_t end = std::min(rows.size(), begin + run);
    walk::accumulate(index, rows.subspan(begin, end - begin), packed, std::span<std::int32_t>(scratch));
    flush_into(scratch, hist);
  }
}

// The template is defined in this source file, so other translation units can link only the widths
// instantiated here. There is none for 32 bits, since `fill_serial` walks into such entries
// directly.
template void QuantizedGradients::accumulate_narrow(const data::GHistIndex&, std::span<const std::uint32_t>,
                                                    std::span<std::int64_t>) const;
template void QuantizedGradients::accumulate_narrow(const data::GHistIndex&, std::span<const std::uint32_t>,
                                                    std::span<Int128>) const;

void QuantizedGradients::fill_serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                     PackedHistogram& hist) const {
  std::visit(
      [&](auto& entries) {
        using Wide = typename std::decay_t<decltype(entries)>::value_type;
        // 32-bit entries need no scratch runs, provided the histogram's width came from
        // `width_for` with at least this many rows: the whole sum then fits the halves.
        if constexpr (std::is_same_v<Wide, std::int32_t>) {
          walk::accumulate(index, rows, packed, std::span<std::int32_t>(entries));
        } else {
          accumulate_narrow(index, rows, std::span<Wide>(entries));
        }
      },
      hist.entries);
}

PackedHistogram QuantizedGradients::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const {
  const std::size_t n = rows.size();
  // Depends on the row count and bound but not on the threads, so a node gets the same width on
  // any pool.
  const PackedHistogram::Width width = width_for(n, bound);
  const auto threads = static_cast<std::size_t>(std::max(1, parallel::max_threads()));
  if (n < kParallelRows || threads < 2) {
    PackedHistogram hist = PackedHistogram::zeros(width, index.cuts.total_bins());
    fill_serial(index, rows, hist);
    return hist;
  }
  // `build_typed` replaces the list by its first row and length, which is valid only for
  // consecutive rows, and it reads `rows.front()`, so the list must not be empty.
  if (is_ascending_run(rows) && has_dense_columns(index)) return build_typed(index, rows, width, threads);
  return reduce_chunks(index, rows, width, threads);
}

PackedHistogram QuantizedGradients::build_typed(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                                PackedHistogram::Width width, std::size_t threads) const {
  PackedHistogram hist = PackedHistogram::zeros(width, index.cuts.total_bins());
  // Features go in groups of up to four per task, as in the float walk, so a
  // row's value is widened once per group; each feature's entries are still
  // written by one task only.
  const std::size_t per_task = std::clamp<std::size_t>((index.n_features + threads - 1) / threads, 1, 4);
  std::visit(
      [&](auto& entries) {
        using Wide = typename std::decay_t<decltype(entries)>::value_type;
        const std::vector<FeatureSlice<Wide>> slices = feature_slices(index, std::span<Wide>(entries), 1);
        walk::by_features(index, slices, walk::RowRange{rows.front(), rows.size()}, packed, per_task);
      },
      hist.entries);
  return hist;
}

PackedHistogram QuantizedGradients::reduce_chunks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                                  PackedHistogram::Width width, std::size_t threads) const {
  const std::size_t n = rows.size();
  const std::size_t n_bins = index.cuts.total_bins();
  const std::size_t blocks = std::max<std::size_t>(std::min(n / kBlockRows, threads), 1);
  // Rounded up so the blocks cover all rows. The last ones may run short, which is why begin and
  // end are capped at n: 5 rows in 4 blocks make blocks of 2, and the fourth would start at 6.
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  // Sized for one block, so never wider than the result, as the widening add requires. With bound
  // 127, 20,000,000 rows need 128 bits, while 8 blocks of 2,500,000 need 64 each.
  const PackedHistogram::Width partial_width = width_for(block_rows, bound);
  std::vector<PackedHistogram> partials(blocks);
  parallel::for_each_index(blocks, 1, true, [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    const std::size_t end = std::min(n, begin + block_rows);
    partials[k] = PackedHistogram::zeros(partial_width, n_bins);
    fill_serial(index, rows.subspan(begin, end - begin), partials[k]);
  });
  PackedHistogram hist = PackedHistogram::zeros(width, n_bins);
  std::visit(
      [&](auto& entries) {
        using Wide = typename std::decay_t<decltype(entries)>::value_type;
        Wide* out = entries.data();
        // Tasks own disjoint ranges of bins and go through all partials for their range, so no two
        // write the same entry. This has to wait until the loop above has filled every partial.
        parallel::for_chunks(n_bins, kReduceBins, true, [&](std::size_t, std::size_t begin, std::size_t end) {
          for (const PackedHistogram& part : partials) add_widened<Wide>(part, out, begin, end);
        });
      },
      hist.entries);
  return hist;
}

void QuantizedGradients::dequantize_into(const PackedHistogram& hist, std::vector<GradStats>& out,
                                         double grad_factor, double hess_factor) {
  // Every entry is overwritten, so a buffer of the right size (a pooled one)
  // is used as it is.
  out.resize(hist.size());
  GradStats* stats = out.data();
  std::visit(
      [&](const auto& entries) {
        // The sums become floating point only here, after all integer adding and subtracting, so
        // rounding happens once per bin and not per row.
        for (std::size_t b = 0; b < entries.size(); ++b) {
          const auto [g, h] = unpack(entries[b]);
          stats[b] = {static_cast<double>(g) * grad_factor, static_cast<double>(h) * hess_factor};
        }
      },
      hist.entries);
}

}  // namespace lorvane::tree::hist
