// Langevin boosting: the counter-based noise and the renewed leaves.
#include "training/sglb.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "rng.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;
using objective::GradPair;

// Checks the noise scale, the noised structure gradients and the renewed leaf values of Langevin
// boosting. The tests build settings from parsed parameters and call them directly, without a
// training run. Noise is determined by the seed and counters, so a test can recompute a draw and
// compare a leaf exactly.
TEST(Langevin, SettingsFromParameters) {
  const Langevin settings = Langevin::build(params(R"({"langevin": true, "eta": 0.3, "lambda": 0.1})"), 10000.0);
  // For 10000 and eta 0.3 this is sqrt(2 / 3000), about 0.0258. Lambda is widened from a float, so
  // the double 0.1 would not compare equal.
  EXPECT_EQ(settings.sigma, std::sqrt(2.0 / (10000.0 * 0.3)));
  EXPECT_EQ(settings.lambda, static_cast<double>(0.1f));
}

TEST(Langevin, StructureNoiseDependsOnSeedAndRound) {
  Langevin settings = Langevin::build(params(R"({"langevin": true})"), 10000.0);
  const std::vector<GradPair> pairs(100, GradPair{0.5f, 1.0f});
  std::vector<GradPair> a, b, c;
  settings.structure_gradients(pairs, 0, a);
  const std::vector<GradPair> round0 = a;
  settings.structure_gradients(pairs, 1, b);
  EXPECT_NE(round0, b);
  settings.seed += 1;
  settings.structure_gradients(pairs, 0, c);
  EXPECT_NE(round0, c);
  // The input pairs are identical, so the differences above come from noise alone, and it must
  // leave the hessians untouched.
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(round0[i].hess, 1.0f);
}

TEST(Langevin, RenewedLeavesFollowTheFormula) {
  Langevin settings = Langevin::build(params(R"({"langevin": true, "lambda": 1, "min_child_weight": 3})"), 10000.0);
  tree::RegTree tree;
  tree.expand(0, tree::SplitSpec::numeric(0, true, 0.5f), 9.0f, 0.0f, 9.0f, 0.0f);
  const std::vector<GradPair> gradients{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  const std::vector<tree::builder::LeafRows> leaves{{{0, 1, 2, 3}, 1}, {{4}, 2}};
  LeafRenewal input;
  input.gradients = gradients;
  input.leaf_rows = std::span<const tree::builder::LeafRows>(leaves);
  input.round = 2;
  input.slot = 0;
  settings.renew_leaves(tree, false, 0, input);
  // Leaf 2 holds one row: below min_child_weight, so exactly 0.
  EXPECT_EQ(tree.nodes[2].leaf_value, 0.0f);
  auto mix = [](std::uint64_t x) { return mix64(x + kGamma); };
  // The 2 and 0 match the round and slot set in the input; each is mixed in separately, so their
  // order matters.
  const std::uint64_t key = mix(mix(mix(mix(settings.seed) ^ 0x53474C425F6C6566ULL) ^ 2) ^ 0);
  // Rows 0 to 3 give gradient sum 1 + 2 + 3 + 4 = 10 and hessian sum 4, plus lambda 1; without
  // noise the leaf would be -10 / 5 = -2.
  const double noisy = 10.0 + settings.sigma * std::sqrt(4.0 + 1.0) * langevin_normal(key, 1);
  EXPECT_EQ(tree.nodes[1].leaf_value, static_cast<float>(-noisy / 5.0));
}

TEST(Langevin, BoundedLeaves) {
  const Langevin settings =
      Langevin::build(params(R"({"langevin": true, "diffusion_temperature": 0.01, "max_delta_step": 0.5})"), 0.01);
  const Rows rows = make_rows(1, 50);
  const data::DMatrix data = matrix(rows);
  tree::RegTree tree;
  tree.expand(0, tree::SplitSpec::numeric(0, true, 4.5f), 0.0f, 0.0f, 0.0f, 0.0f);
  std::vector<GradPair> gradients(50, GradPair{-3.0f, 1.0f});
  std::vector<std::uint32_t> all(50);
  for (std::uint32_t r = 0; r < 50; ++r) all[r] = r;
  LeafRenewal input;
  input.gradients = gradients;
  input.data = &data;
  // No leaf row lists are given here, so the matrix and row numbers have to supply each leaf's
  // rows.
  input.rows = all;
  settings.renew_leaves(tree, false, 0, input);
  // Noise can flip the sign, so only the magnitude is compared with the max_delta_step bound.
  EXPECT_EQ(std::fabs(tree.nodes[1].leaf_value), 0.5f);
  EXPECT_EQ(std::fabs(tree.nodes[2].leaf_value), 0.5f);
}

}  // namespace
}  // namespace lorvane::training
