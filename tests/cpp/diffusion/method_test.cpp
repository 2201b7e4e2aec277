/*
 * Pins the JSON form of a diffusion method, the parameter checks made by validate, and the numeric
 * helpers for the schedules. Parsing is tested from both sides: several spellings must read as one
 * method, and written text must read back as an equal method. Malformed texts are matched by
 * message fragments, while validation messages are compared in full. The process tests compare
 * interpolation and schedule coefficients with values worked out from closed formulas.
 */
#include "diffusion/method.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diffusion/process.h"
#include "thrown.h"

namespace lorvane::diffusion {
namespace {

using ::testing::HasSubstr;

// The reference method that the accepted spellings, the compact text and the round trips share.
// Changing a number here means changing the JSON literals below as well.
Method treeffuser_method() {
  return Method::of(ScoreConfig{Sde{Sde::VarianceExploding, 0.01, 20.0}, Parameterization{}, false, TimeSampling{}});
}

TEST(MethodJson, AcceptedFormsReadTheSameMethod) {
  // Three texts, the first joined from two adjacent literals. Between them they cover fields by
  // name and by position, keys in another order, an unknown key that is skipped, variants as a
  // bare string or as an object holding null, and 20 next to 20.0.
  const char* texts[] = {
      R"({"score":{"sde":{"variance_exploding":[0.01,20]},"parameterization":"noise",)"
      R"("noise_level_feature":false,"time_sampling":"uniform"}})",
      R"( {"score": {"time_sampling": {"uniform": null}, "extra": [1, {"x": 2}], "noise_level_feature": false,
          "parameterization": {"noise": null},
          "sde": {"variance_exploding": {"sigma_max": 20.0, "sigma_min": 0.01}}}} )",
      R"({"score":[{"variance_exploding":{"sigma_min":0.01,"sigma_max":20}},"noise",false,"uniform"]})",
  };
  for (const char* text : texts) EXPECT_EQ(method_from_json(text), treeffuser_method()) << text;
}

TEST(MethodJson, TreeffuserCompactText) {
  // The writer has one fixed form: named fields in a set order, bare strings for variants without
  // fields, and a decimal point on whole numbers, so 20 comes out as 20.0.
  EXPECT_EQ(method_to_json(treeffuser_method()),
            R"({"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":"noise",)"
            R"("noise_level_feature":false,"time_sampling":"uniform"}})");
}

TEST(MethodJson, EveryVariantRoundTrips) {
  const TimeSampling log_normal{TimeSampling::LogNoiseNormal, -1.2, 1.2};
  // The list covers the three SDE kinds, both parameterizations, both time samplings, the three
  // flow paths and both solvers. A new variant needs an entry here to be covered.
  const Method methods[] = {
      treeffuser_method(),
      Method::of(ScoreConfig{Sde{Sde::VariancePreserving, 0.1, 20.0}, Parameterization{Parameterization::Edm, 1.0},
                             true, log_normal}),
      Method::of(ScoreConfig{Sde{Sde::SubVariancePreserving, 0.1, 19.5}, Parameterization{}, true, TimeSampling{}}),
      Method::of(FlowMatchingConfig{FlowPath{}, TimeSampling{}, OdeSolver::Euler}),
      Method::of(FlowMatchingConfig{FlowPath{FlowPath::Trigonometric, 0, 0}, log_normal, OdeSolver::Heun}),
      Method::of(FlowMatchingConfig{FlowPath{FlowPath::VariancePreserving, 0.1, 20.0}, log_normal, OdeSolver::Heun}),
  };
  for (const Method& method : methods) {
    const std::string text = method_to_json(method);
    EXPECT_EQ(method_from_json(text), method) << text;
    std::string pretty;
    // The indented writer goes through write_method directly. Its text must parse to the same
    // method as the compact one, so whitespace must not matter to the reader.
    model::PrettyWriter out(pretty);
    write_method(out, method);
    EXPECT_EQ(method_from_json(pretty), method) << pretty;
  }
}

TEST(MethodJson, RefusedShapes) {
  // Closes both the config object and the outer object, so a case that appends it must leave
  // exactly those two braces open.
  const std::string score_tail =
      R"(,"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Many fragments stop at "column" without the number, which checks that a position is reported
  // without tying the case to an exact offset.
  const Case cases[] = {
      {R"("score")", "invalid type: unit variant, expected newtype variant"},
      {R"({"score":{"sde":"variance_preserving")" + score_tail,
       "invalid type: unit variant, expected struct variant Sde::VariancePreserving at line 1 column"},
      {R"({"score":{"sde":{"variance_exploding":[0.01]})" + score_tail,
       "invalid length 1, expected struct variant Sde::VarianceExploding with 2 elements at line 1 column"},
      {R"({"score":{"sde":{"variance_exploding":[0.01,20]},"parameterization":"noise","time_sampling":"uniform"}})",
       "missing field `noise_level_feature` at line 1 column"},
      {R"({"score":{"sde":{"variance_exploding":[0.01,20]},"sde":{"variance_exploding":[0.01,20]})" + score_tail,
       "duplicate field `sde` at line 1 column"},
      {R"({"score":[{"variance_exploding":[0.01,20]},"noise",false]})",
       "invalid length 3, expected struct ScoreConfig with 4 elements at line 1 column"},
      {R"({"score":[{"variance_exploding":[0.01,20]},"noise",false,"uniform",1]})", "at line 1 column"},
      {R"({"score":{"sde":{"variance_exploding":[0.01,20]},"parameterization":"edm",)"
       R"("noise_level_feature":false,"time_sampling":"uniform"}})",
       "expected struct variant Parameterization::Edm at line 1 column"},
      {R"({"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"rk4"}})",
       "unknown variant `rk4`, expected `euler` or `heun` at line 1 column"},
      {R"({"flow_matching":{"path":{"variance_preserving":[0.1]},"time_sampling":"uniform","solver":"heun"}})",
       "invalid length 1, expected struct variant FlowPath::VariancePreserving with 2 elements"},
      {R"({"flow_matching":{"path":"linear","time_sampling":{"log_noise_normal":[1]},"solver":"heun"}})",
       "invalid length 1, expected struct variant TimeSampling::LogNoiseNormal with 2 elements"},
      {R"({"score":{"sde":{"variance_exploding":[0.01,20]},"parameterization":"noise",)"
       R"("noise_level_feature":0,"time_sampling":"uniform"}})",
       "expected a boolean"},
      {R"({"score":{"sde":{"variance_exploding":[0.01,20]})" + score_tail + " x", "trailing characters"},
      {R"({"score":{}, "flow_matching":{}})", "at line 1 column"},
  };
  for (const Case& c : cases) {
    // The fallback text contains none of the expected fragments, so an input that parses by
    // mistake fails its case and shows "no error".
    const std::string message = thrown_text([&] { method_from_json(c.text); }, "no error");
    EXPECT_THAT(message, HasSubstr(c.message)) << c.text;
  }
}

TEST(MethodValidate, RefusalsTable) {
  // Fixes the noise level feature to false, so the cases differ only in the parts whose numbers
  // are being checked.
  const auto score = [](Sde sde, Parameterization parameterization, TimeSampling time_sampling) {
    return Method::of(ScoreConfig{sde, parameterization, false, time_sampling});
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Method method;
    std::string message;
  };
  // A few rows depend on floating point. One step above 1.0 passes the ordering check, but raising
  // that ratio to the power 1e-5 rounds to 1, and the noise scale becomes zero. An EDM value of
  // 1e200 is finite while its square exceeds the range of a double, hence "got inf". Infinity as a
  // maximum is refused with the same wording as zero. The trigonometric path accepts -5 and 0, so
  // its two numbers are not checked.
  const Case cases[] = {
      {score({Sde::VarianceExploding, 0.0, 20.0}, {}, {}), "invalid parameter `sde`: must be > 0, got 0"},
      {score({Sde::VarianceExploding, 0.01, inf}, {}, {}), "invalid parameter `sde`: must be > 0, got inf"},
      {score({Sde::VarianceExploding, 2.0, 2.0}, {}, {}),
       "invalid parameter `sde`: the minimum (2) must be below the maximum (2)"},
      {score({Sde::VariancePreserving, 0.0, 20.0}, {}, {}), "invalid parameter `sde`: must be > 0, got 0"},
      {score({Sde::VarianceExploding, 1.0, std::nextafter(1.0, 2.0)}, {}, {}),
       "invalid parameter `sde`: the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"},
      {score({Sde::VarianceExploding, 0.01, 20.0}, {Parameterization::Edm, 1e200}, {}),
       "invalid parameter `sigma_data`: must be > 0, got inf"},
      {score({Sde::VarianceExploding, 0.01, 20.0}, {Parameterization::Edm, -1.0}, {}),
       "invalid parameter `sigma_data`: must be > 0, got -1"},
      {score({Sde::VarianceExploding, 0.01, 20.0}, {}, {TimeSampling::LogNoiseNormal, 0.0, 0.0}),
       "invalid parameter `time_sampling`: must be > 0, got 0"},
      {score({Sde::VarianceExploding, 0.01, 20.0}, {}, {TimeSampling::LogNoiseNormal, nan, 1.0}),
       "invalid parameter `time_sampling`: mean must be finite, got NaN"},
      {Method::of(FlowMatchingConfig{FlowPath{FlowPath::VariancePreserving, 0.0, 20.0}, {}, OdeSolver::Heun}),
       "invalid parameter `path`: must be > 0, got 0"},
      {Method::of(FlowMatchingConfig{FlowPath{FlowPath::VariancePreserving, 0.1, 20.0}, {}, OdeSolver::Heun}), ""},
      {Method::of(FlowMatchingConfig{FlowPath{FlowPath::Trigonometric, -5, 0}, {}, OdeSolver::Euler}), ""},
      {score({Sde::SubVariancePreserving, 0.1, 20.0}, {Parameterization::Edm, 1.0}, {}), ""},
  };
  for (const Case& c : cases) {
    // An empty expected message means that validate must accept the method. The JSON form is
    // printed to identify a failing row.
    EXPECT_EQ(thrown_text([&] { c.method.validate(); }), c.message) << method_to_json(c.method);
  }
}

TEST(Process, InterpolateEndsAndTies) {
  std::array<double, process::kGridSize> xs{};
  std::array<double, process::kGridSize> ys{};
  // A straight line, y = 10x, so the expected results can be worked out by hand.
  for (std::size_t i = 0; i < xs.size(); ++i) {
    xs[i] = static_cast<double>(i);
    ys[i] = 10.0 * static_cast<double>(i);
  }
  EXPECT_EQ(process::interpolate(xs, ys, xs[0]), ys[0]);
  EXPECT_EQ(process::interpolate(xs, ys, xs[1023]), ys[1023]);
  // A quarter of the way from 1000 to 1010: 1000 + 0.25 · 10 = 1002.5.
  EXPECT_DOUBLE_EQ(process::interpolate(xs, ys, 100.25), 1002.5);
  xs[1] = xs[0];  // a tie: the right-hand value wins
  EXPECT_EQ(process::interpolate(xs, ys, xs[0]), ys[1]);
}

TEST(Process, SchedulesAreConsistent) {
  // The first and last times are the ends of the interval on which schedules are validated.
  for (const double t : {1e-5, 0.3, 1.0}) {
    const process::PathCoefficients vp = process::path_at(FlowPath{FlowPath::VariancePreserving, 0.1, 20.0}, t);
    // Variance preserving means that the squares of the signal and noise factors sum to 1.
    EXPECT_NEAR(vp.alpha * vp.alpha + vp.sigma * vp.sigma, 1.0, 1e-12);
    const process::SdeCoefficients ve = process::sde_at(Sde{Sde::VarianceExploding, 0.01, 20.0}, t);
    // The ratio 20 / 0.01 is 2000, and 1e-4 is the square of the minimum. At t = 1 the variance is
    // 400 - 0.0001 = 399.9999.
    EXPECT_NEAR(ve.sigma * ve.sigma, std::pow(0.01 * std::pow(2000.0, t), 2) - 1e-4, 1e-9);
  }
  // An impossible size must come back as an error naming the parameter and the count, not as a
  // bare allocation failure.
  EXPECT_EQ(thrown_text([] { process::try_filled(SIZE_MAX / 2); }),
            "invalid parameter `n_imputations`: " + std::to_string(SIZE_MAX / 2) + " values do not fit in memory");
}

}  // namespace
}  // namespace lorvane::diffusion
