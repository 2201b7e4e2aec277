/*
 * Checks that histograms of gradient sums come out bit for bit equal to plain reference sums,
 * whatever the thread count, row list or index layout. The backend tests make an index, pairs and
 * rows with the fixtures, run the build inside a chosen number of threads, and compare with
 * `naive_hist`, or with `block_hist` where partial sums of row blocks are added up. Floating-point
 * addition depends on order, so picking the right reference is part of the expectation. The walk
 * tests call the lower-level helpers directly, without a backend. Refused input is checked by
 * turning the thrown InternalError into text.
 */
#include "tree/hist/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/builder/shared.h"
#include "tree/hist/fixtures.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::hist {
namespace {

using namespace fixtures;

// Runs one build under the given thread count and returns the histogram. Bins that no row reaches
// must come back as zeros, so a build that only adds to what it finds would be off by 7 in every
// bin.
std::vector<GradStats> build_with(int threads, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                  std::span<const objective::GradPair> pairs) {
  // Stale contents must not leak into the result.
  std::vector<GradStats> hist(index.cuts.total_bins(), GradStats{7.0, -7.0});
  // `with_threads` hands back the callable's result, so the lambda returns a dummy 0; the real
  // output is written to `hist` by reference.
  parallel::with_threads(threads, [&] {
    CpuBackend().build(index, rows, pairs, hist);
    return 0;
  });
  return hist;
}

// Returns the message of the InternalError that `fn` throws. A call that returns normally gives
// "no error", which holds none of the expected fragments, so a missing refusal fails the caller's
// check. Exceptions of other types are not caught here and fail the test on their own.
std::string internal_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no error";
}

// Each value selects one of the six indexes made in the test below; the layout decides which walk
// the backend can take.
enum class Layout { DenseColumns, DenseRowMajor, WideRowMajor, SparseMarked, Sparse, MarkedRows };
enum class Rows { Run, Shuffled };

// `n` is the length of the row list, not the number of rows in the index, which stays the same for
// all cases.
struct Case {
  Layout layout;
  std::size_t n;
  Rows rows;
};

// Every node is summed bin by bin in row-list order from 0.0, except where the
// row-block walk runs (n ≥ 8,192 without the dense feature-major copy), whose
// block sums are added in block order. Either way the result is the same for
// every thread count.
TEST(CpuBackend, MatchesTheReferenceSumsForEveryThreadCount) {
  // Runs start at row 3, so the longest one, of 29,000 rows, ends at row 29,002 and still fits.
  const std::size_t n_rows = 30000;
  data::GHistIndex dense = dense_index(n_rows, 20, 256);  // 5,120 bins: two feature blocks
  data::GHistIndex row_major = dense_index(n_rows, 6, 64, 5);
  row_major.feature_major.reset();  // forces the dense row-major walks
  data::GHistIndex wide_row_major = dense_index(n_rows, 20, 256, 6);  // row blocks folded in several bin ranges
  wide_row_major.feature_major.reset();
  const data::GHistIndex marked = sparse_index(n_rows, 5, 32, 0.7);
  const data::GHistIndex sparse = sparse_index(n_rows, 4, 32, 0.3);
  // 3% of the cells missing: rows read at a fixed stride, markers skipped.
  const data::GHistIndex marked_rows = sparse_index(n_rows, 10, 64, 0.97, 7);
  // The fixtures choose the layout from the data, so these checks make sure each index really has
  // the form its case stands for. Without them a changed fixture could send two cases down the
  // same walk and the test would still pass.
  ASSERT_TRUE(has_dense_columns(dense));
  ASSERT_TRUE(marked.feature_major.has_value() && !marked.dense);
  ASSERT_TRUE(marked_rows.marked_rows.has_value() && !marked.marked_rows.has_value());
  ASSERT_FALSE(sparse.feature_major.has_value());
  const std::vector<objective::GradPair> pairs = ragged_pairs(n_rows);

  // Lengths 8191 and 8192 sit on either side of the row-block threshold. The empty list must still
  // clear the stale contents, leaving a histogram of zeros.
  const Case cases[] = {
      {Layout::DenseColumns, 0, Rows::Shuffled},      {Layout::DenseColumns, 1000, Rows::Run},
      {Layout::DenseColumns, 8191, Rows::Run},        {Layout::DenseColumns, 8192, Rows::Run},
      {Layout::DenseColumns, 20000, Rows::Run},       {Layout::DenseColumns, 8191, Rows::Shuffled},
      {Layout::DenseColumns, 12287, Rows::Shuffled},  {Layout::DenseRowMajor, 5000, Rows::Shuffled},
      {Layout::DenseRowMajor, 12287, Rows::Shuffled}, {Layout::DenseRowMajor, 16384, Rows::Run},
      {Layout::WideRowMajor, 20000, Rows::Shuffled},  {Layout::WideRowMajor, 9000, Rows::Run},
      {Layout::SparseMarked, 9000, Rows::Run},        {Layout::SparseMarked, 9000, Rows::Shuffled},
      {Layout::Sparse, 8191, Rows::Shuffled},         {Layout::Sparse, 8192, Rows::Shuffled},
      {Layout::Sparse, 25000, Rows::Run},
      {Layout::MarkedRows, 5000, Rows::Shuffled},     {Layout::MarkedRows, 8191, Rows::Run},
      {Layout::MarkedRows, 12287, Rows::Shuffled},    {Layout::MarkedRows, 29000, Rows::Run},
  };
  for (const Case& c : cases) {
    const data::GHistIndex& index = c.layout == Layout::DenseColumns    ? dense
                                    : c.layout == Layout::DenseRowMajor ? row_major
                                    : c.layout == Layout::WideRowMajor  ? wide_row_major
                                    : c.layout == Layout::SparseMarked  ? marked
                                    : c.layout == Layout::MarkedRows    ? marked_rows
                                                                        : sparse;
    const std::vector<std::uint32_t> rows = c.rows == Rows::Run ? iota_rows(3, c.n) : shuffled_rows(n_rows, c.n);
    // For example, 8,191 rows of the sparse index are expected in plain list order and 8,192 as
    // block sums, while 20,000 rows of the index with dense columns stay in list order.
    const bool blocks = c.n >= 8192 && !has_dense_columns(index);
    // Computed once per case, outside the loop over threads, so all thread counts are held to the
    // same bits and not merely to each other.
    const std::vector<GradStats> expected = blocks ? block_hist(index, rows, pairs) : naive_hist(index, rows, pairs);
    for (const int threads : {1, 2, 16}) {
      SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(c.layout) << ", n " << c.n << ", rows "
                                        << static_cast<int>(c.rows) << ", threads " << threads);
      EXPECT_TRUE(same_bits(build_with(threads, index, rows, pairs), expected));
    }
  }
}

// An index of one feature with its dense column gives the histogram and the
// rows' sums from one walk, bit for bit those of `build` and of the builders'
// `sum_rows`, for runs and lists at any thread count; other indexes get
// nothing, their histogram untouched.
TEST(CpuBackend, BuildWithSumsEqualsBuildAndSumRows) {
  const std::size_t n_rows = 20000;
  const data::GHistIndex one = dense_index(n_rows, 1, 256);
  ASSERT_TRUE(has_dense_columns(one));
  const std::vector<objective::GradPair> pairs = ragged_pairs(n_rows);
  // Covers a long run, a long list, a short list and no rows at all. The empty list must still
  // return a value, since an empty optional means that the index is unsuitable, not that there was
  // nothing to sum.
  for (const std::vector<std::uint32_t>& rows :
       {iota_rows(3, 15000), shuffled_rows(n_rows, 12000), shuffled_rows(n_rows, 500), iota_rows(0, 0)}) {
    const std::vector<GradStats> expected = naive_hist(one, rows, pairs);
    const GradStats sums = builder::sum_rows(pairs, rows);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << rows.size() << " rows, threads " << threads);
      std::vector<GradStats> hist(one.cuts.total_bins(), GradStats{7.0, -7.0});
      const std::optional<GradStats> walked =
          parallel::with_threads(threads, [&] { return CpuBackend().build_with_sums(one, rows, pairs, hist); });
      // Must stop the test here, because the lines below dereference the optional.
      ASSERT_TRUE(walked.has_value());
      EXPECT_TRUE(same_bits(hist, expected));
      // Wrapping each single sum in a span of length one lets `same_bits` compare it exactly, like
      // a histogram.
      EXPECT_TRUE(same_bits(std::span(&*walked, 1), std::span(&sums, 1)));
    }
  }
  // Each of the two refused indexes misses one condition: the first has a single feature but no
  // feature-major copy, the second has the copy but two features.
  data::GHistIndex row_major = dense_index(n_rows, 1, 256);
  row_major.feature_major.reset();
  const data::GHistIndex two = dense_index(n_rows, 2, 64);
  const std::vector<std::uint32_t> rows = iota_rows(0, 100);
  const data::GHistIndex* const others[] = {&row_major, &two};
  for (const data::GHistIndex* index : others) {
    std::vector<GradStats> hist(index->cuts.total_bins(), GradStats{7.0, -7.0});
    EXPECT_FALSE(CpuBackend().build_with_sums(*index, rows, pairs, hist).has_value());
    // The filler value is still there, so the refusal came before the histogram was cleared or
    // added to.
    EXPECT_EQ(hist[0].grad, 7.0);
  }
}

// A wide sparse index adds each block's partial through the block's entries;
// zero pairs (skipped bins) and the order of the blocks still give the
// bin-by-bin sums exactly.
TEST(CpuBackend, WideSparseBlocksGiveTheBlockSums) {
  // With 0.3% of 400 columns filled, a row has about 1.2 entries on average, so a block of rows
  // touches few of the more than 20,000 bins.
  const std::size_t n_rows = 30000;
  const data::GHistIndex wide = sparse_index(n_rows, 400, 64, 0.003);
  ASSERT_GT(wide.cuts.total_bins(), 20000u);
  std::vector<objective::GradPair> pairs = ragged_pairs(n_rows);
  // Every fifth row, 6,000 in all, contributes nothing, so some touched bins can hold a zero
  // partial sum.
  for (std::size_t i = 0; i < n_rows; i += 5) pairs[i] = {0.0f, 0.0f};
  for (const std::vector<std::uint32_t>& rows : {iota_rows(0, n_rows), shuffled_rows(n_rows, 20000)}) {
    const std::vector<GradStats> expected = block_hist(wide, rows, pairs);
    for (const int threads : {1, 2, 16}) {
      EXPECT_TRUE(same_bits(build_with(threads, wide, rows, pairs), expected)) << threads;
    }
  }
}

// Sparse rows that name far fewer bins than there are, over more bins than one
// range holds even on one thread: every range sums its blocks in block order
// (whatever the order of a row's columns), and a list of many rows with one
// beyond the pairs is refused.
TEST(CpuBackend, SparseBlocksSumEveryRangeInBlockOrder) {
  const std::size_t n_rows = 40000;
  const std::size_t n_columns = 1000;
  Rng rng(9);
  // The matrix is built by hand in CSR form: row r owns the entries from indptr[r] up to, but not
  // including, indptr[r + 1].
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Column 0, common and of eight values, puts many rows of a block into
    // one bin, where the order of combination shows; the others are rare.
    const std::size_t cells = 1 + rng.below(3);
    // `indptr.back()` is the start of the current row until the row is closed below, so the loop
    // runs until the row has `cells` entries of its own.
    while (indices.size() < indptr.back() + cells) {
      const auto column = static_cast<std::uint32_t>(1 + rng.below(n_columns - 1));
      // Searches only the current row's entries and draws again on a repeat, so that a row never
      // names a column twice.
      if (std::find(indices.begin() + static_cast<std::ptrdiff_t>(indptr.back()), indices.end(), column) !=
          indices.end()) {
        continue;
      }
      indices.push_back(column);
      values.push_back(rng.next_f32());
    }
    // Column 0 goes in after the row's other columns, all of which are 1 or higher, so every row
    // that has it is handed over out of column order.
    if (rng.below(3) == 0) {
      indices.push_back(0);
      values.push_back(static_cast<float>(rng.below(8)));
    }
    // Closes the row; it has to come after both kinds of entries, or column 0 would fall into the
    // next row.
    indptr.push_back(indices.size());
  }
  data::DMatrix matrix = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_columns);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 64);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  ASSERT_GT(index.cuts.total_bins(), 40000u);
  std::vector<objective::GradPair> pairs = ragged_pairs(n_rows);
  for (std::size_t i = 0; i < n_rows; i += 11) pairs[i] = {0.0f, 0.0f};
  for (const std::vector<std::uint32_t>& rows : {iota_rows(0, n_rows), shuffled_rows(n_rows, 30000)}) {
    const std::vector<GradStats> expected = block_hist(index, rows, pairs);
    // If both references had the same bits, a build that ignored the block order would pass
    // unnoticed.
    ASSERT_FALSE(same_bits(naive_hist(index, rows, pairs), expected));
    for (const int threads : {1, 2, 8}) {
      EXPECT_TRUE(same_bits(build_with(threads, index, rows, pairs), expected)) << threads;
      // Unlike the histogram in `build_with`, this one starts out as zeros, which is what
      // `build_onto_zeros` is given in place of filler to clear.
      std::vector<GradStats> zeroed(index.cuts.total_bins());
      parallel::with_threads(threads, [&] {
        CpuBackend().build_onto_zeros(index, rows, pairs, zeroed);
        return 0;
      });
      EXPECT_TRUE(same_bits(zeroed, expected)) << threads;
    }
  }
  // Rows 0 to 8999 against 8,999 pairs: only the very last id is out of range, and the list is
  // long enough for the row-block walk.
  const std::vector<std::uint32_t> beyond = iota_rows(0, 9000);
  const std::vector<objective::GradPair> short_pairs = ragged_pairs(8999);
  std::vector<GradStats> hist(index.cuts.total_bins());
  EXPECT_PRED2(contains, internal_error_of([&] { CpuBackend().build(index, beyond, short_pairs, hist); }),
               "row id outside");
}

// Nodes of two indexes of different widths built at once from many tasks draw
// their partial histograms from one shared pool; each still gets its block sums.
TEST(CpuBackend, ConcurrentBuildsShareThePartialPool) {
  const std::size_t n_rows = 30000;
  const data::GHistIndex narrow = sparse_index(n_rows, 20, 64, 0.5);
  const data::GHistIndex wide = sparse_index(n_rows, 400, 64, 0.003);
  const std::vector<objective::GradPair> pairs = ragged_pairs(n_rows);
  std::vector<std::vector<std::uint32_t>> lists;
  // The lengths go from 9,000 to 23,000 in steps of 2,000, all above the 8,192-row threshold, so
  // every build needs block partials.
  for (std::uint64_t seed = 0; seed < 8; ++seed) lists.push_back(shuffled_rows(n_rows, 9000 + 2000 * seed, seed));
  // Sized before the parallel loop so that each task touches only its own element and the outer
  // vector never reallocates under the others.
  std::vector<std::vector<GradStats>> built(2 * lists.size());
  parallel::with_threads(8, [&] {
    parallel::for_each_index(built.size(), 1, true, [&](std::size_t i) {
      // Each list is built twice, on the narrow index for even i and on the wide one for odd i: i
      // = 5 takes list 2 on the wide index.
      const data::GHistIndex& index = i % 2 == 0 ? narrow : wide;
      built[i].assign(index.cuts.total_bins(), GradStats{7.0, -7.0});
      CpuBackend().build(index, lists[i / 2], pairs, built[i]);
    });
    return 0;
  });
  for (std::size_t i = 0; i < built.size(); ++i) {
    const data::GHistIndex& index = i % 2 == 0 ? narrow : wide;
    EXPECT_TRUE(same_bits(built[i], block_hist(index, lists[i / 2], pairs))) << i;
  }
}

// Long runs are walked in chunks of rows that all feature groups share; the
// sums keep the row order.
TEST(CpuBackend, LongRunsKeepTheRowOrder) {
  const data::GHistIndex index = dense_index(150000, 5, 64);
  const std::vector<objective::GradPair> pairs = ragged_pairs(150000);
  // Starting at row 1 keeps list positions and row ids apart by one, so a walk that confuses them
  // reads the wrong pairs.
  const std::vector<std::uint32_t> rows = iota_rows(1, 140001);
  const std::vector<GradStats> expected = naive_hist(index, rows, pairs);
  for (const int threads : {1, 2, 8}) EXPECT_TRUE(same_bits(build_with(threads, index, rows, pairs), expected));
}

// The order-sensitive pairs make the two combinations differ; the check that
// they do keeps the test meaningful.
TEST(CpuBackend, GeneralListsUseRowBlocksOnlyOverLargeIndexes) {
  const std::vector<objective::GradPair> pairs = ragged_pairs(262145);
  // The two sizes lie on either side of the limit. It applies to the rows of the index, not to the
  // list, which has 9,000 rows both times; at exactly 262,144 rows the sums still follow list
  // order.
  for (const std::size_t n_rows : {std::size_t{262144}, std::size_t{262145}}) {
    const data::GHistIndex index = dense_index(n_rows, 1, 16);
    const std::vector<std::uint32_t> rows = shuffled_rows(n_rows, 9000);
    const std::vector<GradStats> sequential = naive_hist(index, rows, pairs);
    const std::vector<GradStats> blocked = block_hist(index, rows, pairs);
    ASSERT_FALSE(same_bits(sequential, blocked));
    const std::vector<GradStats> hist = build_with(4, index, rows, pairs);
    EXPECT_TRUE(same_bits(hist, n_rows > 262144 ? blocked : sequential)) << n_rows;
  }
}

// Rows and pairs are valid here, so the one extra bin is the only ground for refusal; a longer
// histogram is not accepted with its tail ignored.
TEST(CpuBackend, RefusesAHistogramOfTheWrongLength) {
  const data::GHistIndex index = dense_index(100, 3, 8);
  const std::vector<objective::GradPair> pairs = ragged_pairs(100);
  const std::vector<std::uint32_t> rows = iota_rows(0, 50);
  std::vector<GradStats> hist(index.cuts.total_bins() + 1);
  EXPECT_PRED2(contains, internal_error_of([&] { CpuBackend().build(index, rows, pairs, hist); }),
               "histogram length must equal the binned index's bin count");
}

TEST(CpuBackend, RefusesRowsBeyondThePairsOrTheIndex) {
  const data::GHistIndex dense = dense_index(100, 3, 8);
  const data::GHistIndex sparse = sparse_index(100, 3, 8, 0.3);
  const std::vector<objective::GradPair> pairs = ragged_pairs(100);
  const std::vector<objective::GradPair> short_pairs = ragged_pairs(60);
  // Row 100 is the first id past the 100 rows, and the jump from 1 to 100 makes this a general
  // list, while the next one is a run. Both forms of row list therefore have their bounds tested.
  const std::vector<std::uint32_t> beyond{1, 100};
  const std::vector<std::uint32_t> run = iota_rows(40, 30);  // rows 40..69, beyond the 60 pairs
  for (const data::GHistIndex* index : {&dense, &sparse}) {
    std::vector<GradStats> hist(index->cuts.total_bins());
    EXPECT_PRED2(contains, internal_error_of([&] { CpuBackend().build(*index, beyond, pairs, hist); }),
                 "row id outside");
    // These rows all exist in the index, so the refusal has to come from the length of the pairs
    // alone.
    EXPECT_PRED2(contains, internal_error_of([&] { CpuBackend().build(*index, run, short_pairs, hist); }),
                 "row id outside");
  }
}

// A run needs consecutive ids, so ascending order with a gap is not enough. One row counts as a
// run, and an empty list does not.
TEST(Walk, AscendingRuns) {
  const std::vector<std::uint32_t> run{3, 4, 5};
  const std::vector<std::uint32_t> descending{5, 4, 3};
  const std::vector<std::uint32_t> gap{3, 4, 6};
  const std::vector<std::uint32_t> single{7};
  EXPECT_TRUE(is_ascending_run(run));
  EXPECT_FALSE(is_ascending_run(descending));
  EXPECT_FALSE(is_ascending_run(gap));
  EXPECT_TRUE(is_ascending_run(single));
  EXPECT_FALSE(is_ascending_run({}));
}

TEST(Walk, ColumnOfTheFeatureMajorCopy) {
  const std::vector<std::uint16_t> ids{0, 1, 2, 10, 11, 12};  // two features of three rows
  // Feature 1 of three rows, rows 1 up to but not including 3: the ids start at 1 * 3 + 1 = 4 and
  // end before 1 * 3 + 3 = 6, giving 11 and 12.
  const auto column = walk::accumulate_columns::column(std::span<const std::uint16_t>(ids), 1, 3, 1, 3);
  EXPECT_EQ(std::vector<std::uint16_t>(column.begin(), column.end()), (std::vector<std::uint16_t>{11, 12}));
  EXPECT_PRED2(contains, internal_error_of([&] { walk::accumulate_columns::column(std::span(ids), 1, 3, 2, 4); }),
               "column rows outside the feature-major copy");
}

TEST(Walk, FeatureSlicesTileTheHistogram) {
  data::GHistIndex index = dense_index(50, 3, 4);
  std::vector<GradStats> hist(index.cuts.total_bins() * 2);
  // The last argument is the number of histogram elements per bin. `first_bin` stays in bins while
  // the slice itself is scaled: a feature starting at bin 4 gets its data from element 8.
  const auto slices = feature_slices(index, std::span(hist), 2);
  ASSERT_EQ(slices.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(slices[f].first_bin, index.cuts.ptrs[f]);
    EXPECT_EQ(slices[f].bins.data(), hist.data() + 2 * index.cuts.ptrs[f]);
    EXPECT_EQ(slices[f].bins.size(), 2 * (index.cuts.ptrs[f + 1] - index.cuts.ptrs[f]));
  }
  std::vector<GradStats> longer(index.cuts.total_bins() + 1);
  EXPECT_PRED2(contains, internal_error_of([&] { feature_slices(index, std::span(longer), 1); }),
               "feature bin ranges must cover the histogram");
  // Damages the index, so it has to stay the last step. The histogram is also twice too long for
  // one element per bin, so the expected message shows that the order of the ranges is checked
  // before the length.
  index.cuts.ptrs[0] = 1;
  EXPECT_PRED2(contains, internal_error_of([&] { feature_slices(index, std::span(hist), 1); }),
               "feature bin ranges must be contiguous and ordered");
}

TEST(Walk, ByFeaturesTakesOneToFourFeaturesPerTask) {
  const data::GHistIndex index = dense_index(200, 6, 8);
  const std::vector<objective::GradPair> pairs = ragged_pairs(200);
  const std::vector<std::uint32_t> rows = shuffled_rows(200, 150);
  std::vector<GradStats> hist(index.cuts.total_bins());
  const auto slices = feature_slices(index, std::span(hist), 1);
  // Six features split evenly into groups of one, two or three, while four leaves a short group of
  // two.
  for (const std::size_t per_task : {1, 2, 3, 4}) {
    // The slices are views into `hist`, so refilling it in place keeps them valid. The ones must
    // not show up in the sums, so the walk has to clear the bins itself.
    std::fill(hist.begin(), hist.end(), GradStats{1.0, 1.0});
    walk::by_features(index, slices, std::span<const std::uint32_t>(rows), pairs, per_task);
    EXPECT_TRUE(same_bits(hist, naive_hist(index, rows, pairs))) << per_task;
  }
  const auto five_per_task = [&] { walk::by_features(index, slices, walk::RowRange{0, 200}, pairs, 5); };
  EXPECT_PRED2(contains, internal_error_of(five_per_task),
               "internal error: entered unreachable code: callers pass one to four features");
}

TEST(Walk, FeatureRangesAddOnlyTheirOwnBinsInListOrder) {
  const std::size_t n = 300;
  const std::size_t features = 7;
  const std::vector<objective::GradPair> pairs = ragged_pairs(n);
  const std::vector<std::uint32_t> run = iota_rows(0, n);
  const std::vector<std::uint32_t> shuffled = shuffled_rows(n, 200);
  const struct {
    const char* name;
    data::GHistIndex index;
    bool ascending;
  } indexes[] = {
      {"dense", dense_index(n, features, 8), true},
      {"sparse", sparse_index(n, features, 8, 0.6), true},
      {"descending sparse", sparse_index(n, features, 8, 0.7, 5, true), false},
      {"marked rows", sparse_index(n, features, 8, 0.95, 6), true},
  };
  ASSERT_TRUE(indexes[3].index.marked_rows.has_value());
  // Consecutive ends give the half-open feature ranges [0, 1), [1, 3), [3, 4) and [4, 7), which
  // together cover every feature once.
  const std::size_t ends[] = {1, 3, 4, features};
  for (const auto& c : indexes) {
    for (const std::vector<std::uint32_t>* rows : {&run, &shuffled}) {
      // The flag passed to the walks below tells whether each row's bin ids ascend, so the
      // detector must agree with how the index was made.
      EXPECT_EQ(walk::row_ids_ascend(c.index, *rows), c.ascending) << c.name;
      const std::vector<GradStats> expected = naive_hist(c.index, *rows, pairs);
      std::vector<GradStats> hist(c.index.cuts.total_bins());
      std::size_t first = 0;
      for (const std::size_t end : ends) {
        // Adds onto the histogram without clearing it, which is why one histogram can be completed
        // range by range.
        walk::accumulate_features(c.index, *rows, pairs, hist, first, end, c.ascending);
        // Bins of the features walked so far are complete; the others untouched.
        const std::size_t done = c.index.cuts.ptrs[end];
        EXPECT_TRUE(same_bits(std::span(hist).first(done), std::span(expected).first(done))) << c.name << " " << end;
        for (std::size_t b = done; b < hist.size(); ++b)
          ASSERT_TRUE(hist[b].grad == 0.0 && hist[b].hess == 0.0) << c.name << " bin " << b;
        first = end;
      }
      // An unordered row scanned whole gives the same bins.
      if (c.ascending) {
        std::vector<GradStats> scanned(c.index.cuts.total_bins());
        // Features 2, 3 and 4 only, starting in the middle of the rows. Passing false for ordered
        // rows is valid and must give the same bits; the reverse, true for unordered rows, is not
        // tried.
        walk::accumulate_features(c.index, *rows, pairs, scanned, 2, 5, false);
        std::vector<GradStats> searched(c.index.cuts.total_bins());
        walk::accumulate_features(c.index, *rows, pairs, searched, 2, 5, true);
        EXPECT_TRUE(same_bits(scanned, searched)) << c.name;
      }
    }
  }
  // The range ends at 8 with only seven features, and all other arguments are valid.
  const data::GHistIndex& index = indexes[0].index;
  std::vector<GradStats> hist(index.cuts.total_bins());
  EXPECT_PRED2(contains, internal_error_of([&] {
                 walk::accumulate_features(index, run, pairs, hist, 3, features + 1, true);
               }),
               "feature range outside the binned index");
}

}  // namespace
}  // namespace lorvane::tree::hist
