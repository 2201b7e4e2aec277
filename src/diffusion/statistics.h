// Statistics over draws laid out as (rows, samples, outputs): the Monte Carlo
// mean, empirical quantiles (linear interpolation between order statistics,
// NumPy's default rule) and the ensemble CRPS of observed labels.
//
// Use: `check_layout` validates the draws and gives the row count; a
// `SamplesView` built from it borrows the draws for one call; each statistic
// returns a new row-major table of 64-bit floats.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lorvane::diffusion {

// The number of rows of `draws`: `InvalidData` `samples` when the counts are
// zero, overflow or do not divide the draws, or a draw is not finite.
std::size_t check_layout(std::span<const float> draws, std::size_t samples, std::size_t outputs);

class SamplesView {
 public:
  // `rows` must come from `check_layout` of the same arguments.
  SamplesView(std::span<const float> values, std::size_t rows, std::size_t samples, std::size_t outputs)
      : values_(values), rows_(rows), samples_(samples), outputs_(outputs) {}

  std::size_t rows() const { return rows_; }

  // rows × outputs.
  std::vector<double> mean() const;
  // rows × levels × outputs, levels in the given order.
  std::vector<double> quantiles(std::span<const double> levels) const;
  // rows × outputs; `labels` holds rows × outputs values, row-major.
  std::vector<double> crps(std::span<const float> labels) const;

 private:
  // The draws of (row, output), widened, into `scratch` (samples values).
  void gather(std::size_t row, std::size_t output, std::vector<double>& scratch) const;

  std::span<const float> values_;
  std::size_t rows_;
  std::size_t samples_;
  std::size_t outputs_;
};

}  // namespace lorvane::diffusion
