#include "training/online/update.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked.h"
#include "data/ghist.h"
#include "error.h"
#include "parallel.h"
#include "training/margins.h"
#include "training/walk.h"
#include "tree/builder/hist/builder.h"
#include "tree/builder/online.h"
#include "tree/builder/shared.h"
#include "tree/hist/cpu.h"
#include "tree/hist/walk.h"
#include "tree/sampler.h"

namespace lorvane::training::online {

namespace {

constexpr std::size_t kGradientChunk = 16;
// Row chunks of the parallel passes over rows.
constexpr std::size_t kRowGrain = 4096;
// A node's histogram is corrected in ranges of whole features of at most
// this many bins (32 KiB), each range's cells staying in the core's cache.
constexpr std::size_t kBinsPerRange = 2048;
// The changed rows' leaves are found for as many trees at once as keep their
// table within this many entries (16 MiB).
constexpr std::size_t kFixedLeavesBudget = std::size_t{1} << 22;
// No leaf known (a row below a regrown node).
constexpr std::uint32_t kNoLeaf = ~std::uint32_t{0};

struct WorkItem {
  std::size_t old_node = 0;
  tree::NodeId new_node = 0;
  std::size_t depth = 0;
};

// The sorted global bins of a row, and whether they hold one bin per feature
// in feature order (a row with every feature present).
struct RowBins {
  std::vector<std::uint32_t> bins;
  bool one_per_feature = false;
};

RowBins sorted_row_bins(const data::HistCuts& cuts, const data::DMatrix& data, std::size_t row) {
  RowBins out{row_bins(cuts, data, row), false};
  if (!std::is_sorted(out.bins.begin(), out.bins.end())) std::sort(out.bins.begin(), out.bins.end());
  if (out.bins.size() == cuts.n_features) {
    out.one_per_feature = true;
    for (std::size_t f = 0; f < cuts.n_features && out.one_per_feature; ++f)
      out.one_per_feature = cuts.ptrs[f] <= out.bins[f] && out.bins[f] < cuts.ptrs[f + 1];
  }
  return out;
}

// The state of one update that outlives a single tree.
struct UpdateState {
  const Incremental& in;
  Cache& cache;
  CacheJournal& journal;
  const tree::builder::BuilderConfig config;
  const float eta;
  const objective::LossPtr loss;
  std::optional<data::DMatrix> deleted_rows;
  std::vector<std::size_t> deleted_ids;            // ascending rows of the old data
  std::vector<std::uint8_t> deleted_one_per_feature;  // per deleted row
  std::vector<std::uint8_t> new_one_per_feature;      // per new row, once its bins are memoized
  std::vector<std::uint8_t> refreshed;             // per new row
  std::vector<std::size_t> refreshed_rows;         // the rows flagged in `refreshed`, ascending
  std::vector<float> margins;                      // per new row; current only where refreshed
  std::optional<data::GHistIndex> index;           // of the new data, built for the first large regrowth
  // For the trees [fixed_first, fixed_first + fixed_trees), the leaf of the
  // old tree each deleted row reaches, then each added row.
  std::vector<std::uint32_t> fixed_leaves;
  std::size_t fixed_first = 0;
  std::size_t fixed_trees = 0;
  std::size_t fixed_per_tree = 0;
  UpdateReport report;

  UpdateState(const Incremental& incremental, Cache& cache_, CacheJournal& journal_)
      : in(incremental),
        cache(cache_),
        journal(journal_),
        config(incremental.params),
        eta(static_cast<float>(incremental.params.eta)),
        loss(incremental.params.loss(1)) {}

  std::size_t kept_rows() const { return journal.kept_source.size(); }

  // The leaf of the old tree `tree` that the deleted (slot < deleted rows)
  // or added row `slot` reaches. Found for a window of trees at a time, in one
  // parallel pass, the window's table held to `kFixedLeavesBudget` entries.
  std::uint32_t fixed_leaf(std::size_t tree, std::size_t slot) {
    if (tree < fixed_first || tree >= fixed_first + fixed_trees) find_fixed_leaves(tree);
    return fixed_leaves[(tree - fixed_first) * fixed_per_tree + slot];
  }

  void find_fixed_leaves(std::size_t first) {
    const std::size_t deleted = deleted_ids.size();
    const std::size_t added = in.new_data.n_rows() - kept_rows();
    fixed_per_tree = deleted + added;
    fixed_first = first;
    fixed_trees = std::min(in.model.num_trees() - first,
                           std::max<std::size_t>(1, kFixedLeavesBudget / std::max<std::size_t>(fixed_per_tree, 1)));
    fixed_leaves.resize(checked_product("the changed rows' leaves", {fixed_trees, fixed_per_tree}));
    std::vector<tree::TreeCategories> categories(fixed_trees);
    parallel::for_each_index(fixed_trees, 1, true, [&](std::size_t k) {
      categories[k] = tree::TreeCategories(in.model.trees()[first + k]);
    });
    parallel::for_each_index(fixed_leaves.size(), 1024, true, [&](std::size_t i) {
      const std::size_t slot = i % fixed_per_tree;
      const tree::RegTree& old_tree = in.model.trees()[first + i / fixed_per_tree];
      const tree::TreeCategories& sets = categories[i / fixed_per_tree];
      const std::size_t leaf = slot < deleted
                                   ? leaf_of_row(old_tree, sets, *deleted_rows, slot)
                                   : leaf_of_row(old_tree, sets, in.new_data, kept_rows() + (slot - deleted));
      fixed_leaves[i] = static_cast<std::uint32_t>(leaf);
    });
  }

  // Memoizes the bins of `rows` of `data`: binned in parallel, then stored
  // in row order; `keep(i, span, one_per_feature)` records row i's.
  template <class Keep>
  void memoize(const data::DMatrix& data, std::span<const std::size_t> rows, Keep&& keep) {
    struct Part {
      std::vector<std::uint32_t> bins;
      std::vector<std::size_t> ends;
      std::vector<std::uint8_t> one_per_feature;
    };
    const auto parts = parallel::map_chunks(rows.size(), 512, true, [&](std::size_t begin, std::size_t end) {
      Part part;
      for (std::size_t i = begin; i < end; ++i) {
        const RowBins row = sorted_row_bins(cache.cuts, data, rows[i]);
        part.bins.insert(part.bins.end(), row.bins.begin(), row.bins.end());
        part.ends.push_back(part.bins.size());
        part.one_per_feature.push_back(row.one_per_feature ? 1 : 0);
      }
      return part;
    });
    std::size_t i = 0;
    for (const Part& part : parts)
      for (std::size_t k = 0; k < part.ends.size(); ++k, ++i) {
        const std::size_t begin = k == 0 ? 0 : part.ends[k - 1];
        keep(i, journal.store(std::span<const std::uint32_t>(part.bins).subspan(begin, part.ends[k] - begin)),
             part.one_per_feature[k] != 0);
      }
  }

  // Memoizes the bins of the refreshed rows that have none yet.
  void memoize_refreshed_bins() {
    std::vector<std::size_t> missing;
    for (const std::size_t r : refreshed_rows)
      if (journal.new_memoized[r] == 0) missing.push_back(r);
    memoize(in.new_data, missing, [&](std::size_t i, std::span<const std::uint32_t> bins, bool one_per_feature) {
      const std::size_t r = missing[i];
      journal.new_bins[r] = bins;
      new_one_per_feature[r] = one_per_feature ? 1 : 0;
      journal.new_memoized[r] = 1;
    });
  }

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

// The positions in `delta.bins` of the bins of features [first, end).
std::pair<std::size_t, std::size_t> bins_within(const Delta& delta, const data::HistCuts& cuts, std::uint32_t first,
                                                std::uint32_t end) {
  if (delta.one_per_feature) return {first, end};
  const auto begin_at = std::lower_bound(delta.bins.begin(), delta.bins.end(), cuts.ptrs[first]);
  const auto end_at = std::lower_bound(begin_at, delta.bins.end(), cuts.ptrs[end]);
  return {static_cast<std::size_t>(begin_at - delta.bins.begin()), static_cast<std::size_t>(end_at - delta.bins.begin())};
}

// Splits the features into ranges of at most `kBinsPerRange` bins (whole
// features, at least one each).
std::vector<CacheJournal::RangeEdit> plan_ranges(const data::HistCuts& cuts) {
  std::vector<CacheJournal::RangeEdit> out;
  std::uint32_t first = 0;
  while (first < cuts.n_features) {
    std::uint32_t end = first + 1;
    while (end < cuts.n_features && cuts.ptrs[end + 1] - cuts.ptrs[first] <= kBinsPerRange) ++end;
    out.push_back({first, end, 0, {}});
    first = end;
  }
  return out;
}

// Whether the reverse subtraction of `change` from `after` gives back `before`
// bit for bit (compared as bits: -0 and +0 differ, a NaN matches itself).
[[gnu::always_inline]] inline bool undone_exactly(const tree::GradStats& before, const tree::GradStats& after,
                                                  const tree::GradStats& change) {
#if defined(__SSE2__)
  static_assert(sizeof(tree::GradStats) == 2 * sizeof(double) && offsetof(tree::GradStats, hess) == sizeof(double),
                "a cell's two sums are compared as one 16-byte block");
  // Both fields in one comparison of their 16 bytes.
  const __m128d back = _mm_sub_pd(_mm_loadu_pd(&after.grad), _mm_loadu_pd(&change.grad));
  const __m128i equal = _mm_cmpeq_epi32(_mm_castpd_si128(back), _mm_loadu_si128(reinterpret_cast<const __m128i*>(&before)));
  return _mm_movemask_epi8(equal) == 0xFFFF;
#else
  const auto same_bits = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  tree::GradStats back = after;
  back -= change;
  return same_bits(back.grad, before.grad) && same_bits(back.hess, before.hess);
#endif
}

// Adds the edit's deltas to `hist` within the range's features, in delta
// order, journalling every bin whose addition the reverse subtraction would
// not undo exactly. Each cell sees the same additions in the same order
// whatever the ranges, so the sums never depend on them; a range small enough
// to stay in the core's cache keeps the scattered additions cheap.
void apply_range(tree::GradStats* hist, const data::HistCuts& cuts, const CacheJournal::NodeEdit& edit,
                 CacheJournal::RangeEdit& range) {
  if (range.first_feature == range.end_feature) return;
  // The deltas reach bins all over the range, which the ranking then reads
  // whole: fetching it in order first turns scattered misses into a stream.
  const char* const from = reinterpret_cast<const char*>(hist + cuts.ptrs[range.first_feature]);
  const char* const to = reinterpret_cast<const char*>(hist + cuts.ptrs[range.end_feature]);
  for (const char* line = from; line < to; line += 64) __builtin_prefetch(line, 1, 3);
  std::size_t applied = range.applied;
  for (std::size_t d = 0; d < edit.deltas.size(); ++d) {
    const Delta& delta = *edit.deltas[d];
    const tree::GradStats change{delta.grad, delta.hess};
    const auto [begin, end] = bins_within(delta, cuts, range.first_feature, range.end_feature);
    const std::uint32_t* bins = delta.bins.data();
    for (std::size_t j = begin; j < end; ++j) {
      tree::GradStats& cell = hist[bins[j]];
      tree::GradStats after = cell;
      after += change;
      if (!undone_exactly(cell, after, change)) [[unlikely]] {
        range.applied = applied;  // the journal stays exact if the push fails
        range.kept.push_back({static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(j), cell});
      }
      cell = after;
      ++applied;
    }
  }
  range.applied = applied;
}

// Undoes the range's bin additions on `hist`, last first.
void undo_range(tree::GradStats* hist, const data::HistCuts& cuts, const CacheJournal::NodeEdit& edit,
                const CacheJournal::RangeEdit& range) {
  if (range.first_feature == range.end_feature) return;
  // The deltas whose additions were all done, and how many of the next one's.
  std::size_t d = 0;
  std::size_t done = 0;
  std::size_t partial = 0;
  for (; d < edit.deltas.size(); ++d) {
    const auto [begin, end] = bins_within(*edit.deltas[d], cuts, range.first_feature, range.end_feature);
    if (done + (end - begin) > range.applied) {
      partial = range.applied - done;
      break;
    }
    done += end - begin;
  }
  std::size_t next_kept = range.kept.size();
  auto undo = [&](std::size_t k, std::size_t count) {
    const Delta& delta = *edit.deltas[k];
    const tree::GradStats change{delta.grad, delta.hess};
    const std::size_t begin = bins_within(delta, cuts, range.first_feature, range.end_feature).first;
    for (std::size_t j = begin + count; j-- > begin;) {
      tree::GradStats& cell = hist[delta.bins[j]];
      const CacheJournal::KeptBin* kept = next_kept > 0 ? &range.kept[next_kept - 1] : nullptr;
      if (kept != nullptr && kept->delta == k && kept->position == j) {
        cell = kept->old;
        --next_kept;
      } else {
        cell -= change;
      }
    }
  };
  if (d < edit.deltas.size() && partial > 0) undo(d, partial);
  while (d-- > 0) {
    const auto [begin, end] = bins_within(*edit.deltas[d], cuts, range.first_feature, range.end_feature);
    undo(d, end - begin);
  }
}

// Rewrites the tree's cached pairs for the new rows, except the refreshed
// ones: kept rows move down over the deleted ones, added rows get room.
void rewrite_pairs(const CacheJournal& journal, std::size_t n, TreeCache& entry, CacheJournal::TreeEdit& edit) {
  std::vector<objective::GradPair>& pairs = entry.gpairs;
  const std::vector<std::size_t>& deleted = journal.deleted_ids;
  edit.deleted_pairs.reserve(deleted.size());
  pairs.reserve(n);
  for (const std::size_t id : deleted) edit.deleted_pairs.push_back(pairs[id]);
  edit.old_size = pairs.size();
  edit.pairs_rewritten = true;
  if (!deleted.empty()) {
    std::size_t write = deleted.front();
    for (std::size_t k = 0; k < deleted.size(); ++k) {
      const std::size_t begin = deleted[k] + 1;
      const std::size_t end = k + 1 < deleted.size() ? deleted[k + 1] : edit.old_size;
      std::copy(pairs.begin() + static_cast<std::ptrdiff_t>(begin), pairs.begin() + static_cast<std::ptrdiff_t>(end),
                pairs.begin() + static_cast<std::ptrdiff_t>(write));
      write += end - begin;
    }
  }
  pairs.resize(n);
}

// The parent and depth of every node of a tree (the root is its own parent).
struct TreeShape {
  std::vector<std::uint32_t> parent;
  std::vector<std::uint32_t> depth;

  // From the root down: a loaded tree may number a child before its parent.
  explicit TreeShape(const tree::RegTree& tree) : parent(tree.nodes.size(), 0), depth(tree.nodes.size(), 0) {
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      const std::size_t j = stack.back();
      stack.pop_back();
      const tree::Node& node = tree.nodes[j];
      if (node.is_leaf()) continue;
      for (const tree::NodeId child : {node.left, node.right}) {
        parent[static_cast<std::size_t>(child)] = static_cast<std::uint32_t>(j);
        depth[static_cast<std::size_t>(child)] = depth[j] + 1;
        stack.push_back(static_cast<std::size_t>(child));
      }
    }
  }
};

// The rows of the new data that reach each node of an old tree, found from
// every row's leaf: those the deltas' routing found are handed in, the others
// walked at the first question.
class RowsReaching {
 public:
  RowsReaching(const tree::RegTree& tree, const TreeShape& shape, const data::DMatrix& data)
      : tree_(tree), shape_(shape), data_(data) {}

  void know(std::size_t row, std::uint32_t leaf) { known_.emplace_back(row, leaf); }

  // The rows that reach `node`, ascending.
  std::vector<std::uint32_t> operator()(std::size_t node) {
    const std::size_t n = data_.n_rows();
    if (leaves_.size() != n) {
      leaves_.assign(n, kUnknown);
      for (const auto& [row, leaf] : known_) leaves_[row] = leaf;
      const tree::TreeCategories categories(tree_);
      parallel::for_each_index(n, kRowGrain, true, [&](std::size_t r) {
        if (leaves_[r] == kUnknown) leaves_[r] = static_cast<std::uint32_t>(leaf_of_row(tree_, categories, data_, r));
      });
    }
    const std::uint32_t depth = shape_.depth[node];
    const auto parts = parallel::map_chunks(n, kRowGrain, true, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t> found;
      for (std::size_t r = begin; r < end; ++r) {
        std::uint32_t j = leaves_[r];
        while (shape_.depth[j] > depth) j = shape_.parent[j];
        if (j == node) found.push_back(static_cast<std::uint32_t>(r));
      }
      return found;
    });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<std::uint32_t> rows;
    rows.reserve(total);
    for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
  }

 private:
  static constexpr std::uint32_t kUnknown = ~std::uint32_t{0};
  const tree::RegTree& tree_;
  const TreeShape& shape_;
  const data::DMatrix& data_;
  std::vector<std::pair<std::size_t, std::uint32_t>> known_;  // (row, leaf)
  std::vector<std::uint32_t> leaves_;  // per new row, filled at the first question
};

// Regrows the subtree of leaf `n` of `tree` on `rows`, the rows that reach it
// now, and gives its nodes their statistics. The old node's corrected statistics stay
// behind in the journal with those below it.
void regrow(UpdateState& state, tree::RegTree& tree, std::vector<NodeCache>& new_nodes, const WorkItem& item,
            std::span<const objective::GradPair> new_pairs, const std::vector<std::uint32_t>& rows,
            std::vector<std::size_t>& regrown_rows) {
  const Incremental& in = state.in;
  const std::size_t n = static_cast<std::size_t>(item.new_node);
  const std::size_t total_bins = state.cache.cuts.total_bins();
  config::TrainingParams shallower = in.params;
  shallower.max_depth = in.params.max_depth > item.depth ? in.params.max_depth - item.depth : 0;
  tree::ColumnSampler sampler(in.new_data.n_cols(), std::nullopt, in.params.seed, 1.0, 1.0, 1.0);
  const tree::builder::HistTreeBuilder builder(shallower, std::make_shared<tree::hist::CpuBackend>(), nullptr, 0);
  auto grow = [&](const data::GHistIndex& index, const data::DMatrix& data, std::span<const objective::GradPair> pairs,
                  std::span<const std::uint32_t> grown_rows) {
    const tree::builder::GrownTree grown = builder.build_inner(index, pairs, grown_rows, sampler, false);
    const std::size_t before = tree.nodes.size();
    graft(tree, item.new_node, grown.first, state.eta);
    new_nodes.resize(tree.nodes.size());
    new_nodes[n] = NodeCache{};
    for (std::size_t k = before; k < new_nodes.size(); ++k) new_nodes[k] = NodeCache{};
    accumulate_rows(tree, n, grown_rows, index, data, pairs, total_bins, new_nodes);
  };
  if (rows.empty() || rows.size() >= tree::hist::kParallelRows) {
    // The histogram builder picks its summation order for a node this large
    // by the binned data's shape, so the node grows on the whole new data's
    // index, binned once per update.
    grow(state.binned(), in.new_data, new_pairs, rows);
  } else {
    // Smaller nodes are summed row by row in list order whatever the index:
    // only the node's rows are binned, renumbered from 0 in their order.
    const std::vector<std::size_t> picked(rows.begin(), rows.end());
    const data::DMatrix data = in.new_data.select_rows(picked);
    const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, state.cache.cuts.clone());
    std::vector<objective::GradPair> pairs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) pairs[i] = new_pairs[rows[i]];
    std::vector<std::uint32_t> local(rows.size());
    std::iota(local.begin(), local.end(), std::uint32_t{0});
    grow(index, data, pairs, local);
  }
  regrown_rows.insert(regrown_rows.end(), rows.begin(), rows.end());
  ++state.report.regrown;
}

// Lists, per node of the old tree, the deltas whose rows pass through it, in
// delta order: each row's leaf is found in parallel, then its path is the
// chain of parents up to the root. Returns every delta's leaf.
std::vector<std::uint32_t> route_deltas(UpdateState& state, std::size_t t, const TreeShape& shape,
                                        CacheJournal::TreeEdit& edit, RowsReaching& rows_reaching) {
  const tree::RegTree& old_tree = state.in.model.trees()[t];
  const std::size_t nodes = old_tree.nodes.size();
  const std::vector<std::uint32_t>& parent = shape.parent;
  const std::vector<Delta>& deltas = edit.deltas;
  // The deleted and added rows' leaves were found for every tree up front;
  // other refreshed rows are walked here.
  const std::size_t kept_rows = state.kept_rows();
  std::vector<std::uint32_t> leaf(deltas.size());
  std::vector<std::size_t> walked;
  for (std::size_t d = 0; d < deltas.size(); ++d) {
    const Delta& delta = deltas[d];
    if (delta.from_deleted)
      leaf[d] = state.fixed_leaf(t, delta.row);
    else if (delta.row >= kept_rows)
      leaf[d] = state.fixed_leaf(t, state.deleted_ids.size() + (delta.row - kept_rows));
    else
      walked.push_back(d);
  }
  if (!walked.empty()) {
    const tree::TreeCategories categories(old_tree);
    parallel::for_each_index(walked.size(), 256, true, [&](std::size_t i) {
      const std::size_t d = walked[i];
      leaf[d] = static_cast<std::uint32_t>(leaf_of_row(old_tree, categories, state.in.new_data, deltas[d].row));
    });
  }
  for (std::size_t d = 0; d < deltas.size(); ++d)
    if (!deltas[d].from_deleted) rows_reaching.know(deltas[d].row, leaf[d]);
  // Counts, offsets, then the lists filled in delta order.
  std::vector<std::size_t> count(nodes + 1, 0);
  for (const std::uint32_t reached : leaf)
    for (std::uint32_t j = reached;; j = parent[j]) {
      ++count[j + 1];
      if (j == 0) break;
    }
  for (std::size_t j = 0; j < nodes; ++j) count[j + 1] += count[j];
  edit.routed.resize(count[nodes]);
  edit.routed_at.resize(nodes);
  for (std::size_t j = 0; j < nodes; ++j) edit.routed_at[j] = {count[j], count[j]};
  for (std::size_t d = 0; d < deltas.size(); ++d)
    for (std::uint32_t j = leaf[d];; j = parent[j]) {
      edit.routed[edit.routed_at[j].second++] = &deltas[d];
      if (j == 0) break;
    }
  return leaf;
}

// Processes one tree; returns the new tree and the rows its
// regrowths recorded.
tree::RegTree update_tree(UpdateState& state, std::size_t t, std::vector<std::size_t>& regrown_rows,
                          std::vector<std::uint32_t>& refreshed_leaves) {
  const Incremental& in = state.in;
  const data::HistCuts& cuts = state.cache.cuts;
  const tree::RegTree& old_tree = in.model.trees()[t];
  TreeCache& entry = state.cache.tree_caches[t];
  CacheJournal::TreeEdit& edit = state.journal.trees[t];
  // Each old node is carried over or edited at most once: these never grow.
  edit.moves.reserve(old_tree.nodes.size());
  edit.edits.reserve(old_tree.nodes.size());
  edit.old_nodes = std::move(entry.nodes);
  edit.nodes_taken = true;
  std::vector<NodeCache>& old_nodes = edit.old_nodes;

  // The refreshed rows' pairs: the old ones they overwrite are journalled
  // first, then their gradients at the current margins go in.
  const std::size_t kept_rows = state.kept_rows();
  std::vector<objective::GradPair>& pairs = entry.gpairs;
  for (const std::size_t r : state.refreshed_rows)
    if (r < kept_rows) edit.overwritten.emplace_back(r, pairs[r]);
  const FreshGradients fresh = tree_gradients(state);
  for (const std::size_t r : state.refreshed_rows) pairs[r] = fresh.at(r);
  const std::vector<objective::GradPair>& new_pairs = pairs;

  std::vector<Delta>& deltas = edit.deltas;
  deltas.reserve(state.deleted_ids.size() + state.refreshed_rows.size());
  for (std::size_t k = 0; k < state.deleted_ids.size(); ++k) {
    const objective::GradPair& pair = edit.deleted_pairs[k];
    deltas.push_back({state.journal.deleted_bins[k], state.deleted_one_per_feature[k] != 0, k,
                      -static_cast<double>(pair.grad), -static_cast<double>(pair.hess), true});
  }
  std::size_t next_overwritten = 0;
  for (const std::size_t r : state.refreshed_rows) {
    double grad = static_cast<double>(new_pairs[r].grad);
    double hess = static_cast<double>(new_pairs[r].hess);
    if (r < kept_rows) {
      const objective::GradPair& old = edit.overwritten[next_overwritten++].second;
      grad -= static_cast<double>(old.grad);
      hess -= static_cast<double>(old.hess);
    }
    deltas.push_back({state.journal.new_bins[r], state.new_one_per_feature[r] != 0, r, grad, hess, false});
  }

  const TreeShape shape(old_tree);
  RowsReaching rows_reaching(old_tree, shape, in.new_data);
  const std::vector<std::uint32_t> leaves = route_deltas(state, t, shape, edit, rows_reaching);

  // Every node a delta reaches is corrected and ranked at once, as if every
  // split held: the walk below then only decides. Nodes below a regrowth are
  // corrected for nothing, and the commit drops them with the old nodes.
  // The journal records come first, serially: all that can fail before a
  // histogram changes.
  LORVANE_ENSURE(edit.edits.empty(), "a tree's node edits start empty");
  for (std::size_t j = 0; j < old_tree.nodes.size(); ++j) {
    const auto [first, end] = edit.routed_at[j];
    if (first == end) continue;
    NodeCache& node = old_nodes[j];
    CacheJournal::NodeEdit& node_edit = edit.edits.emplace_back();
    node_edit.node = j;
    node_edit.old_sum = node.sum;
    node_edit.deltas = std::span<const Delta* const>(edit.routed).subspan(first, end - first);
    if (!old_tree.nodes[j].is_leaf()) {
      if (node.hist.empty()) {
        node.hist.assign(cuts.total_bins(), tree::GradStats{});
        node_edit.allocated = true;
      }
      node_edit.ranges = plan_ranges(cuts);
    }
  }
  std::vector<std::optional<tree::builder::SplitRanking>> rankings(old_tree.nodes.size());
  parallel::for_each_index(edit.edits.size(), 1, true, [&](std::size_t e) {
    CacheJournal::NodeEdit& node_edit = edit.edits[e];
    const tree::Node& old_node = old_tree.nodes[node_edit.node];
    NodeCache& node = old_nodes[node_edit.node];
    for (const Delta* delta : node_edit.deltas) node.sum += tree::GradStats{delta->grad, delta->hess};
    if (old_node.is_leaf()) return;
    parallel::for_each_index(node_edit.ranges.size(), 1, true, [&](std::size_t k) {
      apply_range(node.hist.data(), cuts, node_edit, node_edit.ranges[k]);
    });
    rankings[node_edit.node] = tree::builder::rank_current_split(
        cuts, node.hist, node.sum, state.config.regularisers, state.cache.no_missing,
        {old_node.split_feature, old_node.split_cond, old_node.default_left}, state.cache.tolerance);
  });

  // The new tree, breadth-first: kept nodes carry their statistics over. The
  // rows below a regrown node reach its old node (every split above it holds).
  tree::RegTree tree;
  std::vector<NodeCache>& new_nodes = edit.new_nodes;
  new_nodes.resize(1);
  std::vector<WorkItem> level(1);
  while (!level.empty()) {
    std::vector<WorkItem> next;
    for (const WorkItem& item : level) {
      const tree::Node& old_node = old_tree.nodes[item.old_node];
      NodeCache& node_cache = old_nodes[item.old_node];
      const auto n = static_cast<std::size_t>(item.new_node);
      const auto [first, end] = edit.routed_at[item.old_node];
      const bool changed = first != end;

      if (old_node.is_leaf()) {
        tree::Node& leaf = tree.nodes[n];
        leaf.sum_hess = tree::to_f32(node_cache.sum.hess);
        leaf.leaf_value = changed ? state.leaf_value(node_cache.sum) : old_node.leaf_value;
        new_nodes[n] = std::move(node_cache);
        edit.moves.emplace_back(n, item.old_node);
        ++state.report.kept;
        continue;
      }

      float gain = old_node.split_gain;
      bool keep = true;
      if (changed) {
        const tree::builder::SplitRanking& ranking = *rankings[item.old_node];
        keep = ranking.within && static_cast<double>(*ranking.current_gain) >= in.params.gamma;
        if (ranking.current_gain) gain = *ranking.current_gain;
      }
      if (!keep) {
        regrow(state, tree, new_nodes, item, new_pairs, rows_reaching(item.old_node), regrown_rows);
        continue;
      }
      const auto [left, right] = tree.expand(
          item.new_node, tree::SplitSpec::numeric(old_node.split_feature, old_node.default_left, old_node.split_cond),
          0.0f, 0.0f, 0.0f, 0.0f);
      tree::Node& kept = tree.nodes[n];
      kept.sum_hess = tree::to_f32(node_cache.sum.hess);
      kept.split_gain = gain;
      kept.leaf_value = old_node.leaf_value;  // an internal node's value is not read by prediction
      next.push_back({static_cast<std::size_t>(old_node.left), left, item.depth + 1});
      next.push_back({static_cast<std::size_t>(old_node.right), right, item.depth + 1});
      new_nodes.resize(tree.nodes.size());
      new_nodes[n] = std::move(node_cache);
      edit.moves.emplace_back(n, item.old_node);
      ++state.report.kept;
    }
    level = std::move(next);
  }

  // A refreshed row whose old leaf was kept reaches that leaf's new node.
  std::vector<std::uint32_t> new_of_old(old_tree.nodes.size(), kNoLeaf);
  for (const auto& [to, from] : edit.moves)
    if (tree.nodes[to].is_leaf()) new_of_old[from] = static_cast<std::uint32_t>(to);
  const std::size_t first_refreshed = state.deleted_ids.size();
  refreshed_leaves.resize(state.refreshed_rows.size());
  for (std::size_t i = 0; i < refreshed_leaves.size(); ++i) refreshed_leaves[i] = new_of_old[leaves[first_refreshed + i]];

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

std::span<const std::uint32_t> CacheJournal::store(std::span<const std::uint32_t> bins) {
  // A block is filled within its reserved room, so stored spans never move.
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  if (bin_blocks.empty() || bin_blocks.back().capacity() - bin_blocks.back().size() < bins.size()) {
    std::vector<std::uint32_t> block;
    block.reserve(std::max(kBlock, bins.size()));
    bin_blocks.push_back(std::move(block));
  }
  std::vector<std::uint32_t>& block = bin_blocks.back();
  const std::size_t at = block.size();
  block.insert(block.end(), bins.begin(), bins.end());
  return std::span<const std::uint32_t>(block).subspan(at, bins.size());
}

void CacheJournal::roll_back(Cache& cache) noexcept {
  if (!started) return;
  cache.no_missing = no_missing;
  for (std::size_t t = trees.size(); t-- > 0;) {
    TreeEdit& edit = trees[t];
    TreeCache& entry = cache.tree_caches[t];
    if (edit.nodes_taken) {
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
        for (const RangeEdit& range : node_edit.ranges) undo_range(node.hist.data(), cache.cuts, node_edit, range);
      }
      entry.nodes = std::move(edit.old_nodes);
    }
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
  journal.trees.resize(model.num_trees());
  journal.no_missing = cache.no_missing;
  journal.started = true;
  UpdateState state(*this, cache, journal);
  for (std::size_t r = 0; r < old_data.n_rows(); ++r)
    if (deleted[r] != 0) state.deleted_ids.push_back(r);
  journal.deleted_ids = state.deleted_ids;
  if (!state.deleted_ids.empty()) {
    state.deleted_rows.emplace(old_data.select_rows(state.deleted_ids));
    const std::size_t count = state.deleted_ids.size();
    journal.deleted_bins.resize(count);
    state.deleted_one_per_feature.assign(count, 0);
    std::vector<std::size_t> rows(count);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    state.memoize(*state.deleted_rows, rows, [&](std::size_t k, std::span<const std::uint32_t> bins, bool one) {
      journal.deleted_bins[k] = bins;
      state.deleted_one_per_feature[k] = one ? 1 : 0;
    });
  }

  const std::size_t n = new_data.n_rows();
  journal.new_bins.resize(n);
  journal.new_memoized.assign(n, 0);
  state.new_one_per_feature.assign(n, 0);
  state.refreshed.assign(n, 0);
  journal.kept_source.reserve(old_data.n_rows() - state.deleted_ids.size());
  for (std::size_t r = 0; r < old_data.n_rows(); ++r)
    if (deleted[r] == 0) journal.kept_source.push_back(r);
  for (std::size_t r = state.kept_rows(); r < n; ++r) {
    state.refreshed[r] = 1;
    state.refreshed_rows.push_back(r);
  }
  state.margins.assign(n, model.base_score.front());

  for (std::size_t r = state.kept_rows(); r < n && cache.no_missing; ++r) {
    std::size_t present = 0;
    new_data.for_each_in_row(r, [&](std::size_t, float) { ++present; });
    if (present < new_data.n_cols()) cache.no_missing = false;
  }

  // Every tree's kept pairs move to their new rows at once; the refreshed
  // rows' pairs follow tree by tree, as their margins become known.
  parallel::for_each_index(model.num_trees(), 1, true, [&](std::size_t t) {
    rewrite_pairs(journal, n, cache.tree_caches[t], journal.trees[t]);
  });

  Result result;
  result.trees.reserve(model.num_trees());
  // The updated trees' category sets, for the rows walked through every one.
  std::vector<tree::TreeCategories> updated_categories;
  updated_categories.reserve(model.num_trees());
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    state.memoize_refreshed_bins();
    std::vector<std::size_t> regrown_rows;
    std::vector<std::uint32_t> leaves;
    tree::RegTree tree = update_tree(state, t, regrown_rows, leaves);
    updated_categories.emplace_back(tree);
    const tree::TreeCategories& categories = updated_categories.back();
    parallel::for_each_index(state.refreshed_rows.size(), kRowGrain, true, [&](std::size_t i) {
      const std::size_t r = state.refreshed_rows[i];
      state.margins[r] +=
          leaves[i] != kNoLeaf ? tree.nodes[leaves[i]].leaf_value : tree_output(tree, categories, new_data, r);
    });
    result.trees.push_back(std::move(tree));
    std::sort(regrown_rows.begin(), regrown_rows.end());
    const std::size_t before = state.refreshed_rows.size();
    for (const std::size_t r : regrown_rows) {
      if (state.refreshed[r]) continue;
      state.refreshed[r] = 1;
      state.refreshed_rows.push_back(r);
    }
    // Rows newly refreshed take their margins from every updated tree.
    parallel::for_each_index(state.refreshed_rows.size() - before, kRowGrain, true, [&](std::size_t i) {
      const std::size_t r = state.refreshed_rows[before + i];
      float margin = model.base_score.front();
      for (std::size_t u = 0; u < result.trees.size(); ++u) {
        margin += tree_output(result.trees[u], updated_categories[u], new_data, r);
      }
      state.margins[r] = margin;
    });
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
