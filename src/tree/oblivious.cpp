#include "tree/oblivious.h"

#include "error.h"
#include "tree/compact.h"

namespace lorvane::tree {

std::optional<SymmetricTree> SymmetricTree::from_records(std::span<const CompactNode> records, std::uint32_t root) {
  // Level by level: every splitting node of a level must carry the level's
  // numeric split; the children of all of them, first then second, form the
  // next level.
  std::vector<LevelSplit> levels;
  std::vector<std::uint32_t> level{root};
  std::vector<std::uint32_t> next;
  std::size_t leaves_met = 0;
  while (!level.empty()) {
    next.clear();
    bool has_split = false;
    for (std::uint32_t position : level) {
      const CompactNode& node = records[position];
      if (node.child == position) {
        ++leaves_met;
        continue;
      }
      if (node.payload & kCategoricalFlag) return std::nullopt;
      const LevelSplit split{node.split, node.threshold};
      if (!has_split) {
        if (levels.size() == kMaxLevels) return std::nullopt;
        levels.push_back(split);
        has_split = true;
      } else if (split != levels.back()) {
        return std::nullopt;
      }
      next.push_back(node.child);
      next.push_back(node.child + 1);
    }
    level.swap(next);
  }
  const std::size_t depth = levels.size();
  const std::size_t table_size = std::size_t{1} << depth;
  // Sparse trees would pay for a mostly repeated table.
  if (depth < 2 || leaves_met * 4 < table_size) return std::nullopt;

  SymmetricTree form;
  form.levels = std::move(levels);
  form.leaves.resize(table_size);
  form.leaf_words.resize(table_size);
  for (std::size_t i = 0; i < table_size; ++i) {
    std::uint32_t position = root;
    for (std::size_t m = 0; m < depth; ++m) {
      const CompactNode& node = records[position];
      if (node.child == position) break;  // the path ends early; the entry repeats this leaf
      position = node.child + static_cast<std::uint32_t>((i >> (depth - 1 - m)) & 1);
    }
    const CompactNode& leaf = records[position];
    LORVANE_ENSURE(leaf.child == position, "internal error: entered unreachable code: patterns end at leaves");
    form.leaves[i] = position;
    form.leaf_words[i] = leaf.payload;
  }
  return form;
}

}  // namespace lorvane::tree
