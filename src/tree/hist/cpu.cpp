#include "tree/hist/cpu.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

namespace {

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

}  // namespace

// All blocks of the node run in one parallel pass: `threads` workers take
// blocks in list order from a shared counter, and every finished partial is
// folded into `hist` as soon as all earlier blocks are, by whichever worker
// holds the fold. Folding strictly in block order keeps every bin's sum
// ((p0 + p1) + p2) + ..., whatever the schedule; the fold trails the walk by
// about `threads` blocks, so few partials are alive at once.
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
  auto block_of = [&](std::size_t k) {
    const std::size_t begin = std::min(n, k * block_rows);
    return rows.subspan(begin, std::min(n, begin + block_rows) - begin);
  };

  // Finished partials wait in `ready` until their turn; `spare` holds the
  // emptied ones of this call. Both are guarded by `state`.
  std::mutex state;
  std::vector<std::vector<GradStats>> ready(blocks);
  std::vector<bool> done(blocks, false);
  std::vector<std::vector<GradStats>> spare;
  std::size_t next_fold = 1;  // block 0 is summed straight into `hist`
  std::mutex fold;
  std::atomic<std::size_t> next_block{0};

  auto take_buffer = [&] {
    std::vector<GradStats> buffer;
    {
      std::lock_guard lock(state);
      if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
        // A spare of this call is all zeros again after an entry-wise fold.
        if (by_entries) return buffer;
      }
    }
    if (buffer.empty()) {
      PooledPartial pooled = partial_pool().take();
      buffer = std::move(pooled.sums);
      // Growing a zeroed buffer adds zeroed entries, and a fresh one holds
      // nothing else.
      if (pooled.zeroed || buffer.empty()) {
        buffer.resize(n_bins);
        return buffer;
      }
    }
    buffer.resize(n_bins);
    clear(buffer);
    return buffer;
  };
  // Folds every partial whose predecessors are all folded. Runs only under
  // `fold`, so partials enter `hist` one at a time, in block order.
  auto fold_ready = [&] {
    for (;;) {
      std::vector<GradStats> partial;
      std::size_t k = 0;
      {
        std::lock_guard lock(state);
        if (next_fold >= blocks || !done[next_fold]) return;
        k = next_fold++;
        partial = std::move(ready[k]);
      }
      if (by_entries) {
        add_partial_by_entries(index, block_of(k), partial, hist);
      } else {
        const GradStats* sums = partial.data();
        for (std::size_t b = 0; b < n_bins; ++b) hist[b] += sums[b];
      }
      std::lock_guard lock(state);
      spare.push_back(std::move(partial));
    }
  };
  // Block 0 is walked into `hist` itself, so no fold may start before it ends.
  std::atomic<bool> block0_done{false};
  auto worker = [&](std::size_t) {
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
        std::lock_guard lock(state);
        ready[k] = std::move(partial);
        done[k] = true;
      }
      if (!block0_done.load(std::memory_order_acquire)) continue;
      const std::unique_lock folding(fold, std::try_to_lock);
      if (folding.owns_lock()) fold_ready();
    }
  };
  parallel::for_each_index(workers, 1, true, worker);
  // Whatever no worker folded (a partial finished while another held the fold).
  fold_ready();
  // After entry-wise folds every spare is all zeros again.
  for (std::vector<GradStats>& buffer : spare) partial_pool().give({std::move(buffer), by_entries});
}

}  // namespace lorvane::tree::hist
