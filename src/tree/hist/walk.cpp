#include "tree/hist/walk.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel.h"

namespace lorvane::tree::hist {

namespace {

using data::GHistIndex;
using objective::GradPair;

// Rows ahead whose ids and value are prefetched (the row-offset walk fetches
// a row's offsets twice as far ahead).
constexpr std::size_t kPrefetchDistance = 16;
constexpr std::size_t kCacheLine = 64;
// Rows per step of the per-feature walk over a run (512 KiB of pairs).
constexpr std::size_t kLockstepRows = 65536;
// Rows per step of the run test.
constexpr std::uint32_t kRunBlock = 64;
// Rows per task of the test whether rows' ids ascend.
constexpr std::size_t kAscendCheckRows = 16384;

// The vector path updates `grad` and `hess` as one 16-byte pair.
static_assert(sizeof(GradStats) == 2 * sizeof(double) && offsetof(GradStats, hess) == sizeof(double));

// How a row's value is added to a bin. `prepare` converts the value once per
// row; `add` applies it to one bin.
struct StatsAdd {
  using Bin = GradStats;
  using Value = GradPair;
#if defined(__SSE2__)
  // Both halves widen and add as one 128-bit pair; IEEE addition per lane, so
  // the sums equal the scalar ones bit for bit.
  using Prepared = __m128d;
  static Prepared prepare(const GradPair& pair) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pair))));
  }
  static void add(GradStats& bin, Prepared value) {
    double* sums = &bin.grad;
    _mm_storeu_pd(sums, _mm_add_pd(_mm_loadu_pd(sums), value));
  }
#else
  struct Prepared {
    double grad;
    double hess;
  };
  static Prepared prepare(const GradPair& pair) {
    return {static_cast<double>(pair.grad), static_cast<double>(pair.hess)};
  }
  static void add(GradStats& bin, Prepared value) {
    bin.grad += value.grad;
    bin.hess += value.hess;
  }
#endif
};

// Packed quanta added with wrap-around at the histogram's width.
template <class Wide>
struct PackedAdd {
  using Bin = Wide;
  using Value = std::int32_t;
  using Prepared = Wide;
  static Prepared prepare(std::int32_t value) { return widen<Wide>(value); }
  static void add(Wide& bin, Prepared value) { bin = wrapping_add(bin, value); }
};

// Prefetch helpers must be inlined: GCC treats __builtin_prefetch as free of
// side effects, so an out-of-line helper that only prefetches is inferred
// `const` and every call to it is deleted as dead code. The prefetch guard
// test counts the prefetches left in the compiled walks.
[[gnu::always_inline]] inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

// Prefetches `count` ids starting at `ids`: the first and last line when they
// span at most one line's worth of bytes, else every line.
template <class Id>
[[gnu::always_inline]] inline void prefetch_ids(const Id* ids, std::size_t count) {
  if (count == 0) return;
  const std::size_t bytes = count * sizeof(Id);
  const char* first = reinterpret_cast<const char*>(ids);
  if (bytes <= kCacheLine) {
    prefetch(first);
    prefetch(first + bytes - 1);
  } else {
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLine) prefetch(first + offset);
    prefetch(first + bytes - 1);
  }
}

[[gnu::cold, gnu::noinline]] void row_outside() {
  panic("row id outside the per-row values or the binned index");
}
inline void ensure_row(bool inside) {
  if (!inside) [[unlikely]]
    row_outside();
}

void ensure_hist_length(std::size_t hist_length, std::size_t bins) {
  LORVANE_ENSURE(hist_length == bins,
                 format("histogram length must equal the binned index's bin count ({} != {})", hist_length, bins));
}

// Adds one id of a fixed-stride row; with `Marked`, a slot of all ones is a
// missing cell and adds nothing.
template <class Add, bool Marked, class Id>
[[gnu::always_inline]] inline void add_slot(Id id, typename Add::Prepared value, typename Add::Bin* hist) {
  if constexpr (Marked) {
    if (id == std::numeric_limits<Id>::max()) [[unlikely]]
      return;
  }
  Add::add(hist[id], value);
}

// Adds the ids of one fixed-stride row.
template <class Add, bool Marked, class Id>
inline void add_dense_row(const Id* ids, std::size_t n_features, typename Add::Prepared value,
                          typename Add::Bin* hist) {
  std::size_t f = 0;
  for (; f + 4 <= n_features; f += 4) {
    add_slot<Add, Marked>(ids[f], value, hist);
    add_slot<Add, Marked>(ids[f + 1], value, hist);
    add_slot<Add, Marked>(ids[f + 2], value, hist);
    add_slot<Add, Marked>(ids[f + 3], value, hist);
  }
  for (; f < n_features; ++f) add_slot<Add, Marked>(ids[f], value, hist);
}

// Fixed-stride row-major walk over the listed rows (the dense ids, or with
// `Marked` the marked rows), adding each row's ids of features
// [first_feature, end_feature) (all of them for a whole histogram). On a
// scattered list a row's ids are one fetch from memory, so walking them once
// beats passes over blocks of features even when the histogram outgrows the
// core's cache. Inlined into each entry point, so that the whole-row walk
// keeps its constant feature range.
template <class Add, bool Marked = false, class Id>
[[gnu::always_inline]] inline void walk_dense(const GHistIndex& index, const std::vector<Id>& bins,
                                              std::span<const std::uint32_t> rows, const typename Add::Value* values,
                                              std::size_t row_limit, typename Add::Bin* hist,
                                              std::size_t first_feature, std::size_t end_feature) {
  const std::size_t n_features = index.n_features;
  LORVANE_ENSURE(bins.size() >= index.n_rows * n_features, "dense bin ids shorter than rows × features");
  const Id* ids = bins.data() + first_feature;
  const std::size_t count = end_feature - first_feature;
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kPrefetchDistance < n) {
      const std::size_t ahead = rows[k + kPrefetchDistance];
      if (ahead < row_limit) {
        prefetch_ids(ids + ahead * n_features, count);
        prefetch(values + ahead);
      }
    }
    const std::size_t row = rows[k];
    ensure_row(row < row_limit);
    add_dense_row<Add, Marked>(ids + row * n_features, count, Add::prepare(values[row]), hist);
  }
}

// Which of a compressed row's ids a walk adds: all of them, or those of one
// range of bins. A selection keeps the ids it passes in their order, so no
// selection changes the order in which any one bin takes its rows (a row that
// repeats a column adds to its bin twice either way).
struct AllIds {
  template <class Id, class Fn>
  [[gnu::always_inline]] void each(const Id* ids, std::uint64_t begin, std::uint64_t end, Fn&& fn) const {
    for (std::uint64_t p = begin; p < end; ++p) fn(ids[p]);
  }
};
// Ids in [low, high): found by bisection in rows whose ids ascend, else by a
// scan of the whole row.
struct IdRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool ascending = false;
  template <class Id, class Fn>
  [[gnu::always_inline]] void each(const Id* ids, std::uint64_t begin, std::uint64_t end, Fn&& fn) const {
    if (ascending) {
      const Id* p =
          std::lower_bound(ids + begin, ids + end, low, [](Id id, std::uint32_t bound) { return id < bound; });
      for (const Id* stop = ids + end; p != stop && *p < high; ++p) fn(*p);
      return;
    }
    for (std::uint64_t p = begin; p < end; ++p)
      if (ids[p] >= low && ids[p] < high) fn(ids[p]);
  }
};

template <class Add, class Select, class Id>
[[gnu::always_inline]] inline void walk_sparse(const GHistIndex& index, const std::vector<Id>& bins,
                                               std::span<const std::uint32_t> rows, const typename Add::Value* values,
                                               std::size_t n_values, typename Add::Bin* hist, const Select& select) {
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  const Id* ids = bins.data();
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Two stages: a row's offsets (and value) first, so that by the time its
    // ids are prefetched the offsets that locate them are in cache, not a
    // load the walk waits for.
    if (k + 2 * kPrefetchDistance < n) {
      const std::size_t further = rows[k + 2 * kPrefetchDistance];
      if (further + 1 < offsets.size() && further < n_values) {
        prefetch(offsets.data() + further);
        prefetch(offsets.data() + further + 1);
        prefetch(values + further);
      }
    }
    if (k + kPrefetchDistance < n) {
      const std::size_t ahead = rows[k + kPrefetchDistance];
      if (ahead + 1 < offsets.size() && ahead < n_values) {
        const std::uint64_t span_begin = offsets[ahead];
        const std::uint64_t span_end = offsets[ahead + 1];
        if (span_begin <= span_end && span_end <= bins.size()) prefetch_ids(ids + span_begin, span_end - span_begin);
      }
    }
    const std::size_t row = rows[k];
    ensure_row(row < n_values && row + 1 < offsets.size());
    const std::uint64_t span_begin = offsets[row];
    const std::uint64_t span_end = offsets[row + 1];
    LORVANE_ENSURE(span_begin <= span_end && span_end <= bins.size(), "row offsets outside the bin ids");
    const typename Add::Prepared value = Add::prepare(values[row]);
    select.each(ids, span_begin, span_end, [&](Id id) { Add::add(hist[id], value); });
  }
}

// Adds rows [first, end) of C consecutive feature-major columns (global ids,
// `n_rows` apart from one column to the next) into `hist`.
template <class Add, std::size_t C, class Id>
void add_column_range(const Id* columns, std::size_t n_rows, std::size_t first, std::size_t end,
                      const typename Add::Value* values, typename Add::Bin* hist) {
  static_assert(C >= 1 && C <= 4);
  const Id* c0 = columns;
  const Id* c1 = columns + (C > 1 ? n_rows : 0);
  const Id* c2 = columns + (C > 2 ? 2 * n_rows : 0);
  const Id* c3 = columns + (C > 3 ? 3 * n_rows : 0);
  for (std::size_t row = first; row < end; ++row) {
    const typename Add::Prepared value = Add::prepare(values[row]);
    Add::add(hist[c0[row]], value);
    if constexpr (C > 1) Add::add(hist[c1[row]], value);
    if constexpr (C > 2) Add::add(hist[c2[row]], value);
    if constexpr (C > 3) Add::add(hist[c3[row]], value);
  }
}

// The same for the listed rows, gathered from the columns.
template <class Add, std::size_t C, class Id>
void add_column_list(const Id* columns, std::size_t n_rows, std::span<const std::uint32_t> rows,
                     std::size_t row_limit, const typename Add::Value* values, typename Add::Bin* hist) {
  static_assert(C >= 1 && C <= 4);
  const Id* c0 = columns;
  const Id* c1 = columns + (C > 1 ? n_rows : 0);
  const Id* c2 = columns + (C > 2 ? 2 * n_rows : 0);
  const Id* c3 = columns + (C > 3 ? 3 * n_rows : 0);
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kPrefetchDistance < n) {
      const std::size_t ahead = rows[k + kPrefetchDistance];
      if (ahead < row_limit) {
        prefetch(values + ahead);
        prefetch(c0 + ahead);
        if constexpr (C > 1) prefetch(c1 + ahead);
        if constexpr (C > 2) prefetch(c2 + ahead);
        if constexpr (C > 3) prefetch(c3 + ahead);
      }
    }
    const std::size_t row = rows[k];
    ensure_row(row < row_limit);
    const typename Add::Prepared value = Add::prepare(values[row]);
    Add::add(hist[c0[row]], value);
    if constexpr (C > 1) Add::add(hist[c1[row]], value);
    if constexpr (C > 2) Add::add(hist[c2[row]], value);
    if constexpr (C > 3) Add::add(hist[c3[row]], value);
  }
}

// The column walk over rows first .. first + n - 1 and features
// [first_feature, end_feature): four columns per pass, then the remaining one
// to three together.
template <class Add, class Id>
void walk_columns(const GHistIndex& index, const std::vector<Id>& columns, std::size_t first, std::size_t n,
                  const typename Add::Value* values, typename Add::Bin* hist, std::size_t first_feature,
                  std::size_t end_feature) {
  const std::size_t n_rows = index.n_rows;
  LORVANE_ENSURE(columns.size() >= n_rows * index.n_features, "feature-major copy shorter than rows × features");
  const std::size_t end = first + n;
  std::size_t f = first_feature;
  for (; f + 4 <= end_feature; f += 4)
    add_column_range<Add, 4>(columns.data() + f * n_rows, n_rows, first, end, values, hist);
  const Id* rest = columns.data() + f * n_rows;
  switch (end_feature - f) {
    case 1: add_column_range<Add, 1>(rest, n_rows, first, end, values, hist); break;
    case 2: add_column_range<Add, 2>(rest, n_rows, first, end, values, hist); break;
    case 3: add_column_range<Add, 3>(rest, n_rows, first, end, values, hist); break;
    default: break;
  }
}

template <class Add>
void accumulate_run(const GHistIndex& index, walk::RowRange rows, std::span<const typename Add::Value> values,
                    std::span<typename Add::Bin> hist) {
  ensure_hist_length(hist.size(), index.cuts.total_bins());
  LORVANE_ENSURE(has_dense_columns(index), "the column walk needs the dense feature-major copy");
  const std::size_t first = rows.first;
  const std::size_t n = rows.count;
  ensure_row(first + n <= values.size() && first + n <= index.n_rows);
  index.feature_major->bins.visit([&](const auto& columns) {
    walk_columns<Add>(index, columns, first, n, values.data(), hist.data(), 0, index.n_features);
  });
}

template <class Add>
void accumulate_impl(const GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const typename Add::Value> values, std::span<typename Add::Bin> hist) {
  if (has_dense_columns(index) && is_ascending_run(rows)) {
    accumulate_run<Add>(index, walk::RowRange{rows.front(), rows.size()}, values, hist);
    return;
  }
  ensure_hist_length(hist.size(), index.cuts.total_bins());
  if (index.dense) {
    const std::size_t row_limit = std::min(values.size(), index.n_rows);
    index.bins.visit([&](const auto& bins) {
      walk_dense<Add>(index, bins, rows, values.data(), row_limit, hist.data(), 0, index.n_features);
    });
    return;
  }
  if (index.marked_rows) {
    // The same ids as the compressed rows hold, each row's in feature order:
    // a row names every bin at most once, so each bin still takes its rows in
    // list order.
    const std::size_t row_limit = std::min(values.size(), index.n_rows);
    index.marked_rows->visit([&](const auto& bins) {
      walk_dense<Add, true>(index, bins, rows, values.data(), row_limit, hist.data(), 0, index.n_features);
    });
    return;
  }
  index.bins.visit([&](const auto& bins) {
    walk_sparse<Add>(index, bins, rows, values.data(), values.size(), hist.data(), AllIds{});
  });
}

// `accumulate_impl` restricted to the bins of features [first_feature,
// end_feature); a whole range takes the whole-row walks above.
template <class Add>
void accumulate_features_impl(const GHistIndex& index, std::span<const std::uint32_t> rows,
                              std::span<const typename Add::Value> values, std::span<typename Add::Bin> hist,
                              std::size_t first_feature, std::size_t end_feature, bool ids_ascend) {
  LORVANE_ENSURE(first_feature <= end_feature && end_feature <= index.n_features &&
                     index.cuts.ptrs.size() > index.n_features,
                 "feature range outside the binned index");
  if (first_feature == 0 && end_feature == index.n_features) {
    accumulate_impl<Add>(index, rows, values, hist);
    return;
  }
  ensure_hist_length(hist.size(), index.cuts.total_bins());
  if (first_feature == end_feature || rows.empty()) return;
  if (has_dense_columns(index) && is_ascending_run(rows)) {
    const std::size_t first = rows.front();
    ensure_row(first + rows.size() <= values.size() && first + rows.size() <= index.n_rows);
    index.feature_major->bins.visit([&](const auto& columns) {
      walk_columns<Add>(index, columns, first, rows.size(), values.data(), hist.data(), first_feature, end_feature);
    });
    return;
  }
  if (index.dense) {
    const std::size_t row_limit = std::min(values.size(), index.n_rows);
    index.bins.visit([&](const auto& bins) {
      walk_dense<Add>(index, bins, rows, values.data(), row_limit, hist.data(), first_feature, end_feature);
    });
    return;
  }
  if (index.marked_rows) {
    const std::size_t row_limit = std::min(values.size(), index.n_rows);
    index.marked_rows->visit([&](const auto& bins) {
      walk_dense<Add, true>(index, bins, rows, values.data(), row_limit, hist.data(), first_feature, end_feature);
    });
    return;
  }
  const IdRange select{index.cuts.ptrs[first_feature], index.cuts.ptrs[end_feature], ids_ascend};
  index.bins.visit([&](const auto& bins) {
    walk_sparse<Add>(index, bins, rows, values.data(), values.size(), hist.data(), select);
  });
}

// One column's walk over a run or a list that also sums the rows' values in
// row order, the way `sum_rows` of the tree builders does: the same widening
// and one IEEE addition per lane, so both sums agree bit for bit.
template <class Id>
GradStats column_with_sums(const Id* column, std::size_t n_rows, const walk::RowSelection& rows,
                           std::span<const GradPair> values, GradStats* hist) {
#if defined(__SSE2__)
  __m128d total = _mm_setzero_pd();
  auto step = [&](std::size_t row) {
    const __m128d value = StatsAdd::prepare(values[row]);
    StatsAdd::add(hist[column[row]], value);
    total = _mm_add_pd(total, value);
  };
#else
  GradStats total;
  auto step = [&](std::size_t row) {
    StatsAdd::add(hist[column[row]], StatsAdd::prepare(values[row]));
    total.add(values[row]);
  };
#endif
  if (const auto* range = std::get_if<walk::RowRange>(&rows)) {
    const std::size_t end = range->first + range->count;
    ensure_row(end <= values.size() && end <= n_rows);
    for (std::size_t row = range->first; row < end; ++row) step(row);
  } else {
    const std::span<const std::uint32_t> list = std::get<std::span<const std::uint32_t>>(rows);
    const std::size_t row_limit = std::min(values.size(), n_rows);
    const std::size_t n = list.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kPrefetchDistance < n) {
        const std::size_t ahead = list[k + kPrefetchDistance];
        if (ahead < row_limit) {
          prefetch(values.data() + ahead);
          prefetch(column + ahead);
        }
      }
      const std::size_t row = list[k];
      ensure_row(row < row_limit);
      step(row);
    }
  }
#if defined(__SSE2__)
  // Read out by lanes: a store of the pair keeps the total in memory.
  return GradStats{_mm_cvtsd_f64(total), _mm_cvtsd_f64(_mm_unpackhi_pd(total, total))};
#else
  return total;
#endif
}

// Calls fn(std::integral_constant<std::size_t, C>) for a group of C features.
template <class Fn>
void with_group_size(std::size_t size, Fn&& fn) {
  switch (size) {
    case 1: fn(std::integral_constant<std::size_t, 1>{}); break;
    case 2: fn(std::integral_constant<std::size_t, 2>{}); break;
    case 3: fn(std::integral_constant<std::size_t, 3>{}); break;
    case 4: fn(std::integral_constant<std::size_t, 4>{}); break;
    default: panic("internal error: entered unreachable code: callers pass one to four features");
  }
}

template <class Bin>
void zero(std::span<const FeatureSlice<Bin>> group) {
  for (const FeatureSlice<Bin>& slice : group) std::fill(slice.bins.begin(), slice.bins.end(), Bin{});
}

// The histogram a group's slices belong to: the slices tile it, so its start
// lies first_bin entries before the first slice.
template <class Bin>
Bin* histogram_of(std::span<const FeatureSlice<Bin>> group) {
  return group.front().bins.data() - group.front().first_bin;
}

template <class Add>
void by_features_impl(const GHistIndex& index, std::span<const FeatureSlice<typename Add::Bin>> slices,
                      const walk::RowSelection& rows, std::span<const typename Add::Value> values,
                      std::size_t features_per_task) {
  using Slices = std::span<const FeatureSlice<typename Add::Bin>>;
  LORVANE_ENSURE(has_dense_columns(index), "the per-feature walk needs the dense feature-major copy");
  LORVANE_ENSURE(slices.size() == index.n_features, "one histogram slice per feature");
  LORVANE_ENSURE(features_per_task >= 1, "at least one feature per task");
  const std::size_t n_rows = index.n_rows;
  index.feature_major->bins.visit([&](const auto& columns) {
    LORVANE_ENSURE(columns.size() >= n_rows * index.n_features, "feature-major copy shorter than rows × features");
    // body(columns of the group, the group's slices), one task per group. The
    // ids are global and, as the index guarantees, inside their own feature's
    // range, so each task writes only its own features' slices.
    auto for_each_group = [&](auto&& body) {
      parallel::for_chunks(slices.size(), features_per_task, true,
                           [&](std::size_t, std::size_t begin, std::size_t end) {
                             body(columns.data() + begin * n_rows, slices.subspan(begin, end - begin));
                           });
    };
    if (const auto* range = std::get_if<walk::RowRange>(&rows)) {
      const std::size_t first = range->first;
      const std::size_t end = first + range->count;
      ensure_row(end <= values.size() && end <= n_rows);
      for_each_group([&](const auto*, Slices group) { zero(group); });
      // The groups walk the run chunk by chunk in step, so that a chunk's
      // values come from memory once and from the shared cache for the other
      // groups. Each bin still takes its rows in order.
      for (std::size_t chunk = first; chunk < end; chunk += kLockstepRows) {
        const std::size_t chunk_end = std::min(end, chunk + kLockstepRows);
        for_each_group([&](const auto* group_columns, Slices group) {
          with_group_size(group.size(), [&](auto size) {
            add_column_range<Add, size()>(group_columns, n_rows, chunk, chunk_end, values.data(),
                                          histogram_of(group));
          });
        });
      }
      return;
    }
    const std::span<const std::uint32_t> list = std::get<std::span<const std::uint32_t>>(rows);
    for_each_group([&](const auto* group_columns, Slices group) {
      zero(group);
      with_group_size(group.size(), [&](auto size) {
        add_column_list<Add, size()>(group_columns, n_rows, list, std::min(values.size(), n_rows), values.data(),
                                     histogram_of(group));
      });
    });
  });
}

}  // namespace

bool is_ascending_run(std::span<const std::uint32_t> rows) {
  if (rows.empty()) return false;
  const std::uint64_t first = rows.front();
  // Most lists fail on their ends alone.
  if (rows.back() != first + rows.size() - 1) return false;
  // The ends agree, so first + i fits in 32 bits for every i. Blocks of a fixed
  // length with no exit inside let the compiler test a vector of rows at once;
  // a run is read whole anyway.
  const auto base = static_cast<std::uint32_t>(first);
  const std::uint32_t* ids = rows.data();
  const std::size_t n = rows.size();
  std::size_t i = 0;
  for (; i + kRunBlock <= n; i += kRunBlock) {
    const std::uint32_t* block = ids + i;
    const std::uint32_t expected = base + static_cast<std::uint32_t>(i);
    std::uint32_t differ = 0;
    for (std::uint32_t k = 0; k < kRunBlock; ++k) differ |= block[k] ^ (expected + k);
    if (differ != 0) return false;
  }
  for (; i < n; ++i)
    if (ids[i] != base + static_cast<std::uint32_t>(i)) return false;
  return true;
}

bool has_dense_columns(const GHistIndex& index) {
  return index.dense && index.feature_major.has_value() &&
         index.feature_major->kind == data::FeatureMajorBins::Kind::Full;
}

namespace walk {

void accumulate(const GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> values,
                std::span<GradStats> hist) {
  accumulate_impl<StatsAdd>(index, rows, values, hist);
}

void accumulate(const GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const std::int32_t> values,
                std::span<std::int32_t> hist) {
  accumulate_impl<PackedAdd<std::int32_t>>(index, rows, values, hist);
}

void accumulate(const GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const std::int32_t> values,
                std::span<std::int64_t> hist) {
  accumulate_impl<PackedAdd<std::int64_t>>(index, rows, values, hist);
}

void accumulate(const GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const std::int32_t> values,
                std::span<Int128> hist) {
  accumulate_impl<PackedAdd<Int128>>(index, rows, values, hist);
}

void accumulate(const GHistIndex& index, RowRange rows, std::span<const GradPair> values,
                std::span<GradStats> hist) {
  accumulate_run<StatsAdd>(index, rows, values, hist);
}

void accumulate_features(const GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<const GradPair> values, std::span<GradStats> hist, std::size_t first_feature,
                         std::size_t end_feature, bool ids_ascend) {
  accumulate_features_impl<StatsAdd>(index, rows, values, hist, first_feature, end_feature, ids_ascend);
}

bool row_ids_ascend(const GHistIndex& index, std::span<const std::uint32_t> rows) {
  if (index.dense) return true;
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  return index.bins.visit([&](const auto& bins) {
    const auto partials =
        parallel::map_chunks(rows.size(), kAscendCheckRows, true, [&](std::size_t begin, std::size_t end) {
          for (std::size_t k = begin; k < end; ++k) {
            const std::size_t row = rows[k];
            ensure_row(row + 1 < offsets.size());
            const std::uint64_t span_begin = offsets[row];
            const std::uint64_t span_end = offsets[row + 1];
            LORVANE_ENSURE(span_begin <= span_end && span_end <= bins.size(), "row offsets outside the bin ids");
            for (std::uint64_t p = span_begin + 1; p < span_end; ++p)
              if (!(bins[p - 1] < bins[p])) return std::uint8_t{0};
          }
          return std::uint8_t{1};
        });
    return std::all_of(partials.begin(), partials.end(), [](std::uint8_t ascend) { return ascend != 0; });
  });
}

GradStats accumulate_with_sums(const GHistIndex& index, const RowSelection& rows, std::span<const GradPair> values,
                               std::span<GradStats> hist) {
  ensure_hist_length(hist.size(), index.cuts.total_bins());
  LORVANE_ENSURE(index.n_features == 1 && has_dense_columns(index),
                 "the summing column walk needs one feature with a dense feature-major copy");
  const std::size_t n_rows = index.n_rows;
  return index.feature_major->bins.visit([&](const auto& columns) {
    LORVANE_ENSURE(columns.size() >= n_rows, "feature-major copy shorter than its rows");
    return column_with_sums(columns.data(), n_rows, rows, values, hist.data());
  });
}

void by_features(const GHistIndex& index, std::span<const FeatureSlice<GradStats>> slices,
                 const RowSelection& rows, std::span<const GradPair> gpairs, std::size_t features_per_task) {
  by_features_impl<StatsAdd>(index, slices, rows, gpairs, features_per_task);
}

void by_features(const GHistIndex& index, std::span<const FeatureSlice<std::int32_t>> slices,
                 const RowSelection& rows, std::span<const std::int32_t> packed, std::size_t features_per_task) {
  by_features_impl<PackedAdd<std::int32_t>>(index, slices, rows, packed, features_per_task);
}

void by_features(const GHistIndex& index, std::span<const FeatureSlice<std::int64_t>> slices,
                 const RowSelection& rows, std::span<const std::int32_t> packed, std::size_t features_per_task) {
  by_features_impl<PackedAdd<std::int64_t>>(index, slices, rows, packed, features_per_task);
}

void by_features(const GHistIndex& index, std::span<const FeatureSlice<Int128>> slices, const RowSelection& rows,
                 std::span<const std::int32_t> packed, std::size_t features_per_task) {
  by_features_impl<PackedAdd<Int128>>(index, slices, rows, packed, features_per_task);
}

}  // namespace walk

}  // namespace lorvane::tree::hist
