// `CompactModel`: a tree ensemble in the bit-packed compact file format, read
// straight from its bytes for prediction.
//
// Life cycle:
//   1. Made only by decoding (`CompactModel::decode`, decode.cpp), from a file a
//      user hands in or from the bytes `to_compact` (encode.h) has just written.
//      Decoding checks every field and every tree, so each index a walk reads is
//      known to be in range.
//   2. Immutable from then on: any number of threads may predict at once.
//   3. `predict_margin` walks every tree for every row, decoding the packed slots
//      on the way; `bytes` gives back the file exactly as decoded.
//
// The model keeps the file followed by 8 zero bytes (so that any slot is one
// unaligned 64-bit load) and, beside it, only small tables: intercepts, tree
// weights, the feature map with its dictionaries, the leaf values, one layout
// record per tree, and the category sets laid out for one-step membership
// tests (at most a small multiple of the sets' own size, whatever ids a file
// names).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "model/compact/bitstream.h"
#include "model/objective.h"
#include "model/predict.h"
#include "model/sections.h"
#include "model/shrinkage.h"
#include "tree/category_sets.h"

namespace lorvane::model::compact {

inline constexpr std::uint8_t kUnsignedThresholds = 0;
inline constexpr std::uint8_t kSignedThresholds = 1;
inline constexpr std::uint8_t kFloatThresholds = 2;
inline constexpr std::uint8_t kCategorySets = 3;

// The deepest heap tree the format allows.
inline constexpr std::uint32_t kMaxHeapDepth = 24;

// One used feature and its dictionary.
struct FeatureEntry {
  std::size_t feature = 0;
  std::uint8_t value_type = 0;  // one of the four constants above
  std::uint8_t width_code = 0;  // values of 2^code bits
  std::vector<float> thresholds;                          // value types 0 to 2
  std::vector<std::vector<std::uint32_t>> category_sets;  // value type 3, each sorted

  bool is_categorical() const { return value_type == kCategorySets; }
  std::size_t size() const { return is_categorical() ? category_sets.size() : thresholds.size(); }
};

// What the metadata block holds.
struct Meta {
  ModelObjective objective;
  double max_delta_step = 0.0;
  std::uint64_t num_class = 0;
  std::uint64_t n_targets = 1;
  std::uint64_t num_parallel_tree = 1;
  std::optional<Shrinkage> shrinkage;
};

// Where one tree's slots lie.
struct TreeLayout {
  std::uint8_t preorder = 0;  // 1: preorder layout, 0: heap layout
  std::uint8_t complete = 0;  // heap trees: every leaf at depth `count`
  std::uint32_t count = 0;    // heap: the depth; preorder: the node count
  std::uint64_t start = 0;    // bit position of the first slot, from the file's first byte
};

// One slot as read from the bits.
struct DecodedSlot {
  bool is_leaf = false;
  std::uint32_t leaf_index = 0;
  std::uint32_t entry = 0;
  std::uint32_t threshold = 0;
  bool default_left = false;
  std::uint32_t right_offset = 0;  // preorder splits only
};

// The header fields every slot's width depends on.
struct SlotWidths {
  std::uint32_t entry_bits = 0;
  std::uint32_t threshold_bits = 0;
  std::uint32_t leaf_bits = 0;
  std::uint32_t default_bits = 0;
  std::uint32_t mode = 0;  // 0: missing values go left, 1: right, 2: per split

  std::uint32_t split_bits() const { return entry_bits + threshold_bits + default_bits; }
  // The width of an internal heap slot.
  std::uint64_t heap_internal(bool complete) const {
    return complete ? split_bits() : 1 + std::max<std::uint64_t>(leaf_bits, split_bits());
  }
  // The width of every slot of a preorder tree of n nodes.
  std::uint64_t preorder_slot(std::uint64_t n) const {
    return 1 + std::max<std::uint64_t>(leaf_bits, split_bits() + index_bits(n));
  }
};

class CompactModel {
 public:
  // Decodes a compact file (decode.cpp); `BadModelFormat` (or the error of a
  // section reader, the objective or its width check) on the first broken rule.
  static CompactModel decode(ByteView bytes);
  static CompactModel decode(Bytes bytes);

  // Raw margins of every row, rows × outputs; "prediction feature count" and
  // "prediction base_margin length" dimension mismatches.
  Margins predict_margin(const data::DMatrix& data) const;

  // The slot at `position` of a tree; `last_level` for heap positions at or
  // beyond 2^depth - 1. Reads the bits without checks: validation has placed
  // every position a walk reaches inside the tree.
  DecodedSlot slot(const TreeLayout& layout, std::uint64_t position, bool last_level) const;

  // The structural checks of one tree (decode runs them for every tree);
  // each gives the bytes of the laid-out sets its splits test.
  std::uint64_t validate_tree(std::size_t tree) const;
  std::uint64_t check_slot_refs(std::size_t tree, const DecodedSlot& slot) const;

  // --- Properties --------------------------------------------------------------

  // The file as decoded (without the 8 padding bytes).
  ByteView bytes() const { return ByteView(bytes_).first(bytes_.size() - 8); }
  std::size_t size_bytes() const { return bytes_.size() - 8; }
  const Meta& meta() const { return meta_; }
  std::string_view objective_name() const { return meta_.objective.name(); }
  std::size_t num_trees() const { return layouts_.size(); }
  std::size_t num_features() const { return n_features_; }
  std::size_t num_outputs() const { return base_score_.size(); }
  const std::vector<float>& base_score() const { return base_score_; }
  const std::optional<std::vector<float>>& tree_weights() const { return tree_weights_; }
  const std::vector<FeatureEntry>& features() const { return features_; }
  const std::vector<float>& leaf_values() const { return leaf_values_; }
  const std::vector<TreeLayout>& layouts() const { return layouts_; }
  const SlotWidths& widths() const { return widths_; }
  // The used features' indices in map order (ascending).
  std::vector<std::size_t> used_features() const;
  // The sum of the dictionary sizes (category sets counted for categorical entries).
  std::size_t num_thresholds() const;
  // The words every category set is laid out in for the walk.
  std::span<const std::uint32_t> category_words() const { return category_words_; }
  // The words of the keyed walk's record and category-row tables (0 when the
  // model walks without them).
  std::size_t keyed_table_words() const { return keyed_records_.size() + id_rows_.size(); }
  // The first tree of each block of trees by the sets they test.
  std::span<const std::uint32_t> tree_blocks() const { return tree_blocks_; }

 private:
  explicit CompactModel(Meta meta) : meta_(std::move(meta)) {}
  friend class Decoder;

  // Builds the flat tables of the walk once the feature map is read.
  void build_walk_tables();
  void build_keyed_tables();
  friend class Walker;

  Bytes bytes_;
  std::vector<float> base_score_;
  std::vector<FeatureEntry> features_;
  std::vector<float> leaf_values_;
  std::vector<TreeLayout> layouts_;
  Meta meta_;
  std::optional<std::vector<float>> tree_weights_;
  std::size_t n_features_ = 0;
  SlotWidths widths_;
  // The walk's view of the feature map: per entry its feature, where its
  // dictionary starts in `split_records_` (every dictionary in one array, in
  // map order) and, for a categorical entry, in `category_sets_`.
  struct EntryRef {
    std::uint32_t feature;
    std::uint32_t categorical;
    std::uint64_t offset;
    std::uint64_t set_offset;
  };
  // One dictionary item as the walk tests it with one load: a numeric
  // threshold's bits (`length` 0); a category set laid out as a bitset whose
  // words lie below word 2^32 of `category_words_` (its first word, and
  // `length` words); or `kSetElsewhere`, a set read through `category_sets_`.
  // An empty bitset is kept as the threshold -infinity, which nothing is below.
  struct SplitRecord {
    std::uint32_t value;
    std::uint32_t length;
  };
  static constexpr std::uint32_t kSetElsewhere = UINT32_MAX;
  // A category set laid out in `category_words_`: `set` counts from word
  // `base`, the start of the builder it was added to (one builder addresses
  // 2^32 words; only models past a gigabyte of sets need a second).
  struct LaidOutSet {
    std::uint64_t base;
    tree::CategorySet set;
  };
  std::vector<EntryRef> entry_refs_;
  std::vector<SplitRecord> split_records_;
  std::vector<LaidOutSet> category_sets_;
  // Whether some record holds a set (other than an empty one).
  bool has_sets_ = false;
  std::vector<std::uint32_t> category_words_;

  // The lock-step walk's direct tables, built when they stay small (else
  // `keyed_records_` is empty and the walk goes through the tables above).
  // A split slot's entry and threshold fields, read together as one key
  // (entry in the low bits), index `keyed_records_`: a numeric item's
  // threshold bits, or a category set's index among its entry's sets. Each
  // categorical entry's sets lie in `id_rows_` transposed: the row of id c
  // has bit k set when set k holds c; after the row of the largest id comes
  // a row of zeros (ids past every set). All of a row's tests at that entry
  // thus read one row, whatever set a node tests. Word 0 is zero: numeric
  // splits read it. Rows start below word 2^23, so that a row's start fits
  // the payload of a NaN.
  struct EntryIdRows {
    std::uint32_t base = 0;   // first word of the entry's rows
    std::uint32_t words = 0;  // words per row (0: not categorical)
    std::uint32_t ids = 0;    // rows of ids (the zero row follows)
  };
  std::vector<std::uint32_t> keyed_records_;
  std::vector<std::uint32_t> id_rows_;
  std::vector<EntryIdRows> entry_id_rows_;
  // The first tree of each block of trees by the bytes of the sets they test
  // (`tree::cut_tree_blocks`): a walk that reads the sets takes a block over
  // many rows before the next, so each tree's sets come in from memory once
  // for all of them. The keyed walk reads category rows instead and takes
  // all the trees at once.
  std::vector<std::uint32_t> tree_blocks_;
};

// --- Slot decoding -------------------------------------------------------------------

inline DecodedSlot CompactModel::slot(const TreeLayout& layout, std::uint64_t position, bool last_level) const {
  const std::uint8_t* bytes = bytes_.data();
  const SlotWidths& w = widths_;
  DecodedSlot out;
  std::uint64_t at = 0;
  std::uint32_t offset_bits = 0;
  if (layout.preorder != 0) {
    offset_bits = index_bits(layout.count);
    at = layout.start + position * w.preorder_slot(layout.count);
    out.is_leaf = load_bits(bytes, at, 1) != 0;
    ++at;
  } else {
    const std::uint64_t internal = (std::uint64_t{1} << layout.count) - 1;
    const std::uint64_t width = w.heap_internal(layout.complete != 0);
    if (last_level) {
      out.is_leaf = true;
      out.leaf_index = load_bits(bytes, layout.start + width * internal + w.leaf_bits * (position - internal),
                                 w.leaf_bits);
      return out;
    }
    at = layout.start + position * width;
    if (layout.complete == 0) {
      out.is_leaf = load_bits(bytes, at, 1) != 0;
      ++at;
    }
  }
  if (out.is_leaf) {
    out.leaf_index = load_bits(bytes, at, w.leaf_bits);
    return out;
  }
  out.entry = load_bits(bytes, at, w.entry_bits);
  at += w.entry_bits;
  out.threshold = load_bits(bytes, at, w.threshold_bits);
  at += w.threshold_bits;
  if (w.mode == 2) {
    out.default_left = load_bits(bytes, at, 1) != 0;
    ++at;
  } else {
    out.default_left = w.mode == 0;
  }
  out.right_offset = load_bits(bytes, at, offset_bits);
  return out;
}

}  // namespace lorvane::model::compact
