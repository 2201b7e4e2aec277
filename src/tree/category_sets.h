// Category membership at a cost that does not grow with the set.
//
// A categorical split keeps its left-going ids as a list in every stored form
// (`RegTree::categories`, model files), and real sets hold thousands of ids:
// scanning the list at every node visit costs its length. Walkers that test a
// set many times lay it out once, in a flat array of 32-bit words that a device
// kernel can read as well, in one of these forms:
//   - a bitset of ceil((largest id + 1) / 32) words, when that is at most
//     `kBitsetWordsPerId` words per listed id (plus `kBitsetSlackWords`), or
//     when the tree's bitsets stay within `kTreeBitsetWordsPerId` words per id
//     of its list: one test, `id < 32 × length` and the bit;
//   - otherwise the ids ascending without repeats: a binary search, whose cost
//     grows with the logarithm of the set's size;
//   - the list as stored, scanned: only for the splits of a tree whose
//     distinct category ranges overlap so much that they add up to more than
//     `kTreeWordsPerId` ids per id of the tree's list (no writer makes such
//     ranges; a hand-made file can, and gets its memory bounded).
// Ids come from model files, which are untrusted: every form is bounded by the
// size of the list it lays out, so a model naming an id near 2^32 costs no
// more memory than its list, and nothing is sized by an id.
//
// Life cycle:
//   1. A `CategoryWords` is filled with `add` (one set) or `add_tree` (every
//      categorical split of a tree); each answers the set's `CategorySet`:
//      where its words are, and their form.
//   2. Readers test membership with `contains_value` (a present float),
//      `contains_key` (an order key) or `contains_id`, over `words()`, from
//      any number of threads.
//
// `TreeCategories` does this for one `RegTree`, for walkers that take a tree
// node by node.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/regtree.h"

namespace lorvane::tree {

// Words a bitset may take per listed id, beyond the slack, and at most.
inline constexpr std::uint64_t kBitsetWordsPerId = 2;
inline constexpr std::uint64_t kBitsetSlackWords = 2;
inline constexpr std::uint64_t kMaxBitsetWords = std::uint64_t{1} << 24;
// A tree whose distinct category ranges add up to more than this many ids per
// id of its list keeps its splits' sets as lists.
inline constexpr std::uint64_t kTreeWordsPerId = 2;
// Bitset words a tree's sets may take in all, per id of its list and per set:
// within it, a small set of large ids gets a bitset too, paid for by the
// tree's large sets, which take fewer words as bitsets than as lists.
inline constexpr std::uint64_t kTreeBitsetWordsPerId = 4;
inline constexpr std::uint64_t kTreeBitsetWordsPerSet = 2;

enum class SetForm : std::uint8_t { Bitset, Sorted, List };

// Where one set's words are and how to read them.
struct CategorySet {
  std::uint32_t offset = 0;  // first word
  std::uint32_t length = 0;  // bitset words, or ids
  SetForm form = SetForm::Bitset;

  bool operator==(const CategorySet&) const = default;
};

// Whether category id `id` is in `set`, laid out in `words`.
inline bool contains_id(const std::uint32_t* words, CategorySet set, std::uint32_t id) {
  const std::uint32_t* first = words + set.offset;
  switch (set.form) {
    case SetForm::Bitset: {
      const std::uint32_t word = id >> 5;
      return word < set.length && ((first[word] >> (id & 31u)) & 1u) != 0;
    }
    case SetForm::Sorted: {
      if (set.length == 0) return false;
      // The last id not above `id`, without an early exit: log2(length) steps.
      std::uint32_t base = 0;
      std::uint32_t n = set.length;
      while (n > 1) {
        const std::uint32_t half = n / 2;
        base = first[base + half] <= id ? base + half : base;
        n -= half;
      }
      return first[base] == id;
    }
    case SetForm::List:
      break;
  }
  for (std::uint32_t i = 0; i < set.length; ++i) {
    if (first[i] == id) return true;
  }
  return false;
}

// Whether a present (not NaN) value belongs to `set`, by the walkers' shared
// rule: a value below zero is no category and belongs to no set; otherwise its
// id is `category_id(value)` (-0.0 is category 0, 2.9 is category 2).
inline bool contains_value(const std::uint32_t* words, CategorySet set, float value) {
  if (value < 0.0f) return false;
  return contains_id(words, set, category_id(value));
}

// The category id of a value by its order-preserving key (`key`), for keys of
// values not below zero (2^31 and above; -0.0 has the key 2^31): as
// `category_id` of the value. Any other key gives some id without undefined
// behaviour.
inline std::uint32_t category_id_of_key(std::uint32_t value_key) {
  const float x = std::bit_cast<float>(value_key & 0x7FFFFFFFu);
  return x < 4294967296.0f ? static_cast<std::uint32_t>(x) : UINT32_MAX;
}

// As `contains_value`, for the key of a value: key 0 (missing) is for the
// caller to route. Keys below 2^31 are negative values.
inline bool contains_key(const std::uint32_t* words, CategorySet set, std::uint32_t value_key) {
  if (value_key < 0x80000000u) return false;
  return contains_id(words, set, category_id_of_key(value_key));
}

class CategoryWords {
 public:
  // Lays out the set listed by `ids` (any order, repeats allowed) after the
  // sets added before, as a bitset or a sorted list. Refuses (internal error)
  // more words than 32-bit offsets address; callers bound their lists first.
  CategorySet add(std::span<const std::uint32_t> ids);

  // Lays out every categorical split of `tree` (whose ranges lie inside its
  // list: internal error otherwise), splits with the same range sharing one
  // set, and calls `found(node id, set)` for each in node order.
  template <class Found>
  void add_tree(const RegTree& tree, Found&& found);

  std::span<const std::uint32_t> words() const { return words_; }
  std::size_t size() const { return words_.size(); }
  // Moves the words out; the builder is empty afterwards.
  std::vector<std::uint32_t> take() { return std::move(words_); }

 private:
  // The plan of `add_tree`: each split's set, before `found` hears of them.
  void lay_out_tree(const RegTree& tree, std::vector<std::pair<NodeId, CategorySet>>& sets);
  // Lays out `ids` as a bitset of `bitset_words` words, or sorted when that is 0.
  CategorySet lay_out(std::span<const std::uint32_t> ids, std::uint64_t bitset_words);

  std::vector<std::uint32_t> words_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::pair<NodeId, CategorySet>> tree_sets_;
};

template <class Found>
void CategoryWords::add_tree(const RegTree& tree, Found&& found) {
  lay_out_tree(tree, tree_sets_);
  for (const auto& [id, set] : tree_sets_) found(id, set);
}

// The categorical splits of one tree, each laid out once. Built per walk over
// many rows; a tree without categorical splits costs nothing.
class TreeCategories {
 public:
  TreeCategories() = default;
  // For a tree whose category ranges lie inside its list (a valid tree; a
  // range outside it is an internal error).
  explicit TreeCategories(const RegTree& tree);

  // Whether a present value of node `id`'s feature goes to its left child;
  // `id` must be a categorical split of the tree this was built from.
  bool contains(NodeId id, float value) const {
    return contains_value(words_.data(), sets_[static_cast<std::size_t>(id)], value);
  }

  std::span<const std::uint32_t> words() const { return words_; }
  // The set of node `id` (empty for a numeric split or a leaf).
  CategorySet set(NodeId id) const { return sets_.empty() ? CategorySet{} : sets_[static_cast<std::size_t>(id)]; }

 private:
  std::vector<CategorySet> sets_;  // one per node when the tree has categorical splits
  std::vector<std::uint32_t> words_;
};

// As `goes_left`, testing membership through `categories`, built from the tree
// that holds node `id`.
inline bool goes_left(const TreeCategories& categories, NodeId id, const Node& node, std::optional<float> value) {
  if (!value) return node.default_left;
  if (node.is_categorical) return categories.contains(id, *value);
  // Equal values and a present NaN go right.
  return *value < node.split_cond;
}

template <class Cell>
float RegTree::predict_cells(const TreeCategories& categories, Cell&& cell) const {
  return predict_cells_by(
      [&](NodeId id, const Node& node, std::optional<float> value) { return goes_left(categories, id, node, value); },
      cell);
}

}  // namespace lorvane::tree
