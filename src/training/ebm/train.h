// The training body of `booster = ebm`: an explainable boosting machine, one
// main term per feature, then the pairs FAST picks from the gradients the main
// terms leave. Each stage runs classic bagged cyclic boosting (classic.h) or
// Boulevard rounds (boulevard.h). The trees go into the model stage by stage
// (classic: bag by bag; Boulevard: round by round in term order), each tagged
// with its term in the model's `EbmInfo`, with the term means over the
// training rows.
#pragma once

#include "training/eval.h"
#include "training/result.h"
#include "training/train.h"

namespace lorvane::training::ebm {

TrainResult train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace lorvane::training::ebm
