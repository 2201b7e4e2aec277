#include "model/compact/mod.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "checked.h"
#include "error.h"
#include "model/row_block.h"
#include "parallel.h"
#include "simd/cpu.h"
#include "tree/category_sets.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LORVANE_COMPACT_AVX2 1
#endif

namespace lorvane::model::compact {

namespace {

// Rows per piece of the parallel pass, and rows walked through a tree together
// (independent walks in flight hide the latency of each step's loads).
constexpr std::size_t kRowGrain = 256;
constexpr std::size_t kLanes = 16;

constexpr std::uint8_t kCompleteHeap = 0;
constexpr std::uint8_t kHeap = 1;
constexpr std::uint8_t kPreorder = 2;

// A slot of at most this many bits lies in one `load_word` at any bit offset.
constexpr std::uint64_t kOneLoadBits = 57;

// Bounds of the keyed walk's tables (a record per key, a row's values per
// entry, category rows addressed by the 23-bit payload of a NaN).
constexpr std::uint32_t kMaxKeyBits = 16;
constexpr std::size_t kMaxKeyedEntries = 256;
constexpr std::uint64_t kMaxIdRowWords = std::uint64_t{1} << 23;
constexpr std::uint64_t kIdRowSlackWords = std::uint64_t{1} << 10;
// Category-row words a model may take per id its sets list: tens of sets of
// tens of ids among tens of thousands of categories take rows of every id but
// few words of their own, and are held to 1,024 bits a listed id.
constexpr std::uint64_t kIdRowWordsPerListedId = 32;
// Keyed records a model may take per dictionary item (and entry), and at
// least.
constexpr std::uint64_t kKeyedRecordsPerItem = 16;
constexpr std::uint64_t kKeyedRecordsFloor = std::uint64_t{1} << 12;
// The vector walk: slots loaded as 32 bits from their first byte, bit
// addresses in 32 bits.
constexpr std::uint64_t kVectorSlotBits = 25;
constexpr std::size_t kVectorFileBytes = std::size_t{1} << 28;

// A lane's cell in the keyed walk: a numeric value's bits; for a
// categorical entry, the first word of the category row its id reaches, as
// the payload of a NaN whose other bits are those of -infinity (the word is
// at least 1, so the cell is a NaN, below nothing, and above every other
// cell as an unsigned integer); for a missing value of either, the one NaN
// below.
constexpr std::uint32_t kCodedCell = 0xFF800000U;
constexpr std::uint32_t kCodeMask = 0x007FFFFFU;
constexpr std::uint32_t kMissingCell = 0x7FC00000U;

inline std::uint64_t low_mask(std::uint32_t bits) { return (std::uint64_t{1} << bits) - 1; }

// What the walk needs of one tree, derived from its layout record.
struct TreeWalk {
  std::uint64_t start = 0;      // first slot
  std::uint64_t width = 0;      // internal (heap) or every (preorder) slot
  std::uint64_t internal = 0;   // heap: positions before the last level
  std::uint64_t leaf_base = 0;  // heap: bit of the first last-level slot
  std::uint32_t offset_bits = 0;
  std::uint8_t kind = kCompleteHeap;
  bool one_load = false;
  std::uint32_t depth = 0;
};

// What the vector walk reads: the keyed tables and up to kMaxTreesAtOnce
// trees of one kind (heaps of one depth).
constexpr std::size_t kMaxTreesAtOnce = 4;
struct VectorWalk {
  const std::uint8_t* bytes;
  const std::uint32_t* records;  // threshold or column per key
  const std::uint32_t* cells;    // the lanes' cells
  const std::uint32_t* id_rows;
  std::uint32_t depth;
  std::uint32_t entry_mask;
  std::uint32_t key_mask;
  std::uint32_t key_bits;
  std::uint32_t offset_shift;  // preorder: the right child's offset field
  std::array<std::uint32_t, kMaxTreesAtOnce> start;
  std::array<std::uint32_t, kMaxTreesAtOnce> width;
  std::array<std::uint32_t, kMaxTreesAtOnce> offset_mask;
};

#ifdef LORVANE_COMPACT_AVX2
// The keyed walk of all kLanes lanes through kTrees trees of kind kKind,
// eight lanes per vector (trees walked together keep more gathers in
// flight; each lane's walk is a chain of dependent loads), each step's loads
// gathered: the slot (a slot of at most 25
// bits lies in the 32 bits from its first byte), the record, the lane's cell
// and, with kSets, the category row's word. Bit addresses fit 32 bits (the
// file is below 2^28 bytes). Lanes past the group's rows walk on whatever
// their cells hold, always in range. Heaps take `depth` steps (a lane at a
// leaf slot of an incomplete heap stays); preorder walks step until every
// lane's slot is a leaf.
template <std::uint8_t kKind, bool kSets, std::uint32_t kMode, int kTrees>
__attribute__((target("avx2"))) void positions_avx2(const VectorWalk& k, std::uint32_t* positions) {
  constexpr int kVectors = 2 * kTrees;
  constexpr bool kComplete = kKind == kCompleteHeap;
  static_assert(kLanes == 16);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256i thirty_one = _mm256_set1_epi32(31);
  const __m256i first_coded = _mm256_set1_epi32(static_cast<int>(kCodedCell + 1));
  const __m256i code_mask = _mm256_set1_epi32(static_cast<int>(kCodeMask));
  const __m256i missing_cell = _mm256_set1_epi32(static_cast<int>(kMissingCell));
  __m256i start[kTrees];
  __m256i width[kTrees];
  __m256i offset_mask[kTrees];
  for (int tree = 0; tree < kTrees; ++tree) {
    start[tree] = _mm256_set1_epi32(static_cast<int>(k.start[tree]));
    width[tree] = _mm256_set1_epi32(static_cast<int>(k.width[tree]));
    offset_mask[tree] = _mm256_set1_epi32(static_cast<int>(k.offset_mask[tree]));
  }
  const __m256i entry_mask = _mm256_set1_epi32(static_cast<int>(k.entry_mask));
  const __m256i key_mask = _mm256_set1_epi32(static_cast<int>(k.key_mask));
  const __m128i key_bits = _mm_cvtsi32_si128(static_cast<int>(k.key_bits));
  const auto* bytes = reinterpret_cast<const int*>(k.bytes);
  const auto* records = reinterpret_cast<const int*>(k.records);
  const auto* cells = reinterpret_cast<const int*>(k.cells);
  const auto* id_rows = reinterpret_cast<const int*>(k.id_rows);
  const __m256i lane_base[2] = {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15)};
  const __m128i offset_shift = _mm_cvtsi32_si128(static_cast<int>(k.offset_shift));
  __m256i position[kVectors];
  for (int v = 0; v < kVectors; ++v) position[v] = _mm256_setzero_si256();
  for (std::uint32_t level = 0; kKind == kPreorder || level < k.depth; ++level) {
    __m256i words[kVectors];
    __m256i leaves = _mm256_set1_epi32(-1);
    for (int v = 0; v < kVectors; ++v) {
      const __m256i at = _mm256_add_epi32(start[v / 2], _mm256_mullo_epi32(position[v], width[v / 2]));
      words[v] = _mm256_srlv_epi32(_mm256_i32gather_epi32(bytes, _mm256_srli_epi32(at, 3), 1),
                                   _mm256_and_si256(at, seven));
      leaves = _mm256_and_si256(leaves, words[v]);
    }
    // A preorder walk ends when every lane's slot is a leaf, before the
    // round's other loads.
    if (kKind == kPreorder && _mm256_testc_si256(leaves, one)) break;
    for (int v = 0; v < kVectors; ++v) {
      const int half = v % 2;
      const __m256i word = words[v];
      __m256i payload = word;
      __m256i split = _mm256_setzero_si256();
      if constexpr (!kComplete) {
        split = _mm256_cmpeq_epi32(_mm256_and_si256(word, one), _mm256_setzero_si256());
        payload = _mm256_and_si256(_mm256_srli_epi32(word, 1), split);
      }
      const __m256i key = _mm256_and_si256(payload, key_mask);
      const __m256i entry = _mm256_and_si256(payload, entry_mask);
      const __m256i cell_index = _mm256_add_epi32(_mm256_slli_epi32(entry, 4), lane_base[half]);
      const __m256i record = _mm256_i32gather_epi32(records, key, 4);
      const __m256i cell = _mm256_i32gather_epi32(cells, cell_index, 4);
      __m256i left = _mm256_and_si256(
          _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(cell), _mm256_castsi256_ps(record), _CMP_LT_OQ)),
          one);
      if constexpr (kSets) {
        // A coded cell reads its row's word of the record's column; any
        // other reads word 0, which is zero.
        const __m256i coded = _mm256_cmpeq_epi32(_mm256_max_epu32(cell, first_coded), cell);
        const __m256i word_index =
            _mm256_and_si256(_mm256_add_epi32(_mm256_and_si256(cell, code_mask), _mm256_srli_epi32(record, 5)), coded);
        const __m256i row_word = _mm256_i32gather_epi32(id_rows, word_index, 4);
        const __m256i member = _mm256_srlv_epi32(row_word, _mm256_and_si256(record, thirty_one));
        left = _mm256_or_si256(left, _mm256_and_si256(member, one));
      }
      if constexpr (kMode == 0) {
        left = _mm256_or_si256(left, _mm256_and_si256(_mm256_cmpeq_epi32(cell, missing_cell), one));
      } else if constexpr (kMode == 2) {
        const __m256i missing = _mm256_cmpeq_epi32(cell, missing_cell);
        const __m256i default_left = _mm256_and_si256(_mm256_srl_epi32(payload, key_bits), one);
        left = _mm256_or_si256(left, _mm256_and_si256(missing, default_left));
      }
      const __m256i current = position[v];
      if constexpr (kComplete) {
        position[v] = _mm256_add_epi32(_mm256_add_epi32(current, current), _mm256_sub_epi32(two, left));
      } else if constexpr (kKind == kHeap) {
        const __m256i step = _mm256_sub_epi32(_mm256_add_epi32(current, two), left);
        position[v] = _mm256_add_epi32(current, _mm256_and_si256(step, split));
      } else {
        const __m256i right = _mm256_and_si256(_mm256_srl_epi32(word, offset_shift), offset_mask[v / 2]);
        const __m256i step = _mm256_and_si256(_mm256_blendv_epi8(right, one, _mm256_cmpeq_epi32(left, one)), split);
        position[v] = _mm256_add_epi32(current, step);
      }
    }
  }
  for (int v = 0; v < kVectors; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + 8 * v), position[v]);
}
#endif

}  // namespace

void CompactModel::build_walk_tables() {
  entry_refs_.clear();
  split_records_.clear();
  category_sets_.clear();
  category_words_.clear();
  has_sets_ = false;
  // The most words one set of n ids (repeats counted) can take.
  const auto most_words = [](std::size_t n_ids) {
    return tree::kBitsetWordsPerId * std::uint64_t{n_ids} + tree::kBitsetSlackWords;
  };
  tree::CategoryWords words;
  const auto append_words = [&] {
    if (category_words_.empty()) {
      category_words_ = words.take();
    } else {
      const std::span<const std::uint32_t> laid_out = words.words();
      category_words_.insert(category_words_.end(), laid_out.begin(), laid_out.end());
      words.take();
    }
  };
  std::uint64_t base = 0;
  for (const FeatureEntry& entry : features_) {
    const auto feature = static_cast<std::uint32_t>(entry.feature);
    if (!entry.is_categorical()) {
      entry_refs_.push_back({feature, 0U, split_records_.size(), 0});
      for (const float threshold : entry.thresholds) {
        split_records_.push_back({std::bit_cast<std::uint32_t>(threshold), 0});
      }
      continue;
    }
    entry_refs_.push_back({feature, 1U, split_records_.size(), category_sets_.size()});
    for (const std::vector<std::uint32_t>& ids : entry.category_sets) {
      // One builder addresses 2^32 words: a model past a gigabyte of sets
      // goes on in another, whose words follow the first's.
      if (words.size() != 0 && words.size() + most_words(ids.size()) > UINT32_MAX) {
        append_words();
        base = category_words_.size();
      }
      const tree::CategorySet set = words.add(ids);
      category_sets_.push_back({base, set});
      const std::uint64_t first_word = base + set.offset;
      if (set.form != tree::SetForm::Bitset || first_word + set.length > UINT32_MAX) {
        // Sets tested elsewhere, and those the bitset test would reach as
        // words laid out past 2^32 - 1, take the general path.
        split_records_.push_back({0, kSetElsewhere});
        has_sets_ = true;
      } else if (set.length == 0) {
        split_records_.push_back({std::bit_cast<std::uint32_t>(-std::numeric_limits<float>::infinity()), 0});
      } else {
        split_records_.push_back({static_cast<std::uint32_t>(first_word), set.length});
        has_sets_ = true;
      }
    }
  }
  append_words();
  // Read by a heap walk's lanes that wait at a leaf when entry 0 has no
  // dictionary: nothing is below it.
  split_records_.push_back({std::bit_cast<std::uint32_t>(-std::numeric_limits<float>::infinity()), 0});
  build_keyed_tables();
}

void CompactModel::build_keyed_tables() {
  keyed_records_.clear();
  id_rows_.clear();
  entry_id_rows_.clear();
  const std::uint32_t key_bits = widths_.entry_bits + widths_.threshold_bits;
  if (key_bits > kMaxKeyBits || features_.size() > kMaxKeyedEntries) return;
  // The key's widths come from the header, which may claim dictionaries far
  // larger than those it holds: the table stays within a multiple of the
  // dictionaries read.
  std::uint64_t dictionary_items = features_.size();
  for (const FeatureEntry& entry : features_) dictionary_items += entry.size();
  if ((std::uint64_t{1} << key_bits) > std::max(kKeyedRecordsPerItem * dictionary_items, kKeyedRecordsFloor)) return;
  // An entry's table has a row per id up to its largest, refused when that
  // would take much more than the sets' own words (a few sets of large ids)
  // and than `kIdRowWordsPerListedId` words per id they list, and below 2^23
  // words so that a row's start fits a lane's cell.
  std::uint64_t n_sets = 0;
  std::uint64_t listed = 0;
  std::uint64_t total = 1;
  std::vector<EntryIdRows> rows(features_.size());
  for (std::size_t e = 0; e < features_.size(); ++e) {
    const FeatureEntry& entry = features_[e];
    if (!entry.is_categorical()) continue;
    std::uint64_t ids = 0;
    for (const std::vector<std::uint32_t>& set : entry.category_sets) {
      if (!set.empty()) ids = std::max<std::uint64_t>(ids, std::uint64_t{set.back()} + 1);
      listed += set.size();
    }
    const std::uint64_t sets = entry.category_sets.size();
    const std::uint64_t words = (sets + 31) / 32;
    n_sets += sets;
    if (ids > kMaxIdRowWords) return;
    rows[e] = {static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(words), static_cast<std::uint32_t>(ids)};
    total += (ids + 1) * words;
    if (total > kMaxIdRowWords) return;
  }
  if (total > 4 * (std::uint64_t{category_words_.size()} + n_sets) + kIdRowSlackWords &&
      total > kIdRowWordsPerListedId * listed) {
    return;
  }

  id_rows_.assign(total, 0);
  keyed_records_.assign(std::size_t{1} << key_bits, 0);
  for (std::size_t e = 0; e < features_.size(); ++e) {
    const FeatureEntry& entry = features_[e];
    if (!entry.is_categorical()) {
      for (std::size_t k = 0; k < entry.thresholds.size(); ++k) {
        keyed_records_[e | (k << widths_.entry_bits)] = std::bit_cast<std::uint32_t>(entry.thresholds[k]);
      }
      continue;
    }
    const EntryIdRows& laid = rows[e];
    for (std::size_t k = 0; k < entry.category_sets.size(); ++k) {
      keyed_records_[e | (k << widths_.entry_bits)] = static_cast<std::uint32_t>(k);
      for (const std::uint32_t id : entry.category_sets[k]) {
        id_rows_[laid.base + std::uint64_t{id} * laid.words + k / 32] |= 1U << (k % 32);
      }
    }
  }
  entry_id_rows_ = std::move(rows);
}

// Walks rows through the trees. Every index it reads was proven in range by
// the decoder: it trusts the bits.
class Walker {
 public:
  explicit Walker(const CompactModel& model) : model_(model), widths_(model.widths_) {
    bytes_ = model.bytes_.data();
    refs_ = model.entry_refs_.data();
    records_ = model.split_records_.data();
    category_sets_ = model.category_sets_.data();
    category_words_ = model.category_words_.empty() ? &kNoWord : model.category_words_.data();
    has_sets_ = model.has_sets_;
    n_entries_ = model.entry_refs_.size();
    has_entries_ = n_entries_ != 0;
    for (std::size_t entry = 0; entry < n_entries_; ++entry) {
      if (model.entry_refs_[entry].categorical != 0) categorical_entries_.push_back(static_cast<std::uint32_t>(entry));
    }
    // Laying out every entry's value per group of rows pays off when the
    // trees outnumber the entries; a few trees over many features keep the
    // row-by-row tests.
    if (!model.keyed_records_.empty() && n_entries_ <= 16 + 2 * model.layouts_.size()) {
      keyed_ = model.keyed_records_.data();
      id_rows_ = model.id_rows_.data();
      entry_id_rows_ = model.entry_id_rows_.data();
      for (std::size_t entry = 0; entry < n_entries_; ++entry) {
        if (entry_id_rows_[entry].words != 0) keyed_sets_ = true;
      }
    }
#ifdef LORVANE_COMPACT_AVX2
    vector_walks_ = keyed_ != nullptr && model.bytes_.size() < kVectorFileBytes && simd::avx2_fma_available();
#endif
    key_bits_ = widths_.entry_bits + widths_.threshold_bits;
    key_mask_ = low_mask(key_bits_);
    entry_bits_ = widths_.entry_bits;
    threshold_bits_ = widths_.threshold_bits;
    mode_ = widths_.mode;
    split_bits_ = widths_.split_bits();
    entry_mask_ = low_mask(widths_.entry_bits);
    threshold_mask_ = low_mask(widths_.threshold_bits);
    leaf_mask_ = low_mask(widths_.leaf_bits);
    walks_.reserve(model.layouts_.size());
    for (const TreeLayout& layout : model.layouts_) {
      TreeWalk walk;
      walk.start = layout.start;
      if (layout.preorder != 0) {
        walk.kind = kPreorder;
        walk.width = widths_.preorder_slot(layout.count);
        walk.offset_bits = index_bits(layout.count);
      } else {
        walk.kind = layout.complete != 0 ? kCompleteHeap : kHeap;
        walk.width = widths_.heap_internal(layout.complete != 0);
        walk.internal = (std::uint64_t{1} << layout.count) - 1;
        walk.leaf_base = layout.start + walk.width * walk.internal;
        walk.depth = layout.count;
      }
      walk.one_load = walk.width <= kOneLoadBits;
      walks_.push_back(walk);
    }
  }

  // The first tree of each block the walk takes over many rows before the
  // next (see `tree_blocks_`): the model's blocks when the walk reads the
  // category sets, else one block of every tree.
  std::span<const std::uint32_t> tree_blocks() const {
    static constexpr std::uint32_t kAllTrees[] = {0};
    if (keyed_ == nullptr && has_sets_) return model_.tree_blocks_;
    return walks_.empty() ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(kAllTrees);
  }

  // Adds trees `trees` (a run of `tree_blocks`, or all trees) to `count` rows
  // (at most kLanes) whose margins start at `margins` (row-major, K per row).
  // rows[lane] is the lane's row: indexed by feature, or with kByEntry by map
  // entry; NaN for missing. Per row the trees are added in model order, so
  // the result does not depend on how rows are grouped.
  // `ids` is scratch from `id_scratch`, one per thread.
  template <bool kByEntry>
  void walk_rows(std::size_t count, const float* const* rows, std::uint32_t* ids, float* margins, bool use_weights,
                 IndexRange trees) const {
    if (keyed_ != nullptr) {
      fill_lanes<kByEntry>(count, rows, ids);
      if (keyed_sets_) return keyed_walk_rows<true>(count, ids, margins, use_weights, trees);
      return keyed_walk_rows<false>(count, ids, margins, use_weights, trees);
    }
    if (!has_sets_) return walk_rows<kByEntry, false>(count, rows, ids, margins, use_weights, trees);
    // Each lane's categorical values as the ids its bitsets are tested with,
    // once for all the trees.
    for (std::size_t lane = 0; lane < count; ++lane) {
      for (const std::uint32_t entry : categorical_entries_) {
        const float x = rows[lane][kByEntry ? entry : refs_[entry].feature];
        ids[lane * n_entries_ + entry] = bitset_id(x);
      }
    }
    walk_rows<kByEntry, true>(count, rows, ids, margins, use_weights, trees);
  }

  // Room for the ids of a group of rows: one for each lane and map entry with
  // categorical sets, none otherwise. Entries without sets keep id 0, which
  // no record of theirs holds words for. With the keyed tables, room for each
  // lane's cell of every entry (at least one entry, which lanes waiting at a
  // leaf read); made zero, so that lanes past a group's rows read cells in
  // range.
  std::vector<std::uint32_t> id_scratch() const {
    if (keyed_ != nullptr) return std::vector<std::uint32_t>(kLanes * std::max<std::size_t>(n_entries_, 1));
    return std::vector<std::uint32_t>(has_sets_ ? kLanes * n_entries_ : 0);
  }

 private:
  using EntryRef = CompactModel::EntryRef;
  using SplitRecord = CompactModel::SplitRecord;

  // Read in place of the category words of a model without bitsets, so that a
  // bitset test always has a word to load.
  static constexpr std::uint32_t kNoWord = 0;
  // An id past every bitset (which holds fewer than 2^29 ids): values that are
  // no category, and missing ones, map to it.
  static constexpr float kNoBitsetId = 1073741824.0f;  // 2^30

  // Lays the lanes' values out entry by entry in `cells`: cell entry × kLanes
  // + lane holds the lane's cell (see kCodedCell).
  template <bool kByEntry>
  void fill_lanes(std::size_t count, const float* const* rows, std::uint32_t* cells) const {
    for (std::size_t entry = 0; entry < n_entries_; ++entry) {
      const std::size_t column = kByEntry ? entry : refs_[entry].feature;
      const CompactModel::EntryIdRows id_rows = entry_id_rows_[entry];
      std::uint32_t* out = cells + entry * kLanes;
      if (id_rows.words == 0) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const float x = rows[lane][column];
          out[lane] = std::isnan(x) ? kMissingCell : std::bit_cast<std::uint32_t>(x);
        }
        continue;
      }
      for (std::size_t lane = 0; lane < count; ++lane) {
        const float x = rows[lane][column];
        const std::uint32_t id = bitset_id(x);
        const std::uint32_t row = id < id_rows.ids ? id : id_rows.ids;
        out[lane] = std::isnan(x) ? kMissingCell : kCodedCell | (id_rows.base + row * id_rows.words);
      }
    }
  }

  // Adds trees `trees` to the lanes' margins, walk(t, leaves) giving tree t's
  // leaves.
  template <typename Walk>
  void add_trees(std::size_t count, float* margins, bool use_weights, IndexRange trees, Walk&& walk) const {
    const std::size_t n_outputs = model_.base_score_.size();
    const std::size_t parallel_trees = static_cast<std::size_t>(model_.meta_.num_parallel_tree);
    const Shrinkage* shrinkage = model_.meta_.shrinkage ? &*model_.meta_.shrinkage : nullptr;
    const std::size_t per_iteration = n_outputs * parallel_trees;
    const float* weights = use_weights && model_.tree_weights_ ? model_.tree_weights_->data() : nullptr;
    const float* leaf_values = model_.leaf_values_.data();
    std::array<std::uint32_t, kLanes> leaves{};

    for (std::size_t t = trees.begin; t < trees.end; ++t) {
      if (shrinkage != nullptr && t % per_iteration == 0) {
        const double factor = shrinkage->factors[t / per_iteration];
        if (factor != 1.0) {
          for (std::size_t i = 0; i < count * n_outputs; ++i) {
            margins[i] = static_cast<float>(static_cast<double>(margins[i]) * factor);
          }
        }
      }
      walk(t, count, leaves.data());
      const float weight = weights != nullptr ? weights[t] : 1.0f;
      const std::size_t output = (t / parallel_trees) % n_outputs;
      for (std::size_t lane = 0; lane < count; ++lane) {
        const float product = weight * leaf_values[leaves[lane]];
        float& margin = margins[lane * n_outputs + output];
        margin = margin + product;
      }
    }
  }

  template <bool kSets>
  void keyed_walk_rows(std::size_t count, const std::uint32_t* cells, float* margins, bool use_weights,
                       IndexRange trees) const {
    switch (mode_) {
      case 0: return add_trees(count, margins, use_weights, trees, keyed_walk<kSets, 0>(cells, trees.end));
      case 1: return add_trees(count, margins, use_weights, trees, keyed_walk<kSets, 1>(cells, trees.end));
      default: return add_trees(count, margins, use_weights, trees, keyed_walk<kSets, 2>(cells, trees.end));
    }
  }

  // The walk of `add_trees` up to tree `end`; trees the vector walk took
  // together with an earlier one have their leaves kept from that walk.
  template <bool kSets, std::uint32_t kMode>
  auto keyed_walk(const std::uint32_t* cells, std::size_t end) const {
    return [this, cells, end, kept = std::array<std::uint32_t, (kMaxTreesAtOnce - 1) * kLanes>{},
            kept_first = std::size_t{0},
            kept_end = std::size_t{0}](std::size_t t, std::size_t count, std::uint32_t* leaves) mutable {
      if (t >= kept_first && t < kept_end) {
        std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>((t - kept_first) * kLanes), count, leaves);
        return;
      }
      kept_first = t + 1;
      kept_end = kept_first + keyed_walk_tree<kSets, kMode>(t, end, count, cells, leaves, kept.data());
    };
  }

  template <bool kByEntry, bool kSets>
  void walk_rows(std::size_t count, const float* const* rows, const std::uint32_t* ids, float* margins,
                 bool use_weights, IndexRange trees) const {
    switch (mode_) {
      case 0: return walk_rows<kByEntry, kSets, 0>(count, rows, ids, margins, use_weights, trees);
      case 1: return walk_rows<kByEntry, kSets, 1>(count, rows, ids, margins, use_weights, trees);
      default: return walk_rows<kByEntry, kSets, 2>(count, rows, ids, margins, use_weights, trees);
    }
  }

  // `walk_rows` for one kind of model and one default-direction mode.
  template <bool kByEntry, bool kSets, std::uint32_t kMode>
  void walk_rows(std::size_t count, const float* const* rows, const std::uint32_t* ids, float* margins,
                 bool use_weights, IndexRange trees) const {
    add_trees(count, margins, use_weights, trees, [&](std::size_t t, std::size_t lanes, std::uint32_t* leaves) {
      walk_tree<kByEntry, kSets, kMode>(t, lanes, rows, ids, leaves);
    });
  }

  // Whether a row whose value of the entry's feature is x goes left. Numeric
  // and categorical splits interleave without a pattern, so a branch between
  // them would mispredict about every other node: with kSets both tests run,
  // from the one record, and the record picks the answer. Only sets laid out
  // as other than bitsets branch off.
  template <bool kSets, std::uint32_t kMode>
  [[gnu::always_inline]] bool goes_left(float x, std::uint32_t id, const EntryRef& ref, std::uint32_t threshold,
                                        bool default_left) const {
    const SplitRecord record = records_[ref.offset + threshold];
    std::uint32_t left = 0;
    if constexpr (kSets) {
      if (record.length == CompactModel::kSetElsewhere) [[unlikely]] {
        return set_elsewhere(x, ref, threshold, default_left);
      }
      const std::uint32_t below = x < std::bit_cast<float>(record.value) ? 1U : 0U;
      const std::uint32_t word_index = id >> 5;
      // A numeric record has no words: it reads the first word and drops it.
      const std::uint32_t in_range = word_index < record.length ? 1U : 0U;
      const std::uint32_t word = category_words_[(record.value + word_index) & (0U - in_range)];
      const std::uint32_t member = in_range & (word >> (id & 31U));
      left = member | (below & (record.length == 0 ? 1U : 0U));
    } else {
      left = x < std::bit_cast<float>(record.value) ? 1U : 0U;
    }
    // A missing value is below nothing and in no bitset: `left` is 0.
    if constexpr (kMode == 0) {
      left |= is_missing(x);
    } else if constexpr (kMode == 2) {
      left |= is_missing(x) & static_cast<std::uint32_t>(default_left);
    }
    return left != 0;
  }

  // 1 for NaN, else 0, by the bits (a float test tends to become a branch).
  // A lane's ids in the scratch of `walk_rows` (none without sets).
  template <bool kSets>
  const std::uint32_t* lane_ids(const std::uint32_t* ids, std::size_t lane) const {
    return kSets ? ids + lane * n_entries_ : nullptr;
  }

  static std::uint32_t is_missing(float x) {
    return (std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFU) > 0x7F800000U ? 1U : 0U;
  }

  // The id a bitset is tested with: category_id(x) for values from -0.0 up to
  // 2^30, and 2^30 (past every bitset) for values above them or below zero,
  // and for missing ones.
  static std::uint32_t bitset_id(float x) {
    return x >= 0.0f && x < kNoBitsetId ? tree::category_id(x) : static_cast<std::uint32_t>(kNoBitsetId);
  }

  // `goes_left` for a set laid out other than as a bitset.
  bool set_elsewhere(float x, const EntryRef& ref, std::uint32_t threshold, bool default_left) const {
    if (std::isnan(x)) return default_left;
    const CompactModel::LaidOutSet& laid_out = category_sets_[ref.set_offset + threshold];
    return tree::contains_value(category_words_ + laid_out.base, laid_out.set, x);
  }

  // A split payload at the low bits of `word`, for `row`.
  template <bool kByEntry, bool kSets, std::uint32_t kMode>
  [[gnu::always_inline]] bool split_left(std::uint64_t word, const float* row, const std::uint32_t* lane_ids) const {
    const auto entry = static_cast<std::uint32_t>(word & entry_mask_);
    word >>= entry_bits_;
    const auto threshold = static_cast<std::uint32_t>(word & threshold_mask_);
    const bool default_left = kMode == 2 ? ((word >> threshold_bits_) & 1U) != 0 : kMode == 0;
    const EntryRef& ref = refs_[entry];
    const std::uint32_t id = kSets ? lane_ids[entry] : 0;
    return goes_left<kSets, kMode>(row[kByEntry ? entry : ref.feature], id, ref, threshold, default_left);
  }

  std::uint32_t last_level_leaf(const TreeWalk& walk, std::uint64_t position) const {
    return load_bits(bytes_, walk.leaf_base + widths_.leaf_bits * (position - walk.internal), widths_.leaf_bits);
  }

  // The leaf every lane reaches in tree t. The lanes step together, one slot
  // each per round, so that their independent loads overlap.
  template <bool kByEntry, bool kSets, std::uint32_t kMode>
  void walk_tree(std::size_t t, std::size_t count, const float* const* rows, const std::uint32_t* ids,
                 std::uint32_t* leaves) const {
    const TreeWalk& walk = walks_[t];
    if (!walk.one_load) {
      for (std::size_t lane = 0; lane < count; ++lane) leaves[lane] = slow_walk<kByEntry, kSets>(t, rows[lane]);
      return;
    }
    std::array<std::uint64_t, kLanes> positions{};
    if (walk.kind == kCompleteHeap) {
      for (std::uint32_t level = 0; level < walk.depth; ++level) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const std::uint64_t word = load_word(bytes_, walk.start + positions[lane] * walk.width);
          const bool left = split_left<kByEntry, kSets, kMode>(word, rows[lane], lane_ids<kSets>(ids, lane));
          positions[lane] = 2 * positions[lane] + (left ? 1 : 2);
        }
      }
      for (std::size_t lane = 0; lane < count; ++lane) leaves[lane] = last_level_leaf(walk, positions[lane]);
      return;
    }
    if (walk.kind == kHeap && has_entries_) {
      // Level by level as in a complete heap; a lane that meets a leaf slot
      // stays on it, its step then testing the first dictionary item of
      // entry 0 and keeping the position whatever the answer, so that no
      // lane branches on where its walk ends.
      for (std::uint32_t level = 0; level < walk.depth; ++level) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const std::uint64_t position = positions[lane];
          const std::uint64_t word = load_word(bytes_, walk.start + position * walk.width);
          const std::uint64_t split = (word & 1U) - 1;  // all ones for a split, 0 for a leaf
          const bool left =
              split_left<kByEntry, kSets, kMode>((word >> 1) & split, rows[lane], lane_ids<kSets>(ids, lane));
          const std::uint64_t step = (position + 1 + (left ? 0 : 1)) & split;
          positions[lane] = position + step;
        }
      }
      heap_leaves(walk, count, positions.data(), leaves);
      return;
    }
    // Lanes still walking; a lane leaves the list at its leaf.
    std::array<std::uint8_t, kLanes> active;
    for (std::size_t lane = 0; lane < count; ++lane) active[lane] = static_cast<std::uint8_t>(lane);
    std::size_t n_active = count;
    const bool preorder = walk.kind == kPreorder;
    const std::uint64_t offset_mask = low_mask(walk.offset_bits);
    while (n_active > 0) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n_active; ++i) {
        const std::size_t lane = active[i];
        const std::uint64_t position = positions[lane];
        if (!preorder && position >= walk.internal) {
          leaves[lane] = last_level_leaf(walk, position);
          continue;
        }
        std::uint64_t word = load_word(bytes_, walk.start + position * walk.width);
        if ((word & 1U) != 0) {
          leaves[lane] = static_cast<std::uint32_t>((word >> 1) & leaf_mask_);
          continue;
        }
        word >>= 1;
        const bool left = split_left<kByEntry, kSets, kMode>(word, rows[lane], lane_ids<kSets>(ids, lane));
        if (preorder) {
          positions[lane] = left ? position + 1 : position + ((word >> split_bits_) & offset_mask);
        } else {
          positions[lane] = 2 * position + (left ? 1 : 2);
        }
        active[kept++] = static_cast<std::uint8_t>(lane);
      }
      n_active = kept;
    }
  }

  // The keyed split test, its tables in locals so that the walk keeps them
  // in registers: test(payload, lane) is 1 when the lane goes left at the
  // split payload at the low bits of `payload` (with kMode 2, the default
  // direction's bit above the key). The entry field picks the lane's cell,
  // entry and threshold together the record.
  template <bool kSets, std::uint32_t kMode>
  auto keyed_test(const std::uint32_t* cells) const {
    const std::uint32_t* records = keyed_;
    const std::uint32_t* id_rows = id_rows_;
    const std::uint64_t entry_mask = entry_mask_;
    const std::uint64_t key_mask = key_mask_;
    const std::uint32_t key_bits = key_bits_;
    return [=](std::uint64_t payload, std::size_t lane) -> std::uint64_t {
      const std::uint32_t cell = cells[static_cast<std::size_t>(payload & entry_mask) * kLanes + lane];
      const std::uint32_t record = records[payload & key_mask];
      std::uint32_t left = std::bit_cast<float>(cell) < std::bit_cast<float>(record) ? 1U : 0U;
      if constexpr (kSets) {
        // A coded cell reads its row's word of the record's column; any
        // other reads word 0, which is zero.
        const std::uint32_t coded = cell > kCodedCell ? UINT32_MAX : 0U;
        left |= (id_rows[((cell & kCodeMask) + (record >> 5)) & coded] >> (record & 31U)) & 1U;
      }
      if constexpr (kMode == 0) {
        left |= cell == kMissingCell ? 1U : 0U;
      } else if constexpr (kMode == 2) {
        left |= (cell == kMissingCell ? 1U : 0U) & static_cast<std::uint32_t>(payload >> key_bits);
      }
      return left & 1U;
    };
  }

  // `walk_tree` with the keyed tables and the lanes' cells of `fill_lanes`.
  // Gives the number of trees after t (and before `end`) whose leaves the
  // vector walk has also put in `next_leaves`, kLanes each (trees of the same
  // kind, heaps of the same depth).
  template <bool kSets, std::uint32_t kMode>
  std::size_t keyed_walk_tree(std::size_t t, [[maybe_unused]] std::size_t end, std::size_t count,
                              const std::uint32_t* cells, std::uint32_t* leaves,
                              [[maybe_unused]] std::uint32_t* next_leaves) const {
    const TreeWalk& walk = walks_[t];
    if (!walk.one_load) {
      for (std::size_t lane = 0; lane < count; ++lane) leaves[lane] = keyed_slow_walk(t, lane, cells);
      return 0;
    }
    const auto goes_left = keyed_test<kSets, kMode>(cells);
    const std::uint8_t* bytes = bytes_;
    const std::uint64_t start = walk.start;
    const std::uint64_t width = walk.width;
    std::array<std::uint64_t, kLanes> positions{};
#ifdef LORVANE_COMPACT_AVX2
    if (vector_walks_ && width <= kVectorSlotBits) {
      const auto vectorized = [&](const TreeWalk& other) {
        return other.one_load && other.width <= kVectorSlotBits && other.kind == walk.kind &&
               other.depth == walk.depth;
      };
      std::size_t n_trees = 1;
      while (n_trees < kMaxTreesAtOnce && t + n_trees < end && vectorized(walks_[t + n_trees])) ++n_trees;
      VectorWalk kernel{bytes,
                        keyed_,
                        cells,
                        id_rows_,
                        walk.depth,
                        static_cast<std::uint32_t>(entry_mask_),
                        static_cast<std::uint32_t>(key_mask_),
                        key_bits_,
                        split_bits_ + 1,
                        {},
                        {},
                        {}};
      for (std::size_t i = 0; i < n_trees; ++i) {
        const TreeWalk& tree = walks_[t + i];
        kernel.start[i] = static_cast<std::uint32_t>(tree.start);
        kernel.width[i] = static_cast<std::uint32_t>(tree.width);
        kernel.offset_mask[i] = static_cast<std::uint32_t>(low_mask(tree.offset_bits));
      }
      std::array<std::uint32_t, kMaxTreesAtOnce * kLanes> reached;
      const auto run = [&]<int kTrees>() {
        if (walk.kind == kCompleteHeap) {
          positions_avx2<kCompleteHeap, kSets, kMode, kTrees>(kernel, reached.data());
        } else if (walk.kind == kHeap) {
          positions_avx2<kHeap, kSets, kMode, kTrees>(kernel, reached.data());
        } else {
          positions_avx2<kPreorder, kSets, kMode, kTrees>(kernel, reached.data());
        }
      };
      switch (n_trees) {
        case 1: run.template operator()<1>(); break;
        case 2: run.template operator()<2>(); break;
        case 3: run.template operator()<3>(); break;
        default: run.template operator()<4>(); break;
      }
      const auto leaves_of = [&](const TreeWalk& tree, const std::uint32_t* at, std::uint32_t* out) {
        if (tree.kind == kPreorder) {
          for (std::size_t lane = 0; lane < count; ++lane) {
            const std::uint64_t word = load_word(bytes, tree.start + std::uint64_t{at[lane]} * tree.width);
            out[lane] = static_cast<std::uint32_t>((word >> 1) & leaf_mask_);
          }
          return;
        }
        std::array<std::uint64_t, kLanes> heap_positions{};
        for (std::size_t lane = 0; lane < count; ++lane) heap_positions[lane] = at[lane];
        heap_leaves(tree, count, heap_positions.data(), out);
      };
      leaves_of(walk, reached.data(), leaves);
      for (std::size_t i = 1; i < n_trees; ++i) {
        leaves_of(walks_[t + i], reached.data() + i * kLanes, next_leaves + (i - 1) * kLanes);
      }
      return n_trees - 1;
    }
#endif
    if (walk.kind == kCompleteHeap) {
      for (std::uint32_t level = 0; level < walk.depth; ++level) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const std::uint64_t word = load_word(bytes, start + positions[lane] * width);
          positions[lane] = 2 * positions[lane] + 2 - goes_left(word, lane);
        }
      }
      heap_leaves(walk, count, positions.data(), leaves);
      return 0;
    }
    if (walk.kind == kHeap) {
      // As `walk_tree`: a lane at a leaf slot tests key 0 and stays.
      for (std::uint32_t level = 0; level < walk.depth; ++level) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const std::uint64_t position = positions[lane];
          const std::uint64_t word = load_word(bytes, start + position * width);
          const std::uint64_t split = (word & 1U) - 1;
          const std::uint64_t left = goes_left((word >> 1) & split, lane);
          positions[lane] = position + ((position + 2 - left) & split);
        }
      }
      heap_leaves(walk, count, positions.data(), leaves);
      return 0;
    }
    const std::uint64_t leaf_mask = leaf_mask_;
    // Preorder: every lane steps each round, one at a leaf slot by 0 (testing
    // key 0 and dropping the answer), until a round moves no lane. A branch
    // on left or right, or on the walk's end, would mispredict about every
    // other step.
    const std::uint64_t offset_mask = low_mask(walk.offset_bits);
    const std::uint32_t offset_shift = split_bits_ + 1;
    for (;;) {
      std::uint64_t moved = 0;
      for (std::size_t lane = 0; lane < count; ++lane) {
        const std::uint64_t position = positions[lane];
        const std::uint64_t word = load_word(bytes, start + position * width);
        const std::uint64_t split = (word & 1U) - 1;
        const std::uint64_t left_mask = 0 - goes_left((word >> 1) & split, lane);
        const std::uint64_t step = ((1 & left_mask) | (((word >> offset_shift) & offset_mask) & ~left_mask)) & split;
        positions[lane] = position + step;
        moved |= step;
      }
      if (moved == 0) break;
    }
    for (std::size_t lane = 0; lane < count; ++lane) {
      leaves[lane] = static_cast<std::uint32_t>((load_word(bytes, start + positions[lane] * width) >> 1) & leaf_mask);
    }
    return 0;
  }

  // The leaves at the heap positions the lanes' walks reached.
  void heap_leaves(const TreeWalk& walk, std::size_t count, const std::uint64_t* positions,
                   std::uint32_t* leaves) const {
    for (std::size_t lane = 0; lane < count; ++lane) {
      const std::uint64_t position = positions[lane];
      leaves[lane] = position >= walk.internal
                         ? last_level_leaf(walk, position)
                         : static_cast<std::uint32_t>((load_word(bytes_, walk.start + position * walk.width) >> 1) &
                                                      leaf_mask_);
    }
  }

  // Slots too wide for one load: field by field through `CompactModel::slot`,
  // `goes_left(slot)` deciding each split.
  template <class GoesLeft>
  std::uint32_t walk_slots(std::size_t t, GoesLeft&& goes_left) const {
    const TreeWalk& walk = walks_[t];
    const TreeLayout& layout = model_.layouts_[t];
    std::uint64_t position = 0;
    for (;;) {
      const bool last_level = walk.kind != kPreorder && position >= walk.internal;
      const DecodedSlot slot = model_.slot(layout, position, last_level);
      if (slot.is_leaf) return slot.leaf_index;
      const bool left = goes_left(slot);
      if (walk.kind == kPreorder) {
        position = left ? position + 1 : position + slot.right_offset;
      } else {
        position = 2 * position + (left ? 1 : 2);
      }
    }
  }

  // `walk_slots` for a lane's cells.
  std::uint32_t keyed_slow_walk(std::size_t t, std::size_t lane, const std::uint32_t* cells) const {
    return walk_slots(t, [&](const DecodedSlot& slot) {
      const std::uint64_t payload = slot.entry | (std::uint64_t{slot.threshold} << entry_bits_) |
                                    (std::uint64_t{slot.default_left ? 1U : 0U} << key_bits_);
      return keyed_test<true, 2>(cells)(payload, lane) != 0;
    });
  }

  // `walk_slots` for a row of floats.
  template <bool kByEntry, bool kSets>
  std::uint32_t slow_walk(std::size_t t, const float* row) const {
    return walk_slots(t, [&](const DecodedSlot& slot) {
      const EntryRef& ref = refs_[slot.entry];
      const float x = row[kByEntry ? slot.entry : ref.feature];
      return goes_left<kSets, 2>(x, bitset_id(x), ref, slot.threshold, slot.default_left);
    });
  }

  const CompactModel& model_;
  const SlotWidths& widths_;
  const std::uint8_t* bytes_ = nullptr;
  const EntryRef* refs_ = nullptr;
  const SplitRecord* records_ = nullptr;
  const CompactModel::LaidOutSet* category_sets_ = nullptr;
  const std::uint32_t* category_words_ = nullptr;
  bool has_sets_ = false;
  bool has_entries_ = false;
  std::size_t n_entries_ = 0;
  std::vector<std::uint32_t> categorical_entries_;
  std::uint32_t entry_bits_ = 0;
  std::uint32_t threshold_bits_ = 0;
  std::uint32_t mode_ = 0;
  std::uint32_t split_bits_ = 0;
  std::uint64_t entry_mask_ = 0;
  std::uint64_t threshold_mask_ = 0;
  std::uint64_t leaf_mask_ = 0;
  std::vector<TreeWalk> walks_;
  const std::uint32_t* keyed_ = nullptr;
  const std::uint32_t* id_rows_ = nullptr;
  const CompactModel::EntryIdRows* entry_id_rows_ = nullptr;
  bool keyed_sets_ = false;
  bool vector_walks_ = false;
  std::uint32_t key_bits_ = 0;
  std::uint64_t key_mask_ = 0;
};

std::vector<std::size_t> CompactModel::used_features() const {
  std::vector<std::size_t> out;
  out.reserve(features_.size());
  for (const FeatureEntry& entry : features_) out.push_back(entry.feature);
  return out;
}

std::size_t CompactModel::num_thresholds() const {
  std::size_t total = 0;
  for (const FeatureEntry& entry : features_) total += entry.size();
  return total;
}

Margins CompactModel::predict_margin(const data::DMatrix& data) const {
  if (data.n_cols() != n_features_) {
    throw LorvaneError::dimension_mismatch("prediction feature count", n_features_, data.n_cols());
  }
  const std::size_t n_rows = data.n_rows();
  const std::size_t n_outputs = base_score_.size();
  LORVANE_ENSURE(n_outputs != 0, "a compact model without outputs");
  const std::size_t total = checked_product("prediction margins", {n_rows, n_outputs});
  const std::optional<std::vector<float>>& base_margin = data.base_margin();
  if (base_margin && base_margin->size() != n_rows && base_margin->size() != total) {
    throw LorvaneError::dimension_mismatch("prediction base_margin length", total, base_margin->size());
  }

  // With a shrinkage record the trees weigh 1.0 and the margins start from its
  // unshrunk intercepts, or from zero with a base margin added after all trees.
  const std::optional<Shrinkage>& shrinkage = meta_.shrinkage;
  Margins out;
  out.n_rows = n_rows;
  out.n_outputs = n_outputs;
  if (!shrinkage) {
    out.values = initial_margins(base_score_, data);
  } else if (!base_margin) {
    out.values = initial_margins(shrinkage->base_score, data);
  } else {
    out.values.assign(total, 0.0f);
  }
  const bool use_weights = !shrinkage;
  const Walker walker(*this);

  const data::DenseStorage* dense = data.dense();
  const data::CsrStorage* csr = data.csr();
  const std::size_t n_features = n_features_;
  const std::size_t n_entries = features_.size();
  float* margins = out.values.data();
  // Runs body(state, first row, row count, trees) for the groups of at most
  // kLanes rows of every piece of rows, on the pool; each task range makes one
  // state. With one block of trees the pieces hold 256 rows and each group
  // takes every tree; with several, a piece is a run of `rows_per_run` rows,
  // and each block takes all the groups of a piece before the next block.
  const std::span<const std::uint32_t> blocks = walker.tree_blocks();
  const std::size_t n_trees = layouts_.size();
  const std::size_t piece_rows = blocks.size() > 1 ? rows_per_run(n_rows) : kRowGrain;
  const auto for_groups = [&](auto&& make_state, auto&& body) {
    parallel::for_chunks_with_scratch(
        n_rows, piece_rows, true, make_state, [&](auto& state, std::size_t, std::size_t begin, std::size_t end) {
          for (std::size_t b = 0; b < blocks.size(); ++b) {
            // A run takes a while: the exit check comes between its blocks too.
            if (b != 0) check_abandoned();
            const IndexRange trees{blocks[b], b + 1 < blocks.size() ? blocks[b + 1] : n_trees};
            for (std::size_t first = begin; first < end; first += kLanes) {
              body(state, first, std::min(kLanes, end - first), trees);
            }
          }
        });
  };
  std::array<const float*, kLanes> rows{};

  if (dense != nullptr && std::isnan(data.missing())) {
    // Rows are read where they lie.
    const float* cells = dense->values.data();
    struct Lanes {
      std::array<const float*, kLanes> lanes;
      std::vector<std::uint32_t> ids;
    };
    const auto make_lanes = [&] { return Lanes{rows, walker.id_scratch()}; };
    for_groups(make_lanes, [&](Lanes& state, std::size_t first, std::size_t count, IndexRange trees) {
      for (std::size_t lane = 0; lane < count; ++lane) state.lanes[lane] = cells + (first + lane) * n_features;
      walker.walk_rows<false>(count, state.lanes.data(), state.ids.data(), margins + first * n_outputs, use_weights,
                              trees);
    });
  } else if (csr != nullptr && n_features > RowBlock::kMaxCopiedSparseFeatures) {
    // A dense copy of a wide sparse row could be far larger than the matrix:
    // only the used features' values are gathered, by map entry.
    struct Gathered {
      std::vector<float> values;
      std::array<const float*, kLanes> lanes;
      std::vector<std::uint32_t> ids;
    };
    for_groups([&] { return Gathered{std::vector<float>(kLanes * n_entries), rows, walker.id_scratch()}; },
               [&](Gathered& gathered, std::size_t first, std::size_t count, IndexRange trees) {
                 std::fill(gathered.values.begin(), gathered.values.end(), std::numeric_limits<float>::quiet_NaN());
                 for (std::size_t lane = 0; lane < count; ++lane) {
                   const std::size_t r = first + lane;
                   float* values = gathered.values.data() + lane * n_entries;
                   gathered.lanes[lane] = values;
                   for (std::uint64_t k = csr->indptr[r]; k < csr->indptr[r + 1]; ++k) {
                     const std::uint32_t column = csr->indices[k];
                     const auto entry = std::lower_bound(
                         entry_refs_.begin(), entry_refs_.end(), column,
                         [](const EntryRef& ref, std::uint32_t c) { return ref.feature < c; });
                     if (entry != entry_refs_.end() && entry->feature == column) {
                       values[static_cast<std::size_t>(entry - entry_refs_.begin())] = csr->values[k];
                     }
                   }
                 }
                 walker.walk_rows<true>(count, gathered.lanes.data(), gathered.ids.data(), margins + first * n_outputs,
                                        use_weights, trees);
               });
  } else {
    // Each row is loaded alone into a row block, which gives it as dense
    // floats with NaN for missing, and copied into its lane.
    struct Scratch {
      RowBlock block;
      std::vector<float> values;
      std::array<const float*, kLanes> lanes;
      std::vector<std::uint32_t> ids;
    };
    for_groups([&] { return Scratch{RowBlock::for_dense_rows(data), std::vector<float>(kLanes * n_features), rows,
                                    walker.id_scratch()}; },
               [&](Scratch& scratch, std::size_t first, std::size_t count, IndexRange trees) {
                 for (std::size_t lane = 0; lane < count; ++lane) {
                   scratch.block.load(first + lane, 1);
                   const std::span<const float> row = scratch.block.dense_row(0);
                   LORVANE_ENSURE(row.size() == n_features, "single-row blocks are dense");
                   float* copy = scratch.values.data() + lane * n_features;
                   std::copy(row.begin(), row.end(), copy);
                   scratch.lanes[lane] = copy;
                 }
                 walker.walk_rows<false>(count, scratch.lanes.data(), scratch.ids.data(), margins + first * n_outputs,
                                         use_weights, trees);
               });
  }

  if (shrinkage && base_margin) {
    const std::vector<float> start = initial_margins(shrinkage->base_score, data);
    for (std::size_t i = 0; i < total; ++i) out.values[i] = out.values[i] + start[i];
  }
  return out;
}

}  // namespace lorvane::model::compact
