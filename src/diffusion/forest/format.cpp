// The binary and JSON formats of the generative forest.
#include "diffusion/forest/format.h"

#include <algorithm>
#include <array>
#include <utility>

#include "json/messages.h"
#include "model/container.h"
#include "model/json_document.h"
#include "model/json_writer.h"
#include "model/native.h"
#include "text.h"

namespace lorvane::diffusion::forest {

namespace {

using model::Bytes;
using model::ByteView;
using model::Sections;

// Stored as an optional section; `read` does not look at it.
constexpr std::string_view kWriterText = "lorvane 0.2.3";

// The names that `read` hands to the section parser as known. A section added to `write` needs its
// name here too.
constexpr std::array<std::string_view, 17> kSectionNames = {
    "forest.writer",       "forest.method",   "forest.beta_min",  "forest.beta_max",         "forest.n_t",
    "forest.per_output",   "columns.kind",    "columns.min",      "columns.max",             "columns.category_counts",
    "columns.categories",  "scales.min",      "scales.range",     "classes.values",          "classes.probs",
    "models.lengths",      "models.data",
};

bool is_known_section(std::string_view name) {
  return std::find(kSectionNames.begin(), kSectionNames.end(), name) != kSectionNames.end();
}

// The position of a name is the number that the switch in `UncheckedForestModel::read` acts on, so
// the two must change together.
constexpr json::Field kModelFields[] = {{"method"},  {"n_t"},         {"columns"},    {"scales"},
                                        {"classes"}, {"class_probs"}, {"per_output"}, {"models"}};
constexpr json::StructShape kModelShape{"struct UncheckedForestModel", kModelFields};
// `categories` is index 3, which the inner switch of the reader takes as its default case.
constexpr json::Field kColumnFields[] = {{"kind"}, {"min"}, {"max"}, {"categories"}};
constexpr json::StructShape kColumnShape{"struct Column", kColumnFields};
constexpr json::Field kScaleFields[] = {{"min"}, {"range"}};
constexpr json::StructShape kScaleShape{"struct Scale", kScaleFields};

}  // namespace

model::EncodedModel encode(const ForestModel& model, DiffusionFormat format) {
  if (format == DiffusionFormat::Binary) return format::write(model);
  return to_json_pieces(model);
}

// The JSON path ends the document with `finish` before it validates, so an error in the text is
// reported ahead of one in the model's values.
ForestModel decode(ByteView bytes, DiffusionFormat format) {
  if (format == DiffusionFormat::Binary) return format::read(bytes);
  json::Reader in(model::as_text(bytes));
  UncheckedForestModel unchecked = UncheckedForestModel::read(in);
  in.finish();
  return try_from(std::move(unchecked));
}

namespace format {

// Flattens the list of columns into parallel arrays, one entry per column, and does the same for
// the scales. `read` puts them together again by index.
Bytes write(const ForestModel& model) {
  model::Writer out;
  out.string("forest.writer", kWriterText, model::kOptionalSection);
  out.string("forest.method", model.method.is_diffusion() ? "diffusion" : "flow");
  // The rates are written only for diffusion, and `read` asks for them only then.
  if (model.method.is_diffusion()) {
    out.scalar_f64("forest.beta_min", model.method.beta_min);
    out.scalar_f64("forest.beta_max", model.method.beta_max);
  }
  out.scalar_u64("forest.n_t", model.n_t.count);
  out.scalar_u64("forest.per_output", model.per_output ? 1 : 0);
  Bytes kinds;
  std::vector<double> mins;
  std::vector<double> maxs;
  std::vector<std::uint64_t> counts;
  std::vector<double> categories;
  for (const Column& column : model.columns) {
    // The kind is stored as its enum number, so renumbering `ColumnKind` would change the meaning
    // of files already written.
    kinds.push_back(static_cast<std::uint8_t>(column.kind));
    mins.push_back(column.min);
    maxs.push_back(column.max);
    // Counts are what cut the joined category list apart again. A continuous column followed by a
    // categorical one with 1, 2, 5 gives counts 0, 3 and categories 1, 2, 5.
    counts.push_back(column.categories.size());
    categories.insert(categories.end(), column.categories.begin(), column.categories.end());
  }
  out.push("columns.kind", model::kRequiredSection, std::move(kinds));
  out.array("columns.min", std::span<const double>(mins));
  out.array("columns.max", std::span<const double>(maxs));
  out.array("columns.category_counts", std::span<const std::uint64_t>(counts));
  out.array("columns.categories", std::span<const double>(categories));
  std::vector<double> scale_mins;
  std::vector<double> ranges;
  for (const Scale& scale : model.scales) {
    scale_mins.push_back(scale.min);
    ranges.push_back(scale.range);
  }
  out.array("scales.min", std::span<const double>(scale_mins));
  out.array("scales.range", std::span<const double>(ranges));
  out.array("classes.values", std::span<const double>(model.classes));
  out.array("classes.probs", std::span<const double>(model.class_probs));
  // All ensembles go into one blob, with the byte length of each kept beside it so that
  // `read_models` can split them.
  model::native::PackedModels packed = model::native::write_models(model.models);
  out.array("models.lengths", std::span<const std::uint64_t>(packed.lengths));
  out.push("models.data", model::kRequiredSection, std::move(packed.blob));
  return model::kForestModelContainer.seal(std::move(out));
}

// Rebuilds a model in three stages: unwrap and parse the sections, check that the arrays fit
// together, then let `ForestModel::validate` judge the values.
ForestModel read(ByteView bytes) {
  // `table` is a view of this frame's bytes, so the frame has to stay alive until the last section
  // is read.
  const model::Unpacked frame = model::unpack(bytes);
  const ByteView table = model::section_table(frame.bytes(), model::kForestModelContainer, kKind);
  const Sections sections = Sections::parse(table, is_known_section);
  if (!sections.rest().empty())
    throw model::format_error(lorvane::format("{} unexpected bytes after the last section", sections.rest().size()));

  ForestModel model;
  const std::string_view method = sections.str("forest.method");
  if (method == "diffusion") {
    model.method = ForestMethod::diffusion(sections.f64("forest.beta_min"), sections.f64("forest.beta_max"));
  } else if (method == "flow") {
    model.method = ForestMethod::flow();
  } else {
    throw model::unknown_value("forest.method", method);
  }
  const std::uint64_t per_output = sections.u64("forest.per_output");
  // Only 0 and 1 are accepted; any other number is an error and does not count as true.
  if (per_output > 1) throw model::unknown_value("forest.per_output", std::to_string(per_output));
  model.per_output = per_output == 1;

  const std::vector<std::uint8_t> kinds = sections.array<std::uint8_t>("columns.kind");
  // The number of kinds sets the number of columns, and the three arrays that follow are asked for
  // with exactly that length.
  const std::size_t n = kinds.size();
  const std::vector<double> mins = sections.array_exact<double>("columns.min", n);
  const std::vector<double> maxs = sections.array_exact<double>("columns.max", n);
  const std::vector<std::uint64_t> counts = sections.array_exact<std::uint64_t>("columns.category_counts", n);
  const std::vector<double> categories = sections.array<double>("columns.categories");
  model.columns.reserve(n);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before the cast, because the kind is later used as an index into a table of three
    // names.
    if (kinds[i] > 2) throw model::unknown_value("columns.kind", std::to_string(kinds[i]));
    Column column;
    column.kind = static_cast<ColumnKind>(kinds[i]);
    column.min = mins[i];
    column.max = maxs[i];
    // Compares with what is left instead of adding to `used`, since a sum could wrap. With 5
    // categories and 3 used, a count of 2^64 − 1 would add up to 2 and pass, while against the 2
    // left it is refused.
    if (counts[i] > categories.size() - used)
      throw model::format_error("section `columns.categories` has the wrong length");
    const auto first = categories.begin() + static_cast<std::ptrdiff_t>(used);
    column.categories.assign(first, first + static_cast<std::ptrdiff_t>(counts[i]));
    used += static_cast<std::size_t>(counts[i]);
    model.columns.push_back(std::move(column));
  }
  // Categories that no column claims are an error too: counts 0, 3 with four stored values fail
  // here.
  if (used != categories.size()) throw model::format_error("section `columns.categories` has the wrong length");

  // The number of scales comes from this section alone; `validate` compares it with the encoded
  // width of the columns.
  const std::vector<double> scale_mins = sections.array<double>("scales.min");
  const std::vector<double> ranges = sections.array_exact<double>("scales.range", scale_mins.size());
  model.classes = sections.array<double>("classes.values");
  model.class_probs = sections.array_exact<double>("classes.probs", model.classes.size());
  const std::vector<std::uint64_t> lengths = sections.array<std::uint64_t>("models.lengths");
  model.models = model::native::read_models(lengths, sections.bytes("models.data"), "models.lengths", "models.data");
  const std::uint64_t n_t = sections.u64("forest.n_t");
  // `validate` does not test this itself, and `NoiseLevels::time` divides by the count less one.
  if (n_t < 2) throw model::format_error("section `forest.n_t` must be at least 2");
  // Matters where `size_t` is narrower than 64 bits: the cast below would drop the high bits.
  if (n_t > SIZE_MAX) throw model::format_error("section `forest.n_t` is out of range");
  model.n_t = NoiseLevels{static_cast<std::size_t>(n_t)};
  model.scales.reserve(scale_mins.size());
  for (std::size_t i = 0; i < scale_mins.size(); ++i) model.scales.push_back(Scale{scale_mins[i], ranges[i]});
  // The checks above cover only lengths and codes. Order, finiteness, scale ranges and the number
  // of ensembles are tested here.
  model.validate();
  return model;
}

}  // namespace format

// Collects the fields in whatever order the document gives them. Checks that span several fields
// are left to `try_from`, which runs once all of them are in.
UncheckedForestModel UncheckedForestModel::read(json::Reader& in) {
  UncheckedForestModel out;
  in.read_struct(kModelShape, [&](std::size_t field) {
    switch (field) {
      case 0: out.method = read_forest_method(in); break;
      // Unlike most fields, this one is checked as it is read: fewer than 2 levels fails here.
      case 1: out.n_t = NoiseLevels::try_from(in.read_u64()); break;
      case 2:
        // Starting from an empty list means that a field handed over twice would replace the
        // columns, not add to them. The scales do the same.
        out.columns.clear();
        in.read_seq([&] {
          Column column;
          in.read_struct(kColumnShape, [&](std::size_t inner) {
            switch (inner) {
              case 0: column.kind = read_column_kind(in); break;
              case 1: column.min = in.read_f64(); break;
              case 2: column.max = in.read_f64(); break;
              default: in.read_vec(column.categories); break;
            }
          });
          out.columns.push_back(std::move(column));
        });
        break;
      case 3:
        out.scales.clear();
        in.read_seq([&] {
          Scale scale;
          // Index 0 is `min`; the only other field of the shape is `range`.
          in.read_struct(kScaleShape,
                         [&](std::size_t inner) { (inner == 0 ? scale.min : scale.range) = in.read_f64(); });
          out.scales.push_back(scale);
        });
        break;
      case 4: in.read_vec(out.classes); break;
      case 5: in.read_vec(out.class_probs); break;
      case 6: out.per_output = in.read_bool(); break;
      default: out.models = model::read_model_list(in); break;
    }
  });
  return out;
}

ForestModel try_from(UncheckedForestModel unchecked) {
  ForestModel model;
  model.method = unchecked.method;
  model.n_t = unchecked.n_t;
  model.columns = std::move(unchecked.columns);
  model.scales = std::move(unchecked.scales);
  model.classes = std::move(unchecked.classes);
  model.class_probs = std::move(unchecked.class_probs);
  model.per_output = unchecked.per_output;
  model.models = std::move(unchecked.models);
  // The model format error is turned into a JSON one, so that a caller reading JSON gets one kind
  // of error for bad text and bad values. The text is already consumed, hence position 0, 0.
  try {
    model.validate();
  } catch (const LorvaneError& error) {
    throw LorvaneError::json(error.display(), 0, 0);
  }
  return model;
}

// Writes the keys in the order of `kModelFields`. The kinds go out by name here, where the binary
// form stores numbers.
model::TextPieces to_json_pieces(const ForestModel& model) {
  model::TextPieces text;
  model::PrettyWriter out(text);
  out.begin_object();
  out.key("method");
  write_forest_method(out, model.method);
  out.key("n_t");
  out.u64(model.n_t.count);
  out.key("columns");
  out.begin_array();
  for (const Column& column : model.columns) {
    out.begin_object();
    out.key("kind");
    out.string(column_kind_name(column.kind));
    out.key("min");
    out.f64(column.min);
    out.key("max");
    out.f64(column.max);
    out.key("categories");
    out.array(std::span<const double>(column.categories));
    out.end_object();
  }
  out.end_array();
  out.key("scales");
  out.begin_array();
  for (const Scale& scale : model.scales) {
    out.begin_object();
    out.key("min");
    out.f64(scale.min);
    out.key("range");
    out.f64(scale.range);
    out.end_object();
  }
  out.end_array();
  out.key("classes");
  out.array(std::span<const double>(model.classes));
  out.key("class_probs");
  out.array(std::span<const double>(model.class_probs));
  out.key("per_output");
  out.boolean(model.per_output);
  // No key is written before this call: the helper gets the open object and adds the `models`
  // entry itself.
  model::serialize_model_list(out, model.models);
  out.end_object();
  return text;
}

}  // namespace lorvane::diffusion::forest
