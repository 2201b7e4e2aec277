#include "model/xgboost/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/messages.h"
#include "json/release.h"
#include "model/foreign_text.h"
#include "model/ubjson.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "model/xgboost/tree.h"
#include "text.h"

namespace lorvane::model::xgboost {

namespace {

using json::Json;

[[noreturn]] void fail(std::string message) { throw LorvaneError::model_format(std::move(message)); }

// XGBoost's objects are maps and never repeat a key. A document that does could
// mean either value, and JSON text and UBJSON keep different ones, so it is
// refused, in both encodings with the same message.
[[noreturn]] void refuse_repeated_key(std::string_view key) { fail(json::duplicate_field(key).message()); }

// Refuses the first of `trees` (in document order) that the model's validation
// would refuse, with the validation's message. A model without features is
// refused by the validation as such, not tree by tree.
void refuse_invalid_tree(const std::vector<tree::RegTree>& trees, std::uint64_t n_features) {
  if (n_features == 0) return;
  for (std::size_t position = 0; position < trees.size(); ++position)
    if (!trees[position].is_valid_for_features(n_features)) fail(format("tree {} contains invalid nodes", position));
}

const Json& required(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) fail(format("missing `{}`", key));
  return *value;
}

std::vector<std::uint64_t> iteration_offsets(const Json& model, std::size_t n_trees, std::size_t parallel,
                                             std::size_t n_groups) {
  if (member(model, "iteration_indptr")) {
    auto offsets = strict_nonnegative_integer_array(model, "iteration_indptr");
    bool valid = !offsets.empty() && offsets.front() == 0 && offsets.back() == n_trees;
    for (std::size_t k = 1; valid && k < offsets.size(); ++k) valid = offsets[k - 1] <= offsets[k];
    if (!valid) fail("`iteration_indptr` must run monotonically from 0 to the number of trees");
    return offsets;
  }
  if (n_groups != 0 && parallel > std::numeric_limits<std::size_t>::max() / n_groups)
    fail("trees per iteration overflow");
  const std::size_t per_iteration = parallel * n_groups;
  if (n_trees % per_iteration != 0)
    fail(format("{} trees do not form whole iterations of {} (num_parallel_tree × outputs)", n_trees, per_iteration));
  std::vector<std::uint64_t> offsets;
  offsets.reserve(n_trees / per_iteration + 1);
  for (std::size_t at = 0; at <= n_trees; at += per_iteration) offsets.push_back(at);
  return offsets;
}

// The elements of the document's `trees` array, handed out one at a time: the
// document value's own, or those the UBJSON decoder left in its input, read
// only when wanted so that a single tree's value is held at a time.
class TreeElements {
 public:
  explicit TreeElements(Json::array_t& elements) : elements_(&elements) {}
  TreeElements(ubjson::Decoder& decoder, const ubjson::DeferredArray& deferred)
      : decoder_(&decoder), deferred_(&deferred) {}

  TreeElements(TreeElements&&) = default;
  ~TreeElements() { json::release(held_); }

  std::size_t size() const { return elements_ ? elements_->size() : deferred_->positions.size(); }

  // The first element, to look at (held until the next `take`).
  const Json& front() {
    if (elements_) return elements_->front();
    take(0, held_);
    return held_;
  }

  // Element `position` into `out`, which is null before: taken out of the
  // document, or read from the input.
  void take(std::size_t position, Json& out) {
    if (elements_) {
      std::swap((*elements_)[position], out);
      return;
    }
    json::release(held_);
    held_ = Json();
    out = decoder_->deferred_value(deferred_->positions[position], deferred_->depth);
  }

 private:
  Json::array_t* elements_ = nullptr;
  ubjson::Decoder* decoder_ = nullptr;
  const ubjson::DeferredArray* deferred_ = nullptr;
  Json held_;
};

// The reader of `model_from_value`; `deferred` holds the trees when the UBJSON
// decoder left them in its input.
BoostedModel read_document(Json& document, std::optional<TreeElements> deferred);

}  // namespace

TreeOrder iteration_tree_order(const Json& model, std::size_t n_trees, std::size_t n_groups) {
  if (!member(model, "tree_info")) fail("missing `tree_info`");
  const auto tree_info = strict_nonnegative_integer_array(model, "tree_info");
  if (tree_info.size() != n_trees) fail(format("`tree_info` has {} entries for {} trees", tree_info.size(), n_trees));
  for (const std::uint64_t group : tree_info)
    if (group >= n_groups) fail(format("`tree_info` group {} out of range for {} outputs", group, n_groups));

  std::size_t parallel = 1;
  if (const Json* param = member(model, "gbtree_model_param")) {
    if (const Json* value = member(*param, "num_parallel_tree")) {
      const auto number = scalar_f64(*value);
      if (!number || !(*number >= 1.0) || *number != std::trunc(*number) || *number > 9007199254740992.0)
        fail("invalid `num_parallel_tree`");
      parallel = static_cast<std::size_t>(*number);
    }
  }
  const auto offsets = iteration_offsets(model, n_trees, parallel, n_groups);

  TreeOrder order;
  if (n_trees == 0) {
    if (offsets.size() >= 2) fail("`iteration_indptr` contains an empty iteration");
    order.trees_per_group = parallel;
    return order;
  }
  if (n_trees < n_groups) fail(format("{} trees cannot hold one iteration of {} outputs", n_trees, n_groups));
  order.positions.reserve(n_trees);
  std::vector<std::vector<std::size_t>> buckets(n_groups);
  std::optional<std::size_t> first_size;
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
    for (auto& bucket : buckets) bucket.clear();
    for (std::uint64_t t = offsets[k]; t < offsets[k + 1]; ++t) buckets[tree_info[t]].push_back(t);
    const std::size_t size = buckets.front().size();
    if (!first_size) first_size = size;
    for (const auto& bucket : buckets) {
      if (bucket.size() != size || size != *first_size)
        fail(format("iteration {}: outputs have unequal or varying tree counts; layout is not representable", k));
    }
    for (const auto& bucket : buckets) order.positions.insert(order.positions.end(), bucket.begin(), bucket.end());
  }
  if (!first_size || *first_size == 0) fail("`iteration_indptr` contains an empty iteration");
  order.trees_per_group = *first_size;
  return order;
}

BoostedModel model_from_value(Json document) {
  json::Owned owned(std::move(document));
  return read_document(*owned, std::nullopt);
}

namespace {

BoostedModel read_document(Json& document, std::optional<TreeElements> deferred) {
  const Json& learner = required(document, "learner");
  const Json& booster = required(learner, "gradient_booster");
  if (const Json* name = member(booster, "name")) {
    if (!name->is_string()) fail(format("invalid `{}` {}", "name", rendered(*name)));
    if (name->get_ref<const std::string&>() != "gbtree") {
      fail(format("unsupported gradient_booster `{}`: only `gbtree` is supported",
                  excerpt(name->get_ref<const std::string&>())));
    }
  }
  const Json& model = required(booster, "model");
  const Json& params = required(learner, "learner_model_param");
  const Json* features = member(params, "num_feature");
  const auto n_features = features ? scalar_count(*features) : std::nullopt;
  if (!n_features) fail("missing/invalid `num_feature`");
  const std::uint64_t num_class = count_param(params, "num_class", 0);
  const std::uint64_t num_target = count_param(params, "num_target", 1);

  std::string name = "reg:squarederror";
  const Json* objective_object = member(learner, "objective");
  if (objective_object) {
    if (!objective_object->is_object())
      fail(format("`objective` is not an object: {}", rendered(*objective_object)));
    if (const Json* value = member(*objective_object, "name")) {
      if (!value->is_string()) fail(format("invalid `{}` {}", "name", rendered(*value)));
      name = value->get_ref<const std::string&>();
    }
  }
  reject_extension_objective(name);
  const StoredObjectiveParams stored = objective_params_from_json(objective_object, name);
  ModelObjective objective = ModelObjective::from_stored(name, stored, num_class);
  name = std::string(objective.name());

  const std::size_t n_targets =
      name == "reg:quantileerror" || name == "reg:expectileerror" ? 1 : static_cast<std::size_t>(num_target);
  const objective::LossPtr loss = build_objective(objective, n_targets, stored.max_delta_step);
  std::size_t n_outputs = 0;
  if (loss) {
    n_outputs = loss->n_outputs();
    if (num_class <= 1 && std::max<std::uint64_t>(num_target, 1) != n_outputs) {
      fail(format("`num_target` {} does not match the {} outputs of objective `{}`", num_target, n_outputs,
                  excerpt(name)));
    }
  } else {
    n_outputs = num_class >= 2 ? num_class : std::max<std::uint64_t>(num_target, 1);
  }

  const Json* trees_value = member(model, "trees");
  if (!trees_value || !trees_value->is_array()) fail("missing `model.trees` array");
  // Each tree's value lives only while the tree is converted (the document is
  // this call's own), so the model grows while the document shrinks.
  TreeElements trees = deferred ? std::move(*deferred)
                                : TreeElements(document.at("learner").at("gradient_booster").at("model").at("trees")
                                                   .get_ref<Json::array_t&>());
  std::size_t n_groups = n_outputs;
  if (trees.size() != 0) {
    const Json* param = member(trees.front(), "tree_param");
    const Json* size = param ? member(*param, "size_leaf_vector") : nullptr;
    const auto width = size ? scalar_f64(*size) : std::nullopt;
    if (width && *width > 1.0) n_groups = 1;
  }
  const TreeOrder order = iteration_tree_order(model, trees.size(), n_groups);

  // The trees are read in document order. The first broken tree of the
  // document is the one named, whether its fault is one the reader finds or
  // one of the model's validation: when a tree fails to read, the trees before
  // it are checked as the validation would check them first; otherwise the
  // validation names the first broken tree in model order, which is document
  // order unless `tree_info` reorders the trees (then they are checked here).
  std::vector<tree::RegTree> read_trees;
  read_trees.reserve(order.positions.size());
  for (std::size_t position = 0; position < order.positions.size(); ++position) {
    try {
      json::Owned value;
      trees.take(position, *value);
      read_trees.push_back(tree_from_json(*value, n_outputs));
    } catch (const LorvaneError& error) {
      if (error.kind() != ErrorKind::BadModelFormat) throw;
      refuse_invalid_tree(read_trees, *n_features);
      fail(format("tree {}: {}", position, nested_text(error)));
    }
  }
  if (!std::is_sorted(order.positions.begin(), order.positions.end())) refuse_invalid_tree(read_trees, *n_features);
  std::vector<tree::RegTree> model_trees;
  model_trees.reserve(read_trees.size());
  for (const std::size_t position : order.positions) model_trees.push_back(std::move(read_trees[position]));

  TreeWeights weights;
  if (const Json* drop = member(model, "weight_drop")) {
    if (!drop->is_array()) fail("`weight_drop` is not an array");
    if (drop->size() != trees.size())
      fail(format("`weight_drop` has {} entries for {} trees", drop->size(), trees.size()));
    std::vector<float> values;
    values.reserve(order.positions.size());
    for (const Json& entry : *drop)
      if (!scalar_f64(entry)) fail("`weight_drop` contains a non-numeric entry");
    for (const std::size_t position : order.positions)
      values.push_back(static_cast<float>(*scalar_f64((*drop)[position])));
    weights = TreeWeights::from_list(std::move(values));
  }

  const Json* base_score = member(params, "base_score");
  if (!base_score || !base_score->is_string()) fail("missing/invalid `base_score`");
  std::vector<float> intercepts = parse_base_score(base_score->get_ref<const std::string&>(), loss.get(), n_outputs);

  BoostedModel out(std::move(objective));
  out.base_score = std::move(intercepts);
  out.max_delta_step = stored.max_delta_step;
  out.num_class = num_class;
  out.n_outputs = n_outputs;
  out.n_targets = n_targets;
  out.n_features = *n_features;
  out.num_parallel_tree = order.trees_per_group;
  out.tree_weights = std::move(weights);
  out.set_trees(std::move(model_trees));
  out.validate_structure();
  return out;
}

}  // namespace

// XGBoost writes NaN and the infinities as numbers (older releases store NaN as
// the unused condition of a categorical split); the checks of each value decide
// where they are allowed.
BoostedModel import_xgboost_json(std::string_view text) {
  return model_from_value(json::parse(text, json::NonFinite::Accept, refuse_repeated_key));
}

// The trees, nearly all of a document's bytes, are checked with the rest of the
// input but read one at a time while the model is assembled.
BoostedModel import_xgboost_ubjson(ByteView bytes) {
  ubjson::Decoder decoder(bytes, json::NonFinite::Accept, refuse_repeated_key);
  ubjson::DeferredArray trees;
  trees.path = {"learner", "gradient_booster", "model", "trees"};
  json::Owned document(decoder.document(&trees));
  if (!trees.found) return read_document(*document, std::nullopt);
  return read_document(*document, TreeElements(decoder, trees));
}

}  // namespace lorvane::model::xgboost
