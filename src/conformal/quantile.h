// The conformal quantile: the order statistic that turns calibration scores
// into an interval half width or band correction.
//
// Use: a calibrator computes one score per calibration row into a buffer it
// owns, then calls `conformal_quantile` once; the buffer is reordered in place
// (a selection, no copy) and may be dropped afterwards. Split conformal
// prediction, conformalized quantile regression and the calibrated intervals of
// Boulevard inference all take their quantile from here.
#pragma once

#include <span>

namespace lorvane::conformal {

// With n scores and k = ⌊alpha · (n + 1)⌋ (64-bit product, saturated to 0 below
// zero): +∞ when k < 1, otherwise the score of 1-based rank n + 1 − k in
// ascending IEEE 754 totalOrder (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN),
// i.e. the ⌈(1 − alpha)(n + 1)⌉-th smallest. Callers check 0 < alpha < 1.
double conformal_quantile(std::span<double> scores, double alpha);

}  // namespace lorvane::conformal
