#include "data/sparse_columns.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "data/ghist.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::data {
namespace {

// A sparse index of `n_rows` rows over features of 1 to 5 bins, each row
// holding some of them; every ninth row holds one feature a second time,
// after its other cells, with another bin.
GHistIndex random_sparse_index(std::size_t n_rows, std::uint32_t n_features, std::uint64_t seed) {
  Rng rng(seed);
  GHistIndex index;
  index.cuts.ptrs.assign(1, 0);
  for (std::uint32_t f = 0; f < n_features; ++f) {
    const auto width = static_cast<std::uint32_t>(1 + f % 5);
    for (std::uint32_t b = 0; b < width; ++b) index.cuts.values.push_back(static_cast<float>(b));
    index.cuts.ptrs.push_back(index.cuts.ptrs.back() + width);
  }
  index.cuts.n_features = n_features;
  index.cuts.categorical.assign(n_features, 0);
  std::vector<std::uint32_t> ids;
  index.row_ptr.push_back(0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::uint32_t f = 0; f < n_features; ++f) {
      // Feature 0 is in every row, feature 1 in none, the rest at rates from
      // rare to common.
      if (f == 1 || (f != 0 && rng.below(n_features) >= f)) continue;
      const std::uint32_t width = index.cuts.ptrs[f + 1] - index.cuts.ptrs[f];
      ids.push_back(index.cuts.ptrs[f] + static_cast<std::uint32_t>(rng.below(width)));
    }
    if (r % 9 == 0) ids.push_back(index.cuts.ptrs[4] + static_cast<std::uint32_t>(r % 5));
    index.row_ptr.push_back(ids.size());
  }
  index.bins = BinIds(std::move(ids));
  index.n_rows = n_rows;
  index.n_features = n_features;
  index.dense = false;
  return index;
}

// The columns read off the rows one by one: per feature, the rows holding it
// in ascending order, each with its first cell's id less the feature's first.
SparseColumns reference(const GHistIndex& index) {
  const std::size_t n_features = index.n_features;
  std::vector<std::vector<std::uint32_t>> rows(n_features);
  std::vector<std::vector<std::uint16_t>> local(n_features);
  for (std::uint32_t r = 0; r < index.n_rows; ++r) {
    std::vector<bool> seen(n_features, false);
    for (std::uint64_t p = index.row_ptr[r]; p < index.row_ptr[r + 1]; ++p) {
      const std::uint32_t id = index.bins[p];
      std::uint32_t f = 0;
      while (index.cuts.ptrs[f + 1] <= id) ++f;
      if (seen[f]) continue;
      seen[f] = true;
      rows[f].push_back(r);
      local[f].push_back(static_cast<std::uint16_t>(id - index.cuts.ptrs[f]));
    }
  }
  SparseColumns out;
  out.ptr.push_back(0);
  for (std::size_t f = 0; f < n_features; ++f) {
    out.rows.insert(out.rows.end(), rows[f].begin(), rows[f].end());
    out.local.insert(out.local.end(), local[f].begin(), local[f].end());
    out.ptr.push_back(out.rows.size());
  }
  return out;
}

// Indexes of one row range and of several (16,384 rows a range) give the
// columns of a pass over the rows in order, on any pool.
TEST(SparseColumns, EqualARowByRowPassForAnyPool) {
  for (const std::size_t n_rows : {std::size_t{5}, std::size_t{16384}, std::size_t{40001}}) {
    const SparseColumns want = reference(random_sparse_index(n_rows, 23, n_rows));
    for (const int threads : {1, 3, 8}) {
      // A fresh index each time: the columns are built once per index.
      const GHistIndex index = random_sparse_index(n_rows, 23, n_rows);
      const SparseColumns* got = parallel::with_threads(threads, [&] { return sparse_columns(index); });
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ptr, want.ptr) << n_rows << " rows, " << threads << " threads";
      EXPECT_EQ(got->rows, want.rows) << n_rows << " rows, " << threads << " threads";
      EXPECT_EQ(got->local, want.local) << n_rows << " rows, " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace lorvane::data
