#include "tree/builder/partition.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "error.h"
#include "parallel.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder {

namespace {

[[noreturn]] void row_beyond_index() { panic("row id beyond the binned index"); }

// Where the rows of one feature's bins go, as a function of a global bin id
// known to lie in the feature's range.
struct BelowLimit {
  std::uint32_t limit;  // ids below it go left: b + 1 under `Bin`(b), 0 under `MissingOnly`
  bool operator()(std::uint32_t id) const { return id < limit; }
};

struct InTable {
  const std::uint8_t* table;  // one byte per bin of the feature: 1 sends the bin's rows left
  std::uint32_t first;
  bool operator()(std::uint32_t id) const { return table[id - first] != 0; }
};

// Routes through a column of the `Full` feature-major copy: no missing cells.
template <class Id, class Decide>
struct FullColumn {
  const Id* column;
  std::size_t n_rows;
  Decide decide;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    return decide(static_cast<std::uint32_t>(column[row]));
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(column + row);
  }
};

// Routes through a column of the `Marked` copy, whose missing cells hold all
// ones (never a real id, so outside every feature's range).
template <class Id, class Decide>
struct MarkedColumn {
  const Id* column;
  std::size_t n_rows;
  std::uint32_t first;
  std::uint32_t width;  // bins of the feature
  bool default_left;
  Decide decide;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    const auto id = static_cast<std::uint32_t>(column[row]);
    return id - first < width ? decide(id) : default_left;
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(column + row);
  }
};

// Categorical routing through a `Marked` column: one byte per bin of the
// feature and a last one for the rows without a bin, which every id outside
// the feature's range (the marker) reaches.
template <class Id>
struct MarkedCategoryColumn {
  const Id* column;
  std::size_t n_rows;
  const std::uint8_t* sides;  // width + 1 entries: 1 sends the rows left
  std::uint32_t first;
  std::uint32_t width;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    const std::uint32_t local = static_cast<std::uint32_t>(column[row]) - first;
    return sides[std::min(local, width)] != 0;
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(column + row);
  }
};

// Numeric routing through a `Marked` column without a range test: the marker
// is above every limit.
template <class Id>
struct MarkedNumericColumn {
  const Id* column;
  std::size_t n_rows;
  std::uint32_t limit;
  std::uint32_t marker;
  bool default_left;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    const auto id = static_cast<std::uint32_t>(column[row]);
    return (id < limit) | ((id == marker) & default_left);
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(column + row);
  }
};

// Routes through the row-major entries: the row's first id in the feature's
// range, or missing when it has none.
template <class Id, class Decide>
struct RowMajor {
  const Id* bins;
  const std::uint64_t* row_ptr;
  std::size_t n_rows;
  std::uint32_t first;
  std::uint32_t width;
  bool default_left;
  Decide decide;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    for (std::uint64_t k = row_ptr[row], end = row_ptr[row + 1]; k < end; ++k) {
      const auto id = static_cast<std::uint32_t>(bins[k]);
      if (id - first < width) return decide(id);
    }
    return default_left;
  }
};

// Row-major entries of a dense index: row r's id of feature f sits at
// r × n_features + f.
template <class Id, class Decide>
struct DenseRowMajor {
  const Id* bins;
  std::size_t n_rows;
  std::size_t n_features;
  std::uint32_t feature;
  Decide decide;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    return decide(static_cast<std::uint32_t>(bins[static_cast<std::size_t>(row) * n_features + feature]));
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(bins + static_cast<std::size_t>(row) * n_features + feature);
  }
};

// Routes through one feature's column of a sparse index: a cursor steps along
// the column's rows (ascending) as the routed rows ascend, so an ascending
// list costs one pass over both. A row below the one before it sends the
// cursor back by bisection, so any order routes correctly. Each copy of the
// route keeps a cursor of its own, placed by bisection at its first row.
template <class Decide>
struct ColumnCursor {
  const std::uint32_t* rows;    // the column's rows, ascending
  const std::uint16_t* local;   // each one's first id of the feature, less the feature's first id
  std::size_t count;
  std::size_t n_rows;
  std::uint32_t first;
  bool default_left;
  Decide decide;
  mutable std::size_t at = 0;
  mutable std::uint32_t previous = 0;
  mutable bool placed = false;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    if (!placed || row < previous) {
      at = static_cast<std::size_t>(std::lower_bound(rows, rows + count, row) - rows);
      placed = true;
    }
    previous = row;
    while (at < count && rows[at] < row) ++at;
    return at < count && rows[at] == row ? decide(first + local[at]) : default_left;
  }
};

// Routes through a side table: one byte per index row, 1 for left.
struct SideTable {
  const std::uint8_t* side;
  std::size_t n_rows;
  bool operator()(std::uint32_t row) const {
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    return side[row] != 0;
  }
  void prefetch(std::uint32_t row) const {
    if (row < n_rows) __builtin_prefetch(side + row);
  }
};

struct Counts {
  std::size_t left = 0;
  std::size_t right = 0;
};

// Rows ahead of the one being routed whose cells are fetched early: a node's
// rows ascend but skip through the column, so each row's cell is a cache line
// of its own once the node is small against the index.
constexpr std::size_t kPrefetchAhead = 32;

// Routes that read one cell per row say where it lies, so that the pass can
// fetch it ahead.
template <class Route>
concept PrefetchingRoute = requires(const Route& route, std::uint32_t row) { route.prefetch(row); };

// One pass over `in`: every row is written to both sides and only the chosen
// side's count advances, so the loop does not branch on the decision. `left`
// may be `in` itself (it is never written ahead of the row being read). The
// route is copied so that its fields stay in registers: the stores could
// otherwise alias them, and every row would reload them.
template <class Route>
Counts one_pass(const std::uint32_t* in, std::size_t n, std::uint32_t* left, std::uint32_t* right,
                const Route& shared_route) {
  const Route route = shared_route;
  std::size_t n_left = 0;
  std::size_t n_right = 0;
  std::size_t i = 0;
  if constexpr (PrefetchingRoute<Route>) {
    for (; i + kPrefetchAhead < n; ++i) {
      route.prefetch(in[i + kPrefetchAhead]);
      const std::uint32_t row = in[i];
      const bool goes_left = route(row);
      left[n_left] = row;
      right[n_right] = row;
      n_left += static_cast<std::size_t>(goes_left);
      n_right += static_cast<std::size_t>(!goes_left);
    }
  }
  for (; i < n; ++i) {
    const std::uint32_t row = in[i];
    const bool goes_left = route(row);
    left[n_left] = row;
    right[n_right] = row;
    n_left += static_cast<std::size_t>(goes_left);
    n_right += static_cast<std::size_t>(!goes_left);
  }
  return {n_left, n_right};
}

// Truncates a list to its first `size` entries, moving it into an exact buffer
// when it would otherwise keep more than twice the room it needs, so that
// deep trees do not hold their ancestors' buffers.
void truncate(RowList& list, std::size_t size) {
  if (size < list.size() / 2) {
    list = RowList(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(size));
  } else {
    list.resize(size);
  }
}

// Scratch lists from this many row ids come from the pool, when there is one:
// fresh ones of that size are pages the kernel clears on first touch.
constexpr std::size_t kPooledScratchRows = 16384;

// Scratch for row ids, written before it is read: from the pool for large
// lists, given back at the end of the scope; otherwise never cleared.
class RowScratch {
 public:
  RowScratch(HistogramPool* pool, std::size_t n) {
    if (pool != nullptr && n >= kPooledScratchRows) {
      pool_ = pool;
      kept_ = pool->take_rows(n);
      data_ = kept_.data();
    } else {
      owned_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
      data_ = owned_.get();
    }
  }
  ~RowScratch() {
    if (pool_ != nullptr) pool_->give_rows(std::move(kept_));
  }
  RowScratch(const RowScratch&) = delete;
  RowScratch& operator=(const RowScratch&) = delete;

  std::uint32_t* data() const { return data_; }

 private:
  HistogramPool* pool_ = nullptr;
  std::vector<std::uint32_t> kept_;
  std::unique_ptr<std::uint32_t[]> owned_;
  std::uint32_t* data_ = nullptr;
};

// Chunks of the parallel partition copied to their places by one task.
constexpr std::size_t kJoinChunks = 4;

template <class Route>
PartitionedRows run(RowList rows, const Route& route, HistogramPool* pool) {
  const std::size_t n = rows.size();
  if (n < kParallelPartitionRows || parallel::max_threads() < 2) {
    // The left side in place; the right one in scratch, then in a list of
    // its exact size.
    const RowScratch scratch(pool, n);
    const Counts counts = one_pass(rows.data(), n, rows.data(), scratch.data(), route);
    RowList right(scratch.data(), scratch.data() + counts.right);
    truncate(rows, counts.left);
    return {std::move(rows), std::move(right)};
  }
  // Fixed chunks, each partitioned on its own into the same positions of two
  // scratch halves, then copied to their places in chunk order, in parallel:
  // the larger side into the parent's buffer, the smaller one into a new list.
  const RowScratch scratch(pool, 2 * n);
  std::uint32_t* const lefts = scratch.data();
  std::uint32_t* const rights = scratch.data() + n;
  const std::vector<Counts> counts =
      parallel::map_chunks(n, kPartitionChunkRows, true, [&](std::size_t begin, std::size_t end) {
        return one_pass(rows.data() + begin, end - begin, lefts + begin, rights + begin, route);
      });
  // Where each chunk's sides start in the joined lists.
  std::vector<Counts> starts(counts.size());
  Counts total;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    starts[k] = total;
    total.left += counts[k].left;
    total.right += counts[k].right;
  }
  const bool left_in_place = total.left >= total.right;
  RowList fresh(left_in_place ? total.right : total.left);
  std::uint32_t* const left_out = left_in_place ? rows.data() : fresh.data();
  std::uint32_t* const right_out = left_in_place ? fresh.data() : rows.data();
  parallel::for_chunks(counts.size(), kJoinChunks, true, [&](std::size_t, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const std::size_t begin = k * kPartitionChunkRows;
      if (counts[k].left != 0) {
        std::memcpy(left_out + starts[k].left, lefts + begin, counts[k].left * sizeof(std::uint32_t));
      }
      if (counts[k].right != 0) {
        std::memcpy(right_out + starts[k].right, rights + begin, counts[k].right * sizeof(std::uint32_t));
      }
    }
  });
  if (left_in_place) {
    truncate(rows, total.left);
    return {std::move(rows), std::move(fresh)};
  }
  truncate(rows, total.right);
  return {std::move(fresh), std::move(rows)};
}

struct FeatureRange {
  std::uint32_t first;
  std::uint32_t end;
};

FeatureRange feature_range(const data::GHistIndex& index, std::uint32_t feature) {
  const std::vector<std::uint32_t>& ptrs = index.cuts.ptrs;
  LORVANE_ENSURE(static_cast<std::size_t>(feature) + 1 < ptrs.size(), "split feature beyond the cut offsets");
  return {ptrs[feature], ptrs[feature + 1]};
}

// A node of sparse rows holding at least this many rows, and at least one in
// `kColumnRouteShare` of the index rows, is routed through a side table made
// from the feature's column: filling the table costs a pass over the index
// rows' bytes and the feature's cells, against the row walk's pass over every
// cell of the node's rows.
constexpr std::size_t kColumnRouteRows = 4096;
constexpr std::size_t kColumnRouteShare = 16;

// A smaller node of sparse rows may step along the feature's column instead
// when the index holds at least this many rows: the columns cost a pass over
// the cells once per index, and below this the row walk is cheap enough.
constexpr std::size_t kColumnCursorIndexRows = 4096;

// Every index row's side under `decide`: the rows holding a cell of the
// feature by their first id of it, the others by `default_left`, as the row
// walk routes them.
template <class Decide>
std::vector<std::uint8_t> side_table(const data::SparseColumns& columns, std::size_t n_rows, std::uint32_t feature,
                                     std::uint32_t first, bool default_left, const Decide& decide) {
  LORVANE_ENSURE(static_cast<std::size_t>(feature) + 1 < columns.ptr.size(), "split feature beyond the columns");
  std::vector<std::uint8_t> side(n_rows, static_cast<std::uint8_t>(default_left));
  for (std::uint64_t k = columns.ptr[feature], end = columns.ptr[feature + 1]; k < end; ++k) {
    const std::uint32_t row = columns.rows[k];
    if (row >= n_rows) [[unlikely]] row_beyond_index();
    side[row] = static_cast<std::uint8_t>(decide(first + columns.local[k]));
  }
  return side;
}

// Routes with `decide` on the bin a row has for the feature, choosing the
// layout once.
template <class Decide>
PartitionedRows route_by_layout(const data::GHistIndex& index, RowList rows, std::uint32_t feature,
                                bool default_left, const Decide& decide, HistogramPool* pool) {
  const FeatureRange range = feature_range(index, feature);
  const std::uint32_t width = range.end - range.first;
  const std::size_t n_rows = index.n_rows;
  if (index.feature_major) {
    const data::FeatureMajorBins& copy = *index.feature_major;
    return copy.bins.visit([&](const auto& ids) {
      using Id = typename std::decay_t<decltype(ids)>::value_type;
      LORVANE_ENSURE((static_cast<std::size_t>(feature) + 1) * n_rows <= ids.size(),
                     "feature column outside the feature-major copy");
      const Id* column = ids.data() + static_cast<std::size_t>(feature) * n_rows;
      if (copy.kind == data::FeatureMajorBins::Kind::Full) {
        return run(std::move(rows), FullColumn<Id, Decide>{column, n_rows, decide}, pool);
      }
      return run(std::move(rows), MarkedColumn<Id, Decide>{column, n_rows, range.first, width, default_left, decide},
                 pool);
    });
  }
  LORVANE_ENSURE(index.row_ptr.size() == n_rows + 1, "row offsets do not match the binned index's rows");
  return index.bins.visit([&](const auto& ids) {
    using Id = typename std::decay_t<decltype(ids)>::value_type;
    if (index.dense) {
      LORVANE_ENSURE(n_rows * index.n_features <= ids.size() && feature < index.n_features,
                     "dense rows outside the binned index");
      return run(std::move(rows), DenseRowMajor<Id, Decide>{ids.data(), n_rows, index.n_features, feature, decide},
                 pool);
    }
    if (rows.size() >= kColumnRouteRows && rows.size() * kColumnRouteShare >= n_rows) {
      if (const data::SparseColumns* columns = data::sparse_columns(index)) {
        const std::vector<std::uint8_t> side = side_table(*columns, n_rows, feature, range.first, default_left, decide);
        return run(std::move(rows), SideTable{side.data(), n_rows}, pool);
      }
    }
    if (n_rows >= kColumnCursorIndexRows) {
      if (const data::SparseColumns* columns = data::sparse_columns(index)) {
        LORVANE_ENSURE(static_cast<std::size_t>(feature) + 1 < columns->ptr.size() &&
                           columns->ptr[feature + 1] <= columns->rows.size(),
                       "split feature beyond the columns");
        const std::uint64_t begin = columns->ptr[feature];
        const std::size_t count = columns->ptr[feature + 1] - begin;
        // The row walk reads about every cell of a row that lacks the
        // feature; the cursor reads one cell of the column per step.
        const std::size_t cells_per_row = index.row_ptr.back() / n_rows;
        if (count <= rows.size() * (cells_per_row / 2)) {
          const ColumnCursor<Decide> route{columns->rows.data() + begin, columns->local.data() + begin, count, n_rows,
                                           range.first, default_left, decide};
          return run(std::move(rows), route, pool);
        }
      }
    }
    const RowMajor<Id, Decide> route{ids.data(), index.row_ptr.data(), n_rows, range.first, width, default_left, decide};
    return run(std::move(rows), route, pool);
  });
}

PartitionedRows partition_numeric(const data::GHistIndex& index, RowList rows, const Threshold& threshold,
                                  std::uint32_t feature, bool default_left, HistogramPool* pool) {
  LORVANE_ENSURE(threshold.kind != Threshold::Kind::Value, "a value threshold cannot route binned rows");
  const FeatureRange range = feature_range(index, feature);
  std::uint32_t limit = 0;
  if (threshold.kind == Threshold::Kind::Bin) {
    LORVANE_ENSURE(threshold.bin >= range.first && threshold.bin < range.end, "split bin outside its feature's bins");
    limit = static_cast<std::uint32_t>(threshold.bin) + 1;
  }
  if (index.feature_major) {
    const data::FeatureMajorBins& copy = *index.feature_major;
    if (copy.kind == data::FeatureMajorBins::Kind::Full && limit == 0) {
      // No row lacks a bin and none with a bin goes left.
      return {RowList{}, std::move(rows)};
    }
    if (copy.kind == data::FeatureMajorBins::Kind::Marked) {
      const std::size_t n_rows = index.n_rows;
      return copy.bins.visit([&](const auto& ids) {
        using Id = typename std::decay_t<decltype(ids)>::value_type;
        LORVANE_ENSURE((static_cast<std::size_t>(feature) + 1) * n_rows <= ids.size(),
                       "feature column outside the feature-major copy");
        const Id* column = ids.data() + static_cast<std::size_t>(feature) * n_rows;
        return run(std::move(rows), MarkedNumericColumn<Id>{column, n_rows, limit, copy.bins.marker(), default_left},
                   pool);
      });
    }
  }
  return route_by_layout(index, std::move(rows), feature, default_left, BelowLimit{limit}, pool);
}

// One byte per bin of `feature`: 1 where the bin holds one of `categories`
// (any order, repeats harmless), so that its rows go left.
std::vector<std::uint8_t> category_table(const data::GHistIndex& index, std::uint32_t feature,
                                         std::span<const std::uint32_t> categories) {
  const FeatureRange range = feature_range(index, feature);
  LORVANE_ENSURE(range.end <= index.cuts.values.size(), "feature bins beyond the cut values");
  const std::span<const float> values(index.cuts.values.data() + range.first, range.end - range.first);
  std::vector<std::uint8_t> table(values.size(), 0);
  if (std::is_sorted(categories.begin(), categories.end())) {
    // Sorted, as split rules hold them: one merge of the two ascending id
    // sequences marks the same bins as a search per category.
    auto listed = categories.begin();
    for (std::size_t b = 0; b < values.size() && listed != categories.end(); ++b) {
      const std::uint32_t id = category_id(values[b]);
      while (listed != categories.end() && *listed < id) ++listed;
      table[b] = static_cast<std::uint8_t>(listed != categories.end() && *listed == id);
    }
    return table;
  }
  for (const std::uint32_t category : categories) {
    // The cut values of a categorical feature ascend, and so do their ids.
    auto at = std::lower_bound(values.begin(), values.end(), category,
                               [](float value, std::uint32_t c) { return category_id(value) < c; });
    for (; at != values.end() && category_id(*at) == category; ++at) {
      table[static_cast<std::size_t>(at - values.begin())] = 1;
    }
  }
  return table;
}

// Histograms of at least this many bins are subtracted in parallel chunks.
constexpr std::size_t kParallelSubtractBins = 65536;
constexpr std::size_t kSubtractChunkBins = 16384;

// parent -= child, bin by bin.
void subtract_all(std::span<const GradStats> child, std::span<GradStats> parent) {
  const std::size_t n = parent.size();
  parallel::for_chunks(n, kSubtractChunkBins, n >= kParallelSubtractBins,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         GradStats* out = parent.data();
                         const GradStats* in = child.data();
                         for (std::size_t i = begin; i < end; ++i) out[i] -= in[i];
                       });
}

// parent -= child over only the bins that the child's rows name in the
// row-major entries, when they are few against the histogram's width. Every
// other bin of the child was never added to and holds +0.0 sums, and x - (+0.0)
// is x bit for bit, so the result is the full pass's. Returns the named bins'
// marks, or nothing, leaving `parent` untouched, when the entries are too many
// for this to pay.
std::vector<std::uint64_t> subtract_by_entries(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                               std::span<const GradStats> child, std::span<GradStats> parent) {
  const std::size_t n = parent.size();
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  // Each named bin costs a scattered access; a streamed bin costs far less.
  const std::size_t budget = n / 8;
  if (offsets.size() != index.n_rows + 1 || rows.size() >= budget) return {};
  std::size_t entries = 0;
  for (const std::uint32_t row : rows) {
    if (row >= index.n_rows) row_beyond_index();
    entries += offsets[row + 1] - offsets[row];
    if (entries >= budget) return {};
  }
  std::vector<std::uint64_t> done((n + 63) / 64, 0);
  index.bins.visit([&](const auto& ids) {
    LORVANE_ENSURE(offsets.back() <= ids.size(), "row offsets beyond the binned index");
    for (const std::uint32_t row : rows) {
      for (std::uint64_t p = offsets[row], end = offsets[row + 1]; p < end; ++p) {
        const auto id = static_cast<std::size_t>(ids[p]);
        LORVANE_ENSURE(id < n, "bin id beyond the histogram");
        std::uint64_t& word = done[id / 64];
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        parent[id] -= child[id];
      }
    }
  });
  return done;
}

}  // namespace

PartitionedRows partition_rows(const data::GHistIndex& index, RowList rows, const SplitRule& rule,
                               std::uint32_t feature, bool default_left, HistogramPool* pool) {
  if (rule.is_categorical()) {
    return partition_categorical(index, std::move(rows), feature, default_left, rule.categories(), pool);
  }
  return partition_numeric(index, std::move(rows), rule.threshold(), feature, default_left, pool);
}

PartitionedRows partition_categorical(const data::GHistIndex& index, RowList rows, std::uint32_t feature,
                                      bool default_left, std::span<const std::uint32_t> categories,
                                      HistogramPool* pool) {
  std::vector<std::uint8_t> table = category_table(index, feature, categories);
  const FeatureRange range = feature_range(index, feature);
  if (index.feature_major && index.feature_major->kind == data::FeatureMajorBins::Kind::Marked) {
    const std::size_t n_rows = index.n_rows;
    const auto width = static_cast<std::uint32_t>(table.size());
    table.push_back(static_cast<std::uint8_t>(default_left));
    return index.feature_major->bins.visit([&](const auto& ids) {
      using Id = typename std::decay_t<decltype(ids)>::value_type;
      LORVANE_ENSURE((static_cast<std::size_t>(feature) + 1) * n_rows <= ids.size(),
                     "feature column outside the feature-major copy");
      const Id* column = ids.data() + static_cast<std::size_t>(feature) * n_rows;
      return run(std::move(rows), MarkedCategoryColumn<Id>{column, n_rows, table.data(), range.first, width}, pool);
    });
  }
  return route_by_layout(index, std::move(rows), feature, default_left, InTable{table.data(), range.first}, pool);
}

ChildHistograms child_histograms(const hist::HistogramBackend& backend, const data::GHistIndex& index,
                                 std::span<const objective::GradPair> gpairs, std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows, std::vector<GradStats> parent,
                                 HistogramPool* pool, std::vector<std::uint64_t> parent_support) {
  const std::size_t n = parent.size();
  LORVANE_ENSURE(parent_support.empty() || parent_support.size() * 64 >= n, "parent support shorter than its histogram");
  const bool build_left = left_rows.size() <= right_rows.size();
  // A fresh buffer is all zeros too.
  bool zeroed = true;
  std::vector<GradStats> built = pool != nullptr ? pool->take_zeroed(n, zeroed) : std::vector<GradStats>(n);
  const std::span<const std::uint32_t> built_rows = build_left ? left_rows : right_rows;
  if (zeroed) {
    backend.build_onto_zeros(index, built_rows, gpairs, built);
  } else {
    backend.build(index, built_rows, gpairs, built);
  }
  std::vector<std::uint64_t> marks = subtract_by_entries(index, built_rows, built, parent);
  if (marks.empty()) {
    subtract_all(built, parent);
    marks = parent_support;
  }
  ChildHistograms children;
  children.built_left = build_left;
  children.built_marks = std::move(marks);
  children.sibling_marks = std::move(parent_support);
  if (build_left) {
    children.left = std::move(built);
    children.right = std::move(parent);
  } else {
    children.left = std::move(parent);
    children.right = std::move(built);
  }
  return children;
}

ChildHistograms children_by_bins(const data::GHistIndex& index, const SplitRule& rule, std::uint32_t feature,
                                 std::vector<GradStats> parent, HistogramPool* pool,
                                 std::vector<std::uint64_t> parent_support) {
  const std::size_t n = parent.size();
  LORVANE_ENSURE(index.n_features == 1 && n == index.cuts.total_bins(),
                 "histograms split by bins need an index of one feature");
  const FeatureRange range = feature_range(index, feature);
  LORVANE_ENSURE(range.first <= range.end && range.end <= n, "feature bins beyond the histogram");
  // The bins whose rows go left, as partition_rows routes them.
  std::vector<std::uint8_t> goes_left;
  if (rule.is_categorical()) {
    goes_left = category_table(index, feature, rule.categories());
  } else {
    const Threshold& threshold = rule.threshold();
    LORVANE_ENSURE(threshold.kind != Threshold::Kind::Value, "a value threshold cannot route binned rows");
    goes_left.assign(range.end - range.first, 0);
    if (threshold.kind == Threshold::Kind::Bin) {
      LORVANE_ENSURE(threshold.bin >= range.first && threshold.bin < range.end, "split bin outside its feature's bins");
      std::fill_n(goes_left.begin(), threshold.bin - range.first + 1, std::uint8_t{1});
    }
  }
  bool zeroed = true;
  std::vector<GradStats> left = pool != nullptr ? pool->take_zeroed(n, zeroed) : std::vector<GradStats>(n);
  if (!zeroed && n != 0) std::memset(static_cast<void*>(left.data()), 0, n * sizeof(GradStats));
  for (std::size_t k = 0; k < goes_left.size(); ++k) {
    if (goes_left[k] == 0) continue;
    GradStats& bin = parent[range.first + k];
    left[range.first + k] = bin;
    bin = GradStats{};
  }
  ChildHistograms children;
  children.left = std::move(left);
  children.right = std::move(parent);
  children.built_marks = parent_support;
  children.sibling_marks = std::move(parent_support);
  return children;
}

}  // namespace lorvane::tree::builder
