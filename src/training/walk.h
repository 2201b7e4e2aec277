// Walking one training or evaluation row down a freshly grown tree.
//
// The engine walks single rows where no leaf lists exist: evaluation margins,
// DART-free training margins of sampled trees, leaf refresh and Langevin leaf
// renewal. `RowCells` reads a row's cells with the missing-value rule of
// `DMatrix::get`, reading dense rows in place instead of through the storage
// dispatch of every lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "data/dmatrix.h"
#include "error.h"
#include "tree/category_sets.h"
#include "tree/regtree.h"

namespace lorvane::training {

class RowCells {
 public:
  RowCells(const data::DMatrix& data, std::size_t row) : data_(&data), row_(row) {
    if (const data::DenseStorage* dense = data.dense()) {
      cells_ = dense->values.data() + row * data.n_cols();
      n_cols_ = data.n_cols();
    }
  }

  std::optional<float> operator()(std::uint32_t feature) const {
    if (cells_ == nullptr) return data_->get(row_, feature);
    if (feature >= n_cols_) return std::nullopt;
    const float value = cells_[feature];
    if (data_->is_missing(value)) return std::nullopt;
    return value;
  }

 private:
  const data::DMatrix* data_;
  std::size_t row_;
  const float* cells_ = nullptr;
  std::size_t n_cols_ = 0;
};

// The index of the leaf row `row` of `data` reaches in `tree`; `categories`
// are the tree's, built once for all the rows a caller walks.
inline std::size_t leaf_of_row(const tree::RegTree& tree, const tree::TreeCategories& categories,
                               const data::DMatrix& data, std::size_t row) {
  const RowCells cells(data, row);
  std::size_t id = 0;
  for (;;) {
    const tree::Node& node = tree.nodes[id];
    if (node.is_leaf()) return id;
    const tree::NodeId next =
        tree::goes_left(categories, static_cast<tree::NodeId>(id), node, cells(node.split_feature)) ? node.left
                                                                                                     : node.right;
    LORVANE_ENSURE(next >= 0 && static_cast<std::size_t>(next) < tree.nodes.size(),
                   "child index outside the tree's nodes");
    id = static_cast<std::size_t>(next);
  }
}

// The scalar output of `tree` for row `row`: the leaf value, or its linear model.
inline float tree_output(const tree::RegTree& tree, const tree::TreeCategories& categories,
                         const data::DMatrix& data, std::size_t row) {
  return tree.predict_cells(categories, RowCells(data, row));
}

}  // namespace lorvane::training
