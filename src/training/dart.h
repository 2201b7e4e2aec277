// The gradient step of every gbtree and dart round, with DART dropout.
//
// Each round:
//   1. `round_gradients` seeds the round's generator from the round number,
//      `seed` and the DART tag, makes DART's draws when DART is active (skip,
//      one draw per tree, the one-drop draw) and writes the round's gradient
//      pairs: from the cached training margins, or, when trees were dropped,
//      from margins recomputed without them.
//   2. The round loop draws row subsets and samples from the returned
//      generator, grows the round's trees and appends them with
//      `new_tree_weight`.
//   3. A round that dropped trees ends with `finish_dart`: dropped trees are
//      scaled down and the caches are recomputed from the whole model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "model/model.h"
#include "objective/grad_pair.h"
#include "rng.h"
#include "training/margins.h"

namespace lorvane::training {

struct Run;

// One round's dropout, present only when at least one tree was dropped.
struct DartDrop {
  std::vector<std::uint8_t> dropped;  // one byte per tree at the start of the round; 1 = dropped
  std::size_t n_dropped = 0;
};

struct RoundStart {
  Rng rng;
  std::optional<DartDrop> drop;
};

// DART is active when the booster is dart and it can drop anything.
bool dart_active(const config::TrainingParams& params);

// The generator of round t: seeded from (t × 0x9E3779B9) ⊕ seed ⊕ tag, the tag
// 0xDA27 when DART is active.
Rng round_rng(const config::TrainingParams& params, std::size_t t);

// Seeds the round, draws DART's dropout and writes every gradient cell.
RoundStart round_gradients(const Run& run, const model::BoostedModel& model, std::size_t t,
                           std::span<const float> train_margins, std::span<objective::GradPair> gradients);

// The weight of the round's new trees: 1, or 1 / (eta + n_dropped) in 32 bits.
float new_tree_weight(const std::optional<DartDrop>& drop, double eta);

// Scales every dropped tree by n_dropped / (eta + n_dropped) and recomputes
// the caches from the whole model (the round's trees included).
void finish_dart(model::BoostedModel& model, const DartDrop& drop, MarginCaches& caches, double eta);

}  // namespace lorvane::training
