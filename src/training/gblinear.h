// The linear booster: one linear function of the features per output, fitted
// by cyclic coordinate descent with elastic-net regularisation.
//
// A run: the margins start from the model's prediction (initial margins plus
// any linear term it already has); every round computes the gradient pairs
// once, then for each output in order takes a Newton step on the bias and on
// every feature in index order, updating gradients and margins in place after
// each step so later coordinates see earlier ones. No evaluation sets, early
// stopping, feature weights or sampling; the per-round hook is called.
#pragma once

#include "model/model.h"
#include "training/eval.h"
#include "training/result.h"

namespace lorvane::training {

struct Run;

TrainResult train_linear(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace lorvane::training
