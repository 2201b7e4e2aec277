/*
 * Turns the trees of one term into a table of values over the term's grid cells, and places points
 * in that table. grid lays out the cells and leaves, and raw_values adds the leaf values onto
 * them, so both must be given the same trees. shape then subtracts the stored term mean from each
 * cell, and shape_functions adds those means to the intercept, which keeps the total unchanged.
 * The free functions at the end turn away a model without an EBM record before any of this runs.
 */
#include "ebm/shape.h"

#include <cmath>
#include <limits>

#include "ebm/info.h"
#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::ebm {

// Matches by position: tree_terms[i] is the term of trees[i], and entries past the shorter list
// are ignored. The pointers lead into the caller's storage. Model order is kept, because
// raw_values pairs the k-th pointer with the grid's k-th leaf range.
std::vector<const tree::RegTree*> EbmInfo::term_trees(std::span<const tree::RegTree> trees, std::size_t term) const {
  std::vector<const tree::RegTree*> out;
  const std::size_t n = std::min(trees.size(), tree_terms.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (tree_terms[i] == term) out.push_back(&trees[i]);
  }
  return out;
}

TermGrid EbmInfo::grid(std::span<const tree::RegTree> trees, std::size_t term) const {
  LORVANE_ENSURE(term < terms.size(), "term index past the EBM's terms");
  const std::vector<const tree::RegTree*> own = term_trees(trees, term);
  return TermGrid::build(own, terms[term]);
}

std::vector<double> EbmInfo::raw_values(std::span<const tree::RegTree> trees, std::size_t term,
                                        const TermGrid& grid) const {
  const std::vector<const tree::RegTree*> own = term_trees(trees, term);
  LORVANE_ENSURE(own.size() == grid.n_trees(), "grid built from other trees");
  // A difference array: boxes are only marked here, and integrate_into sums the marks into cell
  // values. The extra row and column leave room for marks past the last cell, so a 3 by 2 grid
  // takes 4 * 3 = 12 entries.
  std::vector<double> diff((grid.n0 + 1) * (grid.n1 + 1), 0.0);
  for (std::size_t k = 0; k < own.size(); ++k) {
    for (std::size_t r = grid.tree_leaves[k]; r < grid.tree_leaves[k + 1]; ++r) {
      const Leaf& leaf = grid.leaves[r];
      const double value = static_cast<double>(own[k]->nodes[leaf.node].leaf_value);
      if (value == 0.0) continue;
      for (const Box& box : leaf.boxes) grid.spread(diff, box, value);
    }
  }
  std::vector<double> out;
  TermGrid::integrate_into(grid.n0, grid.n1, diff, out);
  return out;
}

std::vector<double> EbmInfo::term_means_on(std::span<const tree::RegTree> trees, const data::DMatrix& data) const {
  const std::size_t n = data.n_rows();
  std::vector<double> means(terms.size(), std::numeric_limits<double>::quiet_NaN());
  if (n == 0) return means;
  parallel::for_each_index(terms.size(), 1, true, [&](std::size_t t) {
    const TermGrid term_grid = grid(trees, t);
    const std::vector<double> values = raw_values(trees, t, term_grid);
    // Negative zero is the exact identity of addition; starting at +0.0 would turn a sum of only
    // -0.0 values into +0.0. Each task writes just its own means[t].
    double sum = -0.0;
    for (std::size_t r = 0; r < n; ++r) sum += values[term_grid.cell_of_row(data, r)];
    means[t] = sum / static_cast<double>(n);
  });
  return means;
}

TermShape EbmInfo::shape(const model::BoostedModel& model, std::size_t term) const {
  LORVANE_ENSURE(term < terms.size() && term < term_means.size(), "term index past the EBM's terms");
  const TermGrid term_grid = grid(model.trees(), term);
  TermShape shape;
  shape.values = raw_values(model.trees(), term, term_grid);
  for (double& value : shape.values) value -= term_means[term];
  shape.features = terms[term];
  for (const Axis& axis : term_grid.axes) shape.axes.push_back(TermAxis{axis.categorical, axis.edges, axis.codes});
  return shape;
}

std::size_t TermShape::cell(std::span<const float> point) const {
  if (point.size() != features.size()) {
    throw LorvaneError::dimension_mismatch("term feature values", features.size(), point.size());
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    Axis axis;
    axis.categorical = axes[i].categorical;
    // The axis values are only searched; a copy per call keeps one cell rule.
    if (axis.categorical) {
      axis.codes = axes[i].codes;
    } else {
      axis.edges = axes[i].edges;
    }
    // Mixed radix with the last axis fastest: on axes of 3 and 4 cells, cells 2 and 1 give 2 * 4 +
    // 1 = 9.
    index = index * axis.cells() + axis.cell_of(point[i]);
  }
  return index;
}

namespace {

const EbmInfo& ebm_of(const model::BoostedModel& model) {
  if (!model.ebm) {
    throw LorvaneError::incompatible_model("model", "not an EBM: train it with `booster = ebm`");
  }
  return *model.ebm;
}

}  // namespace

TermShape term_shape(const model::BoostedModel& model, std::size_t term) {
  const EbmInfo& info = ebm_of(model);
  // Tested here so that a caller's bad index is a LorvaneError; the same test inside shape raises
  // InternalError.
  if (term >= info.terms.size()) {
    throw LorvaneError::incompatible_model("term", format("the model has {} terms, got {}", info.terms.size(), term));
  }
  return info.shape(model, term);
}

std::pair<std::vector<TermShape>, double> shape_functions(const model::BoostedModel& model) {
  const EbmInfo& info = ebm_of(model);
  LORVANE_ENSURE(!model.base_score.empty(), "an EBM without a base score");
  std::vector<TermShape> shapes;
  shapes.reserve(info.terms.size());
  for (std::size_t t = 0; t < info.terms.size(); ++t) shapes.push_back(info.shape(model, t));
  double sum = -0.0;
  for (const double mean : info.term_means) sum += mean;
  // Gives back what the shapes lost by centring: base score 0.5 with means 0.2 and -0.1 makes 0.6.
  return {std::move(shapes), static_cast<double>(model.base_score[0]) + sum};
}

}  // namespace lorvane::ebm
