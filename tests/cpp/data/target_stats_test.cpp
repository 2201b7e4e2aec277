/*
 * Checks the ordered target statistics encoder in three ways: exact refusal texts, statistics
 * worked out by hand, and a plain reimplementation compared bit for bit. Most fits start from
 * `small_matrix` or `random_matrix` and go through `encoder`; the result holds the encoded
 * training matrix and a fitted encoder that can rewrite new rows. `reference_fit` draws the same
 * shuffles from the same seed, so it has to consume the generator just as the encoder does, and
 * `expect_matches` compares the two. Exact comparison makes the order of additions and the form of
 * each formula part of what is tested.
 */
#include "data/target_stats.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "parallel.h"
#include "rng.h"
#include "thrown.h"

namespace lorvane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns the text of what `fn` throws. The tests compare it with "" where a call has to succeed,
// so one table can hold refusals and accepted inputs.
std::string error_of(const std::function<void()>& fn) { return thrown_text(fn); }

// Compares bit patterns instead of values: 0.0f and -0.0f differ here although == calls them
// equal, and two NaNs match if their payloads do.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Builds an encoder from the settings the tests vary. An empty `prior` asks for the mean of the
// labels, and the default seed and regression target suit tests that depend on neither.
OrderedTargetEncoder encoder(std::optional<double> prior, double prior_weight, std::size_t permutations,
                             std::uint64_t seed = 7, TargetKind target = TargetKind::Regression) {
  return OrderedTargetEncoderBuilder{prior, prior_weight, permutations, seed, target}.build();
}

// 6 × 3, dense with NaN missing; columns 0 and 2 categorical, column 1 numeric.
//   col 0: 3 3 1 3 1 7     col 2: 0 . 0 5 . 5
DMatrix small_matrix(std::vector<float> labels = {1, 2, 3, 4, 5, 10}) {
  // Row-major, so the cell of row r and column c is at r * 3 + c: row 3 is 3, 3.5, 5. The default
  // labels sum to 25.
  std::vector<float> cells = {3, 0.5f, 0, 3, 1.5f, kNaN, 1, 2.5f, 0, 3, 3.5f, 5, 1, 4.5f, kNaN, 7, 5.5f, 5};
  const std::vector<std::uint8_t> types = {1, 0, 1};
  return DMatrix::from_dense_vec(std::move(cells), 6, 3).with_label_matrix(labels, 1).with_feature_types(types);
}

// The ordered and fitted statistics written out plainly, one column and one
// pass at a time, with raw codes as map keys: what the encoder must reproduce
// bit for bit.
struct Reference {
  std::vector<std::vector<std::optional<float>>> encoded;  // [listed column][row], nullopt when missing
  std::vector<std::map<std::uint32_t, float>> stats;        // [listed column] code -> statistic
  float prior = 0.0f;
};

// Computes in double and narrows to float once per result, at the end. Codes are gathered first,
// then each pass shuffles the rows once and runs over every listed column, and last the full-data
// statistics are taken. Results are indexed by position in `columns`, not by matrix column.
Reference reference_fit(const DMatrix& m, const std::vector<std::size_t>& columns, std::span<const float> labels,
                        std::optional<double> given_prior, double w, std::size_t permutations, std::uint64_t seed) {
  const std::size_t n = m.n_rows();
  // Negative zero is the exact identity of floating-point addition: labels that are all -0.0 keep
  // their sign, where a start at 0.0 would give +0.0. The prior is compared by bits, so the sign
  // counts.
  double p = -0.0;
  // Adds in row order, which fixes the rounding, and takes every label, including those of rows
  // whose listed cells are missing.
  for (float y : labels) p += y;
  p = given_prior ? *given_prior : p / static_cast<double>(n);
  // With no earlier rows, s = 0 and c = 0, so the weight of `p` is w / w = 1 and the result is the
  // prior itself. This is why w has to be positive: zero would give 0 / 0 here.
  auto stat = [&](double s, double c) { return (w / (c + w)) * p + s / (c + w); };
  std::vector<std::vector<std::optional<std::uint32_t>>> codes(columns.size());
  for (std::size_t s = 0; s < columns.size(); ++s)
    for (std::size_t r = 0; r < n; ++r) {
      // A missing cell stays nullopt instead of becoming a code, because `category_code` turns NaN
      // into 0, which is also the code of a real category.
      const std::optional<float> v = m.get(r, columns[s]);
      codes[s].push_back(v ? std::optional<std::uint32_t>(category_code(*v)) : std::nullopt);
    }
  // One sum per listed column and row over all passes, kept in double so that narrowing happens
  // once, after averaging.
  std::vector<std::vector<double>> accumulators(columns.size(), std::vector<double>(n, 0.0));
  Rng rng(seed);
  std::vector<std::size_t> permutation(n);
  std::iota(permutation.begin(), permutation.end(), std::size_t{0});
  for (std::size_t pass = 0; pass < permutations; ++pass) {
    // Shuffles the order left by the previous pass, without going back to 0..n-1, and one shuffle
    // serves all listed columns. Resetting the order or shuffling per column would change the
    // encodings.
    rng.shuffle(std::span<std::size_t>(permutation));
    for (std::size_t s = 0; s < columns.size(); ++s) {
      // Starts empty for each pass and column, so the first row met of any category gets the prior
      // in every pass.
      std::map<std::uint32_t, std::pair<double, double>> running;
      for (std::size_t r : permutation) {
        if (!codes[s][r]) continue;
        // operator[] creates an unseen category with sum 0 and count 0, which the formula needs
        // for its first row.
        auto& [sum, count] = running[*codes[s][r]];
        // Read before the update below, so a row's own label does not enter its encoding. With
        // prior 2, weight 1 and labels 1, 2, 4 met in that order, the three rows get 2, then 0.5 *
        // 2 + 1 / 2 = 1.5, then (1 / 3) * 2 + 3 / 3, about 1.667.
        accumulators[s][r] += stat(sum, count);
        sum += labels[r];
        count += 1;
      }
    }
  }
  Reference ref;
  ref.prior = static_cast<float>(p);
  for (std::size_t s = 0; s < columns.size(); ++s) {
    ref.encoded.emplace_back(n);
    // Sums over all rows in ascending order, not in shuffled order. These statistics do include
    // each row's own label, since they are meant for encoding new data.
    std::map<std::uint32_t, std::pair<double, double>> full;
    for (std::size_t r = 0; r < n; ++r) {
      if (!codes[s][r]) continue;
      // Multiplies by the reciprocal instead of dividing. For 3 permutations 1.0 / 3 is inexact,
      // so the two forms can round differently, and the comparison is by bits.
      ref.encoded[s][r] = static_cast<float>(accumulators[s][r] * (1.0 / static_cast<double>(permutations)));
      auto& [sum, count] = full[*codes[s][r]];
      sum += labels[r];
      count += 1;
    }
    ref.stats.emplace_back();
    // The map iterates by ascending code, the order in which `expect_matches` walks the fitted
    // categories.
    for (const auto& [code, sc] : full) ref.stats[s][code] = static_cast<float>(stat(sc.first, sc.second));
  }
  return ref;
}

// Compares a fit with the reference, the fitted tables first and then every row of each listed
// column. An ASSERT in here leaves just this helper; the calling test goes on with its next
// combination.
void expect_matches(const TargetStatsFit& fit, const DMatrix& source, const std::vector<std::size_t>& columns,
                    const Reference& ref) {
  ASSERT_EQ(fit.encoded.n_rows(), source.n_rows());
  EXPECT_TRUE(same_bits(fit.fitted.prior, ref.prior));
  EXPECT_EQ(fit.fitted.n_features, source.n_cols());
  ASSERT_EQ(fit.fitted.columns.size(), columns.size());
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const ColumnEncoding& encoding = fit.fitted.columns[s];
    EXPECT_EQ(encoding.column, columns[s]);
    // Has to be fatal: the loop below indexes `categories` by the number of reference codes and
    // would run past the end of a shorter vector.
    ASSERT_EQ(encoding.categories.size(), ref.stats[s].size());
    std::size_t k = 0;
    // Since the map yields ascending codes, this also checks that the fitted categories are sorted
    // and free of duplicates.
    for (const auto& [code, stat] : ref.stats[s]) {
      EXPECT_EQ(encoding.categories[k], code);
      EXPECT_TRUE(same_bits(encoding.stats[k], stat)) << "column " << columns[s] << " code " << code;
      ++k;
    }
    for (std::size_t r = 0; r < source.n_rows(); ++r) {
      const std::optional<float> got = fit.encoded.get(r, columns[s]);
      // Presence has to agree before the values are read; after this, `got` implies that the
      // reference holds a value too.
      ASSERT_EQ(got.has_value(), ref.encoded[s][r].has_value()) << r;
      if (got) {
        EXPECT_TRUE(same_bits(*got, *ref.encoded[s][r])) << "column " << columns[s] << " row " << r;
      }
    }
  }
}

// Random categorical data: `n` rows, 4 columns (0 and 3 categorical, 2
// categorical with large codes, 1 numeric), about 1 cell in 7 missing.
DMatrix random_matrix(std::size_t n, bool csr, std::uint64_t seed) {
  // Fills the dense and the CSR form from the same draws, so for one seed both layouts hold the
  // same cells and labels and `csr` picks the storage alone.
  Rng rng(seed);
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values, dense(n * 4, kNaN), labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      // Skipping leaves NaN in the dense form and no entry at all in the CSR form, the two ways of
      // being missing that the encoder has to treat alike.
      if (rng.below(7) == 0) continue;
      // Column 2 takes codes from 0 to 400000000 in steps of 100000000. Each is a float without
      // rounding, so the codes stay distinct and exact despite their size.
      float v = c == 1   ? static_cast<float>(rng.next_f64())
                : c == 2 ? static_cast<float>(rng.below(5) * 100000000ULL)
                         : static_cast<float>(rng.below(c == 0 ? 12 : 300));
      dense[r * 4 + c] = v;
      indices.push_back(c);
      values.push_back(v);
    }
    indptr.push_back(values.size());
    labels[r] = static_cast<float>(rng.next_f64() * 10.0 - 3.0);
  }
  const std::vector<std::uint8_t> types = {1, 0, 1, 1};
  DMatrix m = csr ? DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), 4)
                  : DMatrix::from_dense_vec(std::move(dense), n, 4);
  // Column 3 is marked categorical too, so tests can list it or leave it out to see an unlisted
  // categorical column pass through.
  return std::move(m).with_label_matrix(labels, 1).with_feature_types(types);
}

// Fractions are cut towards zero, and NaN and the small negative value give 0. 4294967040 is 2^32
// - 256, the largest float below 2^32 and so the largest that fits the code type; from 2^32 on the
// result is `kMissingCode`.
TEST(CategoryCode, Conversion) {
  const std::pair<float, std::uint32_t> cases[] = {
      {-0.5f, 0},       {-0.0f, 0}, {2.9f, 2}, {kNaN, 0}, {4294967040.0f, 4294967040u}, {4294967296.0f, kMissingCode},
      {1e30f, kMissingCode}};
  for (const auto& [value, code] : cases) EXPECT_EQ(category_code(value), code) << value;
}

// Rows with two bad settings pin the order of the checks: a zero weight is reported before zero
// permutations, and a NaN prior before zero permutations.
TEST(OrderedTargetEncoder, BuildRefusals) {
  struct Case {
    std::optional<double> prior;
    double prior_weight;
    std::size_t permutations;
    const char* message;
  };
  // The large prior lies just above the largest float and would round back to it in a cast, so the
  // range has to be checked on the double. The last row, with the lowest float itself as prior and
  // a tiny positive weight, is accepted.
  const Case cases[] = {
      {std::nullopt, 0.0, 0, "invalid parameter `prior_weight`: must be > 0, got 0"},
      {std::nullopt, -1.0, 1, "invalid parameter `prior_weight`: must be > 0, got -1"},
      {std::nullopt, std::numeric_limits<double>::infinity(), 1, "invalid parameter `prior_weight`: must be > 0, got inf"},
      {std::numeric_limits<double>::quiet_NaN(), 1.0, 0,
       "invalid parameter `prior`: must be finite and within the f32 range, got NaN"},
      {3.4028234663852890e38, 1.0, 1,
       "invalid parameter `prior`: must be finite and within the f32 range, got "
       "340282346638528900000000000000000000000"},
      {0.5, 1.0, 0, "invalid parameter `permutations`: must be >= 1, got 0"},
      {-3.4028234663852886e38, 1e-300, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { OrderedTargetEncoderBuilder{c.prior, c.prior_weight, c.permutations, 0}.build(); }),
              c.message);
  }
}

TEST(OrderedTargetEncoder, FitRefusalsInOrder) {
  const OrderedTargetEncoder regression = encoder(0.0, 1.0, 1);
  const OrderedTargetEncoder binary = encoder(0.0, 1.0, 1, 7, TargetKind::Binary);
  const DMatrix m = small_matrix();
  struct Case {
    std::vector<std::size_t> columns;
    const char* message;
  };
  const Case cases[] = {
      {{}, "invalid parameter `columns`: name at least one categorical column to encode"},
      {{1}, "invalid parameter `columns`: column 1 is not categorical; mark it with with_feature_types"},
      {{0, 2, 0}, "invalid parameter `columns`: column 0 is listed twice"},
      {{3}, "feature index 3 out of bounds (num_features = 3)"},
      // Checked in list order.
      {{2, 1, 9}, "invalid parameter `columns`: column 1 is not categorical; mark it with with_feature_types"},
      {{9, 1}, "feature index 9 out of bounds (num_features = 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { regression.fit_transform(m, c.columns); }), c.message);

  const std::vector<std::size_t> zero = {0};
  const std::string binary_message =
      "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)";
  // The labels 1 to 10 are not binary and the column list is empty; the label error is the one
  // reported, so labels are checked before columns.
  EXPECT_EQ(error_of([&] { binary.fit_transform(m, std::vector<std::size_t>{}); }), binary_message);
  const std::vector<float> nan_labels = {0, 1, 0, 1, kNaN, 0};
  EXPECT_EQ(error_of([&] { binary.fit_labels(m, zero, nan_labels); }), binary_message);
  const std::vector<float> zero_one = {0, 1, 0, 1, 1, 0};
  // Succeeds although the matrix carries labels 1 to 10: `fit_labels` judges the labels passed to
  // it, not those of the matrix.
  EXPECT_EQ(error_of([&] { binary.fit_labels(m, zero, zero_one); }), "");

  const DMatrix unlabelled = DMatrix::from_dense_vec({1, 2}, 2, 1).with_feature_types(std::vector<std::uint8_t>{1});
  EXPECT_EQ(error_of([&] { regression.fit_transform(unlabelled, zero); }),
            "invalid labels: ordered target statistics need labels");
  const DMatrix two_targets = DMatrix::from_dense_vec({1, 2}, 2, 1)
                                  .with_label_matrix(std::vector<float>{1, 2, 3, 4}, 2)
                                  .with_feature_types(std::vector<std::uint8_t>{1});
  EXPECT_EQ(error_of([&] { regression.fit_transform(two_targets, zero); }),
            "invalid labels: ordered target statistics need exactly one label per row; pass the per-row target "
            "separately");
  EXPECT_EQ(error_of([&] { regression.fit_labels(m, zero, std::vector<float>(5, 1.0f)); }),
            "dimension mismatch: target statistics labels (expected 6, got 5)");
}

TEST(OrderedTargetEncoder, OnePermutationByHand) {
  // Prior 2, weight 1. Column 0: category 3 on rows 0, 1, 3 (labels 1, 2, 4),
  // category 1 on rows 2, 4 (labels 3, 5), category 7 on row 5 (label 10).
  const DMatrix m = small_matrix();
  const std::vector<std::size_t> columns = {0};
  const TargetStatsFit fit = encoder(2.0, 1.0, 1, 11).fit_transform(m, columns);

  // Replays the single shuffle of the fit: same seed, same starting order and no other draw before
  // it. Any extra draw inside the encoder would break this match.
  Rng rng(11);
  std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
  rng.shuffle(std::span<std::size_t>(order));
  std::map<float, std::pair<double, double>> running;  // category -> (sum, count) so far
  const float column0[] = {3, 3, 1, 3, 1, 7};
  const float labels[] = {1, 2, 3, 4, 5, 10};
  for (const std::size_t r : order) {
    auto& [sum, count] = running[column0[r]];
    const double expected = (1.0 / (count + 1.0)) * 2.0 + sum / (count + 1.0);
    EXPECT_EQ(*fit.encoded.get(r, 0), static_cast<float>(expected)) << "row " << r;
    sum += labels[r];
    count += 1;
  }
  // Row 5 is the only row of category 7: the prior in the ordered encoding,
  // and S = 10, C = 1 in the fitted one.
  EXPECT_EQ(*fit.encoded.get(5, 0), 2.0f);
  // The categories come out sorted by code, not in the order 3, 1, 7 in which the rows first show
  // them.
  EXPECT_EQ(fit.fitted.columns[0].categories, (std::vector<std::uint32_t>{1, 3, 7}));
  // Category 1 has S = 3 + 5 = 8 and C = 2. Category 3 has S = 7 and C = 3, so 2 / 4 + 7 / 4 =
  // 2.25. Category 7 gives 2 / 2 + 10 / 2 = 6.
  EXPECT_EQ(fit.fitted.columns[0].stats,
            (std::vector<float>{static_cast<float>((1.0 / 3.0) * 2.0 + 8.0 / 3.0), 2.25f, 6.0f}));
  // Encoded columns become numeric; the others keep their bytes and cells.
  EXPECT_EQ(std::vector<std::uint8_t>(fit.encoded.feature_types().begin(), fit.encoded.feature_types().end()),
            (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(*fit.encoded.get(3, 2), 5.0f);
  EXPECT_EQ(*fit.encoded.get(3, 1), 3.5f);
  EXPECT_EQ(fit.encoded.labels(), m.labels());
}

TEST(OrderedTargetEncoder, StatisticFormulaAndRounding) {
  // (w / (C + w))·p + S / (C + w), in that form: for these values the other
  // arrangement, (S + w·p) / (C + w), rounds to a different float.
  const std::vector<float> labels = {0.3f, 3.0f, 0.5f};
  const DMatrix m = DMatrix::from_dense_vec({4, 4, 4}, 3, 1).with_label_matrix(labels, 1).with_feature_types(
      std::vector<std::uint8_t>{1});
  const TargetStatsFit fit = encoder(2.2, 10.0, 1).fit_transform(m, std::vector<std::size_t>{0});
  // Each float label is widened before adding, and the additions run in row order. Adding in
  // float, or starting from the literal 0.3, would give another sum.
  const double sum = (double{0.3f} + double{3.0f}) + double{0.5f};
  const float expected = static_cast<float>((10.0 / 13.0) * 2.2 + sum / 13.0);
  // Guards the test itself: if both arrangements rounded to the same float, the check below could
  // not tell which one the encoder uses.
  ASSERT_NE(expected, static_cast<float>((sum + 10.0 * 2.2) / 13.0));
  EXPECT_EQ(fit.fitted.columns[0].stats, std::vector<float>{expected});
  EXPECT_EQ(fit.fitted.prior, 2.2f);
}

TEST(OrderedTargetEncoder, MatchesPlainReference) {
  // Dense and CSR, absent and given prior, one to three permutations (the same
  // seed makes pass 1 of every fit the same shuffle), large and small codes.
  const std::vector<std::size_t> columns = {3, 0, 2};
  // The columns are listed out of order, so the fitted encodings have to follow the list and not
  // the matrix.
  for (const bool csr : {false, true}) {
    const DMatrix m = random_matrix(500, csr, csr ? 1 : 2);
    for (const std::size_t permutations : {1, 2, 3}) {
      for (const std::optional<double> prior : {std::optional<double>(), std::optional<double>(-1.25)}) {
        const TargetStatsFit fit = encoder(prior, 2.5, permutations, 99).fit_transform(m, columns);
        const Reference ref = reference_fit(m, columns, *m.labels(), prior, 2.5, permutations, 99);
        SCOPED_TRACE(testing::Message() << "csr " << csr << " permutations " << permutations);
        expect_matches(fit, m, columns, ref);
      }
    }
  }
}

TEST(OrderedTargetEncoder, PriorIsThePlainMeanOfAllRows) {
  // Rows 1 and 4 have column 2 missing; their labels still count.
  const DMatrix m = small_matrix();
  const TargetStatsFit fit = encoder(std::nullopt, 1.0, 1).fit_transform(m, std::vector<std::size_t>{2});
  // All six labels give 25 / 6, about 4.17. The four rows that have column 2 would give 18 / 4 =
  // 4.5 instead.
  EXPECT_EQ(fit.fitted.prior, static_cast<float>(25.0 / 6.0));
}

TEST(OrderedTargetEncoder, MissingCellsAndMarkers) {
  // Marker -999 in a listed and an unlisted column; column 2 is all missing.
  const std::vector<float> cells = {1, -999, -999, -999, 2, -999, 1, 3, -999};
  const std::vector<std::uint8_t> types = {1, 0, 1};
  const DMatrix m = DMatrix::from_dense_with_missing(cells, 3, 3, -999.0f)
                        .with_label_matrix(std::vector<float>{1, 2, 3}, 1)
                        .with_feature_types(types);
  const std::vector<std::size_t> columns = {0, 2};
  const TargetStatsFit fit = encoder(0.5, 1.0, 2).fit_transform(m, columns);
  // The output marks missing cells with NaN, so every -999 has to be rewritten, also in column 1,
  // which is not encoded. One left behind would read as a present value.
  EXPECT_TRUE(std::isnan(fit.encoded.missing()));
  const std::vector<float>& out = fit.encoded.dense()->values;
  // Cell i is row i / 3, column i % 3. Cell 1 is the marker in the numeric column; the others lie
  // in the two listed ones.
  for (const std::size_t i : {1, 2, 3, 5, 8}) EXPECT_TRUE(std::isnan(out[i])) << i;
  EXPECT_EQ(out[4], 2.0f);
  EXPECT_EQ(out[7], 3.0f);
  EXPECT_TRUE(fit.fitted.columns[1].categories.empty());
  EXPECT_TRUE(fit.fitted.columns[1].stats.empty());

  // transform: a present cell of the column without categories, and an unseen
  // category, take the prior; missing cells stay NaN.
  const std::vector<float> fresh = {1, 8, 4, -999, 8, -999};
  const DMatrix next = DMatrix::from_dense_with_missing(fresh, 2, 3, -999.0f).with_feature_types(types);
  const DMatrix encoded = fit.fitted.transform(next);
  const std::vector<float>& values = encoded.dense()->values;
  // Category 1 sits on rows 0 and 2 with labels 1 and 3, so its statistic is (1 / 3) * 0.5 + 4 / 3
  // = 1.5.
  EXPECT_EQ(values[0], fit.fitted.columns[0].stats[0]);
  EXPECT_EQ(values[1], 8.0f);
  EXPECT_EQ(values[2], 0.5f);
  EXPECT_TRUE(std::isnan(values[3]));
  EXPECT_EQ(values[4], 8.0f);
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_TRUE(std::isnan(encoded.missing()));
  EXPECT_EQ(encoded.feature_types()[0], 0);
  EXPECT_EQ(encoded.feature_types()[2], 0);
}

TEST(FittedTargetEncoder, TransformAndEncode) {
  const DMatrix m = random_matrix(300, true, 5);
  const std::vector<std::size_t> columns = {2, 0};
  const TargetStatsFit fit = encoder(std::nullopt, 1.0, 1).fit_transform(m, columns);
  const FittedTargetEncoder& fitted = fit.fitted;

  // New CSR rows: a seen code, an unseen code, a cell left out, a numeric cell.
  const std::vector<std::uint8_t> types = {1, 0, 1, 1};
  // Encodings follow the order of `columns`, so `columns[1]` describes matrix column 0.
  const std::uint32_t seen = fitted.columns[1].categories.front();
  // Row 0 lists its cells as columns 2, 1, 0, so their order is not ascending. Row 1 holds column
  // 3 alone, which leaves its column 0 missing.
  const DMatrix next =
      DMatrix::from_csr({0, 3, 4}, {2, 1, 0, 3}, {123.0f, 0.25f, static_cast<float>(seen), 5.0f}, 4)
          .with_feature_types(types);
  const DMatrix encoded = fitted.transform(next);
  EXPECT_EQ(*encoded.get(0, 0), *fitted.encode(0, seen));
  EXPECT_EQ(*encoded.get(0, 0), fitted.columns[1].stats.front());
  EXPECT_EQ(*encoded.get(0, 2), fitted.prior);  // 123 never occurs in column 2
  EXPECT_EQ(*encoded.get(0, 1), 0.25f);
  EXPECT_FALSE(encoded.get(1, 0).has_value());
  EXPECT_EQ(encoded.feature_types()[3], 1);  // categorical but not encoded

  // Two different answers: a column that was not encoded has no value at all, while an unseen code
  // in an encoded column gets the prior.
  EXPECT_FALSE(fitted.encode(3, 0).has_value());
  EXPECT_EQ(fitted.encode(2, 123), fitted.prior);

  // Training rows re-encoded with the fitted statistics: every code maps to
  // its statistic.
  const DMatrix again = fitted.transform(m);
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    const std::optional<float> v = m.get(r, 2);
    if (v) {
      EXPECT_EQ(*again.get(r, 2), *fitted.encode(2, category_code(*v)));
    }
  }

  // This matrix also lacks categorical types; the count is reported, so it is checked first.
  EXPECT_EQ(error_of([&] { fitted.transform(DMatrix::from_dense_vec({1, 2, 3}, 1, 3)); }),
            "dimension mismatch: target encoder feature count (expected 4, got 3)");
  const std::vector<std::uint8_t> numeric_two = {1, 0, 0, 1};
  EXPECT_EQ(error_of([&] { fitted.transform(DMatrix::from_dense_vec({1, 2, 3, 4}, 1, 4).with_feature_types(numeric_two)); }),
            "invalid parameter `columns`: column 2 is not categorical; mark it with with_feature_types");
}

TEST(OrderedTargetEncoder, StatisticsOutsideF32) {
  const DMatrix m = small_matrix();
  const std::vector<std::size_t> zero = {0};
  const std::string message = "invalid parameter `prior`: target statistics round outside the f32 range";
  // Row 5 alone in category 7: its ordered encoding is the prior, its fitted
  // statistic is infinite.
  EXPECT_EQ(error_of([&] { encoder(0.0, 1.0, 1).fit_labels(m, zero, std::vector<float>{1, 2, 3, 4, 5, kInf}); }),
            message);
  // A NaN label with a mean prior: even a column without categories must not
  // hand out a NaN prior.
  const DMatrix all_missing = DMatrix::from_dense_vec({kNaN, kNaN}, 2, 1).with_feature_types(std::vector<std::uint8_t>{1});
  EXPECT_EQ(error_of([&] { encoder(std::nullopt, 1.0, 1).fit_labels(all_missing, zero, std::vector<float>{kNaN, 1}); }),
            message);
  // Large finite labels stay in range: the statistic is a weighted mean.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(error_of([&] { encoder(big, 1.0, 3).fit_labels(m, zero, std::vector<float>(6, big)); }), "");
}

TEST(OrderedTargetEncoder, IndependentOfThreadCount) {
  // Enough rows for several row chunks of the gathering and rewriting loops.
  const DMatrix m = random_matrix(40000, false, 3);
  const std::vector<std::size_t> columns = {0, 2, 3};
  const OrderedTargetEncoder enc = encoder(std::nullopt, 3.0, 2, 5);
  // The single-threaded fit is the yardstick. Both runs share one encoder and seed, so the
  // shuffles agree and just the splitting of work differs.
  const TargetStatsFit one = parallel::with_threads(1, [&] { return enc.fit_transform(m, columns); });
  const TargetStatsFit many = parallel::with_threads(8, [&] { return enc.fit_transform(m, columns); });
  const std::vector<float>& a = one.encoded.dense()->values;
  const std::vector<float>& b = many.encoded.dense()->values;
  ASSERT_EQ(a.size(), b.size());
  // Present cells have to agree in every bit; for missing cells any NaN will do, whatever its
  // payload.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_bits(a[i], b[i]) || (std::isnan(a[i]) && std::isnan(b[i]))) << i;
  for (std::size_t s = 0; s < columns.size(); ++s) {
    EXPECT_EQ(one.fitted.columns[s].categories, many.fitted.columns[s].categories);
    EXPECT_EQ(one.fitted.columns[s].stats, many.fitted.columns[s].stats);
  }
}

}  // namespace
}  // namespace lorvane::data
