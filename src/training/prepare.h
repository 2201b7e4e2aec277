// The training data in the form a run's tree method grows trees from, and the
// growth of any one tree of the run on it.
//
// Life cycle, for one run:
//   1. `Run::prepare` (train.h) builds the `Prepared` data once, before the
//      margin caches and the first round: cuts, a binned index and the
//      histogram backend for "hist" and "auto"; the pre-sorted columns for
//      "exact"; for "approx" an empty cell for a binned index built later from
//      the gradients' hessians. The sketches and binnings stop early with
//      `Cancelled` once the run's cancellation is requested.
//   2. Every tree of the run is grown by `Prepared::build_tree`, possibly from
//      several pool threads at once; the prepared data is read-only then, apart
//      from the once-filled approximate-index cells.
//   3. Dropped when the run ends.
// An approximate index lives in a once-filled cell: per run when the loss has
// a constant hessian, per output group and round when a group has several
// parallel trees (`IndexCell` handed in by the caller), otherwise per tree.
// When the hessian varies, every such index comes from the run's
// `ApproxIndexes`, which sorts the columns once and hands out the last index
// again when a tree's cuts come out the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/quantile.h"
#include "fork_gate.h"
#include "objective/grad_pair.h"
#include "parallel.h"
#include "tree/builder/exact.h"
#include "tree/builder/hist/builder.h"
#include "tree/hist/backend.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace lorvane::training {

// A binned index filled by the first caller that needs it; callers arriving
// meanwhile wait, and every caller then reads the same index.
class IndexCell {
 public:
  // The index, the one `fill()` gives on the first call.
  template <class Fill>
  const data::GHistIndex& get_or_fill(Fill&& fill);
  bool is_filled() const { return index_ != nullptr; }

 private:
  std::once_flag once_;
  std::shared_ptr<const data::GHistIndex> index_;
};

// The approximate method's indexes when the loss's hessian varies, made for
// one run and shared by the trees grown at once. The matrix's value order is
// made once, so a tree's cuts need neither a column view nor a sort; a tree
// whose cuts come out identical to the last index's (indicator columns, and
// other columns of few values, whose cuts no hessian moves) shares that index
// instead of binning the matrix again. Every index equals
// `approx_index(max_bin, dtrain, pairs, false)` for the tree's pairs.
class ApproxIndexes {
 public:
  // Throws `Cancelled` once `cancel` is requested.
  ApproxIndexes(const data::DMatrix& dtrain, std::size_t max_bin, const Cancellation& cancel);

  // The index for one tree's pairs (one per training row of `dtrain`, the
  // matrix this was made for).
  std::shared_ptr<const data::GHistIndex> index_for(const data::DMatrix& dtrain,
                                                    std::span<const objective::GradPair> pairs) const;

 private:
  data::ValueOrder order_;
  Cancellation cancel_;
  // Brief: held only to read or replace `last_`.
  mutable ForkSafeMutex mutex_{fork_gate::LockUse::Brief};
  mutable std::shared_ptr<const data::GHistIndex> last_;
};

// What one scalar tree is grown from.
struct SlotGradients {
  std::span<const objective::GradPair> pairs;  // one output's pair for every training row
  std::span<const std::uint32_t> rows;         // the rows the tree uses
  IndexCell* group_cell = nullptr;             // the group's approximate index, when shared
};

// Per-tree extras of `build_tree`.
struct TreeExtras {
  tree::ReuseSet* reuse = nullptr;  // recorded into after the tree is grown
  std::uint64_t quant_seed = 0;
  bool record_leaf_rows = false;
};

struct PreparedHist {
  data::GHistIndex index;
  std::shared_ptr<tree::hist::HistogramBackend> backend;
  // Node histogram buffers, reused from one tree to the next.
  std::shared_ptr<tree::builder::HistogramPool> pool = std::make_shared<tree::builder::HistogramPool>();
  bool no_zero_weights = true;  // no row weight equals 0
};

struct PreparedExact {
  tree::builder::SortedColumns columns;
};

struct PreparedApprox {
  std::unique_ptr<IndexCell> approx_cell = std::make_unique<IndexCell>();
  bool const_hess = false;
  Cancellation cancel;  // the run's, for every approximate index it builds
  // Without a constant hessian (and with row ids that fit 32 bits): where
  // every per-tree and per-group index comes from.
  std::shared_ptr<const ApproxIndexes> indexes;

  // The sorted-mode index for one tree's (or one group's) pairs.
  std::shared_ptr<const data::GHistIndex> tree_index(std::size_t max_bin, const data::DMatrix& dtrain,
                                                     std::span<const objective::GradPair> pairs) const;
};

class Prepared {
 public:
  explicit Prepared(PreparedHist hist) : value_(std::move(hist)) {}
  explicit Prepared(PreparedApprox approx) : value_(std::move(approx)) {}
  explicit Prepared(PreparedExact exact) : value_(std::move(exact)) {}

  const PreparedHist* hist() const { return std::get_if<PreparedHist>(&value_); }
  const PreparedApprox* approx() const { return std::get_if<PreparedApprox>(&value_); }
  const PreparedExact* exact() const { return std::get_if<PreparedExact>(&value_); }

  // Grows one tree; the leaf list is empty unless `extras.record_leaf_rows`.
  tree::builder::GrownTree build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                      const SlotGradients& gradients, tree::ColumnSampler& sampler,
                                      const TreeExtras& extras) const;

  // Fills the run's approximate-index cell (constant hessians) from `pairs`
  // unless it is filled already.
  void fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const objective::GradPair> pairs) const;

 private:
  std::variant<PreparedHist, PreparedApprox, PreparedExact> value_;
};

// The binned index of `dtrain` under cuts sketched with each row weighing its
// pair's hessian (times its row weight). Throws `Cancelled` once `cancel` is
// requested.
data::GHistIndex approx_index(std::size_t max_bin, const data::DMatrix& dtrain,
                              std::span<const objective::GradPair> pairs, bool streaming,
                              const Cancellation& cancel = {});

template <class Fill>
const data::GHistIndex& IndexCell::get_or_fill(Fill&& fill) {
  // Isolated: a thread waiting here must not pick up another task that waits
  // on the same cell.
  std::call_once(once_, [&] { parallel::isolated([&] { index_ = fill(); }); });
  return *index_;
}

}  // namespace lorvane::training
