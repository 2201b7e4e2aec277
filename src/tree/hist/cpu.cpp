#include "tree/hist/cpu.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::hist {

namespace {

// Over more index rows than this, gathering a row list from the columns loses
// to the row-major walk.
constexpr std::size_t kGatherMaxIndexRows = 262144;
constexpr std::size_t kMaxFeaturesPerTask = 4;

// Sets every bin to +0.0 sums. All-zero bytes are two +0.0 fields, and memset
// clears with the widest stores (an empty span may have no storage at all).
void clear(std::span<GradStats> hist) {
  if (!hist.empty()) std::memset(static_cast<void*>(hist.data()), 0, hist.size_bytes());
}

void serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
            std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) {
  clear(hist);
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

namespace {

// Adds a sparse block's partial into `hist` through the block's own entries
// rather than over every bin, and clears the partial as it goes, so that it is
// all zeros again for the next block. Only bins the block's entries name can
// hold anything, each is added once (a cleared bin is skipped), and adding a
// bin of zeros would change nothing: sums that start at +0.0 never become
// -0.0. The result is the bin-by-bin addition's, bit for bit.
void add_partial_by_entries(const data::GHistIndex& index, std::span<const std::uint32_t> block,
                            std::span<GradStats> partial, std::span<GradStats> hist) {
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  index.bins.visit([&](const auto& ids) {
    for (const std::uint32_t row : block) {
      LORVANE_ENSURE(static_cast<std::size_t>(row) + 1 < offsets.size() && offsets[row + 1] <= ids.size(),
                     "row outside the binned index");
      for (std::uint64_t p = offsets[row]; p < offsets[row + 1]; ++p) {
        GradStats& bin = partial[ids[p]];
        if (bin.grad == 0.0 && bin.hess == 0.0) continue;
        hist[ids[p]] += bin;
        bin = GradStats{};
      }
    }
  });
}

// Whether a sparse block of `block_rows` rows names fewer entries than there
// are bins, so that adding its partial entry by entry beats the bin-by-bin
// pass.
bool reduce_by_entries(const data::GHistIndex& index, std::size_t block_rows, std::size_t n_bins) {
  if (index.dense || index.n_rows == 0 || index.row_ptr.size() != index.n_rows + 1) return false;
  const double entries_per_row = static_cast<double>(index.row_ptr.back()) / static_cast<double>(index.n_rows);
  return entries_per_row * static_cast<double>(block_rows) * 4.0 < static_cast<double>(n_bins);
}

}  // namespace

void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = index.cuts.total_bins();
  LORVANE_ENSURE(hist.size() == n_bins, "histogram length must equal the binned index's bin count");
  const std::size_t blocks = std::max<std::size_t>(n / kBlockRows, 2);
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  const std::size_t in_flight = std::min(std::max<std::size_t>(threads, 1), blocks);
  const bool by_entries = reduce_by_entries(index, block_rows, n_bins);
  std::vector<std::vector<GradStats>> partials(in_flight);
  auto block_of = [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    return rows.subspan(begin, std::min(n, begin + block_rows) - begin);
  };

  for (std::size_t wave = 0; wave < blocks; wave += in_flight) {
    const std::size_t wave_size = std::min(in_flight, blocks - wave);
    const bool first_wave = wave == 0;
    parallel::for_each_index(wave_size, 1, true, [&](std::size_t j) {
      // The first block is summed from 0.0 straight into `hist`: the same sums
      // as a partial copied there.
      if (first_wave && j == 0) {
        clear(hist);
        walk::accumulate(index, block_of(0), gpairs, hist);
        return;
      }
      std::vector<GradStats>& partial = partials[j];
      if (partial.empty()) {
        partial.assign(n_bins, GradStats{});
      } else if (!by_entries) {
        clear(partial);
      }
      walk::accumulate(index, block_of(wave + j), gpairs, partial);
    });
    const std::size_t first_partial = first_wave ? 1 : 0;
    if (by_entries) {
      for (std::size_t j = first_partial; j < wave_size; ++j) {
        add_partial_by_entries(index, block_of(wave + j), partials[j], hist);
      }
      continue;
    }
    parallel::for_chunks(n_bins, kReduceBins, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t j = first_partial; j < wave_size; ++j) {
        const GradStats* partial = partials[j].data();
        for (std::size_t b = begin; b < end; ++b) hist[b] += partial[b];
      }
    });
  }
}

}  // namespace lorvane::tree::hist
