// The boosting round loop: the trainer of the gbtree and dart boosters.
//
// `train_trees` runs in three phases:
//   1. set-up: prepares the training data for the tree method (or, for leaf
//      refresh, moves the model's trees out), builds the reuse record, the
//      margin caches and the evaluation plan, and arms the reporter;
//   2. rounds: model shrinkage scales the caches; `round_gradients` seeds the
//      round's generator and computes the gradients (with DART dropout), and
//      a gradient that is not finite fails the run; the row subsets are drawn; the round's trees are grown, added to the caches
//      and appended to the model; the reporter scores the round and may stop;
//   3. completion: the shrinkage record is written and the reporter returns
//      the `TrainResult`.
// A failing round fails the whole run: no partial model is returned. Every
// random choice comes from the round's one generator in a fixed order, so a
// run gives the same model for any pool size.
#pragma once

#include "model/model.h"
#include "training/eval.h"
#include "training/result.h"

namespace lorvane::training {

struct Run;

TrainResult train_trees(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace lorvane::training
