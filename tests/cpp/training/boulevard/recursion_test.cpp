/*
 * Drives a Recursion with a scripted fit callback and checks the offsets it passes to that
 * callback against sums computed here from the same scripted tree outputs. The helper run() steps
 * the recursion and returns one record per fit call, and the tests recompute the expected offsets
 * from output(), in the same order of operations wherever bits are compared. Random draws are
 * replayed from the generator for the round, so dropout can be checked without looking inside the
 * recursion. The last tests cover thread count and a callback that throws.
 */
#include "training/boulevard/recursion.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace lorvane::training::boulevard {
namespace {

// Tree output of round k, slot j, row i: distinct, exactly representable.
float output(std::size_t k, std::size_t j, std::size_t i) {
  // Terms are multiples of 0.125, so float holds them without rounding. Round 1, slot 1, row 9
  // gives 0.5 + 0.125 - 1.0 = -0.375. Negative rows matter because they reach the lower clamp.
  return static_cast<float>((k + 1) * 0.25 + static_cast<double>(j) * 0.125 - static_cast<double>(i % 7) * 0.5);
}

// One record per fit call, not per round: with several parallel slots, round 0 makes a call for
// each slot. The offsets are copied because the span handed to the callback is just a view.
struct Seen {
  std::size_t round = 0;
  std::size_t first_slot = 0;
  std::vector<std::vector<double>> offsets;
  // True when the generator state at the fit call differs from that of a fresh generator for the
  // same round, meaning numbers were drawn first.
  bool drew_before_fit = false;
};

// Runs `rounds` rounds and records what every fit call was handed.
std::vector<Seen> run(const RecursionConfig& config, std::size_t n, std::size_t rounds) {
  Recursion recursion(config, n);
  std::vector<Seen> seen;
  const RoundFit fit = [&](std::span<const std::vector<double>> offsets, Rng& rng, std::size_t round,
                           std::size_t first_slot) {
    Rng fresh = Recursion::round_rng(config, round);
    seen.push_back({round, first_slot, {offsets.begin(), offsets.end()},
                    std::memcmp(fresh.state(), rng.state(), sizeof(fresh.state())) != 0});
    std::vector<std::vector<float>> outputs;
    // Answers with one output vector per offset vector. Adding first_slot turns the position
    // within this call into the slot's absolute index, which matters when round 0 passes one slot
    // at a time.
    for (std::size_t s = 0; s < offsets.size(); ++s) {
      std::vector<float> values(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = output(round, first_slot + s, i);
      outputs.push_back(std::move(values));
    }
    return outputs;
  };
  for (std::size_t m = 0; m < rounds; ++m) recursion.step(fit);
  EXPECT_EQ(recursion.rounds(), rounds);
  return seen;
}

// Compares representations because == treats 0.0 and -0.0 as equal, and the dropout test must tell
// them apart.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BoulevardRecursion, PlainOffsetsAreTheScaledRunningSum) {
  RecursionConfig config;
  config.learning_rate = 0.5;
  config.truncation = 0.3;
  const std::vector<Seen> seen = run(config, 10, 4);
  for (std::size_t m = 0; m < 4; ++m) {
    EXPECT_FALSE(seen[m].drew_before_fit);
    for (std::size_t i = 0; i < 10; ++i) {
      double sum = 0.0;
      for (std::size_t k = 0; k < m; ++k) sum += static_cast<double>(output(k, 0, i));
      // Round 0 has no earlier trees, so it is set to 0 instead of dividing by m. Afterwards the
      // factor rate / m is formed first and then multiplied, since another order could round
      // differently. Row 6 at m = 1 gives -2.75 * 0.5 = -1.375, clamped to -0.3.
      const double expected = m == 0 ? 0.0 : std::min(0.3, std::max(-0.3, sum * (0.5 / static_cast<double>(m))));
      EXPECT_TRUE(same_bits(seen[m].offsets[0][i], expected)) << m << " " << i;
    }
  }
}

TEST(BoulevardRecursion, DropoutSumsTheSmallerSetAndDividesByAllRounds) {
  const std::size_t n = 9;
  const std::size_t rounds = 7;
  // These flags prove that the 40 seeds reached a tie, an empty kept set and a kept majority;
  // without them a branch could go untested unnoticed.
  bool saw_tie = false, saw_all_dropped = false, saw_more_kept = false;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    RecursionConfig config;
    config.dropout = 0.6;
    config.learning_rate = 0.75;
    config.seed = seed;
    config.stream = kTrainingStream;
    const std::vector<Seen> seen = run(config, n, rounds);
    EXPECT_FALSE(seen[0].drew_before_fit);
    for (std::size_t m = 1; m < rounds; ++m) {
      EXPECT_TRUE(seen[m].drew_before_fit);
      Rng rng = Recursion::round_rng(config, m);
      std::vector<bool> kept(m);
      std::size_t n_kept = 0;
      // Replays one draw per earlier round in ascending order. A draw below 0.6 drops that round,
      // so changing the number or order of draws changes the kept set.
      for (std::size_t k = 0; k < m; ++k) n_kept += (kept[k] = rng.next_f64() >= 0.6) ? 1 : 0;
      saw_tie = saw_tie || 2 * n_kept == m;
      saw_all_dropped = saw_all_dropped || n_kept == 0;
      saw_more_kept = saw_more_kept || 2 * n_kept > m;
      // The divisor counts dropped rounds too: at m = 3 the factor is 0.25 however many are kept.
      const double c = 0.75 / static_cast<double>(m);
      for (std::size_t i = 0; i < n; ++i) {
        double expected;
        // Ties take the direct sum. With m = 6, three kept rounds are added up, while four kept
        // rounds are found as the total minus the two dropped.
        if (2 * n_kept <= m) {
          // Adding to -0.0 leaves a value's bits unchanged, and an empty sum stays -0.0 even after
          // scaling by the positive factor.
          expected = -0.0;
          for (std::size_t k = 0; k < m; ++k) {
            if (kept[k]) expected += static_cast<double>(output(k, 0, i));
          }
        } else {
          double total = 0.0, dropped = -0.0;
          for (std::size_t k = 0; k < m; ++k) {
            total += static_cast<double>(output(k, 0, i));
            if (!kept[k]) dropped += static_cast<double>(output(k, 0, i));
          }
          expected = total - dropped;
        }
        expected *= c;
        ASSERT_TRUE(same_bits(seen[m].offsets[0][i], expected)) << seed << " " << m << " " << i;
        if (n_kept == 0) {
          ASSERT_TRUE(same_bits(seen[m].offsets[0][i], -0.0));
        }
      }
    }
  }
  EXPECT_TRUE(saw_tie && saw_all_dropped && saw_more_kept);
}

TEST(BoulevardRecursion, ParallelSlotsChainInRoundZeroThenAverageTheOthers) {
  RecursionConfig config;
  config.num_parallel_tree = 3;
  config.truncation = 1.0;
  const std::size_t n = 8;
  const std::vector<Seen> seen = run(config, n, 3);
  // Round 0: one call per slot; slot j sees the sum of slots 0..j-1, clamped.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(seen[j].round, 0u);
    EXPECT_EQ(seen[j].first_slot, j);
    for (std::size_t i = 0; i < n; ++i) {
      double acc = 0.0;
      for (std::size_t p = 0; p < j; ++p) acc += static_cast<double>(output(0, p, i));
      EXPECT_EQ(seen[j].offsets[0][i], std::min(1.0, std::max(-1.0, acc)));
    }
  }
  // Rounds 1 and 2: all slots in one call, offset_j = Σ_{j' ≠ j} sums / m.
  for (std::size_t m = 1; m <= 2; ++m) {
    // Round 0 fills records 0 to 2, so round 1 is record 3 and round 2 is record 4.
    const Seen& call = seen[2 + m];
    EXPECT_EQ(call.round, m);
    ASSERT_EQ(call.offsets.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t other = 0; other < 3; ++other) {
          if (other == j) continue;
          double sum = 0.0;
          for (std::size_t k = 0; k < m; ++k) sum += static_cast<double>(output(k, other, i));
          s += sum;
        }
        EXPECT_EQ(call.offsets[j][i], std::min(1.0, std::max(-1.0, s * (1.0 / static_cast<double>(m)))));
      }
    }
  }
}

TEST(BoulevardRecursion, OffsetsDoNotDependOnTheThreadCount) {
  RecursionConfig config;
  config.dropout = 0.3;
  config.seed = 5;
  // Bodies run inside an arena inherit its concurrency limit, so the same run is repeated with one
  // thread and with eight. Equal bytes require a summation order that does not vary with the split
  // of the 10,000 rows.
  const auto once = [&] { return run(config, 10000, 6); };
  const std::vector<Seen> one = tbb::task_arena(1).execute(once);
  const std::vector<Seen> eight = tbb::task_arena(8).execute(once);
  for (std::size_t m = 0; m < one.size(); ++m) {
    ASSERT_EQ(std::memcmp(one[m].offsets[0].data(), eight[m].offsets[0].data(), 10000 * sizeof(double)), 0);
  }
}

// The exception must reach the caller, and the round must not be counted, since no outputs were
// delivered.
TEST(BoulevardRecursion, AFailingFitEndsTheStep) {
  Recursion recursion(RecursionConfig{}, 3);
  const RoundFit failing = [](std::span<const std::vector<double>>, Rng&, std::size_t,
                              std::size_t) -> std::vector<std::vector<float>> { throw std::runtime_error("boom"); };
  EXPECT_THROW(recursion.step(failing), std::runtime_error);
  EXPECT_EQ(recursion.rounds(), 0u);
}

}  // namespace
}  // namespace lorvane::training::boulevard
