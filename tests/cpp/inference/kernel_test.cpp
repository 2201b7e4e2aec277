#include "inference/kernel.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "inference/boulevard.h"
#include "thrown.h"

namespace lorvane::inference {
namespace {

// A stump on feature 0 at 0.5 with covers `left` and `right`.
tree::RegTree stump(float left, float right) {
  tree::RegTree tree;
  tree.expand(0, tree::SplitSpec::numeric(0, true, 0.5f), -1.0f, left, 1.0f, right);
  return tree;
}

// Rows 0..n_left-1 reach node 1, the rest node 2.
std::vector<std::uint32_t> stump_leaves(std::size_t n_left, std::size_t n) {
  std::vector<std::uint32_t> leaves(n);
  for (std::size_t r = 0; r < n; ++r) leaves[r] = r < n_left ? 1 : 2;
  return leaves;
}

TEST(LeafKernel, OneTreeIsBlockDiagonalWithOneOverCount) {
  const std::vector<tree::RegTree> trees{stump(2, 3)};
  const LeafKernel kernel(trees, stump_leaves(2, 5), 5, 0.0);
  const std::vector<double> k = dense_kernel(kernel);
  for (std::size_t a = 0; a < 5; ++a) {
    for (std::size_t b = 0; b < 5; ++b) {
      const bool same = (a < 2) == (b < 2);
      EXPECT_EQ(k[a * 5 + b], same ? (a < 2 ? 0.5 : 1.0 / 3.0) : 0.0) << a << " " << b;
    }
  }
  // A query row reaching a leaf no training row reaches adds nothing.
  const std::vector<tree::RegTree> right_only{stump(0, 5)};
  const LeafKernel lonely(right_only, std::vector<std::uint32_t>(5, 2), 5, 0.0);
  EXPECT_EQ(lonely.weights()[0], 0.0);
  std::vector<double> out(5, 0.0);
  const std::uint32_t left = 1;
  lonely.add_query_row(std::span<const std::uint32_t>(&left, 1), out);
  EXPECT_EQ(out, std::vector<double>(5, 0.0));
}

TEST(LeafKernel, CoverAboveTheRowsReachingALeafIsRefused) {
  const std::vector<std::uint32_t> leaves = stump_leaves(2, 5);
  EXPECT_NO_THROW(LeafKernel(std::vector<tree::RegTree>{stump(2, 3)}, leaves, 5, 1.0));
  EXPECT_EQ(thrown_display(ErrorKind::InvalidData,
                           [&] { LeafKernel(std::vector<tree::RegTree>{stump(2, 4)}, leaves, 5, 1.0); }),
            "invalid train: leaf 2 of tree 0 was grown on 4 rows but only 3 of these rows reach it: pass the rows "
            "the model was trained on (or refit on)");
}

// A kernel of 8193 rows that must never be asked for a row.
struct UntouchableKernel {
  struct Scratch {};
  Scratch make_scratch() const { return {}; }
  std::size_t n_rows() const { return 8193; }
  void add_row(std::size_t, Scratch&, std::span<double>) const { ADD_FAILURE() << "kernel row formed"; }
};

TEST(RidgeSolver, ExactSolverRefusesMoreThan8192RowsBeforeFormingTheMatrix) {
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [] { RidgeSolver::exact(UntouchableKernel{}, 1.0); }),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; pass `landmarks` to "
            "use the Nyström solver");
}

TEST(RidgeSolver, NystromRefusesMoreThan8192LandmarksBeforeFormingAnything) {
  // At or above the row count every row is a landmark, so a huge count on
  // 8193 rows asks for 8193 landmarks; fewer than the rows but above the
  // bound is refused too.
  for (const std::size_t landmarks : {std::size_t{8193}, std::size_t{1000000}}) {
    EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter,
                             [&] { RidgeSolver::nystrom(UntouchableKernel{}, 1.0, landmarks, 0); }),
              "invalid parameter `solver`: the Nyström solver factors at most 8192 landmarks, got " +
                  std::to_string(landmarks) + "; pass at most 8192 `landmarks`");
  }
}

TEST(RidgeSolver, NystromWithAllRowsAsLandmarksSolvesAsTheExactSolver) {
  // Two trees, with duplicate rows (identical leaves) so that the landmark
  // block is singular and the pivoted factor drops the copies.
  const std::size_t n = 12;
  std::vector<tree::RegTree> trees{stump(4, 8), stump(6, 6)};
  std::vector<std::uint32_t> leaves(n * 2);
  for (std::size_t r = 0; r < n; ++r) {
    leaves[r * 2] = r < 4 ? 1 : 2;
    leaves[r * 2 + 1] = r % 2 == 0 ? 1 : 2;
  }
  const LeafKernel kernel(trees, leaves, n, 0.5);
  const double d = 0.8;
  const RidgeSolver exact = RidgeSolver::exact(kernel, d);
  const RidgeSolver nystrom = RidgeSolver::nystrom(kernel, d, 100, 3);
  EXPECT_LT(nystrom.nystrom_factor()->rank, n);
  std::vector<double> v(2 * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i));
  std::vector<double> x_exact = v;
  std::vector<double> x_nystrom = v;
  exact.solve_vectors(x_exact, 2, d);
  nystrom.solve_vectors(x_nystrom, 2, d);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(x_nystrom[i], x_exact[i], 1e-10);

  // Fewer landmarks: the same seed picks the same landmarks.
  const RidgeSolver a = RidgeSolver::nystrom(kernel, d, 3, 9);
  const RidgeSolver b = RidgeSolver::nystrom(kernel, d, 3, 9);
  EXPECT_EQ(a.nystrom_factor()->phi, b.nystrom_factor()->phi);
}

TEST(RidgeSolver, RankZeroSolvesAsVOverD) {
  // A kernel whose diagonal is all zero has no usable landmark.
  struct ZeroKernel {
    struct Scratch {};
    Scratch make_scratch() const { return {}; }
    std::size_t n_rows() const { return 3; }
    void add_row(std::size_t, Scratch&, std::span<double>) const {}
  };
  const RidgeSolver solver = RidgeSolver::nystrom(ZeroKernel{}, 2.0, 3, 0);
  EXPECT_EQ(solver.nystrom_factor()->rank, 0u);
  std::vector<double> v{2.0, 4.0, -6.0};
  solver.solve_vectors(v, 1, 2.0);
  EXPECT_EQ(v, (std::vector<double>{1.0, 2.0, -3.0}));
}

TEST(WeightNorm, NaNStaysVisibleAndOnlyRoundingNegativesBecomeZero) {
  // A breakdown that gives NaN must not read as a zero standard error.
  EXPECT_TRUE(std::isnan(assemble_norm(10, 2.0, 0.1, std::numeric_limits<double>::quiet_NaN(), false)));
  EXPECT_TRUE(std::isnan(assemble_norm(10, 2.0, std::numeric_limits<double>::quiet_NaN(), 0.0, true)));
  EXPECT_EQ(assemble_norm(10, 1.0, 0.0, -1e-18, false), 0.0);
  // n·u² + 2·scale·u·s + scale²·|a|² with u = (1 − scale·s) / n.
  const double u = (1.0 - 2.0 * 0.25) / 4.0;
  EXPECT_DOUBLE_EQ(assemble_norm(4, 2.0, 0.25, 0.5, true), 4.0 * u * u + 2.0 * 2.0 * u * 0.25 + 4.0 * 0.5);
}

}  // namespace
}  // namespace lorvane::inference

namespace lorvane::inference {
namespace {

// Boulevard and EBM standard errors share this rule: only a finite negative
// (rounding) becomes 0; a NaN stays NaN instead of a zero-width interval.
TEST(RoundedNorm, OnlyFiniteNegativesBecomeZero) {
  EXPECT_EQ(rounded_norm(-1e-18), 0.0);
  EXPECT_EQ(rounded_norm(2.5), 2.5);
  EXPECT_TRUE(std::isnan(rounded_norm(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(rounded_norm(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace lorvane::inference
