/*
 * Checks the dense Cholesky factorization, its triangular solves and the pivoted variant. Matrices
 * are stored row by row in flat vectors, and right-hand sides as n rows of k columns. Seeded
 * random matrices are factored in one-thread and eight-thread arenas, whose results must agree
 * exactly, and are then compared with simple loops written out here. One reference is held to a
 * tolerance, the other to exact equality, so changing the order of arithmetic in the library can
 * break the second while the first still passes.
 */
#include "inference/linalg.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "rng.h"

namespace lorvane::inference::linalg {
namespace {

// A well-conditioned SPD matrix: B·Bᵀ / m + I from uniform entries.
std::vector<double> spd(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  const std::size_t m = n + 3;
  std::vector<double> b(n * m);
  for (double& x : b) x = rng.next_f64() - 0.5;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < m; ++k) s += b[i * m + k] * b[j * m + k];
      a[i * n + j] = s / static_cast<double>(m) + (i == j ? 1.0 : 0.0);
    }
  }
  return a;
}

// Textbook unblocked Cholesky and solves, as the reference.
std::vector<double> plain_cholesky(std::vector<double> a, std::size_t n) {
  // Works column by column: each entry has the products of the finished columns to its left
  // subtracted, then is divided by the pivot. Only the lower triangle is replaced; the upper one
  // still holds entries of the input, so callers must not read it as part of the factor.
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    a[j * n + j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / a[j * n + j];
    }
  }
  return a;
}

// Solves L·Lᵀ·x = b one right-hand side at a time, forward with L and then backward with Lᵀ. Lᵀ is
// read as l[c * n + i], so the upper triangle is never touched.
std::vector<double> plain_solve(const std::vector<double>& l, std::size_t n, std::vector<double> b, std::size_t k) {
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = b[i * k + r];
      for (std::size_t c = 0; c < i; ++c) s -= l[i * n + c] * b[c * k + r];
      b[i * k + r] = s / l[i * n + i];
    }
    // The test-then-decrement form visits n-1 down to 0 and stops correctly with an unsigned
    // index, also when n is 0.
    for (std::size_t i = n; i-- > 0;) {
      double s = b[i * k + r];
      for (std::size_t c = i + 1; c < n; ++c) s -= l[c * n + i] * b[c * k + r];
      b[i * k + r] = s / l[i * n + i];
    }
  }
  return b;
}

// The row-by-row solves: forward over ascending columns, backward column by
// column from the last row, dividing by the diagonal, skipping zeros.
std::vector<double> row_by_row_solve(const std::vector<double>& l, std::size_t n, std::vector<double> b,
                                     std::size_t k) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < i; ++c) {
      // Skipping matters for more than speed: 0 times an infinity is NaN, which would spoil a row
      // that does not depend on the infinite one.
      if (l[i * n + c] == 0.0) continue;
      for (std::size_t r = 0; r < k; ++r) b[i * k + r] -= l[i * n + c] * b[c * k + r];
    }
    for (std::size_t r = 0; r < k; ++r) b[i * k + r] /= l[i * n + i];
  }
  // Once row j is final, its multiples are taken out of all the rows above it. This order of
  // subtraction fixes the rounding, and the test compares the result with ==.
  for (std::size_t j = n; j-- > 0;) {
    for (std::size_t r = 0; r < k; ++r) b[j * k + r] /= l[j * n + j];
    for (std::size_t h = 0; h < j; ++h) {
      if (l[j * n + h] == 0.0) continue;
      for (std::size_t r = 0; r < k; ++r) b[h * k + r] -= l[j * n + h] * b[j * k + r];
    }
  }
  return b;
}

struct Factored {
  std::vector<double> factor;
  std::vector<double> solution;
};

// The matrix is taken by value because the factor overwrites it. The forward solve must come
// first, since the backward solve starts from its result.
Factored factor_and_solve(std::vector<double> a, std::size_t n, const std::vector<double>& b, std::size_t k) {
  EXPECT_TRUE(cholesky_in_place(a, n));
  std::vector<double> x = b;
  forward_solve(a, n, x, k);
  backward_solve(a, n, x, k);
  return {std::move(a), std::move(x)};
}

TEST(DenseLinearAlgebra, MatchesUnblockedFactorAndSolvesAtEveryOrderAndThreadCount) {
  // 0 and 1 are the degenerate orders; 64, 65 and 129 lie at and just past multiples of 64, where
  // the work of a blocked routine is split differently.
  for (const std::size_t n : {0u, 1u, 64u, 65u, 129u, 300u}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = spd(n, n + 1);
    const std::size_t k = 3;
    std::vector<double> b(n * k);
    Rng rng(7);
    for (double& x : b) x = rng.next_f64() * 2.0 - 1.0;

    // The strict upper triangle is neither read nor written.
    std::vector<double> poisoned = a;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) poisoned[i * n + j] = std::numeric_limits<double>::quiet_NaN();
    }
    const Factored one = tbb::task_arena(1).execute([&] { return factor_and_solve(poisoned, n, b, k); });
    const Factored eight = tbb::task_arena(8).execute([&] { return factor_and_solve(poisoned, n, b, k); });
    // Bits are compared because the upper triangle holds NaN, which is unequal to itself under ==.
    // The solutions can use == and would fail it if a NaN had been read into them.
    for (std::size_t i = 0; i < n * n; ++i) {
      ASSERT_EQ(std::memcmp(&one.factor[i], &eight.factor[i], sizeof(double)), 0) << i;
    }
    EXPECT_EQ(one.solution, eight.solution);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) ASSERT_TRUE(std::isnan(one.factor[i * n + j]));
    }

    // The reference starts from the unpoisoned matrix. The small absolute term in the tolerance
    // covers entries close to zero, where a relative bound alone would be too strict.
    const std::vector<double> reference = plain_cholesky(a, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        ASSERT_NEAR(one.factor[i * n + j], reference[i * n + j], 1e-12 * std::fabs(reference[i * n + j]) + 1e-15);
      }
    }
    // The blocked solves give the row-by-row results exactly.
    EXPECT_EQ(one.solution, row_by_row_solve(one.factor, n, b, k));
    const std::vector<double> expected = plain_solve(reference, n, b, k);
    for (std::size_t i = 0; i < n * k; ++i) {
      ASSERT_NEAR(one.solution[i], expected[i], 1e-12 * std::fabs(expected[i]) + 1e-15);
    }
  }
}

// By hand: the factor of 4 is 2, the forward solve gives 6 / 2 = 3 and the backward solve 3 / 2 =
// 1.5.
TEST(DenseLinearAlgebra, SmallCasesAndFailures) {
  std::vector<double> four{4.0};
  ASSERT_TRUE(cholesky_in_place(four, 1));
  EXPECT_EQ(four[0], 2.0);
  std::vector<double> b{6.0};
  forward_solve(four, 1, b, 1);
  EXPECT_EQ(b[0], 3.0);
  backward_solve(four, 1, b, 1);
  EXPECT_EQ(b[0], 1.5);

  // The smallest positive double is still a valid pivot, so the test is for a positive value and
  // not against a tolerance. Zero, negative and NaN pivots must return false.
  std::vector<double> subnormal{std::numeric_limits<double>::denorm_min()};
  EXPECT_TRUE(cholesky_in_place(subnormal, 1));
  for (const double first : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    std::vector<double> a{first, 0.0, 0.0, 1.0};
    EXPECT_FALSE(cholesky_in_place(a, 2)) << first;
  }
  // Indefinite only in the last of 65 columns: fails there, after the first panel.
  std::vector<double> a = spd(65, 3);
  // The last pivot is this entry minus a sum of squares, so it is negative whatever the other
  // columns hold.
  a[64 * 65 + 64] = -100.0;
  EXPECT_FALSE(cholesky_in_place(a, 65));

  // k = 0 changes nothing; a zero coefficient does not carry an infinity.
  std::vector<double> l{1.0, 0.0, 0.0, 1.0};
  std::vector<double> rhs{std::numeric_limits<double>::infinity(), 2.0};
  forward_solve(l, 2, rhs, 1);
  EXPECT_EQ(rhs[1], 2.0);
  std::vector<double> none;
  forward_solve(l, 2, none, 0);
  backward_solve(l, 2, none, 0);
}

// A Gram matrix of n vectors with r coordinates has rank at most r, and random vectors reach it.
// Factoring must therefore stop after r pivots; for r = 0 the matrix is all zeros and no pivot is
// taken.
TEST(DenseLinearAlgebra, PivotedCholeskyFindsTheRankOfAGramMatrix) {
  const std::size_t n = 40;
  for (const std::size_t r : {0u, 1u, 5u, 17u}) {
    Rng rng(r + 11);
    std::vector<double> vectors(n * r);
    for (double& x : vectors) x = rng.next_f64() - 0.5;
    std::vector<double> gram(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t c = 0; c < r; ++c) gram[i * n + j] += vectors[i * r + c] * vectors[j * r + c];
      }
    }
    const PivotedFactor one = tbb::task_arena(1).execute([&] { return pivoted_cholesky(gram, n); });
    const PivotedFactor eight = tbb::task_arena(8).execute([&] { return pivoted_cholesky(gram, n); });
    EXPECT_EQ(one.rank, r);
    EXPECT_EQ(one.pivots, eight.pivots);
    EXPECT_EQ(one.factor, eight.factor);
    // L·Lᵀ reproduces the pivoted block.
    for (std::size_t a = 0; a < one.rank; ++a) {
      // Row a of the factor belongs to original row pivots[a], hence the lookup through the
      // pivots. Rows are r wide, which equals the rank found, and the sum stops at b because L is
      // lower triangular.
      for (std::size_t b = 0; b <= a; ++b) {
        double s = 0.0;
        for (std::size_t c = 0; c <= b; ++c) s += one.factor[a * r + c] * one.factor[b * r + c];
        EXPECT_NEAR(s, gram[one.pivots[a] * n + one.pivots[b]], 1e-10);
      }
    }
  }
  std::vector<double> identity(9, 0.0);
  // All diagonals tie here, and ties go to the lowest index, which keeps the pivot order
  // reproducible.
  identity[0] = identity[4] = identity[8] = 1.0;
  EXPECT_EQ(pivoted_cholesky(identity, 3).pivots, (std::vector<std::size_t>{0, 1, 2}));
  // The diagonal is infinity, -1 and 2: only the finite positive entry may serve as a pivot.
  std::vector<double> odd{std::numeric_limits<double>::infinity(), 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 2.0};
  EXPECT_EQ(pivoted_cholesky(odd, 3).pivots, (std::vector<std::size_t>{2}));
  EXPECT_EQ(pivoted_cholesky({}, 0).rank, 0u);
}

}  // namespace
}  // namespace lorvane::inference::linalg
