// Drawing from a fitted generative forest: synthetic rows (class drawn from the
// training shares, or given per row) and imputations of missing cells.
//
// Every call is sequential over the reverse steps; the level ensembles'
// predictions use the prediction engine's own parallelism. A call's
// `Cancellation` is checked before every ensemble prediction. Each call:
//   1. groups its rows by class (one dense batch matrix per class, refilled
//      before every prediction);
//   2. starts from counter-based standard normals and integrates the reverse
//      process: Euler–Maruyama on the reverse variance-preserving SDE for a
//      diffusion (with RePaint conditioning on known cells when imputing), or
//      Euler steps of the predicted velocity for a flow;
//   3. decodes the model-space rows into table rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cancellation.h"
#include "data/dmatrix.h"
#include "diffusion/forest/model.h"

namespace lorvane::diffusion::forest {

struct Synthetic {
  std::vector<float> rows;                   // n_rows × n_columns
  std::optional<std::vector<float>> labels;  // present exactly for a model with classes
  std::size_t n_rows = 0;
  std::size_t n_columns = 0;
};

// Jump back over blocks of ceil(jump · n_t) steps, each block run `resample` times.
struct Repaint {
  std::uint64_t resample = 1;
  double jump = 1.0;
};

struct Imputed {
  std::vector<float> values;  // n_imputations × rows × columns
  std::size_t n_imputations = 0;
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// The RePaint walk over the reverse steps, without the arithmetic: `step(level,
// counter)` for each step from `level` to `level - 1`; after each complete
// block of `block` steps that is to run again, `jump_back(level, span, counter)`
// with the level the block's last step started from and the summed time span
// of the block's steps. Returns the step counter after the last step. Each
// complete block runs `resample` times; a last partial block runs once.
template <class Step, class JumpBack>
std::uint64_t walk_reverse(const NoiseLevels& levels, std::uint64_t resample, std::size_t block, Step&& step,
                           JumpBack&& jump_back) {
  const std::size_t last = levels.count - 1;
  std::uint64_t counter = 0;
  std::size_t taken = 0;
  std::uint64_t repeats = 0;
  while (taken < last) {
    const std::size_t level = last - taken;
    step(level, counter);
    ++counter;
    ++taken;
    if (block == 0) continue;
    if (taken >= block && taken % block == 0 && repeats + 1 < resample) {
      double span = 0.0;
      for (std::size_t s = taken - block; s < taken; ++s) {
        const std::size_t l = last - s;
        span += levels.time(l) - levels.time(l - 1);
      }
      jump_back(level, span, counter);
      ++repeats;
      taken -= block;
    } else if (taken % block == 0) {
      repeats = 0;
    }
  }
  return counter;
}

// One row per entry of `classes` (class indices), drawn with `seed`.
Synthetic sample_classes(const ForestModel& model, std::span<const std::size_t> classes, std::uint64_t seed,
                         const Cancellation& cancel = {});
// `n_rows` rows, each row's class drawn from the training shares.
Synthetic sample(const ForestModel& model, std::uint64_t n_rows, std::uint64_t seed,
                 const Cancellation& cancel = {});
// The class index of each label, matched by value (-0.0 equals 0.0).
std::vector<std::size_t> class_indices(const ForestModel& model, std::span<const float> labels);
// One row per label, from that class's ensembles.
Synthetic sample_for_labels(const ForestModel& model, std::span<const float> labels, std::uint64_t seed,
                            const Cancellation& cancel = {});
// `n_imputations` completions of the rows of `data` (diffusion models only).
Imputed impute(const ForestModel& model, const data::DMatrix& data, std::uint64_t n_imputations,
               std::optional<Repaint> repaint, std::uint64_t seed, const Cancellation& cancel = {});

}  // namespace lorvane::diffusion::forest
