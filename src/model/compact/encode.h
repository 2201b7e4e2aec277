// Writing a `BoostedModel` as a compact model file, and the size report.
//
// Use: `to_compact` encodes the trees prediction uses by default (up to the
// best iteration) and decodes the result at once, so that every compact model
// in use has passed the decoder's checks; `size_report` sets the compact size
// beside the native one. Both only read the model.
//
// The encoder's choices: each used feature's thresholds become the narrowest
// dictionary that reproduces them exactly (unsigned, signed, binary16 or full
// floats; sets of category ids for categorical features), each tree takes the
// heap or the preorder layout by exact bit count (ties to the heap), and the
// default-direction mode drops the per-split bit when every split agrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/compact/mod.h"
#include "model/model.h"
#include "model/sections.h"

namespace lorvane::model::compact {

// The compact file bytes of the model's kept trees. Refuses gblinear models,
// linear-leaf and vector-leaf trees, a feature split both ways and counts past
// 32 bits (`BadModelFormat`, "compact model: ...").
Bytes encode(const BoostedModel& model);

// `ids` sorted ascending without repeats, in `scratch`.
std::span<const std::uint32_t> canonical(std::span<const std::uint32_t> ids, std::vector<std::uint32_t>& scratch);

// `encode`, then `CompactModel::decode` of the bytes.
CompactModel to_compact(const BoostedModel& model);

// Native against compact size, with the compact dictionary statistics.
struct SizeReport {
  std::size_t native_bytes = 0;   // the sealed native container
  std::size_t compact_bytes = 0;  // the compact file
  std::size_t trees = 0;          // trees kept in the compact file
  std::size_t splits = 0;         // split nodes of those trees
  std::size_t leaves = 0;         // leaf nodes of those trees
  std::size_t used_features = 0;
  std::size_t thresholds = 0;     // sum of the dictionary sizes
  std::size_t leaf_values = 0;    // distinct leaf values
};

SizeReport size_report(const BoostedModel& model);

}  // namespace lorvane::model::compact
