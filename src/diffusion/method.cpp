/*
 * Checks the settings of a generative method and converts them from and to JSON. Reading casts a
 * name's position in a table straight to the enum of method.h, so tables, shapes and enums must
 * keep one common order. It settles the shape alone, so `validate` has to run before the numbers
 * are relied on. Writing goes through the single template `emit`, used with a compact or a pretty
 * writer, which keeps keys and their order the same in both layouts.
 */
#include "diffusion/method.h"

#include <array>
#include <cmath>
#include <string>

#include "diffusion/process.h"
#include "json/messages.h"
#include "text.h"

namespace lorvane::diffusion {

// --- Validation ------------------------------------------------------------------

namespace {

// NaN fails the comparison and infinity fails `isfinite`, so both are refused along with zero and
// negative numbers.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

void check_positive(std::string_view name, double x) {
  if (!positive_finite(x)) throw LorvaneError::invalid_parameter(name, format("must be > 0, got {}", x));
}

}  // namespace

// Each end is checked on its own first, so the comparison sees finite numbers only. Equal ends are
// refused too: 0.1 and 0.1 throw.
void check_schedule(std::string_view name, double minimum, double maximum) {
  check_positive(name, minimum);
  check_positive(name, maximum);
  if (!(maximum > minimum)) {
    throw LorvaneError::invalid_parameter(
        name, format("the minimum ({}) must be below the maximum ({})", minimum, maximum));
  }
}

// Uniform sampling has no settings, so its `mean` and `std` are not looked at. For the other kind
// the mean may be zero or negative, as it is the mean of a logarithm.
void TimeSampling::validate() const {
  if (kind == Uniform) return;
  if (!std::isfinite(mean))
    throw LorvaneError::invalid_parameter("time_sampling", format("mean must be finite, got {}", mean));
  check_positive("time_sampling", std);
}

// Checks the active variant only and throws at the first bad setting. The schedule ends are
// checked before the coefficients are computed from them.
void Method::validate() const {
  if (is_score()) {
    check_schedule("sde", score.sde.min, score.sde.max);
    if (score.parameterization.kind == Parameterization::Edm) {
      const double sigma_data = score.parameterization.sigma_data;
      check_positive("sigma_data", sigma_data);
      // The square must be usable as well as the value: 1e-200 is positive but its square
      // underflows to 0, and 1e200 squares to infinity.
      check_positive("sigma_data", sigma_data * sigma_data);
    }
    // Ends that are finite and in order can still give unusable coefficients, so these are
    // computed at both ends of the time range. The logarithm is tested because a sigma of 0 is
    // finite while its logarithm is not, and ln σ(t) serves as a regressor input and in time
    // sampling.
    for (const double t : {process::kTimeMin, 1.0}) {
      const process::SdeCoefficients at = process::sde_at(score.sde, t);
      const bool finite = std::isfinite(at.alpha) && std::isfinite(at.sigma) && std::isfinite(at.f) &&
                          std::isfinite(at.g2) && std::isfinite(std::log(at.sigma));
      if (!finite) {
        throw LorvaneError::invalid_parameter("sde",
                                              "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]");
      }
    }
    score.time_sampling.validate();
    return;
  }
  // The other two paths carry no numbers, so there is nothing to check for them.
  if (flow.path.kind == FlowPath::VariancePreserving) {
    check_schedule("path", flow.path.beta_min, flow.path.beta_max);
    // The same test as for the score schedules, with the derivatives of alpha and sigma in place
    // of drift and diffusion.
    for (const double t : {process::kTimeMin, 1.0}) {
      const process::PathCoefficients at = process::path_at(flow.path, t);
      const bool finite = std::isfinite(at.alpha) && std::isfinite(at.sigma) && std::isfinite(at.d_alpha) &&
                          std::isfinite(at.d_sigma) && std::isfinite(std::log(at.sigma));
      if (!finite) {
        throw LorvaneError::invalid_parameter("path",
                                              "the path's noise scale or velocity is zero or overflows on [1e-5, 1]");
      }
    }
  }
  flow.time_sampling.validate();
}

// --- Reading ---------------------------------------------------------------------

namespace {

using json::Field;
using json::StructShape;

// Each table follows its enum: `flow_matching` at position 1 is `Method::FlowMatching`. The writer
// indexes the same tables by enum value.
constexpr std::string_view kMethodNames[] = {"score", "flow_matching"};
constexpr std::string_view kSdeNames[] = {"variance_exploding", "variance_preserving", "sub_variance_preserving"};
constexpr std::string_view kParameterizationNames[] = {"noise", "edm"};
constexpr std::string_view kTimeSamplingNames[] = {"uniform", "log_noise_normal"};
constexpr std::string_view kPathNames[] = {"linear", "trigonometric", "variance_preserving"};
constexpr std::string_view kSolverNames[] = {"euler", "heun"};

// The positions in these field lists are the case numbers in `read_method`, whose default branches
// take the last field.
constexpr Field kScoreFields[] = {{"sde"}, {"parameterization"}, {"noise_level_feature"}, {"time_sampling"}};
constexpr Field kFlowFields[] = {{"path"}, {"time_sampling"}, {"solver"}};
constexpr Field kSigmaFields[] = {{"sigma_min"}, {"sigma_max"}};
constexpr Field kBetaFields[] = {{"beta_min"}, {"beta_max"}};
constexpr Field kEdmFields[] = {{"sigma_data"}};
constexpr Field kLogNormalFields[] = {{"mean"}, {"std"}};

constexpr StructShape kScoreShape{"struct ScoreConfig", kScoreFields};
constexpr StructShape kFlowShape{"struct FlowMatchingConfig", kFlowFields};
// Indexed by the same tag as `kSdeNames`. The second and third kinds share the beta keys but
// differ in the text used for errors.
constexpr StructShape kSdeShapes[] = {
    {"struct variant Sde::VarianceExploding", kSigmaFields},
    {"struct variant Sde::VariancePreserving", kBetaFields},
    {"struct variant Sde::SubVariancePreserving", kBetaFields},
};
constexpr StructShape kEdmShape{"struct variant Parameterization::Edm", kEdmFields};
constexpr StructShape kLogNormalShape{"struct variant TimeSampling::LogNoiseNormal", kLogNormalFields};
constexpr StructShape kVpPathShape{"struct variant FlowPath::VariancePreserving", kBetaFields};

// The payload of a variant with fields; refused when the variant came as a bare name.
template <class ReadFields>
void read_payload(json::Reader& in, const json::Reader::VariantTag& tag, std::string_view expected,
                  ReadFields&& read_fields) {
  // A bare "edm", for example, is refused here, because its `sigma_data` would be lacking.
  if (!tag.has_payload) throw json::invalid_type(json::kUnitVariantFound, expected);
  read_fields();
  in.end_variant();
}

// A variant without fields: a bare name, or {"name": null}.
void finish_unit(json::Reader& in, const json::Reader::VariantTag& tag) {
  // A bare name is already consumed with the tag. In {"noise": null} the null and the end of the
  // enclosing object are still to be read.
  if (!tag.has_payload) return;
  in.read_unit();
  in.end_variant();
}

// Field 0 goes to `first` and any other to `second`, so the shape must have exactly two fields
// with the minimum or mean in front.
void read_pair(json::Reader& in, const StructShape& shape, double& first, double& second) {
  in.read_struct(shape, [&](std::size_t field) { (field == 0 ? first : second) = in.read_f64(); });
}

// The zeros are placeholders until the payload is read; all three kinds have one. The tag picks
// both the kind and the key names, sigma or beta.
Sde read_sde(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kSdeNames);
  Sde sde{static_cast<Sde::Kind>(tag.index), 0.0, 0.0};
  const StructShape& shape = kSdeShapes[tag.index];
  read_payload(in, tag, shape.expected, [&] { read_pair(in, shape, sde.min, sde.max); });
  return sde;
}

// For `Noise`, `sigma_data` stays 0.0 as in a default value. The defaulted comparison includes
// that field, so values read and values built by default compare equal.
Parameterization read_parameterization(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kParameterizationNames);
  Parameterization value{static_cast<Parameterization::Kind>(tag.index), 0.0};
  if (value.kind == Parameterization::Noise) {
    finish_unit(in, tag);
    return value;
  }
  read_payload(in, tag, kEdmShape.expected, [&] {
    in.read_struct(kEdmShape, [&](std::size_t) { value.sigma_data = in.read_f64(); });
  });
  return value;
}

// Shared by both methods. `Uniform` leaves `mean` and `std` at 0.0, again matching the defaults
// that the comparison sees.
TimeSampling read_time_sampling(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kTimeSamplingNames);
  TimeSampling value{static_cast<TimeSampling::Kind>(tag.index), 0.0, 0.0};
  if (value.kind == TimeSampling::Uniform) {
    finish_unit(in, tag);
    return value;
  }
  read_payload(in, tag, kLogNormalShape.expected, [&] { read_pair(in, kLogNormalShape, value.mean, value.std); });
  return value;
}

// Only the variance-preserving path has a payload; for the other two the betas stay 0.0.
FlowPath read_path(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kPathNames);
  FlowPath path{static_cast<FlowPath::Kind>(tag.index), 0.0, 0.0};
  if (path.kind != FlowPath::VariancePreserving) {
    finish_unit(in, tag);
    return path;
  }
  read_payload(in, tag, kVpPathShape.expected, [&] { read_pair(in, kVpPathShape, path.beta_min, path.beta_max); });
  return path;
}

OdeSolver read_solver(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kSolverNames);
  finish_unit(in, tag);
  return static_cast<OdeSolver>(tag.index);
}

}  // namespace

// The outer tag decides which configuration is filled; the other keeps its defaults, which
// `Method`'s comparison ignores. The lambda runs inside `read_payload`, between the check for a
// payload and the end of the variant.
Method read_method(json::Reader& in) {
  const json::Reader::VariantTag tag = in.read_variant(kMethodNames);
  Method method;
  method.kind = static_cast<Method::Kind>(tag.index);
  read_payload(in, tag, "newtype variant", [&] {
    if (method.is_score()) {
      ScoreConfig& config = method.score;
      in.read_struct(kScoreShape, [&](std::size_t field) {
        switch (field) {
          case 0: config.sde = read_sde(in); break;
          case 1: config.parameterization = read_parameterization(in); break;
          case 2: config.noise_level_feature = in.read_bool(); break;
          default: config.time_sampling = read_time_sampling(in); break;
        }
      });
    } else {
      FlowMatchingConfig& config = method.flow;
      in.read_struct(kFlowShape, [&](std::size_t field) {
        switch (field) {
          case 0: config.path = read_path(in); break;
          case 1: config.time_sampling = read_time_sampling(in); break;
          default: config.solver = read_solver(in); break;
        }
      });
    }
  });
  return method;
}

// `finish` comes after the value so that further text behind it is refused. The result is still
// unvalidated.
Method method_from_json(std::string_view text) {
  json::Reader in(text);
  Method method = read_method(in);
  in.finish();
  return method;
}

// --- Writing ---------------------------------------------------------------------

namespace {

// The compact counterpart of `PrettyWriter`, for the calls `emit` makes.
class CompactWriter {
 public:
  // Keeps a reference, so the string must outlive the writer.
  explicit CompactWriter(std::string& out) : out_(out) {}
  // An object can itself be a value, so `separate` runs before the brace. Setting `first_` then
  // spares the first key inside a comma.
  void begin_object() {
    separate();
    out_ += '{';
    first_ = true;
  }
  // The closed object is now an entry of its parent, so the parent's next key needs a comma. That
  // is why one flag is enough for nested objects, without a stack.
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  // The name is copied without escaping, which suits the fixed names `emit` passes. `after_key_`
  // tells the value that follows to omit its comma.
  void key(std::string_view name) {
    separate();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
  }
  void string(std::string_view text) {
    separate();
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  void f64(double value) {
    separate();
    model::append_f64(out_, value);
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }

 private:
  // A comma before every object entry but the first; nothing after a key.
  void separate() {
    // In {"path":"linear","solver":"euler"} the key `path` finds `first_` set and gets no comma,
    // "linear" clears `after_key_`, and `solver` finds both flags clear and gets one.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

// Writes a variant with one or two numbers as a single-key object, such as
// {"edm":{"sigma_data":0.5}}. The second pair is left out when `b` has no name.
template <class Out>
void emit_fields(Out& out, std::string_view variant, std::string_view a, double x, std::string_view b, double y) {
  out.begin_object();
  out.key(variant);
  out.begin_object();
  out.key(a);
  out.f64(x);
  if (!b.empty()) {
    out.key(b);
    out.f64(y);
  }
  out.end_object();
  out.end_object();
}

template <class Out>
void emit_time_sampling(Out& out, const TimeSampling& value) {
  if (value.kind == TimeSampling::Uniform) {
    out.string(kTimeSamplingNames[0]);
  } else {
    emit_fields(out, kTimeSamplingNames[1], "mean", value.mean, "std", value.std);
  }
}

// Works with any writer that offers the calls used here. Values are written as they stand, without
// validation.
template <class Out>
void emit(Out& out, const Method& method) {
  out.begin_object();
  out.key(kMethodNames[method.kind]);
  out.begin_object();
  if (method.is_score()) {
    const ScoreConfig& config = method.score;
    out.key("sde");
    // The keys depend on the kind and must agree with `kSdeShapes`, through which `read_sde` reads
    // them back.
    const bool sigma = config.sde.kind == Sde::VarianceExploding;
    emit_fields(out, kSdeNames[config.sde.kind], sigma ? "sigma_min" : "beta_min", config.sde.min,
                sigma ? "sigma_max" : "beta_max", config.sde.max);
    out.key("parameterization");
    if (config.parameterization.kind == Parameterization::Noise) {
      out.string(kParameterizationNames[0]);
    } else {
      emit_fields(out, kParameterizationNames[1], "sigma_data", config.parameterization.sigma_data, "", 0.0);
    }
    out.key("noise_level_feature");
    out.boolean(config.noise_level_feature);
    out.key("time_sampling");
    emit_time_sampling(out, config.time_sampling);
  } else {
    const FlowMatchingConfig& config = method.flow;
    out.key("path");
    if (config.path.kind == FlowPath::VariancePreserving) {
      emit_fields(out, kPathNames[2], "beta_min", config.path.beta_min, "beta_max", config.path.beta_max);
    } else {
      // Here the kind is `Linear` or `Trigonometric`, which has no fields and is written as a bare
      // name.
      out.string(kPathNames[config.path.kind]);
    }
    out.key("time_sampling");
    emit_time_sampling(out, config.time_sampling);
    out.key("solver");
    out.string(kSolverNames[static_cast<std::size_t>(config.solver)]);
  }
  out.end_object();
  out.end_object();
}

}  // namespace

std::string method_to_json(const Method& method) {
  std::string text;
  CompactWriter out(text);
  emit(out, method);
  return text;
}

// Adds one value where the writer stands, so in a model document the caller writes the key first.
void write_method(model::PrettyWriter& out, const Method& method) { emit(out, method); }

}  // namespace lorvane::diffusion
