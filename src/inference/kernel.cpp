/*
 * Builds a sparse kernel from the leaves that training rows reach in a tree ensemble, and applies
 * an already factored ridge system to vectors. The LeafKernel constructor numbers the leaves
 * across trees, records which leaf a row reaches in a tree, and inverts that table into a row list
 * per leaf. Adding a kernel row then walks the lists of the leaves it reaches. RidgeSolver
 * branches on the factor its variant holds and overwrites the input vectors with solutions. The
 * kernel methods accumulate into their output, so a fresh kernel row needs a zeroed buffer.
 */
#include "inference/kernel.h"

#include <string>

namespace lorvane::inference {

namespace {

// Marks split nodes in node_leaf_, where a leaf holds its global number. Lookups compare against
// it before using the value as an index.
constexpr std::uint32_t kSplitNode = 0xFFFFFFFFu;
constexpr std::size_t kGramChunkRows = 1024;

}  // namespace

LeafKernel::LeafKernel(std::span<const tree::RegTree> trees, std::span<const std::uint32_t> leaves,
                       std::size_t n_rows, double shrinkage)
    : n_rows_(n_rows), n_trees_(trees.size()) {
  const std::size_t n_cells = checked_product("leaf matrix (rows * trees)", {n_rows, n_trees_});
  LORVANE_ENSURE(leaves.size() >= n_cells, "leaf matrix shorter than rows × trees");
  std::uint32_t n_leaves = 0;
  tree_offsets_.reserve(n_trees_ + 1);
  tree_leaf_starts_.reserve(n_trees_ + 1);
  // Leaves get consecutive global numbers across trees. With nodes (split, leaf, leaf) and then a
  // single leaf, node_leaf_ is (kSplitNode, 0, 1, 2), tree_offsets_ is (0, 3, 4) and
  // tree_leaf_starts_ is (0, 2, 3).
  for (const tree::RegTree& tree : trees) {
    tree_offsets_.push_back(node_leaf_.size());
    tree_leaf_starts_.push_back(n_leaves);
    for (const tree::Node& node : tree.nodes) node_leaf_.push_back(node.is_leaf() ? n_leaves++ : kSplitNode);
  }
  // The closing entries give the last tree an end, so range lookups can read index t + 1 without a
  // special case.
  tree_offsets_.push_back(node_leaf_.size());
  tree_leaf_starts_.push_back(n_leaves);

  std::vector<std::uint64_t> counts(n_leaves, 0);
  row_leaves_.resize(n_cells);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t t = 0; t < n_trees_; ++t) {
      const std::size_t node = leaves[r * n_trees_ + t];
      LORVANE_ENSURE(node < trees[t].nodes.size(), "leaf index outside its tree");
      const std::uint32_t leaf = node_leaf_[tree_offsets_[t] + node];
      LORVANE_ENSURE(leaf != kSplitNode, "a row's leaf is a split node");
      row_leaves_[r * n_trees_ + t] = leaf;
      ++counts[leaf];
    }
  }
  for (std::size_t t = 0; t < n_trees_; ++t) {
    const std::vector<tree::Node>& nodes = trees[t].nodes;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (!nodes[j].is_leaf()) continue;
      const std::uint64_t count = counts[node_leaf_[tree_offsets_[t] + j]];
      const float cover = nodes[j].sum_hess;
      // Compared in double, since a float count would start rounding above 2^24. A cover of 5 with
      // 4 rows throws, while a cover equal to or below the count passes.
      if (static_cast<double>(cover) > static_cast<double>(count)) {
        throw LorvaneError::invalid_data(
            "train", format("leaf {} of tree {} was grown on {} rows but only {} of these rows reach it: pass the "
                            "rows the model was trained on (or refit on)",
                            j, t, cover, count));
      }
    }
  }
  const double n_trees = static_cast<double>(n_trees_);
  weights_.assign(n_leaves, 0.0);
  leaf_starts_.assign(static_cast<std::size_t>(n_leaves) + 1, 0);
  for (std::uint32_t leaf = 0; leaf < n_leaves; ++leaf) {
    // A leaf that no row reaches keeps weight 0, which also avoids dividing by zero when shrinkage
    // is 0. With 3 rows, shrinkage 1 and 2 trees the weight is 1 / ((3 + 1) · 2) = 0.125.
    if (counts[leaf] > 0) weights_[leaf] = 1.0 / ((static_cast<double>(counts[leaf]) + shrinkage) * n_trees);
    leaf_starts_[leaf + 1] = leaf_starts_[leaf] + counts[leaf];
  }
  leaf_rows_.resize(n_cells);
  // Counting sort of rows by leaf: cursor holds the next free slot of a leaf and starts as a copy,
  // so leaf_starts_ stays intact. If rows 0, 1, 2 reach leaves 0, 1, 0 of one tree, the starts are
  // (0, 2, 3) and leaf_rows_ becomes (0, 2, 1).
  std::vector<std::size_t> cursor(leaf_starts_.begin(), leaf_starts_.end() - 1);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t t = 0; t < n_trees_; ++t) {
      leaf_rows_[cursor[row_leaves_[r * n_trees_ + t]]++] = static_cast<std::uint32_t>(r);
    }
  }
}

void LeafKernel::add_leaf(std::uint32_t leaf, std::span<double> out) const {
  const double weight = weights_[leaf];
  // An unreached leaf has an empty range and leaves out unchanged.
  for (std::size_t p = leaf_starts_[leaf]; p < leaf_starts_[leaf + 1]; ++p) out[leaf_rows_[p]] += weight;
}

void LeafKernel::add_row(std::size_t row, Scratch&, std::span<double> out) const {
  LORVANE_ENSURE(row < n_rows_ && out.size() >= n_rows_, "kernel row outside the training rows");
  for (std::size_t t = 0; t < n_trees_; ++t) add_leaf(row_leaves_[row * n_trees_ + t], out);
}

std::uint32_t LeafKernel::query_leaf(std::size_t tree, std::size_t node) const {
  // The check against the next tree's offset keeps a too large node from silently reading a leaf
  // of the following tree. The tree index itself must be below n_trees_.
  const std::size_t global = tree_offsets_[tree] + node;
  LORVANE_ENSURE(global < tree_offsets_[tree + 1], "leaf index outside its tree");
  const std::uint32_t leaf = node_leaf_[global];
  LORVANE_ENSURE(leaf != kSplitNode, "a query row's leaf is a split node");
  return leaf;
}

void LeafKernel::add_query_row(std::span<const std::uint32_t> nodes, std::span<double> out) const {
  LORVANE_ENSURE(nodes.size() >= n_trees_ && out.size() >= n_rows_, "query row shorter than the trees");
  for (std::size_t t = 0; t < n_trees_; ++t) add_leaf(query_leaf(t, nodes[t]), out);
}

std::size_t RidgeSolver::n_rows() const {
  if (const ExactFactor* exact = exact_factor()) return exact->n;
  return nystrom_factor()->n;
}

LorvaneError RidgeSolver::not_positive_definite() {
  return LorvaneError::invalid_parameter("solver", "the kernel ridge system is not numerically positive definite");
}

void RidgeSolver::gram(const NystromFactor& nystrom, std::vector<double>& gram, std::vector<double>& sums) {
  const std::size_t r = nystrom.rank;
  const std::size_t n = nystrom.n;
  struct Partial {
    std::vector<double> gram;
    std::vector<double> sums;
  };
  // Chunks accumulate into their own partial, so no two tasks write the same sum.
  auto chunk = [&](std::size_t begin, std::size_t end) {
    Partial partial{std::vector<double>(r * r, 0.0), std::vector<double>(r, 0.0)};
    for (std::size_t row = begin; row < end; ++row) {
      const double* phi = nystrom.phi.data() + row * r;
      for (std::size_t i = 0; i < r; ++i) partial.sums[i] += phi[i];
      for (std::size_t i = 0; i < r; ++i) {
        // A zero entry would add only zeros to this row of the triangle for finite phi, so the
        // inner loop is skipped.
        if (phi[i] == 0.0) continue;
        double* target = partial.gram.data() + i * r;
        for (std::size_t j = 0; j <= i; ++j) target[j] += phi[j] * phi[i];
      }
    }
    return partial;
  };
  const std::vector<Partial> partials = parallel::map_chunks(n, kGramChunkRows, true, chunk);
  gram.assign(r * r, 0.0);
  sums.assign(r, 0.0);
  for (const Partial& partial : partials) {
    for (std::size_t i = 0; i < r * r; ++i) gram[i] += partial.gram[i];
    for (std::size_t i = 0; i < r; ++i) sums[i] += partial.sums[i];
  }
}

// d must be the value the factor was built with: the exact branch has it inside the factor and
// ignores the argument, while the Nyström branch also divides by it, so it must not be zero there.
void RidgeSolver::solve_vectors(std::span<double> values, std::size_t count, double d) const {
  if (const ExactFactor* exact = exact_factor()) {
    const std::size_t n = exact->n;
    LORVANE_ENSURE(values.size() >= n * count, "stacked vectors shorter than count × rows");
    // The triangular solves want one system per column, so the stacked vectors are transposed into
    // n × count and back afterwards.
    std::vector<double> buffer(n * count);
    for (std::size_t v = 0; v < count; ++v) {
      for (std::size_t i = 0; i < n; ++i) buffer[i * count + v] = values[v * n + i];
    }
    linalg::forward_solve(exact->factor, n, buffer, count);
    linalg::backward_solve(exact->factor, n, buffer, count);
    for (std::size_t v = 0; v < count; ++v) {
      for (std::size_t i = 0; i < n; ++i) values[v * n + i] = buffer[i * count + v];
    }
    return;
  }
  const NystromFactor& nystrom = *nystrom_factor();
  const std::size_t n = nystrom.n;
  const std::size_t r = nystrom.rank;
  LORVANE_ENSURE(values.size() >= n * count, "stacked vectors shorter than count × rows");
  std::vector<double> z(r);
  for (std::size_t v = 0; v < count; ++v) {
    double* x = values.data() + v * n;
    // Woodbury identity: (Φ·Φᵀ + d·I)⁻¹·x = (x − Φ·(Φᵀ·Φ + d·I)⁻¹·Φᵀ·x) / d. This replaces an n ×
    // n solve by a rank × rank one; z first collects Φᵀ·x and is reused across vectors, hence the
    // reset.
    std::fill(z.begin(), z.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == 0.0) continue;
      const double* phi = nystrom.phi.data() + i * r;
      for (std::size_t a = 0; a < r; ++a) z[a] += x[i] * phi[a];
    }
    linalg::forward_solve(nystrom.factor, r, z, 1);
    linalg::backward_solve(nystrom.factor, r, z, 1);
    // x is overwritten only now, after z has been summed from its old values. With rank 0 the dot
    // is 0 and the result is x / d.
    for (std::size_t i = 0; i < n; ++i) x[i] = (x[i] - linalg::dot(nystrom.phi.data() + i * r, z.data(), r)) / d;
  }
}

}  // namespace lorvane::inference
