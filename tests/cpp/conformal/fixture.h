// Small models and calibration matrices for the conformal tests.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "conformal/calibration.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/objective.h"
#include "tree/regtree.h"

namespace lorvane::conformal::testing {

using objective::Objective;

inline model::ModelObjective squared_error() {
  return model::ModelObjective::trained_with(Objective(Objective::Kind::SquaredError, objective::RegLoss(1.0)));
}

// One feature; predicts `left` below 0.5 and `right` from 0.5 on.
inline ModelRef step_model(float left = -1.0f, float right = 1.0f) {
  model::BoostedModel model(squared_error());
  model.base_score = {0.0f};
  model.n_features = 1;
  tree::RegTree tree;
  tree.expand(0, tree::SplitSpec::numeric(0, true, 0.5f), left, 1.0f, right, 1.0f);
  std::vector<tree::RegTree> trees;
  trees.push_back(std::move(tree));
  model.set_trees(std::move(trees));
  return std::make_shared<const model::BoostedModel>(std::move(model));
}

// No trees: every row predicts `base` (one value per output) after `objective`'s
// transform.
inline ModelRef constant_model(std::vector<float> base, model::ModelObjective objective = squared_error()) {
  model::BoostedModel model(std::move(objective));
  model.n_outputs = base.size();
  model.n_targets = base.size();
  model.n_features = 1;
  model.base_score = std::move(base);
  return std::make_shared<const model::BoostedModel>(std::move(model));
}

inline ModelRef dist_model(objective::distributional::DistFamily family, std::vector<float> base) {
  objective::DistObjective params;
  params.family = family;
  model::BoostedModel model(model::ModelObjective::trained_with(Objective(params)));
  model.n_outputs = base.size();
  model.n_features = 1;
  model.base_score = std::move(base);
  return std::make_shared<const model::BoostedModel>(std::move(model));
}

// One feature column `x` with `labels`.
inline data::DMatrix labelled(std::vector<float> x, std::span<const float> labels) {
  const std::size_t rows = x.size();
  return data::DMatrix::from_dense_vec(std::move(x), rows, 1).with_label_matrix(labels, 1);
}

// `rows` rows of the feature value `x` (no labels).
inline data::DMatrix rows_of(std::size_t rows, float x = 0.0f) {
  return data::DMatrix::from_dense_vec(std::vector<float>(rows, x), rows, 1);
}

}  // namespace lorvane::conformal::testing
