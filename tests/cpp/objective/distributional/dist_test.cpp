/*
 * Checks the cdf, log-density, quantile and CRPS of five distribution families, first against
 * fixed reference numbers and then against each other and at the edges of their domains. One loop
 * walks the reference table and picks the method and tolerance per row; the later tests rely on
 * identities instead, such as the quantile undoing the cdf. The last two tests cover the step from
 * raw margins to parameters and the Fisher information with respect to those margins.
 */
#include "objective/distributional/dist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "objective/distributional/transcendental.h"

namespace lorvane::objective::distributional {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Names the method a reference row calls. A new enumerator also needs a case with its own
// tolerance in the switch of MatchesScipyDistributions, or its rows go unchecked.
enum class Op { Cdf, LogProb, Quantile, Crps };

// The meaning of x and expected depends on op: for Quantile x is a probability and expected an
// observation, for the other three x is the observation. The parameters keep the constructor's
// order, so for the gamma first is the mean and second the shape; the Poisson has a rate alone and
// carries 0.0 as second.
struct Reference {
  DistFamily family;
  double first;
  double second;
  Op op;
  double x;
  double expected;
};

// References from SciPy 1.17: scipy.stats norm(mu, sigma), lognorm(s=sigma,
// scale=exp(mu)), gamma(a=shape, scale=mean/shape), poisson(rate) and
// nbinom(n=size, p=size/(size+mean)), their cdf, logpdf/logpmf and ppf at
// q in {0.001, 0.3, 0.77, 0.999}. CRPS: the integral of (F(x) - [y <= x])² by
// mpmath.quad for the continuous families, and the exact sum over counts (with
// the count holding y split at y) from scipy's cdf for the count families.
const std::vector<Reference>& references() {
  // Rows come in threes: the cdf and log-density at a point, then the quantile that leads back to
  // it. For a count family the point is the smallest count whose cdf reaches q, so the cdf value
  // overshoots q: with rate 3 and q = 0.3 the point is 2, where the cdf is 0.423, because at 1 it
  // is still 0.199.
  static const std::vector<Reference> table = {
      {DistFamily::Normal, 1.5, 2.0, Op::Cdf, -4.680464612335626, 0.0009999999999999998},
      {DistFamily::Normal, 1.5, 2.0, Op::LogProb, -4.680464612335626, -6.386853566806238},
      {DistFamily::Normal, 1.5, 2.0, Op::Quantile, 0.001, -4.680464612335626},
      {DistFamily::Normal, 1.5, 2.0, Op::Cdf, 0.4511989745839182, 0.29999999999999993},
      {DistFamily::Normal, 1.5, 2.0, Op::LogProb, 0.4511989745839182, -1.749583662628846},
      {DistFamily::Normal, 1.5, 2.0, Op::Quantile, 0.3, 0.4511989745839182},
      {DistFamily::Normal, 1.5, 2.0, Op::Cdf, 2.9776936983704276, 0.77},
      {DistFamily::Normal, 1.5, 2.0, Op::LogProb, 2.9776936983704276, -1.8850330470400771},
      {DistFamily::Normal, 1.5, 2.0, Op::Quantile, 0.77, 2.9776936983704276},
      {DistFamily::Normal, 1.5, 2.0, Op::Cdf, 7.680464612335626, 0.999},
      {DistFamily::Normal, 1.5, 2.0, Op::LogProb, 7.680464612335626, -6.386853566806238},
      {DistFamily::Normal, 1.5, 2.0, Op::Quantile, 0.999, 7.680464612335626},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Cdf, 0.11392831491232444, 0.0009999999999999998},
      {DistFamily::LogNormal, 0.3, 0.8, Op::LogProb, 0.11392831491232444, -3.2983769899978315},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Quantile, 0.001, 0.11392831491232444},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Cdf, 0.88734589675679, 0.29999999999999993},
      {DistFamily::LogNormal, 0.3, 0.8, Op::LogProb, 0.88734589675679, -0.7137725205882584},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Quantile, 0.3, 0.88734589675679},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Cdf, 2.4377548672532696, 0.77},
      {DistFamily::LogNormal, 0.3, 0.8, Op::LogProb, 2.4377548672532696, -1.8598197945140928},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Quantile, 0.77, 2.4377548672532696},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Cdf, 15.993555261418141, 0.999},
      {DistFamily::LogNormal, 0.3, 0.8, Op::LogProb, 15.993555261418141, -8.242748679866333},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Quantile, 0.999, 15.993555261418141},
      {DistFamily::Gamma, 3.0, 0.5, Op::Cdf, 4.712391447787476e-06, 0.0010000000000000002},
      {DistFamily::Gamma, 3.0, 0.5, Op::LogProb, 4.712391447787476e-06, 4.664412057266555},
      {DistFamily::Gamma, 3.0, 0.5, Op::Quantile, 0.001, 4.712391447787476e-06},
      {DistFamily::Gamma, 3.0, 0.5, Op::Cdf, 0.44541558549763616, 0.3},
      {DistFamily::Gamma, 3.0, 0.5, Op::LogProb, 0.44541558549763616, -1.1381068421377538},
      {DistFamily::Gamma, 3.0, 0.5, Op::Quantile, 0.3, 0.44541558549763616},
      {DistFamily::Gamma, 3.0, 0.5, Op::Cdf, 4.32258416415944, 0.7699999999999998},
      {DistFamily::Gamma, 3.0, 0.5, Op::LogProb, 4.32258416415944, -2.920602076346311},
      {DistFamily::Gamma, 3.0, 0.5, Op::Quantile, 0.77, 4.32258416415944},
      {DistFamily::Gamma, 3.0, 0.5, Op::Cdf, 32.4826985119882, 0.999},
      {DistFamily::Gamma, 3.0, 0.5, Op::LogProb, 32.4826985119882, -8.622381559924085},
      {DistFamily::Gamma, 3.0, 0.5, Op::Quantile, 0.999, 32.4826985119882},
      {DistFamily::Gamma, 50.0, 300.0, Op::Cdf, 41.55190612891578, 0.0010000000000000048},
      {DistFamily::Gamma, 50.0, 300.0, Op::LogProb, 41.55190612891578, -6.629588132871049},
      {DistFamily::Gamma, 50.0, 300.0, Op::Quantile, 0.001, 41.55190612891578},
      {DistFamily::Gamma, 50.0, 300.0, Op::Cdf, 48.44686040386965, 0.29999999999999943},
      {DistFamily::Gamma, 50.0, 300.0, Op::LogProb, 48.44686040386965, -2.095596013287149},
      {DistFamily::Gamma, 50.0, 300.0, Op::Quantile, 0.3, 48.44686040386965},
      {DistFamily::Gamma, 50.0, 300.0, Op::Cdf, 52.10637202699449, 0.7700000000000002},
      {DistFamily::Gamma, 50.0, 300.0, Op::LogProb, 52.10637202699449, -2.2795725904518345},
      {DistFamily::Gamma, 50.0, 300.0, Op::Quantile, 0.77, 52.10637202699449},
      {DistFamily::Gamma, 50.0, 300.0, Op::Cdf, 59.39759690710802, 0.999},
      {DistFamily::Gamma, 50.0, 300.0, Op::LogProb, 59.39759690710802, -6.867931081803363},
      {DistFamily::Gamma, 50.0, 300.0, Op::Quantile, 0.999, 59.39759690710802},
      {DistFamily::Poisson, 3.0, 0.0, Op::Cdf, 0.0, 0.04978706836786395},
      {DistFamily::Poisson, 3.0, 0.0, Op::LogProb, 0.0, -3.0},
      {DistFamily::Poisson, 3.0, 0.0, Op::Quantile, 0.001, 0.0},
      {DistFamily::Poisson, 3.0, 0.0, Op::Cdf, 2.0, 0.42319008112684364},
      {DistFamily::Poisson, 3.0, 0.0, Op::LogProb, 2.0, -1.4959226032237258},
      {DistFamily::Poisson, 3.0, 0.0, Op::Quantile, 0.3, 2.0},
      {DistFamily::Poisson, 3.0, 0.0, Op::Cdf, 4.0, 0.8152632445237722},
      {DistFamily::Poisson, 3.0, 0.0, Op::LogProb, 4.0, -1.7836046756755066},
      {DistFamily::Poisson, 3.0, 0.0, Op::Quantile, 0.77, 4.0},
      {DistFamily::Poisson, 3.0, 0.0, Op::Cdf, 10.0, 0.9997076630493527},
      {DistFamily::Poisson, 3.0, 0.0, Op::LogProb, 10.0, -7.118289686394418},
      {DistFamily::Poisson, 3.0, 0.0, Op::Quantile, 0.999, 10.0},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Cdf, 1863.0, 0.0010204758982506306},
      {DistFamily::Poisson, 2000.0, 0.0, Op::LogProb, 1863.0, -9.4871722530861},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Quantile, 0.001, 1863.0},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Cdf, 1976.0, 0.3005651540694932},
      {DistFamily::Poisson, 2000.0, 0.0, Op::LogProb, 1976.0, -4.857975126182282},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Quantile, 0.3, 1976.0},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Cdf, 2033.0, 0.7735902242762402},
      {DistFamily::Poisson, 2000.0, 0.0, Op::LogProb, 2033.0, -4.998378287720698},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Quantile, 0.77, 2033.0},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Cdf, 2140.0, 0.9990633369153745},
      {DistFamily::Poisson, 2000.0, 0.0, Op::LogProb, 2140.0, -9.54276576198572},
      {DistFamily::Poisson, 2000.0, 0.0, Op::Quantile, 0.999, 2140.0},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Cdf, 0.0, 0.16000000000000003},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::LogProb, 0.0, -1.83258146374831},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Quantile, 0.001, 0.0},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Cdf, 1.0, 0.35200000000000004},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::LogProb, 1.0, -1.6502599069543555},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Quantile, 0.3, 1.0},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Cdf, 5.0, 0.8413696},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::LogProb, 5.0, -2.594950113350208},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Quantile, 0.77, 5.0},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Cdf, 17.0, 0.999167208355319},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::LogProb, 17.0, -7.62624530987399},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Quantile, 0.999, 17.0},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Cdf, 0.0, 0.1111111111111111},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::LogProb, 0.0, -2.1972245773362196},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Quantile, 0.001, 0.0},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Cdf, 6.0, 0.3179480183075954},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::LogProb, 6.0, -3.760813792405223},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Quantile, 0.3, 6.0},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Cdf, 58.0, 0.7730166882137288},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::LogProb, 58.0, -5.522472331172538},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Quantile, 0.77, 58.0},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Cdf, 436.0, 0.9990126181517125},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::LogProb, 436.0, -11.224916058491358},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Quantile, 0.999, 436.0},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Cdf, 94.0, 0.0010191319694785482},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::LogProb, 94.0, -10.412552651037398},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Quantile, 0.001, 94.0},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Cdf, 956.0, 0.3000836747711383},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::LogProb, 956.0, -7.524404859906225},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Quantile, 0.3, 956.0},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Cdf, 2029.0, 0.7702643797171919},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::LogProb, 2029.0, -8.16483825276094},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Quantile, 0.77, 2029.0},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Cdf, 5619.0, 0.9990015903107722},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::LogProb, 5619.0, -13.301390639490572},
      {DistFamily::NegativeBinomial, 1500.0, 3.0, Op::Quantile, 0.999, 5619.0},
      {DistFamily::Normal, 1.5, 2.0, Op::Crps, 0.2, 0.7931103834808962},
      {DistFamily::LogNormal, 0.3, 0.8, Op::Crps, 2.0, 0.40791846867728504},
      {DistFamily::Gamma, 3.0, 0.5, Op::Crps, 1.0, 0.6845879981732417},
      {DistFamily::Gamma, 50.0, 300.0, Op::Crps, 52.0, 1.2304844267805797},
      {DistFamily::Poisson, 3.0, 0.0, Op::Crps, 2.0, 0.5417440078336719},
      {DistFamily::Poisson, 3.0, 0.0, Op::Crps, 4.3, 0.871745894366085},
      {DistFamily::Poisson, 0.1, 0.0, Op::Crps, 0.0, 0.009077832483685865},
      {DistFamily::NegativeBinomial, 3.0, 2.0, Op::Crps, 7.0, 2.967560965000001},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Crps, 0.0, 14.37949810034963},
      {DistFamily::NegativeBinomial, 40.0, 0.5, Op::Crps, 100.5, 50.20013014826837},
  };
  return table;
}

TEST(Dist, MatchesScipyDistributions) {
  for (const Reference& row : references()) {
    const Dist dist(row.family, row.first, row.second);
    const bool count = is_count_family(row.family);
    switch (row.op) {
      case Op::Cdf:
        // Near 1 the error that matters is the one of the complement.
        EXPECT_NEAR(dist.cdf(row.x), row.expected, 1e-12 * std::fmin(row.expected, 1.0 - row.expected) + 1e-15)
            << json_name(row.family) << " cdf " << row.x;
        break;
      case Op::LogProb:
        EXPECT_NEAR(dist.log_prob(row.x), row.expected, 2e-12 * std::fabs(row.expected) + 1e-14)
            << json_name(row.family) << " log_prob " << row.x;
        break;
      case Op::Quantile:
        // A count quantile is a whole number, so a miss is at least one full count and never mere
        // rounding; equality is required.
        if (count) {
          EXPECT_EQ(dist.quantile(row.x), row.expected) << json_name(row.family) << " quantile " << row.x;
        } else {
          // Purely relative, which works because no continuous quantile in the table is 0. At the
          // gamma quantile 4.7e-6 a fixed bound of 1e-11 would let through an error of two parts
          // in a million.
          EXPECT_NEAR(dist.quantile(row.x), row.expected, 1e-11 * std::fabs(row.expected))
              << json_name(row.family) << " quantile " << row.x;
        }
        break;
      // A label between counts splits one unit of the sum. For rate 3 and y = 4.3 the cdf is flat
      // at 0.8153 from 4 to 5, so that unit adds 0.3 · 0.8153² + 0.7 · 0.1847² ≈ 0.223.
      case Op::Crps:
        EXPECT_NEAR(dist.crps(row.x), row.expected, 1e-10 * std::fabs(row.expected))
            << json_name(row.family) << " crps " << row.x;
        break;
    }
  }
}

// Needs no reference numbers, so it reaches parameters the table leaves out, such as gamma shapes
// of 0.05 and 50000 or a Poisson rate of a million. Small shapes are hard at tiny p: with mean 2
// and shape 0.05 the 1e-9 quantile lies near 2e-179.
TEST(Dist, QuantileInvertsCdf) {
  const std::vector<Dist> dists = {
      Dist(DistFamily::Normal, -2.0, 0.5),         Dist(DistFamily::LogNormal, 1.0, 2.0),
      Dist(DistFamily::Gamma, 2.0, 0.05),          Dist(DistFamily::Gamma, 7.0, 4000.0),
      Dist(DistFamily::Gamma, 1.0, 50000.0),       Dist(DistFamily::Poisson, 0.7),
      Dist(DistFamily::Poisson, 1e6),              Dist(DistFamily::NegativeBinomial, 12.0, 0.3),
      Dist(DistFamily::NegativeBinomial, 1e5, 40.0),
  };
  for (const Dist& dist : dists) {
    for (double p : {1e-9, 0.01, 0.25, 0.5, 0.9, 0.999999}) {
      const double q = dist.quantile(p);
      // A step function has no exact inverse, so count families are held to the defining property:
      // the cdf reaches p at q and not one count earlier. With rate 0.7 and p = 0.5 the cdf is
      // 0.4966 at 0 and 0.8442 at 1, so q must be 1.
      if (is_count_family(dist.family())) {
        EXPECT_GE(dist.cdf(q), p) << json_name(dist.family()) << " " << p;
        if (q > 0.0) {
          EXPECT_LT(dist.cdf(q - 1.0), p) << json_name(dist.family()) << " " << p;
        }
      } else {
        // At p = 0.999999 the bound is 1e-16 + 1e-15, so the error is measured against the small
        // upper tail and not against p.
        EXPECT_NEAR(dist.cdf(q), p, 1e-10 * std::fmin(p, 1.0 - p) + 1e-15) << json_name(dist.family()) << " " << p;
      }
    }
  }
}

TEST(Dist, EdgeCases) {
  EXPECT_EQ(Dist(DistFamily::Poisson, 3.0).params(), std::vector<double>{3.0});
  EXPECT_EQ(Dist(DistFamily::Gamma, 3.0, 2.0).params(), (std::vector<double>{3.0, 2.0}));

  // ln 0 is −∞, and the cdf must turn that into a plain 0, not NaN, for families that live on the
  // positive axis.
  EXPECT_EQ(Dist(DistFamily::LogNormal, 0.0, 1.0).cdf(0.0), 0.0);
  EXPECT_EQ(Dist(DistFamily::Gamma, 1.0, 2.0).cdf(0.0), 0.0);
  const Dist poisson(DistFamily::Poisson, 3.0);
  // A count cdf is a step function: 0 below the first count, flat from 2 up to 3, and 1 at
  // infinity.
  EXPECT_EQ(poisson.cdf(-0.5), 0.0);
  EXPECT_EQ(poisson.cdf(2.7), poisson.cdf(2.0));
  EXPECT_EQ(poisson.cdf(kInf), 1.0);
  // A size of 0 or less describes no distribution. The constructor accepts it and the cdf answers
  // NaN, so callers meet the problem in the result and not as an exception.
  EXPECT_TRUE(std::isnan(Dist(DistFamily::NegativeBinomial, 3.0, 0.0).cdf(2.0)));
  EXPECT_TRUE(std::isnan(Dist(DistFamily::NegativeBinomial, 3.0, -1.0).cdf(2.0)));
  // By symmetry half the mass lies below mu, whatever sigma is, so no tolerance is needed.
  EXPECT_EQ(Dist(DistFamily::Normal, 1.25, 3.0).cdf(1.25), 0.5);

  // With rate 0 all mass sits on the count 0, so the answer is ln 1 = 0; the textbook term y ·
  // ln(rate) would be 0 · (−∞), which is NaN.
  EXPECT_EQ(Dist(DistFamily::Poisson, 0.0).log_prob(0.0), 0.0);
  // At 0 the gamma density depends on the shape: it vanishes for a shape above 1, as here, is
  // finite at exactly 1 and unbounded below 1. The next two lines use points outside the support,
  // where the log-density is −∞ rather than NaN.
  EXPECT_EQ(Dist(DistFamily::Gamma, 1.0, 2.0).log_prob(0.0), -kInf);
  EXPECT_EQ(Dist(DistFamily::NegativeBinomial, 3.0, 2.0).log_prob(-1.0), -kInf);
  EXPECT_EQ(Dist(DistFamily::LogNormal, 0.0, 1.0).log_prob(-2.0), -kInf);

  EXPECT_TRUE(std::isnan(Dist(DistFamily::Normal, 0.0, 1.0).quantile(1.2)));
  EXPECT_TRUE(std::isnan(Dist(DistFamily::Gamma, 1.0, 1.0).quantile(std::nan(""))));
  // The ends of [0, 1] map to the ends of the support, here 0 and infinity.
  EXPECT_EQ(poisson.quantile(0.0), 0.0);
  EXPECT_EQ(poisson.quantile(1.0), kInf);
  EXPECT_EQ(Dist(DistFamily::NegativeBinomial, 3.0, 2.0).quantile(1.0), kInf);
  EXPECT_EQ(Dist(DistFamily::Gamma, 3.0, 2.0).quantile(0.0), 0.0);
  EXPECT_EQ(Dist(DistFamily::Gamma, 3.0, 2.0).quantile(1.0), kInf);

  // 2φ(0) − 1/√π at the mean of a unit normal.
  EXPECT_NEAR(Dist(DistFamily::Normal, 0.7, 1.0).crps(0.7), 0.2336949772551091, 1e-15);
  // Below the support the CRPS grows by one per unit the observation moves down.
  const Dist gamma(DistFamily::Gamma, 2.0, 3.0);
  // Between −1 and 0 the cdf is 0 while the step at y is already 1, so the integrand is 1 across
  // the gap and adds its length.
  EXPECT_NEAR(gamma.crps(-1.0) - gamma.crps(0.0), 1.0, 1e-14);
  // The score is continuous at the edge of the support, so 0 and the tiny positive 1e-300 must
  // agree.
  EXPECT_NEAR(gamma.crps(0.0), gamma.crps(1e-300), 1e-14);
  const Dist log_normal(DistFamily::LogNormal, 0.2, 0.6);
  EXPECT_NEAR(log_normal.crps(-3.0) - log_normal.crps(0.0), 3.0, 1e-14);
}

TEST(Dist, FromMarginsAppliesTheLink) {
  const std::vector<double> margins = {40.0, -40.0};
  const Dist gamma = Dist::from_margins(DistFamily::Gamma, margins);
  EXPECT_EQ(gamma.mean(), std::exp(30.0));
  EXPECT_EQ(gamma.shape(), std::exp(-30.0));
  const Dist normal = Dist::from_margins(DistFamily::Normal, margins);
  // A location takes its margin unchanged, so 40 stays 40, while sigma goes through the
  // exponential with its clamp at −30.
  EXPECT_EQ(normal.mu(), 40.0);
  EXPECT_EQ(normal.sigma(), std::exp(-30.0));
  // NaN has to survive the clamp; a min/max pair that drops NaN would turn it into one of the
  // bounds.
  EXPECT_TRUE(std::isnan(Dist::from_margins(DistFamily::Poisson, std::vector<double>{std::nan("")}).rate()));
  // A missing margin gives the parameter 0.
  EXPECT_EQ(Dist::from_margins(DistFamily::NegativeBinomial, std::vector<double>{0.0}).size(), 0.0);
}

TEST(Dist, FisherInformation) {
  // The information is taken with respect to the margins, not the parameters: 1/sigma² for the
  // location and a constant 2 for ln(sigma). Here sigma = e^0 = 1 gives {1, 2}; in the next two
  // lines sigma = 2 leaves the 2 alone and lowers the first entry to 1/4.
  EXPECT_EQ(fisher(DistFamily::Normal, std::vector<double>{0.0, 0.0}), (std::array<double, 2>{1.0, 2.0}));
  EXPECT_EQ(fisher(DistFamily::LogNormal, std::vector<double>{5.0, std::log(2.0)})[1], 2.0);
  EXPECT_NEAR(fisher(DistFamily::LogNormal, std::vector<double>{5.0, std::log(2.0)})[0], 0.25, 1e-15);
  // For ln(rate) the information is the rate itself. The second slot of the fixed-size result
  // stays 0 for a one-parameter family.
  const auto poisson = fisher(DistFamily::Poisson, std::vector<double>{std::log(4.0)});
  EXPECT_NEAR(poisson[0], 4.0, 1e-14);
  EXPECT_EQ(poisson[1], 0.0);
  EXPECT_EQ(fisher(DistFamily::Poisson, std::vector<double>{100.0})[0], std::exp(30.0));

  // Gamma with shape 1/2: ψ′(1/2) = π²/2.
  const auto gamma = fisher(DistFamily::Gamma, std::vector<double>{1.0, std::log(0.5)});
  // For ln(mean) the information is the shape, 0.5. For ln(shape) it is shape² ψ′(shape) − shape =
  // 0.25 · 4.9348 − 0.5 ≈ 0.7337.
  EXPECT_NEAR(gamma[0], 0.5, 1e-15);
  EXPECT_NEAR(gamma[1], 0.25 * 4.934802200544679 - 0.5, 1e-14);

  // Negative binomial mean 3, size 2: I1 = μr/(μ + r); I2 = r² J with J from
  // mpmath's sum of pmf(k) ψ′(k + r) over the support: 0.038446795632436766.
  const auto nb = fisher(DistFamily::NegativeBinomial, std::vector<double>{std::log(3.0), std::log(2.0)});
  EXPECT_NEAR(nb[0], 1.2, 1e-14);
  EXPECT_NEAR(nb[1], 4.0 * 0.038446795632436766, 1e-13);
}

}  // namespace
}  // namespace lorvane::objective::distributional
