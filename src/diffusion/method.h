// The generative process of a diffusion model: `Method` and its parts (noise
// schedule or interpolation path, prediction target, training-time
// distribution, integrator), their JSON grammar and their validation.
//
// Life cycle: a `Method` is a plain value. It is read from JSON text (the
// Python request, a model document) or built by a preset, checked with
// `Method::validate` (by the parameter record, the fitted model's validation
// and the generative forest), then read by training-set construction and
// sampling through the schedule functions of process.h. It is written back as
// compact JSON (Python getters, presets) or nested in a pretty model document.
//
// JSON: unit variants are strings (or {"name": null}); variants with fields are
// single-key objects whose value is an object or an array of the fields in
// order; records are objects (extra keys ignored, duplicates refused) or arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "model/json_writer.h"

namespace lorvane::diffusion {

// Noise schedule of a score method; `min`/`max` are σ_min/σ_max for the
// variance-exploding SDE and β_min/β_max for the other two.
struct Sde {
  enum Kind : std::uint8_t { VarianceExploding, VariancePreserving, SubVariancePreserving };
  Kind kind = VarianceExploding;
  double min = 0.01;
  double max = 20.0;

  bool operator==(const Sde&) const = default;
};

// What the regressor of a score method predicts: the negated noise, or the
// preconditioned EDM target with data scale `sigma_data`.
struct Parameterization {
  enum Kind : std::uint8_t { Noise, Edm };
  Kind kind = Noise;
  double sigma_data = 0.0;  // Edm only

  bool operator==(const Parameterization&) const = default;
};

// How training times are drawn: uniform on [1e-5, 1), or ln σ(t) normal.
struct TimeSampling {
  enum Kind : std::uint8_t { Uniform, LogNoiseNormal };
  Kind kind = Uniform;
  double mean = 0.0;  // LogNoiseNormal only
  double std = 0.0;

  bool operator==(const TimeSampling&) const = default;
  // Invalid parameter `time_sampling` for a non-finite mean or a std not > 0.
  void validate() const;
};

// Interpolation path of a flow-matching method.
struct FlowPath {
  enum Kind : std::uint8_t { Linear, Trigonometric, VariancePreserving };
  Kind kind = Linear;
  double beta_min = 0.0;  // VariancePreserving only
  double beta_max = 0.0;

  bool operator==(const FlowPath&) const = default;
};

enum class OdeSolver : std::uint8_t { Euler, Heun };

struct ScoreConfig {
  Sde sde;
  Parameterization parameterization;
  bool noise_level_feature = false;
  TimeSampling time_sampling;

  bool operator==(const ScoreConfig&) const = default;
};

struct FlowMatchingConfig {
  FlowPath path;
  TimeSampling time_sampling;
  OdeSolver solver = OdeSolver::Euler;

  bool operator==(const FlowMatchingConfig&) const = default;
};

struct Method {
  enum Kind : std::uint8_t { Score, FlowMatching };
  Kind kind = Score;
  ScoreConfig score;        // Score only
  FlowMatchingConfig flow;  // FlowMatching only

  static Method of(ScoreConfig config) { return Method{Score, config, {}}; }
  static Method of(FlowMatchingConfig config) { return Method{FlowMatching, {}, config}; }

  bool is_score() const { return kind == Score; }
  const TimeSampling& time_sampling() const { return is_score() ? score.time_sampling : flow.time_sampling; }
  // Regressor input columns after the outputs and the features: the time, and
  // ln σ(t) for a score method with the noise-level feature.
  std::size_t extra_columns() const { return is_score() && score.noise_level_feature ? 2 : 1; }

  // Invalid parameter (`sde`, `sigma_data`, `path`, `time_sampling`) for the
  // first unusable setting.
  void validate() const;

  // Only the active variant's fields.
  friend bool operator==(const Method& a, const Method& b) {
    return a.kind == b.kind && (a.is_score() ? a.score == b.score : a.flow == b.flow);
  }
};

// Invalid parameter `name`: both ends finite and > 0, the minimum below the maximum.
void check_schedule(std::string_view name, double minimum, double maximum);

// One `Method` value at the reader's position (shape only; not validated).
Method read_method(json::Reader& in);
// A whole text holding one `Method` (white space around it allowed).
Method method_from_json(std::string_view text);
// No white space; keys in declared order.
std::string method_to_json(const Method& method);
// At the writer's position, in the model documents' pretty layout.
void write_method(model::PrettyWriter& out, const Method& method);

}  // namespace lorvane::diffusion
