/*
 * Checks adapter selection and one real compute run. The first test feeds hand-made descriptions
 * to `choose_adapter` and compares the chosen index and the failure text, so it needs no device.
 * The second takes the shared context, uploads rows and 64-bit pairs, dispatches a gather kernel,
 * copies the result to a readback buffer and compares it with the same gather done on the
 * processor. It passes only where the shared context runs on an llvmpipe adapter.
 */
#include "backend/context.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane::backend {
namespace {

TEST(ChooseAdapter, RanksByTypeAndFiltersByName) {
  using T = WGPUAdapterType;
  auto adapter = [](std::string name, T type, bool int64) {
    return AdapterDescription{std::move(name), type, WGPUBackendType_Vulkan, int64};
  };
  // The expected indices below refer to this order. The processor adapter comes first so that
  // ranking by type has to pass over it, and two equal discrete adapters show that the earlier one
  // wins.
  const std::vector<AdapterDescription> adapters = {
      adapter("llvmpipe (LLVM 15)", WGPUAdapterType_CPU, true),
      adapter("Integrated A", WGPUAdapterType_IntegratedGPU, true),
      adapter("Discrete B", WGPUAdapterType_DiscreteGPU, true),
      adapter("Discrete C", WGPUAdapterType_DiscreteGPU, true),
      adapter("Discrete Old", WGPUAdapterType_DiscreteGPU, false),
  };
  // A case expects either an index with an empty `failure`, or no index with the exact message.
  struct Case {
    const char* what;
    std::optional<std::string> filter;
    bool low_power;
    std::optional<std::size_t> chosen;
    const char* failure;
  };
  // The empty filter expects index 0, the processor adapter, although discrete ones are listed:
  // with a filter, the first match wins over rank. The failure for "NoMatch" quotes the filter in
  // lower case.
  const Case cases[] = {
      {"discrete first, the first of equal ranks", std::nullopt, false, 2, ""},
      {"low power prefers integrated", std::nullopt, true, 1, ""},
      {"name filter ignores case", "LLVMPIPE", false, 0, ""},
      {"an empty filter matches the first", "", false, 0, ""},
      {"a filter that matches nothing", "NoMatch", false, std::nullopt,
       "no GPU adapter matches GPU_ADAPTER_NAME=\"nomatch\""},
      {"a filter on an adapter without the feature", "old", false, std::nullopt,
       "the GPU adapter \"Discrete Old\" has no 64-bit shader integers (SHADER_INT64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AdapterChoice choice = choose_adapter(adapters, c.filter, c.low_power);
    EXPECT_EQ(choice.index, c.chosen);
    EXPECT_EQ(choice.failure, c.failure);
  }
  EXPECT_EQ(choose_adapter({}, std::nullopt, false).failure,
            "no GPU adapter was found (no Vulkan, Metal, or DirectX 12 driver)");
  // When adapters exist but none qualifies, the message must list each one with its type and
  // backend.
  const std::vector<AdapterDescription> without = {adapter("Old", WGPUAdapterType_DiscreteGPU, false),
                                                   adapter("Soft", WGPUAdapterType_CPU, false)};
  EXPECT_EQ(choose_adapter(without, std::nullopt, false).failure,
            "no GPU adapter offers 64-bit shader integers (found: Old (DiscreteGpu, Vulkan), Soft (Cpu, Vulkan))");
}

TEST(GpuContext, RunsA64BitIntegerKernel) {
  const Context& context = Context::shared();
  EXPECT_NE(context.adapter_name().find("llvmpipe"), std::string::npos) << context.adapter_name();
  // hist_gather copies 64-bit pairs in listing order.
  const std::uint32_t n = 100;
  std::vector<std::int64_t> pairs(2 * n);
  // Values near ±2^40 do not fit in 32 bits, so a lost upper half or sign would show. Adding i
  // makes every value distinct: the first two are 2^40 and -2^40 + 1.
  for (std::uint32_t i = 0; i < 2 * n; ++i) pairs[i] = (std::int64_t{1} << 40) * (i % 2 ? -1 : 1) + i;
  std::vector<std::uint32_t> rows(n);
  // The listing is reversed, row 99 first, so a kernel that copied straight through without
  // reading it would fail.
  for (std::uint32_t i = 0; i < n; ++i) rows[i] = n - 1 - i;
  const std::uint32_t args[4] = {n, 0, 0, 0};
  const WgpuApi& wgpu = api();
  std::vector<std::int64_t> out(2 * n);
  context.scoped("running hist_gather", [&] {
    Buffer uniform = context.uniform("gather args", sizeof(args));
    context.write(uniform.get(), std::as_bytes(std::span(args)));
    Buffer row_buffer = context.storage_init("row listing", std::as_bytes(std::span(rows)));
    Buffer pair_buffer = context.storage_init("gradient pairs", std::as_bytes(std::span(pairs)));
    Buffer gathered = context.storage("gathered gradients", pairs.size() * 8, true);
    // WebGPU does not let a storage buffer be mapped for reading, so the result is copied into
    // this second buffer.
    Buffer readback = context.readback("gathered", pairs.size() * 8);
    // The order is part of the binding: arguments, row listing, source pairs, then output.
    const WGPUBuffer buffers[] = {uniform.get(), row_buffer.get(), pair_buffer.get(), gathered.get()};
    BindGroup group = context.bind(Kernel::HistGather, buffers);
    WGPUCommandEncoder encoder = wgpu.wgpuDeviceCreateCommandEncoder(context.device(), nullptr);
    WGPUComputePassEncoder pass = wgpu.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
    wgpu.wgpuComputePassEncoderSetPipeline(pass, context.pipeline(Kernel::HistGather));
    wgpu.wgpuComputePassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
    // Rounds up to whole groups of 64 rows: 100 rows need (100 + 63) / 64 = 2 groups, where plain
    // division would give 1 and miss the last 36.
    wgpu.wgpuComputePassEncoderDispatchWorkgroups(pass, (n + 63) / 64, 1, 1);
    // The pass has to end before the encoder can record the buffer copy.
    wgpu.wgpuComputePassEncoderEnd(pass);
    wgpu.wgpuComputePassEncoderRelease(pass);
    wgpu.wgpuCommandEncoderCopyBufferToBuffer(encoder, gathered.get(), 0, readback.get(), 0, pairs.size() * 8);
    WGPUCommandBuffer commands = wgpu.wgpuCommandEncoderFinish(encoder, nullptr);
    wgpu.wgpuCommandEncoderRelease(encoder);
    // The copy must have finished on the device before `read_back` fills `out`.
    context.submit_and_wait(commands);
    wgpu.wgpuCommandBufferRelease(commands);
    context.read_back(readback.get(), std::as_writable_bytes(std::span(out)));
  });
  context.check_uncaptured();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Output pair 0 must be the pair of row 99, that is `pairs[198]` and `pairs[199]`.
    EXPECT_EQ(out[2 * i], pairs[2 * rows[i]]);
    EXPECT_EQ(out[2 * i + 1], pairs[2 * rows[i] + 1]);
  }
}

}  // namespace
}  // namespace lorvane::backend
