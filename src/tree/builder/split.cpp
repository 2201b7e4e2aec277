#include "tree/builder/split.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "simd/cpu.h"

namespace lorvane::tree::builder {

// ---------------------------------------------------------------------------
// Per-thread scratch.

namespace {

enum class CellState : std::uint8_t { NotCreated, Alive, Destroyed };

// Trivially destructible, so it stays readable while the thread's other
// thread-local objects are torn down.
thread_local CellState cell_state = CellState::NotCreated;

struct ScratchCell {
  ScanScratch first;
  ScanScratch second;
  bool borrowed = false;

  ScratchCell() { cell_state = CellState::Alive; }
  ~ScratchCell() { cell_state = CellState::Destroyed; }
};

ScratchCell& thread_cell() {
  LORVANE_ENSURE(cell_state != CellState::Destroyed, "scan scratch used after its thread's teardown");
  thread_local ScratchCell cell;
  return cell;
}

}  // namespace

struct BorrowedScratch::Fresh {
  ScanScratch first;
  ScanScratch second;
};

BorrowedScratch::BorrowedScratch() {
  ScratchCell& cell = thread_cell();
  if (!cell.borrowed) {
    cell.borrowed = true;
    flag_ = &cell.borrowed;
    first_ = &cell.first;
    second_ = &cell.second;
  } else {
    fresh_ = std::make_unique<Fresh>();
    first_ = &fresh_->first;
    second_ = &fresh_->second;
  }
}

BorrowedScratch::~BorrowedScratch() {
  if (flag_ != nullptr) *flag_ = false;
}

// ---------------------------------------------------------------------------
// Prefix sums.

namespace {

// Whether a bin holds anything: a sum other than ±0 (NaN included). Adding an
// empty bin leaves a running sum as it was: it starts at +0 and never becomes
// -0.
inline bool occupied(const GradStats& bin) { return bin.grad != 0.0 || bin.hess != 0.0; }

// A running prefix sum of one feature's bins, kept after each occupied bin,
// and whether every hessian seen is at least 0 (a NaN is not). Every step
// stores, and only an occupied bin advances the write position, so the loop
// has no branch.
#if defined(__SSE2__)
// Grad and hess travel as one pair; a lane mask collects !(x >= 0) for both
// fields and only the hessian lane is read.
class PrefixRun {
 public:
  explicit PrefixRun(ScanScratch& scratch) : out_(scratch.prefix.data()), bin_of_(scratch.bin_of.data()) {}

  void step(const GradStats& bin, std::uint32_t index) {
    const __m128d value = _mm_loadu_pd(&bin.grad);
    running_ = _mm_add_pd(running_, value);
    _mm_storeu_pd(&out_[count_].grad, running_);
    bin_of_[count_] = index;
    count_ += _mm_movemask_pd(_mm_cmpneq_pd(value, _mm_setzero_pd())) != 0;
    below_zero_ = _mm_or_pd(below_zero_, _mm_cmpnge_pd(value, _mm_setzero_pd()));
  }
  BinSummary summary() const {
    BinSummary summary;
    _mm_storeu_pd(&summary.total.grad, running_);
    summary.nonnegative_hess = (_mm_movemask_pd(below_zero_) & 2) == 0;
    summary.occupied = count_;
    return summary;
  }

 private:
  GradStats* out_;
  std::uint32_t* bin_of_;
  std::size_t count_ = 0;
  __m128d running_ = _mm_setzero_pd();
  __m128d below_zero_ = _mm_setzero_pd();
};
#else
class PrefixRun {
 public:
  explicit PrefixRun(ScanScratch& scratch) : out_(scratch.prefix.data()), bin_of_(scratch.bin_of.data()) {}

  void step(const GradStats& bin, std::uint32_t index) {
    nonnegative_ &= bin.hess >= 0.0;
    running_ += bin;
    out_[count_] = running_;
    bin_of_[count_] = index;
    count_ += occupied(bin);
  }
  BinSummary summary() const { return {running_, nonnegative_, count_}; }

 private:
  GradStats* out_;
  std::uint32_t* bin_of_;
  std::size_t count_ = 0;
  GradStats running_;
  bool nonnegative_ = true;
};
#endif

}  // namespace

BinSummary write_prefix(std::span<const GradStats> bins, ScanScratch& scratch) {
  LORVANE_ENSURE(bins.size() <= ScanScratch::kMaxFilteredBins, "feature wider than the scan scratch");
  PrefixRun run(scratch);
  for (std::size_t i = 0; i < bins.size(); ++i) run.step(bins[i], static_cast<std::uint32_t>(i));
  return run.summary();
}

BinSummary write_prefix_marked(std::span<const GradStats> bins, std::span<const std::uint64_t> marks,
                               std::size_t first, ScanScratch& scratch) {
  const std::size_t n = bins.size();
  LORVANE_ENSURE(n <= ScanScratch::kMaxFilteredBins, "feature wider than the scan scratch");
  LORVANE_ENSURE(first + n <= marks.size() * 64, "bins beyond the marks");
  PrefixRun run(scratch);
  const std::size_t end = first + n;
  for (std::size_t word = first / 64; word * 64 < end; ++word) {
    std::uint64_t bits = marks[word];
    const std::size_t base = word * 64;
    if (base < first) bits &= ~std::uint64_t{0} << (first - base);
    if (end - base < 64) bits &= (std::uint64_t{1} << (end - base)) - 1;
    while (bits != 0) {
      const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(bits)) - first;
      bits &= bits - 1;
      run.step(bins[i], static_cast<std::uint32_t>(i));
    }
  }
  return run.summary();
}

void write_prefix_pair(std::span<const GradStats> bins_a, ScanScratch& scratch_a, BinSummary& summary_a,
                       std::span<const GradStats> bins_b, ScanScratch& scratch_b, BinSummary& summary_b) {
  LORVANE_ENSURE(bins_a.size() <= ScanScratch::kMaxFilteredBins && bins_b.size() <= ScanScratch::kMaxFilteredBins,
                 "feature wider than the scan scratch");
  PrefixRun run_a(scratch_a);
  PrefixRun run_b(scratch_b);
  const std::size_t common = std::min(bins_a.size(), bins_b.size());
  // Two independent addition chains side by side hide each other's latency.
  for (std::size_t i = 0; i < common; ++i) {
    run_a.step(bins_a[i], static_cast<std::uint32_t>(i));
    run_b.step(bins_b[i], static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = common; i < bins_a.size(); ++i) run_a.step(bins_a[i], static_cast<std::uint32_t>(i));
  for (std::size_t i = common; i < bins_b.size(); ++i) run_b.step(bins_b[i], static_cast<std::uint32_t>(i));
  summary_a = run_a.summary();
  summary_b = run_b.summary();
}

// ---------------------------------------------------------------------------
// The exhaustive engine.

namespace {

// The running winner of a scan: the first strictly greatest finite gain.
struct Winner {
  bool found = false;
  float gain = -INFINITY;
  std::size_t index = 0;  // candidate position: forward i, or n + j for reverse j
  GradStats left;
  GradStats right;

  // Returns false on a NaN gain, which ends the scan with `Fallback`.
  bool consider(const std::optional<SplitScore>& score, std::size_t candidate, const GradStats& l,
                const GradStats& r) {
    if (!score) return true;
    const float g = score->gain;
    if (std::isnan(g)) return false;
    if (std::isinf(g)) return true;
    if (g > gain) {
      found = true;
      gain = g;
      index = candidate;
      left = l;
      right = r;
    }
    return true;
  }

  NumericScan result(std::size_t n, std::uint64_t first_bin) const {
    if (!found) return {};
    NumericScan scan;
    scan.kind = NumericScan::Kind::Found;
    scan.gain = gain;
    scan.left = left;
    scan.right = right;
    if (index < n) {
      scan.default_left = false;
      scan.threshold = Threshold::Bin(first_bin + index);
    } else {
      const std::size_t j = index - n;
      scan.default_left = true;
      scan.threshold = j + 1 < n ? Threshold::Bin(first_bin + n - 2 - j) : Threshold::MissingOnly();
    }
    return scan;
  }
};

NumericScan fallback() {
  NumericScan scan;
  scan.kind = NumericScan::Kind::Fallback;
  return scan;
}

constexpr std::size_t kBatch = 64;

}  // namespace

NumericScan scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                         const SplitScorer& scorer, double node_grad, double node_hess) {
  const std::size_t n = bins.size();
  const GradStats node{node_grad, node_hess};
  std::array<GradStats, kBatch> sums;
  Winner winner;

  // Forward: bins 0..i left. The prefix sums of a batch are formed first, so the
  // scoring loop carries no dependency from one candidate to the next.
  GradStats running;
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    const std::size_t count = std::min(kBatch, n - begin);
    for (std::size_t k = 0; k < count; ++k) {
      running += bins[begin + k];
      sums[k] = running;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const GradStats left = sums[k];
      const GradStats right = node - left;
      if (!winner.consider(scorer.loss_chg(left.grad, left.hess, right.grad, right.hess), begin + k, left, right)) {
        return fallback();
      }
    }
  }
  if (!has_missing(dense, running, node_grad, node_hess)) return winner.result(n, first_bin);

  // Reverse: the last j + 1 bins right, missing values left.
  GradStats suffix;
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    const std::size_t count = std::min(kBatch, n - begin);
    for (std::size_t k = 0; k < count; ++k) {
      suffix += bins[n - 1 - (begin + k)];
      sums[k] = suffix;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const GradStats right = sums[k];
      const GradStats left = node - right;
      if (!winner.consider(scorer.loss_chg(left.grad, left.hess, right.grad, right.hess), n + begin + k, left,
                           right)) {
        return fallback();
      }
    }
  }
  return winner.result(n, first_bin);
}

// ---------------------------------------------------------------------------
// The filtered engine.

namespace {

// The estimate of one candidate from one side's sums (s_grad, s_hess); the
// other side is the node minus it. Both terms are symmetric, and 32-bit
// addition commutes, so forward and reverse candidates share it:
//   other_g (other_g / other_d) + own_g (own_g / own_d) - U   (32 bits)
// with g rounded to 32 bits and d = H + lambda formed in 64 bits and rounded.
// Invalid candidates (children refused by their hessian sums) get -inf.
struct EstimateParams {
  double node_grad;
  double node_hess;
  double lambda;
  double min_child_weight;
  float parent_gain;
};

inline float estimate_one(const EstimateParams& p, double s_grad, double s_hess) {
  const double o_grad = p.node_grad - s_grad;
  const double o_hess = p.node_hess - s_hess;
  const bool valid = p.min_child_weight > 0.0 ? (s_hess >= p.min_child_weight && o_hess >= p.min_child_weight)
                                              : (s_hess > 0.0 && o_hess > 0.0);
  if (!valid) return -INFINITY;
  const auto sg = static_cast<float>(s_grad);
  const auto og = static_cast<float>(o_grad);
  const auto sd = static_cast<float>(s_hess + p.lambda);
  const auto od = static_cast<float>(o_hess + p.lambda);
  return (og * (og / od) + sg * (sg / sd)) - p.parent_gain;
}

// What a block of estimates holds: its greatest estimate, and whether any is
// +inf or NaN (the filter then has no founded bound).
struct EstimateSummary {
  float greatest = -INFINITY;
  bool unbounded = false;

  void merge(const EstimateSummary& other) {
    greatest = std::max(greatest, other.greatest);
    unbounded |= other.unbounded;
  }
};

#if defined(__x86_64__)
// Which of four candidates are valid (see `estimate_one`), as 32-bit lane masks.
__attribute__((target("avx2"))) inline __m128i valid_lanes(__m256d own, __m256d other, bool by_weight,
                                                            __m256d min_child_weight) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d valid =
      by_weight ? _mm256_and_pd(_mm256_cmp_pd(own, min_child_weight, _CMP_GE_OQ),
                                _mm256_cmp_pd(other, min_child_weight, _CMP_GE_OQ))
                : _mm256_and_pd(_mm256_cmp_pd(own, zero, _CMP_GT_OQ), _mm256_cmp_pd(other, zero, _CMP_GT_OQ));
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(valid), low_halves));
}

// The AVX2 form of the loop below, eight candidates per step over
// sums[0, count - count % 8). The same IEEE operations in the same order per
// candidate (no FMA), so the estimates are the same bit for bit. The lanes are
// computed in the order 0 2 1 3 4 6 5 7 that the in-lane unpacks leave, and put
// back in order before they are stored.
__attribute__((target("avx2"))) std::size_t estimate_block_avx2(const EstimateParams& p, const GradStats* sums,
                                                                 std::size_t count, float* out,
                                                                 EstimateSummary& summary) {
  const __m256d node_grad = _mm256_set1_pd(p.node_grad);
  const __m256d node_hess = _mm256_set1_pd(p.node_hess);
  const __m256d lambda = _mm256_set1_pd(p.lambda);
  const __m256d mcw = _mm256_set1_pd(p.min_child_weight);
  const bool by_weight = p.min_child_weight > 0.0;
  const __m256 parent = _mm256_set1_ps(p.parent_gain);
  const __m256 neg_inf = _mm256_set1_ps(-INFINITY);
  const __m256 pos_inf = _mm256_set1_ps(INFINITY);
  const __m256i in_order = _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7);
  __m256 greatest = neg_inf;
  __m256 unbounded = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const double* base = reinterpret_cast<const double*>(sums + i);
    const __m256d a0 = _mm256_loadu_pd(base);
    const __m256d a1 = _mm256_loadu_pd(base + 4);
    const __m256d a2 = _mm256_loadu_pd(base + 8);
    const __m256d a3 = _mm256_loadu_pd(base + 12);
    const __m256d g_lo = _mm256_unpacklo_pd(a0, a1);  // candidates 0 2 1 3
    const __m256d h_lo = _mm256_unpackhi_pd(a0, a1);
    const __m256d g_hi = _mm256_unpacklo_pd(a2, a3);  // candidates 4 6 5 7
    const __m256d h_hi = _mm256_unpackhi_pd(a2, a3);
    const __m256d og_lo = _mm256_sub_pd(node_grad, g_lo);
    const __m256d oh_lo = _mm256_sub_pd(node_hess, h_lo);
    const __m256d og_hi = _mm256_sub_pd(node_grad, g_hi);
    const __m256d oh_hi = _mm256_sub_pd(node_hess, h_hi);
    const __m256 mask =
        _mm256_castsi256_ps(_mm256_set_m128i(valid_lanes(h_hi, oh_hi, by_weight, mcw), valid_lanes(h_lo, oh_lo, by_weight, mcw)));
    const __m256 sg = _mm256_set_m128(_mm256_cvtpd_ps(g_hi), _mm256_cvtpd_ps(g_lo));
    const __m256 og = _mm256_set_m128(_mm256_cvtpd_ps(og_hi), _mm256_cvtpd_ps(og_lo));
    const __m256 sd = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(h_hi, lambda)),
                                      _mm256_cvtpd_ps(_mm256_add_pd(h_lo, lambda)));
    const __m256 od = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(oh_hi, lambda)),
                                      _mm256_cvtpd_ps(_mm256_add_pd(oh_lo, lambda)));
    const __m256 terms =
        _mm256_add_ps(_mm256_mul_ps(og, _mm256_div_ps(og, od)), _mm256_mul_ps(sg, _mm256_div_ps(sg, sd)));
    const __m256 est = _mm256_sub_ps(terms, parent);
    const __m256 kept = _mm256_blendv_ps(neg_inf, est, mask);
    _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(kept, in_order));
    unbounded = _mm256_or_ps(unbounded, _mm256_cmp_ps(kept, pos_inf, _CMP_NLT_UQ));
    greatest = _mm256_max_ps(greatest, kept);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, greatest);
  for (const float lane : lanes) summary.greatest = std::max(summary.greatest, lane);
  summary.unbounded |= _mm256_movemask_ps(unbounded) != 0;
  return i;
}
#endif

// Estimates of `count` candidates whose own-side sums are sums[0, count).
EstimateSummary estimate_block(const EstimateParams& p, const GradStats* sums, std::size_t count, float* out) {
  EstimateSummary summary;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (count >= 8 && simd::avx2_fma_available()) i = estimate_block_avx2(p, sums, count, out, summary);
#endif
#if defined(__SSE2__)
  // Four candidates per step; IEEE single operations give the scalar results
  // bit for bit.
  const __m128d node_grad = _mm_set1_pd(p.node_grad);
  const __m128d node_hess = _mm_set1_pd(p.node_hess);
  const __m128d lambda = _mm_set1_pd(p.lambda);
  const __m128d mcw = _mm_set1_pd(p.min_child_weight);
  const __m128d zero = _mm_setzero_pd();
  const bool by_weight = p.min_child_weight > 0.0;
  const __m128 parent = _mm_set1_ps(p.parent_gain);
  const __m128 neg_inf = _mm_set1_ps(-INFINITY);
  const __m128 pos_inf = _mm_set1_ps(INFINITY);
  __m128 greatest = neg_inf;
  __m128 unbounded = _mm_setzero_ps();
  auto valid_mask = [&](__m128d own, __m128d other) {
    return by_weight ? _mm_and_pd(_mm_cmpge_pd(own, mcw), _mm_cmpge_pd(other, mcw))
                     : _mm_and_pd(_mm_cmpgt_pd(own, zero), _mm_cmpgt_pd(other, zero));
  };
  for (; i + 4 <= count; i += 4) {
    const auto [g01, h01, g23, h23] = load_four(sums + i);
    const __m128d og01 = _mm_sub_pd(node_grad, g01);
    const __m128d oh01 = _mm_sub_pd(node_hess, h01);
    const __m128d og23 = _mm_sub_pd(node_grad, g23);
    const __m128d oh23 = _mm_sub_pd(node_hess, h23);
    // 64-bit lane masks narrowed to four 32-bit lanes.
    const __m128i m01 = _mm_shuffle_epi32(_mm_castpd_si128(valid_mask(h01, oh01)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i m23 = _mm_shuffle_epi32(_mm_castpd_si128(valid_mask(h23, oh23)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 mask = _mm_castsi128_ps(_mm_unpacklo_epi64(m01, m23));
    const __m128 sg = _mm_movelh_ps(_mm_cvtpd_ps(g01), _mm_cvtpd_ps(g23));
    const __m128 og = _mm_movelh_ps(_mm_cvtpd_ps(og01), _mm_cvtpd_ps(og23));
    const __m128 sd =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_add_pd(h01, lambda)), _mm_cvtpd_ps(_mm_add_pd(h23, lambda)));
    const __m128 od =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_add_pd(oh01, lambda)), _mm_cvtpd_ps(_mm_add_pd(oh23, lambda)));
    const __m128 terms = _mm_add_ps(_mm_mul_ps(og, _mm_div_ps(og, od)), _mm_mul_ps(sg, _mm_div_ps(sg, sd)));
    const __m128 est = _mm_sub_ps(terms, parent);
    const __m128 kept = _mm_or_ps(_mm_and_ps(mask, est), _mm_andnot_ps(mask, neg_inf));
    _mm_storeu_ps(out + i, kept);
    // !(e < inf) flags +inf and NaN; the maximum is only used when none is.
    unbounded = _mm_or_ps(unbounded, _mm_cmpnlt_ps(kept, pos_inf));
    greatest = _mm_max_ps(greatest, kept);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, greatest);
  for (const float lane : lanes) summary.greatest = std::max(summary.greatest, lane);
  summary.unbounded |= _mm_movemask_ps(unbounded) != 0;
#endif
  for (; i < count; ++i) {
    const float e = estimate_one(p, sums[i].grad, sums[i].hess);
    out[i] = e;
    summary.unbounded |= !(e < INFINITY);
    summary.greatest = std::max(summary.greatest, e);
  }
  return summary;
}

// Whether any of gains[begin, end) is at least t.
inline bool any_reaches(const float* gains, std::size_t begin, std::size_t end, float t) {
  std::size_t k = begin;
#if defined(__SSE2__)
  const __m128 bound = _mm_set1_ps(t);
  __m128 hits = _mm_setzero_ps();
  for (; k + 4 <= end; k += 4) hits = _mm_or_ps(hits, _mm_cmpge_ps(_mm_loadu_ps(gains + k), bound));
  if (_mm_movemask_ps(hits) != 0) return true;
#endif
  bool reaches = false;
  for (; k < end; ++k) reaches |= gains[k] >= t;
  return reaches;
}

// The greatest 32-bit float not above t.
float float_at_or_below(double t) {
  float f = to_f32(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -INFINITY);
  return f;
}

constexpr std::size_t kFilterBlock = 16;

// Where exact scoring starts: the greatest estimate less the error bound of
// estimate and exact gain together, taken for both candidates compared. It
// holds for any candidates of one node whose sides' hessian sums lie in
// [h_min, h_max] or are node_hess less one in it, so a candidate estimated
// below it scores below the one of the greatest estimate. Nothing where the
// bound is unfounded; the engine then declines.
std::optional<double> exact_scoring_bound(const SplitScorer& scorer, double node_hess, double h_min, double h_max,
                                          float best_estimate) {
  const double d = std::fmax(h_max, node_hess - h_min) + scorer.params->lambda;
  const double u = scorer.parent_gain;
  const double best = best_estimate;
  const double a = std::max(std::fabs(u) + (u + best), 0.0);
  if (!(d < 1e30) || !(a < 1e30)) return std::nullopt;
  const double tol = 2.0 * (a * 0x1p-17 + (2.0 * d + 1.0) * 0x1p-144);
  return best - tol;
}

// Calls score(k), in order, for every k < count whose estimate gains[k]
// reaches t, stepping over blocks of estimates that all fall short. Stops at
// the first call that returns false, and returns whether none did.
template <class Score>
bool score_reaching(const float* gains, std::size_t count, double t, Score&& score) {
  const float t32 = float_at_or_below(t);
  for (std::size_t begin = 0; begin < count; begin += kFilterBlock) {
    const std::size_t end = std::min(count, begin + kFilterBlock);
    if (!any_reaches(gains, begin, end, t32)) continue;
    for (std::size_t k = begin; k < end; ++k) {
      if (!(static_cast<double>(gains[k]) >= t)) continue;
      if (!score(k)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<NumericScan> scan_filtered_rest(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                                              const SplitScorer& scorer, double node_grad, double node_hess,
                                              ScanScratch& scratch, const BinSummary& summary) {
  const std::size_t n = bins.size();
  if (n == 0) return NumericScan{};
  // Non-negative hessians summing to 0 are all 0: every candidate has a side
  // without hessian and none is valid (common for sparse features in small
  // nodes).
  // Without an occupied bin every candidate has an empty side.
  const std::size_t m = summary.occupied;
  if (m == 0) return NumericScan{};
  LORVANE_ENSURE(n <= ScanScratch::kMaxFilteredBins && m <= n, "feature wider than the scan scratch");
  const SplitRegularisers& params = *scorer.params;
  GradStats* prefix = scratch.prefix.data();
  std::uint32_t* bin_of = scratch.bin_of.data();
  float* gains = scratch.gains.data();
  const EstimateParams estimate{node_grad, node_hess, params.lambda, params.min_child_weight, scorer.parent_gain};

  // 1-2. Estimates, forward then reverse (the suffix sums from the last
  // occupied bin down).
  EstimateSummary estimates = estimate_block(estimate, prefix, m, gains);
  const bool reverse = has_missing(dense, summary.total, node_grad, node_hess);
  if (reverse) {
    GradStats suffix;
    for (std::size_t r = 0; r < m; ++r) {
      const std::uint32_t bin = bin_of[m - 1 - r];
      suffix += bins[bin];
      prefix[m + r] = suffix;
      bin_of[m + r] = bin;
    }
    estimates.merge(estimate_block(estimate, prefix + m, m, gains + m));
  }
  const std::size_t total = reverse ? 2 * m : m;

  // 3. Extremes of the accumulated hessians over every candidate, the ones
  // before the first occupied bin (sums of 0) included; sums of non-negative
  // bins grow from the first candidate to the last. A NaN among them leaves
  // the bound unfounded, so the engine declines.
  double h_min;
  double h_max;
  if (summary.nonnegative_hess) {
    h_min = (GradStats{} + bins[0]).hess;
    h_max = summary.total.hess;
    if (reverse) {
      h_min = std::min(h_min, (GradStats{} + bins[n - 1]).hess);
      h_max = std::max(h_max, prefix[2 * m - 1].hess);
    }
  } else {
    const bool empty_lead = !occupied(bins[0]) || (reverse && !occupied(bins[n - 1]));
    h_min = empty_lead ? 0.0 : INFINITY;
    h_max = empty_lead ? 0.0 : -INFINITY;
    for (std::size_t k = 0; k < total; ++k) {
      const double h = prefix[k].hess;
      if (std::isnan(h)) return std::nullopt;
      h_min = std::min(h_min, h);
      h_max = std::max(h_max, h);
    }
  }

  // 4. Declining on non-finite estimates; M, the greatest estimate.
  if (estimates.unbounded) return std::nullopt;
  const float best_estimate = estimates.greatest;
  if (best_estimate == -INFINITY) return NumericScan{};

  // 5. The error bound of estimate and exact gain together.
  const std::optional<double> t = exact_scoring_bound(scorer, node_hess, h_min, h_max, best_estimate);
  if (!t) return std::nullopt;

  // 6. Exact scores for the candidates that can still win.
  const GradStats node{node_grad, node_hess};
  Winner winner;
  const bool finite = score_reaching(gains, total, *t, [&](std::size_t k) {
    // Candidate positions as the scan numbers them: forward i for bins
    // 0..i left, n + j for the last j + 1 bins right.
    GradStats left;
    GradStats right;
    std::size_t candidate;
    if (k < m) {
      left = prefix[k];
      right = node - left;
      candidate = bin_of[k];
    } else {
      right = prefix[k];
      left = node - right;
      candidate = n + (n - 1 - bin_of[k]);
    }
    return winner.consider(scorer.loss_chg(left.grad, left.hess, right.grad, right.hess), candidate, left, right);
  });
  if (!finite) return fallback();
  return winner.result(n, first_bin);
}

bool scan_lone_bins(const SplitScorer& scorer, double node_grad, double node_hess, ScanScratch& scratch,
                    std::size_t count, std::span<const std::size_t> slot_of,
                    std::span<std::optional<NumericScan>> slots) {
  LORVANE_ENSURE(count <= ScanScratch::kEntries && count <= slot_of.size(), "more lone bins than the scan scratch");
  const SplitRegularisers& params = *scorer.params;
  const GradStats* sums = scratch.prefix.data();
  const std::uint32_t* bin_of = scratch.bin_of.data();
  float* gains = scratch.gains.data();
  const EstimateParams estimate{node_grad, node_hess, params.lambda, params.min_child_weight, scorer.parent_gain};
  const EstimateSummary estimates = estimate_block(estimate, sums, count, gains);
  if (estimates.unbounded) return false;
  // Each feature's two candidates have its bin's hessian on one side.
  double h_min = INFINITY;
  double h_max = -INFINITY;
  for (std::size_t k = 0; k < count; ++k) {
    const double h = sums[k].hess;
    if (std::isnan(h)) return false;
    h_min = std::min(h_min, h);
    h_max = std::max(h_max, h);
  }
  std::optional<double> t;  // only where some estimate is valid
  if (estimates.greatest != -INFINITY) {
    t = exact_scoring_bound(scorer, node_hess, h_min, h_max, estimates.greatest);
    if (!t) return false;
  }

  // Below t a feature's exact gain stays below that of the feature with the
  // best estimate: it gets `None`, as does every feature when no estimate is
  // valid. The others are scored as the feature's own scan scores them.
  for (std::size_t k = 0; k < count; ++k) slots[slot_of[k]] = NumericScan{};
  if (!t) return true;
  const GradStats node{node_grad, node_hess};
  score_reaching(gains, count, *t, [&](std::size_t k) {
    const GradStats left = sums[k];
    const GradStats right = node - left;
    Winner winner;
    const bool finite = winner.consider(scorer.loss_chg(left.grad, left.hess, right.grad, right.hess), 0, left, right);
    slots[slot_of[k]] = finite ? winner.result(1, bin_of[k]) : fallback();
    return true;
  });
  return true;
}

// ---------------------------------------------------------------------------

bool filtered_eligible(const SplitScorer& scorer, std::size_t n_bins) {
  const SplitRegularisers& p = *scorer.params;
  return n_bins <= ScanScratch::kMaxFilteredBins && scorer.monotone == 0 && scorer.lower == -INFINITY &&
         scorer.upper == INFINITY && p.alpha == 0.0 && p.max_delta_step == 0.0 && std::isfinite(scorer.parent_gain) &&
         p.lambda + p.min_child_weight >= 0.001;
}

NumericScan NumericInput::scan(ScanScratch& scratch) const {
  if (filtered_eligible(scorer, bins.size())) {
    const BinSummary summary = write_prefix(bins, scratch);
    if (auto found = scan_filtered_rest(bins, first_bin, dense, scorer, node_grad, node_hess, scratch, summary)) {
      return *found;
    }
  }
  return scan_batched(bins, first_bin, dense, scorer, node_grad, node_hess);
}

}  // namespace lorvane::tree::builder
