// `Dist`: one predictive distribution of a `DistFamily` with its parameters, and
// the Fisher information of a family's margins.
//
// A `Dist` is a plain copyable value. Whoever holds margins builds one per row
// with `Dist::from_margins` (the distributional loss and metrics, prediction of
// distributions, conformal bands, the Python distribution class), then asks it
// for `cdf`, `log_prob`, `quantile` or `crps`. Nothing here fails: invalid
// parameters or arguments give NaN, 0 or an infinity. All arithmetic is 64-bit.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "objective/distributional/family.h"

namespace lorvane::objective::distributional {

class Dist {
 public:
  // `second` is ignored by the poisson family.
  Dist(DistFamily family, double first, double second = 0.0) : family_(family), params_{first, second} {}

  // Parameters from a row's margins by the family's link; a missing margin gives
  // the parameter 0, margins beyond the family's count are ignored.
  static Dist from_margins(DistFamily family, std::span<const double> margins);

  DistFamily family() const { return family_; }

  // Parameters by their user-visible names; each is meaningful for the families
  // that carry it.
  double mu() const { return params_[0]; }     // normal, log_normal
  double sigma() const { return params_[1]; }  // normal, log_normal
  double mean() const { return params_[0]; }   // gamma, negative_binomial
  double shape() const { return params_[1]; }  // gamma
  double rate() const { return params_[0]; }   // poisson
  double size() const { return params_[1]; }   // negative_binomial

  // [rate] for the poisson family, both parameters in field order otherwise.
  std::vector<double> params() const;

  // P(Y <= y).
  double cdf(double y) const;
  // ln of the density (continuous families) or of the mass (count families, where
  // y need not be an integer: ln y! is ln Γ(y + 1)).
  double log_prob(double y) const;
  // The p-quantile; for the count families the smallest count k with cdf(k) >= p.
  double quantile(double p) const;
  // ∫ (F(x) − [y <= x])² dx; the count families through the block sums.
  double crps(double y) const;

 private:
  double gamma_quantile(double p) const;
  double count_quantile(double p) const;

  DistFamily family_;
  std::array<double, 2> params_;
};

// The Fisher information (I1, I2) of each margin of `family` at `margins`, by the
// same parameter rule as `Dist::from_margins`; I2 is 0 for the poisson family.
std::array<double, 2> fisher(DistFamily family, std::span<const double> margins);

}  // namespace lorvane::objective::distributional
