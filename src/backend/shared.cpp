/*
 * Turns gradient pairs and bin ids into the layouts the GPU reads, with parallel loops in which
 * each index writes only its own element, so the result does not depend on scheduling.
 */
#include "backend/shared.h"

#include "parallel.h"

namespace lorvane::backend {

namespace {
constexpr std::size_t kChunk = 4096;
}

void StagedSlice::of(std::span<const objective::GradPair> pairs, StagedSlice& out) {
  // Both domains must be known first, since their `low_exp` sets the scale for every pair.
  out.grad_domain = SumDomain::of_slice(pairs, 0);
  out.hess_domain = SumDomain::of_slice(pairs, 1);
  out.quantized.clear();
  out.quantized.resize(pairs.size());
  const std::int32_t grad_exp = out.grad_domain.low_exp;
  const std::int32_t hess_exp = out.hess_domain.low_exp;
  FixedPair* quantized = out.quantized.data();
  parallel::for_each_index(pairs.size(), kChunk, true, [&](std::size_t i) {
    quantized[i] = {to_fixed(pairs[i].grad, grad_exp), to_fixed(pairs[i].hess, hess_exp)};
  });
}

StagedSlice StagedSlice::of(std::span<const objective::GradPair> pairs) {
  StagedSlice out;
  of(pairs, out);
  return out;
}

std::vector<std::uint32_t> pack_u16(std::span<const std::uint16_t> ids) {
  std::vector<std::uint32_t> words((ids.size() + 1) / 2, 0);
  parallel::for_each_index(words.size(), kChunk, true, [&](std::size_t i) {
    const std::uint32_t low = ids[2 * i];
    // An odd count leaves the last high half without an id: {7, 8, 9} packs to 524295 (7 + 8 ×
    // 65536) and 9.
    const std::uint32_t high = 2 * i + 1 < ids.size() ? ids[2 * i + 1] : 0;
    words[i] = low | (high << 16);
  });
  return words;
}

}  // namespace lorvane::backend
