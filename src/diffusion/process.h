// The forward processes as formulas: the coefficients of the score SDEs and of
// the flow paths at a time t in [1e-5, 1], the EDM preconditioning, and two
// small numeric helpers shared by the generative models.
//
// Everything here is pure 64-bit arithmetic on validated settings; training-set
// construction and sampling evaluate these once per row or per step.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diffusion/method.h"

namespace lorvane::diffusion::process {

// The data end of every time interval; t = 1 is the pure-noise end.
inline constexpr double kTimeMin = 1e-5;
inline constexpr std::size_t kGridSize = 1024;

// x_t = alpha·y + sigma·ε; reverse drift f·x and squared diffusion g2.
struct SdeCoefficients {
  double alpha;
  double sigma;
  double f;
  double g2;
};
SdeCoefficients sde_at(const Sde& sde, double t);

// x_t = alpha·y + sigma·ε with velocity d_alpha·y + d_sigma·ε.
struct PathCoefficients {
  double alpha;
  double sigma;
  double d_alpha;
  double d_sigma;
};
PathCoefficients path_at(const FlowPath& path, double t);

// σ(t) of the method: the SDE's for score, the path's for flow matching.
double sigma_at(const Method& method, double t);

// EDM preconditioning for noise scale `sigma` and data scale `sigma_data`.
struct Preconditioning {
  double c_in;
  double c_skip;
  double c_out;
};
Preconditioning edm(double sigma, double sigma_data);

// The piecewise-linear map through the 1024 points (xs[i], ys[i]), xs
// non-decreasing; callers clamp x into [xs[0], xs[1023]].
double interpolate(std::span<const double, kGridSize> xs, std::span<const double, kGridSize> ys, double x);

// `len` 32-bit zeros; invalid parameter `n_imputations` when they cannot be
// allocated.
std::vector<float> try_filled(std::size_t len);

}  // namespace lorvane::diffusion::process
