#include "training/online/update.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "data/ghist.h"
#include "training/margins.h"
#include "training/walk.h"
#include "tree/builder/hist/builder.h"
#include "tree/builder/online.h"
#include "tree/builder/shared.h"
#include "tree/hist/cpu.h"
#include "tree/sampler.h"

namespace lorvane::training::online {

namespace {

constexpr std::size_t kGradientChunk = 16;

struct WorkItem {
  std::size_t old_node = 0;
  tree::NodeId new_node = 0;
  std::size_t depth = 0;
  std::vector<const Delta*> deltas;
};

// The state of one update that outlives a single tree.
struct UpdateState {
  const Incremental& in;
  Cache& cache;
  CacheJournal& journal;
  const tree::builder::BuilderConfig config;
  const float eta;
  const objective::LossPtr loss;
  std::optional<data::DMatrix> deleted_rows;
  std::vector<std::size_t> deleted_ids;         // ascending rows of the old data
  std::vector<std::optional<std::size_t>> source;  // per new row: its old row, none when added
  std::vector<std::uint8_t> refreshed;          // per new row
  std::vector<std::size_t> refreshed_rows;      // the rows flagged in `refreshed`, ascending
  std::vector<float> margins;                   // per new row; current only where refreshed
  std::optional<data::GHistIndex> index;        // of the new data, built on first regrowth
  UpdateReport report;

  std::span<const std::uint32_t> bins_of_new_row(std::size_t row) {
    std::optional<std::vector<std::uint32_t>>& bins = journal.new_bins[row];
    if (!bins) bins.emplace(row_bins(cache.cuts, in.new_data, row));
    return *bins;
  }

  UpdateState(const Incremental& incremental, Cache& cache_, CacheJournal& journal_)
      : in(incremental),
        cache(cache_),
        journal(journal_),
        config(incremental.params),
        eta(static_cast<float>(incremental.params.eta)),
        loss(incremental.params.loss(1)) {}

  const data::GHistIndex& binned() {
    if (!index) index.emplace(data::GHistIndex::from_dmatrix(in.new_data, cache.cuts.clone()));
    return *index;
  }

  // The leaf value of sums (G, H), eta included.
  float leaf_value(const tree::GradStats& sum) const {
    const tree::SplitRegularisers& p = config.regularisers;
    if (!(sum.hess > 0.0) || sum.hess < p.min_child_weight) return 0.0f;
    return tree::to_f32(tree::capped_weight(p, sum.grad, sum.hess)) * eta;
  }
};

// The gradients of the refreshed rows at their margins, computed per run of
// 16-row chunks that hold a refreshed row (the last chunk also holding the
// remainder), one call per run; `at(r)` reads row r's pair.
struct FreshGradients {
  std::vector<objective::GradPair> pairs;
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // (first row, offset in `pairs`)

  const objective::GradPair& at(std::size_t row) const {
    const auto run = std::upper_bound(runs.begin(), runs.end(), std::pair{row, std::size_t(-1)}) - 1;
    return pairs[run->second + (row - run->first)];
  }
};

FreshGradients tree_gradients(UpdateState& state) {
  const data::DMatrix& data = state.in.new_data;
  const std::size_t n = data.n_rows();
  const std::span<const float> labels = *data.labels();
  const std::size_t chunks = std::max<std::size_t>(1, n / kGradientChunk);
  auto chunk_end = [&](std::size_t k) { return k + 1 == chunks ? n : (k + 1) * kGradientChunk; };
  auto chunk_of = [&](std::size_t row) { return std::min(row / kGradientChunk, chunks - 1); };
  FreshGradients fresh;
  const std::vector<std::size_t>& rows = state.refreshed_rows;
  for (std::size_t i = 0; i < rows.size();) {
    // The run of chunks from the next refreshed row's: it goes on while the
    // following chunk holds a refreshed row too.
    const std::size_t k = chunk_of(rows[i]);
    std::size_t last = k;
    while (i < rows.size() && chunk_of(rows[i]) <= last + 1) last = chunk_of(rows[i++]);
    const std::size_t begin = k * kGradientChunk;
    const std::size_t end = chunk_end(last);
    const std::size_t offset = fresh.pairs.size();
    fresh.runs.emplace_back(begin, offset);
    fresh.pairs.resize(offset + (end - begin));
    state.loss->gradient(std::span<const float>(state.margins).subspan(begin, end - begin),
                         labels.subspan(begin, end - begin), std::nullopt,
                         std::span<objective::GradPair>(fresh.pairs).subspan(offset, end - begin));
  }
  return fresh;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Adds the edit's deltas to `node` in order, journalling every bin whose
// addition the reverse subtraction would not undo exactly.
void apply_deltas(NodeCache& node, CacheJournal::NodeEdit& edit, std::vector<CacheJournal::KeptBin>& kept) {
  tree::GradStats* hist = node.hist.data();
  // The deltas reach bins all over the histogram, which the ranking then reads
  // whole: fetching it in order first turns scattered misses into a stream.
  const std::size_t bytes = node.hist.size() * sizeof(tree::GradStats);
  for (std::size_t offset = 0; offset < bytes; offset += 64)
    __builtin_prefetch(reinterpret_cast<const char*>(hist) + offset, 1, 3);
  std::size_t applied = edit.applied;
  for (const Delta* delta : edit.deltas) {
    const tree::GradStats change{delta->grad, delta->hess};
    node.sum += change;
    for (const std::uint32_t bin : delta->bins) {
      tree::GradStats& cell = hist[bin];
      tree::GradStats after = cell;
      after += change;
      tree::GradStats back = after;
      back -= change;
      if (!same_bits(back.grad, cell.grad) || !same_bits(back.hess, cell.hess)) {
        edit.applied = applied;  // the journal stays exact if the push fails
        kept.push_back({applied, cell});
      }
      cell = after;
      ++applied;
    }
  }
  edit.applied = applied;
}

// Undoes the bin additions of `edit` on `node`, last first.
void undo_deltas(NodeCache& node, const CacheJournal::NodeEdit& edit, std::span<const CacheJournal::KeptBin> kept) {
  std::size_t k = 0;
  std::size_t done = 0;  // additions of the deltas before k
  while (k < edit.deltas.size() && done + edit.deltas[k]->bins.size() <= edit.applied)
    done += edit.deltas[k++]->bins.size();
  tree::GradStats* hist = node.hist.data();
  std::size_t addition = edit.applied;
  std::size_t next_kept = kept.size();
  auto undo = [&](const Delta& delta, std::size_t bins) {
    const tree::GradStats change{delta.grad, delta.hess};
    for (std::size_t j = bins; j-- > 0;) {
      --addition;
      tree::GradStats& cell = hist[delta.bins[j]];
      if (next_kept > 0 && kept[next_kept - 1].addition == addition)
        cell = kept[--next_kept].old;
      else
        cell -= change;
    }
  };
  if (k < edit.deltas.size()) undo(*edit.deltas[k], edit.applied - done);
  while (k-- > 0) undo(*edit.deltas[k], edit.deltas[k]->bins.size());
}

// Processes one tree; returns the new tree and the rows its regrowths recorded.
tree::RegTree update_tree(UpdateState& state, std::size_t t, std::vector<std::size_t>& regrown_rows) {
  const Incremental& in = state.in;
  const data::HistCuts& cuts = state.cache.cuts;
  const std::size_t total_bins = cuts.total_bins();
  const tree::RegTree& old_tree = in.model.trees()[t];
  TreeCache& entry = state.cache.tree_caches[t];
  CacheJournal::TreeEdit& edit = state.journal.trees.emplace_back();
  // Each old node is carried over or edited at most once: these never grow.
  edit.moves.reserve(old_tree.nodes.size());
  edit.edits.reserve(old_tree.nodes.size());
  edit.old_nodes = std::move(entry.nodes);
  std::vector<NodeCache>& old_nodes = edit.old_nodes;

  // The tree's pairs, rewritten in place for the rows of the new data. All
  // that can fail comes first: the old pairs the rewrite overwrites, the
  // gradients of the refreshed rows and the room for the added rows.
  const std::size_t n = in.new_data.n_rows();
  const std::size_t kept_rows = state.journal.kept_source.size();
  std::vector<objective::GradPair>& pairs = entry.gpairs;
  edit.old_size = pairs.size();
  edit.deleted_pairs.reserve(state.deleted_ids.size());
  for (const std::size_t id : state.deleted_ids) edit.deleted_pairs.push_back(pairs[id]);
  for (const std::size_t r : state.refreshed_rows)
    if (r < kept_rows) edit.overwritten.emplace_back(r, pairs[*state.source[r]]);
  const FreshGradients fresh = tree_gradients(state);
  pairs.reserve(n);
  edit.pairs_rewritten = true;
  if (!state.deleted_ids.empty())
    for (std::size_t r = 0; r < kept_rows; ++r) pairs[r] = pairs[state.journal.kept_source[r]];
  pairs.resize(n);
  for (const std::size_t r : state.refreshed_rows) pairs[r] = fresh.at(r);
  const std::vector<objective::GradPair>& new_pairs = pairs;

  std::vector<Delta>& deltas = edit.deltas;
  for (std::size_t k = 0; k < state.deleted_ids.size(); ++k) {
    const objective::GradPair& pair = edit.deleted_pairs[k];
    deltas.push_back({state.journal.deleted_bins[k], k, -static_cast<double>(pair.grad),
                      -static_cast<double>(pair.hess), true});
  }
  std::size_t next_overwritten = 0;
  for (const std::size_t r : state.refreshed_rows) {
    double grad = static_cast<double>(new_pairs[r].grad);
    double hess = static_cast<double>(new_pairs[r].hess);
    if (state.source[r]) {
      const objective::GradPair& old = edit.overwritten[next_overwritten++].second;
      grad -= static_cast<double>(old.grad);
      hess -= static_cast<double>(old.hess);
    }
    deltas.push_back({state.bins_of_new_row(r), r, grad, hess, false});
  }

  tree::RegTree tree;
  std::vector<NodeCache>& new_nodes = edit.new_nodes;
  new_nodes.resize(1);
  std::deque<WorkItem> queue;
  {
    WorkItem root;
    root.deltas.reserve(deltas.size());
    for (const Delta& delta : deltas) root.deltas.push_back(&delta);
    queue.push_back(std::move(root));
  }
  while (!queue.empty()) {
    WorkItem item = std::move(queue.front());
    queue.pop_front();
    const tree::Node& old_node = old_tree.nodes[item.old_node];
    NodeCache& node_cache = old_nodes[item.old_node];
    const auto n = static_cast<std::size_t>(item.new_node);

    if (old_node.is_leaf()) {
      if (!item.deltas.empty()) {
        edit.edits.push_back({item.old_node, node_cache.sum, false, {}, 0, edit.kept.size()});
        for (const Delta* delta : item.deltas) {
          node_cache.sum.grad += delta->grad;
          node_cache.sum.hess += delta->hess;
        }
      }
      tree::Node& leaf = tree.nodes[n];
      leaf.sum_hess = tree::to_f32(node_cache.sum.hess);
      leaf.leaf_value = item.deltas.empty() ? old_node.leaf_value : state.leaf_value(node_cache.sum);
      new_nodes[n] = std::move(node_cache);
      edit.moves.emplace_back(n, item.old_node);
      ++state.report.kept;
      continue;
    }

    float gain = old_node.split_gain;
    bool keep = true;
    const std::vector<const Delta*>* routed = &item.deltas;
    if (!item.deltas.empty()) {
      CacheJournal::NodeEdit& node_edit = edit.edits.emplace_back();
      node_edit.node = item.old_node;
      node_edit.old_sum = node_cache.sum;
      node_edit.first_kept = edit.kept.size();
      node_edit.deltas = std::move(item.deltas);
      routed = &node_edit.deltas;
      if (node_cache.hist.empty()) {
        node_cache.hist.assign(total_bins, tree::GradStats{});
        node_edit.allocated = true;
      }
      apply_deltas(node_cache, node_edit, edit.kept);
      const tree::builder::SplitRanking ranking = tree::builder::rank_current_split(
          cuts, node_cache.hist, node_cache.sum, state.config.regularisers, state.cache.no_missing,
          {old_node.split_feature, old_node.split_cond, old_node.default_left}, state.cache.tolerance);
      keep = ranking.within && static_cast<double>(*ranking.current_gain) >= in.params.gamma;
      if (ranking.current_gain) gain = *ranking.current_gain;
    }

    if (keep) {
      const auto [left, right] = tree.expand(
          item.new_node, tree::SplitSpec::numeric(old_node.split_feature, old_node.default_left, old_node.split_cond),
          0.0f, 0.0f, 0.0f, 0.0f);
      tree::Node& kept = tree.nodes[n];
      kept.sum_hess = tree::to_f32(node_cache.sum.hess);
      kept.split_gain = gain;
      kept.leaf_value = old_node.leaf_value;  // an internal node's value is not read by prediction
      WorkItem to_left{static_cast<std::size_t>(old_node.left), left, item.depth + 1, {}};
      WorkItem to_right{static_cast<std::size_t>(old_node.right), right, item.depth + 1, {}};
      for (const Delta* delta : *routed) {
        const data::DMatrix& source = delta->from_deleted ? *state.deleted_rows : in.new_data;
        const bool goes_left =
            tree::goes_left(old_tree.categories, old_node, RowCells(source, delta->row)(old_node.split_feature));
        (goes_left ? to_left : to_right).deltas.push_back(delta);
      }
      new_nodes.resize(tree.nodes.size());
      new_nodes[n] = std::move(node_cache);
      edit.moves.emplace_back(n, item.old_node);
      queue.push_back(std::move(to_left));
      queue.push_back(std::move(to_right));
      ++state.report.kept;
      continue;
    }

    // Regrow the subtree of n on the rows that reach it now. The old node's
    // corrected statistics stay behind in the journal with those below it.
    const data::GHistIndex& index = state.binned();
    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < in.new_data.n_rows(); ++r)
      if (leaf_of_row(tree, in.new_data, r) == n) rows.push_back(static_cast<std::uint32_t>(r));
    config::TrainingParams shallower = in.params;
    shallower.max_depth = in.params.max_depth > item.depth ? in.params.max_depth - item.depth : 0;
    tree::ColumnSampler sampler(in.new_data.n_cols(), std::nullopt, in.params.seed, 1.0, 1.0, 1.0);
    const tree::builder::HistTreeBuilder builder(shallower, std::make_shared<tree::hist::CpuBackend>(), nullptr, 0);
    const tree::builder::GrownTree grown = builder.build_inner(index, new_pairs, rows, sampler, false);
    const std::size_t before = tree.nodes.size();
    graft(tree, item.new_node, grown.first, state.eta);
    new_nodes.resize(tree.nodes.size());
    new_nodes[n] = NodeCache{};
    for (std::size_t k = before; k < new_nodes.size(); ++k) new_nodes[k] = NodeCache{};
    index.bins.visit([&](const auto& ids) {
      std::vector<std::uint32_t> row_ids;
      for (const std::uint32_t row : rows) {
        const tree::GradStats pair{static_cast<double>(new_pairs[row].grad),
                                   static_cast<double>(new_pairs[row].hess)};
        row_ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(index.row_ptr[row]),
                       ids.begin() + static_cast<std::ptrdiff_t>(index.row_ptr[row + 1]));
        const RowCells cells(in.new_data, row);
        std::size_t id = n;
        for (;;) {
          const tree::Node& node = tree.nodes[id];
          if (node.is_leaf()) {
            new_nodes[id].sum.grad += pair.grad;
            new_nodes[id].sum.hess += pair.hess;
            break;
          }
          add_to_node(new_nodes[id], pair, row_ids, total_bins);
          id = static_cast<std::size_t>(
              tree::goes_left(tree.categories, node, cells(node.split_feature)) ? node.left : node.right);
        }
      }
    });
    regrown_rows.insert(regrown_rows.end(), rows.begin(), rows.end());
    ++state.report.regrown;
  }

  entry.nodes = std::move(new_nodes);
  edit.stored = true;
  return tree;
}

}  // namespace

void graft(tree::RegTree& tree, tree::NodeId at, const tree::RegTree& subtree, float eta) {
  // (subtree node, target node) pairs; the subtree's depth is bounded by max_depth.
  std::vector<std::pair<std::size_t, tree::NodeId>> stack{{0, at}};
  while (!stack.empty()) {
    const auto [from, to] = stack.back();
    stack.pop_back();
    const tree::Node& source = subtree.nodes[from];
    tree.nodes[static_cast<std::size_t>(to)].sum_hess = source.sum_hess;
    if (source.is_leaf()) {
      tree.nodes[static_cast<std::size_t>(to)].leaf_value = source.leaf_value * eta;
      continue;
    }
    // Internal nodes keep their unscaled values, as grown trees do.
    const tree::Node& left_source = subtree.nodes[static_cast<std::size_t>(source.left)];
    const tree::Node& right_source = subtree.nodes[static_cast<std::size_t>(source.right)];
    const auto [left, right] = tree.expand(
        to, tree::SplitSpec::numeric(source.split_feature, source.default_left, source.split_cond),
        left_source.leaf_value, left_source.sum_hess, right_source.leaf_value, right_source.sum_hess);
    tree.nodes[static_cast<std::size_t>(to)].split_gain = source.split_gain;
    stack.emplace_back(static_cast<std::size_t>(source.right), right);
    stack.emplace_back(static_cast<std::size_t>(source.left), left);
  }
}

void CacheJournal::roll_back(Cache& cache) noexcept {
  if (!started) return;
  cache.no_missing = no_missing;
  for (std::size_t t = trees.size(); t-- > 0;) {
    TreeEdit& edit = trees[t];
    TreeCache& entry = cache.tree_caches[t];
    if (edit.stored) edit.new_nodes = std::move(entry.nodes);
    for (const auto& [to, from] : edit.moves) edit.old_nodes[from] = std::move(edit.new_nodes[to]);
    for (std::size_t e = edit.edits.size(); e-- > 0;) {
      const NodeEdit& node_edit = edit.edits[e];
      NodeCache& node = edit.old_nodes[node_edit.node];
      node.sum = node_edit.old_sum;
      if (node_edit.allocated) {
        std::vector<tree::GradStats>().swap(node.hist);
        continue;
      }
      const std::size_t end = e + 1 < edit.edits.size() ? edit.edits[e + 1].first_kept : edit.kept.size();
      undo_deltas(node, node_edit,
                  std::span<const KeptBin>(edit.kept).subspan(node_edit.first_kept, end - node_edit.first_kept));
    }
    entry.nodes = std::move(edit.old_nodes);
    if (edit.pairs_rewritten) {
      // Back to the old rows: refreshed rows first, then the kept rows moved
      // up (last first, as each moves to a row at or above its own), then the
      // deleted rows. The vector shrinks or grows within its capacity.
      std::vector<objective::GradPair>& pairs = entry.gpairs;
      for (const auto& [row, old] : edit.overwritten) pairs[row] = old;
      pairs.resize(edit.old_size);
      if (!deleted_ids.empty())
        for (std::size_t r = kept_source.size(); r-- > 0;) pairs[kept_source[r]] = pairs[r];
      for (std::size_t k = 0; k < deleted_ids.size(); ++k) pairs[deleted_ids[k]] = edit.deleted_pairs[k];
    }
  }
  trees.clear();
  started = false;
}

Incremental::Result Incremental::run(Cache& cache, const RoundHook& hook, CacheJournal& journal) const {
  journal.trees.reserve(model.num_trees());
  journal.no_missing = cache.no_missing;
  journal.started = true;
  UpdateState state(*this, cache, journal);
  for (std::size_t r = 0; r < old_data.n_rows(); ++r)
    if (deleted[r] != 0) state.deleted_ids.push_back(r);
  journal.deleted_ids = state.deleted_ids;
  if (!state.deleted_ids.empty()) {
    state.deleted_rows.emplace(old_data.select_rows(state.deleted_ids));
    for (std::size_t k = 0; k < state.deleted_ids.size(); ++k)
      journal.deleted_bins.push_back(row_bins(cache.cuts, *state.deleted_rows, k));
  }

  const std::size_t n = new_data.n_rows();
  state.source.resize(n);
  journal.new_bins.resize(n);
  state.refreshed.assign(n, 0);
  std::size_t kept_rows = 0;
  journal.kept_source.reserve(old_data.n_rows() - state.deleted_ids.size());
  for (std::size_t r = 0; r < old_data.n_rows(); ++r)
    if (deleted[r] == 0) {
      journal.kept_source.push_back(r);
      state.source[kept_rows++] = r;
    }
  for (std::size_t r = kept_rows; r < n; ++r) {
    state.refreshed[r] = 1;
    state.refreshed_rows.push_back(r);
  }
  state.margins.assign(n, model.base_score.front());

  for (std::size_t r = kept_rows; r < n && cache.no_missing; ++r) {
    std::size_t present = 0;
    new_data.for_each_in_row(r, [&](std::size_t, float) { ++present; });
    if (present < new_data.n_cols()) cache.no_missing = false;
  }

  Result result;
  result.trees.reserve(model.num_trees());
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    std::vector<std::size_t> regrown_rows;
    tree::RegTree tree = update_tree(state, t, regrown_rows);
    for (const std::size_t r : state.refreshed_rows) state.margins[r] += tree_output(tree, new_data, r);
    result.trees.push_back(std::move(tree));
    std::sort(regrown_rows.begin(), regrown_rows.end());
    const std::size_t before = state.refreshed_rows.size();
    for (const std::size_t r : regrown_rows) {
      if (state.refreshed[r]) continue;
      state.refreshed[r] = 1;
      state.refreshed_rows.push_back(r);
      float margin = model.base_score.front();
      for (const tree::RegTree& updated : result.trees) margin += tree_output(updated, new_data, r);
      state.margins[r] = margin;
    }
    std::inplace_merge(state.refreshed_rows.begin(), state.refreshed_rows.begin() + static_cast<std::ptrdiff_t>(before),
                       state.refreshed_rows.end());
    const EvalHistory* no_names = nullptr;
    if (hook && hook(RoundEval{{}, t, no_names}) == RoundControl::Stop) throw interrupted();
  }
  state.report.refreshed = state.refreshed_rows.size();
  result.report = state.report;
  return result;
}

}  // namespace lorvane::training::online
