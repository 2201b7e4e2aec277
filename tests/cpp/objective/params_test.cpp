/*
 * Checks the small records that validate objective parameters when constructed, and the
 * conversions of enumerations to names and from JSON. A record either holds a valid value or its
 * constructor throws, so the tests wrap each construction in a callable and compare the message
 * that refusal returns. Many limits concern the value after rounding to 32 bits, although the
 * records keep the 64-bit original, so several cases sit right where rounding changes the outcome.
 */
#include "objective/params.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "thrown.h"

namespace lorvane::objective {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The display text of the refusal, or "" when the call succeeds.
std::string refusal(const std::function<void()>& call) { return thrown_text(call, "", ErrorKind::InvalidParameter); }

TEST(ObjectiveParams, RegLoss) {
  // The outer lambda returns a callable, so the constructor runs inside refusal and not while the
  // argument is built. The braces are needed: RegLoss(x); would declare a new variable named x
  // instead of constructing from the captured one.
  const auto make = [](double x) { return [x] { RegLoss{x}; }; };
  EXPECT_EQ(refusal(make(0.0)), "invalid parameter `scale_pos_weight`: must be > 0, got 0");
  EXPECT_EQ(refusal(make(-1.0)), "invalid parameter `scale_pos_weight`: must be > 0, got -1");
  EXPECT_EQ(refusal(make(kNaN)), "invalid parameter `scale_pos_weight`: must be > 0, got NaN");
  // Infinity is greater than 0 but still gets the first message, not the one about 32-bit range.
  EXPECT_EQ(refusal(make(kInf)), "invalid parameter `scale_pos_weight`: must be > 0, got inf");
  // 1e-50 is a valid positive double but rounds to 0 in 32 bits. Messages print the number in
  // full, without an exponent.
  EXPECT_EQ(refusal(make(1e-50)),
            "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got "
            "0.00000000000000000000000000000000000000000000000001");
  // Above the largest 32-bit float, about 3.4e38, so it would round to infinity.
  EXPECT_EQ(refusal(make(1e39)),
            "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got "
            "1000000000000000000000000000000000000000");
  // Rounds to the smallest subnormal float, about 1.4e-45, which is still positive.
  EXPECT_EQ(refusal(make(1e-45)), "");
  EXPECT_EQ(RegLoss(3.0).scale_pos_weight(), 3.0);
}

TEST(ObjectiveParams, PseudoHuber) {
  const auto make = [](double x) { return [x] { PseudoHuber{x}; }; };
  EXPECT_EQ(refusal(make(0.0)), "invalid parameter `huber_slope`: must be > 0, got 0");
  // The slope itself fits in 32 bits, but its square, 1e-60, rounds to 0. At the other end, 1e20
  // fits while its square, 1e40, overflows.
  EXPECT_EQ(refusal(make(1e-30)),
            "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
            "0.000000000000000000000000000001");
  EXPECT_EQ(refusal(make(1e20)),
            "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
            "100000000000000000000");
  EXPECT_EQ(refusal(make(1.0)), "");
}

TEST(ObjectiveParams, Tweedie) {
  const auto make = [](double x) { return [x] { Tweedie{x}; }; };
  EXPECT_EQ(refusal(make(1.0)), "");
  // Below 1 as a double, but the nearest 32-bit float is exactly 1, so it is accepted. In the same
  // way 1.99999999 rounds to 2 and is refused.
  EXPECT_EQ(refusal(make(0.99999999)), "");
  EXPECT_EQ(refusal(make(1.5)), "");
  EXPECT_EQ(refusal(make(2.0)), "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 2");
  EXPECT_EQ(refusal(make(1.99999999)),
            "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 1.99999999");
  EXPECT_EQ(refusal(make(kInf)),
            "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got inf");
  EXPECT_EQ(refusal(make(kNaN)),
            "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got NaN");
  // The exact bounds of the float rounding.
  EXPECT_EQ(refusal(make(0.9999999701976776123046875)), "");
  EXPECT_NE(refusal(make(std::nextafter(0.9999999701976776123046875, 0.0))), "");
  EXPECT_EQ(refusal(make(std::nextafter(1.999999940395355224609375, 0.0))), "");
  // This is 2 - 2^-24, again a halfway point, and the tie goes to 2, which lies outside the range.
  // The next double down rounds to the largest float below 2 and passes.
  EXPECT_NE(refusal(make(1.999999940395355224609375)), "");
}

TEST(ObjectiveParams, Counts) {
  EXPECT_EQ(refusal([] { Multiclass{1}; }),
            "invalid parameter `num_class`: multiclass objectives require num_class >= 2");
  EXPECT_EQ(refusal([] { Multiclass{2}; }), "");
  EXPECT_EQ(refusal([] { Multiclass{65536}; }), "");
  EXPECT_EQ(refusal([] { Multiclass{65537}; }), "invalid parameter `num_class`: must be in [2, 65536], got 65537");
  // The low 32 bits of 2^40 are zero, so the full count in the message shows that it was not
  // narrowed before the check.
  EXPECT_EQ(refusal([] { Multiclass{std::size_t{1} << 40}; }),
            "invalid parameter `num_class`: must be in [2, 65536], got 1099511627776");
  EXPECT_EQ(refusal([] { LambdaRank{0}; }), "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1");
  EXPECT_EQ(LambdaRank(1).pairs(), 1u);
}

TEST(ObjectiveParams, Aft) {
  // The scale obeys the same two rules as scale_pos_weight: positive first, then finite and
  // nonzero after rounding.
  EXPECT_EQ(refusal([] { Aft(AftDistribution::Extreme, -2.0); }),
            "invalid parameter `aft_loss_distribution_scale`: must be > 0, got -2");
  EXPECT_EQ(refusal([] { Aft(AftDistribution::Logistic, 1e39); }),
            "invalid parameter `aft_loss_distribution_scale`: must stay positive and finite in f32, got "
            "1000000000000000000000000000000000000000");
  const Aft aft(AftDistribution::Logistic, 0.5);
  EXPECT_EQ(aft.distribution(), AftDistribution::Logistic);
  EXPECT_EQ(aft.scale(), 0.5);
}

TEST(ObjectiveParams, Levels) {
  struct Case {
    std::vector<double> levels;
    std::string message;  // "" when accepted
  };
  const std::string range = "every value must be in the range [0, 1]";
  // The range is checked for the whole list before the order: 0.9, 2.0, 0.1 breaks both rules and
  // reports the range. Equal neighbours count as sorted, and negative zero compares equal to 0, so
  // it is in range.
  const Case cases[] = {
      {{}, "is required and must list at least one value"},
      {{0.5, 1.5}, range},
      {{0.9, 0.1}, "values must be sorted in ascending order"},
      {{0.1, 0.1}, ""},
      {{0.5, kNaN}, range},
      {{0.9, 2.0, 0.1}, range},
      {{-0.0, 1.0}, ""},
      // Just above 1, but 1 once rounded to 32 bits.
      {{1.00000001}, ""},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message.empty() ? "" : "invalid parameter `quantile_alpha`: " + c.message;
    // Both records share one set of rules; their messages differ only in the key.
    EXPECT_EQ(refusal([&] { Quantiles{c.levels}; }), expected);
    const std::string expectile =
        c.message.empty() ? "" : "invalid parameter `expectile_alpha`: " + c.message;
    EXPECT_EQ(refusal([&] { Expectiles{c.levels}; }), expectile);
  }
  // The record keeps the given 64-bit values.
  EXPECT_EQ(Quantiles(0.3).levels(), std::vector<double>{0.3});
  // The validator returns the levels rounded to 32 bits, unlike the record above.
  EXPECT_EQ(validate_alphas("k", std::vector<double>{0.1}), std::vector<float>{0.1f});
}

TEST(ObjectiveParams, EnumerationNames) {
  EXPECT_EQ(name(AftDistribution::Extreme), "extreme");
  EXPECT_EQ(name(DistGradient::Natural), "natural");
  EXPECT_EQ(name(DistSplitDirection::Cyclic), "cyclic");
}

TEST(ObjectiveParams, EnumerationsFromJson) {
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(aft_distribution_from_json(Json("logistic")), AftDistribution::Logistic);
  // A variant may be written as a plain string or as an object with that single key and a null
  // value.
  EXPECT_EQ(dist_split_direction_from_json(Json::parse(R"({"cyclic": null})")), DistSplitDirection::Cyclic);
  EXPECT_EQ(dist_gradient_from_json(Json("natural")), DistGradient::Natural);

  struct Case {
    Json value;
    std::string message;
  };
  // Names must match exactly in both forms. In the object form the key count is checked, and a
  // known name with a value other than null is refused for its type.
  const Case cases[] = {
      {Json("Normal"), "unknown variant `Normal`, expected one of `normal`, `logistic`, `extreme`"},
      {Json(" normal"), "unknown variant ` normal`, expected one of `normal`, `logistic`, `extreme`"},
      {Json::parse(R"({"Normal": null})"), "unknown variant `Normal`, expected one of `normal`, `logistic`, `extreme`"},
      {Json::parse(R"({"normal": 1})"), "invalid type: integer `1`, expected unit"},
      {Json::parse(R"({"normal": null, "extreme": null})"), "invalid value: map, expected map with a single key"},
      {Json::parse("{}"), "invalid value: map, expected map with a single key"},
      {Json(1), "invalid type: integer `1`, expected string or map"},
      {Json(nullptr), "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    try {
      aft_distribution_from_json(c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const LorvaneError& e) {
      // Malformed JSON input has its own error kind, distinct from the InvalidParameter that
      // refusal asks for, so the exception is caught here directly.
      EXPECT_EQ(e.kind(), ErrorKind::Json);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace lorvane::objective
