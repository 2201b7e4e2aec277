// Virtual ensembles and the uncertainty estimates built on them.
//
// A virtual ensemble treats prefixes of one boosting run as the members of an
// ensemble: the model cut after fewer iterations is a model of its own, and the
// spread of the members' predictions says how much a prediction depends on
// where training stopped.
//
// Use:
//   1. `predict_virtual_ensembles` refuses models whose iteration prefixes are
//      not models of fewer rounds (linear booster, EBM, Boulevard), picks K
//      prefixes in the upper half of the effective iterations
//      (`virtual_ensemble_iterations`), predicts all of them in one pass of the
//      trees and returns every member's margins and transformed predictions.
//   2. `predict_uncertainty` decides the objective's family first, forms the
//      virtual ensemble and reduces the members per row to a mean, a knowledge
//      part (disagreement between members) and, where the objective models
//      noise, a data part and a total.
// Both only read the model; results own their buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"

namespace lorvane::model {

struct VirtualEnsembles {
  // Each member's iteration count, strictly ascending; the last is the model's
  // effective iteration count.
  std::vector<std::uint64_t> iterations;
  // Member-major: block k holds member k's n_rows × n_outputs margins.
  std::vector<float> margins;
  // Member-major: block k holds member k's n_rows × width transformed values.
  std::vector<float> predictions;
  std::uint64_t n_rows = 0;
  std::uint64_t n_outputs = 0;
  // 1 for "multi:softmax" (class indices), otherwise n_outputs.
  std::uint64_t width = 0;
};

// The iteration counts of `count` members over `effective` iterations: stride
// s = effective / (2 × count), counts effective - (count - 1) × s, ...,
// effective. Preconditions (internal errors): count >= 1, 2 × count <=
// effective.
std::vector<std::uint64_t> virtual_ensemble_iterations(std::uint64_t count, std::uint64_t effective);

// The virtual ensemble of `count` members of `model` on `data`.
VirtualEnsembles predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                           std::uint64_t count);

// The objective families uncertainty is defined for.
enum class UncertaintyKind : std::uint8_t { Regression, Binary, Multiclass, Distribution };

// One row-major array of an `Uncertainty`: n_rows × width values.
struct UncertaintyArray {
  std::vector<double> values;
  std::size_t n_rows = 0;
  std::size_t width = 0;
};

struct Uncertainty {
  UncertaintyArray mean;
  UncertaintyArray knowledge;
  std::optional<UncertaintyArray> data;   // absent for regression
  std::optional<UncertaintyArray> total;  // absent for regression
};

// Per row, the members' mean and the knowledge, data and total uncertainty of
// a virtual ensemble of `count` members. Objectives without a probabilistic
// reading (hinge, ranking, custom, name-only) are refused before anything is
// predicted.
Uncertainty predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::uint64_t count);

}  // namespace lorvane::model
