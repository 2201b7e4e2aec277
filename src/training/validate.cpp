/*
 * Refuses bad input before training starts, and bad gradients or models that training itself
 * produces. The request check is the main entry: it tests the parameters, then the rules that join
 * parameters, objective and data, then the datasets against the shape of the training set, and
 * then the limits of the chosen booster. Checks throw at the first failure, so their order decides
 * which error a caller sees, and several later ones rely on earlier ones having passed. The
 * gradient scan runs in parallel yet reports the same cell whatever the thread timing.
 */
#include "training/validate.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::training {

namespace {

// Gradient cells scanned per task of the finiteness check.
constexpr std::size_t kGradientCheckChunk = 65536;
// Pairs per branch-free block of the finiteness check.
constexpr std::size_t kGradientCheckBlock = 16;

// Whether any of kGradientCheckBlock pairs holds an infinity or a NaN: all
// exponent bits set.
bool any_not_finite(const objective::GradPair* pairs) {
  // An infinity is 0x7f800000 and a NaN has the same exponent bits, while 1.0 is 0x3f800000 and
  // fails the comparison. Results are gathered with OR and no early exit, which lets the loop be
  // vectorised; the caller must guarantee 16 readable pairs.
  constexpr std::uint32_t kExponent = 0x7f800000u;
  std::uint32_t found = 0;
  for (std::size_t j = 0; j < kGradientCheckBlock; ++j) {
    const auto grad = std::bit_cast<std::uint32_t>(pairs[j].grad);
    const auto hess = std::bit_cast<std::uint32_t>(pairs[j].hess);
    found |= static_cast<std::uint32_t>((grad & kExponent) == kExponent);
    found |= static_cast<std::uint32_t>((hess & kExponent) == kExponent);
  }
  return found != 0;
}

constexpr std::string_view kEbm = "`booster = ebm`: {}";

bool multiplies_without_overflow(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  // The builtin returns true on overflow, hence the negation; the product itself is discarded.
  return !__builtin_mul_overflow(a, b, &product);
}

std::string overflow_message(std::size_t rows, std::size_t per_row, std::string_view what) {
  return format("{} rows × {} {} overflows the unsigned machine word", rows, per_row, what);
}

// Offsets that start at 0, end at the row count and strictly increase.
bool groups_cover_rows(const data::GroupInfo& groups, std::size_t n_rows) {
  const std::vector<std::uint64_t>& offsets = groups.offsets;
  // The size test comes first because front() on an empty vector is undefined. For 10 rows, {0, 4,
  // 10} passes, {0, 4, 4, 10} fails for its empty group and {0, 4, 9} for leaving a row out.
  if (offsets.size() < 2 || offsets.front() != 0 || offsets.back() != n_rows) return false;
  return std::adjacent_find(offsets.begin(), offsets.end(),
                            [](std::uint64_t a, std::uint64_t b) { return !(a < b); }) == offsets.end();
}

std::string ebm_text(std::string_view text) { return format(kEbm, text); }

std::string boulevard_text(std::string_view context, std::string_view text) {
  return format("`{}`: {}", context, text);
}

}  // namespace

LorvaneError split_gradient_refused() {
  return LorvaneError::invalid_parameter(
      "objective", "reduced split gradients require `multi_strategy=multi_output_tree` with more than one output");
}

void validate_request(const RequestView& request, const objective::Loss& loss) {
  const config::TrainingParams& params = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  params.validate();

  const std::size_t k = loss.n_outputs();
  // Every margin buffer and the trees per iteration are sized by k; a loss
  // without outputs could train nothing and would divide by zero later.
  if (k == 0) {
    throw LorvaneError::invalid_parameter(
        "objective", format("`{}` has 0 outputs per row; an objective needs at least 1", loss.name()));
  }

  // gblinear is trained by coordinate descent and grows no trees, so the limits on vector-leaf
  // trees skip it.
  if (params.multi_strategy == config::MultiStrategy::MultiOutputTree &&
      !params.booster.is(config::BoosterType::Gblinear)) {
    if (params.tree_method == config::TreeMethod::Exact || params.tree_method == config::TreeMethod::Approx) {
      throw LorvaneError::invalid_parameter("multi_strategy",
                                            "`multi_output_tree` requires `tree_method=hist` (or `auto`)");
    }
    if (k >= 2 && params.device != config::Device::Cpu) {
      throw LorvaneError::invalid_parameter(
          "device", format("`{}` does not support `multi_strategy = multi_output_tree` (the vector-leaf builder has "
                           "its own histogram loop)",
                           config::name(params.device)));
    }
  }

  if (request.evals.empty() && request.early_stopping_rounds != 0) {
    throw LorvaneError::invalid_parameter("early_stopping_rounds", "requires at least one evaluation dataset");
  }

  if (params.bagging_by_query) {
    if (!dtrain.groups()) {
      throw LorvaneError::invalid_data("group_sizes",
                                       "`bagging_by_query` requires query group sizes on the training dataset");
    }
    if (!groups_cover_rows(*dtrain.groups(), dtrain.n_rows())) {
      throw LorvaneError::invalid_data("group_sizes",
                                       "`bagging_by_query` requires non-empty query groups covering all training rows");
    }
  }

  // `validate_dataset` repeats this test, but here a missing training label gives the
  // empty-dataset error instead of the invalid-data one.
  if (loss.requires_labels() && !dtrain.labels()) throw LorvaneError::empty_dataset("train: dtrain has no labels");

  if (params.balanced_bagging) {
    if (dtrain.n_targets() != 1) {
      throw LorvaneError::invalid_data("labels", "balanced bagging requires exactly one label column");
    }
    if (!dtrain.labels()) throw LorvaneError::empty_dataset("train: balanced bagging requires binary labels");
    const std::vector<float>& labels = *dtrain.labels();
    // A NaN label equals neither value and is refused too. `train_body` relies on this when it
    // counts positives by comparing with 1.
    if (!std::all_of(labels.begin(), labels.end(), [](float y) { return y == 0.0f || y == 1.0f; })) {
      throw LorvaneError::invalid_data("labels", "balanced bagging requires labels exactly 0 or 1");
    }
  }

  const DatasetShape shape{dtrain.n_targets(), dtrain.n_cols(), k};
  validate_dataset(loss, dtrain, shape, "dtrain");
  for (const EvalSet& set : request.evals) validate_dataset(loss, *set.data, shape, set.name);

  validate_constraints(params, dtrain.n_cols());
  validate_booster(request, loss);
  validate_shrinkage_margins(request);
  model::BoostedModel::check_iteration_size(k, static_cast<std::size_t>(params.num_parallel_tree));
}

// `shape` describes the training set, and the same rules serve evaluation sets. Labels may be
// absent when the objective does not need them, but labels that are present must have the full
// length.
void validate_dataset(const objective::Loss& loss, const data::DMatrix& dataset, const DatasetShape& shape,
                      std::string_view name) {
  const std::size_t rows = dataset.n_rows();
  if (!dataset.labels()) {
    if (loss.requires_labels()) {
      throw LorvaneError::invalid_data("labels", "missing; the objective needs labels").in_dataset(name);
    }
  } else {
    // Without this test a wrapped product could match by accident: with 64-bit sizes, 2^62 rows ×
    // 4 columns gives 0, the length of an empty label vector.
    if (!multiplies_without_overflow(rows, shape.n_targets)) {
      throw LorvaneError::invalid_data("labels", overflow_message(rows, shape.n_targets, "label columns"));
    }
    const std::size_t expected = rows * shape.n_targets;
    if (dataset.labels()->size() != expected) {
      throw LorvaneError::dimension_mismatch("labels length (n_rows * training n_targets)", expected,
                                             dataset.labels()->size());
    }
  }

  if (dataset.n_cols() != shape.n_features) {
    throw LorvaneError::dimension_mismatch("dataset feature count", shape.n_features, dataset.n_cols());
  }

  // The run's margins of this set hold rows × k values: refuse a size that
  // cannot exist before anything is allocated.
  const bool has_base_margin = dataset.base_margin().has_value();
  if (!multiplies_without_overflow(rows, shape.k)) {
    throw LorvaneError::invalid_data(has_base_margin ? "base_margin" : "margins",
                                     overflow_message(rows, shape.k, "outputs"));
  }
  if (has_base_margin) {
    const std::size_t length = dataset.base_margin()->size();
    // One margin per row or one per output is accepted: 100 rows with k = 3 allow 100 or 300
    // values. The test above has already ruled out overflow of the product.
    if (length != rows && length != rows * shape.k) {
      throw LorvaneError::dimension_mismatch("base_margin length", rows * shape.k, length);
    }
  }

  // The objective receives only the metadata, not the dataset's name, so its error is rethrown
  // with the name attached; other exception types pass through unchanged.
  try {
    loss.validate_info(dataset.info());
  } catch (LorvaneError& error) {
    throw std::move(error).in_dataset(name);
  }
}

// The shape comes from the dataset itself, so the feature count matches by construction; label
// length, margin length and the objective's checks can still fail.
void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain) {
  validate_dataset(loss, dtrain, DatasetShape{dtrain.n_targets(), dtrain.n_cols(), loss.n_outputs()}, "dtrain");
}

void validate_constraints(const config::TrainingParams& params, std::size_t n_features) {
  // A shorter list passes: 3 entries for 10 features are accepted, 11 are not.
  if (params.monotone_constraints.size() > n_features) {
    throw LorvaneError::invalid_parameter("monotone_constraints",
                                          "contains more entries than the training matrix has features");
  }
  for (const std::vector<std::uint32_t>& group : params.interaction_constraints) {
    if (group.empty()) {
      throw LorvaneError::invalid_parameter("interaction_constraints", "constraint groups cannot be empty");
    }
    for (std::uint32_t feature : group) {
      // Indices start at 0, so with 10 features 9 is the last one allowed. A feature that appears
      // in several groups is not refused here.
      if (feature >= n_features) throw LorvaneError::feature_index_out_of_bounds(feature, n_features);
    }
  }
}

// Feature weights are tested first for linear and update runs. Boulevard then leaves through its
// own rules, so the later refusal of feature weights covers EBM alone, and the remaining boosters
// return once `ebm()` gives null.
void validate_booster(const RequestView& request, const objective::Loss& loss) {
  const config::TrainingParams& params = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  const bool feature_weights = dtrain.feature_weights().has_value();
  if (params.booster.is(config::BoosterType::Gblinear) && feature_weights) {
    throw LorvaneError::invalid_data("feature_weights", "gblinear does not sample columns");
  }
  if (params.process_type.is_update() && feature_weights) {
    throw LorvaneError::invalid_data("feature_weights", "`process_type=update` does not sample columns");
  }
  if (params.booster.is(config::BoosterType::Boulevard)) {
    validate_boulevard_request(request, loss, "booster = boulevard");
    return;
  }
  const config::EbmParams* ebm = params.booster.ebm();
  if (ebm == nullptr) return;
  if (!request.evals.empty() || request.early_stopping_rounds != 0) {
    throw LorvaneError::invalid_parameter(
        "early_stopping_rounds", ebm_text("eval sets and early stopping are not supported; evaluate the trained model"));
  }
  if (dtrain.n_targets() != 1) {
    throw LorvaneError::invalid_data("labels", ebm_text(format("needs one label column, got {}", dtrain.n_targets())));
  }
  if (loss.n_outputs() != 1) {
    throw LorvaneError::invalid_parameter(
        "objective", ebm_text(format("needs a single-output objective, got `{}`", loss.name())));
  }
  if (dtrain.base_margin()) {
    throw LorvaneError::invalid_data(
        "base_margin",
        ebm_text("base margins are not supported: the terms and their centering assume the intercept alone"));
  }
  // This is the booster's internal early stopping, separate from the request's
  // `early_stopping_rounds`, which was refused above. Query groups without it are accepted.
  if (ebm->early_stopping && dtrain.groups()) {
    throw LorvaneError::invalid_parameter(
        "ebm_early_stopping_rounds",
        ebm_text("early stopping scores each bag's held-out rows, which split the query groups; not supported with "
                 "query groups"));
  }
  if (feature_weights) throw LorvaneError::invalid_data("feature_weights", "`booster = ebm` does not sample columns");
  // Evaluation sets, base margins and multiple outputs are already excluded for EBM, so what this
  // adds are the squared-error and unit-weight rules.
  if (ebm->ebm_boulevard) validate_boulevard_request(request, loss, "ebm_boulevard");
}

// Serves both the Boulevard booster and the EBM option; `context` names the setting at the front
// of each message.
void validate_boulevard_request(const RequestView& request, const objective::Loss& loss, std::string_view context) {
  const data::DMatrix& dtrain = request.dtrain;
  if (request.early_stopping_rounds != 0) {
    throw LorvaneError::invalid_parameter(
        "early_stopping_rounds",
        boulevard_text(context, "the model averages every round, so it cannot stop at a best iteration"));
  }
  if (loss.name() != "reg:squarederror") {
    throw LorvaneError::invalid_parameter(
        "objective", boulevard_text(context, format("supports reg:squarederror only, got `{}`", loss.name())));
  }
  if (dtrain.n_targets() != 1 || loss.n_outputs() != 1) {
    throw LorvaneError::invalid_data(
        "labels", boulevard_text(context, format("needs one label column, got {}", dtrain.n_targets())));
  }
  if (const auto& weights = dtrain.weights()) {
    // Weights may be present as long as each equals exactly 1; 0.5 or NaN is refused.
    if (!std::all_of(weights->begin(), weights->end(), [](float w) { return w == 1.0f; })) {
      throw LorvaneError::invalid_data("weights",
                                       boulevard_text(context, "row weights other than 1 are not supported"));
    }
  }
  if (dtrain.base_margin()) {
    throw LorvaneError::invalid_data("base_margin", boulevard_text(context, "base margins are not supported"))
        .in_dataset("dtrain");
  }
  for (const EvalSet& set : request.evals) {
    if (set.data->base_margin()) {
      throw LorvaneError::invalid_data("base_margin", boulevard_text(context, "base margins are not supported"))
          .in_dataset(set.name);
    }
  }
}

void validate_shrinkage_margins(const RequestView& request) {
  const config::TrainingParams& params = request.params;
  // Posterior sampling counts as shrinkage, because `train_body` derives a rate from the row count
  // for it even when `model_shrink_rate` is unset.
  if (!params.posterior_sampling && !params.model_shrink_rate) return;
  const std::string message = "model shrinkage (`model_shrink_rate`) is not supported with a `base_margin`";
  if (request.dtrain.base_margin()) {
    throw LorvaneError::invalid_data("base_margin", message).in_dataset("dtrain");
  }
  for (const EvalSet& set : request.evals) {
    if (set.data->base_margin()) throw LorvaneError::invalid_data("base_margin", message).in_dataset(set.name);
  }
}

void validate_trained_model(const model::BoostedModel& model) {
  try {
    model.validate_structure();
  } catch (const LorvaneError& error) {
    // A format error contributes its bare message, since it is wrapped in a format error again;
    // other kinds use their display text.
    const std::string& inner = error.kind() == ErrorKind::BadModelFormat ? error.message() : error.display();
    throw LorvaneError::model_format(format("training produced an invalid model: {}", inner));
  }
}

// Runs the request checks without training: the loss is built from the parameters, and with no
// evaluation sets and 0 stopping rounds the rules on those have nothing to refuse.
void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  const objective::LossPtr loss = params.loss(dtrain.n_targets());
  validate_request(RequestView{params, dtrain, {}, 0}, *loss);
}

void check_gradients(const objective::Loss& loss, std::span<const objective::GradPair> pairs) {
  // The largest size_t cannot be a real index, so it marks a chunk without a bad value.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // The first offending cell of each chunk; the first chunk that has one names it.
  const std::vector<std::size_t> firsts =
      parallel::map_chunks(pairs.size(), kGradientCheckChunk, true, [&](std::size_t begin, std::size_t end) {
        // Blocks tested without a branch per pair, then the first one that
        // holds a non-finite value scanned for its pair.
        std::size_t i = begin;
        // With 40 pairs in a chunk, blocks start at 0 and 16 and the last 8 pairs go to the loop
        // below. On a hit i stays at the block's start, so that loop finds the exact pair.
        for (; i + kGradientCheckBlock <= end; i += kGradientCheckBlock) {
          if (any_not_finite(pairs.data() + i)) break;
        }
        for (; i < end; ++i) {
          if (!std::isfinite(pairs[i].grad) || !std::isfinite(pairs[i].hess)) return i;
        }
        return kNone;
      });
  // Results are searched in chunk order, so the lowest bad index is reported whichever chunk
  // finished first.
  const auto found = std::find_if(firsts.begin(), firsts.end(), [](std::size_t i) { return i != kNone; });
  if (found == firsts.end()) return;
  // Guards the division and remainder below against 0 outputs. With k = 3, pair 7 is row 2, output
  // 1.
  const std::size_t k = std::max<std::size_t>(loss.n_outputs(), 1);
  const objective::GradPair& pair = pairs[*found];
  throw LorvaneError::invalid_data(
      "gradients", format("objective `{}` gave a gradient or hessian that is not finite at row {}, output {} "
                          "(gradient {}, hessian {})",
                          loss.name(), *found / k, *found % k, pair.grad, pair.hess));
}

void reject_split_gradient(const objective::Loss& loss, std::size_t round, std::span<const objective::GradPair> pairs) {
  // The returned split gradient is not used; its presence alone is the reason to refuse.
  if (loss.split_gradient(round, pairs)) throw split_gradient_refused();
}

}  // namespace lorvane::training
