// The scores an XGBoost document writes for a model's intercepts.
//
// A document holds each intercept on the objective's output scale (a
// probability for the logistic objectives, a mean for the log links), and its
// reader maps the score back with the loss's `probs_to_margins` in 32-bit
// floats: the logistic clamps to [1e-6, 0.999999] and takes -log(1/p - 1), the
// log links take log(p). XGBoost evaluates exactly these when it loads a
// document, so a score that reads back to the intercept gives XGBoost's
// predictions the bits of ours. The forward map (`margins_to_probs`) does not
// always give one: the logit of the sigmoid of a margin can land an ulp away.
#pragma once

#include <span>
#include <vector>

#include "objective/loss.h"

namespace lorvane::model::xgboost {

// One score per intercept (margin): a 32-bit float that `probs_to_margins`
// maps back to exactly the margin, searched among the neighbours of
// `margins_to_probs`'s value (for an output read relative to the one before,
// also with another exact score for that one); where no such float lies near,
// the one read back nearest to the margin, `margins_to_probs`'s value on a
// tie. A non-finite margin or value keeps that value.
std::vector<float> scores_for_margins(std::span<const float> margins, const objective::Loss& loss);

}  // namespace lorvane::model::xgboost
