#include "model/row_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "checked.h"
#include "error.h"
#include "text.h"

namespace lorvane::model {

using tree::CompactForest;
using tree::CompactNode;
using tree::ForestTree;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t kLanes = RowBlock::kLanes;
// Key words per feature and group: 16 keys of x, then 16 keys of 0.0 - x.
constexpr std::size_t kWordsPerFeature = 2 * kLanes;
using tree::kMaxLockStepDepth;
// Row key tables of at most this many words live on the stack.
constexpr std::size_t kStackKeyWords = 256;

constexpr const char* kShortOut = "assertion failed: rows == 0 || out.len() > (rows - 1) * stride";
constexpr const char* kShortVectorOut = "assertion failed: k <= stride && out.len() >= block.rows * stride";
constexpr const char* kFewerRows = "row block holds fewer rows than requested";
constexpr const char* kLaneMajorRow = "row-major access to a lane-major scratch row";
constexpr const char* kTooManyTrees = "assertion failed: trees.end <= self.trees.len()";
constexpr const char* kWideRows = "single-row blocks are dense";

// Whether a categorical node sends value x (NaN when missing) to its first
// (left) child.
inline bool category_goes_first(const CompactForest& forest, const CompactNode& node, float x) {
  return !tree::categorical_goes_second(forest.category_words.data(), node, tree::key(x));
}

// One step of the node rule for value x of the node's feature.
inline std::uint32_t step(const CompactForest& forest, const CompactNode& node, float x) {
  bool second;
  if (node.payload & tree::kCategoricalFlag) {
    second = !category_goes_first(forest, node, x);
  } else {
    second = tree::key((node.split & tree::kNegatedFlag) ? 0.0f - x : x) > node.threshold;
  }
  return node.child + static_cast<std::uint32_t>(second);
}

// Walks from `position` to a leaf, `value(feature)` giving the row's float
// (NaN when missing).
template <class Value>
inline std::uint32_t walk_values(const CompactForest& forest, std::uint32_t position, Value&& value) {
  const CompactNode* nodes = forest.nodes.data();
  for (;;) {
    const CompactNode& node = nodes[position];
    if (node.child == position) return position;
    position = step(forest, node, value(node.split >> tree::kFeatureShift));
  }
}

// Walks from `position` to a leaf over a row key table of `n_features`
// features (key(x) at 2f, key(0.0 - x) or the category code at 2f + 1); a split
// on a feature at or past `n_features` reads a missing value.
inline std::uint32_t walk_keys(const CompactForest& forest, std::uint32_t position, const std::uint32_t* table,
                               std::size_t n_features) {
  const CompactNode* nodes = forest.nodes.data();
  const std::uint32_t* words = forest.category_words.data();
  for (;;) {
    const CompactNode& node = nodes[position];
    if (node.child == position) return position;
    const std::uint32_t feature = node.split >> tree::kFeatureShift;
    const bool categorical = (node.payload & tree::kCategoricalFlag) != 0;
    bool second;
    if (feature >= n_features) {
      // Key 0 exceeds no threshold.
      second = categorical && tree::categorical_goes_second(words, node, 0);
    } else if (categorical) {
      second = tree::categorical_goes_second(words, node, table[2 * std::size_t{feature}]);
    } else {
      // A numeric slot / 16 is 2f, plus 1 when it compares 0.0 - x.
      second = table[node.split >> 4] > node.threshold;
    }
    position = node.child + static_cast<std::uint32_t>(second);
  }
}

// The value whose order key is `value_key`: NaN for key 0, +0.0 for both zeros
// (which no key tells apart, nor does any split).
inline float value_of_key(std::uint32_t value_key) {
  if (value_key == 0) return kNaN;
  return std::bit_cast<float>(value_key >= 0x80000000u ? (value_key & 0x7FFFFFFFu) : ~value_key);
}

// What the negated words of a feature hold.
enum class NegatedWords : std::uint8_t { Keys, Codes, OneHot };

// The negated words of feature `feature` in `groups` full groups from `keys`,
// derived from the keys of x: the keys of 0.0 - x, category codes, or one-hot
// codes.
void write_negated_words(std::uint32_t* keys, std::size_t group_words, std::size_t groups, std::size_t feature,
                         NegatedWords kind) {
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint32_t* words = keys + g * group_words + feature * kWordsPerFeature;
    if (kind == NegatedWords::OneHot) {
      for (std::size_t l = 0; l < kLanes; ++l) words[kLanes + l] = tree::one_hot_code_of_key(words[l]);
    } else if (kind == NegatedWords::Codes) {
      for (std::size_t l = 0; l < kLanes; ++l) words[kLanes + l] = tree::category_code_of_key(words[l]);
    } else {
      for (std::size_t l = 0; l < kLanes; ++l) words[kLanes + l] = tree::key(0.0f - value_of_key(words[l]));
    }
  }
}

// The split features of tree `entry` must lie inside the block's rows.
inline void check_features(const ForestTree& entry, std::size_t n_features) {
  if (entry.depth == 0) return;
  LORVANE_ENSURE(entry.max_feature < n_features,
                 format("row has {} features but the tree splits on feature {}", n_features, entry.max_feature));
}

}  // namespace

// The walks, with access to the block's buffers. Every walk reports leaves
// through sinks: group_sink(group, positions of its 16 lanes) for the full
// groups, row_sink(row, position) for the rows walked one at a time.
struct RowBlockWalk {
  // Values of a float row (tail rows and borrowed rows).
  struct DenseValues {
    const float* row;
    float operator()(std::uint32_t feature) const { return row[feature]; }
  };
  // Loaded row `row` of a wide block in the block's row key table while it
  // lives: its stored entries are written from the last to the first, so the
  // first entry of a repeated column wins, a value matching the matrix's
  // missing value is missing, and the entries are cleared again at the end.
  // Columns the row does not store stay missing, and so does every column of
  // a row past the matrix's rows.
  class WideRow {
   public:
    WideRow(const RowBlock& block, const CompactForest& forest, std::size_t row)
        : block_(block), csr_(*block.data_->csr()), codes_(block.row_key_codes_) {
      const std::size_t F = block.n_features_;
      std::vector<std::uint32_t>& table = block.row_keys_;
      if (table.size() != 2 * F) {
        table.assign(checked_product("row key table", {2, F}), 0);
        block.row_key_codes_.clear();
      }
      follow_codes(forest.category_code_features);
      const std::size_t matrix_row = block.start_ + row;
      if (matrix_row < block.data_->n_rows()) {
        begin_ = csr_.indptr[matrix_row];
        end_ = csr_.indptr[matrix_row + 1];
      }
      std::uint32_t* words = table.data();
      const data::DMatrix& data = *block.data_;
      for (std::size_t e = end_; e-- > begin_;) {
        const float x = data.is_missing(csr_.values[e]) ? kNaN : csr_.values[e];
        const std::size_t f = csr_.indices[e];
        words[2 * f] = tree::key(x);
        words[2 * f + 1] = tree::key(0.0f - x);
      }
      if (codes_.empty()) return;
      for (std::size_t e = begin_; e < end_; ++e) {
        const std::size_t f = csr_.indices[e];
        if (std::binary_search(codes_.begin(), codes_.end(), f)) {
          words[2 * f + 1] = tree::category_code_of_key(words[2 * f]);
        }
      }
    }

    ~WideRow() {
      std::uint32_t* words = block_.row_keys_.data();
      for (std::size_t e = begin_; e < end_; ++e) {
        const std::size_t f = csr_.indices[e];
        words[2 * f] = 0;
        words[2 * f + 1] = 0;
      }
      if (codes_.empty()) return;
      for (std::size_t e = begin_; e < end_; ++e) {
        const std::size_t f = csr_.indices[e];
        if (std::binary_search(codes_.begin(), codes_.end(), f)) words[2 * f + 1] = tree::kMissingCategoryCode;
      }
    }

    WideRow(const WideRow&) = delete;
    WideRow& operator=(const WideRow&) = delete;

    const std::uint32_t* table() const { return block_.row_keys_.data(); }

   private:
    // Makes the table's code words those of `features` (all rows missing).
    void follow_codes(const std::vector<std::uint32_t>& features) {
      if (codes_ == features) return;
      const std::size_t F = block_.n_features_;
      std::uint32_t* words = block_.row_keys_.data();
      for (const std::uint32_t f : codes_) {
        if (f < F) words[2 * std::size_t{f} + 1] = 0;
      }
      for (const std::uint32_t f : features) {
        if (f < F) words[2 * std::size_t{f} + 1] = tree::kMissingCategoryCode;
      }
      block_.row_key_codes_ = features;
    }

    const RowBlock& block_;
    const data::CsrStorage& csr_;
    const std::vector<std::uint32_t>& codes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };

  static void check_rows(const RowBlock& block, std::size_t rows) {
    if (block.form_ == RowBlock::Form::Wide) {
      LORVANE_ENSURE(block.start_ + rows <= block.data_->n_rows(), kFewerRows);
      return;
    }
    const std::size_t group_words = kWordsPerFeature * block.n_features_;
    LORVANE_ENSURE((rows / kLanes) * group_words <= block.keys_.size(), kFewerRows);
    if (block.form_ == RowBlock::Form::Copied) {
      LORVANE_ENSURE((rows % kLanes) * block.n_features_ <= block.tail_.size(), kFewerRows);
    } else {
      LORVANE_ENSURE(block.start_ + rows <= block.data_->n_rows(), kFewerRows);
    }
  }

  // The float row of loaded row i, which is not in a full group of a copied
  // block.
  static const float* dense_row(const RowBlock& block, std::size_t i) {
    if (block.form_ == RowBlock::Form::Borrowed) return block.borrowed_.data() + (block.start_ + i) * block.n_features_;
    const std::size_t full = block.count_ - block.count_ % kLanes;
    LORVANE_ENSURE(i >= full && i < block.count_, kLaneMajorRow);
    return block.tail_.data() + (i - full) * block.n_features_;
  }

  // Makes the negated words of the loaded full groups follow the forest's
  // `category_code_features` and `one_hot_codes`.
  static void code_features(const RowBlock& block, const CompactForest& forest) {
    const std::vector<std::uint32_t>& features = forest.category_code_features;
    const bool one_hot = forest.one_hot_codes;
    if (block.one_hot_codes_ == one_hot && block.coded_features_ == features) return;
    const std::size_t F = block.n_features_;
    const std::size_t groups = block.count_ / kLanes;
    const std::size_t group_words = kWordsPerFeature * F;
    std::uint32_t* keys = block.keys_.data();
    const std::vector<std::uint32_t>& old = block.coded_features_;
    const bool same_codes = block.one_hot_codes_ == one_hot;
    for (const std::uint32_t f : old) {
      if (f < F && !std::binary_search(features.begin(), features.end(), f)) {
        write_negated_words(keys, group_words, groups, f, NegatedWords::Keys);
      }
    }
    for (const std::uint32_t f : features) {
      if (f < F && (!same_codes || !std::binary_search(old.begin(), old.end(), f))) {
        write_negated_words(keys, group_words, groups, f, code_kind(one_hot));
      }
    }
    block.coded_features_ = features;
    block.one_hot_codes_ = one_hot;
    block.frames_ready_ = false;
  }

  // The membership frames of the block's full groups (see `frames_`), made
  // once per load: the walk of every tree then reads a lane's word, key or
  // column word alike, at one slot of its group's frame. The code words of a
  // feature with a table become each lane's cell offset in it (its row ×
  // the stride), written for the table the first column on it names, and
  // again should a column name another.
  static std::uint32_t* membership_frames(const RowBlock& block, std::span<const tree::MembershipColumn> columns) {
    const std::size_t group_words = kWordsPerFeature * block.n_features_;
    const std::size_t frame_words = tree::kMembershipFrameKeys + group_words;
    const std::size_t groups = block.count_ / kLanes;
    if (!block.frames_ready_) {
      block.frames_.resize(checked_product("membership frames", {groups, frame_words}));
      for (std::size_t g = 0; g < groups; ++g) {
        std::copy_n(block.keys_.data() + g * group_words, group_words,
                    block.frames_.data() + g * frame_words + tree::kMembershipFrameKeys);
      }
      block.frame_rows_.clear();
      block.frames_ready_ = true;
    }
    std::uint32_t* frames = block.frames_.data();
    for (const tree::MembershipColumn& column : columns) {
      const auto same_table = [&](const tree::MembershipColumn& rows) {
        return rows.slot == column.slot && rows.ids == column.ids && rows.stride == column.stride;
      };
      if (std::any_of(block.frame_rows_.begin(), block.frame_rows_.end(), same_table)) continue;
      std::erase_if(block.frame_rows_, [&](const tree::MembershipColumn& rows) { return rows.slot == column.slot; });
      for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t* codes = block.keys_.data() + g * group_words + column.slot;
        std::uint32_t* cells = frames + g * frame_words + tree::kMembershipFrameKeys + column.slot;
        for (std::size_t l = 0; l < kLanes; ++l) cells[l] = tree::membership_offset(column, codes[l]);
      }
      block.frame_rows_.push_back(column);
    }
    return frames;
  }

  static NegatedWords code_kind(bool one_hot) { return one_hot ? NegatedWords::OneHot : NegatedWords::Codes; }

  // Walks tree t over loaded rows first .. end - 1: the full groups among
  // them in lock step, the rest (rows after the load's last full group) one
  // at a time. `first` starts a group, and `end` ends one or lies in the tail.
  template <class GroupSink, class RowSink>
  static void walk(const RowBlock& block, const CompactForest& forest, std::size_t t, std::size_t first,
                   std::size_t end, GroupSink&& group_sink, RowSink&& row_sink) {
    LORVANE_ENSURE(t < forest.trees.size(), "tree index outside the forest");
    const ForestTree& entry = forest.trees[t];
    check_rows(block, end);
    // Rows past the last whole group walked are rows past the load's last
    // full group (the tail).
    LORVANE_ENSURE(first <= end && first % kLanes == 0 && (end % kLanes == 0 || end / kLanes == block.count_ / kLanes),
                   "walked rows do not start and end at groups");
    if (block.form_ == RowBlock::Form::Wide) {
      for (std::size_t i = first; i < end; ++i) {
        const WideRow row(block, forest, i);
        row_sink(i, walk_keys(forest, entry.root, row.table(), block.n_features_));
      }
      return;
    }
    const std::size_t first_group = first / kLanes;
    const std::size_t end_group = end / kLanes;
    const std::size_t F = block.n_features_;
    if (end_group > first_group) {
      code_features(block, forest);
      walk_groups(block, forest, t, first_group, end_group, group_sink);
    }
    check_features(entry, F);
    for (std::size_t i = std::max(first, end_group * kLanes); i < end; ++i) {
      row_sink(i, walk_values(forest, entry.root, DenseValues{dense_row(block, i)}));
    }
  }

  // Walks tree t over the loaded full groups first_group .. end_group - 1.
  template <class GroupSink>
  static void walk_groups(const RowBlock& block, const CompactForest& forest, std::size_t t, std::size_t first_group,
                          std::size_t end_group, GroupSink& group_sink) {
    const ForestTree& entry = forest.trees[t];
    const std::size_t group_words = kWordsPerFeature * block.n_features_;
    const std::uint32_t* keys = block.keys_.data();
    const CompactNode* nodes = forest.nodes.data();
    alignas(64) std::uint32_t positions[kLanes];

    if (entry.depth == 0) {
      std::fill_n(positions, kLanes, entry.root);
      for (std::size_t g = first_group; g < end_group; ++g) group_sink(g, positions);
      return;
    }
    check_features(entry, block.n_features_);

    if (const auto& symmetric = forest.symmetric[t]) {
      for (const tree::LevelSplit& level : symmetric->levels) {
        LORVANE_ENSURE(std::size_t{level.split} + kLanes <= group_words, "split slot addresses a full lane run");
      }
      const std::uint32_t* leaves = symmetric->leaves.data();
      for (std::size_t g = first_group; g < end_group; ++g) {
        const std::uint32_t* group_keys = keys + g * group_words;
        alignas(64) std::uint32_t codes[kLanes] = {};
        for (const tree::LevelSplit& level : symmetric->levels) {
          const std::uint32_t* run = group_keys + level.split;
          const std::uint32_t threshold = level.threshold;
          for (std::size_t l = 0; l < kLanes; ++l) {
            codes[l] = 2 * codes[l] + static_cast<std::uint32_t>(run[l] > threshold);
          }
        }
        for (std::size_t l = 0; l < kLanes; ++l) positions[l] = leaves[codes[l]];
        group_sink(g, positions);
      }
      return;
    }

    if (entry.depth <= kMaxLockStepDepth && entry.coded_categories && forest.one_hot_codes) {
      // One-hot codes: every node is one masked comparison, as cheap as a
      // numeric step.
      LORVANE_ENSURE(forest.masked_nodes.size() == forest.nodes.size(), "masked nodes do not match the forest");
      const tree::MaskedNode* masked = forest.masked_nodes.data();
      for (std::size_t g = first_group; g < end_group; ++g) {
        const std::uint32_t* group_keys = keys + g * group_words;
        std::fill_n(positions, kLanes, entry.root);
        for (std::uint32_t d = 0; d < entry.depth; ++d) {
#pragma GCC unroll 16
          for (std::size_t l = 0; l < kLanes; ++l) {
            const tree::MaskedNode& node = masked[positions[l]];
            positions[l] =
                node.child + static_cast<std::uint32_t>(tree::masked_goes_second(node, group_keys[node.slot + l]));
          }
        }
        group_sink(g, positions);
      }
      return;
    }

    if (entry.depth <= kMaxLockStepDepth && entry.columns != 0) {
      // Membership words: each lane's word per column is looked up once, and
      // every node is then one masked comparison, the categorical ones of a
      // word of `members` instead of the group's keys.
      LORVANE_ENSURE(forest.masked_nodes.size() == forest.nodes.size(), "masked nodes do not match the forest");
      LORVANE_ENSURE(entry.columns <= tree::kMaxMembershipColumns &&
                         std::size_t{entry.first_column} + entry.columns <= forest.membership_columns.size(),
                     "membership columns outside the forest");
      const tree::MembershipColumn* columns = forest.membership_columns.data() + entry.first_column;
      for (std::uint32_t c = 0; c < entry.columns; ++c) {
        const tree::MembershipColumn& column = columns[c];
        // The last row's two cells lie inside the tables.
        LORVANE_ENSURE(std::size_t{column.slot} + kLanes <= group_words &&
                           column.table + (std::uint64_t{column.ids} + 1) * column.stride + 1 <
                               forest.membership_words.size(),
                       "membership column outside the rows or the tables");
      }
      const std::uint16_t* tables = forest.membership_words.data();
      const tree::MaskedNode* masked = forest.masked_nodes.data();
      std::uint32_t* frames = membership_frames(block, std::span(columns, entry.columns));
      const std::size_t frame_words = tree::kMembershipFrameKeys + group_words;
      // The words of a run of groups are looked up before any of them is
      // walked: a table of many ids misses the cache, and lookups that wait
      // on no walk overlap their misses.
      constexpr std::size_t kRunGroups = 16;
      for (std::size_t run = first_group; run < end_group; run += kRunGroups) {
        const std::size_t run_end = std::min(end_group, run + kRunGroups);
        for (std::size_t g = run; g < run_end; ++g) {
          std::uint32_t* frame = frames + g * frame_words;
          for (std::uint32_t c = 0; c < entry.columns; ++c) {
            const tree::MembershipColumn& column = columns[c];
            const std::uint16_t* table = tables + column.table;
            const std::uint32_t* offsets = frame + tree::kMembershipFrameKeys + column.slot;
            std::uint32_t* lanes = frame + c * kLanes;
            for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = tree::membership_word(table, offsets[l]);
          }
        }
        for (std::size_t g = run; g < run_end; ++g) {
          const std::uint32_t* frame = frames + g * frame_words;
          std::fill_n(positions, kLanes, entry.root);
          for (std::uint32_t d = 0; d < entry.depth; ++d) {
#pragma GCC unroll 16
            for (std::size_t l = 0; l < kLanes; ++l) {
              const tree::MaskedNode& node = masked[positions[l]];
              positions[l] = node.child + static_cast<std::uint32_t>(tree::masked_goes_second(node, frame[node.slot + l]));
            }
          }
          group_sink(g, positions);
        }
      }
      return;
    }

    if (entry.depth <= kMaxLockStepDepth && entry.has_categorical) {
      // Every lane first takes the numeric step, which reads a word of the
      // node's feature whatever its kind; the lanes at a categorical split
      // (a leaf's payload may carry the categorical bit too: its own position
      // as child tells it apart) are then redone one by one. Kinds mix from
      // lane to lane, so a branch on the kind per lane mispredicts and
      // branch-free steps run out of the processor's reorder window.
      const std::uint32_t* words = forest.category_words.data();
      auto walk = [&](auto coded) {
        // Two groups at a time (32 lanes), so that the redo loop's exit, a
        // mispredicted branch, comes once per 32 lanes. Two position arrays by
        // turns: each depth reads one and writes the other, lane by lane.
        // (Copying the positions aside instead becomes a vector load of words
        // just stored one by one, which waits for the stores, and so for the
        // set lookups before them.)
        constexpr std::size_t kPairLanes = 2 * kLanes;
        alignas(64) std::uint32_t turns[2][kPairLanes];
        for (std::size_t g = first_group; g < end_group; g += 2) {
          const bool pair = g + 1 < end_group;
          const std::uint32_t* group_keys[2] = {keys + g * group_words, keys + (pair ? g + 1 : g) * group_words};
          std::uint32_t* current = turns[0];
          std::uint32_t* next = turns[1];
          std::fill_n(current, kPairLanes, entry.root);
          for (std::uint32_t d = 0; d < entry.depth; ++d) {
            std::uint32_t categorical = 0;
            for (std::size_t half = 0; half < 2; ++half) {
              const std::uint32_t* half_keys = group_keys[half];
              for (std::size_t l = 0; l < kLanes; ++l) {
                const std::uint32_t position = current[half * kLanes + l];
                const CompactNode& node = nodes[position];
                next[half * kLanes + l] =
                    node.child + static_cast<std::uint32_t>(half_keys[node.split + l] > node.threshold);
                categorical |=
                    ((node.payload & tree::kCategoricalFlag) & static_cast<std::uint32_t>(node.child != position))
                    << (half * kLanes + l);
              }
            }
            while (categorical != 0) {
              const auto lane = static_cast<std::size_t>(std::countr_zero(categorical));
              categorical &= categorical - 1;
              const std::uint32_t* half_keys = group_keys[lane / kLanes];
              const std::size_t l = lane % kLanes;
              const CompactNode& node = nodes[current[lane]];
              // A bitset split's `split` is its feature's first word; another
              // set's flags stay below bit 4, inside its feature's words.
              const bool second =
                  coded ? tree::coded_goes_second(words, node, half_keys[node.split + kLanes + l])
                        : tree::categorical_goes_second(
                              words, node, half_keys[(node.split & ~(kWordsPerFeature - 1)) + l]);
              next[lane] = node.child + static_cast<std::uint32_t>(second);
            }
            std::swap(current, next);
          }
          group_sink(g, current);
          if (pair) group_sink(g + 1, current + kLanes);
        }
      };
      if (entry.coded_categories && entry.wide_sets) {
        // Sets of many cache lines: lane by lane with a branch on the kind,
        // which measured faster for them (each lookup starts under the
        // predicted branch instead of after the numeric pass).
        for (std::size_t g = first_group; g < end_group; ++g) {
          const std::uint32_t* group_keys = keys + g * group_words;
          std::fill_n(positions, kLanes, entry.root);
          for (std::uint32_t d = 0; d < entry.depth; ++d) {
            for (std::size_t l = 0; l < kLanes; ++l) {
              const std::uint32_t position = positions[l];
              const CompactNode& node = nodes[position];
              const bool categorical = (node.payload & tree::kCategoricalFlag) != 0 && node.child != position;
              const bool second = categorical ? tree::coded_goes_second(words, node, group_keys[node.split + kLanes + l])
                                              : group_keys[node.split + l] > node.threshold;
              positions[l] = node.child + static_cast<std::uint32_t>(second);
            }
          }
          group_sink(g, positions);
        }
      } else if (entry.coded_categories) {
        walk(std::true_type{});
      } else {
        walk(std::false_type{});
      }
      return;
    }

    if (entry.depth <= kMaxLockStepDepth) {
      // Leaves are fixed points of the step, so every lane takes exactly
      // `depth` steps without testing for the end.
      for (std::size_t g = first_group; g < end_group; ++g) {
        const std::uint32_t* group_keys = keys + g * group_words;
        std::fill_n(positions, kLanes, entry.root);
        for (std::uint32_t d = 0; d < entry.depth; ++d) {
#pragma GCC unroll 16
          for (std::size_t l = 0; l < kLanes; ++l) {
            const CompactNode& node = nodes[positions[l]];
            positions[l] = node.child + static_cast<std::uint32_t>(group_keys[node.split + l] > node.threshold);
          }
        }
        group_sink(g, positions);
      }
      return;
    }

    // Deep trees: lane by lane, node by node.
    const std::uint32_t* words = forest.category_words.data();
    for (std::size_t g = first_group; g < end_group; ++g) {
      const std::uint32_t* group_keys = keys + g * group_words;
      for (std::size_t l = 0; l < kLanes; ++l) {
        std::uint32_t position = entry.root;
        for (;;) {
          const CompactNode& node = nodes[position];
          if (node.child == position) break;
          if (node.payload & tree::kCategoricalFlag) {
            const std::uint32_t value_key = group_keys[(node.split >> tree::kFeatureShift) * kWordsPerFeature + l];
            position = node.child + static_cast<std::uint32_t>(tree::categorical_goes_second(words, node, value_key));
          } else {
            position = node.child + static_cast<std::uint32_t>(group_keys[node.split + l] > node.threshold);
          }
        }
        positions[l] = position;
      }
      group_sink(g, positions);
    }
  }

  // Whether trees t .. t + 15 all walk in lock step (depth at most
  // `kMaxLockStepDepth`).
  static bool lock_step_group(const CompactForest& forest, std::size_t t) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      if (forest.trees[t + j].depth > kMaxLockStepDepth) return false;
    }
    return true;
  }

  // Trees t .. t + 15 in lock step over a row key table (key(x_f) at 2f,
  // key(0.0 - x_f) or the category code of a coded feature at 2f + 1; entry
  // split slot / 16), one tree per lane: out[j] = the leaf position in tree
  // t + j. The trees walk in lock step and split on features inside the table.
  static void walk_lock_step(const CompactForest& forest, const std::uint32_t* table, std::size_t t,
                             std::uint32_t* out) {
    const CompactNode* nodes = forest.nodes.data();
    std::uint32_t depth = 0;
    bool categorical = false;
    bool coded = true;
    for (std::size_t j = 0; j < kLanes; ++j) {
      const ForestTree& entry = forest.trees[t + j];
      categorical = categorical || entry.has_categorical;
      coded = coded && (!entry.has_categorical || entry.coded_categories);
      depth = std::max(depth, entry.depth);
    }
    alignas(64) std::uint32_t positions[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) positions[j] = forest.trees[t + j].root;
    if (categorical && coded) {
      // Entry 2f + 1 holds the category code of a coded feature.
      const std::uint32_t* words = forest.category_words.data();
      for (std::uint32_t d = 0; d < depth; ++d) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          const std::uint32_t position = positions[j];
          const CompactNode& node = nodes[position];
          const bool categorical = (node.payload & tree::kCategoricalFlag) != 0 && node.child != position;
          const bool second = categorical ? tree::coded_goes_second(words, node, table[(node.split >> 4) + 1])
                                          : table[node.split >> 4] > node.threshold;
          positions[j] = node.child + static_cast<std::uint32_t>(second);
        }
      }
    } else if (categorical) {
      // A categorical split's flags sit below bit 4, so its table entry is
      // the key of x itself.
      const std::uint32_t* words = forest.category_words.data();
      for (std::uint32_t d = 0; d < depth; ++d) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          const std::uint32_t position = positions[j];
          const CompactNode& node = nodes[position];
          const std::uint32_t word = table[node.split >> 4];
          positions[j] = tree::lock_step(words, node, position, word, word);
        }
      }
    } else {
      for (std::uint32_t d = 0; d < depth; ++d) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kLanes; ++j) {
          const CompactNode& node = nodes[positions[j]];
          positions[j] = node.child + static_cast<std::uint32_t>(table[node.split >> 4] > node.threshold);
        }
      }
    }
    std::copy_n(positions, kLanes, out);
  }

  static void leaf_positions_for_row(const RowBlock& block, const CompactForest& forest, std::size_t row,
                                     std::size_t first, std::size_t end, std::span<std::uint32_t> out) {
    LORVANE_ENSURE(end <= forest.trees.size(), kTooManyTrees);
    LORVANE_ENSURE(first <= end && out.size() >= end - first, "leaf positions outside their output");
    const std::size_t F = block.n_features_;
    if (block.form_ == RowBlock::Form::Wide) {
      // Features past the table read as missing, so the trees that split on
      // one walk node by node.
      const WideRow wide(block, forest, row);
      const std::uint32_t* table = wide.table();
      auto lock_steps = [&](std::size_t t) {
        if (!lock_step_group(forest, t)) return false;
        for (std::size_t j = 0; j < kLanes; ++j) {
          const ForestTree& entry = forest.trees[t + j];
          if (entry.depth != 0 && entry.max_feature >= F) return false;
        }
        return true;
      };
      std::size_t t = first;
      for (; t + kLanes <= end; t += kLanes) {
        if (lock_steps(t)) {
          walk_lock_step(forest, table, t, out.data() + (t - first));
          continue;
        }
        for (std::size_t j = 0; j < kLanes; ++j) {
          out[t + j - first] = walk_keys(forest, forest.trees[t + j].root, table, F);
        }
      }
      for (; t < end; ++t) out[t - first] = walk_keys(forest, forest.trees[t].root, table, F);
      return;
    }
    const DenseValues values{dense_row(block, row)};

    // key(x_f) at 2f and key(0.0 - x_f) at 2f + 1: entry (split slot / 16).
    std::array<std::uint32_t, kStackKeyWords> stack_table;
    std::vector<std::uint32_t> heap_table;
    const std::uint32_t* table = nullptr;
    auto build_table = [&] {
      std::uint32_t* words = stack_table.data();
      if (2 * F > kStackKeyWords) {
        heap_table.resize(2 * F);
        words = heap_table.data();
      }
      for (std::size_t f = 0; f < F; ++f) {
        words[2 * f] = tree::key(values.row[f]);
        words[2 * f + 1] = tree::key(0.0f - values.row[f]);
      }
      for (const std::uint32_t f : forest.category_code_features) {
        if (f < F) words[2 * f + 1] = tree::category_code_of_key(words[2 * f]);
      }
      table = words;
    };

    std::size_t t = first;
    for (; t + kLanes <= end; t += kLanes) {
      if (!lock_step_group(forest, t)) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          check_features(forest.trees[t + j], F);
          out[t + j - first] = walk_values(forest, forest.trees[t + j].root, values);
        }
        continue;
      }
      for (std::size_t j = 0; j < kLanes; ++j) check_features(forest.trees[t + j], F);
      if (table == nullptr) build_table();
      walk_lock_step(forest, table, t, out.data() + (t - first));
    }
    for (; t < end; ++t) {
      check_features(forest.trees[t], F);
      out[t - first] = walk_values(forest, forest.trees[t].root, values);
    }
  }
};

RowBlock::RowBlock(const data::DMatrix& data, Form form) : data_(&data), form_(form), n_features_(data.n_cols()) {
  if (form_ == Form::Borrowed) borrowed_ = data.dense()->values;
}

RowBlock::Form RowBlock::walking_form(const data::DMatrix& data) {
  if (data.is_dense()) return std::isnan(data.missing()) ? Form::Borrowed : Form::Copied;
  return data.n_cols() > kMaxCopiedSparseFeatures ? Form::Wide : Form::Copied;
}

RowBlock RowBlock::for_walking(const data::DMatrix& data) { return RowBlock(data, walking_form(data)); }

RowBlock RowBlock::for_dense_rows(const data::DMatrix& data) {
  if (data.is_dense() && std::isnan(data.missing())) return RowBlock(data, Form::Borrowed);
  return RowBlock(data, Form::Copied);
}

void RowBlock::load(std::size_t start, std::size_t count) {
  LORVANE_ENSURE(start <= data_->n_rows() && count <= data_->n_rows() - start,
                 "range end index out of range for the matrix's rows");
  const std::size_t F = n_features_;
  const std::size_t groups = count / kLanes;
  const std::size_t full = groups * kLanes;
  const std::size_t group_words = kWordsPerFeature * F;
  frames_ready_ = false;

  if (form_ == Form::Wide) {
    start_ = start;
    count_ = count;
    return;
  }

  if (const data::DenseStorage* dense = data_->dense()) {
    // Every key word of the full groups is written below.
    keys_.resize(checked_product("row block keys", {groups, kWordsPerFeature, F}));
    const float* values = dense->values.data();
    const float missing = data_->missing();
    const bool marked = !std::isnan(missing);
    for (std::size_t g = 0; g < groups; ++g) {
      std::uint32_t* group_keys = keys_.data() + g * group_words;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float* row = values + (start + g * kLanes + l) * F;
        for (std::size_t f = 0; f < F; ++f) {
          float x = row[f];
          if (marked && x == missing) x = kNaN;
          group_keys[f * kWordsPerFeature + l] = tree::key(x);
          group_keys[f * kWordsPerFeature + kLanes + l] = tree::key(0.0f - x);
        }
      }
    }
    for (const std::uint32_t f : coded_features_) {
      if (f < F) write_negated_words(keys_.data(), group_words, groups, f, RowBlockWalk::code_kind(one_hot_codes_));
    }
    if (form_ == Form::Copied) {
      tail_.resize((count - full) * F);
      for (std::size_t i = full; i < count; ++i) {
        const float* row = values + (start + i) * F;
        float* copy = tail_.data() + (i - full) * F;
        for (std::size_t f = 0; f < F; ++f) copy[f] = (marked && row[f] == missing) ? kNaN : row[f];
      }
    }
    start_ = start;
    count_ = count;
    return;
  }

  // Compressed sparse rows: columns a row does not store stay missing, so the
  // key buffer must read 0 everywhere else. It is all zero except for the words
  // the previous load wrote, which are cleared first; a load then costs its
  // stored entries rather than the whole buffer.
  const data::CsrStorage& csr = *data_->csr();
  if (sparse_keys_dirty_) {
    const std::size_t dirty_groups = dirty_count_ / kLanes;
    for (std::size_t i = 0; i < dirty_groups * kLanes; ++i) {
      std::uint32_t* group_keys = keys_.data() + (i / kLanes) * group_words + i % kLanes;
      for (std::size_t e = csr.indptr[dirty_start_ + i]; e < csr.indptr[dirty_start_ + i + 1]; ++e) {
        group_keys[csr.indices[e] * kWordsPerFeature] = 0;
        group_keys[csr.indices[e] * kWordsPerFeature + kLanes] = 0;
      }
    }
    for (const std::uint32_t f : coded_features_) {
      for (std::size_t g = 0; f < F && g < dirty_groups; ++g) {
        std::fill_n(keys_.data() + g * group_words + f * kWordsPerFeature + kLanes, kLanes, 0u);
      }
    }
    sparse_keys_dirty_ = false;
  }
  keys_.resize(checked_product("row block keys", {groups, kWordsPerFeature, F}));
  tail_.assign((count - full) * F, kNaN);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = start + i;
    // Last entry first: when a row stores a column twice, its first entry wins.
    if (i < full) {
      std::uint32_t* group_keys = keys_.data() + (i / kLanes) * group_words + i % kLanes;
      for (std::size_t e = csr.indptr[row + 1]; e-- > csr.indptr[row];) {
        const float x = data_->is_missing(csr.values[e]) ? kNaN : csr.values[e];
        group_keys[csr.indices[e] * kWordsPerFeature] = tree::key(x);
        group_keys[csr.indices[e] * kWordsPerFeature + kLanes] = tree::key(0.0f - x);
      }
    } else {
      float* copy = tail_.data() + (i - full) * F;
      for (std::size_t e = csr.indptr[row + 1]; e-- > csr.indptr[row];) {
        copy[csr.indices[e]] = data_->is_missing(csr.values[e]) ? kNaN : csr.values[e];
      }
    }
  }
  // Codes for every lane, stored or not: a missing cell has a code of its own.
  for (const std::uint32_t f : coded_features_) {
    if (f < F) write_negated_words(keys_.data(), group_words, groups, f, RowBlockWalk::code_kind(one_hot_codes_));
  }
  sparse_keys_dirty_ = groups > 0;
  dirty_start_ = start;
  dirty_count_ = count;
  start_ = start;
  count_ = count;
}

void RowBlock::accumulate(const CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                          std::span<float> out, float weight, std::size_t stride) const {
  LORVANE_ENSURE(end <= first || out.size() > (end - 1) * stride, kShortOut);
  const CompactNode* nodes = forest.nodes.data();
  float* margins = out.data();
  // A rounded product, then a rounded sum: never a fused multiply-add.
  auto add = [&](std::size_t i, std::uint32_t position) {
    const float product = std::bit_cast<float>(nodes[position].payload) * weight;
    margins[i * stride] = margins[i * stride] + product;
  };
  RowBlockWalk::walk(
      *this, forest, tree, first, end,
      [&](std::size_t g, const std::uint32_t* positions) {
        for (std::size_t l = 0; l < kLanes; ++l) add(g * kLanes + l, positions[l]);
      },
      add);
}

void RowBlock::accumulate_vector(const CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                                 std::span<float> out, float weight, std::size_t k) const {
  LORVANE_ENSURE(k != 0 && out.size() / k >= end, kShortVectorOut);
  const CompactNode* nodes = forest.nodes.data();
  const float* table = forest.leaf_vectors.data();
  const std::size_t table_size = forest.leaf_vectors.size();
  float* margins = out.data();
  auto add = [&](std::size_t i, std::uint32_t position) {
    const std::size_t offset = nodes[position].payload;
    LORVANE_ENSURE(offset <= table_size && k <= table_size - offset, "leaf vector outside the forest's table");
    float* row = margins + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      const float product = table[offset + j] * weight;
      row[j] = row[j] + product;
    }
  };
  RowBlockWalk::walk(
      *this, forest, tree, first, end,
      [&](std::size_t g, const std::uint32_t* positions) {
        for (std::size_t l = 0; l < kLanes; ++l) add(g * kLanes + l, positions[l]);
      },
      add);
}

void RowBlock::original_leaf_ids(const CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                                 std::span<std::uint32_t> out, std::size_t stride) const {
  LORVANE_ENSURE(end <= first || out.size() > (end - 1) * stride, kShortOut);
  const std::uint32_t* node_ids = forest.node_ids.data();
  std::uint32_t* ids = out.data();
  auto store = [&](std::size_t i, std::uint32_t position) { ids[i * stride] = node_ids[position]; };
  RowBlockWalk::walk(
      *this, forest, tree, first, end,
      [&](std::size_t g, const std::uint32_t* positions) {
        for (std::size_t l = 0; l < kLanes; ++l) store(g * kLanes + l, positions[l]);
      },
      store);
}

void RowBlock::original_leaf_ids_for_row(const CompactForest& forest, std::size_t row, std::span<std::uint32_t> out,
                                         std::size_t n) const {
  LORVANE_ENSURE(n <= forest.trees.size(), kTooManyTrees);
  LORVANE_ENSURE(out.size() >= n, "leaf ids outside their output");
  RowBlockWalk::leaf_positions_for_row(*this, forest, row, 0, n, out);
  for (std::size_t t = 0; t < n; ++t) out[t] = forest.node_ids[out[t]];
}

void RowBlock::leaf_positions_for_row(const CompactForest& forest, std::size_t row, std::size_t first, std::size_t end,
                                      std::span<std::uint32_t> out) const {
  RowBlockWalk::leaf_positions_for_row(*this, forest, row, first, end, out);
}

std::span<const std::uint32_t> RowBlock::leaf_positions_for_row(const CompactForest& forest, std::size_t row,
                                                                std::size_t first, std::size_t end) const {
  LORVANE_ENSURE(first <= end, "leaf positions outside their output");
  row_positions_.resize(end - first);
  RowBlockWalk::leaf_positions_for_row(*this, forest, row, first, end, row_positions_);
  return row_positions_;
}

std::span<const float> RowBlock::dense_row(std::size_t row) const {
  LORVANE_ENSURE(form_ != Form::Wide, kWideRows);
  LORVANE_ENSURE(row < count_, "row outside the loaded rows");
  return {RowBlockWalk::dense_row(*this, row), n_features_};
}

}  // namespace lorvane::model
