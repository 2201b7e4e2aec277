/*
 * Turns one metric name into an `EvalMetric`. The text is split at its first at sign, and the part
 * before it selects the route: ranking metrics read the suffix as a cutoff, Tweedie reads it as a
 * power, and other names may not have one. Metrics with parameters of their own take them from the
 * context, passing them through the matching objective parameter type first. Nothing is kept
 * between calls, and bad input leaves as an exception.
 */
#include "config/xgboost/metric_name.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "error.h"
#include "text.h"

namespace lorvane::config::xgboost {

namespace {

using metric::EvalMetric;
using Kind = EvalMetric::Kind;

constexpr std::string_view kKey = "eval_metric";

// Builds the error without throwing it; callers write `throw refusal(...)`, so the end of the path
// is visible where it happens.
LorvaneError refusal(std::string_view text, const std::string& sentence) {
  return LorvaneError::invalid_parameter(kKey, format("`{}`: {}", text, sentence));
}

// Compares against the ASCII range directly, so the result depends neither on the locale nor on
// the sign of `char`.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number: optional sign, digits with at most one point (at least
// one digit in all), optional exponent. Refuses blanks, hex forms and the words
// "inf" and "nan" that the library readers would take.
bool is_decimal_number(std::string_view text) {
  // `i` advances past each part and must end at the text's end. "-.5" passes with one digit; "."
  // has no digits, "1e" lacks exponent digits, and "1.5 " stops at the blank.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

std::optional<double> parse_decimal(std::string_view text) {
  // Passing this check also means the text is not empty, which `text.front()` below relies on.
  if (!is_decimal_number(text)) return std::nullopt;
  // from_chars takes no leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range (beyond the doubles, or below the smallest one) lies outside
  // every range a caller accepts.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

EvalMetric tweedie_metric(std::string_view text, std::optional<std::string_view> suffix) {
  if (!suffix) return EvalMetric::tweedie(1.5);
  const std::optional<double> power = parse_decimal(*suffix);
  if (power && std::isfinite(*power)) {
    // The range is tested on the power rounded to float, while the metric gets the exact double.
    // So 1.99999999 rounds to 2.0f and is refused, and 0.99999999 rounds to 1.0f and is accepted.
    const float rounded = static_cast<float>(*power);
    if (rounded >= 1.0f && rounded < 2.0f) return EvalMetric::tweedie(*power);
  }
  throw refusal(text, "the variance power `@rho` must be in [1, 2)");
}

std::optional<Kind> plain_kind(std::string_view name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry kPlain[] = {
      {"rmse", Kind::Rmse},
      {"rmsle", Kind::Rmsle},
      {"mae", Kind::Mae},
      {"mape", Kind::Mape},
      {"logloss", Kind::LogLoss},
      {"error", Kind::Error},
      {"auc", Kind::Auc},
      {"aucpr", Kind::AucPr},
      {"mlogloss", Kind::MLogLoss},
      {"merror", Kind::MError},
      {"poisson-nloglik", Kind::PoissonNLogLik},
      {"gamma-nloglik", Kind::GammaNLogLik},
      {"cox-nloglik", Kind::CoxNLogLik},
      {"interval-regression-accuracy", Kind::IntervalRegressionAccuracy},
  };
  for (const Entry& entry : kPlain)
    if (entry.name == name) return entry.kind;
  return std::nullopt;
}

std::optional<Kind> ranking_kind(std::string_view name) {
  if (name == "ndcg") return Kind::Ndcg;
  if (name == "map") return Kind::Map;
  if (name == "pre") return Kind::Pre;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> rank_cutoff(std::string_view text, std::optional<std::string_view> suffix) {
  // A missing suffix and an empty one differ: "ndcg" has no cutoff, while "ndcg@" fails the digit
  // test below.
  if (!suffix) return std::nullopt;
  if (!suffix->empty() && suffix->back() == '-')
    throw refusal(text, "the `-` variants of the ranking metrics are not implemented");
  bool digits_only = !suffix->empty();
  for (char c : *suffix) digits_only = digits_only && is_digit(c);
  std::uint64_t cutoff = 0;
  if (digits_only) {
    // Leading zeros are harmless, so "007" gives 7. A number beyond 64 bits sets `ec` and is
    // refused like any non-number.
    const auto [end, ec] = std::from_chars(suffix->data(), suffix->data() + suffix->size(), cutoff);
    digits_only = ec == std::errc() && end == suffix->data() + suffix->size();
  }
  if (!digits_only || cutoff < 1 || cutoff > std::numeric_limits<std::size_t>::max())
    throw refusal(text, "the `@k` cutoff must be a positive integer");
  return static_cast<std::size_t>(cutoff);
}

EvalMetric parse_metric_name(std::string_view text, const MetricContext& context) {
  std::string_view name = text;
  std::optional<std::string_view> suffix;
  // Only the first at sign splits, so "ndcg@5@2" has the suffix "5@2", which `rank_cutoff`
  // refuses.
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    suffix = text.substr(at + 1);
  }

  const std::optional<Kind> ranking = ranking_kind(name);
  const bool tweedie = name == "tweedie-nloglik";
  // Comes before the name lookup, so an unknown name with a suffix, such as "foo@3", is refused
  // for its suffix and not reported as unknown.
  if (suffix && !ranking && !tweedie) throw refusal(text, format("`{}` takes no `@` suffix", name));

  if (ranking) return EvalMetric::ranking(*ranking, rank_cutoff(text, suffix));
  if (tweedie) return tweedie_metric(text, suffix);
  if (const std::optional<Kind> plain = plain_kind(name)) return EvalMetric(*plain);
  // The slope goes through `PseudoHuber` and is read back, so the metric takes its value from the
  // objective's own parameter type; the levels and the AFT parameters below do the same.
  if (name == "mphe") return EvalMetric::mphe(objective::PseudoHuber(context.huber_slope).huber_slope());
  if (name == "quantile") {
    objective::Quantiles levels(std::vector<double>(context.quantile_alpha.begin(), context.quantile_alpha.end()));
    return EvalMetric::quantile(levels.levels());
  }
  if (name == "expectile") {
    objective::Expectiles levels(
        std::vector<double>(context.expectile_alpha.begin(), context.expectile_alpha.end()));
    return EvalMetric::expectile(levels.levels());
  }
  if (name == "aft-nloglik") {
    const objective::Aft aft(context.aft_loss_distribution, context.aft_loss_distribution_scale);
    return EvalMetric::aft(aft.scale(), aft.distribution());
  }
  if (name == "nll" || name == "crps") {
    if (!context.family)
      throw LorvaneError::invalid_parameter(
          kKey, format("`{}` scores predicted distributions and needs a `dist:*` objective", text));
    return EvalMetric::distributional(name == "nll" ? Kind::Nll : Kind::Crps, *context.family);
  }
  // A text with an at sign has returned or thrown by now, so `text` here is the bare name.
  throw LorvaneError::unknown_name("metric", std::string(text));
}

}  // namespace lorvane::config::xgboost
