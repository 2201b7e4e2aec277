/*
 * Reads the objective line word by word, checks its options against the class count, and picks the
 * built-in objective and output layout for its name. `map_objective` works in a fixed order: it
 * collects the options, checks the class count and then the sigmoid, and looks the name up last.
 * An unsupported name with a stray option is therefore reported for the option. Alpha, power and
 * step settings come from the parameters block rather than from the line.
 */
#include "model/lightgbm/objective.h"

#include <string>
#include <vector>

#include "integer_text.h"
#include "model/foreign_text.h"
#include "objective/params.h"
#include "text.h"

namespace lorvane::model::lightgbm {

namespace {

using objective::Objective;
using Kind = objective::Objective::Kind;

[[noreturn]] void fail(std::string_view message) { throw format_error(message); }

}  // namespace

MappedObjective map_objective(std::optional<std::string_view> line, std::uint64_t num_class,
                              const FieldMap& parameters) {
  if (!line) {
    fail("the model has no objective (trained with a custom objective); lorvane cannot tell its prediction "
         "transform");
  }
  // Cut to a bounded length for messages only; the words below are split from the full line.
  const std::string_view value = excerpt(*line);
  const std::vector<std::string_view> words = space_separated(*line);
  const std::string_view name = words.empty() ? std::string_view() : words.front();

  std::optional<std::string_view> sigmoid;
  std::optional<std::string_view> class_option;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "sqrt") {
      fail(format("objective `{}` uses `reg_sqrt`, whose transform `sign(x) * x^2` no lorvane objective applies",
                  value));
    }
    // A word without a colon keeps its whole text as `option`, so the `npos` tests are what send a
    // bare `sigmoid` to the unknown-option error. A repeated option overwrites the earlier one.
    const std::size_t colon = word.find(':');
    const std::string_view option = word.substr(0, colon);
    if (colon != std::string_view::npos && option == "sigmoid") {
      sigmoid = word.substr(colon + 1);
    } else if (colon != std::string_view::npos && option == "num_class") {
      class_option = word.substr(colon + 1);
    } else {
      fail(format("objective `{}` has an unknown option `{}`", value, excerpt(word)));
    }
  }

  const bool multiclass = name == "multiclass" || name == "multiclassova";
  if (multiclass) {
    // The class count is stated twice, in the header and as an option, and both must agree:
    // `num_class:3` passes only with a header value of 3.
    const auto option = class_option ? parse_unsigned_digits(*class_option) : std::nullopt;
    if (!option || *option != num_class || num_class < 2)
      fail(format("objective `{}` does not match `num_class` {}", value, num_class));
  } else if (num_class != 1 || class_option) {
    // Single-output objectives refuse the option even when it reads `num_class:1`.
    fail(format("objective `{}` with `num_class` {}", value, num_class));
  }

  if (name == "binary" || name == "multiclassova") {
    if (!sigmoid) fail(format("objective `{}` has no `sigmoid`", value));
    // Compared as a number, not as text, so the spelling of 1 does not matter; a value that does
    // not parse is refused with the same message.
    const auto scale = parse_decimal_f64(*sigmoid);
    if (!scale || *scale != 1.0) {
      fail(format("objective `{}`: `sigmoid` {} scales the logistic transform, which lorvane's logistic objectives "
                  "fix at 1",
                  value, excerpt(*sigmoid)));
    }
  } else if (sigmoid) {
    fail(format("objective `{}` has an unknown option `sigmoid`", value));
  }

  // Wraps constructors that are given values from the model text, so that a value they reject is
  // reported as a format error naming the objective.
  const auto build = [&](auto&& make) -> Objective {
    try {
      return make();
    } catch (const LorvaneError& error) {
      fail(format("objective `{}`: {}", value, nested_text(error)));
    }
  };
  const objective::RegLoss unit_weight(1.0);
  // A starting value only: each branch below either replaces it or fails.
  MappedObjective out{Objective(Kind::SquaredError, unit_weight)};
  // Only the prediction transform has to match, not the training loss, so `fair` can share squared
  // error's identity transform.
  if (name == "regression" || name == "fair") {
    out.objective = Objective(Kind::SquaredError, unit_weight);
  } else if (name == "regression_l1" || name == "mape") {
    out.objective = Objective(Kind::AbsoluteError);
  } else if (name == "huber") {
    const double alpha = parameter(parameters, "alpha", 0.9);
    out.objective = build([&] { return Objective(objective::PseudoHuber(alpha)); });
  } else if (name == "quantile") {
    const double alpha = parameter(parameters, "alpha", 0.9);
    out.objective = build([&] { return Objective(objective::Quantiles(std::vector<double>{alpha})); });
  } else if (name == "poisson") {
    out.objective = Objective(Kind::CountPoisson);
    out.max_delta_step = parameter(parameters, "poisson_max_delta_step", 0.7);
  } else if (name == "gamma") {
    out.objective = Objective(Kind::RegGamma, unit_weight);
  } else if (name == "tweedie") {
    const double power = parameter(parameters, "tweedie_variance_power", 1.5);
    out.objective = build([&] { return Objective(objective::Tweedie(power)); });
  } else if (name == "binary") {
    out.objective = Objective(Kind::BinaryLogistic, unit_weight);
  } else if (name == "cross_entropy") {
    out.objective = Objective(Kind::RegLogistic, unit_weight);
  } else if (name == "multiclass") {
    out.objective = build([&] { return Objective(Kind::MultiSoftprob, objective::Multiclass(num_class)); });
    // One softmax over all classes: with 3 classes this gives `num_class` 3, `n_outputs` 3 and
    // `n_targets` 1.
    out.num_class = num_class;
    out.n_outputs = num_class;
  } else if (name == "multiclassova") {
    out.objective = Objective(Kind::BinaryLogistic, unit_weight);
    // Independent logistic outputs, one target per class: with 3 classes `n_outputs` and
    // `n_targets` are 3, while `num_class` stays 0.
    out.n_outputs = num_class;
    out.n_targets = num_class;
  } else if (name == "lambdarank" || name == "rank_xendcg") {
    out.objective = Objective(Kind::RankNdcg, objective::LambdaRank(32));
  } else if (name == "cross_entropy_lambda") {
    fail("objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no lorvane objective applies");
  } else {
    fail(format("unsupported objective `{}`", excerpt(name)));
  }
  return out;
}

}  // namespace lorvane::model::lightgbm
