/*
 * Pins the message that each kind of library error shows, how a dataset name is attached to an
 * error, and that a failed internal check throws.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(LorvaneError, DisplayTexts) {
  struct Case {
    LorvaneError error;
    const char* text;
  };
  const Case cases[] = {
      {LorvaneError::dimension_mismatch("labels", 5, 4), "dimension mismatch: labels (expected 5, got 4)"},
      {LorvaneError::invalid_parameter("eta", "must be > 0, got 0"), "invalid parameter `eta`: must be > 0, got 0"},
      {LorvaneError::invalid_data("weights", "weights must be finite and non-negative"),
       "invalid weights: weights must be finite and non-negative"},
      {LorvaneError::incompatible_model("predict", "bad"), "incompatible model for `predict`: bad"},
      {LorvaneError::empty_dataset("no rows"), "empty dataset: no rows"},
      {LorvaneError::feature_index_out_of_bounds(9, 5), "feature index 9 out of bounds (num_features = 5)"},
      {LorvaneError::unknown_name("metric", "RMSE"), "unknown metric `RMSE`"},
      {LorvaneError::unknown_name("key", "etta", "eta"), "unknown key `etta` (did you mean `eta`?)"},
      {LorvaneError::parse_error(3, "oops"), "parse error at line 3: oops"},
      {LorvaneError::model_format("truncated"), "model format error: truncated"},
      {LorvaneError::gpu_backend("no adapter"), "GPU backend error: no adapter"},
      {LorvaneError::io("No such file", 2), "No such file"},
      {LorvaneError::json("missing field `x`", 1, 9), "missing field `x` at line 1 column 9"},
      {LorvaneError::json("EOF while parsing", 0, 0), "EOF while parsing"},
  };
  // Wrapping the expected text in a std::string makes this compare characters; two plain pointers
  // would be compared by address.
  for (const auto& c : cases) EXPECT_EQ(c.error.what(), std::string(c.text));
}

TEST(LorvaneError, InDatasetKeepsTheInnermostName) {
  // The inner call names the dataset first and the outer one leaves that name alone, so an error
  // passed up through several layers still reports `train` and not `eval`.
  auto error = LorvaneError::invalid_data("weights", "weights must be finite and non-negative")
                   .in_dataset("train")
                   .in_dataset("eval");
  EXPECT_STREQ(error.what(), "invalid weights in dataset `train`: weights must be finite and non-negative");
  EXPECT_EQ(error.dataset(), "train");

  // This kind of error takes no dataset name: the call is harmless, but text and dataset() stay as
  // they were.
  auto other = LorvaneError::dimension_mismatch("labels", 1, 2).in_dataset("train");
  EXPECT_STREQ(other.what(), "dimension mismatch: labels (expected 1, got 2)");
  EXPECT_FALSE(other.dataset().has_value());
}

TEST(LorvaneError, EnsureThrowsInternalError) {
  EXPECT_THROW(LORVANE_ENSURE(1 + 1 == 3, "arithmetic"), InternalError);
  EXPECT_NO_THROW(LORVANE_ENSURE(true, "fine"));
}

}  // namespace
}  // namespace lorvane
