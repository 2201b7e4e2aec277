/*
 * Checks special functions in double precision along two routes. A table of reference values runs
 * through a lookup by name, so one loop applies the same relative tolerance to functions of one,
 * two and three arguments. The remaining tests call the functions directly for what a table of
 * finite numbers cannot express: infinities, NaN results, exact equality, agreement across a
 * change of method, and identities between related functions. The tests share no mutable state, so
 * they can run in any order.
 */
#include "objective/distributional/transcendental.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace lorvane::objective::distributional {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dispatches by name so that functions of different arity fit one table. The map is built on the
// first call and reused. Arguments are indexed without a length check, so a row must supply as
// many values as its function reads.
double call(const std::string& name, const std::vector<double>& a) {
  static const std::map<std::string, std::function<double(const std::vector<double>&)>> functions = {
      {"ln_gamma", [](const auto& a) { return ln_gamma(a[0]); }},
      {"ln_gamma_ratio", [](const auto& a) { return ln_gamma_ratio(a[0], a[1]); }},
      {"gamma_p", [](const auto& a) { return gamma_p(a[0], a[1]); }},
      {"gamma_q", [](const auto& a) { return gamma_q(a[0], a[1]); }},
      {"erfc", [](const auto& a) { return erfc(a[0]); }},
      {"ln_norm_cdf", [](const auto& a) { return ln_norm_cdf(a[0]); }},
      {"norm_ppf", [](const auto& a) { return norm_ppf(a[0]); }},
      {"digamma", [](const auto& a) { return digamma(a[0]); }},
      {"trigamma", [](const auto& a) { return trigamma(a[0]); }},
      {"log1p_gap", [](const auto& a) { return log1p_gap(a[0]); }},
      {"nb_size_score", [](const auto& a) { return nb_size_score(a[0], a[1], a[2]); }},
  };
  // An unknown name makes at() throw std::out_of_range, so a misspelt table row fails the test
  // instead of being skipped.
  return functions.at(name)(a);
}

// Arguments stand in the order of the function's parameters. For nb_size_score that is mean, size,
// count: {3, 2, 0} gives log(2/5) + 3/5 = -0.3163, since the two digamma terms cancel at a count
// of 0.
struct Reference {
  const char* function;
  std::vector<double> args;
  double expected;
};

// Reference values from mpmath at 40 digits (loggamma, gammainc(regularized=True),
// erfc, log(ncdf), findroot of ncdf, digamma, psi(1, .), x - log1p(x), and
// digamma(y + r) - digamma(r) + log(r / (r + mu)) + (mu - y)/(r + mu)), rounded
// to doubles. They agree with SciPy's gammaln, gammainc, erfc, log_ndtr, ndtri,
// digamma and polygamma where SciPy itself is accurate.
TEST(SpecialFunctions, MatchHighPrecisionReferences) {
  // Many rows are chosen where the obvious formula loses its digits. At (999, 1498.5) P rounds to
  // 1, so computing Q as 1 - P would give 0 instead of 2.4e-43. For ln_gamma_ratio(1e6, 0.5),
  // subtracting two log-gammas near 1.28e7, where doubles are about 1.9e-9 apart, could not reach
  // the 1.4e-12 allowed. ln_norm_cdf(10) has a CDF that rounds to 1, whose logarithm would be 0.
  const std::vector<Reference> table = {
      {"ln_gamma", {0.1}, 2.252712651734206},
      {"ln_gamma", {0.5}, 0.5723649429247001},
      {"ln_gamma", {1.0}, 0.0},
      {"ln_gamma", {2.0}, 0.0},
      {"ln_gamma", {3.3}, 0.9870985778947344},
      {"ln_gamma", {9.999}, 12.799575780077413},
      {"ln_gamma", {10.0}, 12.801827480081469},
      {"ln_gamma", {55.5}, 166.32150615984037},
      {"ln_gamma", {100000.0}, 1051287.7089736569},
      {"ln_gamma", {1e+300}, 6.897755278982137e+302},
      {"ln_gamma_ratio", {1000000.0, 0.5}, 6.907755153982137},
      {"ln_gamma_ratio", {3.0, 4.0}, 5.886104031450156},
      {"ln_gamma_ratio", {10000.0, 0.001}, 0.009210290421145347},
      {"ln_gamma_ratio", {12.0, -0.5}, -1.2103073693066446},
      {"gamma_p", {0.5, 0.3}, 0.5614219739190002},
      {"gamma_q", {0.5, 0.3}, 0.4385780260809999},
      {"gamma_p", {2.5, 1.0}, 0.15085496391539036},
      {"gamma_q", {2.5, 1.0}, 0.8491450360846097},
      {"gamma_p", {9.0, 12.0}, 0.8449722182325371},
      {"gamma_q", {9.0, 12.0}, 0.1550277817674629},
      {"gamma_p", {30.0, 25.0}, 0.18210391597745512},
      {"gamma_q", {30.0, 25.0}, 0.8178960840225449},
      {"gamma_p", {999.0, 1498.5}, 1.0},
      {"gamma_q", {999.0, 1498.5}, 2.4244871522378098e-43},
      {"gamma_p", {20000.0, 20000.0}, 0.5009403162337493},
      {"gamma_q", {20000.0, 20000.0}, 0.49905968376625065},
      {"gamma_p", {100000.0, 101000.0}, 0.9991915784870744},
      {"gamma_q", {100000.0, 101000.0}, 0.0008084215129255907},
      {"gamma_p", {10000000.0, 9900000.0}, 3.123539470267389e-221},
      {"gamma_q", {10000000.0, 9900000.0}, 1.0},
      {"gamma_p", {5000.0, 4000.0}, 1.5598621812189688e-52},
      {"gamma_q", {5000.0, 4000.0}, 1.0},
      {"erfc", {-30.0}, 2.0},
      {"erfc", {-1.0}, 1.8427007929497148},
      {"erfc", {0.3}, 0.6713732405408726},
      {"erfc", {1.0}, 0.15729920705028513},
      {"erfc", {1.2}, 0.08968602177036464},
      {"erfc", {3.0}, 2.209049699858544e-05},
      {"erfc", {5.0}, 1.537459794428035e-12},
      {"erfc", {26.0}, 5.663192408856143e-296},
      {"ln_norm_cdf", {-100000.0}, -5000000012.431864},
      {"ln_norm_cdf", {-40.0}, -804.6084420137538},
      {"ln_norm_cdf", {-5.0}, -15.064998393988725},
      {"ln_norm_cdf", {-1.0}, -1.8410216450092636},
      {"ln_norm_cdf", {0.0}, -0.6931471805599453},
      {"ln_norm_cdf", {1.0}, -0.17275377902344988},
      {"ln_norm_cdf", {10.0}, -7.619853024160525e-24},
      {"norm_ppf", {1e-300}, -37.0470962993612},
      {"norm_ppf", {1e-20}, -9.262340089798407},
      {"norm_ppf", {0.02}, -2.053748910631823},
      {"norm_ppf", {0.3}, -0.5244005127080408},
      {"norm_ppf", {0.5}, 0.0},
      {"norm_ppf", {0.975}, 1.9599639845400538},
      {"norm_ppf", {0.99}, 2.3263478740408408},
      {"norm_ppf", {0.999999999999}, 7.0344869100478356},
      {"digamma", {0.01}, -100.56088545786868},
      {"trigamma", {0.01}, 10001.621213528313},
      {"digamma", {1.0}, -0.5772156649015329},
      {"trigamma", {1.0}, 1.6449340668482264},
      {"digamma", {2.5}, 0.7031566406452432},
      {"trigamma", {2.5}, 0.49035775610023485},
      {"digamma", {9.99}, 2.250700372831201},
      {"trigamma", {9.99}, 0.10527695014824179},
      {"digamma", {12.0}, 2.442661679975812},
      {"trigamma", {12.0}, 0.08690187287176838},
      {"digamma", {1000000.0}, 13.815510057964191},
      {"trigamma", {1000000.0}, 1.0000005000001667e-06},
      {"log1p_gap", {1e-08}, 4.999999966666667e-17},
      {"log1p_gap", {1.0}, 0.3068528194400547},
      {"log1p_gap", {-0.5}, 0.19314718055994531},
      {"log1p_gap", {0.5}, 0.09453489189183562},
      {"nb_size_score", {3.0, 2.0, 0.0}, -0.3162907318741551},
      {"nb_size_score", {3.0, 2.0, 5.0}, 0.13370926812584494},
      {"nb_size_score", {1000.0, 0.5, 10.0}, -2.3453860268883115},
      {"nb_size_score", {50.0, 20.0, 50.0}, 0.018048417713307594},
      {"nb_size_score", {2.0, 3.0, 40.0}, -5.2840828171176515},
  };
  for (const Reference& row : table) {
    const double got = call(row.function, row.args);
    // Relative error is what matters here, as expected values run from 1e-296 to 1e302 in size.
    // The 1e-300 term takes over for an expected 0, where the relative part vanishes, and for
    // erfc(26), where that part would shrink to about 1e-308.
    const double tolerance = 2e-13 * std::fabs(row.expected) + 1e-300;
    EXPECT_NEAR(got, row.expected, tolerance) << row.function << "(" << row.args[0] << ", ...)";
  }
}

TEST(SpecialFunctions, ConstantsAreTheNearestDoubles) {
  // 50 significant digits: the compiler rounds them to the nearest double, so
  // the comparison is bit for bit.
  EXPECT_EQ(kLnSqrtPi, 0.57236494292470008707171367567652935582364740645766);
  // This is half of ln(2 pi), so it exceeds the constant above by half of ln 2, about 0.3466.
  EXPECT_EQ(kLnSqrt2Pi, 0.91893853320467274178032973640561763986139747363778);
}

TEST(SpecialFunctions, DomainEdges) {
  // NaN compares unequal to itself, so these checks need isnan; EXPECT_EQ against kNaN would fail
  // even on a correct result.
  EXPECT_TRUE(std::isnan(ln_gamma(-1.0)));
  EXPECT_TRUE(std::isnan(ln_gamma(kNaN)));
  EXPECT_EQ(ln_gamma(0.0), kInf);
  // Negative zero must behave like positive zero: the result is +inf, not the NaN that a negative
  // argument such as -1 gives.
  EXPECT_EQ(ln_gamma(-0.0), kInf);
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(0.5), kLnSqrtPi, 1e-15);
  EXPECT_NEAR(ln_gamma(10.0), 12.80182748008147, 1e-14);  // ln 9!, the Stirling branch

  EXPECT_EQ(erfc(0.0), 1.0);
  EXPECT_EQ(erfc(-0.0), 1.0);
  EXPECT_EQ(erfc(kInf), 0.0);
  EXPECT_EQ(erfc(-kInf), 2.0);
  EXPECT_TRUE(std::isnan(erfc(kNaN)));

  EXPECT_EQ(norm_ppf(0.5), 0.0);
  // Both ends of [0, 1] are valid and map to infinities, whereas probabilities outside that range
  // give NaN.
  EXPECT_EQ(norm_ppf(0.0), -kInf);
  EXPECT_EQ(norm_ppf(1.0), kInf);
  EXPECT_TRUE(std::isnan(norm_ppf(1.5)));
  EXPECT_TRUE(std::isnan(norm_ppf(-0.1)));
  EXPECT_TRUE(std::isnan(norm_ppf(kNaN)));

  EXPECT_EQ(gamma_p(3.0, 0.0), 0.0);
  EXPECT_EQ(gamma_q(3.0, 0.0), 1.0);
  EXPECT_EQ(gamma_p(3.0, kInf), 1.0);
  EXPECT_EQ(gamma_q(3.0, kInf), 0.0);
  // The shape must be positive, so both zero and a negative value are refused with NaN, whichever
  // tail is asked for.
  EXPECT_TRUE(std::isnan(gamma_p(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_q(-1.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_p(2.0, kNaN)));
  // With shape 1 the distribution is exponential, so P is 1 - exp(-x). Writing it as -expm1(-x)
  // avoids cancellation at small x; for x = 0.1 it gives 0.0951626.
  for (double x : {0.1, 1.0, 4.0}) EXPECT_NEAR(gamma_p(1.0, x), -std::expm1(-x), 1e-15);

  EXPECT_EQ(log1p_gap(0.0), 0.0);
  EXPECT_NEAR(log1p_gap(1.0), 1.0 - std::log(2.0), 2e-16);
  EXPECT_EQ(ln_norm_cdf(0.0), -std::log(2.0));
  EXPECT_EQ(ln_norm_cdf(-std::numeric_limits<double>::infinity()), -kInf);

  // Unlike ln_gamma, which returns +inf at zero, digamma gives NaN there.
  EXPECT_TRUE(std::isnan(digamma(0.0)));
  EXPECT_TRUE(std::isnan(trigamma(-2.0)));
  EXPECT_NEAR(digamma(1.0), -0.5772156649015329, 3e-15);
  EXPECT_NEAR(trigamma(1.0), 1.6449340668482264, 1e-15);
}

TEST(SpecialFunctions, TemmeBranchMeetsTheSeriesBranch) {
  // Either side of a = 10000 the two methods agree, and P + Q is 1.
  for (double ratio : {0.98, 0.995, 1.0, 1.003, 1.02}) {
    // Fixing x / a puts both calls at nearly the same point of the distribution. At a = 10000 the
    // standard deviation is 100, so the ratios 0.98 to 1.02 reach two deviations either side of
    // the mean. The tolerance leaves room for the small real change in P between the two shapes.
    const double below = gamma_p(9999.999, 9999.999 * ratio);
    const double above = gamma_p(10000.0, 10000.0 * ratio);
    EXPECT_NEAR(below, above, 1e-5) << ratio;
    const auto [p, q] = gamma_temme(10000.0, 10000.0 * ratio);
    EXPECT_NEAR(p + q, 1.0, 1e-15);
  }
  // P(a, a) lies slightly above one half at finite a: the table gives 0.50094 for this shape,
  // hence the wide tolerance.
  EXPECT_NEAR(gamma_p(20000.0, 20000.0), 0.5, 2e-3);
}

TEST(SpecialFunctions, ReducedFormsAndSizeScore) {
  for (double z : {0.3, 7.0, 10.0, 250.0}) {
    // The reduced forms leave out the leading term, ln z here and 1/z below. Subtracting that term
    // from the full function costs digits on the right-hand side, so the tolerance grows with its
    // size.
    EXPECT_NEAR(digamma_reduced(z), digamma(z) - std::log(z), 1e-14 * std::fabs(std::log(z)) + 1e-15);
    EXPECT_NEAR(trigamma_reduced(z), trigamma(z) - 1.0 / z, 1e-14 / z);
  }
  // At y = mean the linear term vanishes; a huge size is a Poisson: the score
  // tends to 0.
  const double mu = 4.0, r = 3.0;
  EXPECT_NEAR(nb_size_score(mu, r, mu), digamma(mu + r) - digamma(r) + std::log(r / (r + mu)), 1e-15);
  // With count 2 and size 1e12 the terms are about 2e-12, -4e-12 and 2e-12 and cancel to roughly
  // -1e-24. Evaluating digamma(y + r) and digamma(r) separately would miss the bound, because
  // doubles near 27.6 are about 3.6e-15 apart.
  EXPECT_NEAR(nb_size_score(mu, 1e12, 2.0), 0.0, 1e-20);
}

}  // namespace
}  // namespace lorvane::objective::distributional
