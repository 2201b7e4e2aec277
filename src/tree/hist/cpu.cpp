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
// are bins, so that adding its partial entry by entry beats the bin-by-bin
// pass.
bool reduce_by_entries(const data::GHistIndex& index, std::size_t block_rows, std::size_t n_bins) {
  if (index.dense || index.n_rows == 0 || index.row_ptr.size() != index.n_rows + 1) return false;
  const double entries_per_row = static_cast<double>(index.row_ptr.back()) / static_cast<double>(index.n_rows);
  return entries_per_row * static_cast<double>(block_rows) * 4.0 < static_cast<double>(n_bins);
}

// Partial histograms kept between calls, so that a node's blocks write into
// memory that is already mapped instead of fresh pages, and, after entry-wise
// folds, need no clearing either. At most kPoolKeepBytes stay in the pool; the
// rest is freed when handed back. Several wide sparse nodes of one depthwise
// level walk their blocks at once, each with a partial per worker: under a
// cap of eight 8 MB partials most of them came from fresh, zero-filled pages
// on every call, and the churn also raised the peak memory.
constexpr std::size_t kPoolKeepBytes = std::size_t{256} << 20;

// A partial in the pool, and whether every entry is +0.0 sums (as an
// entry-wise fold leaves it), so that it needs no clearing when taken.
struct PooledPartial {
  std::vector<GradStats> sums;
  bool zeroed = false;
};

class PartialPool {
 public:
  PooledPartial take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    PooledPartial partial = std::move(free_.back());
    free_.pop_back();
    kept_bytes_ -= partial.sums.capacity() * sizeof(GradStats);
    return partial;
  }

  void give(PooledPartial&& partial) {
    const std::size_t bytes = partial.sums.capacity() * sizeof(GradStats);
    std::lock_guard lock(mutex_);
    if (bytes == 0 || kept_bytes_ + bytes > kPoolKeepBytes) return;
    kept_bytes_ += bytes;
    free_.push_back(std::move(partial));
  }

 private:
  std::mutex mutex_;
  std::vector<PooledPartial> free_;
  std::size_t kept_bytes_ = 0;
};

PartialPool& partial_pool() {
  static PartialPool pool;
  return pool;
}

// The bins are folded in ranges of 2^shift bins, each range on its own: at
// most kRangesPerWorker ranges per worker, none narrower than kMinRangeBins.
constexpr std::size_t kMinRangeBins = 4096;
constexpr std::size_t kRangesPerWorker = 4;

struct BinRanges {
  unsigned shift = 0;
  std::size_t count = 1;
};

BinRanges bin_ranges(std::size_t n_bins, std::size_t workers) {
  // A shift of 63 puts every bin in range 0.
  BinRanges ranges{std::numeric_limits<std::size_t>::digits - 1, 1};
  if (workers < 2 || n_bins <= kMinRangeBins) return ranges;
  ranges.shift = static_cast<unsigned>(std::countr_zero(kMinRangeBins));
  const std::size_t most = kRangesPerWorker * workers;
  while (((n_bins - 1) >> ranges.shift) + 1 > most) ++ranges.shift;
  ranges.count = ((n_bins - 1) >> ranges.shift) + 1;
  return ranges;
}

// One block's partial histogram and, when it is folded entry by entry, the
// bins its rows name grouped by range: range r's are ids[starts[r] ..
// starts[r + 1]), a bin named twice listed twice.
struct BlockPartial {
  std::vector<GradStats> sums;
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> starts;
};

// Lists the bins the block's rows name, grouped by range (a counting sort).
void group_entries(const data::GHistIndex& index, std::span<const std::uint32_t> block, BinRanges ranges,
                   BlockPartial& partial) {
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  std::vector<std::size_t>& starts = partial.starts;
  starts.assign(ranges.count + 1, 0);
  index.bins.visit([&](const auto& ids) {
    std::size_t total = 0;
    for (const std::uint32_t row : block) {
      LORVANE_ENSURE(static_cast<std::size_t>(row) + 1 < offsets.size() && offsets[row + 1] <= ids.size(),
                     "row outside the binned index");
      for (std::uint64_t p = offsets[row]; p < offsets[row + 1]; ++p) ++starts[(static_cast<std::size_t>(ids[p]) >> ranges.shift) + 1];
      total += offsets[row + 1] - offsets[row];
    }
    for (std::size_t r = 0; r < ranges.count; ++r) starts[r + 1] += starts[r];
    partial.ids.resize(total);
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const std::uint32_t row : block) {
      for (std::uint64_t p = offsets[row]; p < offsets[row + 1]; ++p) {
        const std::uint32_t id = ids[p];
        partial.ids[next[static_cast<std::size_t>(id) >> ranges.shift]++] = id;
      }
    }
  });
}

// Adds a sparse block's partial into `hist` through the block's own entries
// rather than over every bin, and clears the partial as it goes, so that it is
// all zeros again for the next block. Only bins the block's entries name can
// hold anything, each is added once (a cleared bin is skipped), and adding a
// bin of zeros would change nothing: sums that start at +0.0 never become
// -0.0. The result is the bin-by-bin addition's, bit for bit.
[[gnu::always_inline]] inline void add_entry(GradStats* partial, std::uint32_t id, std::span<GradStats> hist) {
  GradStats& bin = partial[id];
  if (bin.grad == 0.0 && bin.hess == 0.0) return;
  hist[id] += bin;
  bin = GradStats{};
}

// Every entry of the block's rows, read from the index.
void add_partial_by_entries(const data::GHistIndex& index, std::span<const std::uint32_t> block,
                            std::span<GradStats> partial, std::span<GradStats> hist) {
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  index.bins.visit([&](const auto& ids) {
    for (const std::uint32_t row : block) {
      LORVANE_ENSURE(static_cast<std::size_t>(row) + 1 < offsets.size() && offsets[row + 1] <= ids.size(),
                     "row outside the binned index");
      for (std::uint64_t p = offsets[row]; p < offsets[row + 1]; ++p) add_entry(partial.data(), ids[p], hist);
    }
  });
}

// The entries of range r, from the block's grouped list.
void add_range_by_entries(BlockPartial& partial, std::size_t r, std::span<GradStats> hist) {
  for (std::size_t e = partial.starts[r]; e < partial.starts[r + 1]; ++e)
    add_entry(partial.sums.data(), partial.ids[e], hist);
}

}  // namespace

// All blocks of the node run in one parallel pass: `threads` workers take
// blocks in list order from a shared counter. The bins are cut into ranges,
// and each range of every finished partial is folded into `hist` as soon as
// the same range of all earlier blocks is, by whichever worker holds that
// range: ranges fold at once, each strictly in block order, which keeps every
// bin's sum ((p0 + p1) + p2) + ..., whatever the schedule and however many
// ranges there are. The folds trail the walks by about `threads` blocks, so few
// partials are alive at once.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const objective::GradPair> gpairs, std::span<GradStats> hist,
                       std::size_t threads, bool hist_zeroed) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = index.cuts.total_bins();
  LORVANE_ENSURE(hist.size() == n_bins, "histogram length must equal the binned index's bin count");
  const std::size_t blocks = std::max<std::size_t>(n / kBlockRows, 2);
  const std::size_t block_rows = (n + blocks - 1) / blocks;
  const std::size_t workers = std::min(std::max<std::size_t>(threads, 1), blocks);
  const bool by_entries = reduce_by_entries(index, block_rows, n_bins);
  const BinRanges ranges = bin_ranges(n_bins, workers);
  // With one range the rows' own entries are read for the fold, ungrouped.
  const bool grouped = by_entries && ranges.count > 1;
  auto block_of = [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    return rows.subspan(begin, std::min(n, begin + block_rows) - begin);
  };

  // A walked partial waits in `ready` until every range has folded it, then
  // goes to `spare` for a later block of this call. `done[k]` is published
  // after `ready[k]` is filled; `left[k]` counts the ranges yet to fold block
  // k. Range r folds block next_fold[r] next, under folding[r].
  std::vector<BlockPartial> ready(blocks);
  const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[blocks]);
  const std::unique_ptr<std::atomic<std::size_t>[]> left(new std::atomic<std::size_t>[blocks]);
  for (std::size_t k = 0; k < blocks; ++k) {
    done[k].store(false, std::memory_order_relaxed);
    left[k].store(ranges.count, std::memory_order_relaxed);
  }
  std::vector<std::size_t> next_fold(ranges.count, 1);  // block 0 is summed straight into `hist`
  const std::unique_ptr<std::mutex[]> folding(new std::mutex[ranges.count]);
  std::mutex state;  // guards `spare`
  std::vector<BlockPartial> spare;
  std::atomic<std::size_t> next_block{0};

  auto take_buffer = [&] {
    BlockPartial buffer;
    {
      std::lock_guard lock(state);
      if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
        // A spare of this call is all zeros again after entry-wise folds.
        if (by_entries) return buffer;
      }
    }
    if (buffer.sums.empty()) {
      PooledPartial pooled = partial_pool().take();
      buffer.sums = std::move(pooled.sums);
      // Growing a zeroed buffer adds zeroed entries, and a fresh one holds
      // nothing else.
      if (pooled.zeroed || buffer.sums.empty()) {
        buffer.sums.resize(n_bins);
        return buffer;
      }
    }
    buffer.sums.resize(n_bins);
    clear(buffer.sums);
    return buffer;
  };
  // Folds range r of every block whose range r is next and walked; only under
  // folding[r], so each range takes its partials one at a time, in block order.
  auto fold_range = [&](std::size_t r) {
    const std::size_t first_bin = std::min(n_bins, r << ranges.shift);
    const std::size_t end_bin = std::min(n_bins, (r + 1) << ranges.shift);
    for (std::size_t& k = next_fold[r]; k < blocks && done[k].load(std::memory_order_acquire); ++k) {
      BlockPartial& partial = ready[k];
      if (grouped) {
        add_range_by_entries(partial, r, hist);
      } else if (by_entries) {
        add_partial_by_entries(index, block_of(k), partial.sums, hist);
      } else {
        const GradStats* sums = partial.sums.data();
        for (std::size_t b = first_bin; b < end_bin; ++b) hist[b] += sums[b];
      }
      if (left[k].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        BlockPartial emptied = std::move(partial);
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
        BlockPartial partial = take_buffer();
        walk::accumulate(index, block_of(k), gpairs, partial.sums);
        if (grouped) group_entries(index, block_of(k), ranges, partial);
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
  // After entry-wise folds every spare is all zeros again.
  for (BlockPartial& buffer : spare) partial_pool().give({std::move(buffer.sums), by_entries});
}

}  // namespace lorvane::tree::hist
