// Kernels over training rows and the regularised solver of K + d·I.
//
// A kernel type offers (checked at compile time by `RidgeKernel`):
//   - `Scratch`, `make_scratch()`: a per-task scratch value (each parallel task
//     makes its own and reuses it for every row it handles);
//   - `add_row(r, scratch, out)`: adds K(r, i) to out[i] for every training
//     row i (out is not cleared);
//   - `n_rows()`.
// `dense_kernel` builds the n × n matrix from `add_row`, one row per task.
//
// `LeafKernel` is the kernel of a Boulevard model: K(a, b) sums, over trees
// where rows a and b share a leaf, that leaf's weight 1 / ((count + s) · T).
//
// `RidgeSolver` life cycle:
//   1. `RidgeSolver::exact` (Cholesky factor of K + d·I, at most 8192 rows) or
//      `RidgeSolver::nystrom` (min(m, n) ≤ 8192 landmarks: m chosen from the
//      seed, or every row when m ≥ n; pivoted to a
//      numerical rank r, whitened columns Φ with Φ·Φᵀ ≈ K, and the factor of
//      Φᵀ·Φ + d·I), generic over the kernel type;
//   2. then only read: `solve_vectors` solves stacked vectors, and callers that
//      work with the factors directly read them from the variant.
// Every parallel loop writes disjoint rows or chunk partials merged in chunk
// order, so results do not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "checked.h"
#include "error.h"
#include "inference/linalg.h"
#include "parallel.h"
#include "rng.h"
#include "text.h"
#include "tree/regtree.h"

namespace lorvane::inference {

template <class K>
concept RidgeKernel = requires(const K& kernel, typename K::Scratch& scratch, std::span<double> out) {
  { kernel.make_scratch() } -> std::same_as<typename K::Scratch>;
  kernel.add_row(std::size_t{0}, scratch, out);
  { kernel.n_rows() } -> std::convertible_to<std::size_t>;
};

// The n × n kernel matrix, row-major, row r filled by `add_row(r)`.
template <RidgeKernel K>
std::vector<double> dense_kernel(const K& kernel) {
  const std::size_t n = kernel.n_rows();
  std::vector<double> matrix(checked_product("kernel matrix (rows * rows)", {n, n}), 0.0);
  parallel::for_chunks(n, 1, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    typename K::Scratch scratch = kernel.make_scratch();
    for (std::size_t r = begin; r < end; ++r) {
      kernel.add_row(r, scratch, std::span<double>(matrix.data() + r * n, n));
    }
  });
  return matrix;
}

class LeafKernel {
 public:
  struct Scratch {};

  // `leaves` holds the leaf node of every training row in every tree (n_rows ×
  // n_trees, row-major); `shrinkage` is s = reg_lambda / subsample. Throws
  // `InvalidData` "train" when a leaf's cover exceeds the rows reaching it.
  LeafKernel(std::span<const tree::RegTree> trees, std::span<const std::uint32_t> leaves, std::size_t n_rows,
             double shrinkage);

  Scratch make_scratch() const { return {}; }
  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_trees() const { return n_trees_; }

  void add_row(std::size_t row, Scratch&, std::span<double> out) const;

  // The kernel row of a row that reaches node `nodes[t]` in every tree t.
  void add_query_row(std::span<const std::uint32_t> nodes, std::span<double> out) const;

  std::span<const double> weights() const { return weights_; }

  // The leaf tables read by the refit smoother of parallel tree slots: the
  // global leaf of training row `row` in tree `tree`, the global leaf of node
  // `node` of tree `tree` (checked, as for query rows), the number of training
  // rows in a leaf, and the global leaves [first, last) of tree `tree`.
  std::uint32_t row_leaf(std::size_t row, std::size_t tree) const { return row_leaves_[row * n_trees_ + tree]; }
  std::uint32_t query_leaf(std::size_t tree, std::size_t node) const;
  std::size_t leaf_count(std::uint32_t leaf) const { return leaf_starts_[leaf + 1] - leaf_starts_[leaf]; }
  std::pair<std::uint32_t, std::uint32_t> tree_leaves(std::size_t tree) const {
    return {tree_leaf_starts_[tree], tree_leaf_starts_[tree + 1]};
  }

 private:
  void add_leaf(std::uint32_t leaf, std::span<double> out) const;

  std::vector<std::size_t> tree_offsets_;
  std::vector<std::uint32_t> tree_leaf_starts_;
  std::vector<std::uint32_t> node_leaf_;
  std::vector<double> weights_;
  std::vector<std::size_t> leaf_starts_;
  std::vector<std::uint32_t> leaf_rows_;
  std::vector<std::uint32_t> row_leaves_;
  std::size_t n_rows_ = 0;
  std::size_t n_trees_ = 0;
};

struct KernelSolver {
  enum Kind : std::uint8_t { Exact, Nystrom };
  Kind kind = Exact;
  std::size_t landmarks = 0;  // Nyström only, >= 1

  static KernelSolver exact() { return {Exact, 0}; }
  static KernelSolver nystrom(std::size_t landmarks) { return {Nystrom, landmarks}; }
};

// A squared smoother-weight norm as standard errors use it: rounding can push
// a tiny norm below zero, which becomes 0; a NaN is a numerical breakdown and
// stays NaN rather than becoming a zero-width interval.
inline double rounded_norm(double norm) { return norm < 0.0 && std::isfinite(norm) ? 0.0 : norm; }

inline constexpr std::size_t kExactSolverMaxRows = 8192;
inline constexpr std::uint64_t kNystromStream = 0x4E595354;

class RidgeSolver {
 public:
  struct ExactFactor {
    std::vector<double> factor;  // n × n, lower factor of K + d·I
    std::size_t n = 0;
  };
  struct NystromFactor {
    std::vector<double> phi;          // n × rank, whitened landmark columns
    std::vector<double> factor;       // rank × rank, lower factor of Φᵀ·Φ + d·I
    std::vector<double> column_sums;  // Φᵀ·1
    std::size_t n = 0;
    std::size_t rank = 0;
  };

  template <RidgeKernel K>
  static RidgeSolver build(const K& kernel, double d, KernelSolver choice, std::uint64_t seed) {
    if (choice.kind == KernelSolver::Exact) return exact(kernel, d);
    return nystrom(kernel, d, choice.landmarks, seed);
  }

  template <RidgeKernel K>
  static RidgeSolver exact(const K& kernel, double d);

  template <RidgeKernel K>
  static RidgeSolver nystrom(const K& kernel, double d, std::size_t landmarks, std::uint64_t seed);

  // Replaces each of the `count` stacked n-vectors v by (K + d·I)⁻¹·v (K by
  // Φ·Φᵀ for Nyström).
  void solve_vectors(std::span<double> values, std::size_t count, double d) const;

  const ExactFactor* exact_factor() const { return std::get_if<ExactFactor>(&value_); }
  const NystromFactor* nystrom_factor() const { return std::get_if<NystromFactor>(&value_); }
  std::size_t n_rows() const;

 private:
  explicit RidgeSolver(ExactFactor value) : value_(std::move(value)) {}
  explicit RidgeSolver(NystromFactor value) : value_(std::move(value)) {}
  static LorvaneError not_positive_definite();
  // Φᵀ·Φ (lower triangle) and Φᵀ·1 in 1024-row chunks merged in chunk order.
  static void gram(const NystromFactor& nystrom, std::vector<double>& gram, std::vector<double>& sums);

  std::variant<ExactFactor, NystromFactor> value_;
};

template <RidgeKernel K>
RidgeSolver RidgeSolver::exact(const K& kernel, double d) {
  const std::size_t n = kernel.n_rows();
  if (n > kExactSolverMaxRows) {
    throw LorvaneError::invalid_parameter(
        "solver",
        format("the exact solver factors at most {} rows, got {}; pass `landmarks` to use the Nyström solver",
               kExactSolverMaxRows, n));
  }
  std::vector<double> a = dense_kernel(kernel);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += d;
  if (!linalg::cholesky_in_place(a, n)) throw not_positive_definite();
  return RidgeSolver(ExactFactor{std::move(a), n});
}

template <RidgeKernel K>
RidgeSolver RidgeSolver::nystrom(const K& kernel, double d, std::size_t landmarks, std::uint64_t seed) {
  const std::size_t n = kernel.n_rows();
  // A count at or above the row count makes every row a landmark, so the
  // landmark block and Φ grow with the rows: the exact solver's bound holds
  // for them too, checked before anything of their size exists.
  if (std::min(landmarks, n) > kExactSolverMaxRows) {
    throw LorvaneError::invalid_parameter(
        "solver", format("the Nyström solver factors at most {} landmarks, got {}; pass at most {} `landmarks`",
                         kExactSolverMaxRows, landmarks, kExactSolverMaxRows));
  }
  std::vector<std::size_t> chosen;
  if (landmarks < n) {
    Rng rng(seed ^ kNystromStream);
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    rng.shuffle(std::span<std::size_t>(all));
    chosen.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(landmarks));
    std::sort(chosen.begin(), chosen.end());
  } else {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  }
  const std::size_t m = chosen.size();
  std::vector<double> kmm(checked_product("landmark kernel (landmarks * landmarks)", {m, m}), 0.0);
  parallel::for_chunks(m, 1, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    typename K::Scratch scratch = kernel.make_scratch();
    std::vector<double> row(n);
    for (std::size_t a = begin; a < end; ++a) {
      std::fill(row.begin(), row.end(), 0.0);
      kernel.add_row(chosen[a], scratch, row);
      for (std::size_t b = 0; b < m; ++b) kmm[a * m + b] = row[chosen[b]];
    }
  });
  const linalg::PivotedFactor pivoted = linalg::pivoted_cholesky(kmm, m);
  kmm = {};
  const std::size_t r = pivoted.rank;
  NystromFactor result;
  result.n = n;
  result.rank = r;
  result.phi.assign(checked_product("landmark columns (rows * rank)", {n, r}), 0.0);
  {
    typename K::Scratch scratch = kernel.make_scratch();
    std::vector<double> row(n);
    for (std::size_t a = 0; a < r; ++a) {
      std::fill(row.begin(), row.end(), 0.0);
      kernel.add_row(chosen[pivoted.pivots[a]], scratch, row);
      for (std::size_t i = 0; i < n; ++i) result.phi[i * r + a] = row[i];
    }
  }
  parallel::for_chunks(n, 1, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      linalg::forward_solve(pivoted.factor, r, std::span<double>(result.phi.data() + i * r, r), 1);
    }
  });
  std::vector<double> g;
  gram(result, g, result.column_sums);
  for (std::size_t i = 0; i < r; ++i) g[i * r + i] += d;
  if (!linalg::cholesky_in_place(g, r)) throw not_positive_definite();
  result.factor = std::move(g);
  return RidgeSolver(std::move(result));
}

}  // namespace lorvane::inference
