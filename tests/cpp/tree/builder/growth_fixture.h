// Shared helpers of the tree-growth tests: binned data sets, gradient pairs and
// small tree walks.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/quantile.h"
#include "objective/grad_pair.h"
#include "rng.h"
#include "tree/builder/hist/builder.h"
#include "tree/hist/cpu.h"
#include "tree/regtree.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder::testing {

// A data set binned the way training bins it, with its raw matrix kept for
// walking trees.
struct Binned {
  data::DMatrix matrix;
  data::GHistIndex index;
};

inline Binned bin(data::DMatrix matrix, std::size_t max_bin = 256) {
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, max_bin);
  data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  return {std::move(matrix), std::move(index)};
}

inline Binned dense(std::vector<float> values, std::size_t n_rows, std::size_t n_features, std::size_t max_bin = 256) {
  return bin(data::DMatrix::from_dense_vec(std::move(values), n_rows, n_features), max_bin);
}

// n rows of f features with values on a grid of `levels` steps in [0, 1);
// `missing` of the cells are NaN.
inline Binned random_dense(std::size_t n_rows, std::size_t n_features, std::uint64_t seed, double missing = 0.0,
                           int levels = 64) {
  Rng rng(seed);
  std::vector<float> values(n_rows * n_features);
  for (float& v : values) {
    v = static_cast<float>(rng.below(static_cast<std::uint64_t>(levels))) / static_cast<float>(levels);
    if (missing > 0.0 && rng.next_f64() < missing) v = NAN;
  }
  return dense(std::move(values), n_rows, n_features);
}

// The same cells as CSR with the NaN cells left out.
inline Binned as_sparse(const Binned& source) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  const data::DMatrix& m = source.matrix;
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    for (std::size_t f = 0; f < m.n_cols(); ++f) {
      if (const std::optional<float> v = m.get(r, f)) {
        indices.push_back(static_cast<std::uint32_t>(f));
        values.push_back(*v);
      }
    }
    indptr.push_back(indices.size());
  }
  return bin(data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), m.n_cols()));
}

// Squared-error pairs at margin 0 for a label that rises with feature 0,
// falls with feature 1 and mixes in the others.
inline std::vector<objective::GradPair> target_pairs(const data::DMatrix& m, std::uint64_t seed,
                                                     double noise = 0.3) {
  Rng rng(seed);
  std::vector<objective::GradPair> pairs(m.n_rows());
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    auto cell = [&](std::size_t f) { return f < m.n_cols() ? m.get(r, f).value_or(0.5f) : 0.0f; };
    const double y = 3.0 * cell(0) - 2.0 * cell(1) + std::sin(6.0 * cell(2)) + cell(3) * cell(4) +
                     noise * (rng.next_f64() - 0.5);
    pairs[r] = {static_cast<float>(-y), 1.0f};
  }
  return pairs;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

inline GrownTree grow(const config::TrainingParams& params, const data::GHistIndex& index,
                      std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows,
                      bool keep_leaf_rows = false, std::uint64_t seed = 0,
                      std::unique_ptr<HistReuse> reuse = nullptr) {
  HistTreeBuilder builder(params, std::make_shared<hist::CpuBackend>(), std::move(reuse), seed);
  ColumnSampler sampler(index.n_features, std::nullopt, seed, params.colsample_bytree, params.colsample_bylevel,
                        params.colsample_bynode);
  return builder.build_inner(index, pairs, rows, sampler, keep_leaf_rows);
}

// The leaf a row of `m` reaches.
inline std::size_t leaf_of(const RegTree& tree, const data::DMatrix& m, std::size_t row) {
  std::size_t id = 0;
  while (!tree.nodes[id].is_leaf()) {
    const Node& node = tree.nodes[id];
    id = static_cast<std::size_t>(goes_left(tree.categories, node, m.get(row, node.split_feature)) ? node.left
                                                                                                   : node.right);
  }
  return id;
}

// The sets of split features on every root-to-leaf path.
inline std::vector<std::set<std::uint32_t>> path_features(const RegTree& tree) {
  std::vector<std::set<std::uint32_t>> paths;
  std::vector<std::pair<std::size_t, std::set<std::uint32_t>>> stack{{0, {}}};
  while (!stack.empty()) {
    auto [id, path] = std::move(stack.back());
    stack.pop_back();
    const Node& node = tree.nodes[id];
    if (node.is_leaf()) {
      paths.push_back(std::move(path));
      continue;
    }
    path.insert(node.split_feature);
    stack.push_back({static_cast<std::size_t>(node.left), path});
    stack.push_back({static_cast<std::size_t>(node.right), std::move(path)});
  }
  return paths;
}

}  // namespace lorvane::tree::builder::testing
