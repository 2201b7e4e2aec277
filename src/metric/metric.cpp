/*
 * Supplies the default scoring path of a metric and the value type that describes one. `eval_info`
 * checks the dataset's layout, decides which weights and groups apply, and goes through
 * `eval_grouped` to the `eval` of the concrete metric. `EvalMetric` is a tagged value: each
 * factory fills just the payload fields its kind uses, and `name` and the equality operator switch
 * on the kind before reading them. A new variant with a payload therefore has to be entered in
 * `has_payload`, the name table and the equality switch together.
 */
#include "metric/metric.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "error.h"
#include "text.h"

namespace lorvane::metric {

double Metric::eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                            const data::GroupInfo* groups) const {
  return eval(predictions, labels, weights);
}

double Metric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Scoring reports a refused layout as NaN instead of throwing. Only `LorvaneError` is
  // translated; other exceptions, such as a failed allocation, still propagate.
  try {
    data::check_layout(info);
  } catch (const LorvaneError&) {
    return kNaN;
  }
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  // Missing labels go on as an empty span, so the concrete metric decides what that scores. With
  // fewer than two targets a label cell is a row, so the row weights already line up with the
  // labels.
  if (!info.labels || info.n_targets < 2) return eval_grouped(predictions, labels, info.weights, info.groups);
  // Lives outside the try block because the span built from it below must stay valid until scoring
  // returns.
  std::optional<std::vector<float>> cells;
  try {
    cells = data::cell_weights(info);
  } catch (const LorvaneError&) {
    return kNaN;
  }
  const Weights weights = cells ? Weights(std::span<const float>(*cells)) : std::nullopt;
  // Group offsets count rows, while the labels here are rows times targets. With 10 rows and 2
  // targets the offsets end at 10 but there are 20 labels, so the groups are withheld.
  return eval_grouped(predictions, labels, weights, nullptr);
}

void Metric::validate_info(const data::MetaInfo& info) const {
  // A dataset without rows passes even without labels, while a label array that is present but
  // empty counts as missing.
  if (info.n_rows > 0 && (!info.labels || info.labels->empty()))
    throw LorvaneError::invalid_data("labels", format("missing; metric `{}` needs labels", name()));
}

std::optional<std::size_t> Metric::prediction_width(const data::MetaInfo& info) const {
  return info.labels ? info.n_targets : 1;
}

std::string tweedie_name(double power) {
  // Six significant digits hide the tail of a power that went through a 32-bit
  // float; the name must read the same as the power the user wrote.
  char buffer[64];
  // Stays at the unrounded power if either conversion below fails.
  double shown = power;
  // Precision 5 in scientific form means one digit before the point and five after it.
  // 1.2999999523162842 prints as 1.30000e+00, which parses back to 1.3.
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, power, std::chars_format::scientific, 5);
  if (printed.ec == std::errc()) {
    double parsed = 0.0;
    const auto read = std::from_chars(buffer, printed.ptr, parsed);
    if (read.ec == std::errc() && read.ptr == printed.ptr) shown = parsed;
  }
  return "tweedie-nloglik@" + format_f64(shown);
}

namespace {

using Kind = EvalMetric::Kind;

// By variant number; the ranking and Tweedie names get their suffix in `name`.
constexpr std::string_view kDisplayNames[EvalMetric::kVariantCount] = {
    "rmse",          "rmsle",           "mae",         "mape",     "mphe",
    "logloss",       "error",           "auc",         "aucpr",    "mlogloss",
    "merror",        "poisson-nloglik", "gamma-nloglik", "tweedie-nloglik", "ndcg",
    "map",           "pre",             "quantile",    "expectile", "cox-nloglik",
    "aft-nloglik",   "interval-regression-accuracy", "nll",  "crps",
};

// Guards the public constructor. A payload kind left out of this list would fall to the default
// and be accepted there with its fields still at their initial values.
bool has_payload(Kind kind) {
  switch (kind) {
    case Kind::Mphe:
    case Kind::TweedieNLogLik:
    case Kind::Ndcg:
    case Kind::Map:
    case Kind::Pre:
    case Kind::Quantile:
    case Kind::Expectile:
    case Kind::AftNLogLik:
    case Kind::Nll:
    case Kind::Crps:
      return true;
    default:
      return false;
  }
}

}  // namespace

EvalMetric::EvalMetric(Kind kind) : kind_(kind) {
  // Ranking metrics without a cutoff are plain variants too.
  LORVANE_ENSURE(!has_payload(kind) || kind == Kind::Ndcg || kind == Kind::Map || kind == Kind::Pre,
                 "this metric variant carries parameters");
}

EvalMetric EvalMetric::mphe(double slope) {
  EvalMetric metric(WithPayload{}, Kind::Mphe);
  // One field holds the slope, the Tweedie power or the AFT scale, so its meaning depends on
  // `kind_`.
  metric.number_ = slope;
  return metric;
}

EvalMetric EvalMetric::tweedie(double power) {
  EvalMetric metric(WithPayload{}, Kind::TweedieNLogLik);
  metric.number_ = power;
  return metric;
}

EvalMetric EvalMetric::ranking(Kind kind, std::optional<std::size_t> cutoff) {
  LORVANE_ENSURE(kind == Kind::Ndcg || kind == Kind::Map || kind == Kind::Pre, "a ranking metric variant");
  // An empty optional differs from one holding 0, so leaving the cutoff out passes and only an
  // explicit 0 is refused.
  LORVANE_ENSURE(cutoff != std::optional<std::size_t>(0), "a ranking cutoff is positive");
  EvalMetric metric(WithPayload{}, kind);
  metric.cutoff_ = cutoff;
  return metric;
}

EvalMetric EvalMetric::quantile(std::vector<double> levels) {
  EvalMetric metric(WithPayload{}, Kind::Quantile);
  metric.levels_ = std::move(levels);
  return metric;
}

EvalMetric EvalMetric::expectile(std::vector<double> levels) {
  EvalMetric metric(WithPayload{}, Kind::Expectile);
  metric.levels_ = std::move(levels);
  return metric;
}

EvalMetric EvalMetric::aft(double scale, objective::AftDistribution distribution) {
  EvalMetric metric(WithPayload{}, Kind::AftNLogLik);
  metric.number_ = scale;
  metric.distribution_ = distribution;
  return metric;
}

EvalMetric EvalMetric::distributional(Kind kind, objective::distributional::DistFamily family) {
  LORVANE_ENSURE(kind == Kind::Nll || kind == Kind::Crps, "a distributional metric variant");
  EvalMetric metric(WithPayload{}, kind);
  metric.family_ = family;
  return metric;
}

std::string EvalMetric::name() const {
  // The enum value is the table index, so reordering `Kind` without the table would rename
  // metrics.
  const std::string_view base = kDisplayNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::TweedieNLogLik:
      return tweedie_name(number_);
    case Kind::Ndcg:
    case Kind::Map:
    case Kind::Pre:
      return cutoff_ ? format("{}@{}", base, *cutoff_) : std::string(base);
    // Other payloads do not show in the name: two quantile metrics with different levels are both
    // called "quantile", yet compare unequal.
    default:
      return std::string(base);
  }
}

bool operator==(const EvalMetric& a, const EvalMetric& b) {
  if (a.kind_ != b.kind_) return false;
  // The kinds are equal from here on, so the kind of `a` selects the payload to compare on both
  // sides.
  switch (a.kind_) {
    case Kind::Mphe:
    case Kind::TweedieNLogLik:
      return a.number_ == b.number_;
    case Kind::Ndcg:
    case Kind::Map:
    case Kind::Pre:
      return a.cutoff_ == b.cutoff_;
    case Kind::Quantile:
    case Kind::Expectile:
      // Order and duplicates count: {0.1, 0.9} differs from {0.9, 0.1}.
      return a.levels_ == b.levels_;
    case Kind::AftNLogLik:
      return a.number_ == b.number_ && a.distribution_ == b.distribution_;
    case Kind::Nll:
    case Kind::Crps:
      return a.family_ == b.family_;
    default:
      return true;
  }
}

}  // namespace lorvane::metric
