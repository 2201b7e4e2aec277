// Micro-benchmark of row partitioning: 200k rows × 28 features with about 1%
// missing cells (the sparse row layout), one numeric split, node lists of
// 200k, 100k and 50k rows, ascending or scattered. Prints the median time of a
// `partition_rows` call, so the 1-thread and all-thread figures show how far
// partitioning scales. Not a test and not part of the build:
//   g++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -Isrc bench/partition_bench.cpp
//       build/cpp/liblorvane_core.a -ltbb -lxxhash -lzstd -o partition_bench
//   ./partition_bench [threads = 8]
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
#include "tree/builder/partition.h"

using namespace lorvane;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t n_rows = 200000;
  const std::size_t n_cols = 28;
  Rng rng(42);
  std::vector<float> values(n_rows * n_cols);
  for (float& v : values) v = rng.next_f32() < 0.011f ? NAN : rng.next_f32();
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 256);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  const std::uint32_t feature = 3;
  const auto rule = tree::builder::SplitRule::Numeric(tree::builder::Threshold::Bin(index.cuts.ptrs[feature] + 128));

  parallel::with_threads(threads, [&] {
    std::printf("threads %d\n", parallel::max_threads());
    for (const bool scattered : {false, true}) {
      for (const std::size_t n : {200000, 100000, 50000}) {
        // A scattered list keeps each row with probability n / n_rows, in order.
        std::vector<std::uint32_t> list;
        if (scattered) {
          for (std::uint32_t r = 0; r < n_rows; ++r)
            if (rng.next_u64() % n_rows < n) list.push_back(r);
        } else {
          list.resize(n);
          std::iota(list.begin(), list.end(), 0u);
        }
        std::vector<double> ms;
        for (int rep = 0; rep < 200; ++rep) {
          std::vector<std::uint32_t> rows = list;
          const auto start = std::chrono::steady_clock::now();
          const tree::builder::PartitionedRows parts =
              tree::builder::partition_rows(index, std::move(rows), rule, feature, true);
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          if (parts.left.size() + parts.right.size() != list.size()) return 1;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-9s %7zu rows: partition %7.3f ms (median of %zu)\n", scattered ? "scattered" : "ascending",
                    list.size(), ms[ms.size() / 2], ms.size());
      }
    }
    return 0;
  });
  return 0;
}
