#include "model/compact/mod.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "checked.h"
#include "error.h"
#include "model/row_block.h"
#include "parallel.h"
#include "tree/regtree.h"

namespace lorvane::model::compact {

namespace {

// Rows per piece of the parallel pass.
constexpr std::size_t kRowGrain = 256;

// Whether a present value goes left at a split on `entry`.
inline bool value_goes_left(const FeatureEntry& entry, std::uint32_t threshold, float value) {
  if (!entry.is_categorical()) return value < entry.thresholds[threshold];
  // The walkers' shared membership rule (a value below zero is in no set).
  const std::vector<std::uint32_t>& set = entry.category_sets[threshold];
  return tree::in_category_set(set.data(), set.data() + set.size(), value);
}

}  // namespace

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

template <class Value>
void CompactModel::predict_row(const Value& value_of, float* margins, bool use_weights) const {
  const std::size_t n_outputs = base_score_.size();
  const std::size_t parallel_trees = static_cast<std::size_t>(meta_.num_parallel_tree);
  const Shrinkage* shrinkage = meta_.shrinkage ? &*meta_.shrinkage : nullptr;
  const std::size_t per_iteration = n_outputs * parallel_trees;
  const float* weights = use_weights && tree_weights_ ? tree_weights_->data() : nullptr;
  const std::size_t n_trees = layouts_.size();

  for (std::size_t t = 0; t < n_trees; ++t) {
    if (shrinkage != nullptr && t % per_iteration == 0) {
      const double factor = shrinkage->factors[t / per_iteration];
      if (factor != 1.0) {
        for (std::size_t o = 0; o < n_outputs; ++o) {
          margins[o] = static_cast<float>(static_cast<double>(margins[o]) * factor);
        }
      }
    }
    const TreeLayout& layout = layouts_[t];
    std::uint64_t position = 0;
    DecodedSlot decoded;
    if (layout.preorder != 0) {
      for (;;) {
        decoded = slot(layout, position, false);
        if (decoded.is_leaf) break;
        const float value = value_of(decoded.entry);
        const bool left = std::isnan(value) ? decoded.default_left
                                            : value_goes_left(features_[decoded.entry], decoded.threshold, value);
        position = left ? position + 1 : position + decoded.right_offset;
      }
    } else {
      const std::uint64_t internal = (std::uint64_t{1} << layout.count) - 1;
      for (;;) {
        decoded = slot(layout, position, position >= internal);
        if (decoded.is_leaf) break;
        const float value = value_of(decoded.entry);
        const bool left = std::isnan(value) ? decoded.default_left
                                            : value_goes_left(features_[decoded.entry], decoded.threshold, value);
        position = 2 * position + (left ? 1 : 2);
      }
    }
    const float weight = weights != nullptr ? weights[t] : 1.0f;
    const float product = weight * leaf_values_[decoded.leaf_index];
    float& margin = margins[(t / parallel_trees) % n_outputs];
    margin = margin + product;
  }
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

  const data::DenseStorage* dense = data.dense();
  const data::CsrStorage* csr = data.csr();
  float* margins = out.values.data();
  if (dense != nullptr && std::isnan(data.missing())) {
    // Rows are read where they lie.
    const float* cells = dense->values.data();
    parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const float* row = cells + r * n_features_;
        predict_row([&](std::uint32_t entry) { return row[features_[entry].feature]; }, margins + r * n_outputs,
                    use_weights);
      }
    });
  } else if (csr != nullptr && n_features_ > RowBlock::kMaxCopiedSparseFeatures) {
    // A dense copy of a wide sparse row could be far larger than the matrix:
    // only the used features' values are gathered, by map entry.
    parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::vector<float> gathered(features_.size());
      for (std::size_t r = begin; r < end; ++r) {
        std::fill(gathered.begin(), gathered.end(), std::numeric_limits<float>::quiet_NaN());
        for (std::uint64_t k = csr->indptr[r]; k < csr->indptr[r + 1]; ++k) {
          const std::size_t column = csr->indices[k];
          const auto entry = std::lower_bound(features_.begin(), features_.end(), column,
                                              [](const FeatureEntry& e, std::size_t c) { return e.feature < c; });
          if (entry != features_.end() && entry->feature == column) {
            gathered[static_cast<std::size_t>(entry - features_.begin())] = csr->values[k];
          }
        }
        predict_row([&](std::uint32_t entry) { return gathered[entry]; }, margins + r * n_outputs, use_weights);
      }
    });
  } else {
    parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      RowBlock block = RowBlock::for_dense_rows(data);
      for (std::size_t r = begin; r < end; ++r) {
        block.load(r, 1);
        const std::span<const float> row = block.dense_row(0);
        LORVANE_ENSURE(row.size() == n_features_, "single-row blocks are dense");
        predict_row([&](std::uint32_t entry) { return row[features_[entry].feature]; }, margins + r * n_outputs,
                    use_weights);
      }
    });
  }

  if (shrinkage && base_margin) {
    const std::vector<float> start = initial_margins(shrinkage->base_score, data);
    for (std::size_t i = 0; i < total; ++i) out.values[i] = out.values[i] + start[i];
  }
  return out;
}

}  // namespace lorvane::model::compact
