// The process-wide WebGPU device and the operations every GPU user shares.
//
// Life cycle:
//   1. The first caller of `Context::shared` creates the context: it loads the
//      client, picks an adapter (`choose_adapter`), requests a device with
//      64-bit shader integers and the adapter's own limits, compiles the
//      kernels, and runs the addition-order probe. Creation runs once per
//      process; a failure is kept as text and returned on every later call.
//   2. Users (the histogram backend, GPU prediction) create their buffers with
//      `storage_init`, `storage`, `readback` and `uniform`, bind them with
//      `bind`, fill them with `write` and run GPU work, all inside `scoped`,
//      read results with `read_back`, and check `uncaptured_error` after a
//      batch.
//
// Error scopes are per device, not per thread, in this client: `scoped` holds
// one device-wide mutex from the first push to the last pop, so a scope never
// catches another thread's error. Every call that can raise a device error
// (buffer creation, queue writes, commands) therefore runs inside `scoped`: a
// call outside it would raise its error into whichever thread's scopes are
// open, or into the uncaptured-error slot, while its own caller reads stale
// buffers. Only out-of-memory and validation scopes are pushed (pushing an
// internal-error scope aborts the process in this client); internal errors
// reach the uncaptured-error slot.
//
// Every wait for an answer of the client (the device request, scope pops, a
// buffer mapping) is bounded: a callback that never comes fails the call with
// "waiting for the GPU failed: ..." instead of hanging it.
//
// A device belongs to the process that made it. A child of fork() inherits the
// parent's context and every object made on it, but not the driver threads
// that would answer for them (lavapipe waits on their fences forever), so:
//   - `shared` in a child forked after a GPU use fails with "the GPU cannot be
//     used after a fork: ..." (a device of the child's own is not safe either:
//     see `shared_context`); so does a child forked while another thread was
//     making the parent's context, whose driver state was half made;
//   - the parent's context refuses all work in the child (`check_process`);
//   - no object of the parent's device is released in the child: releasing
//     may itself wait on the parent's device, so `Owned` and `~Context` leak
//     their handles there.
// A process that forks before its first GPU use leaves its children free to
// make their own contexts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/wgpu_api.h"

namespace lorvane::backend {

// The embedded kernels, in the order their pipelines are built.
enum class Kernel : std::size_t { HistGather, HistScatter, HistMerge, ForestPredict, Count };
inline constexpr std::size_t kKernelCount = static_cast<std::size_t>(Kernel::Count);

// Workgroup size of the one-thread-per-item kernels, threads in one row of a
// two-dimensional grid (65,535 workgroups of 64), and bins per scatter window.
inline constexpr std::uint32_t kLinearThreads = 64;
inline constexpr std::uint32_t kMaxWorkgroupsPerDimension = 65535;
inline constexpr std::uint32_t kGridX = kMaxWorkgroupsPerDimension * kLinearThreads;
inline constexpr std::uint32_t kWindowBins = 256;

// The WGSL text compiled for a kernel: the shared constants, then its source.
std::string kernel_source(Kernel kernel);
std::string_view kernel_name(Kernel kernel);

// An adapter as enumerated: its name, device type and backend.
struct AdapterDescription {
  std::string name;
  WGPUAdapterType type = WGPUAdapterType_Unknown;
  WGPUBackendType backend = WGPUBackendType_Undefined;
  bool shader_int64 = false;
};

// The index of the adapter to use among `adapters` (enumeration order), or the
// failure text. `name_filter` is the value of GPU_ADAPTER_NAME when set;
// `low_power` the client's power preference.
struct AdapterChoice {
  std::optional<std::size_t> index;
  std::string failure;
};
AdapterChoice choose_adapter(std::span<const AdapterDescription> adapters, std::optional<std::string> name_filter,
                             bool low_power);

// A WebGPU object released when the holder goes, in the process that made it;
// in a forked child it is leaked (see the top of this file).
template <class Handle, void (*Release)(Handle)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle), process_(::getpid()) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), process_(other.process_) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      process_ = other.process_;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void reset() {
    if (handle_ != nullptr && process_ == ::getpid()) Release(handle_);
    handle_ = nullptr;
  }
  Handle handle_ = nullptr;
  pid_t process_ = 0;
};

void release_buffer(WGPUBuffer buffer);
void release_bind_group(WGPUBindGroup group);
using Buffer = Owned<WGPUBuffer, release_buffer>;
using BindGroup = Owned<WGPUBindGroup, release_bind_group>;

class Context {
 public:
  // This process's context; throws `GpuBackend` with the stored failure text.
  static const Context& shared();
  // Whether creation succeeded, without throwing; for `GpuModel.available` and
  // `device_name`.
  static const Context* try_shared();

  // Whether this context was made in the calling process (false in a forked
  // child for the parent's context).
  bool in_this_process() const { return process_ == ::getpid(); }
  pid_t process() const { return process_; }
  // Throws `GpuBackend` "the GPU cannot be used after a fork: ..." unless
  // `in_this_process`. Every call below that reaches the device checks it
  // first, so the parent's objects fail in a child instead of hanging.
  void check_process() const;

  const std::string& adapter_name() const { return adapter_name_; }
  const std::optional<std::string>& probe_warning() const { return probe_warning_; }
  WGPUDevice device() const { return device_; }
  WGPUQueue queue() const { return queue_; }
  WGPUComputePipeline pipeline(Kernel kernel) const { return pipelines_[static_cast<std::size_t>(kernel)]; }
  const WGPULimits& limits() const { return limits_; }

  // Buffers; sizes below 16 bytes become 16. `storage_init` and `storage` check
  // the storage binding and buffer limits, `readback` the buffer limit (all as
  // `InvalidData` before the device is asked).
  // The same checks alone, for a user that sizes its buffers before it builds
  // their host content.
  void check_storage_size(std::string_view label, std::uint64_t size) const;
  void check_readback_size(std::string_view label, std::uint64_t size) const;
  Buffer storage_init(std::string_view label, std::span<const std::byte> bytes) const;
  Buffer storage(std::string_view label, std::uint64_t size, bool copy_source) const;
  Buffer readback(std::string_view label, std::uint64_t size) const;
  Buffer uniform(std::string_view label, std::uint64_t size) const;
  // Entry i binds the whole of buffers[i] at binding i of group 0.
  BindGroup bind(Kernel kernel, std::span<const WGPUBuffer> buffers) const;
  // Queues `bytes` for `buffer` at offset 0 (nothing for empty bytes). Call it
  // inside `scoped`, whose scopes catch the write's errors.
  void write(WGPUBuffer buffer, std::span<const std::byte> bytes) const;

  // Runs `operation` between out-of-memory and validation scopes, holding the
  // device's scope mutex; a captured error becomes `GpuBackend`
  // "{label} failed: {error}" and the operation's own result is discarded.
  void scoped(std::string_view label, const std::function<void()>& operation) const;
  // Submits the encoder's commands and waits until they have run (the client's
  // own blocking wait; it reports no failure, it ends the process on one).
  void submit_and_wait(WGPUCommandBuffer commands) const;
  // Maps the first `out.size()` bytes of a read-back buffer and copies them
  // out. Throws `GpuBackend` "mapping a GPU buffer failed: {}", "mapping a GPU
  // buffer was abandoned" (the client cancelled the request), "waiting for the
  // GPU failed: {}" (no answer within the wait limit) or "reading a GPU buffer
  // failed: {}".
  void read_back(WGPUBuffer buffer, std::span<std::byte> out) const;
  // Throws `GpuBackend` when a device error escaped every scope (the slot is
  // kept: every later batch fails too).
  void check_uncaptured() const;

  // The first uncaptured device error or device loss, if any (tests).
  static std::optional<std::string> uncaptured_error();
  // Stores `text` in the uncaptured-error slot unless it already holds one.
  static void record_uncaptured(std::string text);

  // How long a wait for the client's answer may last before it fails.
  static constexpr std::chrono::seconds kWaitLimit{60};

  // Test seams: creation with an explicit probe in place of the real one; a
  // shorter wait limit.
  using Probe = std::function<std::optional<std::string>(const Context&)>;
  static void set_probe_for_tests(Probe probe);
  static void set_wait_limit_for_tests(std::chrono::milliseconds limit);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context() = default;
  friend struct ContextBuilder;

  pid_t process_ = 0;
  std::string adapter_name_;
  std::optional<std::string> probe_warning_;
  WGPUInstance instance_ = nullptr;
  WGPUDevice device_ = nullptr;
  WGPUQueue queue_ = nullptr;
  std::array<WGPUComputePipeline, kKernelCount> pipelines_{};
  WGPULimits limits_{};
  mutable std::mutex scope_mutex_;
};

}  // namespace lorvane::backend
