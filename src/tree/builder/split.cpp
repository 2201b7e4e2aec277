#include "tree/builder/split.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

BinSummary write_prefix(std::span<const GradStats> bins, ScanScratch& scratch) {
  LORVANE_ENSURE(bins.size() <= scratch.prefix.size(), "feature wider than the scan scratch");
  BinSummary summary;
  GradStats* out = scratch.prefix.data();
  GradStats running;
  bool nonnegative = true;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    nonnegative &= bins[i].hess >= 0.0;
    running += bins[i];
    out[i] = running;
  }
  summary.total = running;
  summary.nonnegative_hess = nonnegative;
  return summary;
}

void write_prefix_pair(std::span<const GradStats> bins_a, ScanScratch& scratch_a, BinSummary& summary_a,
                       std::span<const GradStats> bins_b, ScanScratch& scratch_b, BinSummary& summary_b) {
  LORVANE_ENSURE(bins_a.size() <= scratch_a.prefix.size() && bins_b.size() <= scratch_b.prefix.size(),
                 "feature wider than the scan scratch");
  GradStats* out_a = scratch_a.prefix.data();
  GradStats* out_b = scratch_b.prefix.data();
  GradStats run_a;
  GradStats run_b;
  bool nonneg_a = true;
  bool nonneg_b = true;
  const std::size_t common = std::min(bins_a.size(), bins_b.size());
  // Two independent addition chains side by side hide each other's latency.
  for (std::size_t i = 0; i < common; ++i) {
    nonneg_a &= bins_a[i].hess >= 0.0;
    nonneg_b &= bins_b[i].hess >= 0.0;
    run_a += bins_a[i];
    run_b += bins_b[i];
    out_a[i] = run_a;
    out_b[i] = run_b;
  }
  for (std::size_t i = common; i < bins_a.size(); ++i) {
    nonneg_a &= bins_a[i].hess >= 0.0;
    run_a += bins_a[i];
    out_a[i] = run_a;
  }
  for (std::size_t i = common; i < bins_b.size(); ++i) {
    nonneg_b &= bins_b[i].hess >= 0.0;
    run_b += bins_b[i];
    out_b[i] = run_b;
  }
  summary_a = {run_a, nonneg_a};
  summary_b = {run_b, nonneg_b};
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

// Estimates of `count` candidates whose own-side sums are sums[0, count).
void estimate_block(const EstimateParams& p, const GradStats* sums, std::size_t count, float* out) {
  std::size_t i = 0;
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
  auto valid_mask = [&](__m128d own, __m128d other) {
    return by_weight ? _mm_and_pd(_mm_cmpge_pd(own, mcw), _mm_cmpge_pd(other, mcw))
                     : _mm_and_pd(_mm_cmpgt_pd(own, zero), _mm_cmpgt_pd(other, zero));
  };
  for (; i + 4 <= count; i += 4) {
    const double* base = reinterpret_cast<const double*>(sums + i);
    const __m128d a0 = _mm_loadu_pd(base);
    const __m128d a1 = _mm_loadu_pd(base + 2);
    const __m128d a2 = _mm_loadu_pd(base + 4);
    const __m128d a3 = _mm_loadu_pd(base + 6);
    const __m128d g01 = _mm_unpacklo_pd(a0, a1);
    const __m128d h01 = _mm_unpackhi_pd(a0, a1);
    const __m128d g23 = _mm_unpacklo_pd(a2, a3);
    const __m128d h23 = _mm_unpackhi_pd(a2, a3);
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
    _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(mask, est), _mm_andnot_ps(mask, neg_inf)));
  }
#endif
  for (; i < count; ++i) out[i] = estimate_one(p, sums[i].grad, sums[i].hess);
}

// The greatest 32-bit float not above t.
float float_at_or_below(double t) {
  float f = to_f32(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -INFINITY);
  return f;
}

constexpr std::size_t kFilterBlock = 16;

}  // namespace

std::optional<NumericScan> scan_filtered_rest(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                                              const SplitScorer& scorer, double node_grad, double node_hess,
                                              ScanScratch& scratch, const BinSummary& summary) {
  const std::size_t n = bins.size();
  if (n == 0) return NumericScan{};
  LORVANE_ENSURE(2 * n <= scratch.prefix.size() && 2 * n <= scratch.gains.size(),
                 "feature wider than the scan scratch");
  const SplitRegularisers& params = *scorer.params;
  GradStats* prefix = scratch.prefix.data();
  float* gains = scratch.gains.data();
  const EstimateParams estimate{node_grad, node_hess, params.lambda, params.min_child_weight, scorer.parent_gain};

  // 1-2. Estimates, forward then reverse.
  estimate_block(estimate, prefix, n, gains);
  const bool reverse = has_missing(dense, summary.total, node_grad, node_hess);
  if (reverse) {
    GradStats suffix;
    for (std::size_t j = 0; j < n; ++j) {
      suffix += bins[n - 1 - j];
      prefix[n + j] = suffix;
    }
    estimate_block(estimate, prefix + n, n, gains + n);
  }
  const std::size_t total = reverse ? 2 * n : n;

  // 3. Extremes of the accumulated hessians; sums of non-negative bins grow
  // from the first entry to the last. A NaN among them leaves the bound
  // unfounded, so the engine declines.
  double h_min;
  double h_max;
  if (summary.nonnegative_hess) {
    h_min = prefix[0].hess;
    h_max = prefix[n - 1].hess;
    if (reverse) {
      h_min = std::min(h_min, prefix[n].hess);
      h_max = std::max(h_max, prefix[2 * n - 1].hess);
    }
  } else {
    h_min = INFINITY;
    h_max = -INFINITY;
    for (std::size_t k = 0; k < total; ++k) {
      const double h = prefix[k].hess;
      if (std::isnan(h)) return std::nullopt;
      h_min = std::min(h_min, h);
      h_max = std::max(h_max, h);
    }
  }

  // 4. Declining on non-finite estimates; M, the greatest estimate.
  float best_estimate = -INFINITY;
  for (std::size_t k = 0; k < total; ++k) {
    const float e = gains[k];
    if (!(e < INFINITY)) return std::nullopt;  // +inf or NaN
    best_estimate = std::max(best_estimate, e);
  }
  if (best_estimate == -INFINITY) return NumericScan{};

  // 5. The error bound of estimate and exact gain together.
  const double d = std::fmax(h_max, node_hess - h_min) + params.lambda;
  const double u = scorer.parent_gain;
  const double m = best_estimate;
  const double a = std::max(std::fabs(u) + (u + m), 0.0);
  if (!(d < 1e30) || !(a < 1e30)) return std::nullopt;
  const double tol = 2.0 * (a * 0x1p-17 + (2.0 * d + 1.0) * 0x1p-144);
  const double t = m - tol;
  const float t32 = float_at_or_below(t);

  // 6. Exact scores for the candidates that can still win.
  const GradStats node{node_grad, node_hess};
  Winner winner;
  for (std::size_t begin = 0; begin < total; begin += kFilterBlock) {
    const std::size_t end = std::min(total, begin + kFilterBlock);
    bool reaches = false;
    for (std::size_t k = begin; k < end; ++k) reaches |= gains[k] >= t32;
    if (!reaches) continue;
    for (std::size_t k = begin; k < end; ++k) {
      if (!(static_cast<double>(gains[k]) >= t)) continue;
      GradStats left;
      GradStats right;
      if (k < n) {
        left = prefix[k];
        right = node - left;
      } else {
        right = prefix[k];
        left = node - right;
      }
      if (!winner.consider(scorer.loss_chg(left.grad, left.hess, right.grad, right.hess), k, left, right)) {
        return fallback();
      }
    }
  }
  return winner.result(n, first_bin);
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
