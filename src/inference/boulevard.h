// Boulevard inference: a trained Boulevard model read as the kernel ridge
// smoother of its leaves, with standard errors and intervals.
//
// Life cycle:
//   1. `BoulevardInference::fit` (model, its training rows or the rows of an
//      honest refit, a noise source, a solver choice, a seed) checks the rows,
//      settles the noise variance (`fit_noise`), builds the `LeafKernel` over
//      the training rows and factors K + d·I (exact or Nyström). A model with
//      parallel tree slots takes its smoother from the refit recursion
//      (`RefitSmoother`) instead, which needs no factor and no solver choice.
//   2. Then it is only read, by any number of threads: `weight_norms` gives the
//      squared norm of each row's smoother weight vector (rows in blocks of up to 32
//      on the pool), and the interval methods turn norms into intervals.
// The object borrows the model and (for holdout noise) the holdout rows: both
// must outlive it unchanged. The training rows are read only during `fit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "inference/kernel.h"
#include "inference/refit_smoother.h"
#include "model/model.h"

namespace lorvane::inference {

// Where the noise variance σ² comes from.
struct NoiseVariance {
  struct Holdout {
    const data::DMatrix* rows = nullptr;  // labelled rows the model did not train on
  };
  struct Residuals {};
  struct Known {
    double value = 0.0;
  };
  std::variant<Holdout, Residuals, Known> source;

  static NoiseVariance holdout(const data::DMatrix& rows) { return {Holdout{&rows}}; }
  static NoiseVariance residuals() { return {Residuals{}}; }
  static NoiseVariance known(double value) { return {Known{value}}; }
};

using Interval = std::pair<double, double>;

// The checks every set of rows passes: rows present, the model's feature
// count, labels (one column) when required, weights all 1, no base margins.
// Errors name the rows `name`.
void check_data(const model::BoostedModel& model, const data::DMatrix& rows, std::string_view name,
                bool labels_required);

// Σ (y − p)² / labels over the model's transformed predictions.
double mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& rows);

// σ² from `noise` after checking `train`; finite and > 0, else
// `InvalidParameter` "noise".
double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise);

class BoulevardInference {
 public:
  static BoulevardInference fit(const model::BoostedModel& model, const data::DMatrix& train,
                                const NoiseVariance& noise, KernelSolver solver, std::uint64_t seed);

  // |w_x|² per row of `rows`; a NaN stays NaN (a numerical breakdown), a
  // negative value from rounding becomes 0.
  std::vector<double> weight_norms(const data::DMatrix& rows) const;

  std::vector<Interval> confidence_intervals(const data::DMatrix& rows, double alpha) const;
  std::vector<Interval> prediction_intervals(const data::DMatrix& rows, double alpha) const;
  std::vector<Interval> reproduction_intervals(const data::DMatrix& rows, double alpha) const;
  std::vector<Interval> calibrated_prediction_intervals(const data::DMatrix& rows, double alpha) const;

  double noise_variance() const { return noise_variance_; }
  double ridge() const { return ridge_; }
  double scale() const { return scale_; }
  const LeafKernel& kernel() const { return kernel_; }
  // Absent for a model with parallel tree slots.
  const RidgeSolver* solver() const { return solver_ ? &*solver_ : nullptr; }

 private:
  explicit BoulevardInference(LeafKernel kernel) : kernel_(std::move(kernel)) {}

  // Norms of one block of query rows (their leaf nodes, rows × trees).
  std::vector<double> block_norms(std::span<const std::uint32_t> leaves, std::size_t rows) const;
  std::vector<Interval> intervals(const data::DMatrix& rows, double alpha, double norm_factor, double extra) const;

  LeafKernel kernel_;
  std::optional<RidgeSolver> solver_;          // one tree slot
  std::optional<RefitSmoother> refit_smoother_;  // parallel tree slots
  const model::BoostedModel* model_ = nullptr;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  double noise_variance_ = 0.0;
  const data::DMatrix* holdout_ = nullptr;
  bool intercept_from_labels_ = false;
};

// The squared smoother-weight norm n·u² + 2·scale·u·s + scale²·|a|² from the
// row's kernel-solution sum s and squared norm |a|²; u = (1 − scale·s) / n with
// an intercept from labels, else 0. A finite negative result (rounding) is 0;
// NaN is kept.
double assemble_norm(std::size_t n, double scale, double sum, double squared_norm, bool intercept_from_labels);

}  // namespace lorvane::inference
