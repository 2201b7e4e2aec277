/*
 * Covers two parts of the honest refit: the order of its checks for a model that carries an EBM
 * record, and the row sampling, including its use of the random generator.
 */
#include "inference/refit.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "ebm/info.h"
#include "model/model_fixture.h"
#include "thrown.h"

namespace lorvane::inference {
namespace {

// Feature values cycle through 0 to 4. All labels are 1.5, so their mean is exactly 1.5 and the
// refitted intercept can be compared with ==.
data::DMatrix rows(std::size_t n, bool labels) {
  std::vector<float> x(n * 3);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 5);
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(x), n, 3);
  if (!labels) return matrix;
  std::vector<float> y(n, 1.5f);
  return std::move(matrix).with_label_matrix(y, 1);
}

TEST(HonestRefit, ABoulevardEbmIsCheckedLikeAnyModelBeforeItsRefit) {
  model::BoostedModel model = model::testing::stump_model(2);
  model.ebm.emplace();
  model.ebm->boulevard.emplace();
  // The rows are checked first, whichever path the model takes.
  EXPECT_EQ(thrown_display(ErrorKind::InvalidData, [&] { honest_refit(model, rows(4, false)); }),
            "invalid values: needs labels");
  // Then the EBM path: the intercept becomes the label mean.
  const model::BoostedModel refit = honest_refit(model, rows(4, true));
  EXPECT_EQ(refit.base_score, std::vector<float>{1.5f});
  EXPECT_TRUE(refit.ebm.has_value());
}

TEST(HonestRefit, RowSampleKeepsAllWithoutDrawingOrAtLeastOneRow) {
  // Keeping every row must leave the generator untouched, or later draws from the same seed would
  // change.
  Rng rng(3);
  const auto state = rng.state()[0];
  EXPECT_EQ(row_sample(5, rng, 1.0), std::vector<bool>(5, true));
  EXPECT_EQ(rng.state()[0], state);
  // At a rate of 1e-9 practically no row is drawn, so the single kept row comes from the rule that
  // a sample is never empty. Many seeds are tried because one could pass by luck.
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Rng tiny(seed);
    const std::vector<bool> keep = row_sample(4, tiny, 1e-9);
    EXPECT_EQ(std::count(keep.begin(), keep.end(), true), 1);
  }
}

}  // namespace
}  // namespace lorvane::inference
