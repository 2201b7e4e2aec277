#include "tree/builder/partition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "tree/builder/growth_fixture.h"
#include "tree/hist/cpu.h"

namespace lorvane::tree::builder {
namespace {

using testing::all_rows;
using testing::Binned;

// The expected side of a row, decided from its raw value and the cuts.
bool reference_left(const Binned& data, std::uint32_t row, const SplitRule& rule, std::uint32_t feature,
                    bool default_left) {
  const std::optional<float> value = data.matrix.get(row, feature);
  if (!value) return default_left;
  const std::uint32_t bin = data.index.cuts.bin_of(feature, *value);
  if (rule.is_categorical()) {
    const std::uint32_t id = category_id(data.index.cuts.values[bin]);
    const auto& listed = rule.categories();
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  }
  const Threshold& t = rule.threshold();
  return t.kind == Threshold::Kind::Bin && bin <= t.bin;
}

PartitionedRows reference(const Binned& data, const std::vector<std::uint32_t>& rows, const SplitRule& rule,
                          std::uint32_t feature, bool default_left) {
  PartitionedRows out;
  for (const std::uint32_t r : rows) {
    (reference_left(data, r, rule, feature, default_left) ? out.left : out.right).push_back(r);
  }
  return out;
}

// The same index with 32-bit ids (missing markers widened to all ones).
data::GHistIndex widened(const data::GHistIndex& index) {
  auto widen = [](const data::BinIds& ids, bool marked) {
    std::vector<std::uint32_t> wide(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      wide[i] = marked && ids[i] == ids.marker() ? 0xFFFFFFFFu : ids[i];
    }
    return data::BinIds(std::move(wide));
  };
  data::GHistIndex copy;
  copy.bins = widen(index.bins, false);
  if (index.feature_major) {
    const bool marked = index.feature_major->kind == data::FeatureMajorBins::Kind::Marked;
    copy.feature_major = data::FeatureMajorBins{index.feature_major->kind, widen(index.feature_major->bins, marked)};
  }
  copy.row_ptr = index.row_ptr;
  copy.cuts = index.cuts;
  copy.n_rows = index.n_rows;
  copy.n_features = index.n_features;
  copy.dense = index.dense;
  return copy;
}

Binned without_feature_major(const Binned& data) {
  Binned copy = testing::bin(data.matrix.clone());
  copy.index.feature_major.reset();
  return copy;
}

// Every layout of the index (dense or sparse, with or without the
// feature-major copy, 16- or 32-bit ids) routes every rule as the raw values do.
TEST(PartitionRows, EveryLayoutRoutesAsTheValues) {
  const Binned dense = testing::random_dense(700, 3, 11);
  const Binned missing = testing::random_dense(700, 3, 12, 0.2);
  const Binned sparse = testing::as_sparse(missing);
  ASSERT_EQ(dense.index.feature_major->kind, data::FeatureMajorBins::Kind::Full);
  ASSERT_EQ(missing.index.feature_major->kind, data::FeatureMajorBins::Kind::Marked);
  std::vector<const Binned*> layouts{&dense, &missing, &sparse};
  const Binned dense_rows = without_feature_major(dense);
  const Binned sparse_rows = without_feature_major(sparse);
  layouts.push_back(&dense_rows);
  layouts.push_back(&sparse_rows);

  std::vector<std::uint32_t> rows = all_rows(700);
  Rng(5).shuffle(std::span(rows));
  rows.resize(500);
  for (const Binned* data : layouts) {
    for (const bool wide : {false, true}) {
      const data::GHistIndex wide_index = widened(data->index);
      const data::GHistIndex& index = wide ? wide_index : data->index;
      for (std::uint32_t feature = 0; feature < 3; ++feature) {
        const std::uint32_t first = index.cuts.ptrs[feature];
        const std::uint32_t last = index.cuts.ptrs[feature + 1] - 1;
        for (const SplitRule& rule : {SplitRule::Numeric(Threshold::Bin(first)),
                                      SplitRule::Numeric(Threshold::Bin((first + last) / 2)),
                                      SplitRule::Numeric(Threshold::Bin(last)),
                                      SplitRule::Numeric(Threshold::MissingOnly())}) {
          for (const bool default_left : {false, true}) {
            const PartitionedRows got = partition_rows(index, rows, rule, feature, default_left);
            const PartitionedRows want = reference(*data, rows, rule, feature, default_left);
            ASSERT_EQ(got.left, want.left) << "feature " << feature << " wide " << wide;
            ASSERT_EQ(got.right, want.right);
          }
        }
      }
    }
  }
}

TEST(PartitionRows, MissingOnlyOnADenseCopySendsEveryRowRight) {
  const Binned data = testing::random_dense(100, 2, 3);
  const std::vector<std::uint32_t> rows = all_rows(100);
  const PartitionedRows split =
      partition_rows(data.index, rows, SplitRule::Numeric(Threshold::MissingOnly()), 1, /*default_left=*/true);
  EXPECT_TRUE(split.left.empty());
  EXPECT_EQ(split.right, rows);
}

// Bin(b): bin b goes left and bin b + 1 right; a row with entries only for
// other features is missing.
TEST(PartitionRows, BinBoundaryAndRowsMissingTheFeature) {
  // Rows 0..3: feature 0 = 0, 1, 2, absent; feature 1 present everywhere.
  const Binned data = testing::bin(data::DMatrix::from_csr({0, 2, 4, 6, 7}, {0, 1, 0, 1, 0, 1, 1},
                                                           {0.0f, 5.0f, 1.0f, 5.0f, 2.0f, 5.0f, 5.0f}, 2));
  ASSERT_FALSE(data.index.dense);
  const std::uint32_t bin_of_one = data.index.cuts.bin_of(0, 1.0f);
  for (const bool copy : {true, false}) {
    const Binned variant = copy ? testing::bin(data.matrix.clone()) : without_feature_major(data);
    for (const bool default_left : {false, true}) {
      const PartitionedRows split =
          partition_rows(variant.index, all_rows(4), SplitRule::Numeric(Threshold::Bin(bin_of_one)), 0, default_left);
      const std::vector<std::uint32_t> left = default_left ? std::vector<std::uint32_t>{0, 1, 3}
                                                           : std::vector<std::uint32_t>{0, 1};
      const std::vector<std::uint32_t> right = default_left ? std::vector<std::uint32_t>{2}
                                                            : std::vector<std::uint32_t>{2, 3};
      EXPECT_EQ(split.left, left);
      EXPECT_EQ(split.right, right);
    }
  }
}

TEST(PartitionRows, EmptyListGivesTwoEmptyLists) {
  const Binned data = testing::random_dense(10, 2, 3);
  const PartitionedRows split = partition_rows(data.index, {}, SplitRule::Numeric(Threshold::Bin(0)), 0, true);
  EXPECT_TRUE(split.left.empty());
  EXPECT_TRUE(split.right.empty());
}

// Chunked partitions of 32,768 rows and more equal one pass, whatever the pool.
TEST(PartitionRows, ParallelChunksEqualOnePass) {
  for (const std::size_t n : {std::size_t{32767}, std::size_t{32768}, std::size_t{70001}}) {
    const Binned data = testing::random_dense(n, 2, 21, 0.1);
    std::vector<std::uint32_t> rows = all_rows(n);
    Rng(8).shuffle(std::span(rows));
    const SplitRule rule = SplitRule::Numeric(Threshold::Bin(data.index.cuts.ptrs[1] + 20));
    const PartitionedRows serial =
        parallel::with_threads(1, [&] { return partition_rows(data.index, rows, rule, 1, true); });
    const PartitionedRows chunked =
        parallel::with_threads(4, [&] { return partition_rows(data.index, rows, rule, 1, true); });
    EXPECT_EQ(chunked.left, serial.left);
    EXPECT_EQ(chunked.right, serial.right);
    EXPECT_EQ(serial.left.size() + serial.right.size(), n);
    EXPECT_EQ(serial.left, reference(data, rows, rule, 1, true).left);
  }
}

// Chunked categorical partitions of a marked feature-major copy (16- and
// 32-bit ids) equal one pass and the raw values, whichever side is larger and
// when whole chunks go to one side: the category of a row follows its block of
// 20,000 rows in the first feature and is scattered in the second. Scratch
// lists taken from a pool hold what earlier partitions left in them (and are
// longer than asked for) without showing in the result.
TEST(PartitionRows, ParallelCategoricalChunksEqualOnePass) {
  constexpr std::size_t kRows = 70001;
  Rng rng(31);
  std::vector<float> values(kRows * 2);
  for (std::size_t r = 0; r < kRows; ++r) {
    values[2 * r] = rng.next_f64() < 0.02 ? NAN : static_cast<float>(r / 20000);
    values[2 * r + 1] = rng.next_f64() < 0.02 ? NAN : static_cast<float>(rng.below(300));
  }
  const std::uint8_t types[] = {1, 1};
  const Binned data =
      testing::bin(data::DMatrix::from_dense_vec(std::move(values), kRows, 2).with_feature_types(types));
  ASSERT_TRUE(data.index.feature_major && data.index.feature_major->kind == data::FeatureMajorBins::Kind::Marked);
  const data::GHistIndex wide = widened(data.index);
  std::vector<std::uint32_t> shuffled = all_rows(kRows);
  Rng(9).shuffle(std::span(shuffled));
  std::vector<std::uint32_t> listed_many(250);
  for (std::uint32_t c = 0; c < 250; ++c) listed_many[c] = c;
  struct Case {
    std::uint32_t feature;
    std::vector<std::uint32_t> listed;
    const char* what;
  };
  const Case cases[] = {{0, {1}, "one block left, the smaller side"},
                        {0, {0, 2, 3}, "three blocks left, the larger side"},
                        {0, {}, "nothing listed"},
                        {1, {7, 8, 200}, "scattered, few left"},
                        {1, listed_many, "scattered, most left"}};
  const std::vector<std::uint32_t> ascending = all_rows(kRows);
  const std::vector<std::uint32_t>* const lists[] = {&shuffled, &ascending};
  HistogramPool pool;
  // Scratch that is neither empty nor clear.
  pool.give_rows(std::vector<std::uint32_t>(3 * kRows, 0xDEADBEEFu));
  pool.give_rows(std::vector<std::uint32_t>(kRows / 2, 7u));
  for (const data::GHistIndex* index : {&data.index, &wide}) {
    for (const std::vector<std::uint32_t>* list : lists) {
      for (const Case& c : cases) {
        for (const bool default_left : {false, true}) {
          const SplitRule rule = SplitRule::Categorical(c.listed);
          const PartitionedRows serial = parallel::with_threads(
              1, [&] { return partition_rows(*index, *list, rule, c.feature, default_left); });
          const PartitionedRows chunked = parallel::with_threads(
              4, [&] { return partition_rows(*index, *list, rule, c.feature, default_left); });
          const PartitionedRows want = reference(data, *list, rule, c.feature, default_left);
          ASSERT_EQ(serial.left, want.left) << c.what;
          ASSERT_EQ(serial.right, want.right) << c.what;
          ASSERT_EQ(chunked.left, want.left) << c.what;
          ASSERT_EQ(chunked.right, want.right) << c.what;
          for (const int threads : {1, 4}) {
            const PartitionedRows pooled = parallel::with_threads(
                threads, [&] { return partition_rows(*index, *list, rule, c.feature, default_left, &pool); });
            ASSERT_EQ(pooled.left, want.left) << c.what << ", pooled scratch, threads " << threads;
            ASSERT_EQ(pooled.right, want.right) << c.what << ", pooled scratch, threads " << threads;
            // A node of a fifth of the rows next, in the lists just written.
            const std::vector<std::uint32_t> part(list->begin(), list->begin() + kRows / 5);
            const PartitionedRows small = parallel::with_threads(
                threads, [&] { return partition_rows(*index, part, rule, c.feature, default_left, &pool); });
            const PartitionedRows small_want = reference(data, part, rule, c.feature, default_left);
            ASSERT_EQ(small.left, small_want.left) << c.what << ", pooled scratch, threads " << threads;
            ASSERT_EQ(small.right, small_want.right) << c.what << ", pooled scratch, threads " << threads;
          }
        }
      }
    }
  }
}

// A row's side as the row-major cells give it: its first cell of the feature,
// or `default_left` without one.
bool row_walk_left(const data::GHistIndex& index, std::uint32_t row, std::uint32_t feature, bool default_left,
                   const std::function<bool(std::uint32_t)>& goes_left) {
  const std::uint32_t first = index.cuts.ptrs[feature];
  const std::uint32_t end = index.cuts.ptrs[feature + 1];
  for (std::uint64_t k = index.row_ptr[row]; k < index.row_ptr[row + 1]; ++k) {
    if (index.bins[k] >= first && index.bins[k] < end) return goes_left(index.bins[k]);
  }
  return default_left;
}

// Large nodes of sparse rows (no feature-major copy) are routed through the
// feature's column; rows holding a feature twice go by their first cell, and
// the result is the row walk's for every rule and pool size.
TEST(PartitionRows, LargeSparseNodesRouteAsTheirFirstCells) {
  constexpr std::size_t kRows = 6000;
  Rng rng(17);
  std::vector<float> values(kRows * 3);
  const float kinds[] = {0, 1, 2, 3};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool categorical = i % 3 == 2;
    values[i] = rng.next_f64() < 0.6 ? NAN : categorical ? kinds[rng.below(4)] : static_cast<float>(rng.below(40));
  }
  const std::uint8_t types[] = {0, 0, 1};
  const Binned source =
      testing::as_sparse(testing::bin(data::DMatrix::from_dense_vec(std::move(values), kRows, 3).with_feature_types(types)));
  // The same cells, with every seventh row given a second cell of feature 1
  // after its others.
  const data::GHistIndex& from = source.index;
  data::GHistIndex index;
  std::vector<std::uint32_t> ids;
  index.row_ptr.push_back(0);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::uint64_t k = from.row_ptr[r]; k < from.row_ptr[r + 1]; ++k) ids.push_back(from.bins[k]);
    if (r % 7 == 0) ids.push_back(from.cuts.ptrs[1] + static_cast<std::uint32_t>(r % 3));
    index.row_ptr.push_back(ids.size());
  }
  index.bins = data::BinIds(std::move(ids));
  index.cuts = from.cuts;
  index.n_rows = kRows;
  index.n_features = 3;
  index.dense = false;

  std::vector<std::uint32_t> rows = all_rows(kRows);
  Rng(6).shuffle(std::span(rows));
  const std::vector<std::uint32_t> node(rows.begin(), rows.begin() + 4500);
  auto expected = [&](const std::vector<std::uint32_t>& list, std::uint32_t feature, bool default_left,
                      const std::function<bool(std::uint32_t)>& goes_left) {
    PartitionedRows want;
    for (const std::uint32_t r : list) {
      (row_walk_left(index, r, feature, default_left, goes_left) ? want.left : want.right).push_back(r);
    }
    return want;
  };
  for (const int threads : {1, 4}) {
    for (std::uint32_t feature = 0; feature < 2; ++feature) {
      const std::uint32_t first = index.cuts.ptrs[feature];
      for (const std::uint32_t limit : {first, first + 1, first + 5, index.cuts.ptrs[feature + 1]}) {
        const SplitRule rule =
            SplitRule::Numeric(limit == first ? Threshold::MissingOnly() : Threshold::Bin(limit - 1));
        for (const bool default_left : {false, true}) {
          const PartitionedRows got = parallel::with_threads(
              threads, [&] { return partition_rows(index, node, rule, feature, default_left); });
          const PartitionedRows want =
              expected(node, feature, default_left, [&](std::uint32_t id) { return id < limit; });
          ASSERT_EQ(got.left, want.left) << "feature " << feature << " limit " << limit;
          ASSERT_EQ(got.right, want.right);
        }
      }
    }
    const std::vector<std::uint32_t> listed{0, 3};
    const PartitionedRows got =
        parallel::with_threads(threads, [&] { return partition_categorical(index, rows, 2, true, listed); });
    const PartitionedRows want = expected(rows, 2, true, [&](std::uint32_t id) {
      const std::uint32_t category = category_id(index.cuts.values[id]);
      return category == 0 || category == 3;
    });
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.right, want.right);
  }
}

// Nodes of sparse rows that hold many cells each, too small for the side
// table, are routed by stepping along the feature's column: ascending lists,
// descending and shuffled ones, a row listed twice and a node that holds every
// row of a rare feature all go as their first cells say, for every rule.
TEST(PartitionRows, SmallSparseNodesRouteAsTheirFirstCells) {
  constexpr std::size_t kRows = 6000;
  constexpr std::size_t kCols = 40;
  Rng rng(23);
  std::vector<float> values(kRows * kCols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Feature 7 is rare; the others are present in about half of the rows.
    const double present = i % kCols == 7 ? 0.02 : 0.5;
    values[i] = rng.next_f64() < present ? static_cast<float>(rng.below(30)) : NAN;
  }
  const Binned source = testing::as_sparse(testing::bin(data::DMatrix::from_dense_vec(std::move(values), kRows, kCols)));
  // The same cells, with every fifth row given a second cell of feature 3
  // after its others.
  const data::GHistIndex& from = source.index;
  data::GHistIndex index;
  std::vector<std::uint32_t> ids;
  index.row_ptr.push_back(0);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::uint64_t k = from.row_ptr[r]; k < from.row_ptr[r + 1]; ++k) ids.push_back(from.bins[k]);
    if (r % 5 == 0) ids.push_back(from.cuts.ptrs[3] + static_cast<std::uint32_t>(r % 4));
    index.row_ptr.push_back(ids.size());
  }
  index.bins = data::BinIds(std::move(ids));
  index.cuts = from.cuts;
  index.n_rows = kRows;
  index.n_features = kCols;
  index.dense = false;

  std::vector<std::uint32_t> shuffled = all_rows(kRows);
  Rng(8).shuffle(std::span(shuffled));
  std::vector<std::uint32_t> ascending(shuffled.begin(), shuffled.begin() + 2000);
  std::sort(ascending.begin(), ascending.end());
  const std::vector<std::uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::uint32_t> repeated(ascending.begin(), ascending.begin() + 600);
  repeated.insert(repeated.begin() + 300, repeated[299]);
  std::vector<std::uint32_t> rare;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    if (row_walk_left(index, r, 7, false, [](std::uint32_t) { return true; }) || r % 9 == 0) rare.push_back(r);
  }
  const struct {
    const char* name;
    std::vector<std::uint32_t> rows;
  } nodes[] = {{"ascending", ascending},
               {"descending", descending},
               {"shuffled", std::vector<std::uint32_t>(shuffled.begin(), shuffled.begin() + 1500)},
               {"a row twice", repeated},
               {"rows of a rare feature", rare},
               {"from the last rows", std::vector<std::uint32_t>(ascending.end() - 400, ascending.end())}};
  for (const auto& node : nodes) {
    for (const std::uint32_t feature : {3u, 7u, 20u}) {
      const std::uint32_t first = index.cuts.ptrs[feature];
      for (const std::uint32_t limit : {first, first + 1, first + 9, index.cuts.ptrs[feature + 1]}) {
        const SplitRule rule = SplitRule::Numeric(limit == first ? Threshold::MissingOnly() : Threshold::Bin(limit - 1));
        for (const bool default_left : {false, true}) {
          PartitionedRows want;
          for (const std::uint32_t r : node.rows) {
            const bool left = row_walk_left(index, r, feature, default_left, [&](std::uint32_t id) { return id < limit; });
            (left ? want.left : want.right).push_back(r);
          }
          const PartitionedRows got = partition_rows(index, node.rows, rule, feature, default_left);
          ASSERT_EQ(got.left, want.left) << node.name << " feature " << feature << " limit " << limit;
          ASSERT_EQ(got.right, want.right) << node.name << " feature " << feature << " limit " << limit;
        }
      }
    }
  }
}

TEST(PartitionCategorical, ListedCategoriesGoLeft) {
  // Feature 0 holds categories 1, 3, 7 and some missing cells; feature 1 is numeric.
  std::vector<float> values;
  const float categories[] = {1.0f, 3.0f, 7.0f, NAN};
  for (int r = 0; r < 40; ++r) {
    values.push_back(categories[r % 4]);
    values.push_back(static_cast<float>(r));
  }
  const std::uint8_t types[] = {1, 0};
  const Binned data =
      testing::bin(data::DMatrix::from_dense_vec(std::move(values), 40, 2).with_feature_types(types));
  const Binned no_copy = without_feature_major(data);
  const std::vector<std::uint32_t> rows = all_rows(40);
  struct Case {
    std::vector<std::uint32_t> listed;
    const char* what;
  };
  const Case cases[] = {{{3}, "one"},
                        {{7, 1, 7}, "unordered with a repeat"},
                        {{}, "empty list"},
                        {{5, 100}, "categories not among the cuts"},
                        {{3, 1, 7}, "all"},
                        {{1, 7}, "ascending"},
                        {{1, 1, 3}, "ascending with a repeat"},
                        {{0, 3, 5, 7, 9}, "ascending, some not among the cuts"},
                        {{8, 9}, "ascending, beyond every cut"},
                        {{0}, "below every cut"}};
  for (const Binned* variant : {&data, &no_copy}) {
    for (const Case& c : cases) {
      for (const bool default_left : {false, true}) {
        const PartitionedRows got = partition_categorical(variant->index, rows, 0, default_left, c.listed);
        const PartitionedRows want = reference(*variant, rows, SplitRule::Categorical(c.listed), 0, default_left);
        EXPECT_EQ(got.left, want.left) << c.what;
        EXPECT_EQ(got.right, want.right) << c.what;
        // The dispatch through a categorical rule is the same routine.
        EXPECT_EQ(partition_rows(variant->index, rows, SplitRule::Categorical(c.listed), 0, default_left).left,
                  got.left);
      }
    }
  }
}

// A backend that remembers which rows it was asked for.
class RecordingBackend final : public hist::HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const override {
    built.assign(rows.begin(), rows.end());
    ++calls;
    cpu.build(index, rows, gpairs, hist);
  }
  void prepare(const data::GHistIndex&, std::span<const objective::GradPair>) override {}

  hist::CpuBackend cpu;
  mutable std::vector<std::uint32_t> built;
  mutable int calls = 0;
};

TEST(ChildHistograms, BuildsTheSmallerChildAndSubtractsExactly) {
  const Binned data = testing::random_dense(300, 3, 31);
  std::vector<objective::GradPair> pairs(300);
  Rng rng(2);
  for (auto& p : pairs) p = {static_cast<float>(rng.next_f64() * 1e4 - 5e3) * 1e-3f, rng.next_f32()};
  const std::size_t n_bins = data.index.cuts.total_bins();
  const std::vector<std::uint32_t> rows = all_rows(300);
  std::vector<GradStats> parent(n_bins);
  hist::CpuBackend().build(data.index, rows, pairs, parent);

  struct Case {
    std::size_t n_left;
    bool builds_left;
  };
  for (const Case c : {Case{100, true}, Case{150, true}, Case{220, false}}) {
    const std::vector<std::uint32_t> left(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.n_left));
    const std::vector<std::uint32_t> right(rows.begin() + static_cast<std::ptrdiff_t>(c.n_left), rows.end());
    RecordingBackend backend;
    const ChildHistograms children = child_histograms(backend, data.index, pairs, left, right, parent);
    EXPECT_EQ(backend.calls, 1);
    EXPECT_EQ(backend.built, c.builds_left ? left : right);
    std::vector<GradStats> built(n_bins);
    hist::CpuBackend().build(data.index, c.builds_left ? left : right, pairs, built);
    const std::vector<GradStats>& got_built = c.builds_left ? children.left : children.right;
    const std::vector<GradStats>& got_derived = c.builds_left ? children.right : children.left;
    EXPECT_EQ(got_built, built);
    for (std::size_t b = 0; b < n_bins; ++b) {
      EXPECT_EQ(got_derived[b].grad, parent[b].grad - built[b].grad);
      EXPECT_EQ(got_derived[b].hess, parent[b].hess - built[b].hess);
    }
  }
}

// Sparse rows over many bins: a small child is subtracted over the bins its
// rows name, a larger one over every bin, in parallel chunks when the pool has
// threads; both give the bin-by-bin difference exactly.
TEST(ChildHistograms, SparseSubtractionEqualsTheFullPass) {
  const Binned data = testing::as_sparse(testing::random_dense(2000, 1100, 41, 0.9));
  const std::size_t n_bins = data.index.cuts.total_bins();
  ASSERT_GT(n_bins, std::size_t{65536});
  std::vector<objective::GradPair> pairs(2000);
  Rng rng(3);
  for (auto& p : pairs) p = {static_cast<float>(rng.next_f64() - 0.5), rng.next_f32()};
  std::vector<std::uint32_t> rows = all_rows(2000);
  Rng(4).shuffle(std::span(rows));
  std::vector<GradStats> parent(n_bins);
  hist::CpuBackend().build(data.index, rows, pairs, parent);
  for (const std::size_t n_small : {std::size_t{0}, std::size_t{40}, std::size_t{900}}) {
    const std::vector<std::uint32_t> small(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_small));
    const std::vector<std::uint32_t> large(rows.begin() + static_cast<std::ptrdiff_t>(n_small), rows.end());
    std::vector<GradStats> built(n_bins);
    hist::CpuBackend().build(data.index, small, pairs, built);
    for (const int threads : {1, 4}) {
      const ChildHistograms children = parallel::with_threads(threads, [&] {
        return child_histograms(hist::CpuBackend(), data.index, pairs, large, small, parent);
      });
      ASSERT_EQ(children.right, built);
      ASSERT_EQ(children.left.size(), n_bins);
      // A child naming few bins comes with their marks: every bin holding
      // anything is marked.
      ASSERT_FALSE(children.built_left);
      ASSERT_EQ(children.built_marks.empty(), n_small == 900);
      for (std::size_t b = 0; b < n_bins && !children.built_marks.empty(); ++b) {
        const bool marked = (children.built_marks[b / 64] >> (b % 64)) & 1;
        ASSERT_TRUE(marked || (built[b].grad == 0.0 && built[b].hess == 0.0)) << "bin " << b;
      }
      for (std::size_t b = 0; b < n_bins; ++b) {
        const double grad = parent[b].grad - built[b].grad;
        const double hess = parent[b].hess - built[b].hess;
        ASSERT_EQ(std::memcmp(&children.left[b].grad, &grad, sizeof grad), 0) << n_small << " rows, bin " << b;
        ASSERT_EQ(std::memcmp(&children.left[b].hess, &hess, sizeof hess), 0) << n_small << " rows, bin " << b;
      }
    }
  }
}

// Children built through a pool along a chain of splits: a child built into a
// pooled buffer (all zeros, or stale and cleared) equals its fresh build, the
// support a parent hands down covers every bin either child holds, and a
// histogram given back with its support comes out of the pool all zero bytes.
TEST(ChildHistograms, SupportsHandedDownKeepPooledBuffersZero) {
  static const GradStats kZeroStats{};
  const Binned data = testing::as_sparse(testing::random_dense(2000, 1100, 43, 0.9));
  const std::size_t n_bins = data.index.cuts.total_bins();
  std::vector<objective::GradPair> pairs(2000);
  Rng rng(5);
  for (auto& p : pairs) p = {static_cast<float>(rng.next_f64() - 0.5), rng.next_f32()};
  std::vector<std::uint32_t> rows = all_rows(2000);
  Rng(6).shuffle(std::span(rows));
  auto fresh = [&](std::span<const std::uint32_t> listed) {
    std::vector<GradStats> hist(n_bins);
    hist::CpuBackend().build(data.index, listed, pairs, hist);
    return hist;
  };
  auto covers = [&](const std::vector<std::uint64_t>& support, const std::vector<GradStats>& hist) {
    if (support.size() * 64 < n_bins) return false;
    for (std::size_t b = 0; b < n_bins; ++b) {
      const bool marked = (support[b / 64] >> (b % 64)) & 1;
      if (!marked && std::memcmp(&hist[b], &kZeroStats, sizeof(GradStats)) != 0) return false;
    }
    return true;
  };
  auto all_zero_bytes = [](const std::vector<GradStats>& hist) {
    return std::all_of(hist.begin(), hist.end(),
                       [](const GradStats& b) { return std::memcmp(&b, &kZeroStats, sizeof b) == 0; });
  };

  for (const int threads : {1, 4}) {
    parallel::with_threads(threads, [&] {
      HistogramPool pool;
      // A stale buffer first: the root's children are built into it.
      std::vector<GradStats> stale(n_bins, GradStats{1.5, -2.0});
      pool.give(std::move(stale));
      const std::span<const std::uint32_t> all(rows);
      const std::span<const std::uint32_t> small = all.first(60);
      const std::span<const std::uint32_t> large = all.subspan(60);
      ChildHistograms level1 = child_histograms(hist::CpuBackend(), data.index, pairs, small, large, fresh(all), &pool);
      ASSERT_TRUE(level1.built_left);
      ASSERT_EQ(level1.left, fresh(small));
      ASSERT_FALSE(level1.built_marks.empty());
      ASSERT_TRUE(level1.sibling_marks.empty());
      ASSERT_TRUE(covers(level1.built_marks, level1.left));

      // The small child splits again with its support: both grandchildren lie
      // in it. Its right part is the larger and gets the parent's buffer.
      const std::span<const std::uint32_t> left = small.first(20);
      const std::span<const std::uint32_t> right = small.subspan(20);
      const std::vector<std::uint64_t> support = level1.built_marks;
      ChildHistograms level2 = child_histograms(hist::CpuBackend(), data.index, pairs, left, right,
                                                std::move(level1.left), &pool, support);
      ASSERT_EQ(level2.left, fresh(left));
      ASSERT_EQ(level2.sibling_marks, support);
      ASSERT_TRUE(covers(level2.built_marks, level2.left));
      ASSERT_TRUE(covers(level2.sibling_marks, level2.right));

      // Given back with their supports, both come out all zeros; then the
      // stale-free pool hands a zeroed buffer to the next build.
      pool.give(std::move(level2.left), level2.built_marks);
      pool.give(std::move(level2.right), level2.sibling_marks);
      for (int k = 0; k < 2; ++k) {
        bool zeroed = false;
        std::vector<GradStats> taken = pool.take_zeroed(n_bins, zeroed);
        ASSERT_TRUE(zeroed);
        ASSERT_TRUE(all_zero_bytes(taken));
        pool.give(std::move(taken), std::vector<std::uint64_t>((n_bins + 63) / 64, 0));
      }
      const std::span<const std::uint32_t> next = large.first(300);
      const ChildHistograms level3 = child_histograms(hist::CpuBackend(), data.index, pairs, next,
                                                      large.subspan(300), level1.right, &pool);
      ASSERT_EQ(level3.left, fresh(next));
    });
  }
}

// In an index of one feature, the children's histograms cut from the parent's
// by bins equal, bit for bit, those of the row path: partition, build the
// smaller child, subtract. Numeric thresholds at the ends and inside, the
// missing-only threshold and categorical sets, over a shuffled row list.
TEST(ChildrenByBins, EqualTheRowPathBitForBit) {
  const std::size_t n = 3000;
  const Binned numeric = testing::random_dense(n, 1, 61, 0.0, 50);
  std::vector<float> values(n);
  Rng draw(62);
  for (float& v : values) v = static_cast<float>(draw.below(9));
  const std::uint8_t types[] = {1};
  const Binned categorical =
      testing::bin(data::DMatrix::from_dense_vec(std::move(values), n, 1).with_feature_types(types));
  std::vector<objective::GradPair> pairs(n);
  for (auto& p : pairs) p = {static_cast<float>(draw.next_f64() * 2.0 - 1.0), draw.next_f32()};
  std::vector<std::uint32_t> rows = all_rows(n);
  Rng(63).shuffle(std::span(rows));
  rows.resize(n - 100);

  const std::size_t last = numeric.index.cuts.total_bins() - 1;
  struct Case {
    const Binned* data;
    SplitRule rule;
  };
  const Case cases[] = {
      {&numeric, SplitRule::Numeric(Threshold::Bin(0))},    {&numeric, SplitRule::Numeric(Threshold::Bin(20))},
      {&numeric, SplitRule::Numeric(Threshold::Bin(last))}, {&numeric, SplitRule::Numeric(Threshold::MissingOnly())},
      {&categorical, SplitRule::Categorical({4})},          {&categorical, SplitRule::Categorical({8, 0, 3, 8})},
      {&categorical, SplitRule::Categorical({})},
  };
  auto same_bits = [](const std::vector<GradStats>& a, const std::vector<GradStats>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GradStats)) == 0;
  };
  for (const Case& c : cases) {
    const data::GHistIndex& index = c.data->index;
    ASSERT_TRUE(hist::CpuBackend().sums_in_list_order(index));
    std::vector<GradStats> parent(index.cuts.total_bins());
    hist::CpuBackend().build(index, rows, pairs, parent);
    const PartitionedRows parts = partition_rows(index, rows, c.rule, 0, false);
    const ChildHistograms want = child_histograms(hist::CpuBackend(), index, pairs, parts.left, parts.right, parent);
    const ChildHistograms got = children_by_bins(index, c.rule, 0, parent);
    EXPECT_TRUE(same_bits(got.left, want.left));
    EXPECT_TRUE(same_bits(got.right, want.right));
  }
}

TEST(ChildHistograms, ZeroBinsGiveEmptyHistograms) {
  data::GHistIndex index;  // no features, no bins
  RecordingBackend backend;
  const ChildHistograms children = child_histograms(backend, index, {}, {}, {}, {});
  EXPECT_TRUE(children.left.empty());
  EXPECT_TRUE(children.right.empty());
}

}  // namespace
}  // namespace lorvane::tree::builder
