/*
 * Packs a boosted tree model into the compact format: a short frame, a metadata block, then one
 * bit-packed stream. The encoder first gathers the distinct thresholds, category sets and leaf
 * values, then sorts the splits' values into a dictionary per feature, and from the dictionary
 * sizes derives the bit widths of the node fields. Those widths decide the cheaper layout for each
 * tree, and only then is anything written, so the passes have to run in that order. Nodes refer to
 * dictionary entries by index, so the gathering and the writing pass must bring values into the
 * same form and order.
 */
#include "model/compact/encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "cancellation.h"
#include "model/compact/decode.h"
#include "model/container.h"
#include "model/native.h"
#include "model/objective_sections.h"
#include "text.h"
#include "total_order.h"

namespace lorvane::model::compact {

namespace {

using tree::Node;
using tree::NodeId;
using tree::RegTree;

constexpr std::uint64_t k32BitLimit = std::uint64_t{1} << 32;
// From this depth on a tree is always laid out in preorder.
constexpr std::uint32_t kPreorderDepth = kMaxHeapDepth + 1;

bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Truncation toward zero into 64 bits, saturating; NaN gives 0.
std::int64_t saturating_i64(float value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^63, which a float holds exactly. Casting an out-of-range float to an integer is
  // undefined, so both ends are caught first; -2^63 itself fits and passes through to the cast.
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// What the kept trees hold for one used feature.
struct Collected {
  // Set by the first split seen on the feature; a later split of the other kind makes `collect`
  // throw.
  bool categorical = false;
  // Keyed by bits, so the set iterates in unsigned integer order, with negative floats after
  // positive ones. `numeric_entry` therefore has to sort again.
  std::set<std::uint32_t> patterns;                // numeric: threshold bit patterns
  std::set<std::vector<std::uint32_t>> sets;       // categorical: canonical id lists
};

// One used feature's dictionary and how its values are stored. A value takes `1 << width_code`
// bits, so codes 0 to 5 mean 1, 2, 4, 8, 16 and 32 bits. Nodes store positions in `thresholds` or
// `sets`, so neither may be reordered once writing starts.
struct MapEntry {
  std::size_t feature = 0;
  std::uint8_t value_type = 0;
  std::uint8_t width_code = 0;
  std::uint32_t set_length_bits = 0;
  std::vector<float> thresholds;                       // total order
  std::vector<std::vector<std::uint32_t>> sets;        // lexicographic order
  // Integer forms of the thresholds (value types 0 and 1).
  std::vector<std::int64_t> integers;

  // At least 1 for an entry made by `build_map`, since a feature is collected only when a split
  // uses it; `write_stream` relies on this when it stores the size minus one.
  std::size_t size() const { return value_type == kCategorySets ? sets.size() : thresholds.size(); }
};

// The leaf values by bit pattern, in first-seen order. The index is an
// open-addressing table made once with room for every leaf: it never
// rehashes, and it is freed in one piece (a node per value, as a standard map
// keeps, takes a noticeable time to free when a large export is abandoned).
class LeafTable {
 public:
  // Room for `leaves` values.
  explicit LeafTable(std::size_t leaves = 0) {
    // The capacity is a power of two, so that a mask can wrap the probe and the shift can pick the
    // slot. Five leaves give 16 slots and a shift of 60, which keeps the top 4 bits of the hash.
    // The minimum of 8 also keeps the shift below 64, where it would be undefined.
    std::size_t capacity = 8;
    while (capacity < 2 * leaves) capacity *= 2;
    // A slot is free by its index and not by its bits: 0 is a real pattern, that of 0.0f.
    slots_.assign(capacity, Slot{0, kEmpty});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }

  // Values count as the same only if their bits match, so 0.0 and -0.0 get an index each and a NaN
  // matches itself. The index is the position in `patterns`, which is also the order the values
  // are written in.
  void add(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    Slot& slot = slots_[position(bits)];
    if (slot.index != kEmpty) return;
    // `kEmpty` marks free slots, so it can't be handed out as an index.
    if (patterns.size() >= kEmpty) throw format_error("model too large for 32-bit counts");
    slot = Slot{bits, static_cast<std::uint32_t>(patterns.size())};
    patterns.push_back(bits);
  }
  std::uint32_t find(float value) const {
    const Slot& slot = slots_[position(std::bit_cast<std::uint32_t>(value))];
    LORVANE_ENSURE(slot.index != kEmpty, "no entry found for key");
    return slot.index;
  }

  std::vector<std::uint32_t> patterns;

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint32_t bits;
    std::uint32_t index;  // kEmpty: free
  };

  // The slot holding `bits`, or the free slot where it goes: the table is
  // never more than half full, so there is one.
  std::size_t position(std::uint32_t bits) const {
    const std::size_t mask = slots_.size() - 1;
    // Multiplying spreads the pattern over 64 bits, and the high bits, the best mixed ones, select
    // the slot. Collisions move on to the next slot, wrapping at the end.
    std::size_t at = static_cast<std::size_t>((std::uint64_t{bits} * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[at].index != kEmpty && slots_[at].bits != bits) at = (at + 1) & mask;
    return at;
  }

  std::vector<Slot> slots_;
  unsigned shift_ = 0;
};

// Picks the narrowest form that holds all thresholds exactly, trying widths upwards and, at each
// width, unsigned before signed integers. {1, 2, 3} fails at 1 bit (end 2) and fits at 2 bits
// unsigned (end 4). {-1, 5} is stored as 4-bit signed, the first range, -8 to 7, that holds both.
MapEntry numeric_entry(std::size_t feature, const std::set<std::uint32_t>& patterns) {
  MapEntry entry;
  entry.feature = feature;
  for (const std::uint32_t bits : patterns) entry.thresholds.push_back(std::bit_cast<float>(bits));
  std::sort(entry.thresholds.begin(), entry.thresholds.end(), total_order_less);

  bool integers = true;
  for (const float threshold : entry.thresholds) {
    const std::int64_t integer = saturating_i64(threshold);
    // The round trip is compared by bits, so fractions, infinities and NaN fail it, and so does
    // -0.0, which would come back as +0.0. One failing threshold rules out integers for the whole
    // feature.
    if (std::bit_cast<std::uint32_t>(static_cast<float>(integer)) != std::bit_cast<std::uint32_t>(threshold)) {
      integers = false;
      break;
    }
    entry.integers.push_back(integer);
  }
  // The loop stopped early, so the list holds only a prefix of the thresholds.
  if (!integers) entry.integers.clear();
  const bool halves = std::all_of(entry.thresholds.begin(), entry.thresholds.end(), [](float threshold) {
    std::uint16_t half = 0;
    return exact_half(std::bit_cast<std::uint32_t>(threshold), half);
  });
  for (std::uint8_t code = 0; code <= 5; ++code) {
    const std::int64_t v = std::int64_t{1} << code;
    if (integers) {
      const std::int64_t unsigned_end = std::int64_t{1} << v;
      const std::int64_t signed_end = std::int64_t{1} << (v - 1);
      auto within = [&](std::int64_t low, std::int64_t end) {
        return std::all_of(entry.integers.begin(), entry.integers.end(),
                           [&](std::int64_t x) { return x >= low && x < end; });
      };
      if (within(0, unsigned_end)) {
        entry.value_type = kUnsignedThresholds;
        entry.width_code = code;
        return entry;
      }
      if (within(-signed_end, signed_end)) {
        entry.value_type = kSignedThresholds;
        entry.width_code = code;
        return entry;
      }
    }
    // At 16 bits integers are tried first, then binary16, and both before any 32-bit form. A lone
    // -40000 is outside the signed 16-bit range but exact as binary16, so it takes 16 bits rather
    // than 32.
    if (code == 4 && halves) {
      entry.value_type = kFloatThresholds;
      entry.width_code = 4;
      return entry;
    }
  }
  // Raw 32-bit floats hold any threshold, so the search can't fail.
  entry.value_type = kFloatThresholds;
  entry.width_code = 5;
  return entry;
}

// Takes the sets over (a categorical feature's sets may hold millions of ids).
MapEntry categorical_entry(std::size_t feature, std::set<std::vector<std::uint32_t>>&& sets) {
  MapEntry entry;
  entry.feature = feature;
  entry.value_type = kCategorySets;
  // Elements of a set are const, so `extract` is needed to move a vector out instead of copying
  // it. Taking the first one each time keeps the lexicographic order that `write_node` searches
  // by.
  entry.sets.reserve(sets.size());
  while (!sets.empty()) entry.sets.push_back(std::move(sets.extract(sets.begin()).value()));
  std::uint32_t largest = 0;
  std::size_t longest = 0;
  for (const std::vector<std::uint32_t>& set : entry.sets) {
    // The lists are ascending, so the last id is the largest. A set may be empty and then has no
    // last element.
    if (!set.empty()) largest = std::max(largest, set.back());
    longest = std::max(longest, set.size());
  }
  // One id width serves all sets of the feature: a largest id of 17 gives code 3, so 8 bits for
  // each id.
  entry.width_code = largest < 2 ? 0 : largest < 4 ? 1 : largest < 16 ? 2 : largest < 256 ? 3 : largest < 65536 ? 4 : 5;
  // The length itself is stored, not the length minus one, because a set may be empty. The minimum
  // of 1 keeps the field present even if all sets are.
  entry.set_length_bits = std::max<std::uint32_t>(1, bitlen(longest));
  return entry;
}

// The layout chosen for one tree.
struct LayoutChoice {
  // `complete` means that all leaves lie on the last level. It matters to the heap layout only and
  // stays false for preorder.
  bool preorder = false;
  bool complete = false;
  std::uint32_t count = 0;  // heap: depth; preorder: node count
};

// Buffers reused from tree to tree.
struct TreeScratch {
  std::vector<std::int64_t> positions;  // heap: node id per position, -1 for none
  std::vector<std::pair<NodeId, std::uint32_t>> stack;
  std::vector<NodeId> order;            // preorder node order
  std::vector<std::uint32_t> position_of;
  // The span returned by `canonical` points into this buffer, so it is good only until the next
  // call with it.
  std::vector<std::uint32_t> ids;       // canonical category lists
};

// Finds the depth range of the leaves, then compares the total bits of both layouts. The heap pays
// for every position down to the deepest leaf, used or not; preorder pays only for real nodes, but
// each slot also carries an offset. A 5-node tree of depth 2 costs 3 internal and 4 last-level
// slots as a heap, or 5 preorder slots.
LayoutChoice choose_layout(const RegTree& tree, const SlotWidths& widths, TreeScratch& scratch) {
  std::uint32_t shallowest = UINT32_MAX;
  std::uint32_t deepest = 0;
  scratch.stack.clear();
  scratch.stack.emplace_back(0, 0);
  while (!scratch.stack.empty()) {
    const auto [id, depth] = scratch.stack.back();
    scratch.stack.pop_back();
    const Node& node = tree.nodes[static_cast<std::size_t>(id)];
    if (node.left == -1) {
      shallowest = std::min(shallowest, depth);
      deepest = std::max(deepest, depth);
      continue;
    }
    scratch.stack.emplace_back(node.right, depth + 1);
    scratch.stack.emplace_back(node.left, depth + 1);
  }
  const std::uint64_t n = tree.nodes.size();
  // Must come before the shift below: it bounds `deepest`, and with it the number of positions
  // `write_heap` allocates.
  if (deepest >= kPreorderDepth) return {true, false, static_cast<std::uint32_t>(n)};
  const bool complete = shallowest == deepest;
  const std::uint64_t internal = (std::uint64_t{1} << deepest) - 1;
  // 128 bits, so that a product of two 64-bit values can't wrap and turn the comparison round.
  const unsigned __int128 heap_bits = static_cast<unsigned __int128>(widths.heap_internal(complete)) * internal +
                                      static_cast<unsigned __int128>(widths.leaf_bits) * (internal + 1);
  const unsigned __int128 preorder_bits = static_cast<unsigned __int128>(n) * widths.preorder_slot(n);
  // On equal size the heap wins.
  if (preorder_bits >= heap_bits) return {false, complete, deepest};
  return {true, false, static_cast<std::uint32_t>(n)};
}

// Every pass over the trees, the features or a feature's category sets stops
// between two of them once the process exits: a large model takes a while to
// encode.
class StreamEncoder {
 public:
  explicit StreamEncoder(const BoostedModel& model) : model_(model) {}

  // Works once per object: `build_map` moves the collected sets away and the finished writer is
  // moved out at the end. Models the format can't express are refused before any pass starts.
  Bytes run() {
    const std::vector<RegTree>& trees = model_.trees();
    if (model_.linear) throw format_error("gblinear models have no trees to store; use the native format");
    for (const RegTree& tree : trees) {
      if (tree.linear) {
        throw format_error("linear-leaf trees (`linear_tree`) have no compact encoding; use the native format");
      }
    }
    if (!trees.empty() && trees.front().size_leaf_vector >= 2) {
      throw format_error("vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format");
    }
    // The passes below cover just the first `n_trees_` trees, and must agree on that: a tree
    // written but not collected would have values missing from the dictionaries.
    n_trees_ = model_.effective_num_trees();
    collect();
    build_map();
    check_counts();
    choose_layouts();
    write_stream();
    return std::move(writer_).finish();
  }

  std::uint32_t mode() const { return mode_; }

 private:
  // Counts the leaves first, because `LeafTable` can't grow, then records each distinct value.
  void collect() {
    bool any_left = false;
    bool any_right = false;
    const std::vector<RegTree>& trees = model_.trees();
    std::size_t leaves = 0;
    for (std::size_t t = 0; t < n_trees_; ++t) {
      leaves += static_cast<std::size_t>(std::count_if(trees[t].nodes.begin(), trees[t].nodes.end(),
                                                       [](const Node& node) { return node.left == -1; }));
    }
    leaves_ = LeafTable(leaves);
    for (std::size_t t = 0; t < n_trees_; ++t) {
      check_abandoned();
      const RegTree& tree = trees[t];
      for (const Node& node : tree.nodes) {
        if (node.left == -1) {
          leaves_.add(node.leaf_value);
          continue;
        }
        // The map is ordered by feature, which makes `entries_` ascending by feature, as the
        // search in `write_node` needs.
        const auto [found, created] = collected_.try_emplace(node.split_feature);
        Collected& entry = found->second;
        if (created) entry.categorical = node.is_categorical;
        if (entry.categorical != node.is_categorical) {
          throw format_error(format("feature {} has both numeric and categorical splits", node.split_feature));
        }
        if (node.is_categorical) {
          // Splits that list the same categories in another order or with repeats share one
          // dictionary set: {3, 1, 3} and {1, 3} both become {1, 3}.
          const std::span<const std::uint32_t> ids = canonical(node_ids(tree, node), scratch_.ids);
          entry.sets.emplace(ids.begin(), ids.end());
        } else {
          entry.patterns.insert(std::bit_cast<std::uint32_t>(node.split_cond));
        }
        (node.default_left ? any_left : any_right) = true;
      }
    }
    // 0: no split defaults to the right, which includes a model without splits; 1: all do; 2:
    // mixed. Only mode 2 spends a bit on the direction in each split.
    mode_ = any_left && any_right ? 2 : any_right ? 1 : 0;
  }

  static std::span<const std::uint32_t> node_ids(const RegTree& tree, const Node& node) {
    return std::span<const std::uint32_t>(tree.categories).subspan(node.cat_begin, node.cat_end - node.cat_begin);
  }

  void build_map() {
    entries_.reserve(collected_.size());
    for (auto& [feature, collected] : collected_) {
      check_abandoned();
      entries_.push_back(collected.categorical ? categorical_entry(feature, std::move(collected.sets))
                                               : numeric_entry(feature, collected.patterns));
      // The largest dictionary sets one index width for all features, so a split takes the same
      // number of bits whichever feature it uses.
      max_dictionary_ = std::max<std::uint64_t>(max_dictionary_, entries_.back().size());
    }
    widths_.entry_bits = index_bits(entries_.size());
    widths_.threshold_bits = index_bits(max_dictionary_);
    widths_.leaf_bits = index_bits(leaves_.patterns.size());
    widths_.default_bits = mode_ == 2 ? 1 : 0;
    widths_.mode = mode_;
  }

  // Has to pass before `write_stream`, whose casts to 32 bits would otherwise drop high bits
  // silently.
  void check_counts() const {
    if (n_trees_ >= k32BitLimit || max_dictionary_ >= k32BitLimit || leaves_.patterns.size() >= k32BitLimit ||
        model_.n_features >= k32BitLimit || model_.base_score.size() >= k32BitLimit) {
      throw format_error("model too large for 32-bit counts");
    }
  }

  void choose_layouts() {
    layouts_.reserve(n_trees_);
    for (std::size_t t = 0; t < n_trees_; ++t) {
      check_abandoned();
      const RegTree& tree = model_.trees()[t];
      const LayoutChoice choice = choose_layout(tree, widths_, scratch_);
      if (choice.preorder) {
        // A tree has at least its root, so the count is stored minus one. The width is the largest
        // any preorder tree needs, and stays 0 if there are none.
        count_width_ = std::max(count_width_, bitlen(choice.count - 1));
      } else {
        depth_width_ = std::max(depth_width_, bitlen(choice.count));
      }
      layouts_.push_back(choice);
    }
  }

  // Counts and widths go out ahead of the data that depends on them, so a reader knows the size of
  // each field when it gets there. Any change of order or width here changes the file format.
  void write_stream() {
    const std::size_t n_outputs = model_.base_score.size();
    writer_.write(static_cast<std::uint32_t>(model_.n_features), 32);
    writer_.write(static_cast<std::uint32_t>(n_outputs), 32);
    for (const float score : model_.base_score) writer_.write_f32(score);
    writer_.write(static_cast<std::uint32_t>(n_trees_), 32);
    const std::optional<std::vector<float>>& weights = model_.tree_weights.values;
    // Weights that are all exactly 1 are reduced to a single false bit. A NaN is unequal to 1 and
    // so forces the list to be stored.
    const bool weighted =
        weights && std::any_of(weights->begin(), weights->begin() + static_cast<std::ptrdiff_t>(n_trees_),
                               [](float w) { return !(w == 1.0f); });
    writer_.write_bool(weighted);
    if (weighted) {
      for (std::size_t t = 0; t < n_trees_; ++t) writer_.write_f32((*weights)[t]);
    }
    writer_.write(mode_, 2);
    writer_.write(static_cast<std::uint32_t>(entries_.size()), 32);
    writer_.write(static_cast<std::uint32_t>(max_dictionary_), 32);
    writer_.write(static_cast<std::uint32_t>(leaves_.patterns.size()), 32);
    writer_.write(depth_width_, 6);
    writer_.write(count_width_, 6);

    const std::uint32_t feature_bits = index_bits(model_.n_features);
    for (const MapEntry& entry : entries_) {
      writer_.write(static_cast<std::uint32_t>(entry.feature), feature_bits);
      writer_.write(entry.value_type, 2);
      writer_.write(entry.width_code, 3);
      // Stored minus one, so a dictionary of 256 thresholds writes 255, the largest index into it,
      // and fits the index width.
      writer_.write(static_cast<std::uint32_t>(entry.size() - 1), widths_.threshold_bits);
      if (entry.value_type == kCategorySets) writer_.write(entry.set_length_bits, 6);
    }
    for (const MapEntry& entry : entries_) write_dictionary(entry);
    for (const std::uint32_t bits : leaves_.patterns) writer_.write(bits, 32);
    for (std::size_t t = 0; t < n_trees_; ++t) {
      check_abandoned();
      write_tree(model_.trees()[t], layouts_[t]);
    }
  }

  void write_dictionary(const MapEntry& entry) {
    const std::uint32_t v = 1U << entry.width_code;
    switch (entry.value_type) {
      case kCategorySets:
        for (const std::vector<std::uint32_t>& set : entry.sets) {
          check_abandoned();  // see read_dictionaries (decode.cpp)
          writer_.write(static_cast<std::uint32_t>(set.size()), entry.set_length_bits);
          for (const std::uint32_t id : set) writer_.write(id, v);
        }
        return;
      case kUnsignedThresholds:
      case kSignedThresholds:
        // The low v bits of the (two's-complement) integer.
        for (const std::int64_t integer : entry.integers) writer_.write(static_cast<std::uint32_t>(integer), v);
        return;
      default:
        for (const float threshold : entry.thresholds) {
          const std::uint32_t bits = std::bit_cast<std::uint32_t>(threshold);
          if (v == 16) {
            std::uint16_t half = 0;
            // `half` is filled in by the checked condition itself, so that condition has to be
            // evaluated in every build.
            LORVANE_ENSURE(exact_half(bits, half), "width chosen for exact binary16");
            writer_.write(half, 16);
          } else {
            writer_.write(bits, 32);
          }
        }
    }
  }

  // Writes a leaf as its value's index, and a split as map entry, dictionary index and, in mode 2,
  // the default direction. The callers add the leaf flag and pad the slot.
  void write_node(const RegTree& tree, const Node& node) {
    if (node.left == -1) {
      writer_.write(leaves_.find(node.leaf_value), widths_.leaf_bits);
      return;
    }
    const auto entry = std::lower_bound(entries_.begin(), entries_.end(), node.split_feature,
                                        [](const MapEntry& e, std::size_t feature) { return e.feature < feature; });
    LORVANE_ENSURE(entry != entries_.end() && entry->feature == node.split_feature,
                   "every split feature has a map entry");
    std::size_t threshold = 0;
    if (entry->value_type == kCategorySets) {
      const std::span<const std::uint32_t> ids = canonical(node_ids(tree, node), scratch_.ids);
      const auto set_less = [](const std::vector<std::uint32_t>& set, std::span<const std::uint32_t> key) {
        return std::lexicographical_compare(set.begin(), set.end(), key.begin(), key.end());
      };
      // Compares element by element, the same order in which `std::set` sorted the vectors,
      // without building a vector for the key.
      const auto found = std::lower_bound(entry->sets.begin(), entry->sets.end(), ids, set_less);
      LORVANE_ENSURE(found != entry->sets.end() && std::equal(found->begin(), found->end(), ids.begin(), ids.end()),
                     "every split threshold is in its feature's dictionary");
      threshold = static_cast<std::size_t>(found - entry->sets.begin());
    } else {
      const auto found =
          std::lower_bound(entry->thresholds.begin(), entry->thresholds.end(), node.split_cond, total_order_less);
      // `lower_bound` gives the first threshold not less than the key, which need not be equal to
      // it; the bit comparison confirms the match.
      LORVANE_ENSURE(found != entry->thresholds.end() &&
                         std::bit_cast<std::uint32_t>(*found) == std::bit_cast<std::uint32_t>(node.split_cond),
                     "every split threshold is in its feature's dictionary");
      threshold = static_cast<std::size_t>(found - entry->thresholds.begin());
    }
    writer_.write(static_cast<std::uint32_t>(entry - entries_.begin()), widths_.entry_bits);
    writer_.write(static_cast<std::uint32_t>(threshold), widths_.threshold_bits);
    if (mode_ == 2) writer_.write_bool(node.default_left);
  }

  void write_tree(const RegTree& tree, const LayoutChoice& choice) {
    writer_.write_bool(choice.preorder);
    if (choice.preorder) {
      write_preorder(tree, choice.count);
    } else {
      write_heap(tree, choice.count, choice.complete);
    }
  }

  // Lays the tree out level by level, with the children of position i at 2i + 1 and 2i + 2. Depth
  // 2 gives 3 internal positions and 4 on the last level; depth 0 gives one position, holding the
  // root as a leaf.
  void write_heap(const RegTree& tree, std::uint32_t depth, bool complete) {
    writer_.write(depth, depth_width_);
    writer_.write_bool(complete);
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    std::vector<std::int64_t>& positions = scratch_.positions;
    positions.assign(2 * internal + 1, -1);
    positions[0] = 0;
    for (std::size_t i = 0; i < internal; ++i) {
      if (positions[i] < 0) continue;
      const Node& node = tree.nodes[static_cast<std::size_t>(positions[i])];
      // The positions below a leaf keep their -1 and are written as zeros, so later positions
      // don't shift.
      if (node.left == -1) continue;
      positions[2 * i + 1] = node.left;
      positions[2 * i + 2] = node.right;
    }
    const std::uint64_t internal_width = widths_.heap_internal(complete);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const bool last_level = i >= internal;
      // A node on the last level can only be a leaf, so its slot needs no flag and is just a leaf
      // index wide. A complete tree has no leaf higher up and drops the flag there too.
      const std::uint64_t width = last_level ? widths_.leaf_bits : internal_width;
      const std::uint64_t start = writer_.bits();
      if (positions[i] >= 0) {
        const Node& node = tree.nodes[static_cast<std::size_t>(positions[i])];
        if (!last_level && !complete) writer_.write_bool(node.left == -1);
        write_node(tree, node);
      }
      // Fills the slot, or all of it for a position without a node, so that slots of one kind are
      // equally wide. The width must be no less than what was written, since the subtraction is
      // unsigned.
      writer_.zeros(width - (writer_.bits() - start));
    }
  }

  // Numbers the nodes in a first walk, because a split's offset to its right child is known only
  // after the whole left subtree has been numbered. The slots are written in a second pass.
  void write_preorder(const RegTree& tree, std::uint32_t n) {
    writer_.write(n - 1, count_width_);
    std::vector<NodeId>& order = scratch_.order;
    std::vector<std::uint32_t>& position_of = scratch_.position_of;
    order.clear();
    position_of.assign(tree.nodes.size(), 0);
    std::vector<std::pair<NodeId, std::uint32_t>>& stack = scratch_.stack;
    stack.clear();
    stack.emplace_back(0, 0);
    while (!stack.empty()) {
      const NodeId id = stack.back().first;
      stack.pop_back();
      position_of[static_cast<std::size_t>(id)] = static_cast<std::uint32_t>(order.size());
      order.push_back(id);
      const Node& node = tree.nodes[static_cast<std::size_t>(id)];
      if (node.left != -1) {
        // The right child is pushed first so that the left one is popped next. A left child thus
        // directly follows its parent and needs no stored offset.
        stack.emplace_back(node.right, 0);
        stack.emplace_back(node.left, 0);
      }
    }
    const std::uint32_t offset_bits = index_bits(n);
    const std::uint64_t width = widths_.preorder_slot(n);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::uint64_t start = writer_.bits();
      const Node& node = tree.nodes[static_cast<std::size_t>(order[i])];
      writer_.write_bool(node.left == -1);
      write_node(tree, node);
      if (node.left != -1) {
        // The distance from the parent, positive and below n since the right child comes later. If
        // the root's left child is a split with two leaves and its right child a leaf, the root
        // stores 4 and the left child, at position 1, stores 3 - 1 = 2.
        const std::uint32_t right = position_of[static_cast<std::size_t>(node.right)];
        writer_.write(right - static_cast<std::uint32_t>(i), offset_bits);
      }
      writer_.zeros(width - (writer_.bits() - start));
    }
  }

  // Held by reference, so the model must outlive the encoder.
  const BoostedModel& model_;
  std::size_t n_trees_ = 0;
  std::map<std::uint32_t, Collected> collected_;
  std::vector<MapEntry> entries_;
  LeafTable leaves_;
  std::uint32_t mode_ = 0;
  std::uint64_t max_dictionary_ = 0;
  SlotWidths widths_;
  std::vector<LayoutChoice> layouts_;
  std::uint32_t depth_width_ = 0;
  std::uint32_t count_width_ = 0;
  TreeScratch scratch_;
  BitWriter writer_;
};

Writer metadata(const BoostedModel& model) {
  Writer writer;
  const std::string_view name = model.objective.name();
  writer.string("objective", name);
  writer.scalar_u64("num_class", model.num_class);
  writer.scalar_u64("n_targets", model.n_targets);
  writer.scalar_u64("num_parallel_tree", model.num_parallel_tree);
  const StoredObjectiveParams params = StoredObjectiveParams::of(model.objective, model.max_delta_step);
  // Parameters equal to the objective's defaults are left out, so a reader has to fill in the same
  // defaults from the name.
  if (!(params == StoredObjectiveParams::defaults_for(name))) native::write_objective_params(writer, params);
  if (model.shrinkage) {
    writer.array("shrinkage.factors", std::span<const double>(model.shrinkage->factors));
    writer.array("shrinkage.base_score", std::span<const float>(model.shrinkage->base_score));
  }
  return writer;
}

}  // namespace

// Returns the ids ascending and without repeats: {7, 2, 7} becomes {2, 7}. The result is a view of
// `scratch`, overwritten by the next call, and `ids` must not itself point into `scratch`, which
// is assigned from it.
std::span<const std::uint32_t> canonical(std::span<const std::uint32_t> ids, std::vector<std::uint32_t>& scratch) {
  scratch.assign(ids.begin(), ids.end());
  // Short lists get an insertion sort in place; longer ones, where its quadratic cost would show,
  // go to `std::sort`.
  if (scratch.size() <= 20) {
    for (std::size_t i = 1; i < scratch.size(); ++i) {
      const std::uint32_t id = scratch[i];
      std::size_t j = i;
      for (; j > 0 && scratch[j - 1] > id; --j) scratch[j] = scratch[j - 1];
      scratch[j] = id;
    }
  } else {
    std::sort(scratch.begin(), scratch.end());
  }
  // `unique` drops only neighbouring repeats, so it depends on the sort above.
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  return scratch;
}

// Builds the stream first, so a model that can't be encoded throws before the metadata is made.
// The length of the metadata is known only once it has been appended, so its field starts as zero
// and is filled in afterwards.
Bytes encode(const BoostedModel& model) {
  Bytes stream = StreamEncoder(model).run();
  Writer table = metadata(model);
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  le::append(out, std::uint32_t{0});
  std::move(table).finish(out);
  const std::size_t table_bytes = out.size() - kFrameBytes;
  if (table_bytes > UINT32_MAX) throw format_error("model too large for 32-bit counts");
  // Offset 5 is past the 4 magic bytes and the version byte; the 4-byte length ends at 9, which is
  // `kFrameBytes`.
  le::store(out.data() + 5, static_cast<std::uint32_t>(table_bytes));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// Goes through the full file bytes and the decoder, so the result is built just as it would be
// from a stored file.
CompactModel to_compact(const BoostedModel& model) { return CompactModel::decode(encode(model)); }

// Encodes the model in both formats to measure it, so it costs far more than reading counters.
// Nodes and splits are counted in the source trees, over as many trees as the compact model holds.
SizeReport size_report(const BoostedModel& model) {
  const CompactModel compact = to_compact(model);
  SizeReport report;
  report.trees = compact.num_trees();
  std::size_t nodes = 0;
  for (std::size_t t = 0; t < report.trees; ++t) {
    const RegTree& tree = model.trees()[t];
    nodes += tree.nodes.size();
    report.splits += static_cast<std::size_t>(
        std::count_if(tree.nodes.begin(), tree.nodes.end(), [](const Node& node) { return node.left != -1; }));
  }
  report.leaves = nodes - report.splits;
  report.native_bytes = kNativeModelContainer.seal(native::sections(model)).size();
  report.compact_bytes = compact.size_bytes();
  report.used_features = compact.features().size();
  report.thresholds = compact.num_thresholds();
  report.leaf_values = compact.leaf_values().size();
  return report;
}

}  // namespace lorvane::model::compact
