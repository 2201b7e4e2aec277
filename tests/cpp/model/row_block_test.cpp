#include "model/row_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "rng.h"
#include "tree/compact.h"
#include "tree/random_trees.h"

namespace lorvane::model {
namespace {

using tree::CompactForest;
using tree::NodeId;
using tree::RegTree;
using tree::SplitSpec;
using tree::testing::kInf;
using tree::testing::kNaN;

std::string internal_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no internal error";
}

// A tree whose every level splits all its nodes alike (the symmetric walk).
RegTree oblivious_tree(Rng& rng, const tree::testing::Shape& shape, std::size_t depth) {
  RegTree tree;
  std::vector<NodeId> level{0};
  for (std::size_t d = 0; d < depth; ++d) {
    const auto feature =
        static_cast<std::uint32_t>(shape.n_categorical + rng.below(shape.n_features - shape.n_categorical));
    const float threshold = tree::testing::pick(rng, tree::testing::numeric_pool());
    const bool default_left = rng.below(2) == 1;
    std::vector<NodeId> next;
    for (NodeId node : level) {
      const auto [left, right] = tree.expand(node, SplitSpec::numeric(feature, default_left, threshold), rng.next_f32(),
                                             1.0f, rng.next_f32(), 1.0f);
      next.push_back(left);
      next.push_back(right);
    }
    level = next;
  }
  return tree;
}

// A chain of `depth` random splits, always grown under a random child: deeper
// than the lock-step walk takes.
RegTree chain_tree(Rng& rng, const tree::testing::Shape& shape, std::size_t depth) {
  RegTree tree;
  NodeId tip = 0;
  for (std::size_t d = 0; d < depth; ++d) {
    const auto feature = static_cast<std::uint32_t>(rng.below(shape.n_features));
    const auto [left, right] = tree.expand(
        tip, SplitSpec::numeric(feature, rng.below(2) == 1, tree::testing::pick(rng, tree::testing::numeric_pool())),
        rng.next_f32(), 1.0f, rng.next_f32(), 1.0f);
    tip = rng.below(2) == 1 ? left : right;
  }
  return tree;
}

// Trees for every walk: lock-step (numeric, depth <= 16), per lane (categorical
// splits, a 20-deep chain), symmetric, and a single leaf. The first 16 allow the
// single-row walk's 16-tree lock step, the next 16 do not, 3 more remain.
std::vector<RegTree> walk_trees(Rng& rng, const tree::testing::Shape& shape) {
  std::vector<RegTree> trees;
  tree::testing::Shape numeric = shape;
  numeric.n_categorical = 0;
  for (int t = 0; t < 13; ++t) trees.push_back(tree::testing::random_tree(rng, numeric));
  trees.push_back(oblivious_tree(rng, shape, 3));
  trees.push_back(oblivious_tree(rng, shape, 5));
  RegTree single;
  single.nodes[0].leaf_value = 0.75f;
  trees.push_back(single);
  for (int t = 0; t < 6; ++t) trees.push_back(tree::testing::random_tree(rng, shape));
  trees.push_back(chain_tree(rng, numeric, 20));
  for (int t = 0; t < 12; ++t) trees.push_back(tree::testing::random_tree(rng, numeric));
  return trees;
}

float leaf_value(const RegTree& tree, NodeId id) { return tree.nodes[static_cast<std::size_t>(id)].leaf_value; }

// Sparse matrices this wide are walked by lookup (`RowBlock::Form::Wide`).
constexpr std::size_t kWideColumns = RowBlock::kMaxCopiedSparseFeatures + 1;

RegTree numeric_stump(float threshold, bool default_left);

// Walks every tree of each forest in turn over all rows of `data` through one
// block loaded chunk by chunk, and compares each reached leaf with the tree's
// own rule over `DMatrix::get`: leaf ids, the single-row walk of tail rows and
// a weighted accumulation.
void check_walks(const std::vector<std::vector<RegTree>>& forests, const data::DMatrix& data,
                 std::size_t chunk_rows) {
  const std::size_t n_rows = data.n_rows();
  std::vector<CompactForest> compact;
  std::vector<std::vector<NodeId>> leaves;
  for (const std::vector<RegTree>& trees : forests) {
    compact.push_back(CompactForest::build(trees));
    std::vector<NodeId>& expected = leaves.emplace_back(n_rows * trees.size());
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t t = 0; t < trees.size(); ++t) {
        expected[r * trees.size() + t] = tree::testing::leaf_of(trees[t], data, r);
      }
    }
  }

  RowBlock block = RowBlock::for_walking(data);
  const float weight = 0.375f;
  for (std::size_t first = 0; first < n_rows; first += chunk_rows) {
    const std::size_t count = std::min(chunk_rows, n_rows - first);
    block.load(first, count);
    ASSERT_EQ(block.rows(), count);
    for (std::size_t k = 0; k < forests.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "forest " << k);
      const std::vector<RegTree>& trees = forests[k];
      const CompactForest& forest = compact[k];
      const std::vector<NodeId>& expected = leaves[k];
      const std::size_t n_trees = trees.size();
      std::vector<std::uint32_t> ids(count * n_trees, UINT32_MAX);
      for (std::size_t t = 0; t < n_trees; ++t) {
        block.original_leaf_ids(forest, t, 0, count, std::span<std::uint32_t>(ids).subspan(t), n_trees);
      }
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t t = 0; t < n_trees; ++t) {
          ASSERT_EQ(ids[i * n_trees + t], static_cast<std::uint32_t>(expected[(first + i) * n_trees + t]))
              << "row " << first + i << " tree " << t << " of a " << count << "-row load";
        }
      }
      // Tail rows (every row of a wide block), one at a time, 16 trees per
      // lock step: all trees, and trees 1.. in the block's own scratch.
      const std::size_t single_first =
          block.form() == RowBlock::Form::Wide ? 0 : count - count % RowBlock::kLanes;
      for (std::size_t i = single_first; i < count; ++i) {
        std::vector<std::uint32_t> row_ids(n_trees);
        block.original_leaf_ids_for_row(forest, i, row_ids, n_trees);
        const std::span<const std::uint32_t> positions = block.leaf_positions_for_row(forest, i, 1, n_trees);
        ASSERT_EQ(positions.size(), n_trees - 1);
        for (std::size_t t = 0; t < n_trees; ++t) {
          const auto id = static_cast<std::uint32_t>(expected[(first + i) * n_trees + t]);
          ASSERT_EQ(row_ids[t], id) << "single row " << first + i << " tree " << t;
          if (t > 0) {
            ASSERT_EQ(forest.node_ids[positions[t - 1]], id) << "single row " << first + i << " tree " << t;
          }
        }
      }
      // Two interleaved outputs; the tree adds to the second.
      for (std::size_t t = 0; t < n_trees; ++t) {
        std::vector<float> out(count * 2);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.1f * static_cast<float>(i);
        const std::vector<float> before = out;
        block.accumulate(forest, t, 0, count, std::span<float>(out).subspan(1), weight, 2);
        for (std::size_t i = 0; i < count; ++i) {
          const float product = leaf_value(trees[t], expected[(first + i) * n_trees + t]) * weight;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i + 1]),
                    std::bit_cast<std::uint32_t>(before[2 * i + 1] + product));
          ASSERT_EQ(out[2 * i], before[2 * i]);
        }
      }
    }
  }
}

void check_walks(const std::vector<RegTree>& trees, const data::DMatrix& data, std::size_t chunk_rows) {
  check_walks(std::vector<std::vector<RegTree>>{trees}, data, chunk_rows);
}

TEST(RowBlockWalk, EveryWalkReachesTheTreesOwnLeaf) {
  Rng rng(8101);
  const tree::testing::Shape shape{7, 2, 14, 0};
  const std::vector<RegTree> trees = walk_trees(rng, shape);
  for (std::size_t n_rows : {15, 16, 17, 300}) {
    const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
    const std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, cells, n_rows, shape.n_features);
    ASSERT_EQ(RowBlock::for_walking(forms[0]).form(), RowBlock::Form::Borrowed);
    ASSERT_EQ(RowBlock::for_walking(forms[1]).form(), RowBlock::Form::Copied);
    ASSERT_EQ(RowBlock::for_walking(forms[2]).form(), RowBlock::Form::Copied);
    for (const data::DMatrix& data : forms) {
      // One load of everything, the predictor's 256-row chunks, and odd chunks
      // that reuse the block with tails of every length.
      for (std::size_t chunk : {n_rows, std::size_t{256}, std::size_t{37}}) {
        SCOPED_TRACE(testing::Message() << n_rows << " rows in chunks of " << chunk);
        check_walks(trees, data, chunk);
      }
    }
  }
}

// Categorical splits whose sets take every lookup form: bitsets of many words,
// sorted lists of ids at the top of the id range, and lists scanned in place.
TEST(RowBlockWalk, CategorySetsOfEveryFormWalkAlike) {
  Rng rng(5000);
  tree::testing::Shape shape{4, 2, 10, 0};
  shape.wide_categories = true;
  std::vector<RegTree> trees;
  // The first 16 share the single-row walk's lock step; a chain too deep for
  // any lock step follows.
  for (int t = 0; t < 20; ++t) trees.push_back(tree::testing::random_tree(rng, shape));
  RegTree deep;
  NodeId tip = 0;
  for (int d = 0; d < 20; ++d) {
    const std::vector<std::uint32_t> ids = tree::testing::wide_category_ids(rng);
    tip = deep.expand(tip, SplitSpec::categorical(d % 2, d % 3 == 0, ids), rng.next_f32(), 1.0f, rng.next_f32(), 1.0f)
              .second;
  }
  trees.push_back(deep);
  trees.push_back(tree::testing::overlapping_category_tree());
  ASSERT_TRUE(trees.back().is_valid_for_features(shape.n_features));

  const CompactForest forest = CompactForest::build(trees);
  bool forms[3] = {};
  for (std::size_t position = 0; position < forest.nodes.size(); ++position) {
    const tree::CompactNode& node = forest.nodes[position];
    if (node.child != position && (node.payload & tree::kCategoricalFlag) != 0) {
      forms[static_cast<int>(tree::category_set(node).form)] = true;
    }
  }
  ASSERT_TRUE(forms[0] && forms[1] && forms[2]) << "every set form is walked";

  Rng wide_rng(5001);
  for (std::size_t n_rows : {15, 16, 17, 300}) {
    const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
    std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, cells, n_rows, shape.n_features);
    forms.push_back(tree::testing::csr_form(wide_rng, cells, n_rows, shape.n_features, kWideColumns));
    for (const data::DMatrix& data : forms) {
      for (std::size_t chunk : {n_rows, std::size_t{37}}) {
        SCOPED_TRACE(testing::Message() << n_rows << " rows in chunks of " << chunk);
        check_walks(trees, data, chunk);
      }
    }
  }
}

// A block keeps category codes in the negated words of the walked forest's
// categorical features, and rewrites them when the next walk brings a forest
// that compares such a feature negated, or codes another feature.
TEST(RowBlockWalk, CategoryCodesFollowTheWalkedForest) {
  Rng rng(6262);
  const tree::testing::Shape shape{5, 2, 12, 0};
  std::vector<RegTree> coded;
  for (int t = 0; t < 20; ++t) coded.push_back(tree::testing::random_tree(rng, shape));
  // Trees of wide bitsets (ids up to 2,100: 66 words), walked lane by lane.
  for (int t = 0; t < 3; ++t) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = static_cast<std::uint32_t>(t); id < 2100; id += 3) ids.push_back(id);
    RegTree wide;
    const auto [left, right] =
        wide.expand(0, SplitSpec::categorical(t % 2, t == 1, ids), -1.0f, 1.0f, 1.0f, 1.0f);
    wide.expand(left, SplitSpec::categorical(1 - t % 2, t != 1, ids), 0.25f, 1.0f, 0.5f, 1.0f);
    wide.expand(right, SplitSpec::numeric(3, false, 0.5f), 0.75f, 1.0f, 1.5f, 1.0f);
    coded.push_back(wide);
  }
  // Complete trees of categorical splits only, which walk by membership
  // words: 63 splits over features 0 and 1 (a 32-bit column each), 63 on
  // feature 0 (two columns); and one whose ids run past the tables' limit,
  // which keeps its sets.
  auto complete_tree = [&](std::uint32_t (*feature_of)(std::size_t), std::uint32_t id_end) {
    RegTree tree;
    std::vector<NodeId> level = {0};
    for (std::size_t d = 0; d < 6; ++d) {
      std::vector<NodeId> next;
      for (const NodeId node : level) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = rng.below(5); id < id_end; id += 1 + rng.below(4)) ids.push_back(id);
        const SplitSpec split = SplitSpec::categorical(feature_of(next.size() / 2 + d), rng.below(2) == 0, ids);
        const auto [left, right] = tree.expand(node, split, rng.next_f32(), 1.0f, rng.next_f32(), 1.0f);
        next.push_back(left);
        next.push_back(right);
      }
      level = next;
    }
    return tree;
  };
  coded.push_back(complete_tree([](std::size_t i) { return static_cast<std::uint32_t>(i % 2); }, 40));
  coded.push_back(complete_tree([](std::size_t) { return 0u; }, 2100));
  coded.push_back(complete_tree([](std::size_t i) { return static_cast<std::uint32_t>(i % 2); }, 70000));
  // The random trees whose sets name ids below 31 only: one-hot codes.
  std::vector<RegTree> one_hot;
  std::copy_if(coded.begin(), coded.begin() + 20, std::back_inserter(one_hot), [](const RegTree& tree) {
    return std::all_of(tree.categories.begin(), tree.categories.end(), [](std::uint32_t id) { return id < 31; });
  });
  ASSERT_GE(one_hot.size(), 2u);
  std::vector<RegTree> negated = coded;
  negated.push_back(numeric_stump(2.5f, false));  // feature 0, negated
  RegTree one_default_left;
  one_default_left.expand(0, SplitSpec::numeric(1, true, 2.5f), -1.0f, 1.0f, 1.0f, 1.0f);
  negated.push_back(one_default_left);  // feature 1 keeps its codes
  // Walked by membership words on feature 1, reading feature 0's negated keys
  // where the coded forest's walks left feature 0's codes.
  RegTree mixed;
  const std::uint32_t mixed_ids[] = {1, 3, 40};
  const auto [left, right] = mixed.expand(0, SplitSpec::categorical(1, false, mixed_ids), 1.0f, 1.0f, 1.0f, 1.0f);
  mixed.expand(left, SplitSpec::numeric(0, false, 2.5f), -1.0f, 1.0f, 1.0f, 1.0f);
  mixed.expand(right, SplitSpec::numeric(0, false, 0.5f), -2.0f, 2.0f, 1.0f, 1.0f);
  negated.push_back(mixed);
  tree::testing::Shape numeric = shape;
  numeric.n_categorical = 0;
  std::vector<RegTree> plain;
  for (int t = 0; t < 17; ++t) plain.push_back(tree::testing::random_tree(rng, numeric));

  const CompactForest coded_forest = CompactForest::build(coded);
  ASSERT_EQ(coded_forest.category_code_features, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_TRUE(std::any_of(coded_forest.trees.begin(), coded_forest.trees.end(), [](const tree::ForestTree& entry) {
    return entry.coded_categories && !entry.wide_sets;
  }));
  ASSERT_TRUE(std::any_of(coded_forest.trees.begin(), coded_forest.trees.end(), [](const tree::ForestTree& entry) {
    return entry.coded_categories && entry.wide_sets;
  }));
  std::vector<std::uint32_t> column_counts;
  for (const tree::ForestTree& entry : coded_forest.trees) column_counts.push_back(entry.columns);
  ASSERT_EQ(std::vector<std::uint32_t>(column_counts.end() - 3, column_counts.end()),
            (std::vector<std::uint32_t>{2, 2, 0}));
  ASSERT_TRUE(coded_forest.trees.back().coded_categories);
  const CompactForest negated_forest = CompactForest::build(negated);
  ASSERT_EQ(negated_forest.category_code_features, (std::vector<std::uint32_t>{1}));
  ASSERT_NE(negated_forest.trees.back().columns, 0u);
  ASSERT_TRUE(CompactForest::build(plain).category_code_features.empty());
  ASSERT_FALSE(coded_forest.one_hot_codes);
  ASSERT_TRUE(CompactForest::build(one_hot).one_hot_codes);

  // The last trees alone: the same coded features, but tables of other sizes,
  // walked by turns with the whole forest over the same loaded rows.
  const std::vector<RegTree> fewer(coded.end() - 3, coded.end());
  ASSERT_EQ(CompactForest::build(fewer).category_code_features, coded_forest.category_code_features);
  ASSERT_NE(CompactForest::build(fewer).membership_columns[0].stride, coded_forest.membership_columns[0].stride);
  const std::vector<std::vector<RegTree>> forests = {coded,   fewer, coded, negated, one_hot,
                                                     coded,   one_hot, plain, one_hot, negated};
  Rng wide_rng(6263);
  for (std::size_t n_rows : {17, 300}) {
    std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
    // Edge values of the categorical features among the usual ones.
    const float edges[] = {-0.0f,   -1e-30f, -3.4e38f, 31.9f,   4294967040.0f, 4294967296.0f, 3.4e38f, 1500.0f,
                           1501.7f, 2098.0f, 2099.0f,  2100.0f, 30.5f,         32.0f,         -1.0f,   1e10f,
                           2.5f,    11.0f,   12.0f};
    for (std::size_t r = 0, e = 0; r < n_rows; r += 3, ++e) {
      cells[r * shape.n_features + e % 2] = edges[e % std::size(edges)];
    }
    // A wide block's row key table follows the forests' coded features too.
    std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, cells, n_rows, shape.n_features);
    forms.push_back(tree::testing::csr_form(wide_rng, cells, n_rows, shape.n_features, kWideColumns));
    for (const data::DMatrix& data : forms) {
      for (std::size_t chunk : {n_rows, std::size_t{37}}) {
        SCOPED_TRACE(testing::Message() << n_rows << " rows in chunks of " << chunk);
        check_walks(forests, data, chunk);
      }
    }
  }
}

TEST(RowBlockWalk, VectorLeavesAddEveryComponent) {
  Rng rng(81011);
  const tree::testing::Shape shape{5, 1, 10, 3};
  std::vector<RegTree> trees;
  for (int t = 0; t < 4; ++t) trees.push_back(tree::testing::random_tree(rng, shape));
  const CompactForest forest = CompactForest::build(trees);
  const std::size_t n_rows = 40;
  const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
  for (const data::DMatrix& data : tree::testing::matrix_forms(rng, cells, n_rows, shape.n_features)) {
    RowBlock block = RowBlock::for_walking(data);
    block.load(0, n_rows);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      std::vector<float> out(n_rows * 3, 1.0f);
      block.accumulate_vector(forest, t, 0, n_rows, out, 0.5f, 3);
      for (std::size_t r = 0; r < n_rows; ++r) {
        const auto id = static_cast<std::size_t>(tree::testing::leaf_of(trees[t], data, r));
        for (std::size_t j = 0; j < 3; ++j) {
          ASSERT_EQ(out[r * 3 + j], 1.0f + trees[t].leaf_vectors[id * 3 + j] * 0.5f) << r << " " << j;
        }
      }
    }
  }
}

// Sparse matrices of 4,096 features are copied, wider ones walked by lookup;
// both reach the same leaves, including through a split on the last feature.
TEST(RowBlockWalk, WideSparseMatricesAreLookedUp) {
  Rng rng(4097);
  const tree::testing::Shape shape{6, 1, 12, 0};
  std::vector<RegTree> trees = walk_trees(rng, shape);
  RegTree far;
  far.expand(0, SplitSpec::numeric(4095, false, 0.5f), -1.0f, 1.0f, 1.0f, 1.0f);
  trees.push_back(far);
  const std::size_t n_rows = 50;
  const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
  for (std::size_t n_cols : {std::size_t{4096}, std::size_t{4097}}) {
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t f = 0; f < shape.n_features; ++f) {
        if (std::isnan(cells[r * shape.n_features + f])) continue;
        indices.push_back(static_cast<std::uint32_t>(f));
        values.push_back(cells[r * shape.n_features + f]);
      }
      if (r % 3 != 0) {
        indices.push_back(4095);
        values.push_back(r % 3 == 1 ? 0.0f : 1.0f);
      }
      indptr.push_back(indices.size());
    }
    const data::DMatrix data = data::DMatrix::from_csr(indptr, indices, values, n_cols);
    EXPECT_EQ(RowBlock::for_walking(data).form(), n_cols == 4096 ? RowBlock::Form::Copied : RowBlock::Form::Wide);
    EXPECT_EQ(RowBlock::for_dense_rows(data).form(), RowBlock::Form::Copied);
    check_walks(trees, data, 256);
    check_walks(trees, data, 15);
  }
}

// A wide block reads a row as `DMatrix::get` does, through every walk: the
// first entry of a repeated column (a NaN first entry is missing), a column
// the row does not store, and a split on a feature past the matrix as a
// missing value. Rows walked one after another leave nothing behind, and
// forests with and without coded features take turns on one block.
TEST(RowBlockWalk, WideRowsReadAsTheMatrixDoes) {
  Rng rng(4099);
  const tree::testing::Shape shape{6, 1, 12, 0};
  const std::size_t n_cols = kWideColumns + 2;
  const auto past = static_cast<std::uint32_t>(n_cols);
  std::vector<RegTree> beyond;
  for (const bool default_left : {true, false}) {
    RegTree numeric;
    const auto [left, right] =
        numeric.expand(0, SplitSpec::numeric(past + 3, default_left, 0.5f), -1.0f, 1.0f, 1.0f, 1.0f);
    numeric.expand(default_left ? left : right, SplitSpec::numeric(2, !default_left, 0.5f), 0.25f, 1.0f, 0.5f, 1.0f);
    beyond.push_back(numeric);
    const std::uint32_t ids[] = {0, 2};
    RegTree categorical;
    categorical.expand(0, SplitSpec::categorical(past + 70000, default_left, ids), -2.0f, 1.0f, 2.0f, 1.0f);
    beyond.push_back(categorical);
  }
  RegTree last_column;
  last_column.expand(0, SplitSpec::numeric(past - 1, false, 0.5f), -3.0f, 1.0f, 3.0f, 1.0f);
  beyond.push_back(last_column);

  // Every walk's trees, then those past the matrix; a forest of one group of
  // 16 in which they stop the lock step; and one coded on features 0 and 1.
  std::vector<RegTree> trees = walk_trees(rng, shape);
  trees.insert(trees.end(), beyond.begin(), beyond.end());
  std::vector<RegTree> group(beyond);
  tree::testing::Shape numeric = shape;
  numeric.n_categorical = 0;
  while (group.size() < 16) group.push_back(tree::testing::random_tree(rng, numeric));
  // Small sets (bitsets) that hold category 0 or not, either default side: a
  // missing value's code is not category 0's.
  std::vector<RegTree> coded;
  for (std::uint32_t t = 0; t < 20; ++t) {
    const std::uint32_t root_ids[] = {t % 3, 4};
    const std::uint32_t child_ids[] = {0, 1 + t % 4};
    RegTree tree;
    const auto [left, right] =
        tree.expand(0, SplitSpec::categorical(t % 2, t % 4 < 2, root_ids), -1.0f, 1.0f, 1.0f, 1.0f);
    tree.expand(t % 3 == 0 ? left : right, SplitSpec::categorical(1 - t % 2, t % 5 < 2, child_ids), 0.5f, 1.0f,
                1.5f, 1.0f);
    coded.push_back(tree);
  }
  ASSERT_EQ(CompactForest::build(group).category_code_features, std::vector<std::uint32_t>{past + 70000});
  ASSERT_EQ(CompactForest::build(coded).category_code_features, (std::vector<std::uint32_t>{0, 1}));

  const std::size_t n_rows = 40;
  const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto repeated = static_cast<std::uint32_t>(r % 2);  // a categorical column, then a numeric one
    const float value = r % 7 == 0 ? 0.0f : 2.0f;
    switch (r % 5) {
      case 1:  // a NaN entry first: missing, whatever follows
        indices.insert(indices.end(), {repeated, repeated});
        values.insert(values.end(), {kNaN, value});
        break;
      case 2:  // a value first: a later NaN or value is never read
        indices.insert(indices.end(), {repeated, repeated, repeated});
        values.insert(values.end(), {value, kNaN, value + 1.0f});
        break;
      default:
        break;
    }
    for (std::size_t f = 0; f < shape.n_features; ++f) {
      const float cell = cells[r * shape.n_features + f];
      if (std::isnan(cell)) continue;
      indices.push_back(static_cast<std::uint32_t>(f));
      values.push_back(cell);
    }
    if (r % 2 == 0) {
      indices.push_back(past - 1);
      values.push_back(r % 4 == 0 ? 1.0f : 0.0f);
    }
    if (r % 5 == 4) {  // stored out of order
      std::reverse(indices.begin() + static_cast<std::ptrdiff_t>(indptr.back()), indices.end());
      std::reverse(values.begin() + static_cast<std::ptrdiff_t>(indptr.back()), values.end());
    }
    indptr.push_back(indices.size());
  }
  // Unchecked storage: repeated columns and NaN entries are what it tests.
  const data::DMatrix data(n_rows, n_cols, data::CsrStorage{indptr, indices, values});
  ASSERT_EQ(RowBlock::for_walking(data).form(), RowBlock::Form::Wide);
  for (std::size_t chunk : {n_rows, std::size_t{15}}) {
    SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
    check_walks({trees, coded, group, coded, trees}, data, chunk);
  }
}

// One stump on feature 0 and one value repeated over 19 rows (a full group and
// a tail of 3): the child every row reaches.
struct Decision {
  const char* what;
  RegTree tree;
  float value;  // NaN for missing
  bool left;
};

RegTree numeric_stump(float threshold, bool default_left) {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(0, default_left, threshold), -1.0f, 1.0f, 1.0f, 1.0f);
  return tree;
}

RegTree categorical_stump(std::vector<std::uint32_t> ids, bool default_left) {
  RegTree tree;
  tree.expand(0, SplitSpec::categorical(0, default_left, ids), -1.0f, 1.0f, 1.0f, 1.0f);
  return tree;
}

TEST(RowBlockWalk, NodeRuleAtTheEdges) {
  std::vector<std::uint32_t> many;  // more than 16 categories: the blocked search
  for (std::uint32_t id = 100; id < 140; ++id) many.push_back(id);
  many.push_back(3);
  std::vector<std::uint32_t> below_31;  // the widest set walked by one-hot codes
  for (std::uint32_t id = 0; id < 31; ++id) below_31.push_back(id);
  const Decision cases[] = {
      {"equal to the threshold, default left", numeric_stump(0.5f, true), 0.5f, false},
      {"equal to the threshold, default right", numeric_stump(0.5f, false), 0.5f, false},
      {"just below the threshold", numeric_stump(0.5f, false), std::nextafter(0.5f, 0.0f), true},
      {"missing, default left", numeric_stump(0.5f, true), kNaN, true},
      {"missing, default right", numeric_stump(0.5f, false), kNaN, false},
      {"-0 against 0", numeric_stump(0.0f, true), -0.0f, false},
      {"+0 against -0", numeric_stump(-0.0f, false), 0.0f, false},
      {"-0 against 0, negated", numeric_stump(0.0f, false), -0.0f, false},
      {"below 0", numeric_stump(0.0f, false), -1e-30f, true},
      {"threshold -inf", numeric_stump(-kInf, true), -3.4e38f, false},
      {"threshold -inf, -inf value", numeric_stump(-kInf, false), -kInf, false},
      {"threshold -inf, missing", numeric_stump(-kInf, true), kNaN, true},
      {"threshold +inf, finite", numeric_stump(kInf, false), 3.4e38f, true},
      {"threshold +inf, +inf", numeric_stump(kInf, true), kInf, false},
      {"threshold -max, default left", numeric_stump(-3.4028235e38f, true), -kInf, true},
      {"category 3.7 is 3", categorical_stump({3}, false), 3.7f, true},
      {"category -2 is no category", categorical_stump({0}, true), -2.0f, false},
      {"category -0.5 is no category", categorical_stump({0}, true), -0.5f, false},
      {"category -0 is 0", categorical_stump({0}, false), -0.0f, true},
      {"category -1 is no category, after 40 others", categorical_stump(many, true), -1.0f, false},
      {"category 1e10 saturates", categorical_stump({UINT32_MAX}, false), 1e10f, true},
      {"category not listed", categorical_stump({1, 2}, true), 5.0f, false},
      {"category missing, default left", categorical_stump({1}, true), kNaN, true},
      {"category missing, default right", categorical_stump({1}, false), kNaN, false},
      {"category after 40 others", categorical_stump(many, false), 3.0f, true},
      {"category 31.9 is 31", categorical_stump({31, 40}, false), 31.9f, true},
      {"category 32 past a one-word set", categorical_stump({0, 31}, true), 32.0f, false},
      {"category 2^31 past a set", categorical_stump({5}, true), 2147483648.0f, false},
      {"category -inf is no category", categorical_stump({0}, true), -kInf, false},
      {"category +inf saturates", categorical_stump({UINT32_MAX}, false), kInf, true},
      {"category 2^32 saturates", categorical_stump({UINT32_MAX}, false), 4294967296.0f, true},
      {"category 2^32 - 256 is its own", categorical_stump({4294967040u}, false), 4294967040.0f, true},
      {"category 2^32 - 256 is not the largest", categorical_stump({UINT32_MAX}, true), 4294967040.0f, false},
      {"listed 2^32 - 3 is no negative value's", categorical_stump({0xFFFFFFFDu}, true), -1.0f, false},
      {"listed 2^32 - 2 is no missing value's", categorical_stump({0xFFFFFFFEu}, false), kNaN, false},
      {"listed 2^32 - 2, missing, default left", categorical_stump({0xFFFFFFFEu, 1}, true), kNaN, true},
      {"ids 0 to 30, 30.5 is 30", categorical_stump(below_31, false), 30.5f, true},
      {"ids 0 to 30, 31 is past them", categorical_stump(below_31, true), 31.0f, false},
      {"ids 0 to 30, missing, default right", categorical_stump(below_31, false), kNaN, false},
      {"ids 0 to 30, missing, default left", categorical_stump(below_31, true), kNaN, true},
      {"ids 0 to 30, -0 is 0", categorical_stump(below_31, false), -0.0f, true},
      {"empty set, category 0", categorical_stump({}, true), 0.0f, false},
      {"empty set, missing, default right", categorical_stump({}, false), kNaN, false},
      {"empty set, missing, default left", categorical_stump({}, true), kNaN, true},
  };
  for (const Decision& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<RegTree> trees(17, c.tree);  // 16 trees in lock step and one more
    const CompactForest forest = CompactForest::build(trees);
    const std::size_t n_rows = 19;
    // Unchecked storage: the infinities are values here. The wide sparse
    // matrix stores the value (a NaN too) in column 0 of every row.
    std::vector<float> cells(n_rows, c.value);
    std::vector<std::uint64_t> indptr(n_rows + 1);
    for (std::size_t r = 0; r <= n_rows; ++r) indptr[r] = r;
    std::vector<data::DMatrix> forms;
    forms.emplace_back(n_rows, 1, data::DenseStorage{cells});
    forms.emplace_back(n_rows, kWideColumns,
                       data::CsrStorage{indptr, std::vector<std::uint32_t>(n_rows, 0), cells});
    const auto expected = static_cast<std::uint32_t>(c.left ? c.tree.nodes[0].left : c.tree.nodes[0].right);
    for (const data::DMatrix& data : forms) {
      SCOPED_TRACE(testing::Message() << data.n_cols() << " columns");
      RowBlock block = RowBlock::for_walking(data);
      block.load(0, n_rows);
      std::vector<std::uint32_t> ids(n_rows);
      block.original_leaf_ids(forest, 0, 0, n_rows, ids, 1);
      for (std::size_t r = 0; r < n_rows; ++r) EXPECT_EQ(ids[r], expected) << "row " << r;
      std::vector<std::uint32_t> row_ids(trees.size());
      block.original_leaf_ids_for_row(forest, 18, row_ids, trees.size());
      for (std::uint32_t id : row_ids) EXPECT_EQ(id, expected);
    }
  }
}

// Loading: row counts against groups and tail, the first of a repeated sparse
// column, and a marker other than NaN.
TEST(RowBlockLoad, GroupsTailsAndMissingValues) {
  std::vector<float> cells(40);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i);
  const data::DMatrix marked = data::DMatrix::from_dense_with_missing(cells, 20, 2, 4.0f);
  RowBlock block = RowBlock::for_walking(marked);
  ASSERT_EQ(block.form(), RowBlock::Form::Copied);
  block.load(0, 15);                               // no full group: every row a float row
  EXPECT_TRUE(std::isnan(block.dense_row(2)[0]));  // the marker reads as missing
  EXPECT_EQ(block.dense_row(2)[1], 5.0f);
  block.load(2, 16);  // one group, no tail
  EXPECT_NE(internal_error_of([&] { block.dense_row(0); }).find("row-major access to a lane-major scratch row"),
            std::string::npos);
  block.load(3, 0);
  EXPECT_EQ(block.rows(), 0u);

  // A marker of 0.0: every 0.0 is missing and takes the default side.
  std::vector<float> zeros(17, 0.0f);
  const data::DMatrix zero_marked = data::DMatrix::from_dense_with_missing(zeros, 17, 1, 0.0f);
  const CompactForest stump = CompactForest::build(std::vector<RegTree>{numeric_stump(-1.0f, true)});
  RowBlock zero_block = RowBlock::for_walking(zero_marked);
  zero_block.load(0, 17);
  std::vector<std::uint32_t> ids(17);
  zero_block.original_leaf_ids(stump, 0, 0, 17, ids, 1);
  for (std::uint32_t id : ids) EXPECT_EQ(id, 1u);  // the left child: missing

  // A sparse row that stores column 5 twice is read with its first entry.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (int r = 0; r < 17; ++r) {
    indices.insert(indices.end(), {5, 1, 5});
    values.insert(values.end(), {1.0f, 9.0f, 3.0f});
    indptr.push_back(indices.size());
  }
  const data::DMatrix repeated(17, 6, data::CsrStorage{indptr, indices, values});
  RegTree on_five;
  on_five.expand(0, SplitSpec::numeric(5, false, 2.0f), -1.0f, 1.0f, 1.0f, 1.0f);
  const CompactForest five = CompactForest::build(std::vector<RegTree>{on_five});
  RowBlock sparse_block = RowBlock::for_walking(repeated);
  sparse_block.load(0, 17);
  std::vector<std::uint32_t> sparse_ids(17);
  sparse_block.original_leaf_ids(five, 0, 0, 17, sparse_ids, 1);
  for (std::uint32_t id : sparse_ids) EXPECT_EQ(id, 1u);  // 1.0 < 2.0: left
}

// A sparse block reused over loads forgets the previous rows' cells.
TEST(RowBlockLoad, SparseReloadClearsEarlierRows) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (int r = 0; r < 64; ++r) {
    if (r < 32) {  // the first 32 rows store feature 2; the others store nothing
      indices.push_back(2);
      values.push_back(10.0f);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix data = data::DMatrix::from_csr(indptr, indices, values, 3);
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(2, true, 5.0f), -1.0f, 1.0f, 1.0f, 1.0f);
  const CompactForest forest = CompactForest::build(std::vector<RegTree>{tree});
  RowBlock block = RowBlock::for_walking(data);
  std::vector<std::uint32_t> ids(32);
  block.load(0, 32);
  block.original_leaf_ids(forest, 0, 0, 32, ids, 1);
  for (std::uint32_t id : ids) EXPECT_EQ(id, 2u);
  block.load(32, 32);
  block.original_leaf_ids(forest, 0, 0, 32, ids, 1);
  for (std::uint32_t id : ids) EXPECT_EQ(id, 1u);
}

TEST(RowBlockWalk, WeightOneAddsTheLeafExactly) {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(0, true, 0.5f), 0.1f, 1.0f, 1e-7f, 1.0f);
  const CompactForest forest = CompactForest::build(std::vector<RegTree>{tree});
  std::vector<float> cells(20, 0.0f);
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 20, 1);
  RowBlock block = RowBlock::for_walking(data);
  block.load(0, 20);
  std::vector<float> out(20, 0.0f);
  block.accumulate(forest, 0, 0, 20, out, 1.0f, 1);
  for (float v : out) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(0.1f));
}

TEST(RowBlockWalk, BrokenPreconditionsAreInternalErrors) {
  const CompactForest forest = CompactForest::build(std::vector<RegTree>{numeric_stump(0.5f, true)});
  RegTree far;
  far.expand(0, SplitSpec::numeric(7, true, 0.5f), -1.0f, 1.0f, 1.0f, 1.0f);
  const CompactForest far_forest = CompactForest::build(std::vector<RegTree>{far});
  std::vector<float> cells(60, 1.0f);
  const data::DMatrix dense = data::DMatrix::from_dense_vec(cells, 20, 3);
  RowBlock block = RowBlock::for_walking(dense);
  block.load(0, 20);
  std::vector<float> out(20);
  std::vector<std::uint32_t> ids(20);

  auto contains = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  EXPECT_TRUE(
      contains(internal_error_of([&] { block.accumulate(forest, 0, 0, 20, std::span<float>(out).first(19), 1.0f, 1); }),
               "assertion failed: rows == 0 || out.len() > (rows - 1) * stride"));
  EXPECT_TRUE(contains(internal_error_of([&] { block.accumulate_vector(forest, 0, 0, 20, out, 1.0f, 2); }),
                       "assertion failed: k <= stride && out.len() >= block.rows * stride"));
  EXPECT_TRUE(contains(internal_error_of([&] { block.original_leaf_ids(far_forest, 0, 0, 20, ids, 1); }),
                       "row has 3 features but the tree splits on feature 7"));
  EXPECT_TRUE(contains(internal_error_of([&] { block.original_leaf_ids_for_row(forest, 19, ids, 2); }),
                       "assertion failed: trees.end <= self.trees.len()"));
  EXPECT_TRUE(contains(internal_error_of([&] { block.original_leaf_ids(forest, 0, 0, 40, ids, 0); }),
                       "row block holds fewer rows than requested"));
  EXPECT_TRUE(contains(internal_error_of([&] { block.load(10, 11); }), "out of range"));

  std::vector<std::uint64_t> indptr(21, 0);
  const data::DMatrix wide = data::DMatrix::from_csr(indptr, {}, {}, 5000);
  RowBlock wide_block = RowBlock::for_walking(wide);
  wide_block.load(0, 3);
  EXPECT_TRUE(contains(internal_error_of([&] { wide_block.dense_row(0); }), "single-row blocks are dense"));
}

}  // namespace
}  // namespace lorvane::model
