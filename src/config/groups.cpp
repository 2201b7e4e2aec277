/*
 * Turns loose numeric settings into the group records, refusing bad values before a record is
 * built. Each builder checks single ranges first and then the rules that tie settings together, so
 * later tests can rely on earlier ones. Errors carry the flat parameter key, which lets a user
 * find the setting to change.
 */
#include "config/groups.h"

#include <cmath>

#include "check.h"
#include "error.h"
#include "text.h"

namespace lorvane::config {

namespace {

constexpr std::uint64_t kMaxOuterBags = 1024;

// Finite and > 0; subnormals pass.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }

void require_fraction(std::string_view key, double x) {
  // (0, 1]; NaN fails the comparison.
  if (!(x > 0.0 && x <= 1.0))
    throw LorvaneError::invalid_parameter(key, format("must be in (0, 1], got {}", x));
}

}  // namespace

ModelShrink ModelShrink::create(double rate, bool decreasing) {
  if (!positive(rate))
    throw LorvaneError::invalid_parameter(
        "model_shrink_rate",
        format("must be > 0 (leave model shrinkage unset for none), got {}", rate));
  // The rate is already known to be finite and positive, so only the upper bound is left to test.
  // A rate of 1 is refused here but accepted in the constant mode.
  if (decreasing && !(rate < 1.0))
    throw LorvaneError::invalid_parameter(
        "model_shrink_rate", format("must be in (0, 1) in the decreasing mode, got {}", rate));
  return ModelShrink{rate, decreasing ? ModelShrinkMode::Decreasing : ModelShrinkMode::Constant};
}

BalancedBagging BalancedBagging::create(double pos, double neg) {
  require_fraction("pos_bagging_fraction", pos);
  require_fraction("neg_bagging_fraction", neg);
  return BalancedBagging{pos, neg};
}

DartParams DartBuilder::build(double rate_drop, double skip_drop, bool one_drop) {
  check::unit("rate_drop", rate_drop);
  check::unit("skip_drop", skip_drop);
  return DartParams{rate_drop, skip_drop, one_drop};
}

BoulevardParams BoulevardBuilder::build(std::optional<double> truncation, double dropout) {
  // Zero is allowed and one is not: a dropout of 1 would leave no share kept.
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0))
    throw LorvaneError::invalid_parameter("boulevard_dropout",
                                          format("must be in [0, 1), got {}", dropout));
  // An absent truncation skips the test; a present 0 is refused rather than read as "none".
  if (truncation && !positive(*truncation))
    throw LorvaneError::invalid_parameter(
        "boulevard_truncation",
        format("must be finite and > 0 (leave it unset for none), got {}", *truncation));
  return BoulevardParams{truncation, dropout};
}

EbmParams EbmBuilder::build(std::uint64_t interactions, std::uint64_t outer_bags, double bag_fraction,
                            std::uint64_t early_stopping_rounds, double tolerance, bool boulevard) {
  // The count is unsigned, so the lower test catches only 0.
  if (outer_bags < 1 || outer_bags > kMaxOuterBags)
    throw LorvaneError::invalid_parameter(
        "ebm_outer_bags", format("must be in [1, {}], got {}", kMaxOuterBags, outer_bags));
  require_fraction("ebm_bag_fraction", bag_fraction);
  if (early_stopping_rounds > 0) {
    if (boulevard)
      throw LorvaneError::invalid_parameter(
          "ebm_early_stopping_rounds",
          "a Boulevard EBM averages every round, so it cannot stop at a best round");
    // The fraction is already in (0, 1], so this refuses exactly 1, where a bag has no left-out
    // rows to judge its rounds on.
    if (!(bag_fraction < 1.0))
      throw LorvaneError::invalid_parameter(
          "ebm_early_stopping_rounds",
          "each bag stops on the rows it does not train on; set `ebm_bag_fraction < 1`");
  } else if (boulevard && (bag_fraction != 1.0 || outer_bags != 1)) {
    // Reached only without early stopping. Four bags at fraction 1.0 and one bag at 0.8 are both
    // refused, since either departs from a single bag of every row.
    throw LorvaneError::invalid_parameter(
        "ebm_outer_bags",
        "a bagged Boulevard EBM has no kernel ridge limit its inference covers; use one bag of "
        "every row");
  }
  EbmParams params;
  params.ebm_interactions = interactions;
  params.ebm_outer_bags = outer_bags;
  params.ebm_bag_fraction = bag_fraction;
  // With 0 rounds the tolerance is dropped, so two sets that differ only in an unused tolerance
  // compare equal.
  if (early_stopping_rounds > 0) params.early_stopping = EbmEarlyStopping{early_stopping_rounds, tolerance};
  params.ebm_boulevard = boulevard;
  return params;
}

}  // namespace lorvane::config
