// Drawing from a fitted `DiffusionModel`: for every row of a feature matrix,
// `n_samples` draws of its outputs, integrated from Gaussian noise at t = 1
// down to t = 1e-5 in equal steps (Euler–Maruyama on the reverse SDE for score
// models, Euler or Heun on the probability-flow ODE for flow matching).
//
// (row, sample) pairs are numbered row-major and integrated in chunks of 16,384
// pairs through every step; each pair's random numbers are a pure function of
// (seed, row, sample, counter), so a draw does not depend on `n_samples`, on
// other rows, on the chunking or on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cancellation.h"
#include "data/dmatrix.h"
#include "diffusion/model.h"

namespace lorvane::diffusion {

struct SampleOptions {
  std::uint64_t seed = 0;
  std::uint64_t n_steps = 0;  // 0: the model's own
};

// rows × n_samples × n_outputs draws, row-major.
struct Samples {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t n_samples = 0;
  std::size_t n_outputs = 0;
};

inline constexpr std::size_t kSampleChunk = 16384;

// `cancel` is checked before every step of every chunk: a model's step count
// is read from its file, so a call may otherwise run for as long as the file says.
Samples sample(const DiffusionModel& model, const data::DMatrix& data, std::size_t n_samples,
               const SampleOptions& options, const Cancellation& cancel = {});

}  // namespace lorvane::diffusion
