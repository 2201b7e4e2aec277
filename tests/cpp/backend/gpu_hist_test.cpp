#include "backend/gpu_hist.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/exact_sum.h"
#include "error.h"
#include "rng.h"
#include "tree/hist/cpu.h"
#include "tree/hist/fixtures.h"

namespace lorvane::backend {
namespace {

using objective::GradPair;
using tree::GradStats;
namespace fx = tree::hist::fixtures;

// Pairs with full 24-bit mantissas in a narrow range of exponents, so that the
// fixed-point bounds hold and every addition order would show in the last bits.
std::vector<GradPair> full_mantissa_pairs(std::size_t n, std::uint64_t seed = 7) {
  Rng rng(seed);
  std::vector<GradPair> pairs(n);
  for (GradPair& p : pairs) {
    p.grad = (rng.next_f32() - 0.5f) * 4.0f + std::ldexp(1.0f, -20);
    p.hess = rng.next_f32() + 0.25f;
  }
  return pairs;
}

void expect_same_bits(std::span<const GradStats> got, std::span<const GradStats> expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t b = 0; b < got.size(); ++b) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[b].grad), std::bit_cast<std::uint64_t>(expected[b].grad)) << "bin " << b;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[b].hess), std::bit_cast<std::uint64_t>(expected[b].hess)) << "bin " << b;
  }
}

// Builds the node on the GPU backend and on the processor; returns whether the
// GPU took it.
bool compare(const GpuHistBackend& gpu, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> pairs) {
  std::vector<GradStats> on_gpu(index.cuts.total_bins(), GradStats{1.0, 1.0});
  std::vector<GradStats> on_cpu(index.cuts.total_bins());
  const std::size_t before = gpu.device_nodes();
  gpu.build(index, rows, pairs, on_gpu);
  tree::hist::CpuBackend().build(index, rows, pairs, on_cpu);
  expect_same_bits(on_gpu, on_cpu);
  return gpu.device_nodes() > before;
}

TEST(GpuHistBackend, EqualsTheProcessorBitForBit) {
  struct Case {
    const char* what;
    data::GHistIndex index;
  };
  std::vector<Case> cases;
  cases.push_back({"dense, full feature-major copy, 300 bins", fx::dense_index(9000, 5, 300)});
  cases.push_back({"sparse, marked copy", fx::sparse_index(9000, 7, 257, 0.6)});
  data::GHistIndex no_copy = fx::sparse_index(9000, 3, 64, 0.8, 11);
  no_copy.feature_major.reset();
  cases.push_back({"no feature-major copy", std::move(no_copy)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.index.n_rows;
    const std::vector<GradPair> pairs = full_mantissa_pairs(n);
    auto gpu = GpuHistBackend::create(c.index);
    gpu->prepare(c.index, pairs);
    EXPECT_TRUE(compare(*gpu, c.index, fx::iota_rows(0, n), pairs));
    EXPECT_TRUE(compare(*gpu, c.index, fx::iota_rows(500, 8192), pairs));
    EXPECT_TRUE(compare(*gpu, c.index, fx::shuffled_rows(n, 8500), pairs));
    // Below the device threshold the processor builds it.
    EXPECT_FALSE(compare(*gpu, c.index, fx::shuffled_rows(n, 8191), pairs));
  }
}

TEST(GpuHistBackend, UnrepresentableGradientsGoToTheProcessor) {
  const data::GHistIndex index = fx::dense_index(8192, 3, 32);
  auto gpu = GpuHistBackend::create(index);
  std::vector<GradPair> pairs = full_mantissa_pairs(8192);
  pairs[17].grad = std::numeric_limits<float>::quiet_NaN();
  gpu->prepare(index, pairs);
  EXPECT_FALSE(compare(*gpu, index, fx::iota_rows(0, 8192), pairs));
  // Magnitudes 2^-20 and 2^40 in one column need 2^60 > 2^53.
  pairs = full_mantissa_pairs(8192);
  pairs[3].grad = std::ldexp(1.0f, 40);
  EXPECT_FALSE(compare(*gpu, index, fx::iota_rows(0, 8192), pairs));  // a new slice stages first
  // Restaged after the bad slice, a good one goes to the device again.
  pairs = full_mantissa_pairs(8192, 9);
  gpu->prepare(index, pairs);
  EXPECT_TRUE(compare(*gpu, index, fx::iota_rows(0, 8192), pairs));
}

TEST(ExactSum, FixedPointCases) {
  auto domain = [](std::vector<float> values) {
    std::vector<GradPair> pairs;
    for (float v : values) pairs.push_back({v, 0.0f});
    return SumDomain::of_slice(pairs, 0);
  };
  const SumDomain mixed = domain({1.5f, 0.25f});
  EXPECT_EQ(mixed.low_exp, -2);
  EXPECT_EQ(to_fixed(1.5f, -2), 6);
  EXPECT_EQ(to_fixed(0.25f, -2), 1);
  const float smallest = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(domain({smallest}).low_exp, -149);
  EXPECT_EQ(to_fixed(smallest, -149), 1);
  EXPECT_EQ(domain({0.0f, -0.0f}), SumDomain{});
  EXPECT_FALSE(domain({1.0f, std::numeric_limits<float>::infinity()}).finite);
  EXPECT_EQ(to_fixed(std::numeric_limits<float>::quiet_NaN(), 0), 0);
  EXPECT_EQ(to_fixed(1e30f, 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_fixed(-1, 0), -1.0);
  EXPECT_EQ(from_fixed(123, kNoLowExp), 0.0);
  // -1 in fixed point splits into the pieces the scatter adds: high -1, low 65,535.
  const std::int64_t q = -1;
  EXPECT_EQ(static_cast<std::int32_t>(q >> 16), -1);
  EXPECT_EQ(q & 65535, 65535);
  EXPECT_EQ((q >> 16) * 65536 + (q & 65535), -1);
}

TEST(ExactSum, BoundsAtTheirEdges) {
  SumDomain unit{1.0f, 0, true};  // M = 1
  const SumDomain none{};
  EXPECT_TRUE(exact_bounds(unit, none, std::uint64_t{1} << 53, std::uint64_t{1} << 40));
  EXPECT_FALSE(exact_bounds(unit, none, (std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 40));
  // Rows per slice: at most 65,536.
  EXPECT_TRUE(exact_bounds(unit, none, 65536 * 64, 64));
  EXPECT_FALSE(exact_bounds(unit, none, 65536 * 64 + 1, 64));
  // ceil(M / 65,536) = 2^15 allows 65,535 rows per slice.
  const SumDomain wide{static_cast<float>(std::uint64_t{1} << 31), 0, true};
  EXPECT_TRUE(exact_bounds(wide, none, 65535, 1));
  EXPECT_FALSE(exact_bounds(wide, none, 65536, 1));
  EXPECT_TRUE(exact_bounds(none, none, 4294967295u, 1));
  EXPECT_FALSE(exact_bounds(SumDomain{1.0f, 0, false}, none, 1, 1));
}

TEST(GpuHistBackend, WindowsSlicesAndRefusals) {
  const std::uint32_t ptrs[] = {0, 0, 257, 557};
  const std::vector<Window> windows = bin_windows(ptrs);
  const std::vector<Window> expected = {{1, 0, 257, 0}, {1, 0, 257, 256}, {2, 257, 300, 0}, {2, 257, 300, 256}};
  EXPECT_EQ(windows, expected);
  EXPECT_EQ(slices_for(4194304), 1u);
  EXPECT_EQ(slices_for(1000), 64u);
  EXPECT_EQ(slices_for(100000), 41u);
}

}  // namespace
}  // namespace lorvane::backend

namespace lorvane::backend {
namespace {

TEST(GpuHistBackend, ConcurrentBuildsWhileAnotherThreadStages) {
  const data::GHistIndex index = fx::dense_index(12000, 4, 64);
  const std::vector<GradPair> pairs = full_mantissa_pairs(12000, 13);
  auto gpu = GpuHistBackend::create(index);
  gpu->prepare(index, pairs);
  std::vector<std::vector<std::uint32_t>> nodes;
  std::vector<std::vector<GradStats>> expected;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    nodes.push_back(fx::shuffled_rows(12000, 9000 + 500 * seed, seed));
    expected.emplace_back(index.cuts.total_bins());
    tree::hist::CpuBackend().build(index, nodes.back(), pairs, expected.back());
  }
  std::vector<std::vector<GradStats>> got(4, std::vector<GradStats>(index.cuts.total_bins()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) gpu->build(index, nodes[t], pairs, got[t]);
    });
  }
  threads.emplace_back([&] {
    for (int repeat = 0; repeat < 3; ++repeat) gpu->prepare(index, pairs);
  });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) expect_same_bits(got[t], expected[t]);
  EXPECT_GE(gpu->device_nodes(), 12u);
}

}  // namespace
}  // namespace lorvane::backend

namespace lorvane::backend {
namespace {

// A bin store beyond the adapter's storage binding limit (128 MiB on
// lavapipe) is refused before anything is uploaded, naming the buffer and the
// size it would have: a copy of the index's own feature-major ids, or, without
// one, a store sized from the shape alone (16-bit ids packed two per word below
// 65,535 bins, 32-bit ids from there).
TEST(GpuHistBackend, ABinStoreBeyondTheBindingLimitIsRefused) {
  const std::uint64_t limit = Context::shared().limits().maxStorageBufferBindingSize;
  struct Case {
    const char* what;
    std::size_t rows;
    std::size_t features;
    std::uint32_t bins;  // all in feature 0; the others have none
    bool feature_major;
    std::uint64_t bytes;
  };
  const std::size_t odd_rows = static_cast<std::size_t>(limit / (2 * 1025) + 1) | 1;
  const std::size_t wide_rows = static_cast<std::size_t>(limit / (4 * 4096) + 1);
  const Case cases[] = {
      {"a 16-bit feature-major copy", static_cast<std::size_t>(limit / 2 + 64), 1, 16, true, limit + 128},
      {"no copy, 16-bit ids, an odd cell count", odd_rows, 1025, 16, false,
       (1025 * std::uint64_t{odd_rows} + 1) / 2 * 4},
      {"no copy, 65,535 bins", wide_rows, 4096, 65535, false, std::uint64_t{wide_rows} * 4096 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data::GHistIndex index;
    index.n_features = c.features;
    index.n_rows = c.rows;
    index.cuts.ptrs.assign(c.features + 1, c.bins);
    index.cuts.ptrs[0] = 0;
    index.cuts.values.assign(c.bins, 0.0f);
    index.cuts.n_features = c.features;
    if (c.feature_major) {
      index.feature_major = data::FeatureMajorBins{data::FeatureMajorBins::Kind::Full,
                                                   data::BinIds(std::vector<std::uint16_t>(c.rows, 3))};
    } else {
      index.row_ptr.assign(c.rows + 1, 0);  // no cell present
    }
    try {
      GpuHistBackend::create(index);
      ADD_FAILURE() << "no error";
    } catch (const LorvaneError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::InvalidData);
      EXPECT_NE(error.display().find("\"feature-major bins\" of " + std::to_string(c.bytes) + " bytes exceeds"),
                std::string::npos)
          << error.display();
    }
  }
}

}  // namespace
}  // namespace lorvane::backend
