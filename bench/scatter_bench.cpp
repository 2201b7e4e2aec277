// Micro-benchmark of the dense row-major walk over scattered row lists, as a
// tree's nodes at depth 5-8 see them: one tree level of nodes holding 1-20% of
// the rows each (every row in one node, each list ascending), 1M rows × 28
// features by default, 256 bins per feature, one thread. Not a test and not
// part of the build. It compares, on the same lists:
//   - pairs, 16-bit ids: the library's walk (`walk::accumulate`) and a local
//     copy of it (the reference for the variants below);
//   - unit hessians: when every hessian is 1.0f, the walk reads 4-byte
//     gradients and either adds (g, 1.0) as one pair ("g+1.0") or keeps a
//     double gradient and a 32-bit count per bin, reading the gradient from
//     the pairs ("g+cnt") or from 4-byte gradients ("g4+cnt"), folded into
//     pairs after the walk;
//   - 8-bit ids: feature-local ids plus a per-feature bin offset ("pairs8").
// Every variant's sums are checked against the library's bit for bit.
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/scatter_bench.cpp \
//       build/cpp/liblorvane_core.a -ltbb -lxxhash -lzstd -o scatter_bench
//   ./scatter_bench [rows = 1000000] [repeats = 7] [features = 28]
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/quantile.h"
#include "rng.h"
#include "tree/hist/walk.h"

using namespace lorvane;
using objective::GradPair;
using tree::GradStats;

namespace {

constexpr std::size_t kAhead = 8;

[[gnu::always_inline]] inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

template <class Id>
[[gnu::always_inline]] inline void prefetch_row(const Id* ids, std::size_t count) {
  const char* first = reinterpret_cast<const char*>(ids);
  const std::size_t bytes = count * sizeof(Id);
  for (std::size_t o = 0; o < bytes; o += 64) prefetch(first + o);
  prefetch(first + bytes - 1);
}

[[gnu::always_inline]] inline void add_pair(GradStats& bin, __m128d v) {
  _mm_storeu_pd(&bin.grad, _mm_add_pd(_mm_loadu_pd(&bin.grad), v));
}

// Today's walk: 16-bit global ids, (grad, hess) pairs added as one vector.
[[gnu::noinline]] void pairs16(const std::uint16_t* ids, std::size_t nf, const std::vector<std::uint32_t>& rows,
                               const GradPair* values, GradStats* hist) {
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const std::size_t a = rows[k + kAhead];
      prefetch_row(ids + a * nf, nf);
      prefetch(values + a);
    }
    const std::size_t r = rows[k];
    const __m128d v = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + r))));
    const std::uint16_t* row = ids + r * nf;
    std::size_t f = 0;
    for (; f + 4 <= nf; f += 4) {
      add_pair(hist[row[f]], v);
      add_pair(hist[row[f + 1]], v);
      add_pair(hist[row[f + 2]], v);
      add_pair(hist[row[f + 3]], v);
    }
    for (; f < nf; ++f) add_pair(hist[row[f]], v);
  }
}

// 8-bit feature-local ids plus the feature's first global bin.
[[gnu::noinline]] void pairs8(const std::uint8_t* ids, const std::uint32_t* offsets, std::size_t nf,
                              const std::vector<std::uint32_t>& rows, const GradPair* values, GradStats* hist) {
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const std::size_t a = rows[k + kAhead];
      prefetch_row(ids + a * nf, nf);
      prefetch(values + a);
    }
    const std::size_t r = rows[k];
    const __m128d v = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + r))));
    const std::uint8_t* row = ids + r * nf;
    std::size_t f = 0;
    for (; f + 4 <= nf; f += 4) {
      add_pair(hist[offsets[f] + row[f]], v);
      add_pair(hist[offsets[f + 1] + row[f + 1]], v);
      add_pair(hist[offsets[f + 2] + row[f + 2]], v);
      add_pair(hist[offsets[f + 3] + row[f + 3]], v);
    }
    for (; f < nf; ++f) add_pair(hist[offsets[f] + row[f]], v);
  }
}

// Grad-only values (4 bytes a row), each added as the pair (g, 1.0).
[[gnu::noinline]] void grad_pair16(const std::uint16_t* ids, std::size_t nf, const std::vector<std::uint32_t>& rows,
                                   const float* grads, GradStats* hist) {
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const std::size_t a = rows[k + kAhead];
      prefetch_row(ids + a * nf, nf);
      prefetch(grads + a);
    }
    const std::size_t r = rows[k];
    const __m128d v = _mm_set_pd(1.0, static_cast<double>(grads[r]));
    const std::uint16_t* row = ids + r * nf;
    std::size_t f = 0;
    for (; f + 4 <= nf; f += 4) {
      add_pair(hist[row[f]], v);
      add_pair(hist[row[f + 1]], v);
      add_pair(hist[row[f + 2]], v);
      add_pair(hist[row[f + 3]], v);
    }
    for (; f < nf; ++f) add_pair(hist[row[f]], v);
  }
}

// A double gradient and a 32-bit count per bin; `pairs` are the walk's
// values, of which only the gradient is read.
template <class Value>
[[gnu::noinline]] void grad_count16(const std::uint16_t* ids, std::size_t nf, const std::vector<std::uint32_t>& rows,
                                    const Value* values, double* grad, std::uint32_t* count) {
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const std::size_t a = rows[k + kAhead];
      prefetch_row(ids + a * nf, nf);
      prefetch(values + a);
    }
    const std::size_t r = rows[k];
    double g;
    if constexpr (std::is_same_v<Value, GradPair>) {
      g = static_cast<double>(values[r].grad);
    } else {
      g = static_cast<double>(values[r]);
    }
    const std::uint16_t* row = ids + r * nf;
    for (std::size_t f = 0; f < nf; ++f) {
      grad[row[f]] += g;
      count[row[f]] += 1;
    }
  }
}

void fold_counts(const double* grad, const std::uint32_t* count, std::size_t bins, GradStats* hist) {
  for (std::size_t b = 0; b < bins; ++b) hist[b] = {grad[b], static_cast<double>(count[b])};
}

bool same(const std::vector<GradStats>& a, const std::vector<GradStats>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(GradStats)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t nf = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 28;
  Rng rng(42);
  std::vector<float> cells(n_rows * nf);
  for (float& v : cells) v = rng.next_f32();
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(cells), n_rows, nf);
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 256);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(cuts));
  const std::size_t n_bins = index.cuts.total_bins();
  if (!index.dense || !index.bins.is_narrow()) return 1;
  const std::vector<std::uint16_t>& ids16 = index.bins.narrow();
  const std::vector<std::uint32_t>& offsets = index.cuts.ptrs;
  std::vector<std::uint8_t> ids8(ids16.size());
  for (std::size_t r = 0; r < n_rows; ++r)
    for (std::size_t f = 0; f < nf; ++f) {
      const std::uint32_t local = ids16[r * nf + f] - offsets[f];
      if (local > 255) return 2;
      ids8[r * nf + f] = static_cast<std::uint8_t>(local);
    }
  std::printf("rows %zu, features %zu, bins %zu\n", n_rows, nf, n_bins);

  // Squared error without weights: gradients vary, every hessian is 1.0f.
  std::vector<GradPair> pairs(n_rows);
  std::vector<float> grads(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    pairs[r] = {rng.next_f32() * 4.0f - 2.0f, 1.0f};
    grads[r] = pairs[r].grad;
  }

  std::vector<GradStats> lib(n_bins), out(n_bins);
  std::vector<double> grad(n_bins);
  std::vector<std::uint32_t> count(n_bins);
  std::printf("%-6s %9s | %8s %8s %8s %8s %8s | %8s   (ns per row, median of %d interleaved repeats, a level of 1/frac nodes)\n", "frac", "rows",
              "library", "pairs16", "g+1.0", "g+cnt", "g4+cnt", "pairs8", repeats);
  for (const double frac : {0.01, 0.02, 0.05, 0.10, 0.20}) {
    // One tree level: every row goes to one of 1 / frac nodes at random, and
    // each node's list is ascending, as partitioning leaves it. Walking the
    // whole level reads every row once, so the ids come from memory, not
    // from a cache that a few small lists would fit in.
    const std::size_t parts = static_cast<std::size_t>(1.0 / frac + 0.5);
    std::vector<std::vector<std::uint32_t>> lists(parts);
    for (std::uint32_t r = 0; r < n_rows; ++r) lists[rng.next_u64() % parts].push_back(r);
    const std::size_t total = n_rows;
    auto zero = [&] { std::fill(out.begin(), out.end(), GradStats{}); };
    auto zero_counts = [&] {
      std::fill(grad.begin(), grad.end(), 0.0);
      std::fill(count.begin(), count.end(), 0u);
    };
    bool ok = true;
    // Bit-equality of each variant with the library on the first list.
    std::fill(lib.begin(), lib.end(), GradStats{});
    tree::hist::walk::accumulate(index, lists[0], pairs, lib);
    zero();
    pairs16(ids16.data(), nf, lists[0], pairs.data(), out.data());
    ok &= same(lib, out);
    zero();
    grad_pair16(ids16.data(), nf, lists[0], grads.data(), out.data());
    ok &= same(lib, out);
    zero_counts();
    grad_count16(ids16.data(), nf, lists[0], grads.data(), grad.data(), count.data());
    fold_counts(grad.data(), count.data(), n_bins, out.data());
    ok &= same(lib, out);
    zero();
    pairs8(ids8.data(), offsets.data(), nf, lists[0], pairs.data(), out.data());
    ok &= same(lib, out);

    // The variants take turns within every repeat, so that a burst of load
    // from other processes hits all of them alike.
    const std::vector<std::function<void(const std::vector<std::uint32_t>&)>> variants = {
        [&](const auto& list) {
          std::fill(lib.begin(), lib.end(), GradStats{});
          tree::hist::walk::accumulate(index, list, pairs, lib);
        },
        [&](const auto& list) {
          zero();
          pairs16(ids16.data(), nf, list, pairs.data(), out.data());
        },
        [&](const auto& list) {
          zero();
          grad_pair16(ids16.data(), nf, list, grads.data(), out.data());
        },
        [&](const auto& list) {
          zero_counts();
          grad_count16(ids16.data(), nf, list, pairs.data(), grad.data(), count.data());
          fold_counts(grad.data(), count.data(), n_bins, out.data());
        },
        [&](const auto& list) {
          zero_counts();
          grad_count16(ids16.data(), nf, list, grads.data(), grad.data(), count.data());
          fold_counts(grad.data(), count.data(), n_bins, out.data());
        },
        [&](const auto& list) {
          zero();
          pairs8(ids8.data(), offsets.data(), nf, list, pairs.data(), out.data());
        },
    };
    std::vector<std::vector<double>> times(variants.size());
    for (int rep = 0; rep < repeats; ++rep)
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& list : lists) variants[v](list);
        times[v].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    std::vector<double> ns(variants.size());
    for (std::size_t v = 0; v < variants.size(); ++v) {
      std::sort(times[v].begin(), times[v].end());
      ns[v] = times[v][times[v].size() / 2] * 1e6 / static_cast<double>(total);
    }
    const double t_lib = ns[0], t_p16 = ns[1], t_g1 = ns[2], t_gc = ns[3], t_g4c = ns[4], t_p8 = ns[5];
    std::printf("%-6.2f %9zu | %8.1f %8.1f %8.1f %8.1f %8.1f | %8.1f   %s\n", frac, total / lists.size(), t_lib,
                t_p16, t_g1, t_gc, t_g4c, t_p8, ok ? "sums equal" : "SUMS DIFFER");
  }
  return 0;
}
