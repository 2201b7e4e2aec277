#include "data/sparse_columns.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "data/ghist.h"
#include "error.h"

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

// Two passes over the cells: counts, then placement. A row holding a feature
// twice keeps its first cell, as every router of rows does.
std::unique_ptr<SparseColumns> build(const GHistIndex& index) {
  if (!fits(index)) return nullptr;
  const std::size_t n_features = index.n_features;
  const std::vector<std::uint32_t> owner = bin_features(index.cuts);
  const std::vector<std::uint64_t>& offsets = index.row_ptr;
  auto columns = std::make_unique<SparseColumns>();
  columns->ptr.assign(n_features + 1, 0);
  std::vector<std::uint32_t> last_row(n_features, kNoRow);
  index.bins.visit([&](const auto& ids) {
    LORVANE_ENSURE(offsets.back() <= ids.size(), "row offsets beyond the binned index");
    auto each_first_cell = [&](auto&& take) {
      std::fill(last_row.begin(), last_row.end(), kNoRow);
      for (std::uint32_t row = 0; row < index.n_rows; ++row) {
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
    each_first_cell([&](std::uint32_t, std::uint32_t f, std::uint32_t) { ++columns->ptr[f + 1]; });
    for (std::size_t f = 0; f < n_features; ++f) columns->ptr[f + 1] += columns->ptr[f];
    const std::uint64_t total = columns->ptr[n_features];
    columns->rows.resize(total);
    columns->local.resize(total);
    std::vector<std::uint64_t> next(columns->ptr.begin(), columns->ptr.end() - 1);
    each_first_cell([&](std::uint32_t row, std::uint32_t f, std::uint32_t id) {
      const std::uint64_t at = next[f]++;
      columns->rows[at] = row;
      columns->local[at] = static_cast<std::uint16_t>(id - index.cuts.ptrs[f]);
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
