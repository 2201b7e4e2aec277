// What SHAP contributions and interactions share: the request checks, the
// trees prepared for attribution, and the quadrature rule.
//
// The library's SHAP values are the path-dependent TreeSHAP values (a tree's
// conditional expectation estimated from its node covers), computed by
// evaluating each feature's Shapley integral over t in [0, 1] with one fixed
// 8-point quadrature rule, so that a tree is walked once per row carrying eight
// numbers per node.
//
// A request (`predict_contribs`, `predict_interactions`):
//   1. `attribution_prologue` checks the matrix and the iteration range and
//      hands on the starting margins and the trees to explain;
//   2. `shap_forest` picks those trees from the model's `ShapTreeSet` (every
//      tree converted into `ShapTree`s with the cover fractions precomputed,
//      built on the model's first explanation and kept with the model), groups
//      them by output and sums each output's expected value (the
//      explanation's bias);
//   3. `quadrature_rule` is forced (built once per process, then read-only);
//   4. only then is the result allocated and the parallel walk started.
// The setup and the forest live for one request; the model is only read (its
// tree set is built once behind the shared reference).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "model/iterations.h"
#include "model/model.h"
#include "tree/category_sets.h"
#include "tree/regtree.h"

namespace lorvane::model {

inline constexpr std::size_t kQuadraturePoints = 8;

// Abscissae t_0 < ... < t_7 in (0, 1) and their weights: Σ weight_k f(t_k)
// approximates ∫₀¹ f(t) dt.
struct QuadratureRule {
  std::array<float, kQuadraturePoints> nodes;
  std::array<float, kQuadraturePoints> weights;
};

// The 8-point Gauss–Legendre rule moved to [0, 1] by t = u², which puts more
// abscissae near 0 where the Shapley integrands of deep paths vary most.
QuadratureRule endpoint_quadrature();

// The process-wide rule, built by the first caller (others wait) and read-only
// afterwards. Force it before entering a parallel region.
const QuadratureRule& quadrature_rule();

// One node of a tree prepared for attribution. The first child is the left
// child of a numeric node and the right child of a categorical node; the walks
// visit the first child first and add its results first, which fixes every
// floating-point sum.
struct ShapNode {
  std::uint32_t split_feature = 0;
  float split_cond = 0.0f;
  tree::CategorySet category_set;  // the node's left-going ids, laid out in ShapTree::category_words
  std::int32_t first_child = -1;  // -1 exactly at a leaf
  std::int32_t second_child = -1;
  float first_fraction = 0.0f;  // cover fraction of the first child
  float second_fraction = 0.0f;
  float leaf_value = 0.0f;  // the leaf's value for the tree's output; 0 at internal nodes
  std::uint8_t default_left = 0;
  std::uint8_t is_categorical = 0;

  bool is_leaf() const { return first_child == -1; }
};

struct ShapTree {
  std::vector<ShapNode> nodes;  // the `RegTree`'s node order, root at 0
  std::vector<std::uint32_t> category_words;  // every categorical split's set, laid out once (category_sets.h)
  std::vector<std::uint32_t> features;  // distinct split features, ascending; empty for a single leaf
};

// What attribution needs of a model's trees that depends on the trees alone:
// built once per model (`BoostedModel::shap_trees`, `build_shap_trees`) and
// read by every request, whatever its iterations, weights or outputs.
struct ShapTreeSet {
  // Model tree t's attribution trees are trees[first[t], first[t + 1]): one
  // for a scalar-leaf tree, one per leaf-vector entry for a vector-leaf tree.
  std::vector<ShapTree> trees;
  std::vector<std::size_t> first;  // converted model trees + 1 entries, from 0
  // Per entry of `trees`: the cover-weighted mean leaf value (of its leaf
  // entry), before the tree's weight.
  std::vector<double> means;
  // The model trees are converted in order up to the first one that cannot be
  // (a negative cover, a broken structure); `failure` holds that tree's error,
  // which a request covering the tree raises. Null when all were converted.
  std::exception_ptr failure;

  std::size_t converted() const { return first.size() - 1; }
};

// The tree set of `trees`. Runs on the calling thread.
ShapTreeSet build_shap_trees(std::span<const tree::RegTree> trees);

struct ShapForest {
  std::shared_ptr<const ShapTreeSet> set;  // owns the trees below
  // Model tree order; a vector-leaf tree gives one tree per output, outputs
  // ascending.
  std::vector<const ShapTree*> trees;
  std::vector<float> weights;   // one per tree: the model tree's weight
  std::vector<float> expected;  // per output: Σ weight × cover-weighted mean leaf value
  std::vector<std::vector<std::size_t>> trees_by_output;  // indices into `trees`, ascending
};

// The two attribution requests: F + 1 contributions per row and output, or
// (F + 1)² interactions.
enum class Attribution { Contributions, Interactions };

// What `attribution_prologue` hands on.
struct AttributionSetup {
  std::vector<float> margins;  // starting margins, n_rows × n_outputs, row-major
  std::span<const tree::RegTree> trees;  // the model's first n_trees trees
  std::size_t n_trees = 0;
  std::size_t n_rows = 0;
  std::size_t n_outputs = 0;
  std::size_t n_features = 0;  // the model's (F)
  std::size_t row_width = 0;   // F + 1
  std::size_t result_size = 0;  // values in the result: n_rows × n_outputs × row_width (squared for interactions)
};

// The checks of every attribution request, in order: the matrix's feature
// count and base-margin length, the iteration range (which must start at 0,
// and cover the whole ensemble of a shrinkage model), no linear leaves among
// the explained trees, and the result's size (before the starting margins are
// allocated, so that an impossible request allocates nothing). Messages name
// the request ("contribution prediction", "interaction prediction").
AttributionSetup attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                      const Iterations& iterations, Attribution kind);

// The attribution form of `trees` (the prologue's: the model's first trees)
// for a model of `n_outputs` outputs, from the model's tree set (built here by
// the model's first explanation). Refuses (`BadModelFormat`) a negative or NaN
// cover at an internal node or its children.
ShapForest shap_forest(const BoostedModel& model, std::span<const tree::RegTree> trees, std::size_t n_outputs);

// The cover-weighted mean leaf value below `node` (64-bit arithmetic).
double root_mean_value(const tree::RegTree& tree, std::size_t node);

// Adds weight × the cover-weighted mean leaf vector below `node` to `values`
// (entry by entry, the first min(leaf width, values) entries; a scalar-leaf
// tree adds to the first entry only), leaves in walk order.
void root_mean_values(const tree::RegTree& tree, std::size_t node, std::span<double> values, double weight);

}  // namespace lorvane::model
