#include "tree/hist/cpu.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/hist/kept_buffers.h"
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

// Histograms of at least this many bins are cleared in parallel chunks before
// a serial walk (a few rows over many bins: the clearing is most of the work).
constexpr std::size_t kParallelClearBins = 65536;
constexpr std::size_t kClearChunkBins = 32768;

void clear_wide(std::span<GradStats> hist) {
  parallel::for_chunks(hist.size(), kClearChunkBins, hist.size() >= kParallelClearBins,
                       [&](std::size_t, std::size_t begin, std::size_t end) { clear(hist.subspan(begin, end - begin)); });
}

// The serial walk over a row list or over a run already found to be one.
template <class Rows>
void serial(const data::GHistIndex& index, const Rows& rows, std::span<const objective::GradPair> gpairs,
            std::span<GradStats> hist, bool hist_zeroed) {
  if (!hist_zeroed) clear_wide(hist);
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

// The walk for a node: `hist_zeroed` lets the walks that sum straight into
// `hist` skip clearing it; the others overwrite it anyway.
void build_node(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const objective::GradPair> gpairs, std::span<GradStats> hist, bool hist_zeroed) {
  // The serial walks below take no chunks, so an abandoned call stops here.
  check_abandoned();
  const std::size_t n = rows.size();
  if (n < kParallelRows) {
    serial(index, rows, gpairs, hist, hist_zeroed);
    return;
  }
  const auto threads = static_cast<std::size_t>(std::max(1, parallel::max_threads()));
  if (!has_dense_columns(index)) {
    accumulate_blocks(index, rows, gpairs, hist, threads, hist_zeroed);
    return;
  }
  if (is_ascending_run(rows)) {
    const walk::RowRange run{rows.front(), n};
    if (threads < 2) {
      serial(index, run, gpairs, hist, hist_zeroed);
    } else {
      per_feature(index, run, gpairs, hist, threads);
    }
    return;
  }
  if (index.n_rows > kGatherMaxIndexRows) {
    accumulate_blocks(index, rows, gpairs, hist, threads, hist_zeroed);
  } else if (threads < 2) {
    serial(index, rows, gpairs, hist, hist_zeroed);
  } else {
    per_feature(index, rows, gpairs, hist, threads);
  }
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const {
  build_node(index, rows, gpairs, hist, false);
}

std::optional<GradStats> CpuBackend::build_with_sums(const data::GHistIndex& index,
                                                     std::span<const std::uint32_t> rows,
                                                     std::span<const objective::GradPair> gpairs,
                                                     std::span<GradStats> hist) const {
  // One column: the per-feature walk would be a single task anyway.
  if (index.n_features != 1 || !has_dense_columns(index)) return std::nullopt;
  clear_wide(hist);
  if (is_ascending_run(rows)) {
    return walk::accumulate_with_sums(index, walk::RowRange{rows.front(), rows.size()}, gpairs, hist);
  }
  return walk::accumulate_with_sums(index, rows, gpairs, hist);
}

bool CpuBackend::sums_in_list_order(const data::GHistIndex& index) const {
  // The conditions under which `build_node` never takes `accumulate_blocks`.
  return has_dense_columns(index) && index.n_rows <= kGatherMaxIndexRows;
}

void CpuBackend::build_onto_zeros(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                  std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const {
  build_node(index, rows, gpairs, hist, true);
}

namespace {

// Whether a sparse block of `block_rows` rows names fewer entries than there
// are bins, so that handling its entries one by one beats a pass over every
// bin.
bool reduce_by_entries(const data::GHistIndex& index, std::size_t block_rows, std::size_t n_bins) {
  if (index.dense || index.n_rows == 0 || index.row_ptr.size() != index.n_rows + 1) return false;
  const double entries_per_row = static_cast<double>(index.row_ptr.back()) / static_cast<double>(index.n_rows);
  return entries_per_row * static_cast<double>(block_rows) * 4.0 < static_cast<double>(n_bins);
}

// A histogram-long buffer, and whether every entry is +0.0 sums (as the
// sparse fold leaves it), so that it needs no clearing when taken.
struct PooledPartial {
  std::vector<GradStats> sums;
  bool zeroed = false;
  std::size_t bytes() const { return sums.capacity() * sizeof(GradStats); }
};

// The row-block walks' partial sums, kept between calls. Several nodes of one
// depthwise level run at once, each with its own buffers: under a cap of eight
// 8 MB partials most of them came from fresh, zero-filled pages on every call,
// and the churn also raised the peak memory. Made when the library loads, not
// on first use: a first use that another thread of the parent was making at a
// fork would leave the child waiting for it for good.
constinit KeptBuffers<PooledPartial> partial_pool(std::size_t{256} << 20);

// A histogram-long buffer of `n_bins` entries from the pool; `zeroed` tells
// whether it is all +0.0 sums.
std::vector<GradStats> take_partial(std::size_t n_bins, bool& zeroed) {
  PooledPartial pooled = partial_pool.take();
  // Growing a zeroed buffer adds zeroed entries, and a fresh one holds
  // nothing else.
  zeroed = pooled.zeroed || pooled.sums.empty();
  pooled.sums.resize(n_bins);
  return std::move(pooled.sums);
}

// The bins are folded in ranges of 2^shift bins, each range on its own: at
// most kRangesPerWorker ranges per worker, none narrower than kMinRangeBins.
constexpr std::size_t kMinRangeBins = 4096;
constexpr std::size_t kRangesPerWorker = 4;
// Sparse blocks are summed range by range: a range's bins, and as many again
// of scratch sums, stay in a core's cache at up to this many bins.
constexpr std::size_t kCachedRangeBins = 32768;

struct BinRanges {
  unsigned shift = 0;
  std::size_t count = 1;
  std::size_t first(std::size_t r, std::size_t n_bins) const { return std::min(n_bins, r << shift); }
  std::size_t end(std::size_t r, std::size_t n_bins) const { return std::min(n_bins, (r + 1) << shift); }
  std::size_t of(std::uint32_t bin) const { return static_cast<std::size_t>(bin) >> shift; }
};

// Ranges of at least `min_bins` and at most `max_bins` (powers of two), as
// many as kRangesPerWorker per worker between those bounds.
BinRanges bin_ranges(std::size_t n_bins, std::size_t workers, std::size_t min_bins, std::size_t max_bins) {
  // A shift of 63 puts every bin in range 0.
  BinRanges ranges{std::numeric_limits<std::size_t>::digits - 1, 1};
  if (n_bins <= min_bins || (workers < 2 && n_bins <= max_bins)) return ranges;
  ranges.shift = static_cast<unsigned>(std::countr_zero(min_bins));
  const std::size_t most = kRangesPerWorker * workers;
  while ((std::size_t{1} << ranges.shift) < max_bins && ((n_bins - 1) >> ranges.shift) + 1 > most) ++ranges.shift;
  ranges.count = ((n_bins - 1) >> ranges.shift) + 1;
  return ranges;
}

// The row-block walk over dense rows, or sparse rows that name about as many
// bins as there are: each block sums into its own partial, and each range of
// bins of every finished partial is folded into `hist` as soon as the same
// range of all earlier blocks is, by whichever worker holds that range.
void fold_dense_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist, std::size_t blocks,
                       std::size_t block_rows, std::size_t workers, bool hist_zeroed) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = hist.size();
  const BinRanges ranges = bin_ranges(n_bins, workers, kMinRangeBins, workers < 2 ? n_bins : kMinRangeBins);
  auto block_of = [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    return rows.subspan(begin, std::min(n, begin + block_rows) - begin);
  };

  // A walked partial waits in `ready` until every range has folded it (and
  // cleared its bins after adding them), then goes to `spare`, all +0.0 sums,
  // for a later block of this call. `done[k]` is published
  // after `ready[k]` is filled; `left[k]` counts the ranges yet to fold block
  // k. Range r folds block next_fold[r] next, under folding[r].
  std::vector<std::vector<GradStats>> ready(blocks);
  const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[blocks]);
  const std::unique_ptr<std::atomic<std::size_t>[]> left(new std::atomic<std::size_t>[blocks]);
  for (std::size_t k = 0; k < blocks; ++k) {
    done[k].store(false, std::memory_order_relaxed);
    left[k].store(ranges.count, std::memory_order_relaxed);
  }
  std::vector<std::size_t> next_fold(ranges.count, 1);  // block 0 is summed straight into `hist`
  const std::unique_ptr<std::mutex[]> folding(new std::mutex[ranges.count]);
  std::mutex state;  // guards `spare`
  std::vector<std::vector<GradStats>> spare;
  std::atomic<std::size_t> next_block{0};

  auto take_buffer = [&] {
    std::vector<GradStats> buffer;
    {
      std::lock_guard lock(state);
      if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!buffer.empty()) return buffer;
    bool zeroed = false;
    buffer = take_partial(n_bins, zeroed);
    if (!zeroed) clear(buffer);
    return buffer;
  };
  // Folds range r of every block whose range r is next and walked; only under
  // folding[r], so each range takes its partials one at a time, in block order.
  auto fold_range = [&](std::size_t r) {
    const std::size_t end_bin = ranges.end(r, n_bins);
    for (std::size_t& k = next_fold[r]; k < blocks && done[k].load(std::memory_order_acquire); ++k) {
      GradStats* sums = ready[k].data();
      for (std::size_t b = ranges.first(r, n_bins); b < end_bin; ++b) {
        hist[b] += sums[b];
        sums[b] = GradStats{};
      }
      if (left[k].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::vector<GradStats> emptied = std::move(ready[k]);
        std::lock_guard lock(state);
        spare.push_back(std::move(emptied));
      }
    }
  };
  // Folds what it can of every range no other worker holds, starting at the
  // range `first` so that workers spread over the ranges.
  auto fold_free_ranges = [&](std::size_t first) {
    for (std::size_t i = 0; i < ranges.count; ++i) {
      const std::size_t r = (first + i) % ranges.count;
      const std::unique_lock lock(folding[r], std::try_to_lock);
      if (lock.owns_lock()) fold_range(r);
    }
  };
  // Block 0 is walked into `hist` itself, so no fold may start before it ends.
  std::atomic<bool> block0_done{false};
  auto worker = [&](std::size_t w) {
    for (;;) {
      const std::size_t k = next_block.fetch_add(1, std::memory_order_relaxed);
      if (k >= blocks) return;
      if (k == 0) {
        if (!hist_zeroed) clear(hist);
        walk::accumulate(index, block_of(0), gpairs, hist);
        block0_done.store(true, std::memory_order_release);
      } else {
        std::vector<GradStats> partial = take_buffer();
        walk::accumulate(index, block_of(k), gpairs, partial);
        ready[k] = std::move(partial);
        done[k].store(true, std::memory_order_release);
      }
      if (block0_done.load(std::memory_order_acquire)) fold_free_ranges(w * ranges.count / workers);
    }
  };
  parallel::for_each_index(workers, 1, true, worker);
  // Whatever no worker folded (a partial finished while another held its
  // range), range by range.
  parallel::for_each_index(ranges.count, 1, ranges.count > 1, [&](std::size_t r) {
    const std::lock_guard lock(folding[r]);
    fold_range(r);
  });
  for (std::vector<GradStats>& buffer : spare) partial_pool.give({std::move(buffer), true});
}

// One sparse block's entries grouped by range of bins, two bytes each way:
// range r's are entries[starts[r] .. starts[r + 1]), in list order (a row
// naming a bin twice lists it twice), each the bin's offset from the range's
// first bin and the row's position in the block, whose pair is pairs[position].
// Ranges span at most 65,536 bins and blocks fewer than 65,536 rows.
struct GroupedEntry {
  std::uint16_t bin;
  std::uint16_t position;
};

struct GroupedBlock {
  std::vector<GroupedEntry> entries;
  std::vector<objective::GradPair> pairs;
  std::vector<std::size_t> starts;
  std::size_t bytes() const {
    return entries.capacity() * sizeof(GroupedEntry) + pairs.capacity() * sizeof(objective::GradPair) +
           starts.capacity() * sizeof(std::size_t);
  }
};

// Made when the library loads, as `partial_pool` is.
constinit KeptBuffers<GroupedBlock> grouped_pool(std::size_t{128} << 20);

// Rows ahead whose offsets, and then ids and pair, are prefetched while a
// block is grouped.
constexpr std::size_t kGroupPrefetch = 8;

// Lists a block's entries by range: a count of every range, then each entry
// placed after the earlier entries of its range.
void group_block(const data::GHistIndex& index, std::span<const std::uint32_t> block,
                 std::span<const objective::GradPair> gpairs, BinRanges ranges, GroupedBlock& grouped) {
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  std::vector<std::size_t>& starts = grouped.starts;
  starts.assign(ranges.count + 1, 0);
  grouped.pairs.resize(block.size());
  objective::GradPair* pairs = grouped.pairs.data();
  index.bins.visit([&](const auto& ids) {
    const std::size_t n = block.size();
    std::size_t total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 2 * kGroupPrefetch < n) __builtin_prefetch(offsets.data() + block[k + 2 * kGroupPrefetch]);
      if (k + kGroupPrefetch < n) {
        const std::size_t ahead = block[k + kGroupPrefetch];
        if (ahead + 1 < offsets.size() && offsets[ahead] < ids.size()) {
          __builtin_prefetch(ids.data() + offsets[ahead]);
          if (ahead < gpairs.size()) __builtin_prefetch(gpairs.data() + ahead);
        }
      }
      const std::size_t row = block[k];
      LORVANE_ENSURE(row < gpairs.size() && row + 1 < offsets.size() && offsets[row] <= offsets[row + 1] &&
                         offsets[row + 1] <= ids.size(),
                     "row id outside the per-row values or the binned index");
      pairs[k] = gpairs[row];
      // Locals: the counts' stores could otherwise alias the offsets.
      const std::uint64_t begin = offsets[row];
      const std::uint64_t end = offsets[row + 1];
      for (std::uint64_t p = begin; p < end; ++p) ++starts[ranges.of(ids[p]) + 1];
      total += end - begin;
    }
    for (std::size_t r = 0; r < ranges.count; ++r) starts[r + 1] += starts[r];
    grouped.entries.resize(total);
    GroupedEntry* entries = grouped.entries.data();
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    const std::uint32_t range_mask = static_cast<std::uint32_t>((std::size_t{1} << std::min(ranges.shift, 31u)) - 1);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t row = block[k];
      const std::uint64_t begin = offsets[row];
      const std::uint64_t end = offsets[row + 1];
      for (std::uint64_t p = begin; p < end; ++p) {
        const std::uint32_t id = ids[p];
        entries[next[ranges.of(id)]++] = {static_cast<std::uint16_t>(id & range_mask),
                                          static_cast<std::uint16_t>(k)};
      }
    }
  });
}

// The row-block walk over sparse rows that name far fewer bins than there
// are. Every block's entries are first grouped by range of bins, blocks in
// parallel; then every range sums its entries, ranges in parallel, block
// after block: block 0's straight into `hist`, each later block's into a
// scratch range of sums from 0.0 that is then added to `hist` bin by bin
// through the block's entries, each bin once (a bin the block does not name
// holds +0.0 sums, and adding those would change nothing: sums that start at
// +0.0 never become -0.0), and cleared again. Each bin's sum is that of the
// row-block walk, ((p0 + p1) + p2) + ..., and a range's histogram and scratch
// sums stay in the core's cache while it is summed.
void sum_sparse_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist, std::size_t blocks,
                       std::size_t block_rows, std::size_t workers, bool hist_zeroed) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = hist.size();
  const BinRanges ranges = bin_ranges(n_bins, workers, kMinRangeBins, kCachedRangeBins);
  LORVANE_ENSURE(block_rows <= 65536 && ranges.end(0, n_bins) <= 65536, "sparse blocks or bin ranges too large");
  std::vector<GroupedBlock> grouped(blocks);
  parallel::for_each_index(blocks, 1, workers > 1, [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    grouped[k] = grouped_pool.take();
    group_block(index, rows.subspan(begin, std::min(n, begin + block_rows) - begin), gpairs, ranges, grouped[k]);
  });
  bool scratch_zeroed = false;
  std::vector<GradStats> scratch = take_partial(n_bins, scratch_zeroed);
  parallel::for_each_index(ranges.count, 1, workers > 1, [&](std::size_t r) {
    const std::size_t first_bin = ranges.first(r, n_bins);
    GradStats* const range = hist.data() + first_bin;
    GradStats* const sums = scratch.data() + first_bin;
    const std::size_t range_bins = ranges.end(r, n_bins) - first_bin;
    if (!hist_zeroed) clear(std::span(range, range_bins));
    if (!scratch_zeroed) clear(std::span(sums, range_bins));
    for (std::size_t k = 0; k < blocks; ++k) {
      const GroupedBlock& block = grouped[k];
      const GroupedEntry* entries = block.entries.data();
      const objective::GradPair* pairs = block.pairs.data();
      const std::size_t begin = block.starts[r];
      const std::size_t end = block.starts[r + 1];
      if (k == 0) {
        for (std::size_t e = begin; e < end; ++e) range[entries[e].bin].add(pairs[entries[e].position]);
        continue;
      }
      for (std::size_t e = begin; e < end; ++e) sums[entries[e].bin].add(pairs[entries[e].position]);
      for (std::size_t e = begin; e < end; ++e) {
        GradStats& bin = sums[entries[e].bin];
        if (bin.grad == 0.0 && bin.hess == 0.0) continue;
        range[entries[e].bin] += bin;
        bin = GradStats{};
      }
    }
  });
  // Every scratch sum was cleared after its fold.
  partial_pool.give({std::move(scratch), true});
  for (GroupedBlock& block : grouped) grouped_pool.give(std::move(block));
}

}  // namespace

// Blocks are fixed by n alone, and each bin's sum is ((p0 + p1) + p2) + ...
// over the blocks in order, whichever walk sums them and however many
// workers run.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads, bool hist_zeroed) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = index.cuts.total_bins();
  LORVANE_ENSURE(hist.size() == n_bins, "histogram length must equal the binned index's bin count");
  const std::size_t blocks = std::max<std::size_t>(n / kBlockRows, 2);
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  const std::size_t workers = std::min(std::max<std::size_t>(threads, 1), blocks);
  if (reduce_by_entries(index, block_rows, n_bins)) {
    sum_sparse_blocks(index, rows, gpairs, hist, blocks, block_rows, workers, hist_zeroed);
  } else {
    fold_dense_blocks(index, rows, gpairs, hist, blocks, block_rows, workers, hist_zeroed);
  }
}

}  // namespace lorvane::tree::hist
