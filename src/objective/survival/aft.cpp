/*
 * Computes the gradient and hessian of a censored survival likelihood in log time, where each row
 * carries a lower and an upper bound on its time. `AftLoss::gradient` and `gradient_info` choose
 * the bounds, `dispatch` turns the distribution into a template argument, `fill` splits the rows
 * among threads, and `bound_gradient` works out one row from its own values alone, so the split
 * can't change a result. Margins are logarithms of time: `pred_transform` takes them to times and
 * `probs_to_margins` back. `validate_info` refuses the bounds the row formula can't use.
 */
#include "objective/survival/aft.h"

#include <algorithm>
#include <type_traits>

#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::objective::survival {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Selects only the fallback values in the two guards; the ordinary quotients don't depend on it.
enum class Censoring { Uncensored, Left, Right, Interval };

// The gradient used where the interval's probability vanishes and the quotient
// is not finite: the direction that moves the margin towards the interval.
template <class D>
double gradient_guard(Censoring censoring, bool upper_side, double sigma) {
  // `upper_side` means a bound lies above the margin (z > 0), so the fallback is negative and a
  // descent step raises the margin; otherwise it is positive. It is zero where the margin already
  // lies on the open side of a one-sided row.
  constexpr bool logistic = std::is_same_v<D, aft::Logistic>;
  constexpr bool normal = std::is_same_v<D, aft::Normal>;
  if (upper_side) {
    if (censoring == Censoring::Left) return 0.0;
    return logistic ? -1.0 / sigma : -15.0;
  }
  if (censoring == Censoring::Right) return 0.0;
  return normal ? 15.0 : 1.0 / sigma;
}

// Stands in for the second derivative under the same conditions. The normal case keeps its
// constant curvature 1/sigma² except on the open side of a one-sided row, where the loss is flat
// and the hessian takes the floor 1e-16.
template <class D>
double hessian_guard(Censoring censoring, bool upper_side, double sigma) {
  if constexpr (std::is_same_v<D, aft::Normal>) {
    const bool flat = (censoring == Censoring::Right && !upper_side) || (censoring == Censoring::Left && upper_side);
    return flat ? 1e-16 : 1.0 / (sigma * sigma);
  } else if constexpr (std::is_same_v<D, aft::Logistic>) {
    return 1e-16;
  } else {
    return upper_side && censoring != Censoring::Left ? 15.0 : 1e-16;
  }
}

// clamp that lets a NaN through.
double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Builds the derivatives of the negative log likelihood with respect to the margin as two
// quotients, g / t and h / r, so that both branches share the guards and clamps at the end.
template <class D>
GradPair bound_gradient(float lower_bound, float upper_bound, float margin, double sigma, float weight) {
  const double lower = lower_bound;
  const double upper = upper_bound;
  const double m = margin;
  Censoring censoring;
  double t;
  double r;
  double g;
  double h;
  bool upper_side;
  // Equal bounds mean an exactly known time, so the density replaces the interval's probability.
  // For a standard normal with sigma 1 and z = 2, df = -2f and the second derivative is 3f, giving
  // grad = -2 and hess = -(3f² - 4f²) / f² = 1.
  if (lower_bound == upper_bound) {
    censoring = Censoring::Uncensored;
    const double z = (std::log(lower) - m) / sigma;
    const double f = D::pdf(z);
    const double df = D::grad_pdf(z);
    t = sigma * f;
    r = (sigma * sigma * f) * f;
    g = df;
    h = -(D::hess_pdf(z) * f - df * df);
    upper_side = z > 0.0;
  } else {
    // The lower bound is tested first, so a row with bounds 0 and infinity counts as `Left`. Its
    // mass is 1 and its densities are 0, which gives grad 0 and the hessian floor.
    censoring = lower <= 0.0 ? Censoring::Left
                : (upper == kInf || upper == -kInf) ? Censoring::Right
                                                     : Censoring::Interval;
    // The values an infinite upper bound keeps: all the probability lies below it and the density
    // there is zero.
    double cdf_upper = 1.0, pdf_upper = 0.0, grad_upper = 0.0;
    bool up = false;
    if (!(upper == kInf || upper == -kInf)) {
      const double z = (std::log(upper) - m) / sigma;
      cdf_upper = D::cdf(z);
      pdf_upper = D::pdf(z);
      grad_upper = D::grad_pdf(z);
      up = z > 0.0;
    }
    // A lower bound at or below zero has no finite logarithm, so it keeps the limits at minus
    // infinity.
    double cdf_lower = 0.0, pdf_lower = 0.0, grad_lower = 0.0;
    bool lo = false;
    if (!(lower <= 0.0)) {
      const double z = (std::log(lower) - m) / sigma;
      cdf_lower = D::cdf(z);
      pdf_lower = D::pdf(z);
      grad_lower = D::grad_pdf(z);
      lo = z > 0.0;
    }
    const double mass = cdf_upper - cdf_lower;
    t = sigma * mass;
    r = t * t;
    g = pdf_upper - pdf_lower;
    h = -(mass * (grad_upper - grad_lower) - g * g);
    // With ordered bounds `lo` implies `up` when both are finite; `lo` decides alone when the
    // upper bound is infinite.
    upper_side = up || lo;
  }
  double grad = g / t;
  // A tiny denominator with a finite quotient is kept. A NaN denominator fails the comparison, so
  // a NaN margin stays visible as a NaN gradient.
  if (t < 1e-12 && !std::isfinite(grad)) grad = gradient_guard<D>(censoring, upper_side, sigma);
  double hess = h / r;
  if (r < 1e-12 && !std::isfinite(hess)) hess = hessian_guard<D>(censoring, upper_side, sigma);
  grad = clamp(grad, -15.0, 15.0);
  // The floor keeps the unweighted hessian positive. Weights come after both clamps, so a gradient
  // of -15 with weight 2 leaves as -30.
  hess = clamp(hess, 1e-16, 15.0);
  return GradPair{static_cast<float>(grad) * weight, static_cast<float>(hess) * weight};
}

template <class D>
void fill_rows(std::size_t begin, std::size_t end, std::span<const float> margins, std::span<const float> lower,
               std::span<const float> upper, double sigma, Weights weights, std::span<GradPair> out) {
  for (std::size_t i = begin; i < end; ++i)
    out[i] = bound_gradient<D>(lower[i], upper[i], margins[i], sigma, weights ? (*weights)[i] : 1.0f);
}

// Rows go parallel from this many, in pieces of at least `kAftPieceRows`.
constexpr std::size_t kAftParallelRows = 8192;
constexpr std::size_t kAftPieceRows = 4096;

template <class D>
void fill(std::span<const float> margins, std::span<const float> lower, std::span<const float> upper,
          double sigma, Weights weights, std::span<GradPair> out) {
  const std::size_t n = out.size();
  if (n < kAftParallelRows || parallel::max_threads() < 2) {
    fill_rows<D>(0, n, margins, lower, upper, sigma, weights, out);
    return;
  }
  // At least two pieces, since n is 8192 or more here. The last one takes the remainder: 10000
  // rows give [0, 4096) and [4096, 10000).
  const std::size_t pieces = n / kAftPieceRows;
  parallel::for_chunks(pieces, 1, true, [&](std::size_t piece, std::size_t, std::size_t) {
    const std::size_t begin = piece * kAftPieceRows;
    fill_rows<D>(begin, piece + 1 == pieces ? n : begin + kAftPieceRows, margins, lower, upper, sigma, weights,
                 out);
  });
}

}  // namespace

void dispatch(AftDistribution distribution, std::span<const float> margins, std::span<const float> lower,
              std::span<const float> upper, float sigma, Weights weights, std::span<GradPair> out) {
  const std::size_t n = out.size();
  // The row loops index without checks and rely on this; longer inputs are accepted and their
  // tails ignored.
  LORVANE_ENSURE(margins.size() >= n && lower.size() >= n && upper.size() >= n && (!weights || weights->size() >= n),
                 "margins, bounds and weights cover every output row");
  const double scale = sigma;
  switch (distribution) {
    case AftDistribution::Normal:
      return fill<aft::Normal>(margins, lower, upper, scale, weights, out);
    case AftDistribution::Logistic:
      return fill<aft::Logistic>(margins, lower, upper, scale, weights, out);
    default:
      return fill<aft::Extreme>(margins, lower, upper, scale, weights, out);
  }
}

void AftLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  // The label serves as both bounds, so a row with a finite label is treated as uncensored.
  dispatch(distribution_, margins, labels, labels, sigma_, weights, out);
}

void AftLoss::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                            std::span<GradPair> out) const {
  // Bounds take precedence over labels when both are present.
  if (info.label_bounds) {
    dispatch(distribution_, margins, info.label_bounds->lower, info.label_bounds->upper, sigma_, info.weights, out);
    return;
  }
  // Absent labels become an empty span, which `dispatch` refuses unless `out` is empty too.
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  dispatch(distribution_, margins, labels, labels, sigma_, info.weights, out);
}

void AftLoss::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

std::vector<float> AftLoss::base_margins_info(const data::MetaInfo&) const {
  // ln 0.5, whatever the data: the starting prediction is 0.5 after `pred_transform`.
  return {static_cast<float>(-0.6931471805599453)};
}

void AftLoss::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

void AftLoss::validate_base_score(double base_score) const {
  // The base score goes through a logarithm to become a margin, so zero or a negative value has no
  // finite one.
  require_positive_base_score(base_score);
}

void AftLoss::validate_info(const data::MetaInfo& info) const {
  if (!info.label_bounds) {
    throw LorvaneError::invalid_data(
        "label_bounds",
        "missing; survival:aft needs `label_lower_bound` and `label_upper_bound` (DMatrix::with_label_bounds)");
  }
  // A lower bound above the upper one would give a negative interval probability
  // and a gradient pointing away from the interval.
  const std::span<const float> lower = info.label_bounds->lower;
  const std::span<const float> upper = info.label_bounds->upper;
  // Equal bounds pass, being the uncensored case.
  for (std::size_t i = 0; i < std::min(lower.size(), upper.size()); ++i) {
    if (lower[i] > upper[i]) {
      throw LorvaneError::invalid_data(
          "label_bounds", format("row {}: lower bound {} is above upper bound {}", i, lower[i], upper[i]));
    }
  }
}

metric::EvalMetric AftLoss::default_metric() const {
  // The metric gets the sigma and distribution used for the gradients, so both describe the same
  // likelihood.
  return metric::EvalMetric::aft(static_cast<double>(sigma_), distribution_);
}

}  // namespace lorvane::objective::survival
