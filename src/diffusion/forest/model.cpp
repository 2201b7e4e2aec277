// The generative forest's configuration and model records: validation, the
// noise levels, and the JSON forms of the method and the column kinds.
#include "diffusion/forest/model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "diffusion/method.h"
#include "diffusion/params.h"
#include "error.h"
#include "json/messages.h"
#include "text.h"

namespace lorvane::diffusion::forest {

namespace {

// `read_forest_method` tests the index, so "flow" must stay at 1.
constexpr std::string_view kMethodNames[] = {"diffusion", "flow"};
// In the order of `ColumnKind`: the code casts between the index and the enum both ways.
constexpr std::string_view kKindNames[] = {"continuous", "integer", "categorical"};
constexpr json::Field kBetaFields[] = {{"beta_min"}, {"beta_max"}};
constexpr json::StructShape kDiffusionShape{"struct variant ForestMethod::Diffusion", kBetaFields};

// True when a trip through `float` gives the same number back: 0.5 passes, the double 0.1 does
// not. NaN and the infinities are refused first.
bool exact_f32(double x) { return std::isfinite(x) && static_cast<double>(static_cast<float>(x)) == x; }

}  // namespace

// --- Method and levels -------------------------------------------------------------

void ForestMethod::validate() const {
  // Flow has no rates, so there is nothing to check.
  if (!is_diffusion()) return;
  // The variance-preserving score method of these rates carries the schedule test.
  const Method score = Method::of(ScoreConfig{Sde{Sde::VariancePreserving, beta_min, beta_max}, Parameterization{},
                                              false, TimeSampling{}});
  try {
    score.validate();
  } catch (const LorvaneError& error) {
    // The caller set `method` and knows no "sde" parameter, so the error is raised again under the
    // name they used. Other errors pass through unchanged.
    if (error.kind() == ErrorKind::InvalidParameter && error.subject() == "sde")
      throw LorvaneError::invalid_parameter("method", error.message());
    throw;
  }
}

// The rate grows linearly from `beta_min` to `beta_max`, and `integral` is its area from 0 to t.
// The squares of signal and noise add up to 1. With rates 0.1 and 20 at t = 1 the integral is
// 10.05, the signal about 0.0066 and the noise about 0.99998. `expm1` keeps the digits that 1 −
// exp would lose when the integral is tiny, as at t = 0.001.
Schedule schedule_at(const ForestMethod& method, double t) {
  const double integral = 0.5 * (method.beta_max - method.beta_min) * t * t + method.beta_min * t;
  return {std::exp(-integral / 2.0), std::sqrt(-std::expm1(-integral)),
          (method.beta_max - method.beta_min) * t + method.beta_min};
}

NoiseLevels NoiseLevels::try_from(std::uint64_t n) {
  if (n < 2) throw LorvaneError::invalid_parameter("n_t", format("needs at least 2 noise levels, got {}", n));
  return NoiseLevels{static_cast<std::size_t>(n)};
}

// Spaces the levels evenly from 0.001 to 1: four levels give 0.001, 0.334, 0.667 and 1. Needs a
// count of at least 2, or the division is by zero.
double NoiseLevels::time(std::size_t i) const {
  return static_cast<double>(i) * 0.999 / static_cast<double>(count - 1) + 0.001;
}

std::string_view column_kind_name(ColumnKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// An unknown name gives an empty result, not an error, and leaves the reaction to the caller.
std::optional<ColumnKind> column_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) return static_cast<ColumnKind>(i);
  return std::nullopt;
}

// A categorical column takes one encoded column fewer than it has categories: 4 categories give 3,
// a single one gives 0. The test for an empty list keeps the unsigned subtraction from wrapping.
std::size_t Column::encoded_width() const {
  if (kind != ColumnKind::Categorical) return 1;
  return categories.empty() ? 0 : categories.size() - 1;
}

// --- Parameters ------------------------------------------------------------------

config::TrainingParams ForestParams::default_training() {
  config::TrainingParams training;
  training.max_depth = 7;
  training.lambda = 0.0;
  training.tree_method = config::TreeMethod::Hist;
  return training;
}

void ForestParams::validate() const {
  method.validate();
  validate_regressor_params("training", training);
}

// --- Model validation ------------------------------------------------------------

std::size_t ForestModel::encoded_width() const {
  std::size_t width = 0;
  for (const Column& column : columns) width += column.encoded_width();
  return width;
}

// The common gate for fitted and decoded models. Each failure is a model format error, and later
// checks build on earlier ones, such as the ensemble check on the width.
void ForestModel::validate() const {
  // A bad method is reported as a parameter error, which would mislead someone loading a file, so
  // it is rewrapped.
  try {
    method.validate();
  } catch (const LorvaneError& error) {
    throw LorvaneError::model_format(error.display());
  }
  if (columns.empty()) throw LorvaneError::model_format("a forest model needs a column");
  // Category counts come from stored lists, so the sum cannot pass their total length.
  const std::size_t width = encoded_width();
  if (width == 0 || width != scales.size())
    throw LorvaneError::model_format(format("{} scales for {} encoded columns", scales.size(), width));
  for (const Column& column : columns) {
    const bool categorical = column.kind == ColumnKind::Categorical;
    // A categorical column must have categories and the other kinds must have none. NaN bounds
    // already fail in `exact_f32`.
    bool ok = exact_f32(column.min) && exact_f32(column.max) && column.min <= column.max &&
              categorical == !column.categories.empty();
    // Strictly ascending, so duplicates are refused as well; the loop stops at the first bad
    // value.
    for (std::size_t i = 0; ok && i < column.categories.size(); ++i)
      ok = exact_f32(column.categories[i]) && (i == 0 || column.categories[i - 1] < column.categories[i]);
    if (!ok) throw LorvaneError::model_format("a column's range or categories are invalid");
  }
  for (const Scale& scale : scales) {
    // The range test is a negated `>` so that NaN fails it too.
    if (!std::isfinite(scale.min) || !(scale.range > 0.0 && std::isfinite(scale.range)))
      throw LorvaneError::model_format("an encoded column's scale is invalid");
  }
  // Sizes are compared first, which keeps the index into `class_probs` within bounds.
  bool classes_ok = classes.size() == class_probs.size();
  for (std::size_t i = 0; classes_ok && i < classes.size(); ++i) {
    classes_ok = exact_f32(classes[i]) && (i == 0 || classes[i - 1] < classes[i]) &&
                 std::isfinite(class_probs[i]) && class_probs[i] >= 0.0;
  }
  if (!classes_ok) throw LorvaneError::model_format("the classes are invalid");
  const std::size_t h = heads();
  std::size_t expected = 0;
  // The product is checked for overflow, or a wrapped value could match the model count by chance.
  // Two classes, 50 levels and 3 heads expect 300 ensembles.
  const bool overflow = __builtin_mul_overflow(class_count(), n_t.count, &expected) ||
                        __builtin_mul_overflow(expected, h, &expected);
  if (overflow || models.size() != expected) {
    throw LorvaneError::model_format(format("{} GBDTs, expected one per class, level{}", models.size(),
                                            per_output ? " and column" : ""));
  }
  // Mirrors `fit_item`: each ensemble takes all encoded columns as features, but predicts one of
  // them or all of them.
  const std::size_t outputs = per_output ? 1 : width;
  for (const model::BoostedModel& level : models) check_regressor("forest GBDT", level, width, outputs);
}

// --- JSON forms ------------------------------------------------------------------

ForestMethod read_forest_method(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kMethodNames);
  if (tag.index == 1) {
    // Flow is accepted as a bare name or as a variant with an empty payload.
    if (tag.has_payload) {
      in.read_unit();
      in.end_variant();
    }
    return ForestMethod::flow();
  }
  // Diffusion as a bare name is refused, because its two rates have no default.
  if (!tag.has_payload) throw json::invalid_type(json::kUnitVariantFound, kDiffusionShape.expected);
  // The zeros only hold the place until the fields are read. The rates are not checked here; that
  // is left to `validate`.
  ForestMethod method = ForestMethod::diffusion(0.0, 0.0);
  in.read_struct(kDiffusionShape,
                 [&](std::size_t field) { (field == 0 ? method.beta_min : method.beta_max) = in.read_f64(); });
  in.end_variant();
  return method;
}

ForestMethod forest_method_from_json(std::string_view text) {
  json::Reader in(text);
  const ForestMethod method = read_forest_method(in);
  in.finish();
  return method;
}

// The compact counterpart of `write_forest_method`: the two must keep the same keys, since
// `read_forest_method` reads both.
std::string forest_method_to_json(const ForestMethod& method) {
  if (!method.is_diffusion()) return "\"flow\"";
  std::string text = "{\"diffusion\":{\"beta_min\":";
  model::append_f64(text, method.beta_min);
  text += ",\"beta_max\":";
  model::append_f64(text, method.beta_max);
  return text + "}}";
}

void write_forest_method(model::PrettyWriter& out, const ForestMethod& method) {
  if (!method.is_diffusion()) {
    out.string("flow");
    return;
  }
  out.begin_object();
  out.key("diffusion");
  out.begin_object();
  out.key("beta_min");
  out.f64(method.beta_min);
  out.key("beta_max");
  out.f64(method.beta_max);
  out.end_object();
  out.end_object();
}

ColumnKind read_column_kind(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kKindNames);
  if (tag.has_payload) {
    in.read_unit();
    in.end_variant();
  }
  // The index can be cast directly because `kKindNames` follows the enum.
  return static_cast<ColumnKind>(tag.index);
}

}  // namespace lorvane::diffusion::forest
