#include "objective/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "error.h"
#include "objective/absolute.h"
#include "simd/scalar.h"
#include "text.h"

namespace lorvane::objective {

namespace {

// The 32-bit constants of the smoothed pinball loss: the tanh step is s·0.04
// wide, its gradient is scaled by s·0.5, and the secant hessian t/f (1 at f = 0)
// is scaled by 12.5 and floored at 0.0003.
constexpr float kStepWidth = 0.04f;
constexpr float kHalf = 0.5f;
constexpr float kHessScale = 12.5f;
constexpr float kSecantFloor = 0.0003f;
// The least gap between neighbouring expectiles.
constexpr float kMinGap = 1e-6f;

std::vector<float> round_levels(const std::vector<double>& levels) {
  std::vector<float> rounded(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) rounded[i] = static_cast<float>(levels[i]);
  return rounded;
}

void refuse_label_matrix(const data::MetaInfo& info) {
  if (info.labels && info.n_targets != 1) {
    throw LorvaneError::invalid_data(
        "labels", format("{} label columns but the objective models {}", info.n_targets, std::size_t{1}));
  }
}

float softplus(float x) { return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// Insertion sort of one row: a value moves left past every value strictly
// greater; a NaN neither moves nor lets a value pass it.
void sort_row(float* row, std::size_t k) {
  for (std::size_t i = 1; i < k; ++i) {
    const float x = row[i];
    std::size_t j = i;
    while (j > 0 && row[j - 1] > x) {
      row[j] = row[j - 1];
      --j;
    }
    row[j] = x;
  }
}

}  // namespace

std::vector<std::size_t> stable_order(std::span<const float> labels) {
  std::vector<std::size_t> order(labels.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [labels](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
  return order;
}

void monotone_transform(std::span<float> values, std::size_t k) {
  if (k < 2) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    float* v = values.data() + r * k;
    // Left to right: each output builds on the already transformed one before it.
    for (std::size_t j = 1; j < k; ++j) v[j] = v[j - 1] + (softplus(v[j]) + kMinGap);
  }
}

void inverse_monotone_transform(std::span<float> values) {
  // Right to left, so that v[k - 1] is still untransformed when v[k] needs it.
  for (std::size_t j = values.size(); j-- > 1;) {
    const float gap = (values[j] - values[j - 1]) - kMinGap;
    const float c = gap > kMinGap ? gap : kMinGap;  // a NaN gap takes the floor
    values[j] = std::log(-std::expm1(-c)) + c;
  }
}

// --- Quantile ---

Quantile::Quantile(std::vector<double> levels) : levels_(std::move(levels)), alphas_(round_levels(levels_)) {}

void Quantile::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const std::size_t k = alphas_.size();
  const std::vector<float> scales = residual_scales(k, 1, margins, labels, weights);
  rowwise_cells(k, 1, margins, labels, weights, out, [this, &scales, k](const RowBlock& block) {
    const std::size_t rows = block.labels.size();
    for (std::size_t r = 0; r < rows; ++r) {
      const float* m = block.margins.data() + r * k;
      const float y = block.labels[r];
      GradPair* cells = block.out.data() + r * k;
      const float w = block.weights ? (*block.weights)[r] : 1.0f;
      if (block.weights && w == 0.0f) {
        std::fill(cells, cells + k, GradPair{});
        continue;
      }
      for (std::size_t j = 0; j < k; ++j) {
        const float s = scales[j];
        if (!(s > 0.0f)) {
          cells[j] = GradPair{};
          continue;
        }
        const float f = (m[j] - y) / (s * kStepWidth);
        const float t = std::tanh(f);
        const float grad = (((t + 1.0f) - 2.0f * alphas_[j]) * (s * kHalf)) * w;
        float hess;
        if (f == 0.0f) {
          hess = kHessScale * w;
        } else {
          const float secant = t / f;
          hess = ((secant > kSecantFloor ? secant : kSecantFloor) * kHessScale) * w;
        }
        cells[j] = {grad, hess};
      }
    }
  });
}

void Quantile::pred_transform(std::span<float> values) const {
  const std::size_t k = alphas_.size();
  if (k < 2) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) sort_row(values.data() + r * k, k);
}

std::vector<float> Quantile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = alphas_.size();
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  const std::size_t n = labels.size();
  if (k == 0) return {};
  if (n == 0) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  const std::vector<std::size_t> order = stable_order(labels);
  std::vector<float> result(k);

  if (info.weights) {
    const std::span<const float> weights = *info.weights;
    LORVANE_ENSURE(weights.size() >= n, "one weight per label");
    // Weights are never negative, so the running sums never decrease. They are
    // 64-bit: a 32-bit sum stops growing once it passes 2^24 unit weights.
    std::vector<double> cumulative(n);
    double running = weights[order[0]];
    cumulative[0] = running;
    for (std::size_t i = 1; i < n; ++i) {
      running = running + static_cast<double>(weights[order[i]]);
      cumulative[i] = running;
    }
    for (std::size_t j = 0; j < k; ++j) {
      const double target = static_cast<double>(alphas_[j]) * cumulative[n - 1];
      const std::size_t at = static_cast<std::size_t>(
          std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
      result[j] = labels[order[std::min(at, n - 1)]];
    }
    return result;
  }

  // Linear interpolation between the sorted labels placed at the levels
  // i / (n + 1), i = 1..n.
  std::vector<float> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = labels[order[i]];
  const double slots = static_cast<double>(n) + 1.0;
  const double lowest = 1.0 / slots;
  const double highest = static_cast<double>(n) / slots;
  for (std::size_t j = 0; j < k; ++j) {
    const double alpha = alphas_[j];
    if (alpha <= lowest) {
      result[j] = sorted[0];
    } else if (alpha >= highest) {
      result[j] = sorted[n - 1];
    } else {
      const double x = alpha * slots;
      const double below = std::floor(x) - 1.0;
      const std::size_t at = static_cast<std::size_t>(below);
      const double fraction = (x - 1.0) - below;
      const float gap = sorted[at + 1] - sorted[at];
      result[j] = static_cast<float>(static_cast<double>(sorted[at]) + static_cast<double>(gap) * fraction);
    }
  }
  return result;
}

void Quantile::validate_info(const data::MetaInfo& info) const { refuse_label_matrix(info); }

metric::EvalMetric Quantile::default_metric() const { return metric::EvalMetric::quantile(levels_); }

// --- Expectile ---

Expectile::Expectile(std::vector<double> levels) : levels_(std::move(levels)), alphas_(round_levels(levels_)) {}

void Expectile::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                         std::span<GradPair> out) const {
  const std::size_t k = alphas_.size();
  rowwise_cells(k, 1, margins, labels, weights, out, [this, k](const RowBlock& block) {
    // Per row: the predictions, then each output's weighted terms a·d·w and a·w.
    std::vector<float> scratch(3 * k);
    float* predictions = scratch.data();
    float* grad_terms = predictions + k;
    float* hess_terms = grad_terms + k;
    const std::size_t rows = block.labels.size();
    for (std::size_t r = 0; r < rows; ++r) {
      const float* m = block.margins.data() + r * k;
      const float y = block.labels[r];
      const float w = block.weights ? (*block.weights)[r] : 1.0f;
      GradPair* cells = block.out.data() + r * k;
      std::copy(m, m + k, predictions);
      monotone_transform(std::span<float>(predictions, k), k);
      for (std::size_t l = 0; l < k; ++l) {
        const float d = predictions[l] - y;
        const float a = d >= 0.0f ? 1.0f - alphas_[l] : alphas_[l];
        grad_terms[l] = (a * d) * w;
        hess_terms[l] = a * w;
      }
      // Prediction l depends on every margin up to l, so margin j collects the
      // terms of predictions j..k-1, summed upwards from j.
      for (std::size_t j = 0; j < k; ++j) {
        float g = 0.0f;
        float h = 0.0f;
        for (std::size_t l = j; l < k; ++l) {
          g += grad_terms[l];
          h += hess_terms[l];
        }
        const float chain = j == 0 ? 1.0f : simd::scalar::sigmoid(m[j]);
        cells[j] = {g * chain, h * (chain * chain)};
      }
    }
  });
}

void Expectile::pred_transform(std::span<float> values) const { monotone_transform(values, alphas_.size()); }

void Expectile::probs_to_margins(std::span<float> values) const { inverse_monotone_transform(values); }

std::vector<float> Expectile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = alphas_.size();
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  const std::size_t n = labels.size();
  if (info.weights) LORVANE_ENSURE(info.weights->size() >= n, "one weight per label");
  const float mean = static_cast<float>(weighted_label_mean(info));

  // One Newton step of every level's loss from the mean.
  std::vector<GradPair> pairs = zero_pairs(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    const float d = mean - labels[r];
    const float w = info.weights ? (*info.weights)[r] : 1.0f;
    for (std::size_t j = 0; j < k; ++j) {
      const float a = d >= 0.0f ? 1.0f - alphas_[j] : alphas_[j];
      pairs[r * k + j] = {(d * a) * w, a * w};
    }
  }
  std::vector<float> levels = fit_stump(pairs, k);
  for (float& q : levels) q = q + mean;
  // The parameterisation needs increasing expectiles.
  for (std::size_t j = 1; j < k; ++j) {
    if (!(std::isnan(levels[j - 1]) || levels[j] > levels[j - 1])) levels[j] = levels[j - 1];
  }
  inverse_monotone_transform(levels);
  return levels;
}

void Expectile::validate_info(const data::MetaInfo& info) const { refuse_label_matrix(info); }

metric::EvalMetric Expectile::default_metric() const { return metric::EvalMetric::expectile(levels_); }

}  // namespace lorvane::objective
