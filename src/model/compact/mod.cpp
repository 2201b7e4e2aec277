#include "model/compact/mod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "checked.h"
#include "error.h"
#include "model/row_block.h"
#include "parallel.h"
#include "tree/category_sets.h"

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

}  // namespace

void CompactModel::build_walk_tables() {
  entry_refs_.clear();
  flat_thresholds_.clear();
  category_sets_.clear();
  category_words_.clear();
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
      entry_refs_.push_back({feature, 0U, flat_thresholds_.size()});
      flat_thresholds_.insert(flat_thresholds_.end(), entry.thresholds.begin(), entry.thresholds.end());
      continue;
    }
    entry_refs_.push_back({feature, 1U, category_sets_.size()});
    for (const std::vector<std::uint32_t>& ids : entry.category_sets) {
      // One builder addresses 2^32 words: a model past a gigabyte of sets
      // goes on in another, whose words follow the first's.
      if (words.size() != 0 && words.size() + most_words(ids.size()) > UINT32_MAX) {
        append_words();
        base = category_words_.size();
      }
      category_sets_.push_back({base, words.add(ids)});
    }
  }
  append_words();
}

// Walks rows through the trees. Every index it reads was proven in range by
// the decoder: it trusts the bits.
class Walker {
 public:
  explicit Walker(const CompactModel& model) : model_(model), widths_(model.widths_) {
    bytes_ = model.bytes_.data();
    refs_ = model.entry_refs_.data();
    thresholds_ = model.flat_thresholds_.data();
    category_sets_ = model.category_sets_.data();
    category_words_ = model.category_words_.data();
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

  // Adds every tree to `count` rows (at most kLanes) whose margins start at
  // `margins` (row-major, K per row). rows[lane] is the lane's row: indexed by
  // feature, or with kByEntry by map entry; NaN for missing. Per row the trees
  // are added in model order, so the result does not depend on how rows are
  // grouped.
  template <bool kByEntry>
  void walk_rows(std::size_t count, const float* const* rows, float* margins, bool use_weights) const {
    switch (mode_) {
      case 0: return walk_rows<kByEntry, 0>(count, rows, margins, use_weights);
      case 1: return walk_rows<kByEntry, 1>(count, rows, margins, use_weights);
      default: return walk_rows<kByEntry, 2>(count, rows, margins, use_weights);
    }
  }

 private:
  // `walk_rows` for one default-direction mode.
  template <bool kByEntry, std::uint32_t kMode>
  void walk_rows(std::size_t count, const float* const* rows, float* margins, bool use_weights) const {
    const std::size_t n_outputs = model_.base_score_.size();
    const std::size_t parallel_trees = static_cast<std::size_t>(model_.meta_.num_parallel_tree);
    const Shrinkage* shrinkage = model_.meta_.shrinkage ? &*model_.meta_.shrinkage : nullptr;
    const std::size_t per_iteration = n_outputs * parallel_trees;
    const float* weights = use_weights && model_.tree_weights_ ? model_.tree_weights_->data() : nullptr;
    const float* leaf_values = model_.leaf_values_.data();
    std::array<std::uint32_t, kLanes> leaves{};

    for (std::size_t t = 0; t < walks_.size(); ++t) {
      if (shrinkage != nullptr && t % per_iteration == 0) {
        const double factor = shrinkage->factors[t / per_iteration];
        if (factor != 1.0) {
          for (std::size_t i = 0; i < count * n_outputs; ++i) {
            margins[i] = static_cast<float>(static_cast<double>(margins[i]) * factor);
          }
        }
      }
      walk_tree<kByEntry, kMode>(t, count, rows, leaves.data());
      const float weight = weights != nullptr ? weights[t] : 1.0f;
      const std::size_t output = (t / parallel_trees) % n_outputs;
      for (std::size_t lane = 0; lane < count; ++lane) {
        const float product = weight * leaf_values[leaves[lane]];
        float& margin = margins[lane * n_outputs + output];
        margin = margin + product;
      }
    }
  }

  // Whether a row whose value of the entry's feature is x goes left.
  bool goes_left(float x, const CompactModel::EntryRef& ref, std::uint32_t threshold, bool default_left) const {
    const std::uint64_t at = ref.offset + threshold;
    if (ref.categorical != 0) [[unlikely]] {
      if (std::isnan(x)) return default_left;
      const CompactModel::LaidOutSet& laid_out = category_sets_[at];
      return tree::contains_value(category_words_ + laid_out.base, laid_out.set, x);
    }
    const bool below = x < thresholds_[at];
    return std::isnan(x) ? default_left : below;
  }

  // A split payload at the low bits of `word`, for `row`.
  template <bool kByEntry, std::uint32_t kMode>
  bool split_left(std::uint64_t word, const float* row) const {
    const auto entry = static_cast<std::uint32_t>(word & entry_mask_);
    word >>= entry_bits_;
    const auto threshold = static_cast<std::uint32_t>(word & threshold_mask_);
    const bool default_left = kMode == 2 ? ((word >> threshold_bits_) & 1U) != 0 : kMode == 0;
    const CompactModel::EntryRef& ref = refs_[entry];
    return goes_left(row[kByEntry ? entry : ref.feature], ref, threshold, default_left);
  }

  std::uint32_t last_level_leaf(const TreeWalk& walk, std::uint64_t position) const {
    return load_bits(bytes_, walk.leaf_base + widths_.leaf_bits * (position - walk.internal), widths_.leaf_bits);
  }

  // The leaf every lane reaches in tree t. The lanes step together, one slot
  // each per round, so that their independent loads overlap.
  template <bool kByEntry, std::uint32_t kMode>
  void walk_tree(std::size_t t, std::size_t count, const float* const* rows, std::uint32_t* leaves) const {
    const TreeWalk& walk = walks_[t];
    if (!walk.one_load) {
      for (std::size_t lane = 0; lane < count; ++lane) leaves[lane] = slow_walk<kByEntry>(t, rows[lane]);
      return;
    }
    std::array<std::uint64_t, kLanes> positions{};
    if (walk.kind == kCompleteHeap) {
      for (std::uint32_t level = 0; level < walk.depth; ++level) {
        for (std::size_t lane = 0; lane < count; ++lane) {
          const std::uint64_t word = load_word(bytes_, walk.start + positions[lane] * walk.width);
          positions[lane] = 2 * positions[lane] + (split_left<kByEntry, kMode>(word, rows[lane]) ? 1 : 2);
        }
      }
      for (std::size_t lane = 0; lane < count; ++lane) leaves[lane] = last_level_leaf(walk, positions[lane]);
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
        const bool left = split_left<kByEntry, kMode>(word, rows[lane]);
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

  // Slots too wide for one load: field by field through `CompactModel::slot`.
  template <bool kByEntry>
  std::uint32_t slow_walk(std::size_t t, const float* row) const {
    const TreeWalk& walk = walks_[t];
    const TreeLayout& layout = model_.layouts_[t];
    std::uint64_t position = 0;
    for (;;) {
      const bool last_level = walk.kind != kPreorder && position >= walk.internal;
      const DecodedSlot slot = model_.slot(layout, position, last_level);
      if (slot.is_leaf) return slot.leaf_index;
      const CompactModel::EntryRef& ref = refs_[slot.entry];
      const float x = row[kByEntry ? slot.entry : ref.feature];
      const bool left = goes_left(x, ref, slot.threshold, slot.default_left);
      if (walk.kind == kPreorder) {
        position = left ? position + 1 : position + slot.right_offset;
      } else {
        position = 2 * position + (left ? 1 : 2);
      }
    }
  }

  const CompactModel& model_;
  const SlotWidths& widths_;
  const std::uint8_t* bytes_ = nullptr;
  const CompactModel::EntryRef* refs_ = nullptr;
  const float* thresholds_ = nullptr;
  const CompactModel::LaidOutSet* category_sets_ = nullptr;
  const std::uint32_t* category_words_ = nullptr;
  std::uint32_t entry_bits_ = 0;
  std::uint32_t threshold_bits_ = 0;
  std::uint32_t mode_ = 0;
  std::uint32_t split_bits_ = 0;
  std::uint64_t entry_mask_ = 0;
  std::uint64_t threshold_mask_ = 0;
  std::uint64_t leaf_mask_ = 0;
  std::vector<TreeWalk> walks_;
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
  // Runs body(state, first row, row count) for the groups of at most kLanes
  // rows of every piece, on the pool; each piece makes one state.
  const auto for_groups = [&](auto&& make_state, auto&& body) {
    parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      auto state = make_state();
      for (std::size_t first = begin; first < end; first += kLanes) {
        body(state, first, std::min(kLanes, end - first));
      }
    });
  };
  std::array<const float*, kLanes> rows{};

  if (dense != nullptr && std::isnan(data.missing())) {
    // Rows are read where they lie.
    const float* cells = dense->values.data();
    for_groups([&] { return rows; }, [&](auto& lanes, std::size_t first, std::size_t count) {
      for (std::size_t lane = 0; lane < count; ++lane) lanes[lane] = cells + (first + lane) * n_features;
      walker.walk_rows<false>(count, lanes.data(), margins + first * n_outputs, use_weights);
    });
  } else if (csr != nullptr && n_features > RowBlock::kMaxCopiedSparseFeatures) {
    // A dense copy of a wide sparse row could be far larger than the matrix:
    // only the used features' values are gathered, by map entry.
    struct Gathered {
      std::vector<float> values;
      std::array<const float*, kLanes> lanes;
    };
    for_groups([&] { return Gathered{std::vector<float>(kLanes * n_entries), rows}; },
               [&](Gathered& gathered, std::size_t first, std::size_t count) {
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
                 walker.walk_rows<true>(count, gathered.lanes.data(), margins + first * n_outputs, use_weights);
               });
  } else {
    // Each row is loaded alone into a row block, which gives it as dense
    // floats with NaN for missing, and copied into its lane.
    struct Scratch {
      RowBlock block;
      std::vector<float> values;
      std::array<const float*, kLanes> lanes;
    };
    for_groups([&] { return Scratch{RowBlock::for_dense_rows(data), std::vector<float>(kLanes * n_features), rows}; },
               [&](Scratch& scratch, std::size_t first, std::size_t count) {
                 for (std::size_t lane = 0; lane < count; ++lane) {
                   scratch.block.load(first + lane, 1);
                   const std::span<const float> row = scratch.block.dense_row(0);
                   LORVANE_ENSURE(row.size() == n_features, "single-row blocks are dense");
                   float* copy = scratch.values.data() + lane * n_features;
                   std::copy(row.begin(), row.end(), copy);
                   scratch.lanes[lane] = copy;
                 }
                 walker.walk_rows<false>(count, scratch.lanes.data(), margins + first * n_outputs, use_weights);
               });
  }

  if (shrinkage && base_margin) {
    const std::vector<float> start = initial_margins(shrinkage->base_score, data);
    for (std::size_t i = 0; i < total; ++i) out.values[i] = out.values[i] + start[i];
  }
  return out;
}

}  // namespace lorvane::model::compact
