#include "model/xgboost/document.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancellation.h"
#include "error.h"
#include "json/release.h"
#include "model/json_writer.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "model/xgboost/tree.h"
#include "text.h"

namespace lorvane::model::xgboost {

namespace {

using json::Json;
using ubjson::ElementType;

[[noreturn]] void fail(std::string message) { throw LorvaneError::model_format(std::move(message)); }

// XGBoost reads a category id through a 32-bit float and takes one of 2^24 or
// more as no category at all, so such ids would send rows elsewhere than here
// (and ids past 2^31 crash its loader).
constexpr std::uint32_t kCategoryLimit = std::uint32_t{1} << 24;

void refuse_unwritable(const BoostedModel& model) {
  if (model.linear) fail("XGBoost model export does not support gblinear models");
  for (const tree::RegTree& tree : model.trees()) {
    if (tree.linear) {
      fail("XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native "
           "binary or JSON format");
    }
  }
  // Only the written trees count, and in them the category lists the tree
  // writer writes.
  const std::size_t written = model.effective_num_trees();
  for (std::size_t t = 0; t < written; ++t) {
    const tree::RegTree& tree = model.trees()[t];
    const bool vector_leaves = tree.size_leaf_vector >= 2;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const tree::Node& node = tree.nodes[i];
      if (!node.is_categorical || (vector_leaves && node.is_leaf())) continue;
      for (std::uint32_t k = node.cat_begin; k < node.cat_end; ++k) {
        if (tree.categories[k] < kCategoryLimit) continue;
        fail(format("XGBoost model export cannot represent category {} at tree {}, node {}: XGBoost holds category "
                    "ids below {} only; save the model in the native binary or JSON format",
                    tree.categories[k], t, i, kCategoryLimit));
      }
    }
  }
  reject_extension_objective(model.objective.name());
}

// Makes `slot`, a null member of a guarded value (json/release.h), the list of
// "c" for each feature some written split treats as categorical and "q" for
// the rest, as XGBoost lists the types of a categorical model; empty when no
// split is categorical, as XGBoost leaves it for numeric data. XGBoost's tree
// dumps check every split against this list.
void assign_feature_types(Json& slot, std::span<const tree::RegTree> trees, std::size_t n_features) {
  std::vector<bool> categorical;
  for (const tree::RegTree& tree : trees) {
    for (const tree::Node& node : tree.nodes) {
      if (node.is_leaf() || !node.is_categorical) continue;
      if (categorical.empty()) categorical.assign(n_features, false);
      categorical[node.split_feature] = true;
    }
  }
  slot = Json::array();
  auto& types = slot.get_ref<Json::array_t&>();
  types.reserve(categorical.size());
  for (const bool is_categorical : categorical) types.emplace_back(is_categorical ? "c" : "q");
}

// The document of `model` with an empty `trees` array: the checks, and every
// member but the trees.
Json document_without_trees(const BoostedModel& model) {
  refuse_unwritable(model);
  const std::string name(model.objective.name());
  const auto no_equivalent = [&] { fail(format("objective `{}` has no XGBoost equivalent; cannot export", name)); };
  if (model.objective.is_named()) no_equivalent();
  objective::LossPtr loss;
  try {
    loss = model.objective.build_loss(model.n_targets, model.max_delta_step);
  } catch (const LorvaneError&) {
    no_equivalent();
  }
  if (!loss) no_equivalent();
  if (model.num_class >= 2 && name != "multi:softmax" && name != "multi:softprob")
    fail(format("`num_class` {} with objective `{}` has no XGBoost equivalent; cannot export", model.num_class, name));

  const std::size_t written = model.effective_num_trees();
  const bool vector_leaves = model.num_trees() > 0 && model.trees().front().size_leaf_vector > 1;
  const std::size_t per_iteration = model.trees_per_iteration();

  // Each member is made in place in a guarded document (json/release.h), and
  // each object is complete before a sibling is added to its parent.
  Json document = json::object_with_room(2);
  const json::OnUnwind released([&] { json::release(document); });
  Json& learner = document["learner"];
  learner = json::object_with_room(6);
  learner["attributes"] = Json::object();
  learner["feature_names"] = Json::array();
  assign_feature_types(learner["feature_types"], std::span<const tree::RegTree>(model.trees()).first(written),
                       model.n_features);

  Json& gradient_booster = learner["gradient_booster"];
  gradient_booster = json::object_with_room(2);
  Json& gbtree_model = gradient_booster["model"];
  gbtree_model = json::object_with_room(4);
  json::assign_strings(gbtree_model["gbtree_model_param"],
                       {{"num_parallel_tree", std::to_string(model.num_parallel_tree)},
                        {"num_trees", std::to_string(written)}});
  Json& indptr = gbtree_model["iteration_indptr"];
  indptr = Json::array();
  for (std::size_t k = 0; k <= written / per_iteration; ++k) indptr.push_back(k * per_iteration);
  Json& tree_info = gbtree_model["tree_info"];
  tree_info = Json::array();
  for (std::size_t t = 0; t < written; ++t)
    tree_info.push_back(vector_leaves ? 0 : (t / model.num_parallel_tree) % model.n_outputs);
  gbtree_model["trees"] = Json::array();
  gradient_booster["name"] = "gbtree";

  const bool multiclass = name == "multi:softmax" || name == "multi:softprob";
  json::assign_strings(learner["learner_model_param"],
                       {{"base_score", format_base_score(model.base_score, *loss)},
                        {"boost_from_average", "0"},
                        {"num_class", std::to_string(model.num_class)},
                        {"num_feature", std::to_string(model.n_features)},
                        {"num_target", std::to_string(multiclass ? model.n_targets : model.n_outputs)}});
  Json& objective = learner["objective"];
  objective = objective_to_json(model.objective, model.max_delta_step);

  Json& version = document["version"];
  version = Json::array({3, 4, 2});
  return document;
}

// Where the trees go, from the document's top.
constexpr std::string_view kTreesPath[] = {"learner", "gradient_booster", "model", "trees"};

// The object of written tree `t`. It carries the tree's weight in its leaves:
// XGBoost's gbtree adds leaves as they are, and the predictor here adds exactly
// weight × leaf in 32 bits, so the margins stay the same.
Json written_tree(const BoostedModel& model, std::size_t t) {
  const tree::RegTree& original = model.trees()[t];
  const float weight = model.tree_weights.weight(t);
  if (weight == 1.0f) return tree_to_json(t, original, model.n_features);
  tree::RegTree scaled = original.clone();
  scaled.scale_leaves(weight);
  return tree_to_json(t, scaled, model.n_features);
}

// Writes `value` as `PrettyWriter::value` would with the trees in place of the
// empty array at `path`, each tree made only when written.
void write_with_trees(PrettyWriter& out, const Json& value, std::span<const std::string_view> path,
                      const BoostedModel& model) {
  if (path.empty()) {
    out.begin_array();
    const std::size_t written = model.effective_num_trees();
    for (std::size_t t = 0; t < written; ++t) {
      check_abandoned();  // see serialize (json_document.cpp)
      const json::Owned tree(written_tree(model, t));
      out.value(*tree);
    }
    out.end_array();
    return;
  }
  check_abandoned();
  out.begin_object();
  for (const json::Member* member : json::sorted_members(value)) {
    out.key(member->first);
    if (member->first == path.front()) {
      write_with_trees(out, member->second, path.subspan(1), model);
    } else {
      out.value(member->second);
    }
  }
  out.end_object();
}

}  // namespace

Json model_to_value(const BoostedModel& model) {
  Json document = document_without_trees(model);
  const json::OnUnwind released([&] { json::release(document); });
  Json* trees = &document;
  for (const std::string_view key : kTreesPath) trees = &(*trees)[std::string(key)];
  auto& tree_list = trees->get_ref<Json::array_t&>();
  const std::size_t written = model.effective_num_trees();
  tree_list.reserve(written);
  for (std::size_t t = 0; t < written; ++t) {
    check_abandoned();  // see serialize (json_document.cpp)
    tree_list.emplace_back();
    tree_list.back() = written_tree(model, t);
  }
  return document;
}

TextPieces model_to_text(const BoostedModel& model) {
  const json::Owned document(document_without_trees(model));
  TextPieces text;
  PrettyWriter out(text);
  write_with_trees(out, *document, kTreesPath, model);
  return text;
}

std::optional<ElementType> xgboost_typed_array(std::string_view key, const Json& object) {
  if (key == "split_conditions" || key == "base_weights" || key == "loss_changes" || key == "leaf_weights" ||
      key == "sum_hessian" || key == "weights")
    return ElementType::F32;
  if (key == "default_left" || key == "split_type") return ElementType::U8;
  if (key == "left_children" || key == "right_children" || key == "parents" || key == "categories" ||
      key == "categories_nodes" || key == "feature_segments" || key == "sorted_idx" || key == "offsets")
    return ElementType::I32;
  if (key == "categories_segments" || key == "categories_sizes") return ElementType::I64;
  if (key == "split_indices") {
    const Json* param = member(object, "tree_param");
    const Json* features = param ? member(*param, "num_feature") : nullptr;
    const auto count = features ? scalar_f64(*features) : std::nullopt;
    return count && *count > 2147483647.0 ? ElementType::I64 : ElementType::I32;
  }
  if (key == "values") {
    if (member(object, "offsets")) return ElementType::I8;
    const Json* type = member(object, "type");
    if (!type || !type->is_number_integer()) return std::nullopt;
    switch (type->get<std::int64_t>()) {
      case 7: return ElementType::F32;
      case 8: return ElementType::F64;
      case 9: return ElementType::I8;
      case 10: return ElementType::U8;
      case 11:
      case 12: return ElementType::I16;
      case 13:
      case 14: return ElementType::I32;
      case 15:
      case 16: return ElementType::I64;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace lorvane::model::xgboost
