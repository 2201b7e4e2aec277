// Boulevard training: the trainer of `booster = boulevard`.
//
// The training body (train.cpp) calls `train_boulevard` once the request has
// passed the engine's and the parameters' checks, with a fresh model whose
// base score is set. Per round the `Recursion` hands out one offset per tree
// slot; each slot's tree is grown at margins base + offset and appended with
// weight 1. After the last round every leaf is scaled by F / rounds (F = 1 +
// (1 − dropout) × eta for one slot, 1 for BRAT-P) and the model receives its
// `BoulevardInfo`. Evaluation margins are rebuilt each round from 64-bit sums
// of the trees' outputs, scaled the same way.
#pragma once

#include "model/model.h"
#include "training/eval.h"
#include "training/result.h"

namespace lorvane::training {

struct Run;

TrainResult train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace lorvane::training
