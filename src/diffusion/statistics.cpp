/*
 * Reduces each (row, output) group of draws to a mean, a set of quantiles or a CRPS value.
 * `check_layout` comes first and establishes what the view relies on: at least one sample and one
 * output, whole rows, and finite values. Quantiles and CRPS copy one group at a time through
 * `gather` into a reused scratch buffer, which they may reorder freely because the borrowed draws
 * stay untouched.
 */
#include "diffusion/statistics.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "error.h"
#include "text.h"

namespace lorvane::diffusion {

std::size_t check_layout(std::span<const float> draws, std::size_t samples, std::size_t outputs) {
  // Zero counts are refused before the remainder below, which would otherwise divide by zero.
  if (samples == 0 || outputs == 0) {
    throw LorvaneError::invalid_data(
        "samples", format("needs at least one sample and one output, got {} and {}", samples, outputs));
  }
  std::size_t per_row = 0;
  if (__builtin_mul_overflow(samples, outputs, &per_row))
    throw LorvaneError::invalid_data("samples", format("{} samples × {} outputs overflows usize", samples, outputs));
  // With 3 samples and 2 outputs a row takes 6 values, so 24 draws make 4 rows and 25 are refused.
  // No draws at all pass as 0 rows.
  if (draws.size() % per_row != 0) {
    throw LorvaneError::invalid_data(
        "samples", format("{} draws are not whole rows of {} samples × {} outputs", draws.size(), samples, outputs));
  }
  for (const float x : draws)
    if (!std::isfinite(x)) throw LorvaneError::invalid_data("samples", "all draws must be finite");
  return draws.size() / per_row;
}

void SamplesView::gather(std::size_t row, std::size_t output, std::vector<double>& scratch) const {
  // Draws of one output lie `outputs_` apart. For row 1, output 1, with 3 samples and 2 outputs,
  // the values read are 7, 9 and 11. `scratch` must already hold `samples_` elements, as it is
  // written by index.
  const float* base = values_.data() + row * samples_ * outputs_ + output;
  for (std::size_t k = 0; k < samples_; ++k) scratch[k] = static_cast<double>(base[k * outputs_]);
}

std::vector<double> SamplesView::mean() const {
  std::vector<double> out(rows_ * outputs_, 0.0);
  const double m = static_cast<double>(samples_);
  for (std::size_t r = 0; r < rows_; ++r) {
    double* sums = out.data() + r * outputs_;
    const float* row = values_.data() + r * samples_ * outputs_;
    // Summation follows storage order, adding to all outputs of a row in one pass, so no scratch
    // copy is needed.
    for (std::size_t k = 0; k < samples_; ++k)
      for (std::size_t j = 0; j < outputs_; ++j) sums[j] += static_cast<double>(row[k * outputs_ + j]);
    for (std::size_t j = 0; j < outputs_; ++j) sums[j] /= m;
  }
  return out;
}

std::vector<double> SamplesView::quantiles(std::span<const double> levels) const {
  for (const double q : levels) {
    // The negated test refuses NaN too, which could not be converted to a position further down.
    if (!(q >= 0.0 && q <= 1.0))
      throw LorvaneError::invalid_parameter("levels", format("quantile levels must be in [0, 1], got {}", q));
  }
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows_, levels.size(), &total) || __builtin_mul_overflow(total, outputs_, &total))
    throw LorvaneError::invalid_parameter("levels", "the quantile table overflows usize");
  std::vector<double> out;
  try {
    out.assign(total, 0.0);
  } catch (const std::bad_alloc&) {
    throw LorvaneError::invalid_parameter("levels", format("{} values do not fit in memory", total));
  } catch (const std::length_error&) {
    throw LorvaneError::invalid_parameter("levels", format("{} values do not fit in memory", total));
  }
  if (total == 0) return out;
  // Cannot wrap below zero, because `check_layout` refuses zero samples.
  const std::size_t last = samples_ - 1;
  // The order statistics the levels read. A few of them are selected in place
  // (each selection only searches above the previous one); many take a sort.
  // Either way the values at these positions are those of the sorted draws.
  std::vector<std::size_t> positions;
  for (const double q : levels) {
    // The position lies in [0, samples - 1], so the conversion cannot overflow.
    const auto lo = static_cast<std::size_t>(q * static_cast<double>(last));
    positions.push_back(lo);
    // At level 1 `lo` is already the last draw, so its upper neighbour is capped to itself.
    positions.push_back(std::min(lo + 1, last));
  }
  // Selection moves strictly upwards, so the positions must be ascending and distinct; a repeated
  // one would lie before the start of the next search range.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const bool select = positions.size() <= 16;
  std::vector<double> draws(samples_);
  for (std::size_t r = 0; r < rows_; ++r) {
    for (std::size_t j = 0; j < outputs_; ++j) {
      gather(r, j, draws);
      if (select) {
        auto from = draws.begin();
        for (const std::size_t at : positions) {
          // After this call everything behind `at` is no smaller than the value there, so the
          // next, larger position can be searched from at + 1 onwards.
          std::nth_element(from, draws.begin() + static_cast<std::ptrdiff_t>(at), draws.end());
          from = draws.begin() + static_cast<std::ptrdiff_t>(at) + 1;
        }
      } else {
        std::sort(draws.begin(), draws.end());
      }
      for (std::size_t l = 0; l < levels.size(); ++l) {
        // The same product as in the position list, so `lo` and `hi` are among the places put in
        // order. With 5 draws, level 0.3 gives position 1.2: draw 1 plus 0.2 of the gap to draw 2.
        const double position = levels[l] * static_cast<double>(last);
        const auto lo = static_cast<std::size_t>(position);
        const std::size_t hi = std::min(lo + 1, last);
        out[(r * levels.size() + l) * outputs_ + j] =
            draws[lo] + (draws[hi] - draws[lo]) * (position - static_cast<double>(lo));
      }
    }
  }
  return out;
}

std::vector<double> SamplesView::crps(std::span<const float> labels) const {
  if (labels.size() != rows_ * outputs_)
    throw LorvaneError::dimension_mismatch("crps labels", rows_ * outputs_, labels.size());
  for (const float y : labels)
    if (!std::isfinite(y)) throw LorvaneError::invalid_data("labels", "all labels must be finite");
  std::vector<double> out(rows_ * outputs_, 0.0);
  std::vector<double> sorted(samples_);
  const double m = static_cast<double>(samples_);
  for (std::size_t r = 0; r < rows_; ++r) {
    for (std::size_t j = 0; j < outputs_; ++j) {
      gather(r, j, sorted);
      // The rank weights below equal pairwise distances only for ascending draws.
      std::sort(sorted.begin(), sorted.end());
      const double y = static_cast<double>(labels[r * outputs_ + j]);
      double absolute = 0.0;
      double spread = 0.0;
      for (std::size_t i = 0; i < samples_; ++i) {
        absolute += std::abs(sorted[i] - y);
        // Summed over sorted draws this gives the distance between every unordered pair once. With
        // 3 draws the weights are -2, 0 and 2.
        spread += (2.0 * static_cast<double>(i) - m + 1.0) * sorted[i];
      }
      // Mean distance to the label minus half the mean distance between draws. Draws 1, 2, 4 with
      // label 2 give 3/3 - 2·6/18 ≈ 0.333. With a single draw the second term is 0 and the
      // absolute error remains.
      out[r * outputs_ + j] = absolute / m - 2.0 * spread / (2.0 * m * m);
    }
  }
  return out;
}

}  // namespace lorvane::diffusion
