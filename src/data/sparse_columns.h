// `SparseColumns`: the cells of a sparse row-major binned index regrouped by
// feature, for work that needs the few rows holding one feature out of many.
//
// Built once per index, on the first call to `sparse_columns`, and kept with
// the index (it moves with it); calls from several threads wait for the one
// build. The index must not change after that first call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lorvane::data {

struct GHistIndex;

struct SparseColumns {
  std::vector<std::uint64_t> ptr;    // n_features + 1 offsets into `rows` and `local`
  std::vector<std::uint32_t> rows;   // per feature, the rows holding a cell of it, ascending
  std::vector<std::uint16_t> local;  // the row's first id of the feature minus the feature's first id
};

// The holder an index keeps for its columns.
struct SparseColumnsOnce;
std::shared_ptr<SparseColumnsOnce> make_sparse_columns_once();

// The columns of `index`, or null where it has none: a dense index, one with a
// feature-major copy, a feature of more than 65,536 bins, or an index that
// was moved from.
const SparseColumns* sparse_columns(const GHistIndex& index);

}  // namespace lorvane::data
