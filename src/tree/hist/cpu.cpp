#include "tree/hist/cpu.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::hist {

namespace {

// Nodes below this many rows are summed on the calling thread.
constexpr std::size_t kParallelRows = 8192;
constexpr std::size_t kBlockRows = 4096;
// Over more index rows than this, gathering a row list from the columns loses
// to the row-major walk.
constexpr std::size_t kGatherMaxIndexRows = 262144;
constexpr std::size_t kReduceBins = 2048;
constexpr std::size_t kMaxFeaturesPerTask = 4;

void serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
            std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) {
  // All-zero bytes are two +0.0 fields; memset clears with the widest stores.
  std::memset(static_cast<void*>(hist.data()), 0, hist.size_bytes());
  walk::accumulate(index, rows, gpairs, hist);
}

void per_feature(const data::GHistIndex& index, const walk::RowSelection& rows,
                 std::span<const objective::GradPair> gpairs, std::span<GradStats> hist, std::size_t threads) {
  const std::size_t n_features = index.n_features;
  const std::size_t per_task =
      std::clamp<std::size_t>((n_features + threads - 1) / threads, 1, kMaxFeaturesPerTask);
  const std::vector<FeatureSlice<GradStats>> slices = feature_slices(index, hist, 1);
  walk::by_features(index, slices, rows, gpairs, per_task);
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const {
  const std::size_t n = rows.size();
  if (n < kParallelRows) {
    serial(index, rows, gpairs, hist);
    return;
  }
  const auto threads = static_cast<std::size_t>(std::max(1, parallel::max_threads()));
  if (!has_dense_columns(index)) {
    accumulate_blocks(index, rows, gpairs, hist, threads);
    return;
  }
  if (is_ascending_run(rows)) {
    if (threads < 2) {
      serial(index, rows, gpairs, hist);
    } else {
      per_feature(index, walk::RowRange{rows.front(), n}, gpairs, hist, threads);
    }
    return;
  }
  if (index.n_rows > kGatherMaxIndexRows) {
    accumulate_blocks(index, rows, gpairs, hist, threads);
  } else if (threads < 2) {
    serial(index, rows, gpairs, hist);
  } else {
    per_feature(index, rows, gpairs, hist, threads);
  }
}

void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = index.cuts.total_bins();
  LORVANE_ENSURE(hist.size() == n_bins, "histogram length must equal the binned index's bin count");
  const std::size_t blocks = std::max<std::size_t>(n / kBlockRows, 2);
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  const std::size_t in_flight = std::min(std::max<std::size_t>(threads, 1), blocks);
  std::vector<std::vector<GradStats>> partials(in_flight);

  for (std::size_t wave = 0; wave < blocks; wave += in_flight) {
    const std::size_t wave_size = std::min(in_flight, blocks - wave);
    parallel::for_each_index(wave_size, 1, true, [&](std::size_t j) {
      std::vector<GradStats>& partial = partials[j];
      if (partial.empty()) {
        partial.assign(n_bins, GradStats{});
      } else {
        std::fill(partial.begin(), partial.end(), GradStats{});
      }
      const std::size_t begin = std::min(n, (wave + j) * block_rows);
      const std::size_t end = std::min(n, begin + block_rows);
      walk::accumulate(index, rows.subspan(begin, end - begin), gpairs, partial);
    });
    const bool first_wave = wave == 0;
    parallel::for_chunks(n_bins, kReduceBins, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::size_t j = 0;
      if (first_wave) {
        std::copy(partials[0].begin() + begin, partials[0].begin() + end, hist.begin() + begin);
        j = 1;
      }
      for (; j < wave_size; ++j) {
        const GradStats* partial = partials[j].data();
        for (std::size_t b = begin; b < end; ++b) hist[b] += partial[b];
      }
    });
  }
}

}  // namespace lorvane::tree::hist
