#include "data/sparse_columns.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "data/ghist.h"
#include "error.h"
#include "parallel.h"

namespace lorvane::data {

struct SparseColumnsOnce {
  std::once_flag flag;
  std::unique_ptr<SparseColumns> columns;
};

std::shared_ptr<SparseColumnsOnce> make_sparse_columns_once() { return std::make_shared<SparseColumnsOnce>(); }

namespace {

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

bool fits(const GHistIndex& index) {
  if (index.n_rows >= kNoRow || index.cuts.ptrs.size() != index.n_features + 1) return false;
  for (std::size_t f = 0; f < index.n_features; ++f) {
    if (index.cuts.ptrs[f + 1] - index.cuts.ptrs[f] > std::size_t{1} << 16) return false;
  }
  return true;
}

// Rows are taken in ranges of at least this many, fewer when the per-range
// tables (a count and a last row per feature) would pass kRangeTableBytes.
constexpr std::size_t kRangeRows = 16384;
constexpr std::size_t kRangeTableBytes = std::size_t{64} << 20;

// Two passes over the cells, ranges of rows in parallel: each range counts its
// cells per feature, then places them after those of the earlier ranges. A
// feature's rows thus come in ascending order whatever the pool, as one pass
// over all rows would list them. A row holding a feature twice keeps its
// first cell, as every router of rows does.
std::unique_ptr<SparseColumns> build(const GHistIndex& index) {
  if (!fits(index)) return nullptr;
  const std::size_t n_features = index.n_features;
  const std::size_t n_rows = index.n_rows;
  const std::vector<std::uint32_t> owner = bin_features(index.cuts);
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  const std::size_t table_bytes = std::max<std::size_t>(1, n_features) * (sizeof(std::uint64_t) + sizeof(std::uint32_t));
  const std::size_t most_ranges = std::max<std::size_t>(1, kRangeTableBytes / table_bytes);
  const std::size_t range_rows = std::max(kRangeRows, (n_rows + most_ranges - 1) / most_ranges);
  const std::size_t n_ranges = parallel::chunk_count(n_rows, range_rows);
  auto columns = std::make_unique<SparseColumns>();
  // Per range, first its cell count of each feature, then where its next
  // cell of each feature goes.
  std::vector<std::vector<std::uint64_t>> next(n_ranges);
  index.bins.visit([&](const auto& ids) {
    LORVANE_ENSURE(offsets.back() <= ids.size(), "row offsets beyond the binned index");
    auto each_first_cell = [&](std::size_t begin, std::size_t end, auto&& take) {
      std::vector<std::uint32_t> last_row(n_features, kNoRow);
      for (std::size_t r = begin; r < end; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        LORVANE_ENSURE(offsets[row] <= offsets[row + 1], "row offsets out of order");
        for (std::uint64_t p = offsets[row]; p < offsets[row + 1]; ++p) {
          const auto id = static_cast<std::uint32_t>(ids[p]);
          LORVANE_ENSURE(id < owner.size(), "bin id beyond the cut values");
          const std::uint32_t f = owner[id];
          if (last_row[f] == row) continue;
          last_row[f] = row;
          take(row, f, id);
        }
      }
    };
    // Built on the first split of a tree, maybe inside a parallel step while
    // other threads wait for it: isolated, the thread runs no task of theirs.
    parallel::isolated([&] {
      parallel::for_chunks(n_rows, range_rows, true, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t>& counts = next[k];
        counts.assign(n_features, 0);
        each_first_cell(begin, end, [&](std::uint32_t, std::uint32_t f, std::uint32_t) { ++counts[f]; });
      });
    });
    columns->ptr.assign(n_features + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t f = 0; f < n_features; ++f) {
      columns->ptr[f] = total;
      for (std::vector<std::uint64_t>& counts : next) {
        const std::uint64_t count = counts[f];
        counts[f] = total;
        total += count;
      }
    }
    columns->ptr[n_features] = total;
    columns->rows.resize(total);
    columns->local.resize(total);
    parallel::isolated([&] {
      parallel::for_chunks(n_rows, range_rows, true, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t>& at = next[k];
        each_first_cell(begin, end, [&](std::uint32_t row, std::uint32_t f, std::uint32_t id) {
          const std::uint64_t place = at[f]++;
          columns->rows[place] = row;
          columns->local[place] = static_cast<std::uint16_t>(id - index.cuts.ptrs[f]);
        });
      });
    });
  });
  return columns;
}

}  // namespace

const SparseColumns* sparse_columns(const GHistIndex& index) {
  SparseColumnsOnce* once = index.sparse_columns_once.get();
  if (once == nullptr || index.dense || index.feature_major || index.row_ptr.size() != index.n_rows + 1) {
    return nullptr;
  }
  std::call_once(once->flag, [&] { once->columns = build(index); });
  return once->columns.get();
}

}  // namespace lorvane::data
