// Depthwise growth: the tree grows level by level. Splits are committed in
// frontier order on the calling thread, which numbers the nodes breadth first;
// the level's children are then built, in parallel when the level is large
// enough, and come back in the same order.
#include <utility>
#include <vector>

#include "parallel.h"
#include "tree/builder/hist/grower.h"

namespace lorvane::tree::builder::growth {

void Grower::grow_depthwise(NodeEntry root) {
  const std::uint64_t max_depth = builder_.config.params.max_depth;
  std::vector<NodeEntry> frontier;
  frontier.push_back(std::move(root));
  for (std::uint64_t level = 0; !frontier.empty() && (max_depth == 0 || level < max_depth); ++level) {
    std::size_t level_rows = 0;
    for (const NodeEntry& entry : frontier) level_rows += entry.rows.size();
    const bool parallel_level = parallel_ && frontier.size() > 1 && level_rows >= kParallelNodeRows;

    std::vector<PendingSplit> pending;
    for (NodeEntry& entry : frontier) {
      if (!accepts(entry, false)) {
        store_.record_leaf(std::move(entry));
      } else if (std::optional<PendingSplit> split = prepare_split(std::move(entry))) {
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
  }
  for (NodeEntry& entry : frontier) store_.record_leaf(std::move(entry));
}

}  // namespace lorvane::tree::builder::growth
