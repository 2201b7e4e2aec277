/*
 * Turns a run's parameters and training matrix into the data its trees grow from, then grows
 * single trees on it. `Run::prepare` picks one of three forms by tree method and refuses settings
 * that form does not support. `build_tree` looks up which form is held and runs either the exact
 * builder on sorted columns or the histogram builder on a binned index. For the approximate method
 * that index comes from the run's cell, a group's cell or a call made for the one tree. Concurrent
 * trees meet only in those cells and in the last index kept by `ApproxIndexes`, which a mutex
 * guards.
 */
#include "training/prepare.h"

#include <algorithm>
#include <limits>

#include "error.h"
#include "text.h"
#include "training/train.h"
#include "backend/gpu_hist.h"
#include "tree/hist/cpu.h"

namespace lorvane::training {

namespace {

// Type code 0 counts as not categorical and every other code as categorical. An empty type list
// gives false.
bool any_categorical(const data::DMatrix& dtrain) {
  const std::span<const std::uint8_t> types = dtrain.feature_types();
  return std::any_of(types.begin(), types.end(), [](std::uint8_t t) { return t != 0; });
}

// Needed for the histogram and approximate methods only, as the exact method refuses symmetric
// growth whatever the features are.
void refuse_symmetric_categorical(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  if (params.grow_policy == config::GrowPolicy::Symmetric && any_categorical(dtrain)) {
    throw LorvaneError::invalid_parameter("grow_policy", "`symmetric` growth does not support categorical features");
  }
}

// The processor backend, or none for the GPU, whose backend needs the binned
// index (made after binning by `GpuHistBackend::create`).
std::shared_ptr<tree::hist::HistogramBackend> backend_for(config::Device device) {
  switch (device) {
    case config::Device::Cpu:
      return std::make_shared<tree::hist::CpuBackend>();
    case config::Device::Metal:
      throw LorvaneError::invalid_parameter("device", "`metal` requires building with the `metal` feature on macOS");
    case config::Device::Webgpu:
      return nullptr;
  }
  // Reached only when `device` holds a value that no case above names.
  panic("internal error: entered unreachable code: no such device");
}

}  // namespace

Prepared Run::prepare() const {
  const bool const_hess = loss->const_hess();
  switch (params.tree_method) {
    case config::TreeMethod::Hist:
    case config::TreeMethod::Auto: {
      refuse_symmetric_categorical(params, dtrain);
      // The device is settled before the cuts, so that a refused device costs
      // nothing.
      PreparedHist hist;
      hist.backend = backend_for(params.device);
      data::HistCuts cuts = data::HistCuts::from_dmatrix(dtrain, static_cast<std::size_t>(params.max_bin), cancel);
      hist.index = data::GHistIndex::from_dmatrix(dtrain, std::move(cuts), cancel);
      // A null backend here means the GPU was chosen. It can only be created now, because it is
      // built from the finished index.
      if (!hist.backend) hist.backend = backend::GpuHistBackend::create(hist.index);
      // Without row weights the flag keeps its default of true.
      if (const auto& weights = dtrain.weights()) {
        hist.no_zero_weights = std::none_of(weights->begin(), weights->end(), [](float w) { return w == 0.0f; });
      }
      return Prepared(std::move(hist));
    }
    case config::TreeMethod::Exact:
      // Only a `subsample` below 1.0 is refused; at 1.0 the `gradient_based` setting passes.
      if (params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0) {
        throw LorvaneError::invalid_parameter(
            "sampling_method",
            "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports only `uniform`");
      }
      if (params.grow_policy == config::GrowPolicy::Lossguide) {
        throw LorvaneError::invalid_parameter("grow_policy", "`lossguide` growth requires `tree_method=hist`");
      }
      if (params.grow_policy == config::GrowPolicy::Symmetric) {
        throw LorvaneError::invalid_parameter("grow_policy",
                                              "`symmetric` growth requires `tree_method=hist` or `approx`");
      }
      return Prepared(PreparedExact{tree::builder::SortedColumns::from_dmatrix(dtrain)});
    case config::TreeMethod::Approx: {
      refuse_symmetric_categorical(params, dtrain);
      PreparedApprox approx;
      // Stored because `build_tree` has no access to the loss and chooses the source of its index
      // by this flag.
      approx.const_hess = const_hess;
      approx.cancel = cancel;
      // Row ids must fit 32 bits: with 4294967296 rows the largest id is 4294967295, which still
      // fits. With more rows, or with a constant hessian, `indexes` stays null and `tree_index`
      // falls back to `approx_index`.
      if (!const_hess && dtrain.n_rows() <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        approx.indexes = std::make_shared<const ApproxIndexes>(dtrain, static_cast<std::size_t>(params.max_bin), cancel);
      }
      return Prepared(std::move(approx));
    }
  }
  panic("unknown tree method");
}

namespace {

// A row's weight in the approximate method's sketch: its hessian, times its
// row weight when the matrix has row weights.
std::vector<float> sketch_weights(const data::DMatrix& dtrain, std::span<const objective::GradPair> pairs) {
  const std::size_t n = dtrain.n_rows();
  // More pairs than rows are accepted; those past the last row are ignored.
  LORVANE_ENSURE(pairs.size() >= n, "one gradient pair per training row");
  std::vector<float> row_weights(n);
  if (const auto& weights = dtrain.weights()) {
    // For example, a hessian of 0.5 with a row weight of 2 weighs 1.0 in the sketch.
    for (std::size_t r = 0; r < n; ++r) row_weights[r] = pairs[r].hess * (*weights)[r];
  } else {
    for (std::size_t r = 0; r < n; ++r) row_weights[r] = pairs[r].hess;
  }
  return row_weights;
}

}  // namespace

data::GHistIndex approx_index(std::size_t max_bin, const data::DMatrix& dtrain,
                              std::span<const objective::GradPair> pairs, bool streaming, const Cancellation& cancel) {
  const std::vector<float> row_weights = sketch_weights(dtrain, pairs);
  data::HistCuts cuts = data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, row_weights, streaming, cancel);
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts), cancel);
}

// The value order is built with the parameter `cancel`, not the member: `order_` is declared
// before `cancel_`, so the member does not exist yet at that point.
ApproxIndexes::ApproxIndexes(const data::DMatrix& dtrain, std::size_t max_bin, const Cancellation& cancel)
    : order_(data::ValueOrder::build(dtrain, max_bin, cancel)), cancel_(cancel) {}

// Sketching, comparing and binning all run without the lock, so trees grown at once do not block
// each other for long. The price is that two threads with equal new cuts may both bin the matrix.
std::shared_ptr<const data::GHistIndex> ApproxIndexes::index_for(const data::DMatrix& dtrain,
                                                                 std::span<const objective::GradPair> pairs) const {
  data::HistCuts cuts = data::HistCuts::from_value_order(order_, sketch_weights(dtrain, pairs), cancel_);
  // This copy keeps the index alive while its cuts are compared outside the lock, even if another
  // thread replaces `last_` meanwhile.
  std::shared_ptr<const data::GHistIndex> last;
  {
    const std::lock_guard<ForkSafeMutex> lock(mutex_);
    last = last_;
  }
  // The index is a function of the matrix and the cuts alone.
  if (last != nullptr && last->cuts.identical(cuts)) return last;
  {
    // Let the stale index go before binning, unless a tree still reads it,
    // so that no more indexes are alive at once than without the sharing.
    const std::lock_guard<ForkSafeMutex> lock(mutex_);
    // Another thread may have stored a newer index since the copy was taken; that one must stay.
    if (last_ == last) last_.reset();
  }
  // The local reference has to go too, or the stale index would live on through the binning.
  last.reset();
  auto index = std::make_shared<const data::GHistIndex>(data::GHistIndex::from_dmatrix(dtrain, std::move(cuts), cancel_));
  const std::lock_guard<ForkSafeMutex> lock(mutex_);
  // The last thread to finish decides what later trees can share. Each caller still returns the
  // index made from its own cuts.
  last_ = index;
  return index;
}

std::shared_ptr<const data::GHistIndex> PreparedApprox::tree_index(std::size_t max_bin, const data::DMatrix& dtrain,
                                                                   std::span<const objective::GradPair> pairs) const {
  if (indexes != nullptr) return indexes->index_for(dtrain, pairs);
  return std::make_shared<const data::GHistIndex>(approx_index(max_bin, dtrain, pairs, false, cancel));
}

void Prepared::fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                 std::span<const objective::GradPair> pairs) const {
  const PreparedApprox* prepared = approx();
  LORVANE_ENSURE(prepared != nullptr, "the approximate-index cache of a run without the approximate method");
  // Whichever call comes first, this one or `build_tree`, fixes the index for the whole run. Both
  // must therefore fill the cell with the same arguments, including streaming mode.
  prepared->approx_cell->get_or_fill([&] {
    return std::make_shared<const data::GHistIndex>(
        approx_index(static_cast<std::size_t>(params.max_bin), dtrain, pairs, true, prepared->cancel));
  });
}

tree::builder::GrownTree Prepared::build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                              const SlotGradients& gradients, tree::ColumnSampler& sampler,
                                              const TreeExtras& extras) const {
  if (const PreparedExact* exact = this->exact()) {
    const tree::builder::BuilderConfig config(params);
    std::optional<tree::ReuseSet> reuse;
    // The builder receives its own copy of the set; the caller's set is only updated once the tree
    // is grown.
    if (extras.reuse != nullptr) reuse = *extras.reuse;
    tree::builder::ExactTreeBuilder builder(config, std::move(reuse));
    tree::builder::GrownTree grown = builder.build_inner(exact->columns, dtrain, gradients.pairs, gradients.rows,
                                                         sampler, extras.record_leaf_rows);
    if (extras.reuse != nullptr) extras.reuse->record_tree(grown.first);
    return grown;
  }
  const std::size_t max_bin = static_cast<std::size_t>(params.max_bin);
  const data::GHistIndex* index = nullptr;
  // Owns an index made for this tree alone, so that the plain pointer `index` stays valid until
  // the builder is done. In the other cases the prepared data or the group's cell owns it.
  std::shared_ptr<const data::GHistIndex> own_index;
  std::shared_ptr<tree::hist::HistogramBackend> backend;
  std::shared_ptr<tree::builder::HistogramPool> pool;
  if (const PreparedHist* hist = this->hist()) {
    index = &hist->index;
    backend = hist->backend;
    pool = hist->pool;
  } else {
    const PreparedApprox& approx = std::get<PreparedApprox>(value_);
    // Tested before the group cell: with a constant hessian one index serves the whole run, so a
    // group cell is left unfilled.
    if (approx.const_hess) {
      index = &approx.approx_cell->get_or_fill([&] {
        return std::make_shared<const data::GHistIndex>(
            approx_index(max_bin, dtrain, gradients.pairs, true, approx.cancel));
      });
    } else if (gradients.group_cell != nullptr) {
      // The first tree to arrive fills the cell from its own pairs, so trees sharing a cell must
      // have the same pairs.
      index = &gradients.group_cell->get_or_fill([&] { return approx.tree_index(max_bin, dtrain, gradients.pairs); });
    } else {
      own_index = approx.tree_index(max_bin, dtrain, gradients.pairs);
      index = own_index.get();
    }
    backend = std::make_shared<tree::hist::CpuBackend>();
  }

  std::unique_ptr<tree::HistReuse> reuse;
  // Has to follow the choice of index, since the reuse data is derived for that index.
  if (extras.reuse != nullptr) reuse = tree::HistReuse::derive(*extras.reuse, *index);
  tree::builder::HistTreeBuilder builder(params, std::move(backend), std::move(reuse), extras.quant_seed);
  // Null for the approximate method, which leaves the builder's pool as constructed.
  if (pool) builder.pool = std::move(pool);
  tree::builder::GrownTree grown =
      builder.build_inner(*index, gradients.pairs, gradients.rows, sampler, extras.record_leaf_rows);
  // Empties the leaf list here, so a caller that did not ask for it gets none whatever the builder
  // returned.
  if (!extras.record_leaf_rows) grown.second.clear();
  if (extras.reuse != nullptr) extras.reuse->record_tree(grown.first);
  return grown;
}

}  // namespace lorvane::training
