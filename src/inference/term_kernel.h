// The term kernel: the smoother kernel of one stage of a Boulevard EBM over its
// training rows, computed on term grids instead of rows × trees.
//
// For a term with trees k = 1..T, rows i and j share K_t(i, j) = Σ over the
// trees where both reach the same leaf of that leaf's weight 1 / ((W + λ)·T),
// W the training rows reaching it. Every row of a grid cell reaches the same
// leaf of every tree, so a kernel row is one tree walk per tree, one
// difference-array update per leaf box, one integration over the cells and one
// gather per training row.
//
// Life cycle:
//   1. `TermPart` per term (its grid, the cell of every training row, the leaf
//      weights and the row means); `TermKernel` over a stage's parts with the
//      stage's row means M and grand mean G.
//   2. Then only read, from many tasks at once (each with its own
//      `TermScratch`): `add_row` gives a row of the doubly centred kernel
//      Kc(i, j) = K(i, j) − M(i) − M(j) + G; the ridge solver drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "ebm/grid.h"
#include "tree/category_sets.h"
#include "tree/regtree.h"

namespace lorvane::inference {

struct TermScratch {
  std::vector<double> diff;
  std::vector<double> cell_sums;
  std::vector<double> row;
};

class TermPart {
 public:
  // `InvalidData` "train" when a leaf is reached by fewer of `train`'s rows than
  // it was grown on.
  TermPart(ebm::TermGrid grid, std::vector<const tree::RegTree*> trees, std::span<const std::uint32_t> features,
           const data::DMatrix& train, double lambda);

  // out[j] += K_t(x, j) for a point x in `cell` (any cell of the grid).
  void add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const;
  // out[j] += Σ over the leaf regions holding row j's cell of weight × (sum of
  // `values` over the region's cells); `values` has one entry per cell.
  void add_cell_sums_product(std::span<const double> values, std::span<double> out) const;

  const ebm::TermGrid& grid() const { return grid_; }
  std::span<const std::uint32_t> cells() const { return cells_; }
  std::span<const double> means() const { return means_; }
  std::span<const double> weights() const { return weights_; }

 private:
  void gather(std::span<const double> diff, std::vector<double>& cell_sums, std::span<double> out) const;

  ebm::TermGrid grid_;
  std::vector<const tree::RegTree*> trees_;
  std::vector<tree::TreeCategories> categories_;  // one per tree, for the walks of every kernel row
  std::vector<std::uint32_t> cells_;
  std::vector<double> weights_;
  std::vector<double> means_;
};

class TermKernel {
 public:
  using Scratch = TermScratch;

  TermKernel(std::vector<TermPart> parts, std::size_t n_rows);

  Scratch make_scratch() const { return {}; }
  std::size_t n_rows() const { return n_rows_; }
  // out[j] += Kc(row, j) for every training row j below out's length.
  void add_row(std::size_t row, Scratch& scratch, std::span<double> out) const;

  const std::vector<TermPart>& parts() const { return parts_; }
  std::span<const double> means() const { return means_; }
  double grand_mean() const { return grand_mean_; }

 private:
  std::vector<TermPart> parts_;
  std::vector<double> means_;
  double grand_mean_ = 0.0;
  std::size_t n_rows_ = 0;
};

}  // namespace lorvane::inference
