/*
 * Turns the rows of a `DMatrix` into histogram bin ids and builds the index over them. Rows are
 * binned in chunks, each chunk keeping its own ids, row ends, largest id and dense flag; the
 * chunks are then joined in row order into one id array with row offsets. From that array the
 * index may also get a feature-major copy, and a nearly full index a row-major copy with marked
 * gaps. Ids are held in 16 or 32 bits, a choice made once from the number of bins and shared by
 * all chunks. In the marked copies the largest value of the id type stands for a missing cell, so
 * no valid id may equal it.
 */
#include "data/ghist.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked.h"
#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::data {

namespace {

// Binning and the feature-major copies go parallel from this many cells.
constexpr std::size_t kParallelCells = 65536;
// Lower bound on the chunk length that `from_dmatrix` computes, so that very wide matrices are not
// cut into tasks of a few rows.
constexpr std::size_t kMinChunkRows = 1024;
// Chunks hold at most about this many cells (never fewer than kMinChunkRows
// rows): small enough that a cancellation is seen soon after it is requested.
constexpr std::size_t kChunkCells = std::size_t{1} << 20;
// Dense rows are binned in blocks of this many rows, feature-outer when the
// block has no missing cell, so one feature's search table stays in cache.
constexpr std::size_t kBlockRows = 64;
// Features handled by one task of `transpose_sparse_as`; each task rereads all row entries, so a
// smaller block means more passes over the ids.
constexpr std::size_t kTransposeBlock = 8;
// 65,536 bins have ids 0 to 65,535, which just fit in 16 bits.
constexpr std::size_t kNarrowBins = 65536;
// A 16-bit marked copy needs the marker 65,535 to be no valid id.
constexpr std::size_t kNarrowMarkedBins = 65534;
// Missing cell in the 32-bit columns of `feature_columns`, whatever the width of the stored ids.
constexpr std::uint32_t kMissingLocal = 0xFFFFFFFFu;
// An index that is not dense gets the row-major marked copy when at most one
// cell in this many is missing.
constexpr std::size_t kMarkedRowsShare = 16;

// The missing marker of the marked copies: 65,535 for 16-bit ids, 4,294,967,295 for 32-bit ids.
template <class T>
constexpr T all_ones() {
  return std::numeric_limits<T>::max();
}

// Whether any of the n values at p matches the missing marker, 8 at a time.
bool any_missing(const float* p, std::size_t n, float missing) {
  // Shared by the vector and scalar loops: the scalar loop continues where the last full group of
  // 8 ended, or does all the work without SSE2. For n = 19 the vector loop covers 0 to 15 and the
  // scalar loop 16 to 18.
  std::size_t i = 0;
  if (std::isnan(missing)) {
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
      // The loads are unaligned because p may point at any row of the matrix. A value is unordered
      // with itself only when it is NaN, so one set bit in the mask means a NaN among the eight.
      const __m128 a = _mm_loadu_ps(p + i);
      const __m128 b = _mm_loadu_ps(p + i + 4);
      if (_mm_movemask_ps(_mm_or_ps(_mm_cmpunord_ps(a, a), _mm_cmpunord_ps(b, b))) != 0) return true;
    }
#endif
    for (; i < n; ++i)
      if (std::isnan(p[i])) return true;
  } else {
#if defined(__SSE2__)
    const __m128 marker = _mm_set1_ps(missing);
    for (; i + 8 <= n; i += 8) {
      const __m128 a = _mm_loadu_ps(p + i);
      const __m128 b = _mm_loadu_ps(p + i + 4);
      if (_mm_movemask_ps(_mm_or_ps(_mm_cmpeq_ps(a, marker), _mm_cmpeq_ps(b, marker))) != 0) return true;
    }
#endif
    for (; i < n; ++i)
      if (p[i] == missing) return true;
  }
  return false;
}

// Ids of the cells of `rows` rows at `cells` (row-major, `n_features` a row)
// into `slots` at the same places, feature after feature, so that one
// feature's search table stays in cache. A missing cell's slot gets the id
// its marker would bin to, which the caller drops.
template <class T>
void bin_block(const BinSearch& search, const float* cells, std::size_t rows, std::size_t n_features, T* slots) {
  // Each value is read from and written to r × n_features + f, so the output keeps the row-major
  // layout although the walk goes down one feature at a time.
  for (std::size_t f = 0; f < n_features; ++f) {
    const FeatureSearch& fs = search.features[f];
    if (fs.categorical != 0) {
      for (std::size_t r = 0; r < rows; ++r)
        slots[r * n_features + f] = static_cast<T>(search.categorical_bin(f, fs, cells[r * n_features + f]));
    } else {
      for (std::size_t r = 0; r < rows; ++r)
        slots[r * n_features + f] = static_cast<T>(search.numeric_bin(fs, cells[r * n_features + f]));
    }
  }
}

// Appends the ids of rows [start, end) to `ids` and one end offset per row to `out`. The offsets
// count from the chunk's own first id, not from the start of the matrix; `join_chunks` shifts them
// later.
template <class T>
void bin_dense_rows(const DMatrix& matrix, const BinSearch& search, std::size_t start, std::size_t end,
                    std::vector<T>& ids, BinnedRows& out) {
  const std::size_t n_features = search.features.size();
  // Rows are located below by multiplying with `n_features`, so a different column count would
  // read cells of the wrong row.
  LORVANE_ENSURE(matrix.n_cols() == n_features, "the dense row stride equals the cut table's feature count");
  const float* values = matrix.dense()->values.data();
  const float missing = matrix.missing();
  const bool nan_marker = std::isnan(missing);
  ids.reserve(checked_product("binned rows", {end - start, n_features}));
  // Scratch for blocks with a missing cell: ids are computed for all places first, then only those
  // of present cells are kept.
  std::vector<T> slots(kBlockRows * n_features);
  std::uint32_t largest = 0;
  bool dense = true;
  for (std::size_t block = start; block < end; block += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, end - block);
    const float* cells = values + block * n_features;
    // With no gap the ids can be written straight to their final place, without the per-cell test
    // of the other branch. `dense` needs no update here since such rows are complete.
    if (!any_missing(cells, rows * n_features, missing)) {
      const std::size_t base = ids.size();
      ids.resize(base + rows * n_features);
      T* dst = ids.data() + base;
      bin_block(search, cells, rows, n_features, dst);
      for (std::size_t k = 0; k < rows * n_features; ++k) largest = std::max<std::uint32_t>(largest, dst[k]);
      // With base 0 and 3 features, the rows end at 3, 6, 9 and so on.
      for (std::size_t r = 1; r <= rows; ++r) out.row_ends.push_back(base + r * n_features);
    } else {
      bin_block(search, cells, rows, n_features, slots.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const float* row = cells + r * n_features;
        const T* row_slots = slots.data() + r * n_features;
        std::size_t present = 0;
        for (std::size_t f = 0; f < n_features; ++f) {
          const float v = row[f];
          // The marker test is repeated on the original value, because the id in the slot does not
          // tell a missing cell from a present one.
          if (nan_marker ? std::isnan(v) : v == missing) continue;
          ids.push_back(row_slots[f]);
          largest = std::max<std::uint32_t>(largest, row_slots[f]);
          ++present;
        }
        out.row_ends.push_back(ids.size());
        dense = dense && present == n_features;
      }
    }
  }
  out.largest_bin = largest;
  out.dense = dense;
}

// The CSR counterpart of `bin_dense_rows`, with the same output. Ids stay in the stored order of
// the row, which need not be ascending by column.
template <class T>
void bin_sparse_rows(const DMatrix& matrix, const BinSearch& search, std::size_t start, std::size_t end,
                     std::vector<T>& ids, BinnedRows& out) {
  const std::size_t n_features = search.features.size();
  const CsrStorage& csr = *matrix.csr();
  ids.reserve(static_cast<std::size_t>(csr.indptr[end] - csr.indptr[start]));
  std::uint32_t largest = 0;
  bool dense = true;
  for (std::size_t r = start; r < end; ++r) {
    // Complete: the k-th present cell is feature k, for all n_features of them.
    std::size_t present = 0;
    // A dense index is later transposed by position alone, so a full row in another order must not
    // count as dense. Columns 0, 2, 1 of 3 features give three present cells, but column 2 arrives
    // when `present` is 1, which clears the flag.
    bool in_order = true;
    for (std::size_t k = csr.indptr[r], stop = csr.indptr[r + 1]; k < stop; ++k) {
      const std::size_t column = csr.indices[k];
      LORVANE_ENSURE(column < n_features, "stored column below the cut table's feature count");
      const float v = csr.values[k];
      if (matrix.is_missing(v)) continue;
      in_order = in_order && column == present;
      ++present;
      const std::uint32_t id = search.bin(column, v);
      ids.push_back(static_cast<T>(id));
      largest = std::max(largest, id);
    }
    out.row_ends.push_back(ids.size());
    dense = dense && in_order && present == n_features;
  }
  out.largest_bin = largest;
  out.dense = dense;
}

// `ids` is filled as a plain typed vector and wrapped in `BinIds` only at the end, so the inner
// loops work on a fixed id type.
template <class T>
BinnedRows bin_rows_as(const DMatrix& matrix, const BinSearch& search, std::size_t start, std::size_t end) {
  BinnedRows out;
  std::vector<T> ids;
  out.row_ends.reserve(end - start);
  if (matrix.is_dense()) {
    bin_dense_rows(matrix, search, start, end, ids, out);
  } else {
    bin_sparse_rows(matrix, search, start, end, ids, out);
  }
  out.bins = BinIds(std::move(ids));
  return out;
}

// Each task owns up to eight neighbouring features and scans all rows, skipping entries of other
// features. Tasks therefore write separate columns of `out` and need no locking. With 20 features,
// block 2 covers features 16 to 19. No id may equal the marker, or its slot would look empty.
template <class T>
std::vector<T> transpose_sparse_as(const std::vector<T>& ids, std::span<const std::uint64_t> row_ptr,
                                   std::size_t n_rows, std::size_t n_features,
                                   std::span<const std::uint32_t> features_of_bins, bool parallel,
                                   const Cancellation& cancel) {
  constexpr T marker = all_ones<T>();
  std::vector<T> out(checked_product("feature-major bins", {n_rows, n_features}), marker);
  const std::size_t blocks = parallel::chunk_count(n_features, kTransposeBlock);
  parallel::for_chunks(blocks, 1, parallel, cancel, [&](std::size_t block, std::size_t, std::size_t) {
    const std::size_t first = block * kTransposeBlock;
    const std::size_t last = std::min(first + kTransposeBlock, n_features);
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = row_ptr[r], stop = row_ptr[r + 1]; k < stop; ++k) {
        const T id = ids[k];
        // An id is global over all features, so the owner table is enough to recover the feature;
        // the column is not stored with the id.
        const std::size_t f = features_of_bins[id];
        if (f < first || f >= last) continue;
        T& slot = out[f * n_rows + r];
        if (slot == marker) slot = id;  // a row's first cell of a feature wins
      }
    }
  });
  return out;
}

// Rows per task of the row-major marked copy and of its transposition.
constexpr std::size_t kMarkChunkRows = 16384;

// The row-major marked copy of row-major ids (see `GHistIndex::marked_rows`),
// or nothing when a row names a feature twice. Rows in parallel chunks when
// `parallel` holds.
template <class T>
std::optional<std::vector<T>> mark_rows_as(const std::vector<T>& ids, std::span<const std::uint64_t> row_ptr,
                                           std::size_t n_rows, std::size_t n_features,
                                           std::span<const std::uint32_t> features_of_bins, bool parallel,
                                           const Cancellation& cancel) {
  constexpr T marker = all_ones<T>();
  std::vector<T> out(checked_product("marked rows", {n_rows, n_features}));
  // Set when any chunk meets a repeated feature. It guards no other data and is read only after
  // the parallel loop, so relaxed ordering is enough.
  std::atomic<bool> repeated{false};
  parallel::for_chunks(n_rows, kMarkChunkRows, parallel, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
    // Collected per chunk and published once at its end, so that threads do not write the shared
    // flag for every cell.
    bool twice = false;
    for (std::size_t r = begin; r < end; ++r) {
      T* slots = out.data() + r * n_features;
      std::fill_n(slots, n_features, marker);
      for (std::uint64_t k = row_ptr[r], stop = row_ptr[r + 1]; k < stop; ++k) {
        const T id = ids[k];
        const std::uint32_t f = features_of_bins[id];
        // The test must come before the store: a slot that is already filled means the row named
        // this feature earlier. The overwrite that follows does no harm, since the whole copy is
        // then dropped.
        twice = twice || slots[f] != marker;
        slots[f] = id;
      }
    }
    if (twice) repeated.store(true, std::memory_order_relaxed);
  });
  if (repeated.load(std::memory_order_relaxed)) return std::nullopt;
  return out;
}

// The feature-major copy of a row-major n_rows × n_features array, rows in
// parallel chunks: each chunk writes its own rows of every column.
template <class T>
std::vector<T> transpose_rows_as(const std::vector<T>& rows, std::size_t n_rows, std::size_t n_features,
                                 bool parallel, const Cancellation& cancel) {
  // Works for marked rows as well, because markers are moved like any other id.
  std::vector<T> out(rows.size());
  parallel::for_chunks(n_rows, kMarkChunkRows, parallel, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t f = 0; f < n_features; ++f) {
      T* column = out.data() + f * n_rows;
      const T* source = rows.data() + f;
      for (std::size_t r = begin; r < end; ++r) column[r] = source[r * n_features];
    }
  });
  return out;
}

// Concatenates the chunks' ids and writes their row offsets after row_ptr[0],
// chunk k starting at row k × chunk_rows.
template <class T>
std::vector<T> join_chunks(const std::vector<BinnedRows>& chunks, std::size_t chunk_rows, std::size_t total,
                           bool parallel, std::vector<std::uint64_t>& row_ptr, const Cancellation& cancel) {
  // Start of each chunk's ids in the joined array: chunks of 5, 3 and 4 ids start at 0, 5 and 8.
  // Knowing them beforehand lets the chunks be copied in parallel to separate ranges.
  std::vector<std::size_t> offsets(chunks.size());
  for (std::size_t k = 1; k < chunks.size(); ++k) offsets[k] = offsets[k - 1] + chunks[k - 1].bins.size();
  std::vector<T> ids(total);
  parallel::for_chunks(chunks.size(), 1, parallel, cancel, [&](std::size_t k, std::size_t, std::size_t) {
    const std::vector<std::uint64_t>& ends = chunks[k].row_ends;
    // Row i of chunk k is row k × chunk_rows + i, and its end belongs one place further in
    // `row_ptr`. This holds only if every chunk but the last has exactly `chunk_rows` rows.
    std::uint64_t* out = row_ptr.data() + 1 + k * chunk_rows;
    for (std::size_t i = 0; i < ends.size(); ++i) out[i] = ends[i] + offsets[k];
    const std::vector<T>& part = chunks[k].bins.as<T>();
    std::copy(part.begin(), part.end(), ids.begin() + static_cast<std::ptrdiff_t>(offsets[k]));
  });
  return ids;
}

}  // namespace

// `width` must be wide enough for every id of the cut table, as ids are cast to it; `from_dmatrix`
// derives it from the number of bins.
BinnedRows bin_rows(const DMatrix& matrix, const BinSearch& search, std::size_t start, std::size_t end,
                    BinWidth width) {
  return width == BinWidth::Narrow ? bin_rows_as<std::uint16_t>(matrix, search, start, end)
                                   : bin_rows_as<std::uint32_t>(matrix, search, start, end);
}

// Inverts the cut offsets into a table from bin id to feature. Offsets 0, 3, 5 give the owners 0,
// 0, 0, 1, 1; a feature without bins owns no entry.
std::vector<std::uint32_t> bin_features(const HistCuts& cuts) {
  const std::size_t n_bins = cuts.values.size();
  std::vector<std::uint32_t> owner(n_bins, 0);
  LORVANE_ENSURE(cuts.ptrs.size() == cuts.n_features + 1, "cut table shape");
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    const std::size_t lo = cuts.ptrs[f];
    const std::size_t hi = cuts.ptrs[f + 1];
    LORVANE_ENSURE(lo <= hi && hi <= n_bins, "cut offsets within the cut values");
    std::fill(owner.begin() + lo, owner.begin() + hi, static_cast<std::uint32_t>(f));
  }
  return owner;
}

// The result keeps the id width of `bins`, with absent cells marked by that type's largest value.
// Where a row repeats a feature, its first entry is kept.
BinIds transpose_sparse(const BinIds& bins, std::span<const std::uint64_t> row_ptr, std::size_t n_rows,
                        std::size_t n_features, std::span<const std::uint32_t> features_of_bins, bool parallel,
                        const Cancellation& cancel) {
  return bins.visit([&](const auto& ids) {
    return BinIds(transpose_sparse_as(ids, row_ptr, n_rows, n_features, features_of_bins, parallel, cancel));
  });
}

// The order of steps matters: the rows are binned, the chunks checked and joined, and only then
// are the lone-bin flags and the optional copies derived, since these read the joined ids and
// offsets. A requested `cancel` is seen between chunks and between the later steps.
GHistIndex GHistIndex::from_dmatrix(const DMatrix& matrix, HistCuts cuts, const Cancellation& cancel) {
  GHistIndex index;
  index.cuts = std::move(cuts);
  index.n_rows = matrix.n_rows();
  index.n_features = index.cuts.n_features;
  const std::size_t n_rows = index.n_rows;
  const std::size_t n_features = index.n_features;
  const std::size_t n_bins = index.cuts.values.size();
  const BinWidth width = n_bins <= kNarrowBins ? BinWidth::Narrow : BinWidth::Wide;
  LORVANE_ENSURE(!matrix.is_dense() || matrix.n_cols() == n_features,
                 "the dense row stride equals the cut table's feature count");

  const std::size_t threads = static_cast<std::size_t>(std::max(parallel::max_threads(), 1));
  std::size_t cells = 0;
  // A product too large for `std::size_t` counts as a large matrix here, and further down it rules
  // out the marked copies, whose size would be that product.
  const bool cells_overflow = __builtin_mul_overflow(n_rows, n_features, &cells);
  const bool parallel = threads >= 2 && (cells_overflow || cells >= kParallelCells);

  // Bin the rows in chunks. The chunk length follows the thread count, but the
  // chunks are joined in row order, so the index does not.
  std::vector<BinnedRows> chunks;
  std::size_t chunk_rows = std::max<std::size_t>(n_rows, 1);
  {
    const BinSearch search = BinSearch::build(index.cuts);
    // Rows that keep a chunk near 2^20 cells: 100 features allow 10,485 rows, while 2,000 features
    // would allow 524 and are raised to 1,024. With 8 threads and 100,000 rows of 100 features, an
    // even share of 12,500 rows is cut to 10,485.
    const std::size_t bounded = std::max(kChunkCells / std::max<std::size_t>(n_features, 1), kMinChunkRows);
    if (parallel) chunk_rows = std::max((n_rows + threads - 1) / threads, kMinChunkRows);
    chunk_rows = std::min(chunk_rows, bounded);
    if (n_rows == 0) {
      // An empty matrix still yields one empty chunk, so that the index gets ids of the right
      // width through the single-chunk path below.
      chunks.push_back(bin_rows(matrix, search, 0, 0, width));
    } else {
      chunks.resize(parallel::chunk_count(n_rows, chunk_rows));
      parallel::for_chunks(n_rows, chunk_rows, parallel, cancel,
                           [&](std::size_t k, std::size_t begin, std::size_t end) {
                             // Each task assigns only its own element of the presized vector, so
                             // the chunks need no lock and land in row order whichever finishes
                             // first.
                             chunks[k] = bin_rows(matrix, search, begin, end, width);
                           });
    }
  }

  std::size_t total = 0;
  std::uint32_t largest = 0;
  bool dense = true;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    LORVANE_ENSURE(chunks[k].bins.width() == width, "concatenated chunks share the index width");
    total += chunks[k].bins.size();
    largest = std::max(largest, chunks[k].largest_bin);
    dense = dense && chunks[k].dense;
  }
  // Later steps use ids as positions in tables of `n_bins` entries, so they are checked once here.
  // With no ids `largest` is 0, which would fail the comparison for a table without bins, hence
  // the first condition.
  LORVANE_ENSURE(total == 0 || largest < n_bins,
                 format("binned index {} is outside the {} histogram bins", largest, n_bins));
  index.dense = dense;

  // Join the chunks: row offsets shifted by the ids of earlier chunks.
  index.row_ptr.resize(checked_sum("row offsets", n_rows, 1));
  index.row_ptr[0] = 0;
  // A single chunk already has offsets counted from row 0, so its ids can be moved instead of
  // copied.
  if (chunks.size() == 1) {
    std::copy(chunks[0].row_ends.begin(), chunks[0].row_ends.end(), index.row_ptr.begin() + 1);
    index.bins = std::move(chunks[0].bins);
  } else if (width == BinWidth::Narrow) {
    index.bins = BinIds(join_chunks<std::uint16_t>(chunks, chunk_rows, total, parallel, index.row_ptr, cancel));
  } else {
    index.bins = BinIds(join_chunks<std::uint32_t>(chunks, chunk_rows, total, parallel, index.row_ptr, cancel));
  }
  // Releases the per-chunk ids before the further copies are allocated, which keeps peak memory
  // down.
  chunks.clear();
  cancel.check();
  // A dense index has no missing cell, so the flags stay unset for it.
  if (!dense) index.lone_bin_with_missing = lone_bins_with_missing(index, parallel, cancel);

  // Every row holds feature k at place k, so the ids form a plain n_rows × n_features array and
  // can be transposed by position. No marker is needed, so this also works when all 65,536 narrow
  // ids are in use.
  if (dense) {
    index.feature_major = FeatureMajorBins{
        FeatureMajorBins::Kind::Full, index.bins.visit([&](const auto& ids) {
          using Id = typename std::decay_t<decltype(ids)>::value_type;
          return BinIds(transpose_dense<Id>(ids, n_rows, n_features, cancel));
        })};
    return index;
  }
  // At least half of the cells present (a row may repeat a column, so the ids
  // can outnumber the cells).
  const bool half_full = !cells_overflow && (total >= cells || cells - total <= total);
  // For 1,600 cells up to 100 may be missing, as 100 × 16 = 1,600. More ids than cells prove a
  // repeated column, so the marked rows are not tried.
  const bool nearly_full = !cells_overflow && total <= cells && (cells - total) * kMarkedRowsShare <= cells;
  // Without a feature-major copy the index is still complete; `feature_columns` then reads the
  // row-wise ids instead.
  if (!half_full || (width == BinWidth::Narrow && n_bins > kNarrowMarkedBins)) return index;
  const bool parallel_copies = threads >= 2 && cells >= kParallelCells;
  const std::vector<std::uint32_t> features_of_bins = bin_features(index.cuts);
  if (nearly_full) {
    index.bins.visit([&](const auto& ids) {
      auto marked = mark_rows_as(ids, index.row_ptr, n_rows, n_features, features_of_bins, parallel_copies, cancel);
      // A repeated feature leaves `feature_major` unset, and the slower `transpose_sparse` below,
      // which copes with repeats, takes over.
      if (!marked) return;
      index.feature_major = FeatureMajorBins{
          FeatureMajorBins::Kind::Marked, BinIds(transpose_rows_as(*marked, n_rows, n_features, parallel_copies, cancel))};
      // Moved only after the transposition above has read it.
      index.marked_rows = BinIds(std::move(*marked));
    });
  }
  if (!index.feature_major) {
    index.feature_major = FeatureMajorBins{
        FeatureMajorBins::Kind::Marked,
        transpose_sparse(index.bins, index.row_ptr, n_rows, n_features, features_of_bins, parallel_copies, cancel)};
  }
  return index;
}

// Flags each numeric feature that has exactly one bin and is absent from at least one row. The
// result is empty when no feature qualifies for watching, otherwise it has one entry per feature.
// It needs `cuts`, `n_rows`, `bins` and `row_ptr` of the index to be filled in.
std::vector<bool> lone_bins_with_missing(const GHistIndex& index, bool parallel, const Cancellation& cancel) {
  const HistCuts& cuts = index.cuts;
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // The watched features' bins, numbered in feature order.
  std::vector<std::uint32_t> watched;
  std::vector<std::uint32_t> slot_of_bin;
  for (std::uint32_t f = 0; f < cuts.n_features; ++f) {
    if (cuts.ptrs[f + 1] - cuts.ptrs[f] != 1 || (f < cuts.categorical.size() && cuts.categorical[f] != 0)) continue;
    // Allocated at the first watched feature, so that a table without any costs no memory per bin.
    if (slot_of_bin.empty()) slot_of_bin.assign(cuts.total_bins(), kNone);
    slot_of_bin[cuts.ptrs[f]] = static_cast<std::uint32_t>(watched.size());
    watched.push_back(f);
  }
  if (watched.empty()) return {};
  // Rows holding each watched feature, counted in chunks of rows and summed
  // (exactly, in any order) once per task's range of chunks, so that memory
  // grows with the threads, not the rows. A row may repeat a column: it
  // counts once.
  constexpr std::size_t kRowsGrain = std::size_t{1} << 16;
  const std::size_t n_rows = index.n_rows;
  std::vector<std::uint64_t> held(watched.size(), 0);
  std::mutex held_lock;
  parallel::for_ranges(parallel::chunk_count(n_rows, kRowsGrain), parallel, [&](std::size_t first, std::size_t end) {
    std::vector<std::uint64_t> rows(watched.size(), 0);
    // Starts at a value that no row number reaches, so that row 0 is not mistaken for one already
    // counted.
    std::vector<std::uint64_t> last_row(watched.size(), std::numeric_limits<std::uint64_t>::max());
    index.bins.visit([&](const auto& ids) {
      for (std::size_t chunk = first; chunk < end; ++chunk) {
        cancel.check();
        for (std::size_t r = chunk * kRowsGrain, stop_row = std::min(n_rows, r + kRowsGrain); r < stop_row; ++r) {
          for (std::uint64_t k = index.row_ptr[r], stop = index.row_ptr[r + 1]; k < stop; ++k) {
            const std::uint32_t slot = slot_of_bin[ids[k]];
            // Entries of unwatched features are skipped, as is a second entry of the same feature
            // in the same row. Since each row belongs to one chunk, and so to one task, `last_row`
            // can be private to the task.
            if (slot == kNone || last_row[slot] == r) continue;
            last_row[slot] = r;
            ++rows[slot];
          }
        }
      }
    });
    // The lock is taken once per range, after its counting is finished, so it does not slow the
    // row loop.
    const std::lock_guard lock(held_lock);
    for (std::size_t slot = 0; slot < watched.size(); ++slot) held[slot] += rows[slot];
  });
  std::vector<bool> flags(cuts.n_features, false);
  // A feature held by 998 of 1,000 rows is flagged; one held by all 1,000 is not.
  for (std::size_t slot = 0; slot < watched.size(); ++slot) flags[watched[slot]] = held[slot] < n_rows;
  return flags;
}

// Returns one column per feature with a bin number for each row, counted from the feature's own
// first bin: if a feature's bins start at 3, id 4 becomes 1. Missing cells become `kMissingLocal`.
std::vector<std::vector<std::uint32_t>> GHistIndex::feature_columns() const {
  // Called for its overflow check alone; the product itself is not used.
  checked_product("feature columns", {n_rows, n_features});
  LORVANE_ENSURE(cuts.ptrs.size() == n_features + 1, "cut table shape");
  std::vector<std::vector<std::uint32_t>> columns(n_features);
  // The feature-major copy has each column in one piece, so features can be converted in parallel,
  // each task writing its own column.
  if (feature_major) {
    const bool marked = feature_major->kind == FeatureMajorBins::Kind::Marked;
    parallel::for_each_index(n_features, 1, true, [&](std::size_t f) {
      const std::uint32_t first = cuts.ptrs[f];
      std::vector<std::uint32_t>& column = columns[f];
      column.resize(n_rows);
      feature_major->bins.visit([&](const auto& ids) {
        using Id = typename std::decay_t<decltype(ids)>::value_type;
        const Id* slots = ids.data() + f * n_rows;
        if (marked) {
          // The marker is tested before subtracting, because it is no bin id and depends on the
          // stored width: 65,535 in a 16-bit copy turns into the 32-bit marker.
          for (std::size_t r = 0; r < n_rows; ++r)
            column[r] = slots[r] == all_ones<Id>() ? kMissingLocal : static_cast<std::uint32_t>(slots[r]) - first;
        } else {
          for (std::size_t r = 0; r < n_rows; ++r) column[r] = static_cast<std::uint32_t>(slots[r]) - first;
        }
      });
    });
    return columns;
  }
  // Without that copy the columns are filled from the row-wise ids. All slots start as missing, so
  // only present cells need a write.
  const std::vector<std::uint32_t> features_of_bins = bin_features(cuts);
  for (std::vector<std::uint32_t>& column : columns) column.assign(n_rows, kMissingLocal);
  bins.visit([&](const auto& ids) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = row_ptr[r], stop = row_ptr[r + 1]; k < stop; ++k) {
        const std::uint32_t id = ids[k];
        const std::uint32_t f = features_of_bins[id];
        std::uint32_t& slot = columns[f][r];
        // The first entry of a feature in a row is kept, as in `transpose_sparse_as`, so both
        // paths give the same column for rows that repeat one.
        if (slot == kMissingLocal) slot = id - cuts.ptrs[f];
      }
    }
  });
  return columns;
}

}  // namespace lorvane::data
