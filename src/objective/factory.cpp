/*
 * Maps an objective's kind to its concrete loss class, copying the parameters that class needs out
 * of the objective and the build options. `build_loss` first hands back a user-supplied loss, then
 * refuses a label matrix the kind cannot take, then has `build_single` make the one-column loss,
 * and last wraps it when there are several targets. Target counts of 0 and 1 both take the
 * unwrapped path. Nothing is cached here, so two calls for a built-in kind give two separate
 * losses.
 */
#include "objective/factory.h"

#include <algorithm>
#include <memory>

#include "error.h"
#include "objective/absolute.h"
#include "objective/classification.h"
#include "objective/count.h"
#include "objective/distributional/loss.h"
#include "objective/multi_target.h"
#include "objective/multiclass.h"
#include "objective/quantile.h"
#include "objective/ranking.h"
#include "objective/regression.h"
#include "objective/survival/aft.h"
#include "objective/survival/cox.h"
#include "objective/xendcg.h"
#include "text.h"

namespace lorvane::objective {

namespace {

using Kind = Objective::Kind;

// The losses that train one label column at a time and so extend to a label
// matrix through `MultiTarget`.
bool wraps_label_matrix(Kind kind) {
  // `build_loss` both admits and wraps by this list: with two or more targets a kind left out is
  // refused, apart from the absolute and custom losses it handles by name. The raw logit kind is
  // left out although it shares `LogisticLoss` with two listed kinds.
  return kind == Kind::SquaredError || kind == Kind::PseudoHuberError || kind == Kind::RegLogistic ||
         kind == Kind::BinaryLogistic;
}

// Rounds to the nearest 32-bit value, so 0.1 becomes about 0.100000001.
float to_f32(double x) { return static_cast<float>(x); }

// Each case reads just the parameter group that belongs to its kind. The switch has no default
// label, which lets compiler warnings point at a newly added kind without a case.
std::unique_ptr<const Loss> build_single(const Objective& objective, const LossOptions& options) {
  switch (objective.kind()) {
    case Kind::SquaredError:
      return std::make_unique<SquaredError>(to_f32(objective.reg_loss().scale_pos_weight()));
    case Kind::SquaredLogError:
      return std::make_unique<SquaredLogError>();
    case Kind::PseudoHuberError:
      return std::make_unique<PseudoHuberLoss>(objective.pseudo_huber().huber_slope());
    case Kind::AbsoluteError:
      // A target count of 0 is raised to 1, while 3 stays 3. The explicit template argument is
      // needed because the literal 1 is an int and deduction would fail.
      return std::make_unique<AbsoluteError>(std::max<std::size_t>(options.n_targets, 1));
    case Kind::QuantileError:
      return std::make_unique<Quantile>(objective.quantiles().levels());
    case Kind::ExpectileError:
      return std::make_unique<Expectile>(objective.expectiles().levels());
    case Kind::RegLogistic:
      return std::make_unique<LogisticLoss>(to_f32(objective.reg_loss().scale_pos_weight()),
                                            LogisticMode::Regression);
    case Kind::BinaryLogistic:
      return std::make_unique<LogisticLoss>(to_f32(objective.reg_loss().scale_pos_weight()),
                                            LogisticMode::Binary);
    case Kind::BinaryLogitRaw:
      return std::make_unique<LogisticLoss>(to_f32(objective.reg_loss().scale_pos_weight()), LogisticMode::Raw);
    case Kind::BinaryHinge:
      return std::make_unique<Hinge>();
    case Kind::MultiSoftmax:
      return std::make_unique<Softmax>(objective.multiclass().num_class(), /*softprob=*/false);
    case Kind::MultiSoftprob:
      return std::make_unique<Softmax>(objective.multiclass().num_class(), /*softprob=*/true);
    case Kind::CountPoisson:
      return std::make_unique<Poisson>(to_f32(options.max_delta_step));
    case Kind::RegGamma:
      return std::make_unique<Gamma>(to_f32(objective.reg_loss().scale_pos_weight()));
    case Kind::RegTweedie:
      return std::make_unique<TweedieLoss>(objective.tweedie().power());
    case Kind::RankPairwise:
      return std::make_unique<LambdaMart>(objective.lambda_rank().pairs(), LambdaMart::Kind::Pairwise);
    case Kind::RankNdcg:
      return std::make_unique<LambdaMart>(objective.lambda_rank().pairs(), LambdaMart::Kind::Ndcg);
    case Kind::RankMap:
      return std::make_unique<LambdaMart>(objective.lambda_rank().pairs(), LambdaMart::Kind::Map);
    case Kind::RankXendcg:
      // Takes the plain seed, not `split_seed`, which is empty unless multi-output trees are
      // grown.
      return std::make_unique<Xendcg>(options.seed);
    case Kind::SurvivalCox:
      return std::make_unique<survival::Cox>();
    case Kind::SurvivalAft:
      return std::make_unique<survival::AftLoss>(to_f32(objective.aft().scale()), objective.aft().distribution());
    case Kind::Dist: {
      const DistObjective& dist = objective.dist();
      // A split direction only matters when multi-output trees search splits on
      // the reduced gradient, which is exactly when a split seed is given.
      const std::optional<DistSplitDirection> direction =
          options.split_seed ? std::optional(dist.split_direction.value_or(DistSplitDirection::Random))
                             : std::nullopt;
      // Without a split seed the direction is empty, even if the objective names one, and the seed
      // argument is 0. An explicit split seed of 0 passes the same number but with a direction, so
      // the direction is what tells the two apart.
      return std::make_unique<distributional::DistLoss>(dist.family, dist.gradient, direction,
                                                        options.split_seed.value_or(0));
    }
    // Leaves the switch so that a custom kind ends in the failing check below.
    case Kind::Custom:
      break;
  }
  // The user-supplied loss is shared by `build_loss` and never reaches here.
  LORVANE_ENSURE(false, format("objective `{}` has no loss to build", objective.name()));
  return nullptr;
}

}  // namespace

LossPtr Objective::build_loss(const LossOptions& options) const {
  // A user-supplied loss is shared as it is, never rebuilt or validated; the
  // absolute error reads a label matrix itself.
  if (kind_ == Kind::Custom) return custom_loss();
  // Tested before anything is built: three targets with the Poisson kind throw here, while three
  // with the absolute error go on.
  if (options.n_targets >= 2 && kind_ != Kind::AbsoluteError && !wraps_label_matrix(kind_))
    throw LorvaneError::invalid_data(
        "labels", format("objective `{}` supports one target per row, got {}", name(), options.n_targets));
  std::unique_ptr<const Loss> loss = build_single(*this, options);
  // The test above leaves only wrappable kinds at this point. `MultiTarget` takes over the inner
  // loss.
  if (options.n_targets >= 2 && kind_ != Kind::AbsoluteError)
    return std::make_shared<MultiTarget>(std::move(loss), options.n_targets);
  // Ownership moves from the unique pointer into the shared one, so no copy of the loss is made.
  return LossPtr(std::move(loss));
}

}  // namespace lorvane::objective
