// Detection and the binary format of diffusion models.
#include "diffusion/format.h"

#include <algorithm>
#include <array>
#include <string>

#include "model/container.h"
#include "model/native.h"
#include "text.h"

namespace lorvane::diffusion {

namespace {

using model::Bytes;
using model::ByteView;
using model::Sections;

// Stored as an optional section and not consulted by `read`, so changing it does not alter how a
// file loads.
constexpr std::string_view kWriterText = "lorvane 0.2.3";

// `read` hands this list to the section parser through `is_known_section`, so a new section has to
// be added here as well as to the writer and the reader. The array size must match the list: a
// larger one would leave empty names at the end that count as known.
constexpr std::array<std::string_view, 25> kSectionNames = {
    "diffusion.writer",   "diffusion.method",     "score.sde",           "score.sde_min",
    "score.sde_max",      "score.parameterization", "score.sigma_data",  "score.noise_level_feature",
    "flow.path",          "flow.beta_min",        "flow.beta_max",       "flow.solver",
    "time.sampling",      "time.mean",            "time.std",            "diffusion.n_steps",
    "diffusion.n_features", "diffusion.n_outputs", "target.mean",        "target.scale",
    "residual.center",    "residual.scale",       "residual.model_lengths", "residual.models",
    "regressor.model",
};

bool is_known_section(std::string_view name) {
  return std::find(kSectionNames.begin(), kSectionNames.end(), name) != kSectionNames.end();
}

// The position of a text is the numeric value of its enumerator: reading casts the index to the
// enum, and writing indexes with the enum. Reordering either side alone would silently change the
// meaning of stored files. The same holds for the two tables below.
constexpr std::string_view kSdeTexts[] = {"variance_exploding", "variance_preserving", "sub_variance_preserving"};
constexpr std::string_view kPathTexts[] = {"linear", "trigonometric", "variance_preserving"};
constexpr std::string_view kSolverTexts[] = {"euler", "heun"};

// The index of `text` in `names`, or "unknown `{section}` value `{text}`".
template <std::size_t N>
std::size_t text_index(const Sections& sections, std::string_view section, const std::string_view (&names)[N]) {
  const std::string_view text = sections.str(section);
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return i;
  throw model::unknown_value(section, text);
}

// The mean and standard deviation are looked up only for the log-normal kind, matching the writer,
// which leaves them out for uniform sampling.
TimeSampling read_time_sampling(const Sections& sections) {
  const std::string_view text = sections.str("time.sampling");
  if (text == "uniform") return TimeSampling{};
  if (text == "log_noise_normal")
    return TimeSampling{TimeSampling::LogNoiseNormal, sections.f64("time.mean"), sections.f64("time.std")};
  throw model::unknown_value("time.sampling", text);
}

// The mirror of `write_method_sections`: each parameter that is written under a condition is read
// under the same one. Time sampling is read first because both methods carry it. An unknown text
// is an error naming its section, with no fallback to a default.
Method read_method_sections(const Sections& sections) {
  const TimeSampling time_sampling = read_time_sampling(sections);
  const std::string_view kind = sections.str("diffusion.method");
  if (kind == "score") {
    ScoreConfig config;
    config.time_sampling = time_sampling;
    // The bounds are read for all SDE kinds, unlike the betas of a flow path, which belong to one
    // kind.
    const double lo = sections.f64("score.sde_min");
    const double hi = sections.f64("score.sde_max");
    config.sde = Sde{static_cast<Sde::Kind>(text_index(sections, "score.sde", kSdeTexts)), lo, hi};
    const std::string_view parameterization = sections.str("score.parameterization");
    // `sigma_data` exists just for this form; "noise" leaves the parameterization at its default.
    if (parameterization == "edm") {
      config.parameterization = Parameterization{Parameterization::Edm, sections.f64("score.sigma_data")};
    } else if (parameterization != "noise") {
      throw model::unknown_value("score.parameterization", parameterization);
    }
    const std::uint64_t flag = sections.u64("score.noise_level_feature");
    // The flag takes a whole 64-bit integer, so anything but 0 or 1 is refused instead of being
    // read as true.
    if (flag > 1) throw model::unknown_value("score.noise_level_feature", std::to_string(flag));
    config.noise_level_feature = flag == 1;
    return Method::of(config);
  }
  if (kind == "flow_matching") {
    FlowMatchingConfig config;
    config.time_sampling = time_sampling;
    config.path.kind = static_cast<FlowPath::Kind>(text_index(sections, "flow.path", kPathTexts));
    // The other paths have no beta sections, and their fields keep the defaults.
    if (config.path.kind == FlowPath::VariancePreserving) {
      config.path.beta_min = sections.f64("flow.beta_min");
      config.path.beta_max = sections.f64("flow.beta_max");
    }
    config.solver = static_cast<OdeSolver>(text_index(sections, "flow.solver", kSolverTexts));
    return Method::of(config);
  }
  throw model::unknown_value("diffusion.method", kind);
}

// Leaves out the parameters the chosen method does not use, so a section added under a condition
// here needs the same condition in `read_method_sections`. The texts come from the shared tables
// where there is one; the literals for the method, parameterization and time sampling must be kept
// equal to those compared in the reader.
void write_method_sections(model::Writer& out, const Method& method) {
  if (method.is_score()) {
    const ScoreConfig& config = method.score;
    out.string("diffusion.method", "score");
    out.string("score.sde", kSdeTexts[config.sde.kind]);
    out.scalar_f64("score.sde_min", config.sde.min);
    out.scalar_f64("score.sde_max", config.sde.max);
    const bool edm = config.parameterization.kind == Parameterization::Edm;
    out.string("score.parameterization", edm ? "edm" : "noise");
    if (edm) out.scalar_f64("score.sigma_data", config.parameterization.sigma_data);
    out.scalar_u64("score.noise_level_feature", config.noise_level_feature ? 1 : 0);
  } else {
    const FlowMatchingConfig& config = method.flow;
    out.string("diffusion.method", "flow_matching");
    out.string("flow.path", kPathTexts[config.path.kind]);
    if (config.path.kind == FlowPath::VariancePreserving) {
      out.scalar_f64("flow.beta_min", config.path.beta_min);
      out.scalar_f64("flow.beta_max", config.path.beta_max);
    }
    out.string("flow.solver", kSolverTexts[static_cast<std::size_t>(config.solver)]);
  }
  const TimeSampling& sampling = method.time_sampling();
  if (sampling.kind == TimeSampling::Uniform) {
    out.string("time.sampling", "uniform");
  } else {
    out.string("time.sampling", "log_noise_normal");
    out.scalar_f64("time.mean", sampling.mean);
    out.scalar_f64("time.std", sampling.std);
  }
}

// The four whitespace characters of JSON, and form feed as well.
bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view format_name(DiffusionFormat format) { return format == DiffusionFormat::Binary ? "binary" : "json"; }

// The inverse of `format_name`; the match is exact, so "JSON" gives no format.
std::optional<DiffusionFormat> format_named(std::string_view name) {
  if (name == "binary") return DiffusionFormat::Binary;
  if (name == "json") return DiffusionFormat::Json;
  return std::nullopt;
}

// Decides from the first few bytes and promises nothing about the rest: a match says which decoder
// to try, not that decoding will succeed.
std::optional<DiffusionFormat> detect(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  // The load takes four bytes, so shorter input skips it. It may still be JSON, as `{}` is.
  if (bytes.size() >= 4) {
    const auto magic = model::le::load<std::uint32_t>(bytes.data());
    // A zstd frame counts as binary without being unpacked, and a forest container gets the same
    // answer as a diffusion one.
    if (magic == model::kZstdMagic || magic == model::kDiffusionModelContainer.magic ||
        magic == model::kForestModelContainer.magic) {
      return DiffusionFormat::Binary;
    }
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
  ++i;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  // After the brace an object can only go on with a key or close, so `{ "a"` is JSON, while `{1`,
  // `[` and a lone `{` give no format.
  if (bytes[i] == '"' || bytes[i] == '}') return DiffusionFormat::Json;
  return std::nullopt;
}

model::EncodedModel encode(const DiffusionModel& model, DiffusionFormat format) {
  if (format == DiffusionFormat::Binary) return format::write(model);
  return to_json_pieces(model);
}

// Either path ends with a check of the whole model: the binary reader calls `validate` itself,
// while JSON is parsed into an unchecked value that `try_from` turns into a model once the text is
// finished.
DiffusionModel decode(ByteView bytes, DiffusionFormat format) {
  if (format == DiffusionFormat::Binary) return format::read(bytes);
  json::Reader in(model::as_text(bytes));
  UncheckedDiffusionModel unchecked = UncheckedDiffusionModel::read(in);
  in.finish();
  return try_from(std::move(unchecked));
}

namespace format {

Bytes write(const DiffusionModel& model) {
  model::Writer out;
  out.string("diffusion.writer", kWriterText, model::kOptionalSection);
  write_method_sections(out, model.method);
  out.scalar_u64("diffusion.n_steps", model.n_steps);
  out.scalar_u64("diffusion.n_features", model.n_features);
  out.scalar_u64("diffusion.n_outputs", model.n_outputs);
  out.array("target.mean", std::span<const double>(model.target_mean));
  out.array("target.scale", std::span<const double>(model.target_scale));
  // The four residual sections are written together or not at all; `read` decides on the presence
  // of `residual.models` alone.
  if (model.residualizer) {
    out.array("residual.center", std::span<const double>(model.residualizer->center));
    out.array("residual.scale", std::span<const double>(model.residualizer->scale));
    model::native::PackedModels packed = model::native::write_models(model.residualizer->models);
    out.array("residual.model_lengths", std::span<const std::uint64_t>(packed.lengths));
    out.push("residual.models", model::kRequiredSection, std::move(packed.blob));
  }
  // The regressor becomes a complete native container of its own, stored as the bytes of one
  // section. It is framed with `frame_into`, whereas the outer container goes through `seal`.
  Bytes regressor;
  model::kNativeModelContainer.frame_into(model::native::sections(model.regressor), regressor);
  out.push("regressor.model", model::kRequiredSection, std::move(regressor));
  return model::kDiffusionModelContainer.seal(std::move(out));
}

DiffusionModel read(ByteView bytes) {
  // Kept in a named variable because `table` is a view taken from its bytes and is used until the
  // end of the function.
  const model::Unpacked frame = model::unpack(bytes);
  const ByteView table = model::section_table(frame.bytes(), model::kDiffusionModelContainer, kKind);
  const Sections sections = Sections::parse(table, is_known_section);
  // Bytes left over after the last section make the file invalid, so appended data is not ignored.
  if (!sections.rest().empty())
    throw model::format_error(lorvane::format("{} unexpected bytes after the last section", sections.rest().size()));

  DiffusionModel model;
  model.method = read_method_sections(sections);
  // Read ahead of the arrays because it fixes their length: the residual centre and scale and the
  // target mean and scale must each hold exactly this many values.
  model.n_outputs = sections.usize("diffusion.n_outputs");
  if (sections.has("residual.models")) {
    const std::vector<std::uint64_t> lengths = sections.array<std::uint64_t>("residual.model_lengths");
    const ByteView blob = sections.bytes("residual.models");
    FittedResidualizer residualizer;
    residualizer.models = model::native::read_models(lengths, blob, "residual.model_lengths", "residual.models");
    residualizer.center = sections.array_exact<double>("residual.center", model.n_outputs);
    residualizer.scale = sections.array_exact<double>("residual.scale", model.n_outputs);
    model.residualizer = std::move(residualizer);
  }
  model.n_steps = sections.usize("diffusion.n_steps");
  if (model.n_steps == 0) throw model::format_error("section `diffusion.n_steps` must be at least 1");
  model.n_features = sections.usize("diffusion.n_features");
  model.target_mean = sections.array_exact<double>("target.mean", model.n_outputs);
  model.target_scale = sections.array_exact<double>("target.scale", model.n_outputs);
  // The regressor is a raw nested frame, read like one packed model, so that a
  // compressed frame cannot expand past the outer file's cap.
  const ByteView regressor = sections.bytes("regressor.model");
  // A local variable, so that the one-element span below has an address to point at. The nested
  // frame is thereby read as a packed list of a single model, whose only entry is moved out of the
  // temporary result.
  const std::uint64_t length = regressor.size();
  model.regressor = std::move(
      model::native::read_models(std::span<const std::uint64_t>(&length, 1), regressor, "regressor.model",
                                 "regressor.model")
          .front());
  // Comes last so that it sees the model with all its fields set.
  model.validate();
  return model;
}

}  // namespace format

}  // namespace lorvane::diffusion
