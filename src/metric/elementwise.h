// Elementwise metrics: the ten metrics that score every label cell on its own and
// reduce the per-cell losses to one weighted mean ("rmse", "rmsle", "mae",
// "mape", "mphe", "logloss", "error", "poisson-nloglik", "gamma-nloglik",
// "tweedie-nloglik@ρ").
//
// Life cycle: `EvalMetric::build` creates one per configured metric; the engine
// then calls `eval_info` on each evaluation set's transformed predictions every
// round. Labels and predictions are flat, row-major arrays with one prediction
// per label cell, so label matrices are scored cell by cell. Each call is one
// sequential pass in cell order with 64-bit sums, so results are reproducible bit
// for bit; the objects are immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "metric/metric.h"

namespace lorvane::metric {

// The weights of `eval_cells`: none (every cell weighs 1), or one weight for
// every `cells_per_weight` consecutive cells, so a row weight covers all label
// cells of its row without being expanded.
struct CellWeights {
  std::optional<std::span<const float>> weights;
  std::size_t cells_per_weight = 1;
};

// A metric whose score is a weighted mean of independent per-cell losses. The
// `Metric` operations reduce to `eval_cells`.
class CellMetric : public Metric {
 public:
  // The metric over all cells: NaN when the arrays do not fit, 0 for no cells
  // or a total weight that is not positive.
  virtual double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                            CellWeights weights) const = 0;

  bool maximize() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  // The layout check, then every label cell with its row's weight.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
};

class Rmse final : public CellMetric {
 public:
  std::string name() const override { return "rmse"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

// ln1p in 32 bits, without a clamp: a value below -1 gives NaN.
class Rmsle final : public CellMetric {
 public:
  std::string name() const override { return "rmsle"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

class Mae final : public CellMetric {
 public:
  std::string name() const override { return "mae"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

// No guard for a zero label: such a cell is infinite (NaN when x = 0 too).
class Mape final : public CellMetric {
 public:
  std::string name() const override { return "mape"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

class PseudoHuberError final : public CellMetric {
 public:
  explicit PseudoHuberError(float slope) : slope_(slope) {}
  float slope() const { return slope_; }
  std::string name() const override { return "mphe"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;

 private:
  float slope_;
};

// Binary cross-entropy of probabilities; labels may be any real value.
class LogLoss final : public CellMetric {
 public:
  std::string name() const override { return "logloss"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

// The share of cells on the wrong side of 0.5.
class ErrorRate final : public CellMetric {
 public:
  std::string name() const override { return "error"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

// The count metrics read predictions as means (already transformed), clamped
// below at 1e-8.
class PoissonNLogLik final : public CellMetric {
 public:
  std::string name() const override { return "poisson-nloglik"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

class GammaNLogLik final : public CellMetric {
 public:
  std::string name() const override { return "gamma-nloglik"; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;
};

// At the variance power 1 the Tweedie form divides by zero; there it scores the
// Poisson form, its limit up to terms that do not depend on the prediction.
class TweedieNLogLik final : public CellMetric {
 public:
  // `name` is `tweedie_name(rho)`.
  TweedieNLogLik(std::string name, double rho) : name_(std::move(name)), rho_(rho) {}
  double rho() const { return rho_; }
  std::string name() const override { return name_; }
  double eval_cells(std::span<const float> predictions, std::span<const float> labels,
                    CellWeights weights) const override;

 private:
  std::string name_;
  double rho_;
};

}  // namespace lorvane::metric
