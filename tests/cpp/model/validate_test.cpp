/*
 * Fixes which models validate_structure refuses, which of several faults it reports, and the exact
 * words. The main table starts from a four-tree stump model that passes, applies one mutation and
 * compares the whole message; a second list holds mutations that have to pass. Where an entry
 * breaks several things, its text pins the order of the checks, so moving a check can change
 * results here. Larger models probe the encoding limit, depth, parallel checking and huge counts.
 * The float list format and the comparison of objective and output count are tested on their own
 * first.
 */
#include "model/validate.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "model/model_fixture.h"

namespace lorvane::model {
namespace {

using testing::error_text;
using testing::leaf;
using testing::squared_error;
using testing::stump;
using testing::stump_model;
using testing::vector_stump;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// multi:softprob has one output per class, so the argument sets a width that agrees or disagrees
// with the model's.
objective::Objective softprob(std::size_t classes) {
  return objective::Objective(objective::Objective::Kind::MultiSoftprob, objective::Multiclass(classes));
}

TEST(FormatFloatListTest, ShortestDigitsWithAFractionOrAnExponent) {
  struct Case {
    std::vector<float> values;
    std::string expected;
  };
  // Magnitudes from 1e-4 to below 1e16 are plain decimals with a fraction, others get an exponent:
  // 1e-4 gives 0.0001 but 9.9e-5 stays as it is, and 1.25e15 is written out but 1e16 is not. The
  // digits are the fewest that identify the float, so 0.1f gives 0.1 and the smallest denormal,
  // about 1.4e-45, gives 1e-45. Zero keeps its sign.
  const Case cases[] = {
      {{}, "[]"},
      {{0.5f, kNaN}, "[0.5, NaN]"},
      {{1.0f, -2.0f, 0.0f, -0.0f}, "[1.0, -2.0, 0.0, -0.0]"},
      {{kInf, -kInf}, "[inf, -inf]"},
      {{0.1f, 123456.0f, 1.25e15f}, "[0.1, 123456.0, 1250000000000000.0]"},
      {{1e-4f, 9.9e-5f, 1e-5f, -1.5e-7f}, "[0.0001, 9.9e-5, 1e-5, -1.5e-7]"},
      {{1e16f, 1.5e16f, 3.4028235e38f}, "[1e16, 1.5e16, 3.4028235e38]"},
      {{1e-45f, 16777216.0f, 0.3f}, "[1e-45, 16777216.0, 0.3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float_list(c.values), c.expected);
}

TEST(CheckObjectiveWidthTest, OrderOfChecks) {
  const ModelObjective binary = ModelObjective::trained_with(
      objective::Objective(objective::Objective::Kind::BinaryLogistic, objective::RegLoss(1.0)));
  // num_class 0 fits an objective that is not multiclass. The next call differs only in num_class
  // 3 and is refused although the output counts agree.
  EXPECT_NO_THROW(check_objective_width(binary, 0, 1, 1, 0.0));
  EXPECT_EQ(error_text([&] { check_objective_width(binary, 3, 1, 1, 0.0); }),
            "model format error: num_class 3 applies only to multiclass objectives, not `binary:logistic`");
  // The width is compared before num_class is looked at.
  EXPECT_EQ(error_text([&] { check_objective_width(binary, 3, 1, 3, 0.0); }),
            "model format error: objective `binary:logistic` has 1 outputs but the model stores 3");

  const ModelObjective multiclass = ModelObjective::trained_with(softprob(3));
  EXPECT_NO_THROW(check_objective_width(multiclass, 3, 1, 3, 0.0));

  // This fault shows only when the objective is rebuilt for two targets. The objective's own error
  // is wrapped in the format error, so the text carries both.
  const ModelObjective cox = ModelObjective::trained_with(objective::Objective(objective::Objective::Kind::SurvivalCox));
  EXPECT_EQ(error_text([&] { check_objective_width(cox, 0, 2, 2, 0.0); }),
            "model format error: objective `survival:cox` cannot be rebuilt from the stored configuration: invalid "
            "labels: objective `survival:cox` supports one target per row, got 2");

  // A name alone passes whatever the layout.
  EXPECT_NO_THROW(check_objective_width(ModelObjective::named("my_loss"), 7, 3, 5, 0.0));
}

// A mutation of the valid stump model and the error it must produce.
struct Breakage {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::function<void(BoostedModel&)> mutate;
  // Holds the text after "model format error: ", which the test puts in front.
  std::string expected;
};

class ValidateStructureTest : public ::testing::TestWithParam<Breakage> {};

TEST_P(ValidateStructureTest, RefusesWithTheFirstFailedCheck) {
  BoostedModel model = stump_model(4);
  // If the unbroken model already failed, the message below would say nothing about the mutation.
  ASSERT_NO_THROW(model.validate_structure());
  GetParam().mutate(model);
  EXPECT_EQ(error_text([&] { model.validate_structure(); }), "model format error: " + GetParam().expected);
}

// The entries rely on the unbroken model having 3 features, 1 output, num_class 0, a base score of
// 0.5 and 4 trees that form 4 iterations. Split feature 3 is therefore one past the end, and so is
// best_iteration 4.
const Breakage kBreakages[] = {
    {"no_features",
     [](BoostedModel& m) {
       // The outputs and the base score are broken as well; the message shows that the feature
       // count is checked first.
       m.n_features = 0;
       m.n_outputs = 0;
       m.base_score.clear();
     },
     "model has an invalid feature count"},
    {"no_outputs", [](BoostedModel& m) { m.n_outputs = 0; },
     "invalid output layout: 0 outputs, num_class 0, num_parallel_tree 1, 4 trees"},
    {"no_parallel_trees", [](BoostedModel& m) { m.num_parallel_tree = 0; },
     "invalid output layout: 1 outputs, num_class 0, num_parallel_tree 0, 4 trees"},
    {"no_targets", [](BoostedModel& m) { m.n_targets = 0; },
     "invalid output layout: 1 outputs, num_class 0, num_parallel_tree 1, 4 trees"},
    {"num_class_mismatch", [](BoostedModel& m) { m.num_class = 3; },
     "invalid output layout: 1 outputs, num_class 3, num_parallel_tree 1, 4 trees"},
    {"partial_iteration",
     [](BoostedModel& m) {
       // An iteration takes 2 outputs x 1 parallel tree = 2 trees, so 7 trees end in half an
       // iteration.
       m.n_outputs = 2;
       m.set_trees(std::vector<tree::RegTree>(7, stump(0)));
     },
     "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 7 trees"},
    {"tree_count_overflow",
     [](BoostedModel& m) {
       // 2 x 2^63 trees per iteration is 2^64, which wraps to 0 in a 64-bit size. The product has
       // to be checked for overflow before the tree count is divided by it.
       m.n_outputs = 2;
       m.num_parallel_tree = std::size_t{1} << 63;
     },
     "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 9223372036854775808, 4 trees"},
    {"vector_then_scalar",
     [](BoostedModel& m) {
       // A vector-leaf tree serves all 3 outputs by itself and a scalar tree only one, so the two
       // kinds need different numbers of trees per iteration and cannot be mixed.
       m.n_outputs = 3;
       m.set_trees({vector_stump(3), stump(0)});
     },
     "invalid output layout: 3 outputs, num_class 0, num_parallel_tree 1, 2 trees"},
    {"vector_width_mismatch",
     [](BoostedModel& m) {
       // The first tree fits the 3 outputs, so this fails only if the widths of later trees are
       // looked at too.
       m.n_outputs = 3;
       m.set_trees({vector_stump(3), vector_stump(2)});
     },
     "invalid output layout: 3 outputs, num_class 0, num_parallel_tree 1, 2 trees"},
    {"scalar_then_vector", [](BoostedModel& m) { m.set_trees({stump(0), vector_stump(2)}); },
     "invalid output layout: 1 outputs, num_class 0, num_parallel_tree 1, 2 trees"},
    {"negative_max_delta_step", [](BoostedModel& m) { m.max_delta_step = -1.0; },
     "invalid objective parameters: max_delta_step -1 is not finite and >= 0"},
    {"nan_max_delta_step", [](BoostedModel& m) { m.max_delta_step = std::nan(""); },
     "invalid objective parameters: max_delta_step NaN is not finite and >= 0"},
    {"objective_width",
     [](BoostedModel& m) {
       // With 4 trees for 3 outputs the layout check would fire first. Dropping the trees and
       // setting the counts and base score to 3 leaves the 4-class objective as the only
       // disagreement.
       m.set_trees({});
       m.num_class = 3;
       m.n_outputs = 3;
       m.n_targets = 1;
       m.base_score = {0.0f, 0.0f, 0.0f};
       m.objective = ModelObjective::trained_with(softprob(4));
     },
     "objective `multi:softprob` has 4 outputs but the model stores 3"},
    {"best_iteration_past_end", [](BoostedModel& m) { m.best_iteration = 4; },
     "best_iteration 4 is out of range for 4 iterations"},
    {"best_iteration_on_linear",
     [](BoostedModel& m) {
       // The linear part is well formed, with 3 features x 1 output weights and one bias, so
       // best_iteration is the only fault. Even 0 is refused, as there is no iteration 0.
       m.set_trees({});
       m.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
       m.best_iteration = 0;
     },
     "gblinear models have no boosting iterations, but best_iteration is 0"},
    {"short_base_score",
     [](BoostedModel& m) {
       // Outputs and targets agree at 2, which satisfies the earlier checks, while base_score
       // still holds the single 0.5.
       m.n_outputs = 2;
       m.n_targets = 2;
       m.set_trees({});
     },
     "base_score must hold one finite value per output (2 outputs, got [0.5])"},
    {"infinite_base_score", [](BoostedModel& m) { m.base_score = {kInf}; },
     "base_score must hold one finite value per output (1 outputs, got [inf])"},
    // The length is reported even when a weight is also NaN.
    {"short_tree_weights", [](BoostedModel& m) { m.tree_weights.values = {1.0f, kNaN, 1.0f}; },
     "tree_weights length does not match trees"},
    {"nan_tree_weight", [](BoostedModel& m) { m.tree_weights.values = {1.0f, 1.0f, kNaN, 1.0f}; },
     "tree weights must be finite"},
    {"split_feature_past_features", [](BoostedModel& m) { m.trees_mut()[2] = stump(3); },
     "tree 2 contains invalid nodes"},
    {"child_out_of_range", [](BoostedModel& m) { m.trees_mut()[1].nodes[0].right = 99; },
     "tree 1 contains invalid nodes"},
    {"cycle", [](BoostedModel& m) { m.trees_mut()[3].nodes[0].left = 0; }, "tree 3 contains invalid nodes"},
    {"empty_tree", [](BoostedModel& m) { m.trees_mut()[0].nodes.clear(); }, "tree 0 contains invalid nodes"},
    {"nan_leaf", [](BoostedModel& m) { m.trees_mut()[0].nodes[2].leaf_value = kNaN; },
     "tree 0 contains invalid nodes"},
    {"linear_dimensions_before_values",
     [](BoostedModel& m) {
       // Two weights for 3 features and a NaN bias: the sizes are reported, not the value.
       m.set_trees({});
       m.linear = LinearModel{{0.0f, 0.0f}, {kNaN}};
     },
     "linear model dimensions are invalid"},
    {"linear_values",
     [](BoostedModel& m) {
       // The sizes are right this time, so the infinite weight is what gets reported.
       m.set_trees({});
       m.linear = LinearModel{{0.0f, kInf, 0.0f}, {0.0f}};
     },
     "linear model parameters must be finite"},
    {"boulevard_record",
     [](BoostedModel& m) { m.boulevard = inference::BoulevardInfo{1.0, 1.0, 1.0, 0.0, std::nullopt, 0, false}; },
     "invalid Boulevard record: dropout must be in [0, 1)"},
    {"ebm_record", [](BoostedModel& m) { m.ebm = ebm::EbmInfo{}; }, "invalid EBM record: 0 tree terms for 4 trees"},
    {"shrinkage_on_linear",
     [](BoostedModel& m) {
       // The record has no coefficients, which would match zero iterations; it is refused all the
       // same because the model is linear.
       m.set_trees({});
       m.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
       m.shrinkage = Shrinkage{{}, {0.5f}};
     },
     "gblinear models cannot carry a shrinkage record"},
    {"shrinkage_count", [](BoostedModel& m) { m.shrinkage = Shrinkage{{1.0}, {0.5f}}; },
     "the shrinkage record holds 1 coefficients for 4 iterations"},
    {"shrinkage_best_iteration",
     [](BoostedModel& m) {
       // The record itself is consistent: four coefficients of 1 leave the weights and the
       // intercept 0.5 unchanged. Only best_iteration 2 is wrong, as the last of 4 iterations is
       // 3.
       m.shrinkage = Shrinkage{{1.0, 1.0, 1.0, 1.0}, {0.5f}};
       m.best_iteration = 2;
     },
     "a shrunk model's best_iteration must be its last iteration"},
    {"shrinkage_mismatch",
     [](BoostedModel& m) {
       // A coefficient scales what was accumulated before its iteration, the intercept included.
       // With 1, 0.5, 1, 1 the intercept becomes 0.5 x 0.5 = 0.25, iteration 0 gets weight 0.5 and
       // the others 1. The base score is right here, but without tree weights iteration 0 counts
       // as 1.
       m.shrinkage = Shrinkage{{1.0, 0.5, 1.0, 1.0}, {0.5f}};
       m.base_score = {0.25f};
     },
     "the tree weights and intercepts do not match the shrinkage record"},
    {"shrinkage_weight_last_bit",
     [](BoostedModel& m) {
       // The intercept and three weights follow from the record; the last weight is one float step
       // above 1. The comparison therefore has to be exact, without a tolerance.
       m.shrinkage = Shrinkage{{1.0, 0.5, 1.0, 1.0}, {0.5f}};
       m.base_score = {0.25f};
       m.tree_weights.values = {0.5f, 1.0f, 1.0f, std::nextafter(1.0f, 2.0f)};
     },
     "the tree weights and intercepts do not match the shrinkage record"},
    {"shrinkage_signed_zero",
     [](BoostedModel& m) {
       // The record yields +0.0 and the model holds -0.0. The two are equal under ==, so the
       // refusal requires a comparison of bits.
       m.shrinkage = Shrinkage{{1.0, 1.0, 1.0, 1.0}, {0.0f}};
       m.base_score = {-0.0f};
     },
     "the tree weights and intercepts do not match the shrinkage record"},
};

INSTANTIATE_TEST_SUITE_P(Breakages, ValidateStructureTest, ::testing::ValuesIn(kBreakages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateStructureAcceptsTest, EdgesThatPass) {
  const std::vector<std::function<void(BoostedModel&)>> accepted = {
      [](BoostedModel& m) { m.max_delta_step = -0.0; },
      [](BoostedModel& m) { m.best_iteration = 3; },
      [](BoostedModel& m) {
        m.num_class = 1;  // 0 and 1 are not compared with the outputs
        // Four outputs turn the 4 trees into a single iteration.
        m.n_outputs = 4;
        m.n_targets = 4;
        m.base_score.assign(4, 0.0f);
      },
      [](BoostedModel& m) {
        m.n_outputs = 3;
        m.n_targets = 3;
        m.base_score.assign(3, 0.0f);
        // Each vector tree is a whole iteration, so 2 trees are fine for 3 outputs although 2 is
        // not a multiple of 3.
        m.set_trees({vector_stump(3), vector_stump(3)});
      },
      [](BoostedModel& m) {
        m.set_trees({});
        m.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
      },
      // A shrunk model without weights needs every computed weight to be 1.
      [](BoostedModel& m) { m.shrinkage = Shrinkage{{1.0, 1.0, 1.0, 1.0}, {0.5f}}; },
      [](BoostedModel& m) {
        // The record of shrinkage_mismatch again, now with the weights and intercept that follow
        // from it and with the last iteration as best_iteration.
        m.shrinkage = Shrinkage{{1.0, 0.5, 1.0, 1.0}, {0.5f}};
        m.base_score = {0.25f};
        m.tree_weights.values = {0.5f, 1.0f, 1.0f, 1.0f};
        m.best_iteration = 3;
      },
  };
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    // Every mutation gets a fresh model, so the entries cannot affect each other; k in the message
    // tells which one failed, as they have no names.
    BoostedModel model = stump_model(4);
    accepted[k](model);
    EXPECT_NO_THROW(model.validate_structure()) << k;
  }
}

TEST(ValidateStructureAcceptsTest, PassesTwiceAndChangesNothing) {
  BoostedModel model = stump_model(4);
  // Uneven weights make a validation that reset or rescaled them show up against the copy.
  model.tree_weights.values = {1.0f, 0.5f, 0.25f, 1.0f};
  const BoostedModel before = model;
  EXPECT_NO_THROW(model.validate_structure());
  EXPECT_NO_THROW(model.validate_structure());
  EXPECT_EQ(model.trees(), before.trees());
  EXPECT_EQ(model.tree_weights, before.tree_weights);
  EXPECT_EQ(model.base_score, before.base_score);
  // The limits of the compact layout have to be checked without building the compact forest as a
  // side effect.
  EXPECT_FALSE(model.compact_forest_is_built());
}

TEST(ValidateStructureLimitsTest, CompactLayoutLimitsAreRefused) {
  // Split features from 2^27 on cannot be encoded, even when the model reads
  // that many features.
  BoostedModel model = stump_model(0, (std::size_t{1} << 27) + 1);
  // 2^27 - 1 is the last index that fits. The model reads 2^27 + 1 features, so index 2^27 passes
  // the range check on features and only the encoding limit can refuse it.
  model.set_trees({stump((std::uint32_t{1} << 27) - 1)});
  EXPECT_NO_THROW(model.validate_structure());
  model.set_trees({stump(std::uint32_t{1} << 27)});
  EXPECT_EQ(error_text([&] { model.validate_structure(); }),
            "model format error: feature index 134217728 does not fit the compact split encoding");
}

TEST(ValidateStructureLimitsTest, ManyTreesNameTheFirstFailureInOrder) {
  // Trees are checked in parallel chunks; the message names the first broken
  // tree in order, and the compact limits count the trees before each one.
  BoostedModel model = stump_model(300);
  // The later tree is broken first, and both faults have the same wording, so only the index in
  // the message shows which one was reported.
  model.trees_mut()[250].nodes[0].left = 0;
  model.trees_mut()[41].nodes[0].right = 99;
  EXPECT_EQ(error_text([&] { model.validate_structure(); }), "model format error: tree 41 contains invalid nodes");

  model = stump_model(300, (std::size_t{1} << 27) + 2);
  // The feature count of 2^27 + 2 keeps both indices in range. Tree 77 has the larger one, so
  // 134217729 identifies it; reporting the smallest index, or whichever chunk finished first,
  // could name 134217728 instead.
  model.trees_mut()[260] = stump(std::uint32_t{1} << 27);
  model.trees_mut()[77] = stump((std::uint32_t{1} << 27) + 1);
  EXPECT_EQ(error_text([&] { model.validate_structure(); }),
            "model format error: feature index 134217729 does not fit the compact split encoding");
}

TEST(ValidateStructureLimitsTest, DeepTreesDoNotReachTheStack) {
  // A chain of 200,000 splits, each with a leaf on its right.
  tree::RegTree chain;
  tree::NodeId tip = 0;
  for (int depth = 0; depth < 200000; ++depth) {
    // Following the first child of each split makes the tree one level deeper per step. A check
    // that recursed by level would need 200,000 nested calls.
    tip = chain.expand(tip, tree::SplitSpec::numeric(0, true, static_cast<float>(depth)), 0.0f, 1.0f, 1.0f, 1.0f)
              .first;
  }
  BoostedModel model = stump_model(0);
  model.set_trees({std::move(chain)});
  EXPECT_NO_THROW(model.validate_structure());
  // A cycle deep down is found, too.
  model.trees_mut()[0].nodes.back().left = 0;
  // Nodes 0 and 1 already have their place in the tree, so both links lead to nodes reached
  // before. The walk has to notice that, or the link to the root would keep it going forever.
  model.trees_mut()[0].nodes.back().right = 1;
  EXPECT_EQ(error_text([&] { model.validate_structure(); }), "model format error: tree 0 contains invalid nodes");
}

TEST(ValidateStructureLimitsTest, HugeCountsFailWithoutAllocating) {
  // Counts from untrusted bytes that would size allocations are compared with
  // the data actually present first.
  BoostedModel model = stump_model(4);
  // 4 trees cannot fill one iteration of 2^64 - 1 outputs, so the layout check refuses the count
  // before anything is sized by it.
  model.n_outputs = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(error_text([&] { model.validate_structure(); }),
            "model format error: invalid output layout: 18446744073709551615 outputs, num_class 0, "
            "num_parallel_tree 1, 4 trees");

  BoostedModel shrunk = stump_model(4);
  // Four coefficients for 4 iterations, all 1, match the untouched intercept 0.5 and the absent
  // weights.
  shrunk.shrinkage = Shrinkage{std::vector<double>(4, 1.0), {0.5f}};
  shrunk.num_parallel_tree = 1;
  EXPECT_NO_THROW(shrunk.validate_structure());

  // 2^64 - 1 features x 2 outputs overflows the number of weights, and none are stored. Outputs,
  // targets, base score and biases agree at 2, so the earlier checks pass and the linear
  // dimensions are what fails.
  BoostedModel linear = stump_model(0, std::numeric_limits<std::size_t>::max());
  linear.n_outputs = 2;
  linear.n_targets = 2;
  linear.base_score = {0.0f, 0.0f};
  linear.linear = LinearModel{{}, {0.0f, 0.0f}};
  EXPECT_EQ(error_text([&] { linear.validate_structure(); }), "model format error: linear model dimensions are invalid");
}

}  // namespace
}  // namespace lorvane::model
