/*
 * Pins the text names of the distribution families and the link from margins to parameters. Each
 * family has two spellings, one for JSON and one for the objective, and the tests check that each
 * lookup takes its own spelling and turns down the other where they differ.
 */
#include "objective/distributional/family.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.h"

namespace lorvane::objective::distributional {
namespace {

TEST(DistFamily, Names) {
  struct Case {
    DistFamily family;
    std::string_view json;
    std::string_view objective;
    std::vector<std::string_view> params;
  };
  const Case cases[] = {
      {DistFamily::Normal, "normal", "dist:normal", {"mu", "sigma"}},
      {DistFamily::LogNormal, "log_normal", "dist:lognormal", {"mu", "sigma"}},
      {DistFamily::Gamma, "gamma", "dist:gamma", {"mean", "shape"}},
      {DistFamily::Poisson, "poisson", "dist:poisson", {"rate"}},
      {DistFamily::NegativeBinomial, "negative_binomial", "dist:negbinomial", {"mean", "size"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_name(c.family), c.json);
    EXPECT_EQ(objective_name(c.family), c.objective);
    EXPECT_EQ(family_from_objective(c.objective), c.family);
    EXPECT_EQ(family_from_json_name(c.json), c.family);
    const auto names = param_names(c.family);
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), c.params);
    EXPECT_EQ(param_count(c.family), c.params.size());
  }
  // Pins the number of the last enumerator, so a renumbering that moves it fails here.
  EXPECT_EQ(static_cast<int>(DistFamily::NegativeBinomial), 4);
  EXPECT_TRUE(is_count_family(DistFamily::Poisson));
  EXPECT_FALSE(is_count_family(DistFamily::Gamma));
}

TEST(DistFamily, NamesMatchExactly) {
  // The lookup neither folds case nor trims spaces, and it does not accept the JSON spelling after
  // the `dist:` prefix.
  for (std::string_view name : {"Dist:normal", "dist:Normal", " dist:normal", "dist:normal ", "dist:log_normal",
                                "dist:negative_binomial", "normal", ""})
    EXPECT_FALSE(family_from_objective(name).has_value()) << name;
  for (std::string_view name : {"Normal", "lognormal", "negbinomial", "dist:gamma", "gamma "})
    EXPECT_FALSE(family_from_json_name(name).has_value()) << name;
}

TEST(DistFamily, FromJson) {
  EXPECT_EQ(family_from_json(nlohmann::ordered_json("negative_binomial")), DistFamily::NegativeBinomial);
  try {
    family_from_json(nlohmann::ordered_json("lognormal"));
    // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
    // catch below does not swallow it.
    ADD_FAILURE() << "lognormal accepted";
  } catch (const LorvaneError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown variant `lognormal`, expected one of `normal`, `log_normal`, `gamma`, `poisson`, "
                 "`negative_binomial`");
  }
}

TEST(DistFamily, Link) {
  // The margin is clamped to [−30, 30] before the exponential, which bounds the parameter on both
  // sides.
  EXPECT_EQ(exp_link(40.0), std::exp(30.0));
  EXPECT_EQ(exp_link(-40.0), std::exp(-30.0));
  EXPECT_EQ(exp_link(1.0), std::exp(1.0));
  EXPECT_TRUE(std::isnan(exp_link(std::numeric_limits<double>::quiet_NaN())));
  // Index 0 is a location for the normal and log-normal and passes through unclamped; for the
  // other families it is an exponential parameter.
  EXPECT_EQ(link(DistFamily::Normal, 0, -3.0), -3.0);
  EXPECT_EQ(link(DistFamily::LogNormal, 0, 40.0), 40.0);
  EXPECT_EQ(link(DistFamily::LogNormal, 1, 40.0), std::exp(30.0));
  EXPECT_EQ(link(DistFamily::Gamma, 0, 0.0), 1.0);
  EXPECT_EQ(link(DistFamily::Poisson, 0, std::log(4.0)), std::exp(std::log(4.0)));
}

}  // namespace
}  // namespace lorvane::objective::distributional
