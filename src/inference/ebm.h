// EBM inference: a Boulevard EBM read as kernel ridge smoothers, one per stage
// (main terms, then pairs), with standard errors of its predictions and of its
// shape values.
//
// Each stage's training predictions are S·y with S = c·Kc·(Kc + d·I)⁻¹ over the
// stage's centred term kernel (d = 1 / learning rate, c = (1 + learning rate) /
// learning rate); the pairs are fitted on what the main terms leave, so a
// prediction's joint weights are w₀ + (I − S₀)·w₁, and the intercept (the label
// mean) adds 1/n to every squared weight norm.
//
// Life cycle:
//   1. `EbmInference::fit` (model, its training rows, a noise source, landmarks
//      (0: exact), seed) settles σ², builds every stage's `TermKernel` and
//      factors its ridge system.
//   2. Then only read, from any number of threads: norms, standard errors,
//      bands and intervals work in blocks of 32 rows or cells on the pool.
// The object borrows the model (and, for holdout noise, nothing after `fit`):
// the model must outlive it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "ebm/shape.h"
#include "inference/boulevard.h"
#include "inference/kernel.h"
#include "inference/term_kernel.h"
#include "model/model.h"

namespace lorvane::inference {

struct TermBand {
  ebm::TermShape shape;
  std::vector<double> standard_errors;
  std::vector<double> lower;
  std::vector<double> upper;
};

class EbmInference {
 public:
  static EbmInference fit(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise,
                          std::size_t landmarks, std::uint64_t seed);

  // The squared smoother-weight norm of every row of `data`.
  std::vector<double> prediction_norms(const data::DMatrix& data) const;
  // Replaces each of `count` stacked n-vectors v by (I − S₀)·v.
  void through_first_stage(std::span<double> vectors, std::size_t count) const;
  std::vector<double> cell_standard_errors(std::size_t term, std::span<const std::size_t> cells) const;
  std::vector<double> term_standard_errors(std::size_t term, const data::DMatrix& data) const;
  TermBand term_bands(std::size_t term, double alpha) const;
  std::vector<Interval> confidence_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<Interval> prediction_intervals(const data::DMatrix& data, double alpha) const;

  double noise_variance() const { return noise_variance_; }
  std::size_t n_rows() const { return n_rows_; }
  double ridge() const { return ridge_; }
  double scale() const { return scale_; }

 private:
  struct Stage {
    TermKernel kernel;
    RidgeSolver solver;
  };

  EbmInference() = default;

  void check_term(std::size_t term) const;
  // k_t(cell) into `out` (n entries, overwritten).
  void centred_term_vector(const TermPart& part, std::size_t cell, TermScratch& scratch, std::span<double> out) const;
  std::vector<Interval> intervals(const data::DMatrix& data, double alpha, double extra) const;

  std::vector<Stage> stages_;
  std::vector<std::pair<std::size_t, std::size_t>> term_slots_;
  const model::BoostedModel* model_ = nullptr;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  std::size_t n_rows_ = 0;
  double noise_variance_ = 0.0;
};

}  // namespace lorvane::inference
