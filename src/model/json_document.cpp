/*
 * Writes a boosted model as a pretty JSON document and reads it back. Writing streams the fields
 * through a `PrettyWriter`, tree by tree. Reading has two stages: the document first fills an
 * `UncheckedBoostedModel`, and `try_from` then converts that into a model and validates its
 * structure. Models embedded in a larger document take the same two stages but share the
 * `json::Reader` of that document, so they neither finish the input nor report errors in the same
 * way as a document of their own.
 */
#include "model/json_document.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "cancellation.h"
#include "json/release.h"
#include "model/validate.h"
#include "text.h"

namespace lorvane::model {

namespace {

using json::Field;
using json::Presence;

// The position of a field here is the number that `read_unchecked` switches on. Inserting or
// moving an entry means renumbering the cases there, or values end up in the wrong members.
constexpr Field kModelFields[] = {
    {"trees"},
    {"base_score"},
    {"objective"},
    {"objective_params", Presence::Defaulted},
    {"num_class"},
    {"n_outputs"},
    {"n_targets"},
    {"n_features"},
    {"best_iteration", Presence::Optional},
    {"tree_weights"},
    {"num_parallel_tree"},
    {"linear"},
    {"shrinkage", Presence::Defaulted},
    {"boulevard", Presence::Defaulted},
    {"ebm", Presence::Defaulted},
};
constexpr json::StructShape kModelShape{"struct UncheckedBoostedModel", kModelFields};

// `read_linear_model` relies on this order: 0 is `weights`, and the other field is `bias`.
constexpr Field kLinearFields[] = {{"weights"}, {"bias"}};
constexpr json::StructShape kLinearShape{"struct LinearModel", kLinearFields};

// `read_shrinkage_record` relies on this order: 0 is `factors`, and the other field is
// `base_score`.
constexpr Field kShrinkageFields[] = {{"factors"}, {"base_score"}};
constexpr json::StructShape kShrinkageShape{"struct Shrinkage", kShrinkageFields};

// Leaves and splits get the same eleven keys, so a node's kind shows in its values and not in
// which keys are present.
void write_node(PrettyWriter& out, const tree::Node& node) {
  out.begin_object();
  out.key("split_feature");
  out.u64(node.split_feature);
  out.key("split_cond");
  out.f32(node.split_cond);
  out.key("default_left");
  out.boolean(node.default_left);
  out.key("left");
  out.i64(node.left);
  out.key("right");
  out.i64(node.right);
  out.key("leaf_value");
  out.f32(node.leaf_value);
  out.key("sum_hess");
  out.f32(node.sum_hess);
  out.key("split_gain");
  out.f32(node.split_gain);
  out.key("is_categorical");
  out.boolean(node.is_categorical);
  out.key("cat_begin");
  out.u64(node.cat_begin);
  out.key("cat_end");
  out.u64(node.cat_end);
  out.end_object();
}

void write_tree(PrettyWriter& out, const tree::RegTree& tree) {
  out.begin_object();
  out.key("nodes");
  out.begin_array();
  for (const tree::Node& node : tree.nodes) write_node(out, node);
  out.end_array();
  out.key("categories");
  out.array(std::span<const std::uint32_t>(tree.categories));
  out.key("size_leaf_vector");
  out.u64(tree.size_leaf_vector);
  out.key("leaf_vectors");
  out.array(std::span<const float>(tree.leaf_vectors));
  out.key("linear");
  // A tree without linear leaves still writes the key, with null as its value.
  if (tree.linear) {
    out.begin_object();
    out.key("offsets");
    out.array(std::span<const std::uint32_t>(tree.linear->offsets));
    out.key("intercepts");
    out.array(std::span<const double>(tree.linear->intercepts));
    out.key("features");
    out.array(std::span<const std::uint32_t>(tree.linear->features));
    out.key("coeffs");
    out.array(std::span<const double>(tree.linear->coeffs));
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

void serialize(const BoostedModel& model, PrettyWriter& out) {
  // The keys follow the order of `kModelFields`, and all of them are written for every model,
  // including those that the reader lets a document omit.
  out.begin_object();
  out.key("trees");
  out.begin_array();
  // A large model's document takes seconds to write: stop between trees once
  // the process exits.
  for (const tree::RegTree& tree : model.trees()) {
    check_abandoned();
    write_tree(out, tree);
  }
  out.end_array();
  out.key("base_score");
  out.array(std::span<const float>(model.base_score));
  out.key("objective");
  out.string(model.objective.name());
  out.key("objective_params");
  // `max_delta_step` is a member of the model, not of its objective, but the document stores it
  // among the objective parameters. `try_from` takes it out of there again.
  const json::Owned objective_params(
      objective_params_json(StoredObjectiveParams::of(model.objective, model.max_delta_step)));
  out.value(*objective_params, true);
  out.key("num_class");
  out.u64(model.num_class);
  out.key("n_outputs");
  out.u64(model.n_outputs);
  out.key("n_targets");
  out.u64(model.n_targets);
  out.key("n_features");
  out.u64(model.n_features);
  out.key("best_iteration");
  if (model.best_iteration) {
    out.u64(*model.best_iteration);
  } else {
    out.null();
  }
  out.key("tree_weights");
  // Absent weights are written as an empty list, which `from_list` turns back into absent on
  // reading.
  out.array(model.tree_weights.list());
  out.key("num_parallel_tree");
  out.u64(model.num_parallel_tree);
  out.key("linear");
  if (model.linear) {
    out.begin_object();
    out.key("weights");
    out.array(std::span<const float>(model.linear->weights));
    out.key("bias");
    out.array(std::span<const float>(model.linear->bias));
    out.end_object();
  } else {
    out.null();
  }
  out.key("shrinkage");
  if (model.shrinkage) {
    out.begin_object();
    out.key("factors");
    out.array(std::span<const double>(model.shrinkage->factors));
    out.key("base_score");
    out.array(std::span<const float>(model.shrinkage->base_score));
    out.end_object();
  } else {
    out.null();
  }
  out.key("boulevard");
  out.value(inference::boulevard_info_json(model.boulevard), true);
  out.key("ebm");
  out.value(ebm::ebm_info_json(model.ebm), true);
  out.end_object();
}

TextPieces to_json_pieces(const BoostedModel& model) {
  TextPieces text;
  PrettyWriter out(text);
  serialize(model, out);
  // The writer has put its output into `text` by reference; the pieces are returned without being
  // joined.
  return text;
}

std::string to_json_text(const BoostedModel& model) { return to_json_pieces(model).text(); }

void serialize_model_list(PrettyWriter& out, std::span<const BoostedModel> models) {
  // Writes the key as well as the list, so the caller must have an object open.
  out.key("models");
  out.begin_array();
  for (const BoostedModel& model : models) serialize(model, out);
  out.end_array();
}

// ---------------------------------------------------------------------------
// Reading

std::optional<LinearModel> read_linear_model(json::Reader& in) {
  // A null is consumed here and means that the model has no linear part; anything else must be the
  // record.
  if (in.take_null()) return std::nullopt;
  LinearModel record;
  in.read_struct(kLinearShape, [&](std::size_t field) {
    if (field == 0) {
      in.read_vec(record.weights);
    } else {
      in.read_vec(record.bias);
    }
  });
  return record;
}

std::optional<Shrinkage> read_shrinkage_record(json::Reader& in) {
  // Null stands for no shrinkage record, matching what `serialize` writes.
  if (in.take_null()) return std::nullopt;
  Shrinkage record;
  in.read_struct(kShrinkageShape, [&](std::size_t field) {
    if (field == 0) {
      in.read_vec(record.factors);
    } else {
      in.read_vec(record.base_score);
    }
  });
  return record;
}

UncheckedBoostedModel read_unchecked(json::Reader& in) {
  // Starts from the members' initial values, which remain for fields that the document may leave
  // out.
  UncheckedBoostedModel model;
  in.read_struct(kModelShape, [&](std::size_t field) {
    switch (field) {
      case 0: model.trees = tree::read_trees(in); break;
      case 1: in.read_vec(model.base_score); break;
      case 2: model.objective = in.read_string(); break;
      case 3: model.objective_params = read_objective_params(in); break;
      case 4: model.num_class = in.read_usize(); break;
      case 5: model.n_outputs = in.read_usize(); break;
      case 6: model.n_targets = in.read_usize(); break;
      case 7: model.n_features = in.read_usize(); break;
      case 8:
        // `serialize` writes null when there is no best iteration, so null has to be told apart
        // from a number before `read_usize` is called.
        if (in.take_null()) {
          model.best_iteration.reset();
        } else {
          model.best_iteration = in.read_usize();
        }
        break;
      case 9: in.read_vec(model.tree_weights); break;
      case 10: model.num_parallel_tree = in.read_usize(); break;
      case 11: model.linear = read_linear_model(in); break;
      case 12: model.shrinkage = read_shrinkage_record(in); break;
      case 13: model.boulevard = inference::read_boulevard_info(in); break;
      case 14: model.ebm = ebm::read_ebm_info(in); break;
      // Reached only if `kModelFields` gains an entry without a case here.
      default: LORVANE_ENSURE(false, "model document field out of range");
    }
  });
  return model;
}

BoostedModel try_from(UncheckedBoostedModel unchecked) {
  // With two or more outputs, each tree has to state its leaf vector size; with fewer, a missing
  // size is let through. The check stands before the conversion loop, which moves the trees out of
  // `unchecked`.
  if (unchecked.n_outputs >= 2) {
    for (std::size_t t = 0; t < unchecked.trees.size(); ++t) {
      if (!unchecked.trees[t].size_leaf_vector) {
        throw LorvaneError::model_format(format("tree {} of a {}-output model does not state size_leaf_vector", t,
                                                unchecked.n_outputs));
      }
    }
  }
  // Completed first, because both the objective built on the next line and `max_delta_step`
  // further down are taken from these parameters.
  const StoredObjectiveParams params = unchecked.objective_params.completed(unchecked.objective);
  BoostedModel model(ModelObjective::from_stored(unchecked.objective, params, unchecked.num_class));

  std::vector<tree::RegTree> trees;
  trees.reserve(unchecked.trees.size());
  for (tree::UncheckedRegTree& tree : unchecked.trees) trees.push_back(std::move(tree).into_unchecked());
  model.set_trees(std::move(trees));
  // An empty list becomes absent weights, so every tree then weighs 1.0.
  model.tree_weights = TreeWeights::from_list(std::move(unchecked.tree_weights));

  model.base_score = std::move(unchecked.base_score);
  model.max_delta_step = params.max_delta_step;
  model.num_class = unchecked.num_class;
  model.n_outputs = unchecked.n_outputs;
  model.n_targets = unchecked.n_targets;
  model.n_features = unchecked.n_features;
  model.num_parallel_tree = unchecked.num_parallel_tree;
  model.best_iteration = unchecked.best_iteration;
  model.linear = std::move(unchecked.linear);
  model.shrinkage = std::move(unchecked.shrinkage);
  model.boulevard = std::move(unchecked.boulevard);
  model.ebm = std::move(unchecked.ebm);
  // Comes after the last assignment, so that the complete model is judged; a failure throws and no
  // model is returned.
  model.validate_structure();
  return model;
}

BoostedModel from_json_text(std::string_view text) {
  json::Reader in(text);
  UncheckedBoostedModel unchecked = read_unchecked(in);
  // Called before the conversion, so text left over after the document is reported ahead of a
  // fault in the model itself.
  in.finish();
  return try_from(std::move(unchecked));
}

BoostedModel read_model(json::Reader& in) {
  // Stands outside the try block: errors from reading the syntax pass through unchanged, and only
  // those of the conversion are rewrapped. `finish` is not called, since the enclosing document
  // may go on after this model.
  UncheckedBoostedModel unchecked = read_unchecked(in);
  try {
    return try_from(std::move(unchecked));
  } catch (const LorvaneError& failure) {
    // An error that is already of the JSON kind keeps its own text and position instead of being
    // wrapped a second time.
    if (failure.kind() == ErrorKind::Json) throw;
    // Unpositioned: the record or sequence the model stands in adds the place.
    throw LorvaneError::json(failure.display(), 0, 0);
  }
}

std::vector<BoostedModel> read_model_list(json::Reader& in) {
  std::vector<BoostedModel> models;
  // Each element is read and validated in turn, so the first bad model ends the whole list with
  // its error.
  in.read_seq([&] { models.push_back(read_model(in)); });
  return models;
}

}  // namespace lorvane::model
