/*
 * Measures how far a boosted model's predictions can be relied on, using prefixes of its own
 * boosting iterations as ensemble members instead of training several models. The objective picks
 * one of four estimators; the model is then predicted once per prefix, and the estimator reduces
 * the members' results to a mean and a spread per row. Regression reads the transformed
 * predictions, while the other three start from raw margins. Both buffers are member-major: one
 * whole block of rows per member, in ascending order of prefix length. Model and count are checked
 * before the margins are computed.
 */
#include "model/uncertainty.h"

#include <cmath>
#include <limits>
#include <span>

#include "checked.h"
#include "error.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "objective/distributional/dist.h"
#include "objective/objective.h"
#include "text.h"

namespace lorvane::model {

namespace dist = objective::distributional;

namespace {

using Kind = objective::Objective::Kind;

// An objective with no built-in behind it answers false, so its predictions keep one column per
// model output.
bool is_multi_softmax(const ModelObjective& objective) {
  const objective::Objective* builtin = objective.builtin();
  return builtin != nullptr && builtin->kind() == Kind::MultiSoftmax;
}

// The refusals that come before any prediction work, in their fixed order.
void check_virtual_ensemble_model(const BoostedModel& model) {
  if (model.linear) {
    throw LorvaneError::incompatible_model(
        "model", "gblinear models have no boosting iterations to form virtual ensembles from");
  }
  if (model.ebm) {
    throw LorvaneError::incompatible_model("model",
                                           "an EBM's trees are ordered by bag, stage, and term, so its iteration "
                                           "prefixes are not the models of fewer rounds");
  }
  if (model.boulevard) {
    throw LorvaneError::incompatible_model(
        "model",
        "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are not the "
        "models of fewer rounds; its variance comes from `inference::BoulevardInference`");
  }
}

// -x ln x, taken as 0 wherever it is not defined (x <= 0, NaN), so that a
// certain member (p of 0 or 1) and a NaN probability add nothing.
double entropy_term(double x) { return x > 0.0 ? -x * std::log(x) : 0.0; }

// Entropy in nats of a yes/no outcome: p = 0.5 gives ln 2, about 0.693, the maximum, and p = 0 or
// 1 gives 0.
double binary_entropy(double p) { return entropy_term(p) + entropy_term(1.0 - p); }

// The zero fill matters: the estimators add into these cells with `+=` before dividing by the
// member count. The size goes through `checked_product` because rows times width may not fit in
// `std::size_t`.
UncertaintyArray make_array(std::size_t n_rows, std::size_t width) {
  UncertaintyArray array;
  array.values.assign(checked_product("uncertainty results", {n_rows, width}), 0.0);
  array.n_rows = n_rows;
  array.width = width;
  return array;
}

// Mean and population variance over the members of every cell of `values`
// (member-major blocks of `cells` values).
void mean_and_spread(std::span<const float> values, std::size_t members, std::size_t cells, Uncertainty& out) {
  // `out.mean` and `out.knowledge` must arrive zeroed and hold `cells` values each. The first pass
  // has to finish, division included, before the second, which measures distances from the final
  // mean. Members 1 and 3 give mean 2 and variance (1 + 1) / 2 = 1; a single finite member gives
  // variance 0.
  const double k = static_cast<double>(members);
  std::vector<double>& mean = out.mean.values;
  std::vector<double>& spread = out.knowledge.values;
  for (std::size_t m = 0; m < members; ++m) {
    const float* block = values.data() + m * cells;
    for (std::size_t i = 0; i < cells; ++i) mean[i] += static_cast<double>(block[i]);
  }
  for (std::size_t i = 0; i < cells; ++i) mean[i] /= k;
  for (std::size_t m = 0; m < members; ++m) {
    const float* block = values.data() + m * cells;
    for (std::size_t i = 0; i < cells; ++i) {
      const double d = static_cast<double>(block[i]) - mean[i];
      spread[i] += d * d;
    }
  }
  for (std::size_t i = 0; i < cells; ++i) spread[i] /= k;
}

// Works on transformed predictions, so the mean is in the unit of the prediction and the variance
// in its square. These objectives supply no noise estimate of their own, hence `data` and `total`
// stay empty and only the disagreement between members is reported.
Uncertainty regression(const VirtualEnsembles& ensemble, std::size_t members) {
  const std::size_t n_rows = ensemble.n_rows;
  const std::size_t width = ensemble.width;
  Uncertainty out{make_array(n_rows, width), make_array(n_rows, width), std::nullopt, std::nullopt};
  mean_and_spread(ensemble.predictions, members, n_rows * width, out);
  return out;
}

// Splits the entropy of the averaged probability into the members' average entropy (data) and the
// remainder (knowledge). Members at 0.9 and 0.1 average to 0.5: total 0.693, data 0.325, knowledge
// 0.368. Two members both at 0.5 have the same total, but all of it is data.
Uncertainty binary(const VirtualEnsembles& ensemble, std::size_t members) {
  const std::size_t n_rows = ensemble.n_rows;
  const std::size_t width = ensemble.n_outputs;
  const std::size_t cells = n_rows * width;
  Uncertainty out{make_array(n_rows, width), make_array(n_rows, width), make_array(n_rows, width),
                  make_array(n_rows, width)};
  std::vector<double>& mean = out.mean.values;
  std::vector<double>& data_part = out.data->values;
  for (std::size_t m = 0; m < members; ++m) {
    const float* block = ensemble.margins.data() + m * cells;
    for (std::size_t i = 0; i < cells; ++i) {
      // The sigmoid is applied to the margin here rather than read from `predictions`, so every
      // binary objective takes the same path whatever its own transform yields.
      const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(block[i])));
      mean[i] += p;
      data_part[i] += binary_entropy(p);
    }
  }
  const double k = static_cast<double>(members);
  for (std::size_t i = 0; i < cells; ++i) {
    mean[i] /= k;
    data_part[i] /= k;
    out.total->values[i] = binary_entropy(mean[i]);
    // Entropy is concave, so the entropy of the mean is no smaller than the mean of the entropies,
    // and this difference is at least 0 up to rounding.
    out.knowledge.values[i] = out.total->values[i] - data_part[i];
  }
  return out;
}

// The same entropy split as in `binary`, over a softmax of each row's margins. The mean has one
// column per class, but the entropies describe the whole row and have one column. Starting from
// margins lets `multi:softmax` models, whose predictions are only class indices, be handled like
// those that output probabilities.
Uncertainty multiclass(const VirtualEnsembles& ensemble, std::size_t members) {
  const std::size_t n_rows = ensemble.n_rows;
  const std::size_t classes = ensemble.n_outputs;
  const std::size_t block_size = n_rows * classes;
  Uncertainty out{make_array(n_rows, classes), make_array(n_rows, 1), make_array(n_rows, 1), make_array(n_rows, 1)};
  const double k = static_cast<double>(members);
  std::vector<double> probabilities(classes);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* mean = out.mean.values.data() + r * classes;
    double data_sum = 0.0;
    for (std::size_t m = 0; m < members; ++m) {
      const float* margins = ensemble.margins.data() + m * block_size + r * classes;
      // Subtracting the row's largest margin leaves the softmax unchanged but keeps finite margins
      // from overflowing `exp`: 1000 and 1001 become exp(-1) and exp(0), giving 0.269 and 0.731.
      // The largest term is then 1, so the sum cannot underflow to 0.
      double largest = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < classes; ++c) {
        const double x = static_cast<double>(margins[c]);
        if (x > largest) largest = x;  // NaN never compares greater
      }
      double sum = 0.0;
      for (std::size_t c = 0; c < classes; ++c) {
        probabilities[c] = std::exp(static_cast<double>(margins[c]) - largest);
        sum += probabilities[c];
      }
      double entropy = 0.0;
      for (std::size_t c = 0; c < classes; ++c) {
        probabilities[c] /= sum;
        mean[c] += probabilities[c];
        entropy += entropy_term(probabilities[c]);
      }
      data_sum += entropy;
    }
    double total = 0.0;
    // Needs the complete sum over members: the total is the entropy of the averaged probabilities,
    // not an average of entropies.
    for (std::size_t c = 0; c < classes; ++c) {
      mean[c] /= k;
      total += entropy_term(mean[c]);
    }
    const double data_part = data_sum / k;
    out.data->values[r] = data_part;
    out.total->values[r] = total;
    out.knowledge.values[r] = total - data_part;
  }
  return out;
}

struct MeanVariance {
  double mean;
  double variance;
};

// Mean and variance of the outcome itself, which the family's parameters need not state directly.
MeanVariance moments(const dist::Dist& d) {
  switch (d.family()) {
    case dist::DistFamily::Normal:
      return {d.mu(), d.sigma() * d.sigma()};
    case dist::DistFamily::LogNormal: {
      // `mu` and `sigma` describe the logarithm of the outcome. With mu = 0 and sigma = 1 the mean
      // is exp(0.5) = 1.649 and the variance 1.718 * 2.718 = 4.671. `expm1` keeps the digits that
      // exp(s2) - 1 would lose for a small s2.
      const double l = d.mu();
      const double s2 = d.sigma() * d.sigma();
      return {std::exp(l + s2 / 2.0), std::expm1(s2) * std::exp(2.0 * l + s2)};
    }
    case dist::DistFamily::Gamma:
      return {d.mean(), d.mean() * d.mean() / d.shape()};
    case dist::DistFamily::Poisson:
      return {d.rate(), d.rate()};
    case dist::DistFamily::NegativeBinomial:
      // The variance exceeds the mean by mean² / size: mean 4 and size 2 give 4 + 8 = 12.
      return {d.mean(), d.mean() + d.mean() * d.mean() / d.size()};
  }
  LORVANE_ENSURE(false, "unknown distribution family");
  return {0.0, 0.0};
}

// Applies the law of total variance: the variance of the member means is knowledge, the mean of
// the member variances is data, and they add up to the total. Members with means 2 and 4 and
// variances 1 and 3 give mean 3, knowledge 1, data 2 and total 3.
Uncertainty distribution(const VirtualEnsembles& ensemble, std::size_t members, dist::DistFamily family) {
  const std::size_t n_rows = ensemble.n_rows;
  const std::size_t per_row = ensemble.n_outputs;
  LORVANE_ENSURE(per_row == dist::param_count(family), "distribution margins of the wrong width");
  const std::size_t block_size = n_rows * per_row;
  Uncertainty out{make_array(n_rows, 1), make_array(n_rows, 1), make_array(n_rows, 1), make_array(n_rows, 1)};
  const double k = static_cast<double>(members);
  // Member means of one row, kept for the second pass over the members.
  std::vector<double> means(members);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double mean_sum = 0.0;
    double variance_sum = 0.0;
    for (std::size_t m = 0; m < members; ++m) {
      const float* margins = ensemble.margins.data() + m * block_size + r * per_row;
      // Two slots bound `per_row`: a family with more than two parameters would need a larger
      // buffer here.
      double row[2] = {0.0, 0.0};
      for (std::size_t j = 0; j < per_row; ++j) row[j] = static_cast<double>(margins[j]);
      const MeanVariance mv = moments(dist::Dist::from_margins(family, std::span<const double>(row, per_row)));
      means[m] = mv.mean;
      mean_sum += mv.mean;
      variance_sum += mv.variance;
    }
    const double mean = mean_sum / k;
    double spread = 0.0;
    for (std::size_t m = 0; m < members; ++m) {
      const double d = means[m] - mean;
      spread += d * d;
    }
    const double knowledge = spread / k;
    const double data_part = variance_sum / k;
    out.mean.values[r] = mean;
    out.knowledge.values[r] = knowledge;
    out.data->values[r] = data_part;
    out.total->values[r] = knowledge + data_part;
  }
  return out;
}

// `family` carries meaning only when `kind` is Distribution; otherwise the default is never read.
struct DecidedKind {
  UncertaintyKind kind;
  dist::DistFamily family = dist::DistFamily::Normal;
};

// Kinds that reach `break`, and objectives without a built-in, end at the one refusal below. There
// is no default label, so a kind added to the enum but not listed here is refused too.
DecidedKind uncertainty_kind(const ModelObjective& objective) {
  if (const objective::Objective* builtin = objective.builtin()) {
    switch (builtin->kind()) {
      case Kind::SquaredError:
      case Kind::SquaredLogError:
      case Kind::PseudoHuberError:
      case Kind::AbsoluteError:
      case Kind::QuantileError:
      case Kind::ExpectileError:
      case Kind::CountPoisson:
      case Kind::RegGamma:
      case Kind::RegTweedie:
      case Kind::SurvivalCox:
      case Kind::SurvivalAft:
        return {UncertaintyKind::Regression};
      case Kind::RegLogistic:
      case Kind::BinaryLogistic:
      case Kind::BinaryLogitRaw:
        return {UncertaintyKind::Binary};
      case Kind::MultiSoftmax:
      case Kind::MultiSoftprob:
        return {UncertaintyKind::Multiclass};
      case Kind::Dist:
        return {UncertaintyKind::Distribution, builtin->dist().family};
      case Kind::BinaryHinge:
      case Kind::RankPairwise:
      case Kind::RankNdcg:
      case Kind::RankMap:
      case Kind::RankXendcg:
      case Kind::Custom:
        break;
    }
  }
  throw LorvaneError::incompatible_model(
      "objective", format("uncertainty is defined for regression, `dist:*`, and probabilistic classification "
                          "objectives, not `{}`",
                          objective.name()));
}

}  // namespace

// Spaces the members evenly over the later half of the iterations, ending at the full model. For
// count 10 and effective 103 the stride is 103 / 20 = 5 and the offset 103 - 50 = 53, giving 58,
// 63, ..., 103. The division's remainder goes into the offset, which keeps the last member exact.
// The precondition makes the stride at least 1, so no two members coincide.
std::vector<std::uint64_t> virtual_ensemble_iterations(std::uint64_t count, std::uint64_t effective) {
  LORVANE_ENSURE(count >= 1 && count <= effective / 2, "virtual ensemble larger than half the iterations");
  const std::uint64_t stride = effective / (2 * count);
  const std::uint64_t offset = effective - stride * count;
  std::vector<std::uint64_t> iterations(count);
  for (std::uint64_t k = 1; k <= count; ++k) iterations[k - 1] = offset + k * stride;
  return iterations;
}

VirtualEnsembles predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                           std::uint64_t count) {
  check_virtual_ensemble_model(model);
  if (count == 0) throw LorvaneError::invalid_parameter("virtual_ensembles_count", "must be at least 1");
  const std::size_t per_iteration = model.trees_per_iteration();
  LORVANE_ENSURE(per_iteration != 0, "a model whose iterations hold no trees");
  // Counts are in iterations from here on, not trees: 300 trees at 3 per iteration make 100. The
  // check above keeps the divisor from being zero.
  const std::uint64_t effective = model.effective_num_trees() / per_iteration;
  // Saturates instead of wrapping, since a huge count could otherwise double to a small number and
  // pass the test below. Passing it also meets the precondition of `virtual_ensemble_iterations`:
  // count 10 needs 20 iterations.
  const std::uint64_t doubled =
      count > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * count;
  if (doubled > effective) {
    throw LorvaneError::incompatible_model(
        "virtual_ensembles_count",
        format("{}, virtual ensembles need a model of at least {} iterations, this one has {}", count, doubled,
               effective));
  }

  VirtualEnsembles result;
  result.iterations = virtual_ensemble_iterations(count, effective);
  const std::vector<std::size_t> prefixes(result.iterations.begin(), result.iterations.end());
  result.margins = prefix_margins(model, data, prefixes);
  result.n_rows = data.n_rows();
  result.n_outputs = model.n_outputs;
  // A softmax prediction is one class index per row, however many margins the row has.
  result.width = is_multi_softmax(model.objective) ? 1 : model.n_outputs;

  const std::size_t members = prefixes.size();
  const std::size_t block = data.n_rows() * model.n_outputs;  // checked by prefix_margins
  const std::size_t packed = data.n_rows() * result.width;
  std::vector<float>& predictions = result.predictions;
  predictions.reserve(checked_product("virtual ensemble predictions", {members, data.n_rows(), result.width}));
  for (std::size_t m = 0; m < members; ++m) {
    // The whole margins block goes in and is transformed in place; softmax
    // packs its class indices at the block's front and the rest is cut off.
    const std::size_t start = predictions.size();
    // Points into `margins`, not into the vector being grown, so the insert cannot invalidate it.
    // The span over `predictions` is formed only after the insert, which may move that buffer.
    const auto first = result.margins.begin() + static_cast<std::ptrdiff_t>(m * block);
    predictions.insert(predictions.end(), first, first + static_cast<std::ptrdiff_t>(block));
    transform_margins_in_place(model.objective, model.n_targets, std::span<float>(predictions).subspan(start),
                               model.n_outputs, model.max_delta_step);
    predictions.resize(start + packed);
  }
  return result;
}

Uncertainty predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::uint64_t count) {
  // Decided first, so that an unsupported objective is refused before any margins are computed.
  const DecidedKind decided = uncertainty_kind(model.objective);
  const VirtualEnsembles ensemble = predict_virtual_ensembles(model, data, count);
  const std::size_t members = ensemble.iterations.size();
  switch (decided.kind) {
    case UncertaintyKind::Regression:
      return regression(ensemble, members);
    case UncertaintyKind::Binary:
      return binary(ensemble, members);
    case UncertaintyKind::Multiclass:
      return multiclass(ensemble, members);
    case UncertaintyKind::Distribution:
      return distribution(ensemble, members, decided.family);
  }
  LORVANE_ENSURE(false, "unknown uncertainty kind");
  return {};
}

}  // namespace lorvane::model
