// Micro-benchmark of node histogram building: 1M rows × 28 dense features,
// 256 bins each. Not a test and not part of the build:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/hist_bench.cpp \
//       build/liblorvane_core.a -ltbb -lxxhash -lzstd -o hist_bench
//   ./hist_bench [threads = 8] [rows = 1000000]
#include <algorithm>
#include <chrono>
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

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t n_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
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
