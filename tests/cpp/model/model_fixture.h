// Small models for the model tests: stumps, leaves and a valid squared-error
// model to break one field at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "model/model.h"
#include "objective/objective.h"
#include "tree/regtree.h"

namespace lorvane::model::testing {

inline ModelObjective squared_error(double scale_pos_weight = 1.0) {
  return ModelObjective::trained_with(
      objective::Objective(objective::Objective::Kind::SquaredError, objective::RegLoss(scale_pos_weight)));
}

inline tree::RegTree leaf(float value) {
  tree::RegTree tree;
  tree.nodes[0].leaf_value = value;
  return tree;
}

// One numeric split on `feature` with the given gain and cover.
inline tree::RegTree stump(std::uint32_t feature, float gain = 1.0f, float cover = 1.0f, float left = -1.0f,
                           float right = 1.0f) {
  tree::RegTree tree;
  tree.expand(0, tree::SplitSpec::numeric(feature, true, 0.5f), left, 1.0f, right, 1.0f);
  tree.nodes[0].split_gain = gain;
  tree.nodes[0].sum_hess = cover;
  return tree;
}

// One categorical split on `feature` sending category 1 left.
inline tree::RegTree categorical_stump(std::uint32_t feature) {
  tree::RegTree tree;
  const std::uint32_t ids[] = {1};
  tree.expand(0, tree::SplitSpec::categorical(feature, false, ids), -1.0f, 1.0f, 1.0f, 1.0f);
  return tree;
}

// A vector-leaf stump of `width` outputs.
inline tree::RegTree vector_stump(std::size_t width) {
  tree::RegTree tree;
  tree.size_leaf_vector = width;
  tree.leaf_vectors.assign(width, 0.0f);
  tree.expand(0, tree::SplitSpec::numeric(0, true, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);
  return tree;
}

// A valid single-output squared-error model of `n_trees` stumps over `n_features`
// features.
inline BoostedModel stump_model(std::size_t n_trees, std::size_t n_features = 3) {
  BoostedModel model(squared_error());
  model.base_score = {0.5f};
  model.n_features = n_features;
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < n_trees; ++t) trees.push_back(stump(static_cast<std::uint32_t>(t % n_features)));
  model.set_trees(std::move(trees));
  return model;
}

// The display text of the error `body` throws, or a failure.
template <class Body>
std::string error_text(Body&& body, ErrorKind kind = ErrorKind::BadModelFormat) {
  try {
    body();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace lorvane::model::testing
