// The JSON document of diffusion models.
#include <string>
#include <utility>

#include "diffusion/format.h"
#include "json/messages.h"
#include "model/json_document.h"
#include "model/json_writer.h"

namespace lorvane::diffusion {

namespace {

using json::Field;
using json::StructShape;

// A field's position here is the index that `read_struct` hands to the switch in `read`, so
// position 4 is `target_mean` and case 4 must fill it. Reordering or inserting a key means
// renumbering the cases as well.
constexpr Field kModelFields[] = {{"method"},      {"n_steps"},      {"n_features"},   {"n_outputs"},
                                  {"target_mean"}, {"target_scale"}, {"residualizer"}, {"regressor"}};
constexpr StructShape kModelShape{"struct UncheckedDiffusionModel", kModelFields};
// The same rule of position holds for the inner switch, whose default branch takes the last field,
// `scale`.
constexpr Field kResidualFields[] = {{"models"}, {"center"}, {"scale"}};
constexpr StructShape kResidualShape{"struct UncheckedResidualizer", kResidualFields};

// Refuses zero as soon as the number is read, so a step count of 0 never reaches the record or
// `try_from`.
std::size_t read_nonzero(json::Reader& in) {
  const std::size_t value = in.read_usize();
  if (value == 0) throw json::invalid_value(json::describe_unsigned(0), "a nonzero usize");
  return value;
}

}  // namespace

// Fills the record field by field through the index from `read_struct`. Apart from the nonzero
// step count, the values are not checked against each other here; `try_from` does that through
// `validate`.
UncheckedDiffusionModel UncheckedDiffusionModel::read(json::Reader& in) {
  UncheckedDiffusionModel out;
  in.read_struct(kModelShape, [&](std::size_t field) {
    switch (field) {
      case 0: out.method = read_method(in); break;
      case 1: out.n_steps = read_nonzero(in); break;
      case 2: out.n_features = in.read_usize(); break;
      case 3: out.n_outputs = in.read_usize(); break;
      case 4: in.read_vec(out.target_mean); break;
      case 5: in.read_vec(out.target_scale); break;
      case 6:
        // A null stands for a model fitted without residualizer and has to be tried first, since
        // otherwise `read_struct` would meet the null.
        if (in.take_null()) {
          out.residualizer.reset();
          break;
        }
        // The optional must hold a value before the inner fields are read, because the lambda
        // writes through `residualizer->`.
        out.residualizer.emplace();
        in.read_struct(kResidualShape, [&](std::size_t inner) {
          switch (inner) {
            case 0: out.residualizer->models = model::read_model_list(in); break;
            case 1: in.read_vec(out.residualizer->center); break;
            default: in.read_vec(out.residualizer->scale); break;
          }
        });
        break;
      default: out.regressor.emplace(model::read_model(in)); break;
    }
  });
  return out;
}

// Takes the record by value so that the model lists and arrays can be moved out of it instead of
// copied.
DiffusionModel try_from(UncheckedDiffusionModel unchecked) {
  DiffusionModel model;
  model.method = unchecked.method;
  model.n_steps = unchecked.n_steps;
  model.n_features = unchecked.n_features;
  model.n_outputs = unchecked.n_outputs;
  model.target_mean = std::move(unchecked.target_mean);
  model.target_scale = std::move(unchecked.target_scale);
  if (unchecked.residualizer) {
    model.residualizer = FittedResidualizer{std::move(unchecked.residualizer->models),
                                            std::move(unchecked.residualizer->center),
                                            std::move(unchecked.residualizer->scale)};
  }
  // A document always states its regressor; the record only lacks one when read
  // failed, which has thrown already.
  if (unchecked.regressor) model.regressor = std::move(*unchecked.regressor);
  // Validation runs only once the model is whole, since it judges the finished structure.
  // Rethrowing as a `Json` error gives callers that load a document one kind of error for both
  // malformed text and an unusable model.
  try {
    model.validate();
  } catch (const LorvaneError& error) {
    throw LorvaneError::json(error.display(), 0, 0);
  }
  return model;
}

// Writes the keys in the order of `kModelFields`, so both lists need the same change when a field
// is added.
model::TextPieces to_json_pieces(const DiffusionModel& model) {
  model::TextPieces text;
  model::PrettyWriter out(text);
  out.begin_object();
  out.key("method");
  write_method(out, model.method);
  out.key("n_steps");
  out.u64(model.n_steps);
  out.key("n_features");
  out.u64(model.n_features);
  out.key("n_outputs");
  out.u64(model.n_outputs);
  out.key("target_mean");
  out.array(std::span<const double>(model.target_mean));
  out.key("target_scale");
  out.array(std::span<const double>(model.target_scale));
  out.key("residualizer");
  // The key is written even without a residualizer, with a null that `read` turns back into an
  // empty optional.
  if (!model.residualizer) {
    out.null();
  } else {
    out.begin_object();
    model::serialize_model_list(out, model.residualizer->models);
    out.key("center");
    out.array(std::span<const double>(model.residualizer->center));
    out.key("scale");
    out.array(std::span<const double>(model.residualizer->scale));
    out.end_object();
  }
  out.key("regressor");
  model::serialize(model.regressor, out);
  out.end_object();
  return text;
}

}  // namespace lorvane::diffusion
