#include "tree/compact.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "parallel.h"
#include "text.h"

namespace lorvane::tree {

namespace {

// The key of the largest float below `c`: a value goes to the first (left) child
// of a default-left split exactly when its key is at most this.
std::uint32_t key_below(float c) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(c);
  float below;
  if (c > 0.0f) {
    below = std::bit_cast<float>(bits - 1);
  } else if (c < 0.0f) {
    // From -FLT_MAX this is -inf; from -inf it is a NaN pattern (key 0: only
    // missing values go left).
    below = std::bit_cast<float>(bits + 1);
  } else if (c == 0.0f) {
    // Both zeros: the bit decrement of -0 would be a NaN pattern.
    below = std::bit_cast<float>(0x80000001u);
  } else {
    below = std::numeric_limits<float>::quiet_NaN();
  }
  return key(below);
}

std::string feature_message(std::uint64_t feature) {
  return format("feature index {} does not fit the compact split encoding", feature);
}
constexpr const char* kCategoryMessage = "categorical set range does not fit the compact encoding";
constexpr const char* kLeafVectorMessage = "leaf vectors exceed the compact encoding";

// What one tree asks of the layout's limits.
struct TreeNeeds {
  std::uint64_t max_feature = 0;
  std::uint64_t max_category_end = 0;  // over its categorical splits
  bool categorical = false;
  std::uint64_t leaves = 0;
};

TreeNeeds needs_of(const RegTree& tree) {
  TreeNeeds needs;
  for (const Node& node : tree.nodes) {
    if (node.is_leaf()) {
      ++needs.leaves;
      continue;
    }
    needs.max_feature = std::max<std::uint64_t>(needs.max_feature, node.split_feature);
    if (node.is_categorical) {
      needs.categorical = true;
      needs.max_category_end = std::max<std::uint64_t>(needs.max_category_end, node.cat_end);
    }
  }
  return needs;
}

// Checks one tree node by node, with the categories and leaf-vector elements
// of the trees before it, and throws at the first limit a node exceeds.
void check_tree_limits(const RegTree& tree, std::uint64_t n_categories, std::uint64_t leaf_vector_length) {
  const bool vector_leaves = tree.size_leaf_vector >= 2;
  std::uint64_t max_feature = 0;
  for (const Node& node : tree.nodes) {
    if (node.is_leaf()) {
      if (vector_leaves) {
        // A leaf's vector is addressed by the 32-bit position of its first element.
        if (leaf_vector_length > UINT32_MAX) throw LorvaneError::model_format(kLeafVectorMessage);
        leaf_vector_length += tree.size_leaf_vector;
      }
      continue;
    }
    max_feature = std::max<std::uint64_t>(max_feature, node.split_feature);
    if (node.is_categorical && n_categories + node.cat_end > kMaxCompactCategoryEnd) {
      throw LorvaneError::model_format(kCategoryMessage);
    }
  }
  if (max_feature > kMaxCompactFeature) throw LorvaneError::model_format(feature_message(max_feature));
}

// One past the position of tree t's last node.
std::size_t tree_end(const CompactForest& forest, std::size_t t) {
  return t + 1 < forest.trees.size() ? forest.trees[t + 1].root : forest.nodes.size();
}

// The masked nodes of tree t's numeric splits and leaves, their slots counted
// from `keys` (a membership frame's keys, or a group's own).
void mask_plain_nodes(CompactForest& forest, std::size_t t, std::uint32_t keys) {
  for (std::size_t position = forest.trees[t].root; position < tree_end(forest, t); ++position) {
    const CompactNode& node = forest.nodes[position];
    if (node.child == position) {
      forest.masked_nodes[position] = MaskedNode{0, 0, 0, node.child};
    } else if ((node.payload & kCategoricalFlag) == 0) {
      forest.masked_nodes[position] =
          MaskedNode{keys + node.split, ~std::uint32_t{0}, node.threshold, node.child};
    }
  }
}

// Lays out the membership columns of every tree that can walk by them, and
// those trees' masked nodes. For a forest without one-hot codes; `set_bytes`
// holds the bytes of sets each tree's walk reads, and becomes 0 for the
// trees that walk by columns instead.
void add_membership_columns(CompactForest& forest, std::vector<std::uint64_t>& set_bytes) {
  struct Split {
    std::uint32_t feature;
    std::uint32_t position;
  };
  // A tree's column: splits[first, first + count) of its tree's splits.
  struct Column {
    std::uint32_t tree;
    std::uint32_t feature;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t ids;  // its largest member + 1
    std::uint64_t paid_rows = 0;  // the rows its sets pay for
  };
  std::vector<Split> splits;
  std::vector<Column> columns;
  std::vector<std::uint8_t> walks(forest.trees.size(), 0);
  const std::uint32_t* words = forest.category_words.data();
  const std::vector<std::uint32_t>& coded = forest.category_code_features;
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    const ForestTree& entry = forest.trees[t];
    // The frame's key slots (and their 16 lanes) fit 32 bits.
    const std::uint64_t last_word =
        kMembershipFrameKeys + (std::uint64_t{entry.max_feature} << kFeatureShift) + kNegatedFlag + 16;
    if (!entry.has_categorical || last_word > UINT32_MAX) continue;
    const std::size_t first_split = splits.size();
    const std::size_t first_column = columns.size();
    // Every categorical split tests a coded feature by a bitset or a sorted
    // list; the lists scanned as stored belong to hand-made files and keep
    // their walks.
    bool columns_fit = true;
    for (std::size_t position = entry.root; position < tree_end(forest, t); ++position) {
      const CompactNode& node = forest.nodes[position];
      if (node.child != position && (node.payload & kCategoricalFlag) != 0) {
        const std::uint32_t feature = node.split >> kFeatureShift;
        columns_fit = columns_fit && (node.split & kListSetFlag) == 0 &&
                      std::binary_search(coded.begin(), coded.end(), feature);
        splits.push_back(Split{feature, static_cast<std::uint32_t>(position)});
      }
    }
    if (!columns_fit) {
      splits.resize(first_split);
      continue;
    }
    std::stable_sort(splits.begin() + static_cast<std::ptrdiff_t>(first_split), splits.end(),
                     [](const Split& a, const Split& b) { return a.feature < b.feature; });
    bool fits = true;
    for (std::size_t i = first_split; i < splits.size() && fits; ++i) {
      if (i == first_split || splits[i].feature != splits[i - 1].feature ||
          columns.back().count == kMembershipColumnSplits) {
        columns.push_back(
            Column{static_cast<std::uint32_t>(t), splits[i].feature, static_cast<std::uint32_t>(i), 0, 0, 0});
        fits = columns.size() - first_column <= kMaxMembershipColumns;
      }
      Column& column = columns.back();
      ++column.count;
      // Ids past a set's last member are no members of it.
      const CategorySet set = category_set(forest.nodes[splits[i].position]);
      if (set.form == SetForm::Sorted) {
        // Held below 2^32 (an id of 2^32 - 1 cannot fit a table anyway).
        const std::uint64_t end = set.length == 0 ? 0 : std::uint64_t{words[set.offset + set.length - 1]} + 1;
        column.ids = std::max(column.ids, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX)));
      } else {
        for (std::uint32_t w = set.length; w > 0; --w) {
          const std::uint32_t word = words[set.offset + w - 1];
          if (word == 0) continue;
          column.ids = std::max(column.ids, (w - 1) * 32 + 32 - static_cast<std::uint32_t>(std::countl_zero(word)));
          break;
        }
      }
      // A bitset of n words covers 32n ids. A sorted list names ids far
      // apart, so each of its ids pays for `kMembershipRowsPerListedId`
      // rows: a column's table stays within a fixed multiple of its sets.
      column.paid_rows += set.form == SetForm::Sorted ? kMembershipRowsPerListedId * set.length
                                                      : std::uint64_t{32} * set.length;
    }
    for (std::size_t c = first_column; c < columns.size(); ++c) {
      fits = fits && columns[c].ids <= kMaxMembershipIds && columns[c].ids <= columns[c].paid_rows;
    }
    if (fits) {
      walks[t] = 1;
    } else {
      columns.resize(first_column);
    }
  }

  // One table per feature, for the trees all of whose features get one: a
  // feature that cannot have one takes its trees' columns off every other
  // feature too, which may shrink that feature's largest id, so this runs
  // until no tree drops out.
  struct Table {
    std::uint64_t cells = 0;  // per row
    std::uint64_t ids = 0;
    std::uint64_t own_cells = 0;  // the cells of its columns' own tables
  };
  auto cells_of = [](const Column& column) -> std::uint64_t { return column.count > 16 ? 2 : 1; };
  std::vector<std::uint32_t> features;
  for (const Column& column : columns) features.push_back(column.feature);
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  auto feature_index = [&](std::uint32_t feature) {
    return static_cast<std::size_t>(std::lower_bound(features.begin(), features.end(), feature) - features.begin());
  };
  std::vector<Table> tables;
  for (bool dropped = true; dropped;) {
    dropped = false;
    tables.assign(features.size(), Table{});
    for (const Column& column : columns) {
      if (walks[column.tree] == 0) continue;
      Table& table = tables[feature_index(column.feature)];
      table.cells += cells_of(column);
      table.ids = std::max<std::uint64_t>(table.ids, column.ids);
      table.own_cells += (std::uint64_t{column.ids} + 2) * cells_of(column);
    }
    for (const Column& column : columns) {
      const Table& table = tables[feature_index(column.feature)];
      if (walks[column.tree] != 0 && (table.ids + 2) * table.cells > 4 * table.own_cells) {
        walks[column.tree] = 0;
        dropped = true;
      }
    }
  }

  std::vector<std::uint64_t> offsets(features.size());
  std::uint64_t total = 0;
  for (std::size_t f = 0; f < features.size(); ++f) {
    offsets[f] = total;
    total += (tables[f].ids + 2) * tables[f].cells;
  }
  // Positions are 32-bit; a forest whose tables would not fit keeps its sets.
  if (total == 0 || total >= UINT32_MAX) return;
  // A tree that walks by its columns reads no sets (trees too deep for the
  // lock-step walks keep walking them). What it reads of the tables does not
  // count against a block of trees: a row's walk through all the trees reads
  // the row of its category, a few cache lines, whatever the blocks.
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    if (walks[t] != 0 && forest.trees[t].depth <= kMaxLockStepDepth) set_bytes[t] = 0;
  }
  forest.membership_words.assign(total + 1, 0);
  forest.masked_nodes.resize(forest.nodes.size());
  std::vector<std::uint64_t> next(features.size(), 0);  // the next column of each table
  for (std::size_t k = 0; k < columns.size();) {
    // Columns of one tree are neighbours, in the order of their features.
    const std::uint32_t tree = columns[k].tree;
    std::size_t end = k;
    while (end < columns.size() && columns[end].tree == tree) ++end;
    if (walks[tree] == 0) {
      k = end;
      continue;
    }
    ForestTree& entry = forest.trees[tree];
    mask_plain_nodes(forest, tree, kMembershipFrameKeys);
    entry.first_column = static_cast<std::uint32_t>(forest.membership_columns.size());
    entry.columns = static_cast<std::uint32_t>(end - k);
    for (std::size_t c = k; c < end; ++c) {
      const Column& column = columns[c];
      const std::size_t f = feature_index(column.feature);
      const std::uint64_t stride = tables[f].cells;
      const std::uint64_t ids = tables[f].ids;
      std::uint16_t* cells = forest.membership_words.data() + offsets[f] + next[f];
      next[f] += cells_of(column);
      const std::uint32_t all = column.count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << column.count) - 1;
      // Bit i of the column's word lives in cell i / 16 of its row.
      auto clear = [&](std::uint64_t row, std::uint32_t i) {
        cells[row * stride + i / 16] &= static_cast<std::uint16_t>(~(1u << (i % 16)));
      };
      for (std::uint64_t row = 0; row < ids + 2; ++row) {
        cells[row * stride] = static_cast<std::uint16_t>(all);
        if (cells_of(column) == 2) cells[row * stride + 1] = static_cast<std::uint16_t>(all >> 16);
      }
      for (std::uint32_t i = 0; i < column.count; ++i) {
        const std::uint32_t position = splits[column.first + i].position;
        const CompactNode& node = forest.nodes[position];
        const CategorySet set = category_set(node);
        if (set.form == SetForm::Sorted) {
          for (std::uint32_t k = 0; k < set.length; ++k) clear(words[set.offset + k], i);
        } else {
          for (std::uint32_t w = 0; w < set.length && w * 32 < column.ids; ++w) {
            for (std::uint32_t word = words[set.offset + w]; word != 0; word &= word - 1) {
              clear(w * 32 + static_cast<std::uint64_t>(std::countr_zero(word)), i);
            }
          }
        }
        if ((node.payload & kDefaultLeftFlag) != 0) clear(ids + 1, i);
        forest.masked_nodes[position] =
            MaskedNode{static_cast<std::uint32_t>((c - k) * 16), std::uint32_t{1} << i, 0, node.child};
      }
      const auto table = static_cast<std::uint32_t>(cells - forest.membership_words.data());
      forest.membership_columns.push_back(MembershipColumn{column.feature * 32 + kNegatedFlag, table,
                                                           static_cast<std::uint32_t>(ids),
                                                           static_cast<std::uint32_t>(stride)});
    }
    k = end;
  }
}

}  // namespace

std::vector<std::uint32_t> cut_tree_blocks(std::span<const std::uint64_t> set_bytes) {
  std::vector<std::uint32_t> blocks;
  std::uint64_t held = 0;
  for (std::size_t t = 0; t < set_bytes.size(); ++t) {
    if (t == 0 || (held != 0 && held + set_bytes[t] > kTreeBlockBytes)) {
      blocks.push_back(static_cast<std::uint32_t>(t));
      held = 0;
    }
    held += set_bytes[t];
  }
  return blocks;
}

void CompactForest::check_limits(std::span<const RegTree> trees) {
  // Every tree's needs in parallel; then, in tree order, a tree that may not
  // fit beside the ones before it is checked node by node for its error.
  std::vector<TreeNeeds> needs(trees.size());
  parallel::for_each_index(trees.size(), 16, true, [&](std::size_t t) { needs[t] = needs_of(trees[t]); });
  std::uint64_t n_nodes = 0;
  std::uint64_t n_categories = 0;
  std::uint64_t leaf_vector_length = 0;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const RegTree& tree = trees[t];
    const TreeNeeds& need = needs[t];
    const std::uint64_t width = tree.size_leaf_vector >= 2 ? tree.size_leaf_vector : 0;
    // The last leaf's vector starts at leaf_vector_length + (leaves - 1) × width.
    std::uint64_t last_start = 0;
    std::uint64_t added = 0;
    const bool vectors_fit =
        width == 0 || need.leaves == 0 ||
        (!__builtin_mul_overflow(need.leaves - 1, width, &last_start) &&
         !__builtin_add_overflow(last_start, leaf_vector_length, &last_start) && last_start <= UINT32_MAX);
    const bool fits = vectors_fit && need.max_feature <= kMaxCompactFeature &&
                      (!need.categorical || n_categories + need.max_category_end <= kMaxCompactCategoryEnd);
    if (!fits) check_tree_limits(tree, n_categories, leaf_vector_length);
    if (width != 0 && (__builtin_mul_overflow(need.leaves, width, &added) ||
                       __builtin_add_overflow(leaf_vector_length, added, &leaf_vector_length)))
      leaf_vector_length = std::numeric_limits<std::uint64_t>::max();
    n_nodes += tree.nodes.size();
    n_categories += tree.categories.size();
  }
  if (n_nodes > kMaxCompactNodes) {
    throw LorvaneError::model_format(format("a forest of {} nodes exceeds the compact encoding", n_nodes));
  }
}

CompactForest CompactForest::build(std::span<const RegTree> trees) {
  CompactForest forest;
  std::size_t total_nodes = 0;
  for (const RegTree& tree : trees) total_nodes += tree.nodes.size();
  forest.nodes.reserve(total_nodes);
  forest.node_ids.reserve(total_nodes);
  forest.trees.reserve(trees.size());
  forest.symmetric.reserve(trees.size());

  // Breadth-first order of one tree: its RegTree indices and depths; the record
  // of order entry j lands at position base + j.
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> depth;
  // The sets of one tree's categorical splits, by node id.
  CategoryWords category_words;
  std::vector<CategorySet> sets;
  // (feature, 1) for a categorical split, (feature, 2) for a negated
  // comparison, (feature, 4) for a categorical split naming an id of 31 or
  // more; per tree the features of its categorical splits, `UINT32_MAX`
  // for a set that is not a bitset. Sized by nodes, never by a feature index.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> feature_uses;
  std::vector<std::vector<std::uint32_t>> tree_categorical_features(trees.size());
  // (position, one-hot mask) of every categorical split whose ids all lie
  // below 31: its set's bits, and bit 31 when missing values go left.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> one_hot_masks;
  auto use_feature = [&](std::uint32_t feature, std::uint8_t use) { feature_uses.emplace_back(feature, use); };
  // The bytes of each tree's sets, which its walks read.
  std::vector<std::uint64_t> set_bytes;
  set_bytes.reserve(trees.size());
  for (const RegTree& tree : trees) {
    LORVANE_ENSURE(!tree.nodes.empty(), "a tree without nodes in the forest");
    const std::size_t base = forest.nodes.size();
    const std::size_t words_before = category_words.size();
    category_words.add_tree(tree, [&](NodeId id, CategorySet set) {
      if (sets.size() < tree.nodes.size()) sets.resize(tree.nodes.size());
      sets[static_cast<std::size_t>(id)] = set;
    });
    set_bytes.push_back(std::uint64_t{4} * (category_words.size() - words_before));
    // Offsets and lengths are 32-bit words of the records.
    if (category_words.size() > UINT32_MAX) throw LorvaneError::model_format(kCategoryMessage);
    const std::size_t width = tree.size_leaf_vector >= 2 ? tree.size_leaf_vector : 0;

    ForestTree entry;
    entry.root = static_cast<std::uint32_t>(base);
    std::uint64_t categorical_splits = 0;
    std::uint64_t set_words = 0;
    order.assign(1, 0);
    depth.assign(1, 0);
    for (std::size_t j = 0; j < order.size(); ++j) {
      const std::uint32_t id = order[j];
      const Node& node = tree.nodes[id];
      const std::size_t position = base + j;
      LORVANE_ENSURE(position <= kMaxCompactNodes, "a forest of 2^32 nodes exceeds the compact encoding");
      entry.depth = std::max(entry.depth, depth[j]);
      CompactNode record;
      if (node.is_leaf()) {
        record.threshold = kLeafThreshold;
        record.child = static_cast<std::uint32_t>(position);
        if (width == 0) {
          record.payload = std::bit_cast<std::uint32_t>(node.leaf_value);
        } else {
          LORVANE_ENSURE(forest.leaf_vectors.size() <= UINT32_MAX, kLeafVectorMessage);
          LORVANE_ENSURE((std::size_t{id} + 1) * width <= tree.leaf_vectors.size(), "leaf vector outside leaf_vectors");
          record.payload = static_cast<std::uint32_t>(forest.leaf_vectors.size());
          const auto first = tree.leaf_vectors.begin() + static_cast<std::ptrdiff_t>(std::size_t{id} * width);
          forest.leaf_vectors.insert(forest.leaf_vectors.end(), first, first + static_cast<std::ptrdiff_t>(width));
        }
      } else {
        const std::size_t n = tree.nodes.size();
        LORVANE_ENSURE(node.left >= 0 && node.right >= 0 && static_cast<std::size_t>(node.left) < n &&
                           static_cast<std::size_t>(node.right) < n,
                       "child index outside the tree's nodes");
        // A tree whose nodes are reached once each never orders more than n.
        LORVANE_ENSURE(order.size() + 2 <= n, "a node reached twice in a tree");
        LORVANE_ENSURE(node.split_feature <= kMaxCompactFeature, feature_message(node.split_feature));
        entry.max_feature = std::max(entry.max_feature, node.split_feature);
        const bool left_first = node.default_left || node.is_categorical;
        record.child = static_cast<std::uint32_t>(base + order.size());
        order.push_back(static_cast<std::uint32_t>(left_first ? node.left : node.right));
        order.push_back(static_cast<std::uint32_t>(left_first ? node.right : node.left));
        depth.push_back(depth[j] + 1);
        depth.push_back(depth[j] + 1);
        record.split = node.split_feature << kFeatureShift;
        if (node.is_categorical) {
          const CategorySet& set = sets[id];
          LORVANE_ENSURE(set.length <= kMaxCompactCategoryEnd, kCategoryMessage);
          record.threshold = set.offset;
          record.payload =
              (set.length << 2) | (node.default_left ? kDefaultLeftFlag : 0u) | kCategoricalFlag;
          if (set.form == SetForm::Sorted) record.split |= kSortedSetFlag;
          if (set.form == SetForm::List) record.split |= kListSetFlag;
          entry.has_categorical = true;
          ++categorical_splits;
          set_words += set.length;
          use_feature(node.split_feature, 1);
          std::uint32_t mask = node.default_left ? std::uint32_t{1} << kMissingOneHotBit : 0u;
          bool small_ids = true;
          for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) {
            const std::uint32_t category = tree.categories[c];
            small_ids = small_ids && category < kMissingOneHotBit;
            if (category < kMissingOneHotBit) mask |= std::uint32_t{1} << category;
          }
          if (small_ids) {
            one_hot_masks.emplace_back(static_cast<std::uint32_t>(position), mask);
          } else {
            use_feature(node.split_feature, 4);
          }
          tree_categorical_features[forest.trees.size()].push_back(set.form == SetForm::Bitset ? node.split_feature
                                                                                               : UINT32_MAX);
        } else if (node.default_left) {
          record.threshold = key_below(node.split_cond);
        } else {
          // The right child comes first: compare -x against -c, so x >= c (and a
          // missing value) goes to it.
          use_feature(node.split_feature, 2);
          record.split |= kNegatedFlag;
          record.threshold = key(0.0f - node.split_cond);
        }
      }
      forest.nodes.push_back(record);
      forest.node_ids.push_back(id);
    }
    sets.clear();
    entry.wide_sets = set_words > kWideSetWords * categorical_splits;
    forest.trees.push_back(entry);
    forest.symmetric.push_back(SymmetricTree::from_records(forest.nodes, entry.root));
  }
  forest.category_words = category_words.take();
  std::sort(feature_uses.begin(), feature_uses.end());
  bool large_ids = false;  // a coded feature with a split naming an id of 31 or more
  for (std::size_t i = 0; i < feature_uses.size();) {
    const std::uint32_t feature = feature_uses[i].first;
    std::uint8_t uses = 0;
    for (; i < feature_uses.size() && feature_uses[i].first == feature; ++i) uses |= feature_uses[i].second;
    if ((uses & 3) == 1) forest.category_code_features.push_back(feature);
    if (uses == 5) large_ids = true;
  }
  const std::vector<std::uint32_t>& coded = forest.category_code_features;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::vector<std::uint32_t>& features = tree_categorical_features[t];
    forest.trees[t].coded_categories =
        !features.empty() && std::all_of(features.begin(), features.end(), [&](std::uint32_t feature) {
          return std::binary_search(coded.begin(), coded.end(), feature);
        });
  }
  forest.one_hot_codes = !coded.empty() && !large_ids;
  // The trees walked by one-hot codes read no sets.
  for (std::size_t t = 0; t < forest.trees.size() && forest.one_hot_codes; ++t) {
    const ForestTree& entry = forest.trees[t];
    if (entry.coded_categories && entry.depth <= kMaxLockStepDepth) set_bytes[t] = 0;
  }
  if (forest.one_hot_codes) {
    // The trees walked by codes split categorically only on coded features,
    // whose every split has a one-hot mask.
    std::vector<MaskedNode>& masked = forest.masked_nodes;
    masked.resize(forest.nodes.size());
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
      if (forest.trees[t].coded_categories) mask_plain_nodes(forest, t, 0);
    }
    for (const auto& [position, mask] : one_hot_masks) {
      const CompactNode& node = forest.nodes[position];
      const std::uint32_t slot = (node.split & ~(kNegatedFlag - 1)) + kNegatedFlag;
      masked[position] = mask == 0 ? MaskedNode{slot, ~std::uint32_t{0}, 0, node.child}
                                   : MaskedNode{slot, mask, mask - 1, node.child};
    }
  } else if (!coded.empty()) {
    add_membership_columns(forest, set_bytes);
  }
  forest.tree_blocks = cut_tree_blocks(set_bytes);
  const bool categorical = std::any_of(forest.trees.begin(), forest.trees.end(),
                                       [](const ForestTree& entry) { return entry.has_categorical; });
  if (categorical && forest.category_words.empty()) forest.category_words.push_back(0);
  return forest;
}

std::uint32_t CompactForest::leaf_position(std::size_t tree, std::span<const float> row) const {
  std::uint32_t position = trees[tree].root;
  for (;;) {
    const CompactNode& node = nodes[position];
    if (node.child == position) return position;
    const std::uint32_t feature = node.split >> kFeatureShift;
    const float x = feature < row.size() ? row[feature] : std::numeric_limits<float>::quiet_NaN();
    bool second;
    if (node.payload & kCategoricalFlag) {
      second = categorical_goes_second(category_words.data(), node, key(x));
    } else {
      second = key((node.split & kNegatedFlag) ? -x : x) > node.threshold;
    }
    position = node.child + static_cast<std::uint32_t>(second);
  }
}

}  // namespace lorvane::tree
