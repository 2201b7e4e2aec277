// Dense linear algebra of the kernel ridge systems: a blocked in-place
// Cholesky factorization, a pivoted Cholesky that stops at the numerical rank,
// and the two triangular solves with several right-hand sides.
//
// Use: factor with `cholesky_in_place` (or `pivoted_cholesky` for a
// semi-definite landmark block), then solve (L·Lᵀ)·X = B with `forward_solve`
// followed by `backward_solve` on the same right-hand sides.
//
// Layout: a square matrix is n × n row-major 64-bit floats; a lower factor
// lives in the lower triangle (the strict upper triangle is never read nor
// written); k right-hand sides are an n × k row-major buffer (system r, row i
// at i·k + r). Every inner product uses four interleaved partial sums and an
// ordered tail (`dot`), and each parallel loop writes disjoint rows, so the
// results are identical for any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lorvane::inference::linalg {

// (s0 + s1) + (s2 + s3) over complete groups of four, plus an ordered tail.
double dot(const double* x, const double* y, std::size_t m);

// Factors the symmetric positive definite `a` (n × n) in place; false when a
// pivot is not positive and finite (the buffer is then partly overwritten).
[[nodiscard]] bool cholesky_in_place(std::span<double> a, std::size_t n);

struct PivotedFactor {
  std::vector<std::size_t> pivots;  // accepted input indices, in pivot order
  std::vector<double> factor;       // rank × rank lower factor, row-major
  std::size_t rank = 0;
};

// Greedy diagonal pivoting on the positive semi-definite `k` (n × n, read
// only); stops once every remaining diagonal is at most 1e-10 × the largest
// finite initial diagonal.
PivotedFactor pivoted_cholesky(std::span<const double> k, std::size_t n);

// Solves L·X = B in place (B is n × rhs).
void forward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs);
// Solves Lᵀ·X = B in place.
void backward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs);

}  // namespace lorvane::inference::linalg
