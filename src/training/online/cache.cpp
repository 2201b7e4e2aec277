#include "training/online/cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "checked.h"
#include "data/ghist.h"
#include "error.h"
#include "parallel.h"
#include "text.h"
#include "training/margins.h"
#include "training/walk.h"
#include "tree/builder/shared.h"
#include "tree/hist/walk.h"

namespace lorvane::training::online {

namespace {

// Fails unless every leaf of the first tree holds eta times the Newton value
// of the rows the cache routed to it (within 0.001 × (|v| + 1)).
void check_first_tree(const config::TrainingParams& params, const tree::RegTree& tree, const TreeCache& cached) {
  const tree::builder::BuilderConfig config(params);
  const tree::SplitRegularisers& p = config.regularisers;
  const float eta = static_cast<float>(params.eta);
  for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
    const tree::Node& node = tree.nodes[j];
    if (!node.is_leaf()) continue;
    const double grad = cached.nodes[j].sum.grad;
    const double hess = cached.nodes[j].sum.hess;
    if (!(hess > 0.0)) continue;
    const double weight = hess < p.min_child_weight ? 0.0 : tree::capped_weight(p, grad, hess);
    const float expected = tree::to_f32(weight) * eta;
    const float stored = node.leaf_value;
    const float allowed = (std::fabs(expected) + 1.0f) * 0.001f;
    if (!(allowed >= std::fabs(stored - expected)))
      throw LorvaneError::incompatible_model(
          "model",
          format("leaf {} of the first tree holds {}, but these parameters give {} on this data: the approximate "
                 "mode updates only models trained with these parameters on this data (not, for example, an "
                 "imported LightGBM model, whose first tree carries the label average)",
                 j, stored, expected));
  }
}

// Positions of a row list per routing task.
constexpr std::size_t kRouteRows = 8192;
// A histogram task covers enough features to add about kTaskCells cells, and
// at least kLeastCellsPerRow of each row's cells where it can, so that finding
// a row's ids costs little beside adding them.
constexpr double kTaskCells = 1048576.0;
constexpr double kLeastCellsPerRow = 16.0;

// The nodes below `start` numbered depth first, each node before its left
// subtree and that before its right one. The number of the leaf a row reaches
// then tells its way at every node on its path: left exactly when it is below
// the number of the node's right child. Numbers of nodes outside the subtree
// stay unset.
std::vector<std::uint32_t> depth_first_numbers(const tree::RegTree& tree, std::size_t start) {
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> numbers(tree.nodes.size(), kUnset);
  std::vector<std::size_t> stack{start};
  std::uint32_t next = 0;
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    LORVANE_ENSURE(id < tree.nodes.size(), "child index outside the tree's nodes");
    LORVANE_ENSURE(numbers[id] == kUnset, "a node reached twice: the tree's links do not form a tree");
    numbers[id] = next++;
    const tree::Node& node = tree.nodes[id];
    if (node.is_leaf()) continue;
    stack.push_back(static_cast<std::size_t>(node.right));
    stack.push_back(static_cast<std::size_t>(node.left));
  }
  return numbers;
}

// The rows of one node at one depth: positions [begin, end) of that depth's list.
struct Segment {
  std::size_t node = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One depth's rows, node after node, each with the number of its leaf.
struct RowList {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> leaves;
};

// The positions of one internal segment in one routing task that go left, and
// how many of the segment's earlier positions went left before them.
struct LeftCount {
  std::size_t segment = 0;
  std::size_t lefts = 0;
  std::size_t lefts_before = 0;
};

// Histogram tasks for a node of `rows` rows: how many, each taking an equal
// share of the features (to within one).
std::size_t feature_tasks(std::size_t rows, std::size_t n_features, double cells_per_row) {
  if (n_features == 0 || !(cells_per_row > 0.0)) return 1;
  const double share = std::max(kTaskCells / (static_cast<double>(rows) * cells_per_row),
                                kLeastCellsPerRow / cells_per_row);
  if (!(share < 1.0)) return 1;
  const double tasks = std::floor(1.0 / share);
  return std::clamp<std::size_t>(static_cast<std::size_t>(tasks), 1, n_features);
}

// The listed rows with the numbers of the leaves they reach from `start`.
RowList walk_to_leaves(const tree::RegTree& tree, std::size_t start, std::span<const std::uint32_t> rows,
                       const data::DMatrix& data, std::span<const std::uint32_t> numbers) {
  RowList list;
  list.rows.assign(rows.begin(), rows.end());
  list.leaves.resize(rows.size());
  const tree::TreeCategories categories(tree);
  parallel::for_chunks(rows.size(), kRouteRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const RowCells cells(data, rows[p]);
      std::size_t id = start;
      // Bounded by the subtree's depth: the numbering checked its links.
      while (!tree.nodes[id].is_leaf()) {
        const tree::Node& node = tree.nodes[id];
        id = static_cast<std::size_t>(
            tree::goes_left(categories, static_cast<tree::NodeId>(id), node, cells(node.split_feature)) ? node.left
                                                                                                        : node.right);
      }
      list.leaves[p] = numbers[id];
    }
  });
  return list;
}

// Splits the internal segments of `list` between their children: fills `next`
// with each segment's left rows then its right rows, both in list order, and
// returns the children's segments (those with rows), in order.
std::vector<Segment> route(const tree::RegTree& tree, std::span<const std::uint32_t> numbers, const RowList& list,
                           std::span<const Segment> segments, RowList& next) {
  // A segment's way left: leaf numbers below its right child's; none for leaves.
  std::vector<std::uint32_t> bounds(segments.size(), 0);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const tree::Node& node = tree.nodes[segments[s].node];
    if (!node.is_leaf()) bounds[s] = numbers[static_cast<std::size_t>(node.right)];
  }
  // The position of `begin` among the segments: the first that ends after it.
  auto segment_at = [&](std::size_t begin) {
    return static_cast<std::size_t>(
        std::upper_bound(segments.begin(), segments.end(), begin,
                         [](std::size_t position, const Segment& segment) { return position < segment.end; }) -
        segments.begin());
  };
  const std::size_t size = list.rows.size();
  std::vector<std::vector<LeftCount>> counts =
      parallel::map_chunks(size, kRouteRows, true, [&](std::size_t begin, std::size_t end) {
        std::vector<LeftCount> chunk;
        for (std::size_t s = segment_at(begin); s < segments.size() && segments[s].begin < end; ++s) {
          if (tree.nodes[segments[s].node].is_leaf()) continue;
          const std::size_t stop = std::min(end, segments[s].end);
          std::size_t lefts = 0;
          for (std::size_t p = std::max(begin, segments[s].begin); p < stop; ++p)
            lefts += list.leaves[p] < bounds[s] ? 1 : 0;
          chunk.push_back({s, lefts, 0});
        }
        return chunk;
      });

  std::vector<std::size_t> lefts(segments.size(), 0);
  for (std::vector<LeftCount>& chunk : counts)
    for (LeftCount& count : chunk) {
      count.lefts_before = lefts[count.segment];
      lefts[count.segment] += count.lefts;
    }
  std::vector<std::size_t> out_begin(segments.size(), 0);
  std::vector<Segment> children;
  std::size_t position = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const tree::Node& node = tree.nodes[segments[s].node];
    if (node.is_leaf()) continue;
    const std::size_t rows = segments[s].end - segments[s].begin;
    out_begin[s] = position;
    if (lefts[s] > 0) children.push_back({static_cast<std::size_t>(node.left), position, position + lefts[s]});
    if (lefts[s] < rows)
      children.push_back({static_cast<std::size_t>(node.right), position + lefts[s], position + rows});
    position += rows;
  }
  next.rows.resize(position);
  next.leaves.resize(position);
  parallel::for_chunks(size, kRouteRows, true, [&](std::size_t k, std::size_t begin, std::size_t end) {
    for (const LeftCount& count : counts[k]) {
      const std::size_t s = count.segment;
      const std::size_t from = std::max(begin, segments[s].begin);
      const std::size_t stop = std::min(end, segments[s].end);
      std::size_t left = out_begin[s] + count.lefts_before;
      std::size_t right = out_begin[s] + lefts[s] + (from - segments[s].begin) - count.lefts_before;
      for (std::size_t p = from; p < stop; ++p) {
        const std::size_t to = list.leaves[p] < bounds[s] ? left++ : right++;
        next.rows[to] = list.rows[p];
        next.leaves[to] = list.leaves[p];
      }
    }
  });
  return children;
}

}  // namespace

void accumulate_rows(const tree::RegTree& tree, std::size_t start, std::span<const std::uint32_t> rows,
                     const data::GHistIndex& index, const data::DMatrix& data,
                     std::span<const objective::GradPair> gpairs, std::size_t total_bins,
                     std::vector<NodeCache>& nodes, const Cancellation& cancel) {
  LORVANE_ENSURE(nodes.size() == tree.nodes.size() && start < nodes.size(), "node caches do not match the tree");
  LORVANE_ENSURE(index.n_rows == data.n_rows() && total_bins == index.cuts.total_bins(),
                 "the binned index does not match the data");
  if (rows.empty()) return;
  const std::size_t row_limit = std::min(data.n_rows(), gpairs.size());
  LORVANE_ENSURE(*std::max_element(rows.begin(), rows.end()) < row_limit,
                 "a row beyond the data or its gradient pairs");
  const std::size_t n_features = index.n_features;
  const double cells_per_row =
      index.n_rows == 0 ? 0.0 : static_cast<double>(index.bins.size()) / static_cast<double>(index.n_rows);
  const bool ids_ascend = tree::hist::walk::row_ids_ascend(index, rows);
  const std::vector<std::uint32_t> numbers = depth_first_numbers(tree, start);

  // Route first, keeping every depth's row list, then fill all nodes' sums
  // and histograms in one pool of tasks, so that small nodes keep threads busy
  // beside the large ones.
  RowList list = walk_to_leaves(tree, start, rows, data, numbers);
  std::vector<Segment> segments{{start, 0, rows.size()}};
  std::vector<std::vector<std::uint32_t>> depth_rows;
  std::vector<std::vector<Segment>> depth_segments;
  for (;;) {
    const bool splits = std::any_of(segments.begin(), segments.end(),
                                    [&](const Segment& segment) { return !tree.nodes[segment.node].is_leaf(); });
    std::vector<Segment> children;
    RowList next;
    cancel.check();
    if (splits) children = route(tree, numbers, list, segments, next);
    depth_rows.push_back(std::move(list.rows));
    depth_segments.push_back(std::move(segments));
    if (!splits) break;
    list = std::move(next);
    segments = std::move(children);
  }

  struct Task {
    std::span<const std::uint32_t> rows;
    std::size_t node = 0;
    std::size_t first_feature = 0;
    std::size_t end_feature = 0;
    bool sums = false;
  };
  std::vector<Task> tasks;
  std::vector<std::size_t> internal;
  for (std::size_t depth = 0; depth < depth_rows.size(); ++depth)
    for (const Segment& segment : depth_segments[depth]) {
      const std::size_t id = segment.node;
      const NodeCache& node = nodes[id];
      LORVANE_ENSURE(node.hist.empty() && node.sum.grad == 0.0 && node.sum.hess == 0.0,
                     "rows are accumulated into fresh node caches only");
      const auto segment_rows =
          std::span<const std::uint32_t>(depth_rows[depth]).subspan(segment.begin, segment.end - segment.begin);
      if (tree.nodes[id].is_leaf()) {
        tasks.push_back({segment_rows, id, 0, 0, true});
        continue;
      }
      internal.push_back(id);
      const std::size_t parts = feature_tasks(segment_rows.size(), n_features, cells_per_row);
      for (std::size_t part = 0; part < parts; ++part)
        tasks.push_back({segment_rows, id, n_features * part / parts, n_features * (part + 1) / parts, part == 0});
    }
  cancel.check();
  parallel::for_each_index(internal.size(), 1, true,
                           [&](std::size_t i) { nodes[internal[i]].hist.assign(total_bins, tree::GradStats{}); });
  // A stopped build is thrown away whole: the rest of its tasks need not run.
  parallel::for_each_index(tasks.size(), 1, true, cancel, [&](std::size_t i) {
    const Task& task = tasks[i];
    NodeCache& node = nodes[task.node];
    // Each sum starts from +0.0, so adding the row-order total to the fresh
    // node gives the sum of adding the rows one by one.
    if (task.sums) node.sum += tree::builder::sum_rows(gpairs, task.rows);
    if (task.end_feature > task.first_feature)
      tree::hist::walk::accumulate_features(index, task.rows, gpairs, node.hist, task.first_feature,
                                            task.end_feature, ids_ascend);
  });
}

void add_to_node(NodeCache& node, const tree::GradStats& pair, std::span<const std::uint32_t> bins,
                 std::size_t total_bins) {
  node.sum += pair;
  if (node.hist.empty()) node.hist.assign(total_bins, tree::GradStats{});
  tree::GradStats* hist = node.hist.data();
  for (const std::uint32_t bin : bins) hist[bin] += pair;
}

std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& data, std::size_t row) {
  std::vector<std::uint32_t> bins;
  data.for_each_in_row(row, [&](std::size_t column, float value) { bins.push_back(cuts.bin_of(column, value)); });
  return bins;
}

Cache build_cache(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                  double tolerance, const Cancellation& cancel) {
  cancel.check();
  Cache cache;
  cache.tolerance = tolerance;
  cache.cuts = data::HistCuts::from_dmatrix(data, static_cast<std::size_t>(params.max_bin), cancel);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts.clone(), cancel);
  cache.no_missing = index.dense;
  const objective::LossPtr loss = params.loss(1);
  const std::size_t n_rows = data.n_rows();
  const std::size_t total_bins = cache.cuts.total_bins();

  std::size_t internal = 0;
  for (const tree::RegTree& tree : model.trees())
    for (const tree::Node& node : tree.nodes) internal += node.is_leaf() ? 0 : 1;
  (void)checked_product("the online update cache", {internal, total_bins, sizeof(tree::GradStats)});

  // Row ids are 32-bit in the row lists, as in the tree builders.
  if (n_rows > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    throw LorvaneError::invalid_data("data",
                                     format("{} rows exceed the 32-bit row ids of the online update cache", n_rows));
  std::vector<std::uint32_t> all_rows(n_rows);
  std::iota(all_rows.begin(), all_rows.end(), 0u);

  std::vector<float> margins(n_rows, model.base_score.front());
  const data::MetaInfo info = data.info();
  cache.tree_caches.reserve(model.num_trees());
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    cancel.check();
    const tree::RegTree& tree = model.trees()[t];
    TreeCache cached;
    cached.gpairs.resize(n_rows);
    loss->gradient_info(margins, info, cached.gpairs);
    cached.nodes.resize(tree.nodes.size());
    accumulate_rows(tree, 0, all_rows, index, data, cached.gpairs, total_bins, cached.nodes, cancel);
    if (t == 0) check_first_tree(params, tree, cached);
    add_tree_margins(tree, data, margins, 1, false, 0);
    cache.tree_caches.push_back(std::move(cached));
  }
  return cache;
}

}  // namespace lorvane::training::online
