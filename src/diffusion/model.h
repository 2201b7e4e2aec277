// `DiffusionModel`: a fitted conditional diffusion or flow-matching regressor.
//
// Life cycle:
//   1. Made by `fit` (standardize the labels, optionally residualize them with
//      cross-fitted mean models, build the augmented set, train one
//      multi-output squared-error ensemble) or by a decoder (format.h), and in
//      both cases checked with `validate` before anyone sees it.
//   2. Immutable from then on and shared read-only: `sample` (sample.h) draws
//      from it, the encoders write it, any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "cancellation.h"
#include "data/dmatrix.h"
#include "diffusion/method.h"
#include "diffusion/params.h"
#include "model/model.h"

namespace lorvane::diffusion {

// The conditional mean of the standardized labels, cross-fitted: fold model f
// was trained on the rows outside fold f.
struct FittedResidualizer {
  std::vector<model::BoostedModel> models;
  std::vector<double> center;  // mean out-of-fold residual per output
  std::vector<double> scale;   // robust residual spread per output, > 0
};

struct DiffusionModel {
  Method method;
  std::size_t n_steps = 1;
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<FittedResidualizer> residualizer;
  model::BoostedModel regressor{model::ModelObjective::named("reg:squarederror")};

  // The regressor's input width: n_features + n_outputs + the method's extra columns.
  std::size_t regressor_features() const;

  // A validated model of p(y | x) for the features and labels of `data`.
  // `cancel` is checked between boosting rounds and between the fit's stages.
  static DiffusionModel fit(const DiffusionParams& params, const data::DMatrix& data,
                            const Cancellation& cancel = {});

  // The structural check after every fit and decode; `BadModelFormat`.
  void validate() const;
};

}  // namespace lorvane::diffusion
