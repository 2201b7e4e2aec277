// `CompactForest`: a read-only copy of a model's trees laid out for prediction.
//
// Life cycle:
//   1. The model checks its trees against the layout's limits once, with
//      `check_limits`, before any of them is used (model validation does it).
//   2. `build` lays the trees out, tree after tree in model order, on the first
//      prediction, and cuts them into blocks (`tree_blocks`) that a walk takes
//      over many rows one after the other; the model keeps the forest until
//      its trees change.
//   3. Readers on any number of threads walk it without locks.
//
// Every node is one `CompactNode` of four words; all trees share one node array,
// each tree's nodes in breadth-first order with the two children of a split side
// by side. A numeric split is one unsigned comparison of order-preserving keys:
// take the row's value x (its negation -x when the split carries
// `kNegatedFlag`) and go to `child` when key(x) <= `threshold`, else to
// `child` + 1; a missing value (key 0) therefore goes to the first child, which
// is the default side. A categorical split sends a missing value left when bit 1
// of `payload` is set, and another value left when its category id is in the
// split's set; left is `child`. The set is laid out once, at build, in
// `category_words` (category_sets.h): `threshold` words in, `payload` >> 2 words
// long, a sorted id list when `split` carries `kSortedSetFlag`, a list to scan
// when it carries `kListSetFlag` and a bitset otherwise, so a test costs one
// lookup (or a binary search over a sparse set) whatever the set's size. A leaf's `child` is its own position and its
// `threshold` the largest key, so a walk ends on it.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/category_sets.h"
#include "tree/oblivious.h"
#include "tree/regtree.h"

namespace lorvane::tree {

struct CompactNode {
  // Inner nodes: feature × 32, plus `kNegatedFlag` for a numeric split that
  // compares -x, or the form of a categorical split's set (`kSortedSetFlag`,
  // `kListSetFlag`; neither for a bitset). Leaves: 0.
  std::uint32_t split = 0;
  // Numeric split: the key of the threshold. Categorical split: the position of
  // its set's first word in `category_words`. Leaf: `kLeafThreshold`.
  std::uint32_t threshold = 0;
  // The first (numeric) or left (categorical) child; the other is at child + 1.
  // A leaf holds its own position.
  std::uint32_t child = 0;
  // Numeric split: 0. Categorical split: (words of its set) × 4 +
  // 2 × default_left + 1. Leaf: the bits of its value (scalar trees) or the
  // position of its first element in `leaf_vectors` (vector-leaf trees).
  std::uint32_t payload = 0;

  bool operator==(const CompactNode&) const = default;
};

inline constexpr std::uint32_t kFeatureShift = 5;
inline constexpr std::uint32_t kNegatedFlag = 16;
inline constexpr std::uint32_t kSortedSetFlag = 8;
inline constexpr std::uint32_t kListSetFlag = 4;
inline constexpr std::uint32_t kCategoricalFlag = 1;
inline constexpr std::uint32_t kDefaultLeftFlag = 2;
inline constexpr std::uint32_t kLeafThreshold = 0xFF800000;  // key(+inf)

// Layout limits, refused up front by `check_limits`.
inline constexpr std::uint64_t kMaxCompactFeature = (std::uint64_t{1} << 27) - 1;
inline constexpr std::uint64_t kMaxCompactCategoryEnd = (std::uint64_t{1} << 30) - 1;
inline constexpr std::uint64_t kMaxCompactNodes = (std::uint64_t{1} << 32) - 1;

// The order-preserving key of a float: 0 for NaN (below every other key), -0
// as +0, otherwise the bits with the sign bit flipped for positive values and
// all bits flipped for negative ones, so key(-inf) = 0x007FFFFF and key(+inf) =
// 0xFF800000.
inline std::uint32_t key(float x) {
  if (std::isnan(x)) return 0;
  std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  if (bits == 0x80000000u) bits = 0;
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// The set of categorical split `node` in the forest's `category_words`.
inline CategorySet category_set(const CompactNode& node) {
  const SetForm form = (node.split & kSortedSetFlag) != 0 ? SetForm::Sorted
                      : (node.split & kListSetFlag) != 0   ? SetForm::List
                                                           : SetForm::Bitset;
  return CategorySet{node.threshold, node.payload >> 2, form};
}

// Whether categorical split `node` sends the value whose key (`key`) is
// `value_key` to its second (right) child: a missing value (key 0) by its
// default side, any other by membership.
inline bool categorical_goes_second(const std::uint32_t* category_words, const CompactNode& node,
                                    std::uint32_t value_key) {
  if (value_key == 0) return (node.payload & kDefaultLeftFlag) == 0;
  return !contains_key(category_words, category_set(node), value_key);
}

// One step of a lock-step walk: the node at `position` (a leaf, a numeric
// split, or a categorical split whose set is a bitset or, rarely, another
// form), the key of the node's slot (`numeric_key`, the word at its split slot)
// and the key of x itself (`value_key`). The bitset test is worked out before
// the answer is chosen by the node's kind, which measured faster than testing
// the kind first; `category_words` must hold a word, which numeric splits read
// and ignore. Answers `child` + 1 for the second child.
inline std::uint32_t lock_step(const std::uint32_t* category_words, const CompactNode& node, std::uint32_t position,
                               std::uint32_t numeric_key, std::uint32_t value_key) {
  const bool categorical = (node.payload & kCategoricalFlag) != 0 && node.child != position;
  if (categorical && (node.split & (kSortedSetFlag | kListSetFlag)) != 0) [[unlikely]] {
    return node.child + static_cast<std::uint32_t>(categorical_goes_second(category_words, node, value_key));
  }
  const std::uint32_t id = category_id_of_key(value_key);
  const std::uint32_t word_index = id >> 5;
  const bool in_range = categorical && value_key >= 0x80000000u && word_index < (node.payload >> 2);
  const std::uint32_t word = category_words[in_range ? node.threshold + word_index : 0];
  const bool member = in_range && ((word >> (id & 31u)) & 1u) != 0;
  const bool categorical_second = value_key == 0 ? (node.payload & kDefaultLeftFlag) == 0 : !member;
  const bool second = categorical ? categorical_second : numeric_key > node.threshold;
  return node.child + static_cast<std::uint32_t>(second);
}

// What a walker that keeps one word per cell for categorical tests stores in
// place of a category id: the id of a value not below zero (`category_id`,
// UINT32_MAX from 2^32 up), `kNoCategoryCode` for a value below zero and
// `kMissingCategoryCode` for a missing one. No float truncates to an id in
// (2^32 - 256, 2^32 - 1), so neither code is the id of a present value; both lie
// past every bitset (`kMaxBitsetWords`).
inline constexpr std::uint32_t kNoCategoryCode = 0xFFFFFFFD;
inline constexpr std::uint32_t kMissingCategoryCode = 0xFFFFFFFE;

// The category code of the value whose order key is `value_key`.
inline std::uint32_t category_code_of_key(std::uint32_t value_key) {
  if (value_key == 0) return kMissingCategoryCode;
  if (value_key < 0x80000000u) return kNoCategoryCode;
  return category_id_of_key(value_key);
}

// As `categorical_goes_second`, for a bitset split and the category code
// (`category_code_of_key`) of the value: a code past the set's words is no
// member, and the missing code goes by the default side.
inline bool coded_goes_second(const std::uint32_t* category_words, const CompactNode& node, std::uint32_t code) {
  if (code == kMissingCategoryCode) return (node.payload & kDefaultLeftFlag) == 0;
  const std::uint32_t word_index = code >> 5;
  if (word_index >= (node.payload >> 2)) return true;
  return ((category_words[node.threshold + word_index] >> (code & 31u)) & 1u) == 0;
}

// What a row store keeps in place of a category code when every set on its
// feature names only ids below 31 (`CompactForest::one_hot_codes`): all bits
// set but one, bit id for an id below 31 and bit 31 for a missing value, and
// all bits set for any other value, which no such set holds.
inline constexpr std::uint32_t kMissingOneHotBit = 31;

inline std::uint32_t one_hot_code_of_key(std::uint32_t value_key) {
  const std::uint32_t code = category_code_of_key(value_key);
  if (code == kMissingCategoryCode) return ~(std::uint32_t{1} << kMissingOneHotBit);
  return code < kMissingOneHotBit ? ~(std::uint32_t{1} << code) : ~std::uint32_t{0};
}

// A node of a tree walked over one-hot codes: the row's word at `slot` (the
// word offset of a feature-major group of 16 lanes: feature × 32, plus 16 for
// the negated or code word) goes to `child` + 1 when (word & `mask`) >
// `threshold`, else to `child`. A numeric split masks nothing; a categorical
// split's mask holds its set and, when missing values go left, bit 31, with
// `threshold` = mask - 1, so a one-hot code clears a bit of the mask exactly
// when its value goes left. A set that sends everything right masks all bits
// against 0, and a leaf masks none and stays put.
struct MaskedNode {
  std::uint32_t slot = 0;
  std::uint32_t mask = 0;
  std::uint32_t threshold = 0;
  std::uint32_t child = 0;

  bool operator==(const MaskedNode&) const = default;
};

inline bool masked_goes_second(const MaskedNode& node, std::uint32_t word) {
  return (word & node.mask) > node.threshold;
}

// Set words (two cache lines) beyond which a tree's sets count as wide.
inline constexpr std::uint32_t kWideSetWords = 32;

// A tree whose categorical splits all test coded features by bitsets or
// sorted lists (and whose forest has no one-hot codes) may answer them all
// from one word per lane and column: a column gathers up to 32 of the tree's
// splits on one feature, and holds, for each category code, the word whose
// bit i is set when the column's split i sends that code to its second child.
// A walker looks the lane's word up once per tree and column
// (`membership_word`) and then walks `masked_nodes` over a frame per group of
// 16 lanes: the lane words of the tree's columns first (column c, counted
// within the tree, at c × 16), then the group's keys from
// `kMembershipFrameKeys` on. A categorical split
// addresses the word of its column with its own bit as mask and threshold 0;
// a numeric split addresses its key at `kMembershipFrameKeys` + its slot.
//
// The columns of one feature share one table of 16-bit cells, code-major: row
// r holds the word of every column on the feature side by side, so the walks
// of one row through tree after tree read neighbouring words instead of a
// cache line of each tree's own table. A column of up to 16 splits takes one
// cell, a wider one two (bits 0-15, then 16-31); a word read for a narrow
// column carries its neighbour's cell in bits 16-31, which none of its
// splits tests. A table has one row per id below the largest member of any
// of its columns + 1, one row for every other present value and one for a
// missing value; one cell more ends the tables, which a two-cell read of the
// last narrow column reads. A column's own table (up to its largest member)
// takes at most 32 rows per word of its bitsets and
// `kMembershipRowsPerListedId` per id of its sorted lists, which name tens of
// ids among tens of thousands of categories; a tree with a column that would
// take more, or rows for more than `kMaxMembershipIds` ids, keeps its sets. A
// feature whose table would be more than 4 times the size of its columns' own
// tables gets none, and the trees that split on it keep their sets, so the
// tables stay within 4 × 2 × (32 × the bitsets' words +
// `kMembershipRowsPerListedId` × the sorted lists' ids).
struct MembershipColumn {
  std::uint32_t slot = 0;    // the feature's code words: feature × 32 + 16
  std::uint32_t table = 0;   // position of its first cell in row 0 of `membership_words`
  std::uint32_t ids = 0;     // rows of ids; row `ids` for other values, `ids` + 1 for missing
  std::uint32_t stride = 0;  // cells from row to row

  bool operator==(const MembershipColumn&) const = default;
};

inline constexpr std::uint32_t kMembershipColumnSplits = 32;
// Trees that would need more columns, or rows for more ids, keep the walks
// over their sets.
inline constexpr std::uint32_t kMaxMembershipColumns = 8;
inline constexpr std::uint32_t kMaxMembershipIds = 1u << 16;
// Rows of a column's own table that each id of its sorted lists pays for.
inline constexpr std::uint64_t kMembershipRowsPerListedId = 1024;
// Where a membership frame's keys start: after the words of the most columns.
inline constexpr std::uint32_t kMembershipFrameKeys = kMaxMembershipColumns * 16;

// The table row of a category code (`category_code_of_key`).
inline std::uint32_t membership_row(const MembershipColumn& column, std::uint32_t code) {
  const std::uint32_t other = code == kMissingCategoryCode ? column.ids + 1 : column.ids;
  return code < column.ids ? code : other;
}

// A category code's cell offset in its column's table: its row × the stride.
inline std::uint32_t membership_offset(const MembershipColumn& column, std::uint32_t code) {
  return membership_row(column, code) * column.stride;
}

// The word at a cell offset of a column's table (`membership_words` +
// `table`).
inline std::uint32_t membership_word(const std::uint16_t* table, std::uint32_t offset) {
  // Addressed by the cell's pointer: an index offset + 1 could wrap, which
  // keeps the two cells from being read as one word.
  const std::uint16_t* cell = table + offset;
  return cell[0] | (std::uint32_t{cell[1]} << 16);
}

// The column's word for a category code; `cells` is `membership_words`.
inline std::uint32_t membership_word(const std::uint16_t* cells, const MembershipColumn& column, std::uint32_t code) {
  return membership_word(cells + column.table, membership_offset(column, code));
}

// Trees at most this deep are walked in lock step, every lane taking
// `depth` steps.
inline constexpr std::uint32_t kMaxLockStepDepth = 16;

// The bytes of sets that one block of trees reads between its trees
// (`CompactForest::tree_blocks`): half of a 512 KiB level-2 cache, the rest
// left to the rows, the nodes and the margins. A constant, so that the
// blocks never depend on the machine.
inline constexpr std::uint64_t kTreeBlockBytes = 256 * 1024;

// Cuts trees into blocks, tree t reading `set_bytes[t]` bytes of sets as it
// walks: the first tree of each block, ascending from 0 (none without trees).
// A block ends before the tree that would take its sets past
// `kTreeBlockBytes`, so a tree that reads more on its own is a block alone,
// and trees that read none join any block.
std::vector<std::uint32_t> cut_tree_blocks(std::span<const std::uint64_t> set_bytes);

// One entry per tree of the forest.
struct ForestTree {
  std::uint32_t root = 0;         // position of the root in `nodes`
  std::uint32_t depth = 0;        // most edges from the root to a node
  std::uint32_t max_feature = 0;  // largest split feature, 0 without splits
  bool has_categorical = false;
  // Every categorical split is a bitset on one of the forest's
  // `category_code_features`: the tree can walk with `coded_goes_second`.
  bool coded_categories = false;
  // Its categorical splits' sets average more than `kWideSetWords` words
  // (bitset words; ids for the other forms).
  bool wide_sets = false;
  // Its membership columns in `membership_columns` (none without them).
  std::uint32_t first_column = 0;
  std::uint32_t columns = 0;

  bool operator==(const ForestTree&) const = default;
};

struct CompactForest {
  std::vector<CompactNode> nodes;
  std::vector<std::uint32_t> node_ids;     // each record's node index in its own tree
  // Every categorical split's set, laid out for lookup; at least one word when
  // any tree has a categorical split.
  std::vector<std::uint32_t> category_words;
  std::vector<float> leaf_vectors;         // vector leaves, in layout order
  std::vector<ForestTree> trees;
  std::vector<std::optional<SymmetricTree>> symmetric;  // one per tree
  // Ascending: the features some tree splits on categorically and no tree
  // compares negated, whose negated slot a row store may give to their
  // category codes.
  std::vector<std::uint32_t> category_code_features;
  // Every categorical split on a `category_code_features` feature names only
  // ids below 31: row stores keep one-hot codes (`one_hot_code_of_key`) there
  // instead of category codes, and trees with `coded_categories` walk
  // `masked_nodes`.
  bool one_hot_codes = false;
  // Empty unless `one_hot_codes` or some tree has membership columns; then one
  // per node, at the node's position, set for the nodes of the trees with
  // `coded_categories` (with one-hot codes) or with columns (without).
  std::vector<MaskedNode> masked_nodes;
  std::vector<MembershipColumn> membership_columns;
  std::vector<std::uint16_t> membership_words;
  // The first tree of each block of trees, ascending from 0 (empty for a
  // forest without trees). The sets that a block's trees read as they walk
  // (`category_words`, of the trees without membership columns or one-hot
  // codes to answer them) take at most `kTreeBlockBytes`, unless one tree's
  // alone take more:
  // a walk that takes a block over many rows before the next block reads each
  // tree's sets from memory once for all those rows, where one that takes
  // every tree for each chunk of rows would read them all again per chunk.
  // Membership tables count for nothing here: a row's walk through all the
  // trees reads its category's row of a table once, whatever the blocks.
  // Per row the trees still add in forest order, so no result depends on the
  // blocks.
  std::vector<std::uint32_t> tree_blocks;

  // Refuses (model-format error) trees the layout cannot hold: a split feature
  // of 2^27 or more, a categorical split whose categories end at forest
  // position 2^30 or more, leaf vectors starting past 32-bit positions, or 2^32
  // nodes or more. For trees that passed `is_valid_for_features`.
  static void check_limits(std::span<const RegTree> trees);

  // Lays out trees that passed `is_valid_for_features` and `check_limits`.
  static CompactForest build(std::span<const RegTree> trees);

  // The one-row walk: the position of the leaf that `row` (one value per
  // feature, NaN for a missing cell; features past its end count as missing)
  // reaches in tree `tree`.
  std::uint32_t leaf_position(std::size_t tree, std::span<const float> row) const;

  bool operator==(const CompactForest&) const = default;
};

}  // namespace lorvane::tree
