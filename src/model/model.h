// `BoostedModel`: the trained ensemble that every training path fills and every
// predictor, explainer and encoder reads.
//
// Life cycle:
//   1. Built by one owner: the training engine creates it with the objective and
//      header fields and appends each finished tree with `push_tree_weighted`;
//      a reader assembles it field by field (`set_trees` for the trees). The
//      owner may change trees through `trees_mut` and assign fields directly.
//   2. Checked with `validate_structure` (validate.cpp) before anyone uses it:
//      after reading, importing and training. Everything downstream treats its
//      counts and lengths as facts.
//   3. Handed out and shared read-only. The only state that changes behind a
//      shared reference is the one-time construction of the layouts derived
//      from the trees (`compact_forest`, `shap_trees`), which any number of
//      threads may request at once; changing the trees drops them.
//
// Trees per iteration: `num_parallel_tree` when the first tree has vector leaves
// (`size_leaf_vector` > 1), otherwise `num_parallel_tree` × `n_outputs`.
// Iteration k owns trees [k × m, (k + 1) × m). A scalar-leaf tree t adds to
// output (t / num_parallel_tree) mod n_outputs; a vector-leaf tree to every
// output.
//
// For prediction code: `forest_trees` describes the trees for
// `tree::accumulate_forest` (row-by-row walks, linear leaves); `compact_forest`
// gives the flattened layout for block walks; `resolve_iterations` turns the
// caller's range into whole iterations. A caller holding the Python GIL must
// release it before `compact_forest` or `shap_trees`, which may wait for
// another thread's build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ebm/info.h"
#include "inference/boulevard_info.h"
#include "model/iterations.h"
#include "model/objective.h"
#include "model/shared_cell.h"
#include "model/shrinkage.h"
#include "tree/accumulate.h"
#include "tree/compact.h"
#include "tree/regtree.h"

namespace lorvane::model {

// The parameters of a model trained by the linear booster.
struct LinearModel {
  std::vector<float> weights;  // n_features × n_outputs, feature-major: feature f, output o at f × n_outputs + o
  std::vector<float> bias;     // one per output

  bool operator==(const LinearModel&) const = default;
};

// The trees in the form SHAP explanations walk (shap_forest.h).
struct ShapTreeSet;

class BoostedModel {
 public:
  // A model without trees for `objective`; the caller sets the other fields.
  explicit BoostedModel(ModelObjective objective) : objective(std::move(objective)) {}

  // Header fields, in declared order (the trees come first, below).
  std::vector<float> base_score;  // one intercept per output, in margin space
  ModelObjective objective;
  double max_delta_step = 0.0;    // finite, >= 0; stored with the objective parameters
  std::size_t num_class = 0;      // class count of "multi:softmax"/"multi:softprob", else 0
  std::size_t n_outputs = 1;      // margins per row
  std::size_t n_targets = 1;      // label columns of the training data
  std::size_t n_features = 0;     // feature columns the model reads
  std::optional<std::size_t> best_iteration;  // 0-based
  TreeWeights tree_weights;
  std::size_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<inference::BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;

  // A deep copy; a built forest is shared, not rebuilt.
  BoostedModel clone() const { return *this; }

  // --- Trees -----------------------------------------------------------------

  const std::vector<tree::RegTree>& trees() const { return trees_; }
  std::size_t num_trees() const { return trees_.size(); }
  // Every tree may be changed in place, none added or removed. Exclusive access;
  // drops the built forest.
  std::span<tree::RegTree> trees_mut();
  // Replaces all trees (readers assembling a model). Exclusive access; drops the
  // built forest. Tree weights are not touched.
  void set_trees(std::vector<tree::RegTree> trees);
  // Appends a tree with its weight; every earlier tree gets an explicit weight
  // first, so afterwards `tree_weights` is always present. Exclusive access;
  // drops the built forest.
  void push_tree_weighted(tree::RegTree tree, float weight);
  // A model of `trees` with this model's header (intercepts, objective, counts,
  // `num_parallel_tree`); no best iteration, weights or records. Not validated.
  BoostedModel with_trees(std::vector<tree::RegTree> trees) const;

  // --- Iterations ------------------------------------------------------------

  std::size_t trees_per_iteration() const;
  // Trees / trees per iteration (integer division). Internal error when an
  // iteration holds no trees, which a validated model never has.
  std::size_t num_boost_rounds() const;
  // min(trees, (best_iteration + 1) × trees per iteration) with a best
  // iteration, else the number of trees. For the foreign-format writers.
  std::size_t effective_num_trees() const;
  // Whether any of trees 0..T-1 has a weight other than 1.0 (NaN included);
  // false without trees or without a weight vector.
  bool has_non_unit_tree_weights() const;
  // Refuses (`InvalidParameter` `num_parallel_tree`) a trees-per-iteration
  // product that overflows. Called before training starts.
  static void check_iteration_size(std::size_t n_outputs, std::size_t num_parallel_tree);
  // The half-open range of iterations `iterations` selects. `what` names the
  // argument in errors ("iterations" for prediction, "slice" for slicing). An
  // empty range is accepted; callers that cannot use one refuse it.
  IndexRange resolve_iterations(const Iterations& iterations, std::string_view what) const;
  // The tree range of an iteration range.
  IndexRange tree_range(IndexRange iterations) const;

  // --- Shrinkage -------------------------------------------------------------

  // The model as if training had stopped after k iterations: copies of the first
  // k × m trees, weights and intercepts in the closed form of the record's first
  // k factors, and a record of those factors. `record` is `model`'s own record.
  // Preconditions (internal errors): k <= factors, k × m <= trees.
  static BoostedModel shrunk_prefix(const BoostedModel& model, const Shrinkage& record, std::size_t k);

  // --- Validation (validate.cpp) ---------------------------------------------

  // Every structural fact prediction, explanation and the encoders rely on;
  // `BadModelFormat` with the first failure. Only reads the model.
  void validate_structure() const;
  // The last step of `validate_structure`: the shrinkage record against the
  // trees, weights and intercepts.
  void validate_shrinkage() const;

  // --- Prediction layout -----------------------------------------------------

  // The flattened forest of `trees()`, built on the first call (a layout limit
  // is refused with `BadModelFormat`) and kept until the trees change. Safe to
  // call from any number of threads; the returned forest stays valid while held.
  std::shared_ptr<const tree::CompactForest> compact_forest() const;
  bool compact_forest_is_built() const { return compact_.peek() != nullptr; }
  // The trees in attribution form (shap_forest.cpp builds them), built on the
  // first explanation and kept until the trees change, like `compact_forest`.
  std::shared_ptr<const ShapTreeSet> shap_trees() const;
  // The trees, weights and output grouping as forest accumulation reads them.
  // Valid while the model is unchanged.
  tree::ForestTrees forest_trees() const;

 private:
  std::vector<tree::RegTree> trees_;
  SharedCell<tree::CompactForest> compact_;
  SharedCell<ShapTreeSet> shap_trees_;
};

}  // namespace lorvane::model
