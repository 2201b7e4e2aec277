#include "model/xgboost/base_score.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace lorvane::model::xgboost {

namespace {

// Ulps searched on each side of a starting score. A margin that
// `probs_to_margins` produced from some float (every trained intercept of the
// logistic and log-link objectives) is met within 2; the bound ends walks
// along the flat ends of the clamped logistic.
constexpr int kSearchUlps = 64;
// Ulps searched on each side of an output's score for another that reads back
// as exactly; such runs are a few floats long away from the clamps.
constexpr int kAlternativeUlps = 16;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// How far a read margin lies from the wanted one; a NaN reads as infinitely far.
double distance(float read, float margin) {
  const double gap = std::fabs(static_cast<double>(read) - static_cast<double>(margin));
  return std::isnan(gap) ? std::numeric_limits<double>::infinity() : gap;
}

struct Found {
  float score;
  double distance;
};

// Reads scores as the document's reader does, one output at a time. An
// output's margin depends on its own score and at most on the score before it
// (expectile levels are read as gaps from the level below), so a window of the
// two reads it as the whole list would.
class ScoreReader {
 public:
  explicit ScoreReader(const objective::Loss& loss) : loss_(loss) {}

  // The margin of `score` as the first output (`previous` null) or after the
  // output whose score is `*previous`.
  float read(float score, const float* previous) const {
    float window[2] = {previous ? *previous : 0.0f, score};
    const std::span<float> read_span = previous ? std::span<float>(window, 2) : std::span<float>(window + 1, 1);
    loss_.probs_to_margins(read_span);
    return read_span.back();
  }

  // The score nearest `start` that reads back exactly `margin`, or the one
  // read back nearest (`start` on a tie), walking outwards one ulp a side at a
  // time. The map back never falls as the score rises, so past the margin a
  // side can only move away and stops.
  Found nearest(float margin, float start, const float* previous) const {
    Found best{start, distance(read(start, previous), margin)};
    float up = start;
    float down = start;
    bool up_open = true;
    bool down_open = true;
    const auto consider = [&](float score, bool& open, bool rising) {
      const float back = read(score, previous);
      const double gap = distance(back, margin);
      if (gap < best.distance) best = {score, gap};
      if (rising ? back > margin : back < margin) open = false;
    };
    for (int step = 0; step < kSearchUlps && best.distance != 0.0 && (up_open || down_open); ++step) {
      if (up_open) {
        up = std::nextafter(up, kInfinity);
        consider(up, up_open, true);
      }
      if (down_open && best.distance != 0.0) {
        down = std::nextafter(down, -kInfinity);
        consider(down, down_open, false);
      }
    }
    return best;
  }

 private:
  const objective::Loss& loss_;
};

}  // namespace

std::vector<float> scores_for_margins(std::span<const float> margins, const objective::Loss& loss) {
  std::vector<float> scores(margins.begin(), margins.end());
  loss.margins_to_probs(scores);
  const ScoreReader reader(loss);
  // Left to right, each output settled after the one it reads from.
  bool previous_exact = false;
  for (std::size_t j = 0; j < scores.size(); ++j) {
    const float margin = margins[j];
    const float start = scores[j];
    if (!std::isfinite(margin) || !std::isfinite(start)) {
      previous_exact = false;
      continue;
    }
    float* previous = j == 0 ? nullptr : &scores[j - 1];
    Found found = reader.nearest(margin, start, previous);
    // Several scores may read back exactly to the previous output's margin,
    // and an output read relative to it may need another of them: try those
    // outwards from the one chosen (the outputs before keep their margins).
    // An output read on its own cannot gain from this and skips it.
    if (found.distance != 0.0 && previous_exact &&
        reader.read(start, previous) != reader.read(start, nullptr)) {
      const float chosen = *previous;
      const float* before = j >= 2 ? &scores[j - 2] : nullptr;
      const float previous_margin = margins[j - 1];
      for (const float direction : {kInfinity, -kInfinity}) {
        float other = chosen;
        for (int step = 0; step < kAlternativeUlps && found.distance != 0.0; ++step) {
          other = std::nextafter(other, direction);
          if (reader.read(other, before) != previous_margin) break;
          const Found with_other = reader.nearest(margin, start, &other);
          if (with_other.distance == 0.0) {
            *previous = other;
            found = with_other;
          }
        }
      }
    }
    scores[j] = found.score;
    previous_exact = found.distance == 0.0;
  }
  return scores;
}

}  // namespace lorvane::model::xgboost
