/*
 * Checks that a set of linear leaves fits a given tree and feature count, and rescales the fitted
 * models. Neither method touches the tree's nodes.
 */
#include "tree/linear.h"

#include <cmath>

#include "tree/regtree.h"

namespace lorvane::tree {

bool LinearLeaves::is_valid_for(std::span<const Node> nodes, std::size_t n_features) const {
  // The rules run in this order; the later ones index through the offsets the
  // earlier ones have checked.
  if (offsets.size() != intercepts.size() + 1) return false;
  if (offsets.front() != 0) return false;
  if (offsets.back() != features.size() || offsets.back() != coeffs.size()) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  for (double intercept : intercepts) {
    if (!std::isfinite(intercept)) return false;
  }
  for (double coeff : coeffs) {
    if (!std::isfinite(coeff)) return false;
  }
  // Together with the first rule this gives offsets one entry more than nodes, so offsets[i + 1]
  // below exists for the last node too.
  if (intercepts.size() != nodes.size()) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_leaf() && offsets[i] != offsets[i + 1]) return false;
  }
  for (std::uint32_t feature : features) {
    if (feature >= n_features) return false;
  }
  return true;
}

void LinearLeaves::scale(double factor) {
  // The constant a row with a missing feature falls back to lives outside this struct and is not
  // scaled here.
  for (double& intercept : intercepts) intercept *= factor;
  for (double& coeff : coeffs) coeff *= factor;
}

}  // namespace lorvane::tree
