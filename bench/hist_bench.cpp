// Micro-benchmark of node histogram building: 1M rows × 28 dense features,
// 256 bins each, and 200k compressed sparse rows of 30 cells among 5,000
// columns (about 1.3M bins). Not a test and not part of the build:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/hist_bench.cpp \
//       build/liblorvane_core.a -ltbb -lxxhash -lzstd -o hist_bench
//   ./hist_bench [threads = 8] [rows = 1000000] [sparse rows = 200000]
// (0 rows skips a case).
// Each sparse line ends with a digest of the histogram's bytes: two builds
// of the library that sum alike print the same digests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/quantile.h"
#include "parallel.h"
#include "rng.h"
#include "tree/hist/cpu.h"
#include "tree/hist/quantized.h"

using namespace lorvane;

template <class Fn>
double best_ms(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

// FNV-1a over the histogram's bytes.
std::uint64_t digest(const std::vector<tree::GradStats>& hist) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(hist.data());
  for (std::size_t i = 0; i < hist.size() * sizeof(tree::GradStats); ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
  return h;
}

// Rows of `per_row` distinct columns drawn uniformly among `n_cols`, values
// from an exponential distribution: every column is rare, none tied to another.
void sparse_case(int threads, std::size_t n_rows) {
  const std::size_t n_cols = 5000;
  const std::size_t per_row = 30;
  Rng rng(7);
  std::vector<std::uint64_t> indptr(n_rows + 1);
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  indices.reserve(n_rows * per_row);
  values.reserve(n_rows * per_row);
  std::vector<std::uint32_t> row;
  for (std::size_t r = 0; r < n_rows; ++r) {
    row.clear();
    while (row.size() < per_row) {
      const auto column = static_cast<std::uint32_t>(rng.next_u64() % n_cols);
      if (std::find(row.begin(), row.end(), column) == row.end()) row.push_back(column);
    }
    std::sort(row.begin(), row.end());
    for (const std::uint32_t column : row) {
      indices.push_back(column);
      values.push_back(-std::log(1.0f - rng.next_f32()));
    }
    indptr[r + 1] = indices.size();
  }
  data::DMatrix matrix = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 256);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  std::printf("sparse rows %zu, features %zu, bins %zu, narrow ids %d\n", index.n_rows, index.n_features,
              index.cuts.total_bins(), index.bins.is_narrow() ? 1 : 0);

  std::vector<objective::GradPair> gpairs(n_rows);
  for (auto& p : gpairs) p = {rng.next_f32() - 0.5f, rng.next_f32()};
  // Node row lists as a depthwise tree makes them: all rows, then halves of
  // halves, each kept in row order.
  std::vector<std::vector<std::uint32_t>> nodes(1);
  nodes[0].resize(n_rows);
  std::iota(nodes[0].begin(), nodes[0].end(), 0u);
  for (int level = 1; level <= 4; ++level) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t r : nodes.back())
      if (rng.next_u64() & 1) next.push_back(r);
    nodes.push_back(std::move(next));
  }
  tree::hist::CpuBackend backend;
  std::vector<tree::GradStats> hist(index.cuts.total_bins());
  parallel::with_threads(threads, [&] {
    std::printf("threads %d\n", parallel::max_threads());
    for (const auto& rows : nodes) {
      const double ms = best_ms(10, [&] { backend.build(index, rows, gpairs, hist); });
      std::printf("sparse %7zu rows                 %8.2f ms  %016llx\n", rows.size(), ms,
                  static_cast<unsigned long long>(digest(hist)));
    }
    // Eight nodes of an eighth of the rows at once, as a depthwise level does.
    std::vector<std::vector<tree::GradStats>> level(8, std::vector<tree::GradStats>(index.cuts.total_bins()));
    const double ms = best_ms(5, [&] {
      parallel::for_each_index(8, 1, true,
                               [&](std::size_t i) { backend.build(index, nodes[3], gpairs, level[i]); });
    });
    std::printf("sparse 8 x %zu rows at once        %8.2f ms  %016llx\n", nodes[3].size(), ms,
                static_cast<unsigned long long>(digest(level[7])));
    return 0;
  });
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t n_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::size_t sparse_rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000;
  if (sparse_rows > 0) sparse_case(threads, sparse_rows);
  if (n_rows == 0) return 0;
  const std::size_t n_cols = 28;
  Rng rng(42);
  std::vector<float> values(n_rows * n_cols);
  for (float& v : values) v = rng.next_f32();
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 256);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  std::printf("rows %zu, features %zu, bins %zu, narrow ids %d, dense %d\n", index.n_rows, index.n_features,
              index.cuts.total_bins(), index.bins.is_narrow() ? 1 : 0, index.dense ? 1 : 0);

  std::vector<objective::GradPair> gpairs(n_rows);
  for (auto& p : gpairs) p = {rng.next_f32() - 0.5f, rng.next_f32()};
  std::vector<std::uint32_t> all(n_rows);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<std::uint32_t> half;
  for (std::uint32_t r = 0; r < n_rows; ++r)
    if (rng.next_u64() & 1) half.push_back(r);
  std::vector<std::uint32_t> small(all.begin(), all.begin() + std::min<std::size_t>(8000, n_rows));

  tree::hist::CpuBackend backend;
  std::vector<tree::GradStats> hist(index.cuts.total_bins());
  parallel::with_threads(threads, [&] {
    std::printf("threads %d\n", parallel::max_threads());
    std::printf("root (all rows, per feature)     %8.2f ms\n",
                best_ms(40, [&] { backend.build(index, all, gpairs, hist); }));
    std::printf("half rows (row blocks)            %8.2f ms\n",
                best_ms(40, [&] { backend.build(index, half, gpairs, hist); }));
    std::printf("8,000 rows (serial)               %8.3f ms\n",
                best_ms(20, [&] { backend.build(index, small, gpairs, hist); }));
    tree::hist::QuantizedGradients quantized;
    std::printf("quantize                          %8.2f ms\n", best_ms(40, [&] {
                  quantized = tree::hist::QuantizedGradients::quantize(gpairs, 255 / 2, true, 7);
                }));
    std::printf("quantized root                    %8.2f ms\n",
                best_ms(40, [&] { (void)quantized.build(index, all); }));
    std::printf("quantized half rows               %8.2f ms\n",
                best_ms(40, [&] { (void)quantized.build(index, half); }));
    return 0;
  });
  return 0;
}
