// The named settings of the training parameters: each enumeration's variants in
// their declared order, and the one name by which a variant is written in the
// parameter dictionary, in messages and in emitted dictionaries.
//
// The order of the variants is the order in which an "unknown variant" message
// lists the accepted names, so it must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lorvane::config {

enum class TreeMethod : std::uint8_t { Auto, Exact, Approx, Hist };
enum class GrowPolicy : std::uint8_t { Depthwise, Lossguide, Symmetric };
// `Webgpu` selects the WebGPU histogram backend.
enum class Device : std::uint8_t { Cpu, Metal, Webgpu };
enum class Monotone : std::uint8_t { None, Increasing, Decreasing };
enum class SamplingMethod : std::uint8_t { Uniform, GradientBased };
enum class MultiStrategy : std::uint8_t { OneOutputPerTree, MultiOutputTree };
enum class ModelShrinkMode : std::uint8_t { Constant, Decreasing };

// The `device` value that selects the WebGPU backend; the GPU code names the
// backend by the same word.
inline constexpr std::string_view kWebgpuDevice = "webgpu";

inline constexpr std::array<std::string_view, 4> kTreeMethodNames{"auto", "exact", "approx", "hist"};
inline constexpr std::array<std::string_view, 3> kGrowPolicyNames{"depthwise", "lossguide", "symmetric"};
inline constexpr std::array<std::string_view, 3> kDeviceNames{"cpu", "metal", kWebgpuDevice};
inline constexpr std::array<std::string_view, 3> kMonotoneNames{"none", "increasing", "decreasing"};
inline constexpr std::array<std::string_view, 2> kSamplingMethodNames{"uniform", "gradient_based"};
inline constexpr std::array<std::string_view, 2> kMultiStrategyNames{"one_output_per_tree",
                                                                     "multi_output_tree"};
inline constexpr std::array<std::string_view, 2> kModelShrinkModeNames{"constant", "decreasing"};

constexpr std::string_view name(TreeMethod v) { return kTreeMethodNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(GrowPolicy v) { return kGrowPolicyNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(Device v) { return kDeviceNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(Monotone v) { return kMonotoneNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(SamplingMethod v) {
  return kSamplingMethodNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name(MultiStrategy v) {
  return kMultiStrategyNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name(ModelShrinkMode v) {
  return kModelShrinkModeNames[static_cast<std::size_t>(v)];
}

}  // namespace lorvane::config
