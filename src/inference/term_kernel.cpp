/*
 * Computes rows of a stage's centred kernel from term grids, without comparing training rows pair
 * by pair. `TermPart` maps rows to grid cells and gives each leaf a weight; its two products
 * spread leaf values over boxes in a difference array, which `gather` integrates once and reads at
 * each row's cell. `TermKernel` adds up the parts and centres the sum with means computed at
 * construction. After that the members are only read, and working memory comes from the caller's
 * scratch.
 */
#include "inference/term_kernel.h"

#include <algorithm>
#include <string>

#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::inference {

namespace {

constexpr std::size_t kCellRowsGrain = 1024;

// Formats features 2 and 5 as "[2, 5]" for the error message.
std::string feature_list(std::span<const std::uint32_t> features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(features[i]);
  }
  return out + "]";
}

}  // namespace

// The order of steps matters: the weights need the cell counts, and the means need both `cells_`
// and `weights_`. The trees are held by pointer, so they must outlive this object.
TermPart::TermPart(ebm::TermGrid grid, std::vector<const tree::RegTree*> trees, std::span<const std::uint32_t> features,
                   const data::DMatrix& train, double lambda)
    : grid_(std::move(grid)), trees_(std::move(trees)) {
  LORVANE_ENSURE(grid_.n1 > 0 && grid_.n_trees() == trees_.size(), "grid built from other trees");
  categories_.reserve(trees_.size());
  for (const tree::RegTree* tree : trees_) categories_.emplace_back(*tree);
  const std::size_t n = train.n_rows();
  cells_.resize(n);
  parallel::for_chunks(n, kCellRowsGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    // Each task writes only the entries of its own chunk, so the shared vector needs no lock.
    for (std::size_t i = begin; i < end; ++i) cells_[i] = static_cast<std::uint32_t>(grid_.cell_of_row(train, i));
  });
  std::vector<double> counts(grid_.n_cells(), 0.0);
  for (const std::uint32_t cell : cells_) counts[cell] += 1.0;
  const std::vector<double> prefix = ebm::TermGrid::prefix(grid_.n0, grid_.n1, counts);
  const double n_trees = static_cast<double>(trees_.size());
  weights_.reserve(grid_.leaves.size());
  for (std::size_t k = 0; k < trees_.size(); ++k) {
    // `weights_` is filled in the order of `grid_.leaves`, so one region index serves both.
    for (std::size_t r = grid_.tree_leaves[k]; r < grid_.tree_leaves[k + 1]; ++r) {
      const ebm::Leaf& leaf = grid_.leaves[r];
      double reached = 0.0;
      for (const ebm::Box& box : leaf.boxes) reached += ebm::TermGrid::box_sum(prefix, grid_.n1, box);
      const auto grown = static_cast<double>(trees_[k]->nodes[leaf.node].sum_hess);
      // More rows than the leaf was grown on are accepted; only fewer are refused.
      if (reached < grown) {
        throw LorvaneError::invalid_data(
            "train", format("a leaf of term {} was grown on {} rows but only {} of these rows reach it: pass the rows "
                            "the model was trained on",
                            feature_list(features), grown, reached));
      }
      // With 8 rows reached, lambda 2 and 5 trees, the weight is 1 / (10 · 5) = 0.02. A leaf
      // without rows gets 0, which the products skip.
      weights_.push_back(reached > 0.0 ? 1.0 / ((reached + lambda) * n_trees) : 0.0);
    }
  }
  means_.assign(n, 0.0);
  // With the cell counts as values, entry j becomes the sum of K(i, j) over all training rows i. K
  // is symmetric, so dividing by n gives row j's mean.
  add_cell_sums_product(counts, means_);
  for (double& mean : means_) mean /= static_cast<double>(n);
}

// Adds to `out` instead of overwriting it, which lets parts accumulate; a shorter `out` receives
// just the leading rows.
void TermPart::gather(std::span<const double> diff, std::vector<double>& cell_sums, std::span<double> out) const {
  ebm::TermGrid::integrate_into(grid_.n0, grid_.n1, diff, cell_sums);
  const std::size_t n = std::min(out.size(), cells_.size());
  for (std::size_t j = 0; j < n; ++j) out[j] += cell_sums[cells_[j]];
}

void TermPart::add_cell_sums_product(std::span<const double> values, std::span<double> out) const {
  const std::vector<double> prefix = ebm::TermGrid::prefix(grid_.n0, grid_.n1, values);
  // The extra row and column leave room for the end corners of boxes that touch the grid's edge: a
  // 3 × 4 grid needs 4 × 5 entries.
  std::vector<double> diff((grid_.n0 + 1) * (grid_.n1 + 1), 0.0);
  const std::size_t regions = std::min(grid_.leaves.size(), weights_.size());
  for (std::size_t r = 0; r < regions; ++r) {
    if (weights_[r] == 0.0) continue;
    const ebm::Leaf& leaf = grid_.leaves[r];
    double sum = 0.0;
    for (const ebm::Box& box : leaf.boxes) sum += ebm::TermGrid::box_sum(prefix, grid_.n1, box);
    if (sum == 0.0) continue;
    const double spread = weights_[r] * sum;
    // Each box gets the sum over the whole leaf, since cells in different boxes of one leaf still
    // share it.
    for (const ebm::Box& box : leaf.boxes) grid_.spread(diff, box, spread);
  }
  std::vector<double> cell_sums;
  gather(diff, cell_sums, out);
}

void TermPart::add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const {
  LORVANE_ENSURE(cell < grid_.n_cells(), "cell outside the term grid");
  // Cells are numbered row by row: with `n1` = 4, cell 6 is c0 = 1, c1 = 2.
  const std::size_t c0 = cell / grid_.n1;
  const std::size_t c1 = cell % grid_.n1;
  scratch.diff.assign((grid_.n0 + 1) * (grid_.n1 + 1), 0.0);
  for (std::size_t k = 0; k < trees_.size(); ++k) {
    const tree::RegTree& tree = *trees_[k];
    std::size_t id = 0;
    while (!tree.nodes[id].is_leaf()) {
      const tree::Node& node = tree.nodes[id];
      const bool first = node.split_feature == grid_.axes[0].feature;
      LORVANE_ENSURE(first || grid_.axes.size() == 2, "a term's tree splits on a feature outside the term");
      const ebm::Axis& axis = first ? grid_.axes[0] : grid_.axes[1];
      const bool left =
          ebm::cell_goes_left(axis, first ? c0 : c1, categories_[k], static_cast<tree::NodeId>(id), node);
      id = static_cast<std::size_t>(left ? node.left : node.right);
    }
    const std::size_t region = grid_.leaf_of(k, id);
    if (weights_[region] == 0.0) continue;
    // Adds the weight to all cells of the leaf this point reaches, so after the last tree a cell
    // holds its total kernel value.
    for (const ebm::Box& box : grid_.leaves[region].boxes) grid_.spread(scratch.diff, box, weights_[region]);
  }
  gather(scratch.diff, scratch.cell_sums, out);
}

TermKernel::TermKernel(std::vector<TermPart> parts, std::size_t n_rows) : parts_(std::move(parts)), n_rows_(n_rows) {
  means_.assign(n_rows_, 0.0);
  for (const TermPart& part : parts_) {
    const std::span<const double> means = part.means();
    for (std::size_t i = 0; i < std::min(n_rows_, means.size()); ++i) means_[i] += means[i];
  }
  double sum = 0.0;
  for (const double mean : means_) sum += mean;
  // Averaging the row means gives the mean over all pairs; the maximum keeps zero rows from
  // dividing by zero.
  grand_mean_ = sum / static_cast<double>(std::max<std::size_t>(n_rows_, 1));
}

void TermKernel::add_row(std::size_t row, Scratch& scratch, std::span<double> out) const {
  LORVANE_ENSURE(row < n_rows_, "kernel row past the training rows");
  scratch.row.assign(n_rows_, 0.0);
  std::vector<double> row_values;
  // Takes the buffer out of the scratch, which `add_cell_vector` also receives, and swaps it back
  // at the end so its memory is reused.
  row_values.swap(scratch.row);
  for (const TermPart& part : parts_) part.add_cell_vector(part.cells()[row], scratch, row_values);
  const double shift = grand_mean_ - means_[row];
  const std::size_t n = std::min(out.size(), n_rows_);
  // With K = 0.5, a row mean of 0.2, a column mean of 0.3 and a grand mean of 0.1, this adds (0.5
  // − 0.3) + (0.1 − 0.2) = 0.1.
  for (std::size_t j = 0; j < n; ++j) out[j] += (row_values[j] - means_[j]) + shift;
  row_values.swap(scratch.row);
}

}  // namespace lorvane::inference
