#include "training/online/cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// Positions of a depth's row list per routing task.
constexpr std::size_t kRouteRows = 8192;
// A histogram task covers enough features to add about kTaskCells cells, and
// at least kLeastCellsPerRow of each row's cells where it can, so that finding
// a row's ids costs little beside adding them.
constexpr double kTaskCells = 262144.0;
constexpr double kLeastCellsPerRow = 4.0;

// The rows of one node at one depth: positions [begin, end) of that depth's list.
struct Segment {
  std::size_t node = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One task of a depth: the sums of a segment's node (`sums`) and/or its
// histogram over features [first_feature, end_feature).
struct Task {
  std::size_t segment = 0;
  std::size_t first_feature = 0;
  std::size_t end_feature = 0;
  bool sums = false;
};

// The rows of one internal segment that one routing task sent left, and how
// many of the segment's earlier positions went left before them.
struct LeftCount {
  std::size_t segment = 0;
  std::size_t lefts = 0;
  std::size_t lefts_before = 0;
};

// Features per histogram task for a node of `rows` rows.
std::size_t features_per_task(std::size_t rows, std::size_t n_features, double cells_per_row) {
  if (n_features == 0 || !(cells_per_row > 0.0)) return std::max<std::size_t>(n_features, 1);
  const double share = std::max(kTaskCells / (static_cast<double>(rows) * cells_per_row),
                                kLeastCellsPerRow / cells_per_row);
  const double features = std::ceil(share * static_cast<double>(n_features));
  if (!(features < static_cast<double>(n_features))) return n_features;
  return std::max<std::size_t>(static_cast<std::size_t>(features), 1);
}

// Splits the internal segments of `list` between their children: fills `next`
// with each segment's left rows then its right rows, both in list order, and
// returns the children's segments (those with rows), in order.
std::vector<Segment> route(const tree::RegTree& tree, const data::DMatrix& data, std::span<const std::uint32_t> list,
                           std::span<const Segment> segments, std::vector<std::uint8_t>& goes_left,
                           std::vector<std::uint32_t>& next) {
  goes_left.resize(list.size());
  // The position of `begin` among the segments: the first that ends after it.
  auto segment_at = [&](std::size_t begin) {
    return static_cast<std::size_t>(
        std::upper_bound(segments.begin(), segments.end(), begin,
                         [](std::size_t position, const Segment& segment) { return position < segment.end; }) -
        segments.begin());
  };
  std::vector<std::vector<LeftCount>> counts =
      parallel::map_chunks(list.size(), kRouteRows, true, [&](std::size_t begin, std::size_t end) {
        std::vector<LeftCount> chunk;
        for (std::size_t s = segment_at(begin); s < segments.size() && segments[s].begin < end; ++s) {
          const tree::Node& node = tree.nodes[segments[s].node];
          if (node.is_leaf()) continue;
          const std::size_t stop = std::min(end, segments[s].end);
          std::size_t lefts = 0;
          for (std::size_t p = std::max(begin, segments[s].begin); p < stop; ++p) {
            const bool left =
                tree::goes_left(tree.categories, node, RowCells(data, list[p])(node.split_feature));
            goes_left[p] = left ? 1 : 0;
            lefts += left ? 1 : 0;
          }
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
    const std::size_t size = segments[s].end - segments[s].begin;
    out_begin[s] = position;
    if (lefts[s] > 0) children.push_back({static_cast<std::size_t>(node.left), position, position + lefts[s]});
    if (lefts[s] < size)
      children.push_back({static_cast<std::size_t>(node.right), position + lefts[s], position + size});
    position += size;
  }
  next.resize(position);
  parallel::for_chunks(list.size(), kRouteRows, true, [&](std::size_t k, std::size_t begin, std::size_t end) {
    for (const LeftCount& count : counts[k]) {
      const Segment& segment = segments[count.segment];
      const std::size_t from = std::max(begin, segment.begin);
      const std::size_t stop = std::min(end, segment.end);
      std::size_t left = out_begin[count.segment] + count.lefts_before;
      std::size_t right = out_begin[count.segment] + lefts[count.segment] + (from - segment.begin) - count.lefts_before;
      for (std::size_t p = from; p < stop; ++p) {
        if (goes_left[p] != 0)
          next[left++] = list[p];
        else
          next[right++] = list[p];
      }
    }
  });
  return children;
}

}  // namespace

void accumulate_rows(const tree::RegTree& tree, std::size_t start, std::span<const std::uint32_t> rows,
                     const data::GHistIndex& index, const data::DMatrix& data,
                     std::span<const objective::GradPair> gpairs, std::size_t total_bins,
                     std::vector<NodeCache>& nodes) {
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

  std::vector<std::uint8_t> reached(tree.nodes.size(), 0);
  std::vector<Segment> segments{{start, 0, rows.size()}};
  std::span<const std::uint32_t> list = rows;
  std::vector<std::uint32_t> lists[2];
  std::vector<std::uint8_t> goes_left;
  std::vector<Task> tasks;
  for (std::size_t depth = 0; !segments.empty(); ++depth) {
    // Each node is reached once, at one depth, unless the tree's links are broken.
    tasks.clear();
    std::vector<std::size_t> internal;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const std::size_t id = segments[s].node;
      LORVANE_ENSURE(id < tree.nodes.size(), "child index outside the tree's nodes");
      LORVANE_ENSURE(reached[id] == 0, "a node reached twice: the tree's links do not form a tree");
      reached[id] = 1;
      const NodeCache& node = nodes[id];
      LORVANE_ENSURE(node.hist.empty() && node.sum.grad == 0.0 && node.sum.hess == 0.0,
                     "rows are accumulated into fresh node caches only");
      const std::size_t size = segments[s].end - segments[s].begin;
      if (tree.nodes[id].is_leaf() || n_features == 0) {
        tasks.push_back({s, 0, 0, true});
        if (!tree.nodes[id].is_leaf()) internal.push_back(s);
        continue;
      }
      internal.push_back(s);
      const std::size_t per_task = features_per_task(size, n_features, cells_per_row);
      for (std::size_t first = 0; first < n_features; first += per_task)
        tasks.push_back({s, first, std::min(n_features, first + per_task), first == 0});
    }
    parallel::for_each_index(internal.size(), 1, true, [&](std::size_t i) {
      nodes[segments[internal[i]].node].hist.assign(total_bins, tree::GradStats{});
    });
    parallel::for_each_index(tasks.size(), 1, true, [&](std::size_t i) {
      const Task& task = tasks[i];
      const Segment& segment = segments[task.segment];
      const std::span<const std::uint32_t> segment_rows = list.subspan(segment.begin, segment.end - segment.begin);
      NodeCache& node = nodes[segment.node];
      // Each sum starts from +0.0, so adding the row-order total to the fresh
      // node gives the sum of adding the rows one by one.
      if (task.sums) node.sum += tree::builder::sum_rows(gpairs, segment_rows);
      if (task.end_feature > task.first_feature)
        tree::hist::walk::accumulate_features(index, segment_rows, gpairs, node.hist, task.first_feature,
                                              task.end_feature, ids_ascend);
    });
    if (internal.empty()) break;
    std::vector<std::uint32_t>& next = lists[depth % 2];
    segments = route(tree, data, list, segments, goes_left, next);
    list = next;
  }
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
                  double tolerance) {
  Cache cache;
  cache.tolerance = tolerance;
  cache.cuts = data::HistCuts::from_dmatrix(data, static_cast<std::size_t>(params.max_bin));
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts.clone());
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
  parallel::for_chunks(n_rows, kRouteRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) all_rows[row] = static_cast<std::uint32_t>(row);
  });

  std::vector<float> margins(n_rows, model.base_score.front());
  const data::MetaInfo info = data.info();
  cache.tree_caches.reserve(model.num_trees());
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    const tree::RegTree& tree = model.trees()[t];
    TreeCache cached;
    cached.gpairs.resize(n_rows);
    loss->gradient_info(margins, info, cached.gpairs);
    cached.nodes.resize(tree.nodes.size());
    accumulate_rows(tree, 0, all_rows, index, data, cached.gpairs, total_bins, cached.nodes);
    if (t == 0) check_first_tree(params, tree, cached);
    add_tree_margins(tree, data, margins, 1, false, 0);
    cache.tree_caches.push_back(std::move(cached));
  }
  return cache;
}

}  // namespace lorvane::training::online
