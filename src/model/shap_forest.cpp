#include "model/shap_forest.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <numbers>
#include <utility>

#include "cancellation.h"
#include "checked.h"
#include "error.h"
#include "model/predict.h"
#include "text.h"

namespace lorvane::model {

namespace {

// P_8(x) and P_7(x) by the three-term recurrence.
std::pair<double, double> legendre_8_and_7(double x) {
  double previous = x;                          // P_1
  double current = (3.0 * x * x - 1.0) / 2.0;  // P_2
  for (int n = 2; n < 8; ++n) {
    const double next = ((2.0 * n + 1.0) * x * current - n * previous) / (n + 1.0);
    previous = current;
    current = next;
  }
  return {current, previous};
}

double legendre_8_derivative(double x) {
  const auto [p8, p7] = legendre_8_and_7(x);
  return 8.0 * (x * p8 - p7) / (x * x - 1.0);
}

bool is_leaf(const tree::Node& node) { return node.left == -1; }

// The child visited first: the right child of a categorical node (which holds
// the categories that are not listed), the left child of a numeric node.
std::pair<std::size_t, std::size_t> ordered_children(const tree::RegTree& tree, const tree::Node& node) {
  const auto first = static_cast<std::uint32_t>(node.is_categorical ? node.right : node.left);
  const auto second = static_cast<std::uint32_t>(node.is_categorical ? node.left : node.right);
  LORVANE_ENSURE(first < tree.nodes.size() && second < tree.nodes.size(), "child index outside the tree's nodes");
  return {first, second};
}

[[noreturn]] void refuse_negative_cover() {
  throw LorvaneError::model_format("QuadratureTreeSHAP is undefined for trees with negative node cover");
}

// The nodes below `root` in walk order (a node before its children, the first
// child's subtree before the second's). A validated tree reaches each node
// once; anything else would make the walks loop, so it is an internal error.
std::vector<std::size_t> preorder(const tree::RegTree& tree, std::size_t root) {
  LORVANE_ENSURE(root < tree.nodes.size(), "node index outside the tree's nodes");
  std::vector<std::size_t> order;
  std::vector<std::size_t> pending{root};
  while (!pending.empty()) {
    const std::size_t id = pending.back();
    pending.pop_back();
    LORVANE_ENSURE(order.size() < tree.nodes.size(), "a tree node reached along two paths");
    order.push_back(id);
    const tree::Node& node = tree.nodes[id];
    if (is_leaf(node)) continue;
    const auto [first, second] = ordered_children(tree, node);
    pending.push_back(second);
    pending.push_back(first);
  }
  return order;
}

// One `ShapTree` of `tree`, leaf values from leaf_value(node index).
template <class LeafValue>
ShapTree convert_tree(const tree::RegTree& tree, LeafValue&& leaf_value) {
  ShapTree out;
  out.nodes.resize(tree.nodes.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const tree::Node& node = tree.nodes[i];
    ShapNode& converted = out.nodes[i];
    converted.split_feature = node.split_feature;
    converted.split_cond = node.split_cond;
    converted.default_left = node.default_left ? 1 : 0;
    converted.is_categorical = node.is_categorical ? 1 : 0;
    if (is_leaf(node)) {
      converted.leaf_value = leaf_value(i);
      continue;
    }
    const auto [first, second] = ordered_children(tree, node);
    if (node.is_categorical) {
      LORVANE_ENSURE(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                     "category range outside the tree's categories");
    }
    const float cover = node.sum_hess;
    const float first_cover = tree.nodes[first].sum_hess;
    const float second_cover = tree.nodes[second].sum_hess;
    if (!(cover >= 0.0f) || !(first_cover >= 0.0f) || !(second_cover >= 0.0f)) refuse_negative_cover();
    converted.first_child = static_cast<std::int32_t>(first);
    converted.second_child = static_cast<std::int32_t>(second);
    if (cover > 0.0f) {
      // A fraction of 0 would make the path ratio 1/fraction infinite.
      converted.first_fraction = std::max(first_cover / cover, 1e-12f);
      converted.second_fraction = std::max(second_cover / cover, 1e-12f);
    } else {
      converted.first_fraction = 0.5f;
      converted.second_fraction = 0.5f;
    }
    out.features.push_back(node.split_feature);
  }
  std::sort(out.features.begin(), out.features.end());
  out.features.erase(std::unique(out.features.begin(), out.features.end()), out.features.end());
  // Every range was checked above, so laying the sets out cannot fail.
  tree::CategoryWords category_words;
  category_words.add_tree(tree, [&](tree::NodeId id, tree::CategorySet set) {
    out.nodes[static_cast<std::size_t>(id)].category_set = set;
  });
  out.category_words = category_words.take();
  return out;
}

}  // namespace

QuadratureRule endpoint_quadrature() {
  QuadratureRule rule{};
  for (std::size_t i = 0; i < kQuadraturePoints; ++i) {
    double x = std::cos((static_cast<double>(i) + 0.75) * std::numbers::pi / 8.5);
    for (int step_count = 0; step_count < 64; ++step_count) {
      const double step = legendre_8_and_7(x).first / legendre_8_derivative(x);
      x -= step;
      if (std::abs(step) < 1e-15) break;
    }
    const double derivative = legendre_8_derivative(x);
    const double weight = 2.0 / ((1.0 - x * x) * derivative * derivative);
    const double c = (x + 1.0) / 2.0;
    // i = 0 is the largest root, so the nodes ascend with their index.
    rule.nodes[kQuadraturePoints - 1 - i] = static_cast<float>(c * c);
    rule.weights[kQuadraturePoints - 1 - i] = static_cast<float>(2.0 * c * (weight / 2.0));
  }
  return rule;
}

// Made when the library loads, like every table of the library: no first use
// can be under way in another thread at a fork.
const QuadratureRule the_quadrature_rule = endpoint_quadrature();

const QuadratureRule& quadrature_rule() { return the_quadrature_rule; }

AttributionSetup attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                      const Iterations& iterations, Attribution kind) {
  const bool interactions = kind == Attribution::Interactions;
  const std::string_view what = interactions ? "interaction prediction" : "contribution prediction";
  check_prediction_input(model, data);
  const IndexRange range = model.resolve_iterations(iterations, "iterations");
  const std::size_t per_iteration = model.trees_per_iteration();
  if (range.begin * per_iteration != 0) {
    throw LorvaneError::invalid_parameter(
        "iterations", format("{} supports only ranges starting at iteration 0; slice the model instead", what));
  }
  const std::size_t n_trees = range.end * per_iteration;
  if (model.shrinkage && n_trees != model.num_trees()) {
    throw LorvaneError::incompatible_model(
        "iterations", format("{} of a model trained with model shrinkage covers the whole ensemble only; "
                             "`slice(..k, 1)` builds the model after `k` iterations",
                             what));
  }
  LORVANE_ENSURE(n_trees <= model.num_trees(), "iteration range past the model's trees");
  const std::span<const tree::RegTree> trees(model.trees().data(), n_trees);
  if (std::any_of(trees.begin(), trees.end(), [](const tree::RegTree& t) { return t.linear.has_value(); })) {
    throw LorvaneError::incompatible_model("linear_tree",
                                           "SHAP contributions and interactions are not defined for models with "
                                           "linear leaves");
  }
  AttributionSetup setup;
  setup.trees = trees;
  setup.n_trees = n_trees;
  setup.n_rows = data.n_rows();
  setup.n_outputs = model.n_outputs;
  setup.n_features = model.n_features;
  setup.row_width = checked_sum("attribution row width", model.n_features, 1);
  setup.result_size =
      interactions
          ? checked_product("interaction results", {setup.n_rows, setup.n_outputs, setup.row_width, setup.row_width})
          : checked_product("contribution results", {setup.n_rows, setup.n_outputs, setup.row_width});
  setup.margins = initial_margins(model.base_score, data);
  return setup;
}

namespace {

// Appends model tree `tree`'s attribution trees and their means to `set`, or
// throws and leaves `set` alone.
void add_model_tree(const tree::RegTree& tree, ShapTreeSet& set) {
  LORVANE_ENSURE(!tree.nodes.empty(), "a tree without nodes");
  const std::size_t width = tree.size_leaf_vector;
  if (width < 2) {
    ShapTree converted = convert_tree(tree, [&](std::size_t node) { return tree.nodes[node].leaf_value; });
    const double mean = root_mean_value(tree, 0);
    set.trees.push_back(std::move(converted));
    set.means.push_back(mean);
    set.first.push_back(set.trees.size());
    return;
  }
  LORVANE_ENSURE(tree.leaf_vectors.size() / width >= tree.nodes.size(), "leaf vectors shorter than nodes × width");
  // Each entry's mean is summed on its own, so all entries at once give each
  // the same bits as any prefix of them.
  std::vector<double> means(width, 0.0);
  root_mean_values(tree, 0, means, 1.0);
  std::vector<ShapTree> converted;
  converted.reserve(width);
  for (std::size_t o = 0; o < width; ++o) {
    converted.push_back(convert_tree(tree, [&](std::size_t node) { return tree.leaf_vectors[node * width + o]; }));
  }
  std::move(converted.begin(), converted.end(), std::back_inserter(set.trees));
  set.means.insert(set.means.end(), means.begin(), means.end());
  set.first.push_back(set.trees.size());
}

}  // namespace

ShapTreeSet build_shap_trees(std::span<const tree::RegTree> trees) {
  ShapTreeSet set;
  set.first.push_back(0);
  for (const tree::RegTree& tree : trees) {
    // A large model's set takes a while: stop between trees once the process
    // exits (the cell then stays empty).
    check_abandoned();
    // A tree that cannot be explained fails only the requests that cover it,
    // so its error is kept rather than thrown. Anything else (memory) leaves
    // the set unbuilt.
    try {
      add_model_tree(tree, set);
    } catch (const LorvaneError&) {
      set.failure = std::current_exception();
    } catch (const InternalError&) {
      set.failure = std::current_exception();
    }
    if (set.failure) break;
  }
  return set;
}

std::shared_ptr<const ShapTreeSet> BoostedModel::shap_trees() const {
  return shap_trees_.get_or_build([&] { return build_shap_trees(trees_); });
}

ShapForest shap_forest(const BoostedModel& model, std::span<const tree::RegTree> trees, std::size_t n_outputs) {
  LORVANE_ENSURE(n_outputs != 0, "an attribution with no outputs");
  LORVANE_ENSURE(model.num_parallel_tree != 0, "a model with zero trees per iteration");
  LORVANE_ENSURE(trees.data() == model.trees().data() && trees.size() <= model.num_trees(),
                 "attribution trees other than the model's first trees");
  const bool vector_leaves = !model.trees().empty() && model.trees().front().size_leaf_vector > 1;
  ShapForest forest;
  forest.set = model.shap_trees();
  const ShapTreeSet& set = *forest.set;
  std::vector<double> expected(n_outputs, 0.0);
  forest.trees_by_output.resize(n_outputs);
  forest.trees.reserve(trees.size());
  forest.weights.reserve(trees.size());

  auto append = [&](std::size_t entry, std::size_t output, float weight) {
    forest.trees_by_output[output].push_back(forest.trees.size());
    forest.trees.push_back(&set.trees[entry]);
    expected[output] += set.means[entry] * static_cast<double>(weight);
    forest.weights.push_back(weight);
  };

  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (i == set.converted()) {
      LORVANE_ENSURE(set.failure != nullptr, "a tree set shorter than the model's trees");
      std::rethrow_exception(set.failure);
    }
    const float weight = model.tree_weights.weight(i);
    const std::size_t width = trees[i].size_leaf_vector;
    const std::size_t first = set.first[i];
    if (width < 2) {
      const std::size_t output = vector_leaves ? 0 : (i / model.num_parallel_tree) % n_outputs;
      append(first, output, weight);
      continue;
    }
    LORVANE_ENSURE(n_outputs <= width, "leaf vectors narrower than the model's outputs");
    for (std::size_t o = 0; o < n_outputs; ++o) append(first + o, o, weight);
  }
  forest.expected.resize(n_outputs);
  for (std::size_t o = 0; o < n_outputs; ++o) forest.expected[o] = static_cast<float>(expected[o]);
  return forest;
}

double root_mean_value(const tree::RegTree& tree, std::size_t node) {
  // Children come after their parent in walk order, so the reverse order
  // evaluates every node after both of its children, with no recursion.
  const std::vector<std::size_t> order = preorder(tree, node);
  std::vector<double> mean(tree.nodes.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const tree::Node& current = tree.nodes[*it];
    if (is_leaf(current)) {
      mean[*it] = static_cast<double>(current.leaf_value);
      continue;
    }
    const auto [first, second] = ordered_children(tree, current);
    const double a = mean[first];
    const double b = mean[second];
    const double cover = static_cast<double>(current.sum_hess);
    if (cover == 0.0) {
      mean[*it] = (a + b) * 0.5;
    } else {
      mean[*it] = (a * static_cast<double>(tree.nodes[first].sum_hess) +
                   b * static_cast<double>(tree.nodes[second].sum_hess)) /
                  cover;
    }
  }
  return mean[node];
}

void root_mean_values(const tree::RegTree& tree, std::size_t node, std::span<double> values, double weight) {
  LORVANE_ENSURE(node < tree.nodes.size(), "node index outside the tree's nodes");
  const std::size_t width = tree.size_leaf_vector;
  // Second child below first: the first child's subtree adds its leaves first.
  std::vector<std::pair<std::size_t, double>> pending{{node, weight}};
  std::size_t visited = 0;
  while (!pending.empty()) {
    const auto [id, x] = pending.back();
    pending.pop_back();
    LORVANE_ENSURE(++visited <= tree.nodes.size(), "a tree node reached along two paths");
    const tree::Node& current = tree.nodes[id];
    if (is_leaf(current)) {
      if (width < 2) {
        if (!values.empty()) values[0] += x * static_cast<double>(current.leaf_value);
        continue;
      }
      const std::size_t n = std::min(width, values.size());
      LORVANE_ENSURE(id * width + n <= tree.leaf_vectors.size(), "leaf vector outside the tree's table");
      for (std::size_t j = 0; j < n; ++j) values[j] += x * static_cast<double>(tree.leaf_vectors[id * width + j]);
      continue;
    }
    const auto [first, second] = ordered_children(tree, current);
    const double cover = static_cast<double>(current.sum_hess);
    if (cover != 0.0) {  // NaN included
      pending.emplace_back(second, x * static_cast<double>(tree.nodes[second].sum_hess) / cover);
      pending.emplace_back(first, static_cast<double>(tree.nodes[first].sum_hess) * x / cover);
    } else {
      pending.emplace_back(second, x * 0.5);
      pending.emplace_back(first, x * 0.5);
    }
  }
}

}  // namespace lorvane::model
