#include "tree/category_sets.h"

#include <algorithm>
#include <tuple>

#include "error.h"

namespace lorvane::tree {

namespace {

constexpr const char* kPastOffsets = "category words past 32-bit offsets";

}  // namespace

namespace {

// The words of the bitset of `ids` (not empty), or 0 when the bitset would be
// larger than `kMaxBitsetWords`.
std::uint64_t bitset_words_of(std::span<const std::uint32_t> ids) {
  const std::uint64_t words = std::uint64_t{*std::max_element(ids.begin(), ids.end())} / 32 + 1;
  return words <= kMaxBitsetWords ? words : 0;
}

// Whether a bitset of `words` words is small enough for `n` listed ids on its
// own, whatever the sets beside it.
bool bitset_pays_for_itself(std::uint64_t words, std::size_t n) {
  return words != 0 && words <= kBitsetWordsPerId * n + kBitsetSlackWords;
}

}  // namespace

CategorySet CategoryWords::add(std::span<const std::uint32_t> ids) {
  if (ids.empty()) return lay_out(ids, 0);
  const std::uint64_t words = bitset_words_of(ids);
  return lay_out(ids, bitset_pays_for_itself(words, ids.size()) ? words : 0);
}

CategorySet CategoryWords::lay_out(std::span<const std::uint32_t> ids, std::uint64_t bitset_words) {
  CategorySet set;
  LORVANE_ENSURE(words_.size() <= UINT32_MAX, kPastOffsets);
  set.offset = static_cast<std::uint32_t>(words_.size());
  if (ids.empty()) return set;

  if (bitset_words != 0) {
    LORVANE_ENSURE(words_.size() + bitset_words <= UINT32_MAX, kPastOffsets);
    set.length = static_cast<std::uint32_t>(bitset_words);
    words_.resize(words_.size() + bitset_words, 0u);
    std::uint32_t* bits = words_.data() + set.offset;
    for (const std::uint32_t id : ids) bits[id >> 5] |= 1u << (id & 31u);
    return set;
  }

  // Too sparse for a bitset: the ids ascending, once each. Lists from the
  // builders are already ascending, so the sort is usually skipped.
  scratch_.assign(ids.begin(), ids.end());
  if (!std::is_sorted(scratch_.begin(), scratch_.end())) std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  LORVANE_ENSURE(words_.size() + scratch_.size() <= UINT32_MAX, kPastOffsets);
  set.length = static_cast<std::uint32_t>(scratch_.size());
  set.form = SetForm::Sorted;
  words_.insert(words_.end(), scratch_.begin(), scratch_.end());
  return set;
}

void CategoryWords::lay_out_tree(const RegTree& tree, std::vector<std::pair<NodeId, CategorySet>>& sets) {
  sets.clear();
  // (begin, end, node) of every categorical split, ordered by range so that
  // splits with one range share its set.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, NodeId>> ranges;
  for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
    const Node& node = tree.nodes[id];
    if (!node.is_categorical || node.is_leaf()) continue;
    LORVANE_ENSURE(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                   "category range outside the tree's categories");
    ranges.emplace_back(node.cat_begin, node.cat_end, static_cast<NodeId>(id));
  }
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end());

  std::uint64_t distinct_ids = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [begin, end, id] = ranges[i];
    if (i == 0 || std::get<0>(ranges[i - 1]) != begin || std::get<1>(ranges[i - 1]) != end) distinct_ids += end - begin;
  }
  const std::span<const std::uint32_t> list(tree.categories);
  if (distinct_ids > kTreeWordsPerId * list.size()) {
    // Ranges that overlap this much would multiply the list: every split
    // scans its range of one copy instead.
    LORVANE_ENSURE(words_.size() + list.size() <= UINT32_MAX, kPastOffsets);
    const auto base = static_cast<std::uint32_t>(words_.size());
    words_.insert(words_.end(), list.begin(), list.end());
    for (const auto& [begin, end, id] : ranges) {
      sets.emplace_back(id, CategorySet{base + begin, end - begin, SetForm::List});
    }
  } else {
    // Bitset words for each distinct range (0: sorted). Bitsets that pay for
    // themselves come first; the budget left goes to the smallest others.
    std::vector<std::uint64_t> words(ranges.size(), 0);
    std::vector<std::size_t> others;
    std::uint64_t used = 0;
    std::uint64_t n_sets = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto [begin, end, id] = ranges[i];
      if (i > 0 && std::get<0>(ranges[i - 1]) == begin && std::get<1>(ranges[i - 1]) == end) continue;
      ++n_sets;
      if (begin == end) continue;
      const std::uint64_t bitset = bitset_words_of(list.subspan(begin, end - begin));
      if (bitset_pays_for_itself(bitset, end - begin)) {
        words[i] = bitset;
        used += bitset;
      } else if (bitset != 0) {
        words[i] = bitset;
        others.push_back(i);
      }
    }
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) { return words[a] < words[b]; });
    const std::uint64_t budget = kTreeBitsetWordsPerId * list.size() + kTreeBitsetWordsPerSet * n_sets;
    for (const std::size_t i : others) {
      if (used + words[i] <= budget) {
        used += words[i];
      } else {
        words[i] = 0;
      }
    }
    CategorySet set;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto [begin, end, id] = ranges[i];
      if (i == 0 || std::get<0>(ranges[i - 1]) != begin || std::get<1>(ranges[i - 1]) != end) {
        set = lay_out(list.subspan(begin, end - begin), words[i]);
      }
      sets.emplace_back(id, set);
    }
  }
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

TreeCategories::TreeCategories(const RegTree& tree) {
  CategoryWords words;
  words.add_tree(tree, [&](NodeId id, CategorySet set) {
    if (sets_.empty()) sets_.resize(tree.nodes.size());
    sets_[static_cast<std::size_t>(id)] = set;
  });
  words_ = words.take();
}

}  // namespace lorvane::tree
