// Shared helpers of the split-search tests: binned indexes that carry only a
// cut table, and random histograms.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "data/ghist.h"
#include "rng.h"
#include "tree/gain.h"

namespace lorvane::tree::builder::fixture {

// An index with no rows: node evaluation reads only its cut table and `dense`.
inline data::GHistIndex cut_index(std::vector<std::uint32_t> ptrs, std::vector<float> values,
                                  std::vector<std::uint8_t> categorical, bool dense) {
  data::GHistIndex index;
  index.cuts.ptrs = std::move(ptrs);
  index.cuts.values = std::move(values);
  index.cuts.n_features = index.cuts.ptrs.size() - 1;
  index.cuts.categorical =
      categorical.empty() ? std::vector<std::uint8_t>(index.cuts.n_features) : std::move(categorical);
  index.n_features = index.cuts.n_features;
  index.dense = dense;
  return index;
}

// Numeric features of the given bin counts, with cut values 0, 1, 2, ... per feature.
inline data::GHistIndex numeric_index(const std::vector<std::uint32_t>& bins_per_feature, bool dense) {
  std::vector<std::uint32_t> ptrs{0};
  std::vector<float> values;
  for (const std::uint32_t n : bins_per_feature) {
    for (std::uint32_t b = 0; b < n; ++b) values.push_back(static_cast<float>(b));
    ptrs.push_back(ptrs.back() + n);
  }
  return cut_index(std::move(ptrs), std::move(values), {}, dense);
}

// A histogram bin as the sum of `rows` random rows: gradients in
// [-scale, scale), hessians in [0, hess_scale) (so some bins may be empty).
inline GradStats random_bin(Rng& rng, int rows, double scale, double hess_scale) {
  GradStats bin;
  for (int r = 0; r < rows; ++r) {
    bin.grad += static_cast<double>(static_cast<float>((rng.next_f64() * 2.0 - 1.0) * scale));
    bin.hess += static_cast<double>(static_cast<float>(rng.next_f64() * hess_scale));
  }
  return bin;
}

}  // namespace lorvane::tree::builder::fixture
