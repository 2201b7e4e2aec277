/*
 * Checks that a model's stored fields agree with one another and throws at the first disagreement.
 * validate_structure works from the outside in: output layout first, then objective, intercepts,
 * tree weights, the trees themselves and finally the optional linear, boulevard, ebm and shrinkage
 * parts. The order matters, because later steps divide by, index with or compare against values
 * that earlier steps have accepted. The float formatting at the top serves the error texts, so
 * that a refused intercept list can be read back exactly.
 */
#include "model/validate.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "error.h"
#include "model/model.h"
#include "objective/objective.h"
#include "parallel.h"
#include "text.h"
#include "tree/compact.h"

namespace lorvane::model {

namespace {

// Splits the value into its significant digits and a decimal exponent, then places the point by
// hand, since the layout in the messages differs from what to_chars writes.
void append_list_float(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The sign comes from the sign bit, not from a comparison with zero, so negative zero prints as
  // -0.0.
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits and the decimal exponent of the first one.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but no leading plus, so a plus is stepped over; without that,
  // 1.5e+16 would leave the exponent at 0.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int n = static_cast<int>(digits.size());

  // to_string drops the plus and the zero padding of the exponent, so 1e-05 comes out as 1e-5.
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    // For 0.00015 the digits are 15 and the exponent is -4, which puts three zeros after the
    // point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent < n - 1) {
    // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits go
    // before it.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += digits;
    // The digits run out at or before the units place: 1500 has digits 15 and exponent 3, so two
    // zeros are added, then the fractional .0.
    out.append(static_cast<std::size_t>(exponent - n + 1), '0');
    out += ".0";
  }
}

// An objective without a built-in form counts as not multiclass.
bool is_multiclass(const ModelObjective& objective) {
  const objective::Objective* builtin = objective.builtin();
  return builtin != nullptr && (builtin->kind() == objective::Objective::Kind::MultiSoftmax ||
                                builtin->kind() == objective::Objective::Kind::MultiSoftprob);
}

// Stricter than ==, which would accept 0.0 for -0.0.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// True for an empty span, so callers test the length separately.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

std::string format_float_list(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ", ";
    append_list_float(out, values[k]);
  }
  out += ']';
  return out;
}

void check_objective_width(const ModelObjective& objective, std::uint64_t num_class, std::uint64_t n_targets,
                           std::uint64_t n_outputs, double max_delta_step) {
  if (objective.is_named()) return;
  objective::LossPtr loss;
  try {
    loss = objective.build_loss(n_targets, max_delta_step);
  } catch (const LorvaneError& refused) {
    // The refusal is rethrown as a format error, so a bad stored configuration is reported like
    // the other malformed fields, with the cause kept in the text.
    throw LorvaneError::model_format(format("objective `{}` cannot be rebuilt from the stored configuration: {}",
                                            objective.name(), refused.display()));
  }
  if (loss->n_outputs() != n_outputs) {
    throw LorvaneError::model_format(format("objective `{}` has {} outputs but the model stores {}",
                                            objective.name(), loss->n_outputs(), n_outputs));
  }
  if (num_class >= 2 && !is_multiclass(objective)) {
    throw LorvaneError::model_format(
        format("num_class {} applies only to multiclass objectives, not `{}`", num_class, objective.name()));
  }
}

void BoostedModel::validate_structure() const {
  const std::size_t n_trees = trees_.size();
  if (n_features == 0) throw LorvaneError::model_format("model has an invalid feature count");

  // Output layout. Every test below guards the next: afterwards an iteration
  // holds at least one tree and the tree count is a whole number of iterations.
  const bool vector_leaves = !trees_.empty() && trees_.front().size_leaf_vector > 1;
  // With vector leaves one tree serves all outputs, so an iteration holds num_parallel_tree trees;
  // otherwise each output needs its own. For 3 outputs and 2 parallel trees that is 2 or 6 trees
  // per iteration.
  std::size_t per_iteration = num_parallel_tree;
  bool layout_valid = n_outputs != 0 && num_parallel_tree != 0 && n_targets != 0 &&
                      !(num_class >= 2 && n_outputs != num_class);
  // A product that overflows is refused here, before the wrapped value can be used as a divisor.
  if (layout_valid && !vector_leaves) layout_valid = !__builtin_mul_overflow(num_parallel_tree, n_outputs, &per_iteration);
  if (layout_valid) layout_valid = n_trees % per_iteration == 0;
  if (layout_valid) {
    // The first tree decided the leaf form; a model mixing scalar and vector leaves, or with
    // vectors of another width, is refused.
    layout_valid = std::all_of(trees_.begin(), trees_.end(), [&](const tree::RegTree& t) {
      return vector_leaves ? t.size_leaf_vector >= 2 && t.size_leaf_vector == n_outputs : t.size_leaf_vector <= 1;
    });
  }
  if (!layout_valid) {
    throw LorvaneError::model_format(format("invalid output layout: {} outputs, num_class {}, num_parallel_tree {}, {} trees",
                                            n_outputs, num_class, num_parallel_tree, n_trees));
  }
  const std::size_t n_iterations = n_trees / per_iteration;

  // Tested before the objective check, which passes this value on to build the loss.
  if (!(std::isfinite(max_delta_step) && max_delta_step >= 0.0)) {
    throw LorvaneError::model_format(
        format("invalid objective parameters: max_delta_step {} is not finite and >= 0", max_delta_step));
  }
  check_objective_width(objective, num_class, n_targets, n_outputs, max_delta_step);

  if (best_iteration) {
    if (linear) {
      throw LorvaneError::model_format(
          format("gblinear models have no boosting iterations, but best_iteration is {}", *best_iteration));
    }
    // The index counts from zero, so 3 iterations allow 0 to 2, and a model without trees allows
    // none.
    if (*best_iteration >= n_iterations) {
      throw LorvaneError::model_format(
          format("best_iteration {} is out of range for {} iterations", *best_iteration, n_iterations));
    }
  }

  if (base_score.size() != n_outputs || !all_finite(base_score)) {
    throw LorvaneError::model_format(format("base_score must hold one finite value per output ({} outputs, got {})",
                                            n_outputs, format_float_list(base_score)));
  }

  if (tree_weights.values) {
    if (tree_weights.values->size() != n_trees) {
      throw LorvaneError::model_format("tree_weights length does not match trees");
    }
    if (!all_finite(*tree_weights.values)) throw LorvaneError::model_format("tree weights must be finite");
  }

  // Trees are checked in parallel; the first invalid one in order is named.
  std::vector<std::uint8_t> valid(n_trees, 0);
  parallel::for_each_index(n_trees, 16, true,
                           [&](std::size_t t) { valid[t] = trees_[t].is_valid_for_features(n_features) ? 1 : 0; });
  for (std::size_t t = 0; t < n_trees; ++t) {
    if (valid[t] == 0) throw LorvaneError::model_format(format("tree {} contains invalid nodes", t));
  }
  // What the prediction layout cannot address is refused here rather than at the
  // first prediction.
  tree::CompactForest::check_limits(trees_);

  if (linear) {
    std::size_t n_weights = 0;
    // The overflow test comes before the size comparison, as a wrapped product could match a short
    // weight list. For 3 outputs and 4 features, 3 biases and 12 weights are expected.
    const bool dimensions_valid = linear->bias.size() == n_outputs &&
                                  !__builtin_mul_overflow(n_outputs, n_features, &n_weights) &&
                                  linear->weights.size() == n_weights;
    if (!dimensions_valid) throw LorvaneError::model_format("linear model dimensions are invalid");
    if (!all_finite(linear->weights) || !all_finite(linear->bias)) {
      throw LorvaneError::model_format("linear model parameters must be finite");
    }
  }

  // These run last, on a model whose layout, intercepts and tree weights have already passed.
  if (boulevard) boulevard->validate(*this);
  if (ebm) ebm->validate(*this);
  validate_shrinkage();
}

// Recomputes the tree weights and intercepts from the shrinkage record and requires the stored
// ones to equal them. A model without a record passes at once.
void BoostedModel::validate_shrinkage() const {
  if (!shrinkage) return;
  if (linear) throw LorvaneError::model_format("gblinear models cannot carry a shrinkage record");
  const std::size_t per_iteration = trees_per_iteration();
  LORVANE_ENSURE(per_iteration > 0, "shrinkage check of a model whose iterations hold no trees");
  const std::size_t n_iterations = trees_.size() / per_iteration;
  shrinkage->validate(n_iterations, n_outputs);
  // Testing for zero iterations first keeps the subtraction from wrapping around. With 5
  // iterations only index 4 passes.
  if (best_iteration && (n_iterations == 0 || *best_iteration != n_iterations - 1)) {
    throw LorvaneError::model_format("a shrunk model's best_iteration must be its last iteration");
  }
  // Bit for bit, so that the weighted tree sum and the shrinkage recurrence give
  // the same margins for the whole ensemble.
  const ShrinkageScaling expected = shrinkage->scaling(shrinkage->factors.size(), per_iteration);
  // The lengths are settled first, so the loop below cannot index past either list; the
  // four-iterator equal also fails when the intercept counts differ.
  bool matches = expected.weights.size() == trees_.size() &&
                 (!tree_weights.values || tree_weights.values->size() == trees_.size()) &&
                 std::equal(expected.intercepts.begin(), expected.intercepts.end(), base_score.begin(),
                            base_score.end(), same_bits);
  for (std::size_t t = 0; matches && t < trees_.size(); ++t) {
    matches = same_bits(expected.weights[t], tree_weights.weight(t));
  }
  if (!matches) throw LorvaneError::model_format("the tree weights and intercepts do not match the shrinkage record");
}

}  // namespace lorvane::model
