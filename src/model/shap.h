// SHAP explanations of a model's margins: per-feature contributions and
// pairwise interaction values, row by row.
//
// A request:
//   1. checks and prepares its input (`attribution_prologue`, `shap_forest`,
//      the quadrature rule; shap_forest.h), all before anything is allocated;
//   2. allocates the zero-filled result and walks every row through every
//      explained tree on the pool: contributions in groups of eight rows
//      (one pass over a tree serves all eight) when there are enough rows
//      for the threads, else one row at a time; interactions one row at a
//      time;
//   3. returns the result, which owns its buffer (the Python layer hands it to
//      NumPy without copying).
// Results do not depend on the thread count or the chunking: a row's arithmetic
// is the same whether it is walked in a group of eight or alone.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/iterations.h"
#include "model/model.h"

namespace lorvane::model {

// A flat block of SHAP values, row-major: row, output, then one (contributions)
// or two (interactions) indices of width `row_width` = F + 1, features first
// and the bias last.
struct ShapValues {
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t n_outputs = 0;
  std::size_t row_width = 0;
};

// Per row and output, each feature's contribution and the bias (the output's
// expected value plus the row's starting margin); they add up to the row's
// margin over the explained iterations, up to quadrature and single-precision
// error. n_rows × n_outputs × (F + 1) values.
ShapValues predict_contribs(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations);

// Per row and output, the symmetric (F + 1) × (F + 1) matrix of interaction
// values: each matrix row sums to that feature's contribution, and the bias sits
// alone at [F][F]. n_rows × n_outputs × (F + 1)² values.
ShapValues predict_interactions(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations);

// The linear booster's contributions of row `row` into `out` (n_outputs ×
// (F + 1)): weight × value for every present feature (missing features are
// left alone), and the bias column margins[row × n_outputs + o] + bias[o].
// Writes nothing for a model without a linear part.
void linear_contribs(const BoostedModel& model, const data::DMatrix& data, std::size_t row,
                     std::span<const float> margins, std::span<float> out);

}  // namespace lorvane::model
