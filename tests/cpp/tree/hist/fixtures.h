// Binned indexes, gradient pairs and reference sums for the histogram tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/quantile.h"
#include "objective/grad_pair.h"
#include "rng.h"
#include "tree/gain.h"

namespace lorvane::tree::hist::fixtures {

// A dense n × features matrix of uniform values, binned with `max_bin` cuts.
inline data::GHistIndex dense_index(std::size_t n_rows, std::size_t n_features, std::size_t max_bin,
                                    std::uint64_t seed = 1) {
  Rng rng(seed);
  std::vector<float> values(n_rows * n_features);
  for (float& v : values) v = rng.next_f32();
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_features);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, max_bin);
  return data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
}

// A CSR matrix where each cell is present with probability `fill` (some rows
// end up empty), binned with `max_bin` cuts; `descending` stores each row's
// columns last first, so its bin ids descend.
inline data::GHistIndex sparse_index(std::size_t n_rows, std::size_t n_features, std::size_t max_bin, double fill,
                                     std::uint64_t seed = 2, bool descending = false) {
  Rng rng(seed);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t k = 0; k < n_features; ++k) {
      const std::size_t f = descending ? n_features - 1 - k : k;
      if (rng.next_f64() < fill) {
        indices.push_back(static_cast<std::uint32_t>(f));
        values.push_back(rng.next_f32());
      }
    }
    indptr.push_back(indices.size());
  }
  data::DMatrix matrix = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_features);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, max_bin);
  return data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
}

// Pairs whose sums depend on the order of addition: magnitudes from 1e-6 to
// 1e8, so reordering shows in the last bits.
inline std::vector<objective::GradPair> ragged_pairs(std::size_t n, std::uint64_t seed = 3) {
  Rng rng(seed);
  std::vector<objective::GradPair> pairs(n);
  for (auto& p : pairs) {
    const float scale = static_cast<float>(std::pow(10.0, static_cast<double>(rng.below(15)) - 6.0));
    p = {(rng.next_f32() - 0.5f) * scale, rng.next_f32() * scale};
  }
  return pairs;
}

inline std::vector<std::uint32_t> iota_rows(std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), first);
  return rows;
}

// Rows 0 .. n_rows - 1 shuffled, then the first `n` taken.
inline std::vector<std::uint32_t> shuffled_rows(std::size_t n_rows, std::size_t n, std::uint64_t seed = 4) {
  std::vector<std::uint32_t> rows = iota_rows(0, n_rows);
  Rng rng(seed);
  rng.shuffle(std::span(rows));
  rows.resize(n);
  return rows;
}

// Calls fn(bin) for every present cell of `row`, read from the row-major ids.
template <class Fn>
void for_each_bin(const data::GHistIndex& index, std::size_t row, Fn&& fn) {
  for (std::uint64_t p = index.row_ptr[row]; p < index.row_ptr[row + 1]; ++p) fn(index.bins[p]);
}

// The naive histogram: rows one by one in list order, each bin starting at 0.0.
inline std::vector<GradStats> naive_hist(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                         std::span<const objective::GradPair> pairs) {
  std::vector<GradStats> hist(index.cuts.total_bins());
  for (const std::uint32_t row : rows) for_each_bin(index, row, [&](std::uint32_t bin) { hist[bin].add(pairs[row]); });
  return hist;
}

// The row-block combination: B = max(⌊n / 4096⌋, 2) blocks of ⌈n / B⌉ rows,
// each summed naively, folded left to right.
inline std::vector<GradStats> block_hist(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                         std::span<const objective::GradPair> pairs) {
  const std::size_t n = rows.size();
  const std::size_t blocks = std::max<std::size_t>(n / 4096, 2);
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  std::vector<GradStats> hist;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t begin = std::min(n, k * block_rows);
    const std::size_t end = std::min(n, begin + block_rows);
    const std::vector<GradStats> part = naive_hist(index, rows.subspan(begin, end - begin), pairs);
    if (k == 0) {
      hist = part;
    } else {
      for (std::size_t b = 0; b < hist.size(); ++b) hist[b] += part[b];
    }
  }
  return hist;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Equal bit for bit (so -0.0 differs from 0.0).
inline bool same_bits(std::span<const GradStats> a, std::span<const GradStats> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

}  // namespace lorvane::tree::hist::fixtures
