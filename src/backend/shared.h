// Host-side preparation shared by the GPU kernels' users: fixed-point staging
// of gradient pairs and the packing of 16-bit bin ids.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/exact_sum.h"
#include "objective/grad_pair.h"

namespace lorvane::backend {

// One fixed-point pair as the GPU reads it (`vec2<i64>`).
struct FixedPair {
  std::int64_t grad = 0;
  std::int64_t hess = 0;
  bool operator==(const FixedPair&) const = default;
};
static_assert(sizeof(FixedPair) == 16);

struct StagedSlice {
  SumDomain grad_domain;
  SumDomain hess_domain;
  std::vector<FixedPair> quantized;  // one per input pair, in input order

  // Summarises both columns, then quantises every pair (in parallel, keeping
  // the order) into `out`, which is cleared first and keeps its capacity.
  static void of(std::span<const objective::GradPair> pairs, StagedSlice& out);
  static StagedSlice of(std::span<const objective::GradPair> pairs);
};

// 16-bit ids two per 32-bit word: word i holds id 2i in its low half and id
// 2i + 1 in its high half (0 past the end).
std::vector<std::uint32_t> pack_u16(std::span<const std::uint16_t> ids);

}  // namespace lorvane::backend
