// `SymmetricTree`: the oblivious form of one tree of a `CompactForest`, for trees
// whose splitting nodes share one split per level.
//
// Life cycle: made by `CompactForest::build` from the records it has just laid
// out for a tree (`from_records`), kept beside them in the forest, then only
// read. A reader compares the row against every level's (split, threshold) pair
// with the numeric reading rule of compact.h, collects the outcomes as the bits
// of an index (first level most significant, 1 for the second child) and looks
// the leaf up in `leaves` / `leaf_words`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lorvane::tree {

struct CompactNode;

// The split shared by all splitting nodes of one level.
struct LevelSplit {
  std::uint32_t split = 0;
  std::uint32_t threshold = 0;

  bool operator==(const LevelSplit&) const = default;
};

struct SymmetricTree {
  std::vector<LevelSplit> levels;       // root level first
  std::vector<std::uint32_t> leaves;      // 2^levels node positions
  std::vector<std::uint32_t> leaf_words;  // the payload of the node at the same index of `leaves`

  // The deepest form kept: 16 levels, a table of 65,536 entries.
  static constexpr std::size_t kMaxLevels = 16;

  // The oblivious form of the tree rooted at `root` in the laid-out `records`,
  // or none when a level holds a categorical split or two different splits,
  // when it would need more than 16 levels or fewer than 2, or when its leaves
  // fill less than a quarter of the full table.
  static std::optional<SymmetricTree> from_records(std::span<const CompactNode> records, std::uint32_t root);

  bool operator==(const SymmetricTree&) const = default;
};

}  // namespace lorvane::tree
