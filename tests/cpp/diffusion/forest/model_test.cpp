/*
 * Exercises the forest model from both ends: table rows are encoded into doubles, sampled doubles
 * are decoded back into floats, and whole models are fitted and validated. The encoding and
 * decoding tests build their columns by hand, so they train no trees. The validation test shares
 * one small fitted model, copies it for each case and damages a single part of the copy. Refusals
 * are compared mostly as complete messages, so rewording an error in the library breaks these
 * tests.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diffusion/forest/model.h"
#include "thrown.h"

namespace lorvane::diffusion::forest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the first and last entries as the column's minimum and maximum, so the list must be
// non-empty and in ascending order. Calling front() on an empty vector is undefined.
Column categorical(std::vector<double> categories) {
  return Column{ColumnKind::Categorical, categories.front(), categories.back(), categories};
}

// The end times are compared exactly, not within a tolerance. The last index is n_t - 1, so 50
// levels reach 1.0 at index 49, and two levels are the fewest that have both ends.
TEST(ForestNoiseLevels, EndsAndRefusal) {
  const NoiseLevels two = NoiseLevels::try_from(2);
  EXPECT_EQ(two.time(0), 0.001);
  EXPECT_EQ(two.time(1), 1.0);
  EXPECT_EQ(NoiseLevels::try_from(50).time(49), 1.0);
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [] { NoiseLevels::try_from(1); }),
            "invalid parameter `n_t`: needs at least 2 noise levels, got 1");
}

TEST(ForestEncoding, CategoricalDummiesAgainstTheFirstCategory) {
  // A column with k categories takes k - 1 encoded cells. The three columns here therefore need 2
  // + 1 + 0 = 3 cells, which is the size of the output buffer below.
  const std::vector<Column> columns = {categorical({1, 2, 3}), Column{ColumnKind::Integer, 0, 9, {}},
                                       categorical({7})};
  const struct {
    float category;
    // Category 1 is the reference and gives two zeros. Category 4 is not in the list and encodes
    // the same way, so the two cannot be told apart afterwards.
    std::vector<double> expected;
  } cases[] = {{2, {1, 0}}, {3, {0, 1}}, {1, {0, 0}}, {4, {0, 0}}};
  for (const auto& c : cases) {
    // The buffer starts at -5 so that a dummy the encoder left unwritten would not pass for a
    // zero.
    std::vector<double> out(3, -5.0);
    const std::vector<float> row = {c.category, 4.0F, 7.0F};
    encode_row(columns, row, out);
    EXPECT_EQ(out[0], c.expected[0]) << c.category;
    EXPECT_EQ(out[1], c.expected[1]) << c.category;
    EXPECT_EQ(out[2], 4.0);
  }
  std::vector<double> out(3, 0.0);
  // A missing category must turn both of its dummies into NaN; zeros would read as the first
  // category. The lone category 7 still contributes no cell.
  const std::vector<float> missing = {std::nanf(""), std::nanf(""), 7.0F};
  encode_row(columns, missing, out);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
}

TEST(ForestEncoding, DescribeSortsMergesSignedZerosAndRefusesEmptyColumns) {
  // Two columns: categorical and continuous, row-major.
  const std::vector<double> table = {0.0, 5.0, -0.0, kNaN, 2.0, -1.0, 0.0, 3.0};
  // Read down the columns, the table holds 0, -0, 2, 0 for the categorical one and 5, NaN, -1, 3
  // for the continuous one, whose range must ignore the NaN.
  const std::vector<ColumnKind> kinds = {ColumnKind::Categorical, ColumnKind::Continuous};
  const std::vector<Column> columns = describe_columns(table, 2, kinds);
  ASSERT_EQ(columns[0].categories.size(), 2U);
  EXPECT_TRUE(std::signbit(columns[0].categories[0]));  // -0.0 sorts first and stands for both zeros
  EXPECT_EQ(columns[0].categories[1], 2.0);
  EXPECT_EQ(columns[1].min, -1.0);
  EXPECT_EQ(columns[1].max, 5.0);
  EXPECT_TRUE(columns[1].categories.empty());
  // The second column is NaN in both rows. The message counts columns from zero, hence column 1.
  const std::vector<double> empty_second = {1.0, kNaN, 2.0, kNaN};
  EXPECT_EQ(thrown_display(ErrorKind::InvalidData, [&] { describe_columns(empty_second, 2, kinds); }),
            "invalid data: column 1 has no observed value");
}

ForestModel decoding_model() {
  ForestModel model;
  // The encoded width is 2 + 1 + 1 + 0 = 4, which matches the four scales. The decoded width is
  // also 4, but for another reason: the single category has an output and no encoded cell.
  model.columns = {categorical({10, 20, 30}), Column{ColumnKind::Integer, -5, 5, {}},
                   Column{ColumnKind::Continuous, -1, 1, {}}, categorical({4})};
  // Dummies and values pass through unchanged: (v + 1) · 2 · 0.5 - 1 = v.
  model.scales = std::vector<Scale>(4, Scale{-1.0, 2.0});
  return model;
}

TEST(ForestDecoding, CategoriesRoundingAndClamps) {
  const ForestModel model = decoding_model();
  const std::vector<double> encoded = {
      0.5, 0.5, 2.5, 0.3,   // no dummy above 0.5: first category; 2.5 rounds to 2
      0.9, 0.9, 3.5, -7.0,  // equal maxima: the earlier dummy; 3.5 rounds to 4; clamped to -1
      0.2, 0.7, 99, kNaN,   // second dummy; clamped to 5; NaN becomes the minimum
  };
  std::vector<float> out(12, 0.0F);
  model.decode_rows(encoded, out);
  // Both halves go to the even neighbour, so 2.5 gives 2 where rounding away from zero would give
  // 3. The 4 that ends each row is the lone category, restored without reading any encoded value.
  const std::vector<float> expected = {10, 2, 0.3F, 4, 20, 4, -1, 4, 30, 5, -1, 4};
  EXPECT_EQ(out, expected);
}

TEST(ForestDecoding, ValuesBeyondFloatsDiverge) {
  ForestModel model = decoding_model();
  // With the usual maximum of 1 the value 1e300 would be clamped. A NaN maximum lets it through,
  // and it lies far beyond the largest float, about 3.4e38.
  model.columns[2].max = kNaN;
  std::vector<float> out(4, 0.0F);
  const std::vector<double> encoded = {0, 0, 0, 1e300};
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [&] { model.decode_rows(encoded, out); }),
            "invalid parameter `n_t`: sampling diverged to non-finite values");
}

TEST(ForestMethodJson, FormsAndRefusals) {
  // A method without fields may be a bare string or an object holding null, and fields may be
  // given by position. The writer uses just one form for each: the bare string, or an object with
  // named fields.
  EXPECT_EQ(forest_method_from_json("\"flow\""), ForestMethod::flow());
  EXPECT_EQ(forest_method_from_json("{\"flow\": null}"), ForestMethod::flow());
  EXPECT_EQ(forest_method_from_json("{\"diffusion\": [0.1, 8.0]}"), ForestMethod::diffusion(0.1, 8.0));
  EXPECT_EQ(forest_method_to_json(ForestMethod::diffusion(0.1, 8.0)),
            "{\"diffusion\":{\"beta_min\":0.1,\"beta_max\":8.0}}");
  EXPECT_EQ(forest_method_to_json(ForestMethod::flow()), "\"flow\"");
  // An empty text stands for no exception, so these inputs need only fail somehow; the exact
  // wording is checked for the missing field alone.
  for (const char* bad : {"\"diffusion\"", "{\"diffusion\": {\"beta_min\": 0.1}}", "\"score\""}) {
    EXPECT_NE(thrown_text([&] { forest_method_from_json(bad); }), "") << bad;
  }
  EXPECT_NE(thrown_text([] { forest_method_from_json("{\"diffusion\": {\"beta_min\": 0.1}}"); }).find(
                "missing field `beta_max`"),
            std::string::npos);
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [] { ForestMethod::diffusion(0.0, 8.0).validate(); }),
            "invalid parameter `method`: must be > 0, got 0");
}

TEST(ForestMetadata, FirstRefusedPieceAndLabelColumns) {
  // Builds a fresh 2 × 2 matrix for each use, so metadata attached in one check cannot leak into
  // the next.
  const auto matrix = [] { return data::DMatrix::from_dense_vec({1, 2, 3, 4}, 2, 2); };
  const std::vector<float> two = {1, 1};
  // The matrix carries both a base margin and weights, and the message must name the weights.
  EXPECT_EQ(thrown_display(ErrorKind::InvalidData,
                           [&] { refuse_metadata(matrix().with_base_margin(two).with_weights(two)); }),
            "invalid weights: forest models do not support instance weights");
  // A label matrix with one column is accepted. There is no expectation here because an exception
  // would fail the test by itself.
  refuse_metadata(matrix().with_label_matrix(two, 1));
  const std::vector<float> four = {1, 1, 1, 1};
  EXPECT_EQ(thrown_display(ErrorKind::InvalidData, [&] { refuse_metadata(matrix().with_label_matrix(four, 2)); }),
            "invalid labels: forest models do not support label matrices (labels are class labels)");
}

// A joint model fitted on 6 rows of 2 columns and 2 classes with n_t = 3.
const ForestModel& fitted() {
  // The static local is fitted once, on the first call, and then shared. Callers get a const
  // reference and must copy the model before changing it.
  static const ForestModel model = [] {
    ForestParams params;
    params.method = ForestMethod::diffusion(0.1, 8.0);
    params.n_t = NoiseLevels::try_from(3);
    params.duplicate_k = 2;
    params.num_boost_round = 2;
    std::vector<float> cells = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Alternating labels give three rows to each class, which is where the class probabilities of
    // 0.5 and 0.5 come from.
    const std::vector<float> labels = {0, 1, 0, 1, 0, 1};
    return ForestModel::fit(params, data::DMatrix::from_dense_vec(std::move(cells), 6, 2).with_label_matrix(labels, 1));
  }();
  return model;
}

TEST(ForestValidation, ClassesAndModelCounts) {
  // One GBDT per class and level: 2 classes × 3 levels = 6.
  ASSERT_EQ(fitted().models.size(), 6U);
  EXPECT_EQ(fitted().class_probs, (std::vector<double>{0.5, 0.5}));
  // Zero probability is allowed under either sign, so a class may exist without ever being drawn.
  // The refused cases cover a negative probability, descending classes, lists of unequal length
  // and a class that changes when stored as a float.
  const struct {
    std::vector<double> classes;
    std::vector<double> probs;
    bool valid;
  } cases[] = {{{0, 1}, {0.0, 1.0}, true},
               {{0, 1}, {-0.0, 1.0}, true},
               {{0, 1}, {0.5, -0.1}, false},
               {{2, 1}, {0.5, 0.5}, false},
               {{0, 1}, {0.5}, false},
               {{0, 0.1}, {0.5, 0.5}, false}};  // 0.1 is no 32-bit float
  for (const auto& c : cases) {
    ForestModel model = fitted();
    model.classes = c.classes;
    model.class_probs = c.probs;
    EXPECT_EQ(thrown_text([&] { model.validate(); }), c.valid ? "" : "model format error: the classes are invalid");
  }
  ForestModel short_list = fitted();
  // Leaves 5 GBDTs where 2 × 3 = 6 are needed.
  short_list.models.pop_back();
  EXPECT_EQ(thrown_text([&] { short_list.validate(); }),
            "model format error: 5 GBDTs, expected one per class, level");
  // The same short list is now measured against one GBDT per class, level and column, 2 × 3 × 2 =
  // 12, and the message changes to say so.
  short_list.per_output = true;
  EXPECT_EQ(thrown_text([&] { short_list.validate(); }),
            "model format error: 5 GBDTs, expected one per class, level and column");
  ForestModel no_scale = fitted();
  no_scale.scales.pop_back();
  EXPECT_EQ(thrown_text([&] { no_scale.validate(); }), "model format error: 1 scales for 2 encoded columns");
}

}  // namespace
}  // namespace lorvane::diffusion::forest
