/*
 * Decides whether a trained model can be updated in place, builds the object that holds it, and
 * applies row additions and deletions to it. Parameters, data and model are vetted before an
 * object exists, and the update code relies on those checks. An update checks the change, composes
 * the new rows, validates them and computes new trees. It then asks the verdict and, last, moves
 * the results in. Until then the model and data members stay as they were; only the cache may be
 * edited earlier, and its journal restores it on failure.
 */
#include "training/online/mod.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "checked.h"
#include "parallel.h"
#include "text.h"
#include "training/api.h"
#include "training/eval.h"
#include "training/train.h"
#include "training/online/update.h"
#include "training/validate.h"

namespace lorvane::training::online {

namespace {

using Kind = objective::Objective::Kind;

// Rows per task of the composition of the new data and of the bin check.
constexpr std::size_t kComposeRows = 2048;
constexpr std::size_t kCheckRows = 4096;

// `key` names the setting the error is filed under, and `requirement` must complete the sentence
// "in-place updates need ...": ("device", "device = cpu") reads "in-place updates need device =
// cpu".
[[noreturn]] void refuse(std::string_view key, std::string_view requirement) {
  throw LorvaneError::invalid_parameter(key, format("in-place updates need {}", requirement));
}

// A deny list: a kind not named here is accepted through the default branch. A new objective whose
// gradients depend on other rows, or whose leaves are not Newton steps, has to be listed.
bool permitted_objective(Kind kind) {
  switch (kind) {
    case Kind::AbsoluteError:
    case Kind::QuantileError:
    case Kind::RankPairwise:
    case Kind::RankNdcg:
    case Kind::RankMap:
    case Kind::RankXendcg:
    case Kind::SurvivalCox:
    case Kind::Custom:
      return false;
    default:
      return true;
  }
}

// Whether `value` is exactly 1 (NaN is not).
bool is_one(double value) { return value == 1.0; }

// The root has depth 0. With max_depth 3, a leaf at depth 3 is not counted but a split there is,
// since its children would lie at depth 4. A result of zero means the tree respects the limit.
std::size_t splits_at_depth_or_deeper(const tree::RegTree& tree, std::size_t max_depth) {
  // Depth-first walk; counts split nodes at depth max_depth or deeper.
  std::size_t found = 0;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    const tree::Node& node = tree.nodes[id];
    if (node.is_leaf()) continue;
    if (depth >= max_depth) ++found;
    stack.emplace_back(static_cast<std::size_t>(node.left), depth + 1);
    stack.emplace_back(static_cast<std::size_t>(node.right), depth + 1);
  }
  return found;
}

// All mismatches but early stopping fold into one flag, so the error says that the model does not
// fit without telling which condition failed. Early stopping gets its own message because slicing
// the model resolves it.
void check_compatible(const model::BoostedModel& model, const config::TrainingParams& params,
                      const data::DMatrix& data, bool approximate) {
  const objective::Objective* stored = model.objective.builtin();
  // The null test has to come first, as the comparison after it dereferences `stored`. A model
  // without a built-in objective ends the chain there.
  bool fits = stored != nullptr && *stored == params.objective && model.n_outputs == 1 &&
              model.num_parallel_tree == 1 && model.n_features == data.n_cols() &&
              model.max_delta_step == params.step_bound() && !model.linear && !model.boulevard && !model.ebm &&
              !model.shrinkage;
  // The comparison is exact, so a NaN weight also fails; an empty weight list passes.
  for (const float weight : model.tree_weights.list()) fits = fits && weight == 1.0f;
  for (const tree::RegTree& tree : model.trees()) {
    if (!fits) break;
    // The depth condition protects regrowth, which hands a split at depth d the remaining
    // max_depth - d levels. With max_depth 6 the deepest split allowed is at depth 5 and still
    // gets 1 level; a split at depth 6 would get 0.
    fits = !tree.linear && tree.size_leaf_vector == 0 &&
           splits_at_depth_or_deeper(tree, static_cast<std::size_t>(params.max_depth)) == 0;
    // The incremental walk rebuilds each kept split as a numeric one, so a categorical split could
    // not be carried over. The flag is ignored on leaves, which hold no split.
    if (approximate)
      for (const tree::Node& node : tree.nodes) fits = fits && !(node.is_categorical && !node.is_leaf());
  }
  if (!fits)
    throw LorvaneError::incompatible_model(
        "model",
        "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or EBM) with constant leaves "
        "of these parameters and data");
  // `best_iteration` counts from zero, so the slice must end one past it: 9 asks for `slice(..10,
  // 1)`. A model without trees is reported as 0 iterations.
  if (model.best_iteration) {
    const std::size_t best = *model.best_iteration;
    throw LorvaneError::incompatible_model(
        "model", format("an early-stopped model (best_iteration {} of {} iterations) is not updatable: slice it to "
                        "its best iterations first (`slice(..{}, 1)`)",
                        best, model.num_trees() == 0 ? 0 : model.num_boost_rounds(), best + 1));
  }
}

// The sizes are compared first because the three-iterator std::equal would otherwise read past the
// end of a shorter `y`.
bool same_types(const data::DMatrix& a, const data::DMatrix& b) {
  const auto x = a.feature_types();
  const auto y = b.feature_types();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

// Applied to the training data and again to added rows. `compose` dereferences the labels of both
// matrices without another test, so it depends on this check having passed.
void check_data(const data::DMatrix& data, std::string_view what) {
  if (!data.labels() || data.n_targets() != 1)
    throw LorvaneError::invalid_data(what, "in-place updates need one label per row");
  // `compose` carries over cells, labels and feature types and nothing else, so any of these
  // extras would silently vanish from the new data.
  if (data.weights() || data.base_margin() || data.groups() || data.label_bounds() || data.feature_weights())
    throw LorvaneError::invalid_data(
        what, "in-place updates do not support weights, base margins, groups, label bounds, or feature weights");
}

// The refusals with a specific explanation run before the general comparison, so that common
// unsupported settings get the clearer message.
void check_supported(const config::TrainingParams& params, const data::DMatrix& data, bool approximate) {
  params.validate();
  if (!params.booster.is(config::BoosterType::Gbtree)) refuse("booster", "booster = gbtree");
  if (params.tree_method == config::TreeMethod::Exact || params.tree_method == config::TreeMethod::Approx)
    refuse("tree_method", "tree_method = hist");
  // A cap on leaves, or growth that is not depth-wise, lets one branch's splits depend on what
  // happens in another. A single subtree could then not be regrown on its own rows alone.
  if (params.grow_policy != config::GrowPolicy::Depthwise || params.max_leaves != 0 || params.max_depth == 0)
    refuse("grow_policy",
           "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)");
  // Rates must equal 1 exactly, so NaN is refused too. A non-uniform sampling method is refused
  // even when every rate is 1.
  if (!is_one(params.subsample) || params.sampling_method != config::SamplingMethod::Uniform ||
      !is_one(params.colsample_bytree) || !is_one(params.colsample_bylevel) || !is_one(params.colsample_bynode))
    refuse("subsample", "no row or column sampling (a retrain would draw different samples)");
  if (params.num_parallel_tree != 1) refuse("num_parallel_tree", "num_parallel_tree = 1");
  if (params.process_type.is_update()) refuse("process_type", "process_type = default");
  if (!params.monotone_constraints.empty() || !params.interaction_constraints.empty())
    refuse("monotone_constraints", "no monotone or interaction constraints");
  if (params.extra_trees || params.path_smooth != 0.0 || params.linear_tree || params.use_quantized_grad ||
      params.toad_penalty_feature != 0.0 || params.toad_penalty_threshold != 0.0)
    refuse("extra_trees", "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties");
  if (params.device != config::Device::Cpu) refuse("device", "device = cpu");

  // An allow list: `reference` starts from the defaults and takes over just the settings updates
  // can handle. Copied fields match by construction, so a difference found afterwards lies in a
  // field not copied here. Supporting another setting means adding its copy.
  config::TrainingParams reference;
  reference.base_score = params.base_score;
  reference.eval_metric = params.eval_metric;
  reference.booster = params.booster;
  reference.objective = params.objective;
  reference.nthread = params.nthread;
  reference.seed = params.seed;
  reference.eta = params.eta;
  reference.gamma = params.gamma;
  reference.max_depth = params.max_depth;
  reference.min_child_weight = params.min_child_weight;
  reference.max_delta_step = params.max_delta_step;
  reference.lambda = params.lambda;
  reference.alpha = params.alpha;
  reference.max_bin = params.max_bin;
  reference.multi_strategy = params.multi_strategy;
  reference.tree_method = params.tree_method;
  params.refuse_changes_from(reference, "params", "in-place updates support only the settings they are proven sound for");

  if (!permitted_objective(params.objective.kind()))
    refuse("objective",
           "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
           "reg:absoluteerror, reg:quantileerror, or a custom loss)");
  // The loss is built only after the kind has passed, so a custom objective does not get here. Its
  // output count is then read from the loss itself.
  const objective::LossPtr loss = params.loss(1);
  if (loss->n_outputs() > 1) refuse("objective", "a single-output objective");
  check_data(data, "data");
  if (approximate)
    for (const std::uint8_t type : data.feature_types())
      if (type != 0) refuse("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)");
  validate_training_data(params, data);
}

// Returns the error for the caller to throw. The text promises that nothing changed, so it fits
// only where the state is still intact or a rollback follows, as for the throws inside the try
// block of `update_in_pool`.
LorvaneError interrupted() {
  return LorvaneError::invalid_parameter("on_round", "the update was interrupted; nothing changed");
}

LorvaneError training_interrupted() {
  return LorvaneError::invalid_parameter("on_round", "the training was interrupted; no online model was built");
}

// Nodes are matched by index, not by shape: an equal split that moved to another index is not
// counted. Leaf values are not compared, so two leaves can count as kept although their values
// differ. With 3 and 5 trees, only the first 3 are looked at.
std::size_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model) {
  std::size_t kept = 0;
  const std::size_t trees = std::min(old_model.num_trees(), new_model.num_trees());
  for (std::size_t t = 0; t < trees; ++t) {
    const auto& a = old_model.trees()[t].nodes;
    const auto& b = new_model.trees()[t].nodes;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      kept += a[i].left == b[i].left && a[i].split_feature == b[i].split_feature &&
                      a[i].split_cond == b[i].split_cond && a[i].default_left == b[i].default_left
                  ? 1
                  : 0;
  }
  return kept;
}

// Lists one (matrix, row) pair per output row, then fills everything through that list. Four rows
// with mask 0,1,0,0 and two additions give current rows 0, 2, 3, then added rows 0, 1. The
// incremental update relies on this layout, taking kept rows from the front and treating the rest
// as added. `deleted` needs one byte per current row.
data::DMatrix compose(const data::DMatrix& current, std::span<const std::uint8_t> deleted,
                      const data::DMatrix* additions) {
  const std::size_t n_cols = current.n_cols();
  std::vector<std::pair<const data::DMatrix*, std::size_t>> order;
  for (std::size_t r = 0; r < current.n_rows(); ++r)
    if (deleted[r] == 0) order.emplace_back(&current, r);
  if (additions != nullptr)
    for (std::size_t r = 0; r < additions->n_rows(); ++r) order.emplace_back(additions, r);

  std::vector<float> labels;
  labels.reserve(order.size());
  for (const auto& [source, row] : order) labels.push_back((*source->labels())[row]);

  // Rows are copied in parallel chunks, each into its own place.
  std::optional<data::DMatrix> result;
  // The layout of `current` alone decides the result's layout. Added rows may be stored the other
  // way, since they are read through `for_each_in_row`.
  if (current.csr() != nullptr) {
    std::vector<std::uint64_t> offsets(order.size() + 1, 0);
    parallel::for_chunks(order.size(), kComposeRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::uint64_t present = 0;
        order[i].first->for_each_in_row(order[i].second, [&](std::size_t, float) { ++present; });
        offsets[i + 1] = present;
      }
    });
    // Each count was stored one slot late, so a running sum turns counts into row starts: rows
    // with 2, 0 and 3 cells hold 0,2,0,3 and become 0,2,2,5. The last entry is the total that
    // sizes both arrays below.
    for (std::size_t i = 0; i < order.size(); ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> indices(offsets.back());
    std::vector<float> values(offsets.back());
    // This pass must visit exactly the cells the counting pass saw; one more in any row would
    // overwrite the start of the next row's range.
    parallel::for_chunks(order.size(), kComposeRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::uint64_t at = offsets[i];
        order[i].first->for_each_in_row(order[i].second, [&](std::size_t column, float value) {
          indices[at] = static_cast<std::uint32_t>(column);
          values[at] = value;
          ++at;
        });
      }
    });
    result.emplace(data::DMatrix::from_csr(std::move(offsets), std::move(indices), std::move(values), n_cols));
  } else {
    constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> cells(checked_product("the composed training data", {order.size(), n_cols}));
    parallel::for_chunks(order.size(), kComposeRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const auto [source, row] = order[i];
        float* out = cells.data() + i * n_cols;
        const data::DenseStorage* dense = source->dense();
        // The direct copy is valid only when NaN is the matrix's missing marker. With a marker
        // such as -999 it would turn missing cells into real values, so those rows take the slower
        // path below.
        if (dense != nullptr && std::isnan(source->missing())) {
          // Every NaN of such a row is a missing cell: it becomes the one NaN
          // missing cells get, the rest are copied as they are, in one pass
          // over the row rather than a call per cell.
          const float* in = dense->values.data() + row * n_cols;
          for (std::size_t c = 0; c < n_cols; ++c) out[c] = std::isnan(in[c]) ? kMissing : in[c];
          continue;
        }
        // The visitor reports present cells only, so the row starts out all missing and the
        // present ones are written over it.
        std::fill(out, out + n_cols, kMissing);
        source->for_each_in_row(row, [&](std::size_t column, float value) { out[column] = value; });
      }
    });
    // Every cell is a checked matrix's finite value or NaN: valid as it stands.
    result.emplace(order.size(), n_cols, data::DenseStorage{std::move(cells)});
  }
  data::DMatrix composed = std::move(*result).with_label_matrix(labels, 1);
  const auto types = current.feature_types();
  // The types come from `current` alone; `check_change` has already required the added rows to
  // have the same ones.
  if (std::any_of(types.begin(), types.end(), [](std::uint8_t type) { return type != 0; }))
    composed = std::move(composed).with_feature_types(types);
  return composed;
}

void check_within_cuts(const Cache& cache, const data::DMatrix& additions) {
  const data::HistCuts& cuts = cache.cuts;
  struct Beyond {
    std::size_t row = 0;
    std::size_t column = 0;
    float value = 0.0f;
  };
  // Per chunk its first row with a cell beyond the bins (that row's first such
  // cell); the first chunk that has one holds the first such row of all.
  const std::vector<std::optional<Beyond>> found =
      parallel::map_chunks(additions.n_rows(), kCheckRows, true, [&](std::size_t begin, std::size_t end) {
        std::optional<Beyond> beyond;
        for (std::size_t r = begin; r < end && !beyond; ++r)
          additions.for_each_in_row(r, [&](std::size_t column, float value) {
            // The visitor goes on to the end of the row after a hit; without this return a later
            // cell would replace the first one found.
            if (beyond) return;
            // A feature's cuts lie from ptrs[column] up to ptrs[column + 1]. Equal ends mean it
            // has none, and the lookup on the next line would then read a neighbour's cut, so this
            // is tested first and any present value is refused. With cuts 1, 2, 5, the value 4.9
            // passes and 5 is refused.
            const bool no_cuts = column >= cuts.n_features || cuts.ptrs[column] == cuts.ptrs[column + 1];
            if (no_cuts || value >= cuts.values[cuts.ptrs[column + 1] - 1]) beyond = Beyond{r, column, value};
          });
        return beyond;
      });
  for (const std::optional<Beyond>& beyond : found)
    if (beyond)
      throw LorvaneError::invalid_data(
          "additions",
          format("added row {} has feature {} = {}, beyond the training data's bins, which the approximate mode "
                 "keeps fixed; use the exact mode (`OnlineParams::exact`, Python `OnlineParams.exact()`), or rebuild the "
                 "state on data covering it with `OnlineModel::from_model`",
                 beyond->row, beyond->column, beyond->value));
}

OnlineModel OnlineModel::from_model(model::BoostedModel model, const config::TrainingParams& params,
                                    const data::DMatrix& data, bool approximate, double tolerance,
                                    const Cancellation& cancel) {
  // Each call of the online model runs whole in the pool that `nthread` asks
  // for; with 1, on this thread alone.
  return parallel::with_threads(static_cast<int>(params.nthread), [&] {
    check_supported(params, data, approximate);
    const objective::LossPtr loss = params.loss(1);
    (void)configured_metrics(params.eval_metric, *loss);
    check_compatible(model, params, data, approximate);
    std::optional<Cache> cache;
    // The cache must be built before the return statement moves `model` away. Whether a cache
    // exists is also what later selects the incremental path over a full retrain.
    if (approximate) cache.emplace(build_cache(params, data, model, tolerance, cancel));
    return OnlineModel(params, approximate, tolerance, std::move(model), data.clone(), std::move(cache));
  });
}

OnlineModel OnlineModel::train(const config::TrainingParams& params, const data::DMatrix& data,
                               std::size_t num_boost_round, bool approximate, double tolerance,
                               const RoundHook& hook, const Cancellation& cancel) {
  return parallel::with_threads(static_cast<int>(params.nthread), [&] {
    // `from_model` repeats this check, but doing it here refuses an unsupported setup before any
    // round of training is spent.
    check_supported(params, data, approximate);
    bool stopped = false;
    TrainResult trained = Trainer{.params = params, .dtrain = data, .num_boost_round = num_boost_round}
                              .on_round(watched(hook, stopped))
                              .cancel_on(cancel)
                              .train();
    if (stopped) throw training_interrupted();
    return from_model(std::move(trained.model), params, data, approximate, tolerance, cancel);
  });
}

std::vector<std::uint8_t> OnlineModel::check_change(const data::DMatrix* additions,
                                                    std::span<const std::size_t> deletions) const {
  const std::size_t n = data_.n_rows();
  std::vector<std::uint8_t> mask(n, 0);
  for (const std::size_t d : deletions) {
    if (d >= n) throw LorvaneError::invalid_parameter("deletions", format("row {} is out of range for {} rows", d, n));
    // A repeated row would leave the mask unchanged yet still add to deletions.size(), which the
    // test for deleting all rows relies on.
    if (mask[d] != 0) throw LorvaneError::invalid_parameter("deletions", format("row {} is deleted twice", d));
    mask[d] = 1;
  }
  // Comparing sizes is enough because the loop has refused duplicates and out-of-range rows: with
  // 3 rows, three accepted deletions can only be 0, 1 and 2.
  const bool all_deleted = deletions.size() == n;
  if (all_deleted && (additions == nullptr || additions->n_rows() == 0))
    throw LorvaneError::invalid_parameter("deletions", "an update must leave at least one row");
  if (additions != nullptr) {
    check_data(*additions, "additions");
    if (additions->n_cols() != data_.n_cols() || !same_types(*additions, data_))
      throw LorvaneError::invalid_data("additions", "added rows need the training data's columns and feature types");
    // Dereferencing `cache_` relies on `from_model` having filled it whenever the approximate mode
    // is on.
    if (approximate_)
      parallel::with_threads(static_cast<int>(params_.nthread), [&] { check_within_cuts(*cache_, *additions); });
  }
  return mask;
}

UpdateReport OnlineModel::update_with_commit(const data::DMatrix* additions, std::span<const std::size_t> deletions,
                                             const RoundHook& hook, const Verdict& verdict) {
  return parallel::with_threads(static_cast<int>(params_.nthread),
                                [&] { return update_in_pool(additions, deletions, hook, verdict); });
}

// Both paths follow one pattern: whatever can fail happens first, on separate objects or under the
// journal, and the members are then replaced by moves alone.
UpdateReport OnlineModel::update_in_pool(const data::DMatrix* additions, std::span<const std::size_t> deletions,
                                         const RoundHook& hook, const Verdict& verdict) {
  const std::vector<std::uint8_t> mask = check_change(additions, deletions);
  data::DMatrix new_data = compose(data_, mask, additions);
  // The composed rows are validated as a whole, because the checks on the change looked at the
  // added rows and the deletions separately.
  validate_training_data(params_, new_data);
  {
    // The intercepts are thrown away. The call is there so that data it cannot handle raises its
    // error now, before training starts or the cache is edited.
    const objective::LossPtr loss = params_.loss(1);
    (void)initial_intercepts(params_, *loss, new_data.info(), 1);
  }
  const std::size_t rounds = model_.num_trees() == 0 ? 0 : model_.num_boost_rounds();

  // The commit is a row of move assignments with no way back. If one could throw, the object might
  // be left with a new model beside its old data.
  static_assert(std::is_nothrow_move_assignable_v<model::BoostedModel>);
  static_assert(std::is_nothrow_move_assignable_v<data::DMatrix>);
  static_assert(std::is_nothrow_move_assignable_v<std::optional<Cache>>);

  // Without a cache the update is a full retrain for the same number of rounds. It works on its
  // own result, so a failure needs no undoing.
  if (!cache_) {
    bool stopped = false;
    TrainResult result = Trainer{.params = params_, .dtrain = new_data, .num_boost_round = rounds}
                             .on_round(watched(hook, stopped))
                             .train();
    const std::size_t trained = result.model.num_trees() == 0 ? 0 : result.model.num_boost_rounds();
    // The second test also catches training that ended with a different number of rounds without
    // the hook having stopped it.
    if (stopped || trained != rounds) throw interrupted();
    if (!verdict()) throw interrupted();
    // The report has to be made before the moves, as it compares the old model with the new one
    // and reads the row count of `new_data`.
    const UpdateReport report{kept_nodes(model_, result.model), rounds, new_data.n_rows()};
    model_ = std::move(result.model);
    data_ = std::move(new_data);
    return report;
  }

  // The update corrects the stored cache in place; until the commit below,
  // any failure puts it back from the journal.
  CacheJournal journal;
  const Incremental incremental{params_, data_, new_data, mask, model_, cache_->tolerance};
  std::optional<Incremental::Result> result;
  std::optional<model::BoostedModel> new_model;
  try {
    // A stop from the hook is thrown inside `run`, so it reaches the same rollback as any other
    // failure.
    result.emplace(incremental.run(*cache_, hook, journal));
    if (!verdict()) throw interrupted();
    new_model.emplace(model_.with_trees(std::move(result->trees)));
    validate_trained_model(*new_model);
  } catch (...) {
    // `roll_back` is noexcept, so the bare throw below passes on the original error once the cache
    // is restored.
    journal.roll_back(*cache_);
    throw;
  }
  // The cache already describes the new rows and trees at this point; these two moves bring the
  // model and the data into line with it.
  model_ = std::move(*new_model);
  data_ = std::move(new_data);
  // Only the trees were moved out of `result`, so its report is still intact.
  return result->report;
}

}  // namespace lorvane::training::online
