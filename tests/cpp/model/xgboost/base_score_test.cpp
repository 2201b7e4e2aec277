#include "model/xgboost/base_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "model/objective.h"
#include "model/xgboost/objective.h"
#include "text.h"

namespace lorvane::model::xgboost {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct LossCase {
  const char* name;
  std::size_t n_targets;
  std::vector<double> expectile_alpha;
};

objective::LossPtr loss_of(const LossCase& c) {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for(c.name);
  if (!c.expectile_alpha.empty()) params.expectile_alpha = c.expectile_alpha;
  return ModelObjective::from_stored(c.name, params, 0).build_loss(c.n_targets, 0.0);
}

// Output-scale values from either clamp of the logistic to the middle, and
// log-link means over many octaves; the logistic takes those below 1.
std::vector<float> score_grid(bool probabilities) {
  std::vector<float> scores;
  for (int k = 1; k < 2000; ++k) {
    const float linear = static_cast<float>(k) / 2000.0f;
    const float tail = std::pow(10.0f, -7.0f + 7.0f * static_cast<float>(k) / 2000.0f);
    if (probabilities) {
      scores.insert(scores.end(), {linear, tail, 1.0f - tail});
    } else {
      scores.insert(scores.end(), {linear, tail, 1.0f / tail, 3.0f * linear + 0.01f});
    }
  }
  scores.push_back(0.26f);  // label mean 0.26: margin -1.0459687, whose sigmoid reads back 1 ulp below
  return scores;
}

// Every intercept that the reader's transform gives for some float (as training
// forms them, from a label mean or a `base_score`) must come back exactly from
// the written text: XGBoost evaluates the same transform on load.
TEST(XgboostBaseScore, InterceptsReadBackExactly) {
  const LossCase cases[] = {
      {"binary:logistic", 1, {}}, {"reg:logistic", 1, {}},      {"binary:logistic", 3, {}},
      {"count:poisson", 1, {}},   {"reg:gamma", 1, {}},         {"reg:tweedie", 1, {}},
      {"survival:cox", 1, {}},    {"survival:aft", 1, {}},
      {"reg:expectileerror", 1, {0.2, 0.5, 0.9}},
  };
  for (const LossCase& c : cases) {
    const objective::LossPtr loss = loss_of(c);
    const std::size_t width = loss->n_outputs();
    const std::string name = loss->name();
    const bool logistic = name.find("logistic") != std::string::npos;
    const std::vector<float> grid = score_grid(logistic);
    std::size_t wrong = 0;
    std::string first_wrong;
    for (std::size_t start = 0; start + width <= grid.size(); start += width) {
      std::vector<float> scores(grid.begin() + start, grid.begin() + start + width);
      // Expectile levels rise: the reader takes each above the one before.
      if (c.expectile_alpha.size() > 1) {
        for (std::size_t j = 1; j < width; ++j) scores[j] = scores[j - 1] + scores[j];
      }
      std::vector<float> margins = scores;
      loss->probs_to_margins(margins);
      const std::string text = format_base_score(margins, *loss);
      if (parse_base_score(text, loss.get(), width) != margins && wrong++ == 0) first_wrong = text;
    }
    EXPECT_EQ(wrong, 0u) << name << " with " << width << " outputs; first: " << first_wrong;
  }
}

// A margin no float reads back to gets the score read back nearest to it: no
// neighbour of the written score comes closer, nor does the forward map's value.
TEST(XgboostBaseScore, UnreachableInterceptsGetTheNearest) {
  const LossCase cases[] = {{"binary:logistic", 1, {}}, {"count:poisson", 1, {}}};
  const float starts[] = {-13.9f, -13.8f, -4.0f, -0.3f, 0.7f, 5.0f, 13.8f, 20.0f, -90.0f, 60.0f};
  for (const LossCase& c : cases) {
    const objective::LossPtr loss = loss_of(c);
    const auto read = [&](float score) {
      float value = score;
      loss->probs_to_margins(std::span<float>(&value, 1));
      return value;
    };
    const auto distance = [](float read_back, float margin) {
      const double gap = std::fabs(static_cast<double>(read_back) - margin);
      return std::isnan(gap) ? std::numeric_limits<double>::infinity() : gap;
    };
    for (const float start : starts) {
      float margin = start;
      for (int step = 0; step < 400; ++step, margin = std::nextafter(margin, kInfinity)) {
        const float score = scores_for_margins(std::span<const float>(&margin, 1), *loss)[0];
        float forward = margin;
        loss->margins_to_probs(std::span<float>(&forward, 1));
        const double gap = distance(read(score), margin);
        const float below = std::nextafter(score, -kInfinity);
        const float above = std::nextafter(score, kInfinity);
        EXPECT_LE(gap, distance(read(forward), margin)) << loss->name() << " margin " << format_f32(margin);
        EXPECT_LE(gap, distance(read(below), margin)) << loss->name() << " margin " << format_f32(margin);
        EXPECT_LE(gap, distance(read(above), margin)) << loss->name() << " margin " << format_f32(margin);
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::model::xgboost
