// The WebGPU client (wgpu-native), loaded at run time.
//
// The library is opened with dlopen the first time a GPU context is created,
// so importing lorvane and training on the processor never need it. Where it
// lies is not known when the library is built: the embedding program names it
// with `set_client_library` before the first GPU use (the Python module takes
// the library of the installed `wgpu` package, the C++ tests the one found at
// build time). `api()` returns the resolved entry points, or throws the text
// that explains why they are unavailable (no library named, none at the path,
// a missing symbol); the outcome is decided once per process.
#pragma once

#include <string>

#include <webgpu.h>
#include <wgpu.h>

namespace lorvane::backend {

struct WgpuApi {
#define LORVANE_WGPU_FUNCTIONS(X)                                                                              \
  X(wgpuCreateInstance) X(wgpuInstanceRelease) X(wgpuInstanceEnumerateAdapters) X(wgpuInstanceProcessEvents)  \
  X(wgpuAdapterGetInfo) X(wgpuAdapterInfoFreeMembers) X(wgpuAdapterHasFeature) X(wgpuAdapterGetLimits)        \
  X(wgpuAdapterRequestDevice) X(wgpuAdapterRelease) X(wgpuDeviceGetQueue) X(wgpuDeviceRelease)                 \
  X(wgpuDevicePushErrorScope) X(wgpuDevicePopErrorScope) X(wgpuDevicePoll) X(wgpuDeviceCreateShaderModule)     \
  X(wgpuShaderModuleRelease) X(wgpuDeviceCreateComputePipeline) X(wgpuComputePipelineRelease)                  \
  X(wgpuComputePipelineGetBindGroupLayout) X(wgpuBindGroupLayoutRelease) X(wgpuDeviceCreateBuffer)             \
  X(wgpuBufferRelease) X(wgpuBufferMapAsync) X(wgpuBufferGetConstMappedRange) X(wgpuBufferUnmap)               \
  X(wgpuBufferGetSize) X(wgpuDeviceCreateBindGroup) X(wgpuBindGroupRelease) X(wgpuQueueWriteBuffer)            \
  X(wgpuQueueSubmitForIndex) X(wgpuQueueRelease) X(wgpuDeviceCreateCommandEncoder)                             \
  X(wgpuCommandEncoderRelease) X(wgpuCommandEncoderBeginComputePass) X(wgpuCommandEncoderCopyBufferToBuffer)   \
  X(wgpuCommandEncoderFinish) X(wgpuCommandBufferRelease) X(wgpuComputePassEncoderSetPipeline)                 \
  X(wgpuComputePassEncoderSetBindGroup) X(wgpuComputePassEncoderDispatchWorkgroups)                            \
  X(wgpuComputePassEncoderEnd) X(wgpuComputePassEncoderRelease)
#define LORVANE_WGPU_MEMBER(name) decltype(&::name) name = nullptr;
  LORVANE_WGPU_FUNCTIONS(LORVANE_WGPU_MEMBER)
#undef LORVANE_WGPU_MEMBER
};

// Names the client library to load. Only the last call before the first GPU
// use counts.
void set_client_library(std::string path);

// The client's entry points; throws `LorvaneError` (`GpuBackend`) when the
// library cannot be loaded. Safe to call from any thread.
const WgpuApi& api();

// Test seam: the loaded entry points, which a test may replace one by one to
// inject a failure of the client (in a process of its own, before other
// threads use the GPU). Loads the client like `api()`.
WgpuApi& api_for_tests();

// A string view over text the client reads during the call.
inline WGPUStringView view(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }
// The client's text as a string ("" for a null view; WGPU_STRLEN marks a
// null-terminated one).
std::string text_of(WGPUStringView view);

}  // namespace lorvane::backend
