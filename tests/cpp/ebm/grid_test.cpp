/*
 * Checks the step from trees to a grid over one or two features, and the kernel built on that
 * grid. The thresholds cut each axis into cells, and each leaf becomes a set of boxes of whole
 * cells, so later sums run over cells instead of tree walks. Prefix sums and difference arrays
 * then read and write such boxes cheaply. The kernel tests compare centred entries with values
 * worked out from leaf covers.
 */
#include "ebm/grid.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "data/dmatrix.h"
#include "ebm/shape.h"
#include "inference/kernel.h"
#include "inference/term_kernel.h"

namespace lorvane::ebm {
namespace {

using tree::RegTree;
using tree::SplitSpec;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// f0 < 1 (missing right) -> leaf; else f1 < 2 (missing left).
RegTree pair_tree() {
  RegTree tree;
  // Splitting the root creates nodes 1 and 2, and splitting node 2 creates 3 and 4, so the leaves
  // are 1, 3 and 4. The right cover of 5 is divided into 3 + 2 by the second split.
  tree.expand(0, SplitSpec::numeric(0, false, 1.0f), -1.0f, 3.0f, 0.0f, 5.0f);
  tree.expand(2, SplitSpec::numeric(1, true, 2.0f), 1.0f, 3.0f, 4.0f, 2.0f);
  return tree;
}

TEST(TermGridTest, RoutesWholeCellsToLeafBoxes) {
  const RegTree tree = pair_tree();
  RegTree single;
  single.nodes[0].leaf_value = 0.5f;
  const std::vector<const RegTree*> trees = {&tree, &single};
  const std::vector<std::uint32_t> features = {0, 1};
  const TermGrid grid = TermGrid::build(trees, features);
  // One threshold gives three cells: below it, at or above it, and missing, which comes last.
  ASSERT_EQ(grid.n0, 3u);
  ASSERT_EQ(grid.n1, 3u);
  ASSERT_EQ(grid.leaves.size(), 4u);
  // Leaf order: depth first, left before right.
  EXPECT_EQ(grid.leaves[0].node, 1u);
  // A box holds a start and an end for each axis, with the end excluded: {0, 1, 0, 3} is the first
  // cell of f0 across the three cells of f1.
  EXPECT_EQ(grid.leaves[0].boxes, (std::vector<Box>{{0, 1, 0, 3}}));
  EXPECT_EQ(grid.leaves[1].node, 3u);
  EXPECT_EQ(grid.leaves[1].boxes, (std::vector<Box>{{1, 3, 0, 1}, {1, 3, 2, 3}}));  // missing f1 goes left
  EXPECT_EQ(grid.leaves[2].boxes, (std::vector<Box>{{1, 3, 1, 2}}));
  EXPECT_EQ(grid.leaves[3].boxes, (std::vector<Box>{{0, 3, 0, 3}}));  // a single leaf covers every cell
  // Offsets into the leaf list: the first tree owns leaves 0 to 2 and the second owns leaf 3. The
  // final entry is the total.
  EXPECT_EQ(grid.tree_leaves, (std::vector<std::size_t>{0, 3, 4}));
  // Cell 4 is 1 · 3 + 1, so both values are at or above their thresholds.
  EXPECT_EQ(grid.leaf_of(0, 4), 2u);
  EXPECT_EQ(grid.leaf_of(1, 0), 3u);

  const std::vector<float> cells = {0.5f, 5.0f, 1.0f, 2.0f, kNaN, kNaN, 7.0f, kNaN};
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 4, 2);
  EXPECT_EQ(grid.cell_of_row(data, 0), 0u * 3 + 1);
  EXPECT_EQ(grid.cell_of_row(data, 1), 1u * 3 + 1);  // a value equal to an edge is above it
  EXPECT_EQ(grid.cell_of_row(data, 2), 2u * 3 + 2);
  EXPECT_EQ(grid.cell_of_row(data, 3), 1u * 3 + 2);
}

TEST(TermGridTest, CategoricalAxisCells) {
  RegTree tree;
  const std::vector<std::uint32_t> left = {0, 2};
  tree.expand(0, SplitSpec::categorical(0, false, left), 1.0f, 1.0f, 2.0f, 1.0f);
  const std::vector<const RegTree*> trees = {&tree};
  const std::vector<std::uint32_t> features = {0};
  const TermGrid grid = TermGrid::build(trees, features);
  const Axis& axis = grid.axes[0];
  ASSERT_TRUE(axis.categorical);
  EXPECT_EQ(axis.codes, left);
  // The smallest category that the splits do not name; it stands in for the unseen ones when a
  // tree is asked where they go.
  EXPECT_EQ(axis.unseen_code(), 1u);
  // Fractions are cut off, so 2.9 counts as category 2, the second code and therefore cell 1.
  EXPECT_EQ(axis.cell_of(2.9f), 1u);
  EXPECT_EQ(axis.cell_of(-0.0f), 0u);
  EXPECT_EQ(axis.cell_of(-1.0f), 2u);  // below zero: no category, the unseen cell
  EXPECT_EQ(axis.cell_of(5.0f), 2u);
  EXPECT_EQ(axis.cell_of(std::nullopt), 3u);
  // The unseen cell (category 1) and the missing cell go right.
  EXPECT_EQ(grid.leaves[0].boxes, (std::vector<Box>{{0, 2, 0, 1}}));
  EXPECT_EQ(grid.leaves[1].boxes, (std::vector<Box>{{2, 4, 0, 1}}));
}

TEST(TermGridTest, PrefixAndIntegrationInvertEachOther) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  const std::vector<double> prefix = TermGrid::prefix(2, 3, values);
  // The table is (2 + 1) × (3 + 1), with a leading row and column of zeros so that box sums need
  // no special case at the border. Its last entry, 21, is the total, and 12 is 1 + 2 + 4 + 5.
  EXPECT_EQ(prefix, (std::vector<double>{0, 0, 0, 0, 0, 1, 3, 6, 0, 5, 12, 21}));
  TermGrid grid;
  grid.n0 = 2;
  grid.n1 = 3;
  // Spreading needs the same enlarged size, 3 × 4 = 12, because a box's end may lie one past the
  // last cell.
  std::vector<double> diff(12, 0.0);
  grid.spread(diff, Box{1, 2, 0, 2}, 7.0);
  std::vector<double> out;
  TermGrid::integrate_into(2, 3, diff, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 7, 7, 0}));
}

TEST(TermShapeTest, CellsOfPoints) {
  TermShape shape;
  shape.features = {0, 3};
  shape.axes = {TermAxis{false, {1.0f, 2.0f}, {}}, TermAxis{true, {}, {0, 4}}};
  // Two edges give 3 cells plus the missing one; two codes give 2 cells plus the unseen and
  // missing ones. Both axes have 4.
  shape.values.assign(4 * 4, 0.0);
  EXPECT_EQ(shape.cell(std::vector<float>{2.0f, 4.0f}), 2u * 4 + 1);
  EXPECT_EQ(shape.cell(std::vector<float>{kNaN, 3.0f}), 3u * 4 + 2);
  // The point has one value, but the term has two features.
  EXPECT_THROW(shape.cell(std::vector<float>{1.0f}), LorvaneError);
}

TEST(TermKernelTest, DenseRowsAreCentredAndMatchAddRow) {
  // Covers: 3 rows left of 1, 3 rows right.
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(0, false, 1.0f), 0.1f, 3.0f, -0.1f, 3.0f);
  RegTree second;
  second.expand(0, SplitSpec::numeric(0, false, 2.0f), 0.1f, 4.0f, -0.1f, 2.0f);
  const std::vector<const RegTree*> trees = {&tree, &second};
  const std::vector<std::uint32_t> features = {0};
  // Three values lie below 1 and four lie below 2, matching the covers 3 + 3 and 4 + 2 given to
  // the trees. The kernel refuses rows that do not fit the covers.
  const data::DMatrix train = data::DMatrix::from_dense_vec({0.0f, 0.5f, 0.9f, 1.5f, 2.5f, 3.0f}, 6, 1);
  std::vector<inference::TermPart> parts;
  parts.emplace_back(TermGrid::build(trees, features), trees, features, train, 1.0);
  const inference::TermKernel kernel(std::move(parts), 6);
  const std::vector<double> dense = inference::dense_kernel(kernel);
  inference::TermScratch scratch;
  for (std::size_t i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 6; ++j) sum += dense[i * 6 + j];
    EXPECT_NEAR(sum, 0.0, 1e-12);
    std::vector<double> row(6, 0.0);
    // Adds into the given row, which must therefore start at zero. The comparison below is exact,
    // so both routes must do the same arithmetic.
    kernel.add_row(i, scratch, row);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(row[j], dense[i * 6 + j]);
  }
  // Rows 0 and 1 share both leaves: K = 1/((3 + 1)·2) + 1/((4 + 1)·2).
  const double k01 = 1.0 / 8 + 1.0 / 10;
  const std::span<const double> means = kernel.parts()[0].means();
  // Entry 1 is row 0, column 1. The raw value is 0.125 + 0.1 = 0.225; centring takes off both row
  // means and adds the grand mean back, since it was subtracted twice.
  EXPECT_NEAR(dense[1], k01 - means[0] - means[1] + kernel.grand_mean(), 1e-15);

  // A leaf grown on more rows than reach it is refused.
  const data::DMatrix fewer = data::DMatrix::from_dense_vec({0.0f, 0.5f, 3.0f}, 3, 1);
  try {
    inference::TermPart(TermGrid::build(trees, features), trees, features, fewer, 1.0);
    FAIL();
  } catch (const LorvaneError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid train: a leaf of term [0] was grown on 3 rows but only 2 of these rows reach it: pass the "
                 "rows the model was trained on");
  }
}

}  // namespace
}  // namespace lorvane::ebm
