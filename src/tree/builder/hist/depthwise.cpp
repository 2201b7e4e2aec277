// Depthwise growth: the tree grows level by level. Splits are committed in
// frontier order on the calling thread, which numbers the nodes breadth first;
// the level's children are then built, in parallel when the level is large
// enough, and come back in the same order.
//
// With `max_leaves`, a level's nodes are taken in frontier order while the
// tree has fewer leaves than that (each split adds one leaf); the nodes after
// the one that reaches the limit stay leaves, and so do all later levels.
#include <utility>
#include <vector>

#include "parallel.h"
#include "tree/builder/hist/grower.h"

namespace lorvane::tree::builder::growth {

void Grower::grow_depthwise(NodeEntry root) {
  const std::uint64_t max_depth = builder_.config.params.max_depth;
  const std::uint64_t max_leaves = builder_.config.params.max_leaves;
  std::uint64_t leaves = 1;
  std::vector<NodeEntry> frontier;
  frontier.push_back(std::move(root));
  for (std::uint64_t level = 0; !frontier.empty() && (max_depth == 0 || level < max_depth); ++level) {
    std::size_t level_rows = 0;
    for (const NodeEntry& entry : frontier) level_rows += entry.rows.size();
    const bool parallel_level = parallel_ && frontier.size() > 1 && level_rows >= kParallelNodeRows;

    // The nodes this level splits, decided before any is committed, so that a
    // level that reaches the leaf limit makes its children final leaves.
    std::vector<bool> taken(frontier.size(), false);
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      if ((max_leaves == 0 || leaves < max_leaves) && accepts(frontier[i], false)) {
        taken[i] = true;
        ++leaves;
      }
    }
    const bool at_limit = max_leaves != 0 && leaves >= max_leaves;

    std::vector<PendingSplit> pending;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      NodeEntry& entry = frontier[i];
      if (!taken[i]) {
        store_.record_leaf(std::move(entry));
      } else if (std::optional<PendingSplit> split = prepare_split(std::move(entry), at_limit)) {
        pending.push_back(std::move(*split));
      }
    }

    std::vector<ChildEntries> children(pending.size());
    parallel::for_each_index(pending.size(), 1, parallel_level,
                             [&](std::size_t i) { children[i] = build_children(std::move(pending[i])); });
    pending.clear();

    frontier.clear();
    frontier.reserve(2 * children.size());
    for (ChildEntries& pair : children) {
      frontier.push_back(std::move(pair.first));
      frontier.push_back(std::move(pair.second));
    }
    if (at_limit) break;
  }
  for (NodeEntry& entry : frontier) store_.record_leaf(std::move(entry));
}

}  // namespace lorvane::tree::builder::growth
