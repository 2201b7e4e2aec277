#include "backend/probe.h"

#include <bit>
#include <cmath>
#include <vector>

#include "backend/context.h"
#include "backend/gpu_model.h"
#include "error.h"
#include "text.h"

namespace lorvane::backend {

namespace {

constexpr std::size_t kProbeRows = 64;

// 1.0, sixteen times 2^-24, -1.0: summed one after another in binary32 from
// 0.0 each small value is half an ulp of 1.0 and rounds away, giving +0.0; an
// order that adds the small values first ends at 2^-20.
std::vector<float> addition_chain() {
  std::vector<float> chain{1.0f};
  chain.insert(chain.end(), 16, std::bit_cast<float>(0x33800000u));
  chain.push_back(-1.0f);
  return chain;
}

}  // namespace

std::optional<std::string> probe_addition_order(const Context& context) {
  const std::vector<float> chain = addition_chain();
  std::vector<float> expected(kProbeRows, 0.0f);
  for (float& sum : expected) {
    for (float value : chain) sum += value;
    if (!(sum == 0.0f)) return std::string("the CPU probe sum is not 0");
  }
  std::vector<float> got;
  try {
    got = sum_chain_on_gpu(context, chain, std::vector<float>(kProbeRows, 0.0f), false);
  } catch (const LorvaneError& error) {
    return error.display();
  }
  return compare_probe_sums(context.adapter_name(), got, expected);
}

std::optional<std::string> compare_probe_sums(std::string_view adapter, std::span<const float> got,
                                              std::span<const float> expected) {
  for (std::size_t r = 0; r < expected.size(); ++r) {
    if (r >= got.size() || std::bit_cast<std::uint32_t>(got[r]) != std::bit_cast<std::uint32_t>(expected[r])) {
      return format(
          "the adapter {} reassociates float additions (a probe summed to {} instead of {}); its predictions could "
          "differ from the CPU's",
          adapter, r < got.size() ? got[r] : std::nanf(""), expected[r]);
    }
  }
  return std::nullopt;
}

}  // namespace lorvane::backend
