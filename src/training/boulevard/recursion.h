// The Boulevard recursion: the averaged offsets every new tree is fitted at.
//
// Life cycle, for one user (training, an honest refit, an EBM stage):
//   1. `Recursion(config, n_rows)` starts with zero running sums and no rounds.
//   2. Each round, `step(fit)` seeds the round's generator from (round ×
//      0x9E3779B9) ^ seed ^ stream, computes one offset vector per tree slot
//      from the running sums (tree dropout, BRAT-P, clamp), hands them to `fit`,
//      and folds the returned per-row tree outputs into the sums. An exception
//      from `fit` leaves the recursion unusable; the caller drops it.
//   3. Dropped when the caller is done; the recursion never touches a model.
//
// Offsets are recomputed each round from the 64-bit running sums, rows in
// fixed 4,096-row chunks with a fixed summation order, so they do not depend
// on the number of threads. `tree_rows` evaluates one tree on every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "rng.h"
#include "tree/regtree.h"

namespace lorvane::training::boulevard {

struct RecursionConfig {
  std::optional<double> truncation;  // clamp bound of every offset; >= 0 when set
  double dropout = 0.0;              // in [0, 1); 0 with several slots
  double learning_rate = 1.0;        // in (0, 1]; 1 with several slots
  std::size_t num_parallel_tree = 1;
  std::uint64_t seed = 0;
  std::uint64_t stream = 0;  // XORed into every round seed
};

// Stream tags of the recursion's users.
inline constexpr std::uint64_t kTrainingStream = 0xB007E7;
inline constexpr std::uint64_t kRefitStream = 0x10E57;

// The round's fit: (offsets of consecutive slots, the round's generator, the
// round index, the first slot handed over) -> per slot, the new tree's 32-bit
// output for every training row. Throws to end the round.
using RoundFit = std::function<std::vector<std::vector<float>>(std::span<const std::vector<double>> offsets, Rng& rng,
                                                               std::size_t round, std::size_t first_slot)>;

class Recursion {
 public:
  Recursion(RecursionConfig config, std::size_t n_rows);

  // The offset of slot 0 for the next round; draws one uniform per past round
  // from `rng` only with dropout after the first round.
  std::vector<double> dropout_offset(Rng& rng) const;

  // Runs one round through `fit`.
  void step(const RoundFit& fit);

  const RecursionConfig& config() const { return config_; }
  std::size_t rounds() const { return rounds_; }
  std::size_t n_rows() const { return n_rows_; }
  std::span<const std::vector<double>> sums() const { return sums_; }

  // The generator of round `round`.
  static Rng round_rng(const RecursionConfig& config, std::size_t round);

 private:
  double clamp(double x) const;

  RecursionConfig config_;
  std::vector<std::vector<float>> history_;  // per past round, its outputs (one slot with dropout only)
  std::vector<std::vector<double>> sums_;    // per slot, the running sum of its outputs
  std::size_t n_rows_ = 0;
  std::size_t rounds_ = 0;
};

// The value of `tree` for every row of `data`, in row order.
std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& data);

}  // namespace lorvane::training::boulevard
