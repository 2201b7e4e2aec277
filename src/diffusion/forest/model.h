// The generative forest: a model of the joint law of a table's columns
// (optionally per class of a label), learnt in an encoded space scaled to
// [-1, 1] by one boosted regression ensemble per noise level.
//
// Life cycle:
//   1. A `ForestParams` is built by the Python layer (request or preset) and
//      checked with `validate`.
//   2. `ForestModel::fit` (fit.cpp) describes and encodes the columns, draws
//      the noise once and trains the level ensembles in parallel; a decoder
//      (format.h) reads a stored model. Both end with `ForestModel::validate`.
//   3. The model is immutable from then on and shared read-only by sampling,
//      imputation (sample.h) and the encoders, any number of threads at once.
//
// The ensemble of class c, level i and encoded column d (d = 0 when joint)
// sits at `models[(c · n_t + i) · h + d]`, h = W when `per_output`, else 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "json/reader.h"
#include "model/json_writer.h"
#include "model/model.h"

namespace lorvane::diffusion::forest {

// Variance-preserving diffusion with a linear rate from `beta_min` to
// `beta_max`, or the straight flow from noise (t = 0) to data (t = 1).
struct ForestMethod {
  enum Kind : std::uint8_t { Diffusion, Flow };
  Kind kind = Flow;
  double beta_min = 0.0;  // Diffusion only
  double beta_max = 0.0;

  static ForestMethod diffusion(double beta_min, double beta_max) { return {Diffusion, beta_min, beta_max}; }
  static ForestMethod flow() { return {}; }
  bool is_diffusion() const { return kind == Diffusion; }

  // The schedule test of a diffusion (invalid parameter `method`); a flow needs none.
  void validate() const;

  friend bool operator==(const ForestMethod& a, const ForestMethod& b) {
    return a.kind == b.kind && (a.kind == Flow || (a.beta_min == b.beta_min && a.beta_max == b.beta_max));
  }
};

// The diffusion coefficients at time t: B(t), signal exp(-B/2), noise
// sqrt(-expm1(-B)) and rate β(t).
struct Schedule {
  double signal;
  double noise;
  double beta;
};
Schedule schedule_at(const ForestMethod& method, double t);

enum class ColumnKind : std::uint8_t { Continuous = 0, Integer = 1, Categorical = 2 };

std::string_view column_kind_name(ColumnKind kind);
// The kind of that exact name.
std::optional<ColumnKind> column_kind_named(std::string_view name);

struct Column {
  ColumnKind kind = ColumnKind::Continuous;
  double min = 0.0;
  double max = 0.0;
  std::vector<double> categories;  // ascending; non-empty exactly for categorical columns

  // 1, or k - 1 dummies for k categories.
  std::size_t encoded_width() const;
  friend bool operator==(const Column&, const Column&) = default;
};

// v -> (v - min) · 2 / range - 1 and back.
struct Scale {
  double min = 0.0;
  double range = 1.0;

  double to_model(double v) const { return (v - min) * 2.0 / range - 1.0; }
  double from_model(double v) const { return (v + 1.0) * range * 0.5 + min; }
  friend bool operator==(const Scale&, const Scale&) = default;
};

// The noise levels t_i = i · 0.999 / (n_t - 1) + 0.001, i < n_t, from 0.001 to 1.
struct NoiseLevels {
  std::size_t count = 2;

  // Invalid parameter `n_t` below 2.
  static NoiseLevels try_from(std::uint64_t n);
  double time(std::size_t i) const;
};

struct ForestParams {
  ForestMethod method;
  config::TrainingParams training = default_training();
  std::optional<std::vector<ColumnKind>> column_kinds;  // absent: all continuous
  std::uint64_t duplicate_k = 100;
  std::uint64_t num_boost_round = 100;
  NoiseLevels n_t{50};
  std::uint64_t seed = 0;

  // Depth 7, no L2 penalty, histogram trees.
  static config::TrainingParams default_training();

  // The method's schedule, then the level ensembles' settings (`training`).
  void validate() const;
};

struct ForestModel {
  ForestMethod method;
  NoiseLevels n_t;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;  // ascending; empty for an unconditional model
  std::vector<double> class_probs;
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  // W: the sum of the columns' encoded widths.
  std::size_t encoded_width() const;
  // C: the number of classes, or 1.
  std::size_t class_count() const { return classes.empty() ? 1 : classes.size(); }
  // h: W per output, else 1.
  std::size_t heads() const { return per_output ? encoded_width() : 1; }
  const model::BoostedModel& level_model(std::size_t c, std::size_t level, std::size_t d) const {
    return models[(c * n_t.count + level) * heads() + d];
  }

  // A validated model of the table in `data`, per class of its labels if any.
  // `cancel` is checked before every level ensemble and between its rounds.
  static ForestModel fit(const ForestParams& params, const data::DMatrix& data, const Cancellation& cancel = {});

  // Model-space rows (W values each) into table rows (one value per column):
  // inverse scales, rounding, category choice, clamping. The row count is the
  // smaller of what `encoded` holds and `out` takes; invalid parameter `n_t`
  // when a value is not finite as a 32-bit float.
  void decode_rows(std::span<const double> encoded, std::span<float> out) const;

  // The structural check after every fit and decode; `BadModelFormat`.
  void validate() const;
};

// Refuses the meta information a forest cannot use: weights, base margins,
// groups, label bounds, feature weights, and labels of more than one column.
void refuse_metadata(const data::DMatrix& data);

// One `Column` per column of the row-major `table` (NaN where missing).
// Invalid data `data` for a column without an observed value.
std::vector<Column> describe_columns(std::span<const double> table, std::size_t n_cols,
                                     std::span<const ColumnKind> kinds);

// Ascending by the IEEE total order of doubles (-0.0 before 0.0, NaN by sign).
void sort_total_order(std::vector<double>& values);

// The raw (unscaled) encoding of one table row into `out` (W slots).
void encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out);
void encode_row(std::span<const Column> columns, std::span<const double> row, std::span<double> out);

// JSON forms: the method as "flow" or {"diffusion": {"beta_min": x, "beta_max": y}},
// a column kind as its name.
ForestMethod read_forest_method(json::Reader& in);
// A whole text holding one method.
ForestMethod forest_method_from_json(std::string_view text);
std::string forest_method_to_json(const ForestMethod& method);
void write_forest_method(model::PrettyWriter& out, const ForestMethod& method);
ColumnKind read_column_kind(json::Reader& in);

}  // namespace lorvane::diffusion::forest
