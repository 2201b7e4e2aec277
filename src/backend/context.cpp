#include "backend/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <pthread.h>

#include "backend/kernels.h"
#include "backend/probe.h"
#include "error.h"
#include "fork_gate.h"
#include "json/messages.h"
#include "text.h"

namespace lorvane::backend {

namespace {

constexpr std::uint64_t kMinBufferBytes = 16;
constexpr auto kShaderInt64 = static_cast<WGPUFeatureName>(WGPUNativeFeature_ShaderInt64);

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view type_name(WGPUAdapterType type) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
    case WGPUAdapterType_CPU: return "Cpu";
    default: return "Other";
  }
}

std::string_view backend_name(WGPUBackendType backend) {
  switch (backend) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "Dx12";
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    default: return "Empty";
  }
}

// Rank by device type; smaller is preferred. Adapters of unknown type rank as
// "other"; this client reports no virtual GPUs.
int rank_of(WGPUAdapterType type, bool low_power) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU: return low_power ? 1 : 0;
    case WGPUAdapterType_IntegratedGPU: return low_power ? 0 : 1;
    case WGPUAdapterType_CPU: return 4;
    default: return 2;
  }
}

// The backends named by WGPU_BACKEND (comma-separated), else the primary set.
WGPUInstanceBackend backends_from_environment() {
  const std::optional<std::string> value = environment("WGPU_BACKEND");
  if (!value) return WGPUInstanceBackend_Primary;
  WGPUInstanceBackend backends = 0;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string name = lower(std::string(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name == "vulkan" || name == "vk") backends |= WGPUInstanceBackend_Vulkan;
    else if (name == "metal" || name == "mtl") backends |= WGPUInstanceBackend_Metal;
    else if (name == "dx12" || name == "d3d12") backends |= WGPUInstanceBackend_DX12;
    else if (name == "gl" || name == "gles" || name == "opengl") backends |= WGPUInstanceBackend_GL;
    else if (name == "webgpu") backends |= WGPUInstanceBackend_BrowserWebGPU;
  }
  return backends == 0 ? WGPUInstanceBackend_Primary : backends;
}

bool low_power_from_environment() {
  const std::optional<std::string> value = environment("WGPU_POWER_PREF");
  return value && (lower(*value) == "low" || lower(*value) == "low-power" || lower(*value) == "low_power");
}

// The uncaptured-error slot: the first device error no scope captured.
ForkSafeMutex uncaptured_mutex{fork_gate::LockUse::Brief};
std::optional<std::string> uncaptured_text;

void on_uncaptured(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  Context::record_uncaptured(type == WGPUErrorType_OutOfMemory ? std::string("Out of Memory") : text_of(message));
}

void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void*, void*) {
  // Dropping the device at process exit reports a loss too; it changes nothing.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
  Context::record_uncaptured(format("the GPU device was lost: {}", text_of(message)));
}

std::atomic<std::chrono::milliseconds::rep> wait_limit_ms{
    std::chrono::milliseconds(Context::kWaitLimit).count()};

// Drives the client's callbacks until `done` holds; `what` names the awaited
// answer in the failure. With a `device`, each round also polls it without
// blocking, which retires finished work and makes its callbacks (a buffer
// mapping) due. Never blocking inside the client keeps the limit a limit,
// however long other threads' work keeps the device busy; a callback that
// never comes fails the wait instead of hanging the caller.
template <class Done>
void wait_until(WGPUInstance instance, WGPUDevice device, std::string_view what, Done&& done) {
  const WgpuApi& wgpu = api();
  const std::chrono::milliseconds limit(wait_limit_ms.load(std::memory_order_relaxed));
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t round = 0;; ++round) {
    if (device != nullptr) wgpu.wgpuDevicePoll(device, false, nullptr);
    wgpu.wgpuInstanceProcessEvents(instance);
    if (done()) return;
    if (std::chrono::steady_clock::now() - start >= limit) {
      throw LorvaneError::gpu_backend(format("waiting for the GPU failed: {} got no answer within {} seconds", what,
                                             static_cast<double>(limit.count()) / 1000.0));
    }
    // The answer is usually due within a few rounds; after that, sleeping
    // leaves the processor to the device's own threads (lavapipe runs on it).
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// What a client callback answers into. It lives on the heap: after a failed
// wait the client may still answer, so the state is then left to it (a small
// leak on a failure path, never a write into a finished frame). `done` is
// atomic because another thread's event processing may run the callback.
template <class Result>
struct Answer {
  Result result{};
  std::atomic<bool> done{false};
  static void deliver(void* state, Result value) {
    auto& answer = *static_cast<Answer*>(state);
    answer.result = std::move(value);
    answer.done.store(true, std::memory_order_release);
  }
};

// Waits for `answer` (see `wait_until`) and returns its result.
template <class Result>
Result await(std::unique_ptr<Answer<Result>> answer, WGPUInstance instance, WGPUDevice device, std::string_view what) {
  try {
    wait_until(instance, device, what, [&] { return answer->done.load(std::memory_order_acquire); });
  } catch (...) {
    static_cast<void>(answer.release());
    throw;
  }
  return std::move(answer->result);
}

Context::Probe& probe_override() {
  static Context::Probe probe;
  return probe;
}

}  // namespace

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::HistGather: return "hist_gather";
    case Kernel::HistScatter: return "hist_scatter";
    case Kernel::HistMerge: return "hist_merge";
    case Kernel::ForestPredict: return "forest_predict";
    case Kernel::Count: break;
  }
  panic("internal error: entered unreachable code: no such kernel");
}

std::string kernel_source(Kernel kernel) {
  std::string source = format("const LINEAR_THREADS: u32 = {}u;\nconst GRID_X: u32 = {}u;\nconst WINDOW_BINS: u32 = {}u;\n",
                              kLinearThreads, kGridX, kWindowBins);
  switch (kernel) {
    case Kernel::HistGather: source += kKernel_hist_gather; break;
    case Kernel::HistScatter: source += kKernel_hist_scatter; break;
    case Kernel::HistMerge: source += kKernel_hist_merge; break;
    case Kernel::ForestPredict: source += kKernel_forest_predict; break;
    case Kernel::Count: panic("internal error: entered unreachable code: no such kernel");
  }
  return source;
}

AdapterChoice choose_adapter(std::span<const AdapterDescription> adapters, std::optional<std::string> name_filter,
                             bool low_power) {
  AdapterChoice choice;
  if (adapters.empty()) {
    choice.failure = "no GPU adapter was found (no Vulkan, Metal, or DirectX 12 driver)";
    return choice;
  }
  if (name_filter) {
    const std::string wanted = lower(*name_filter);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (lower(adapters[i].name).find(wanted) == std::string::npos) continue;
      if (!adapters[i].shader_int64) {
        choice.failure = format("the GPU adapter {} has no 64-bit shader integers (SHADER_INT64)",
                                json::quoted(adapters[i].name));
        return choice;
      }
      choice.index = i;
      return choice;
    }
    choice.failure = format("no GPU adapter matches GPU_ADAPTER_NAME={}", json::quoted(wanted));
    return choice;
  }
  std::vector<std::string> found;
  int best_rank = 0;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const AdapterDescription& adapter = adapters[i];
    found.push_back(format("{} ({}, {})", adapter.name, type_name(adapter.type), backend_name(adapter.backend)));
    if (!adapter.shader_int64) continue;
    const int rank = rank_of(adapter.type, low_power);
    if (!choice.index || rank < best_rank) {
      choice.index = i;
      best_rank = rank;
    }
  }
  if (!choice.index) {
    std::string list;
    for (const std::string& line : found) list += (list.empty() ? "" : ", ") + line;
    choice.failure = format("no GPU adapter offers 64-bit shader integers (found: {})", list);
  }
  return choice;
}

void release_buffer(WGPUBuffer buffer) { api().wgpuBufferRelease(buffer); }
void release_bind_group(WGPUBindGroup group) { api().wgpuBindGroupRelease(group); }

// Builds a `Context` step by step; any failure is the returned text.
struct ContextBuilder {
  static std::variant<std::unique_ptr<Context>, std::string> build() {
    const WgpuApi* client = nullptr;
    try {
      client = &api();
    } catch (const LorvaneError& error) {
      return std::string(error.message());
    }
    const WgpuApi& wgpu = *client;
    std::unique_ptr<Context> context(new Context());
    context->process_ = ::getpid();

    WGPUInstanceExtras extras{};
    extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
    extras.backends = backends_from_environment();
    extras.flags = WGPUInstanceFlag_Default | WGPUInstanceFlag_WithEnv;
    WGPUInstanceDescriptor instance_descriptor{};
    instance_descriptor.nextInChain = &extras.chain;
    context->instance_ = wgpu.wgpuCreateInstance(&instance_descriptor);
    if (context->instance_ == nullptr) return std::string("creating a WebGPU instance failed");

    // Enumeration is synchronous in this client.
    WGPUInstanceEnumerateAdapterOptions options{};
    options.backends = extras.backends;
    std::vector<WGPUAdapter> handles(wgpu.wgpuInstanceEnumerateAdapters(context->instance_, &options, nullptr));
    if (!handles.empty()) {
      handles.resize(wgpu.wgpuInstanceEnumerateAdapters(context->instance_, &options, handles.data()));
    }
    std::vector<AdapterDescription> adapters;
    for (WGPUAdapter handle : handles) {
      WGPUAdapterInfo info{};
      AdapterDescription description;
      if (wgpu.wgpuAdapterGetInfo(handle, &info) == WGPUStatus_Success) {
        description.name = text_of(info.device);
        description.type = info.adapterType;
        description.backend = info.backendType;
        wgpu.wgpuAdapterInfoFreeMembers(info);
      }
      description.shader_int64 = wgpu.wgpuAdapterHasFeature(handle, kShaderInt64) != 0;
      adapters.push_back(std::move(description));
    }
    struct ReleaseAdapters {
      const WgpuApi& wgpu;
      std::vector<WGPUAdapter>& handles;
      ~ReleaseAdapters() {
        for (WGPUAdapter handle : handles) wgpu.wgpuAdapterRelease(handle);
      }
    } release_adapters{wgpu, handles};

    const AdapterChoice choice = choose_adapter(adapters, environment("GPU_ADAPTER_NAME"), low_power_from_environment());
    if (!choice.index) return choice.failure;
    WGPUAdapter adapter = handles[*choice.index];
    context->adapter_name_ = adapters[*choice.index].name;

    if (wgpu.wgpuAdapterGetLimits(adapter, &context->limits_) != WGPUStatus_Success) {
      return format("reading the limits of the GPU adapter {} failed", json::quoted(context->adapter_name_));
    }
    context->limits_.nextInChain = nullptr;

    // Both callbacks are set: without them this client ends the process on an
    // uncaptured error or a lost device.
    WGPUDeviceDescriptor device_descriptor{};
    device_descriptor.label = view("lorvane");
    device_descriptor.requiredFeatureCount = 1;
    device_descriptor.requiredFeatures = &kShaderInt64;
    device_descriptor.requiredLimits = &context->limits_;
    device_descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    device_descriptor.deviceLostCallbackInfo.callback = on_device_lost;
    device_descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured;
    struct DeviceRequest {
      WGPUDevice device = nullptr;
      std::string error;
    };
    auto answer = std::make_unique<Answer<DeviceRequest>>();
    WGPURequestDeviceCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* state,
                           void*) {
      DeviceRequest request;
      if (status == WGPURequestDeviceStatus_Success) {
        request.device = device;
      } else {
        request.error = text_of(message);
      }
      Answer<DeviceRequest>::deliver(state, std::move(request));
    };
    callback.userdata1 = answer.get();
    wgpu.wgpuAdapterRequestDevice(adapter, &device_descriptor, callback);
    DeviceRequest request;
    try {
      request = await(std::move(answer), context->instance_, nullptr, "the device request");
    } catch (const LorvaneError& error) {
      return format("requesting a device from the GPU adapter {} failed: {}", json::quoted(context->adapter_name_),
                    error.message());
    }
    if (request.device == nullptr) {
      return format("requesting a device from the GPU adapter {} failed: {}", json::quoted(context->adapter_name_),
                    request.error);
    }
    context->device_ = request.device;
    context->queue_ = wgpu.wgpuDeviceGetQueue(context->device_);

    try {
      context->scoped("compiling the kernels", [&] {
        for (std::size_t k = 0; k < kKernelCount; ++k) {
          const auto kernel = static_cast<Kernel>(k);
          const std::string source = kernel_source(kernel);
          const std::string_view name = kernel_name(kernel);
          WGPUShaderSourceWGSL wgsl{};
          wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
          wgsl.code = view(source);
          WGPUShaderModuleDescriptor module_descriptor{};
          module_descriptor.nextInChain = &wgsl.chain;
          module_descriptor.label = view(name);
          WGPUShaderModule module = wgpu.wgpuDeviceCreateShaderModule(context->device_, &module_descriptor);
          WGPUComputePipelineDescriptor pipeline_descriptor{};
          pipeline_descriptor.label = view(name);
          pipeline_descriptor.compute.module = module;
          pipeline_descriptor.compute.entryPoint = view(name);
          context->pipelines_[k] = wgpu.wgpuDeviceCreateComputePipeline(context->device_, &pipeline_descriptor);
          if (module != nullptr) wgpu.wgpuShaderModuleRelease(module);
        }
      });
    } catch (const LorvaneError& error) {
      return format("compiling the GPU kernels failed: {} ({})", error.message(), context->adapter_name_);
    }

    const Context::Probe& probe = probe_override();
    context->probe_warning_ = probe ? probe(*context) : probe_addition_order(*context);
    return context;
  }
};

Context::~Context() {
  // The process-wide context lives until exit; only tests build and drop others.
  // In a forked child the handles belong to the parent's device: leaked.
  if (device_ == nullptr || !in_this_process()) return;
  const WgpuApi& wgpu = api();
  for (WGPUComputePipeline pipeline : pipelines_) {
    if (pipeline != nullptr) wgpu.wgpuComputePipelineRelease(pipeline);
  }
  if (queue_ != nullptr) wgpu.wgpuQueueRelease(queue_);
  wgpu.wgpuDeviceRelease(device_);
  if (instance_ != nullptr) wgpu.wgpuInstanceRelease(instance_);
}

namespace {

// Why a process forked after a GPU use cannot use the GPU.
std::string fork_refusal(pid_t gpu_process) {
  return format(
      "the GPU cannot be used after a fork: this process ({}) was forked after process {} had used the GPU, and the "
      "GPU driver's state does not survive fork(); use the GPU in processes started with multiprocessing's "
      "\"spawn\" or \"forkserver\" method, or fork before the first GPU use",
      ::getpid(), gpu_process);
}

struct SharedContext {
  // The process where the entry was settled, 0 before the first use. Stored
  // with release after every field below is final for that process, so a
  // reader that loads its own pid with acquire may read them without the lock.
  std::atomic<pid_t> process{0};
  std::mutex mutex;
  // The process building the context under `mutex`, 0 when no build runs.
  std::atomic<pid_t> building{0};
  pid_t gpu_process = 0;  // the process whose GPU use a forked child inherited
  std::unique_ptr<Context> context;
  // The parent's own failure (no adapter), never changed in a child. Held on
  // the heap: not every standard library default-constructs a std::string
  // member in a constant initialiser (libstdc++ 12 under clang does not), and
  // the entry must keep its constant initialisation.
  std::unique_ptr<const std::string> failure;
};

// Constant-initialised (every member has a constexpr default constructor): no
// guard of a function-local static or dynamic initialiser that a thread of the
// parent could hold at a fork.
constinit SharedContext shared_entry;

// Runs in the child of every fork(), on its only thread, before anything else
// in it runs. A thread of the parent that held `mutex` at the fork (the first
// GPU use takes a while under it) does not exist in the child, so its copy of
// the mutex would stay locked forever: a fresh mutex is made in its place
// without destroying the old one (destroying a locked mutex is undefined; the
// libstdc++ mutex has nothing to release anyway). A build in progress at the
// fork left the driver half made (its threads gone, its locks possibly held):
// the child takes the refusal, naming the process that was building, and never
// touches the client. Nothing here allocates or locks, wherever the fork caught
// the parent's other threads.
void after_fork_in_child() {
  new (&shared_entry.mutex) std::mutex;
  const pid_t builder = shared_entry.building.load(std::memory_order_relaxed);
  if (builder == 0) return;
  // Whatever the builder had made belongs to the parent's half-made device, and
  // its failure text to the parent's heap: both are left, never freed here.
  static_cast<void>(shared_entry.context.release());
  static_cast<void>(shared_entry.failure.release());
  shared_entry.gpu_process = builder;
  shared_entry.building.store(0, std::memory_order_relaxed);
  shared_entry.process.store(::getpid(), std::memory_order_release);
}

// Registered when the library is loaded, before any thread can be inside the
// first GPU use.
[[maybe_unused]] const int fork_handler_registered = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);

// This process's context, made on first use (a failure is kept and returned on
// every later call). Within a process nothing changes after the first use, so
// once the entry is settled for the calling process it is read without the
// lock: a child forked while a thread of the parent held the lock never waits
// for it, and callers of `available` never contend with each other.
//
// A forked child that inherits an entry gets no context of its own, only the
// refusal. A fresh device in the child is not safe: the driver (Mesa) keeps a
// process-wide list of its worker queues, copied into the child with threads
// that no longer exist, and joins them all in its exit handler; a thread of
// the child that reuses a dead thread's stack is then waited for forever, so a
// child that made its own device hangs at exit. The parent's context is leaked,
// never destroyed: the parent's objects copied into the child (a GpuModel)
// still point to it and find through it that they must refuse. The child
// changes only scalars of the entry, so a grandchild forked meanwhile never
// sees a half-written string.
const SharedContext& shared_context() {
  SharedContext& shared = shared_entry;
  const pid_t process = ::getpid();
  if (shared.process.load(std::memory_order_acquire) == process) return shared;
  std::lock_guard lock(shared.mutex);
  const pid_t settled = shared.process.load(std::memory_order_relaxed);
  if (settled == process) return shared;
  if (settled != 0) {
    // A failure of the parent's own (no adapter) stays as it is.
    if (shared.context) shared.gpu_process = shared.context->process();
    static_cast<void>(shared.context.release());
  } else {
    shared.building.store(process, std::memory_order_relaxed);
    auto built = ContextBuilder::build();
    if (auto* context = std::get_if<std::unique_ptr<Context>>(&built)) {
      // Kept for the life of the process: its device outlives every user.
      shared.context = std::move(*context);
    } else {
      shared.failure = std::make_unique<const std::string>(std::move(std::get<std::string>(built)));
    }
  }
  shared.process.store(process, std::memory_order_release);
  // Cleared only after the entry is settled: a child forked in between sees
  // either the build or the settled entry, never an unsettled entry holding the
  // parent's context.
  shared.building.store(0, std::memory_order_relaxed);
  return shared;
}

}  // namespace

const Context& Context::shared() {
  const SharedContext& shared = shared_context();
  if (shared.context) return *shared.context;
  if (shared.gpu_process != 0) throw LorvaneError::gpu_backend(fork_refusal(shared.gpu_process));
  throw LorvaneError::gpu_backend(*shared.failure);
}

const Context* Context::try_shared() { return shared_context().context.get(); }

void Context::check_process() const {
  if (!in_this_process()) throw LorvaneError::gpu_backend(fork_refusal(process_));
}

void Context::set_probe_for_tests(Probe probe) { probe_override() = std::move(probe); }

void Context::set_wait_limit_for_tests(std::chrono::milliseconds limit) {
  wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

std::optional<std::string> Context::uncaptured_error() {
  std::lock_guard lock(uncaptured_mutex);
  return uncaptured_text;
}

void Context::record_uncaptured(std::string text) {
  std::lock_guard lock(uncaptured_mutex);
  if (!uncaptured_text) uncaptured_text = std::move(text);
}

void Context::check_uncaptured() const {
  if (std::optional<std::string> text = uncaptured_error()) {
    throw LorvaneError::gpu_backend(format("the GPU device reported an error: {}", *text));
  }
}

namespace {

Buffer create_buffer(WGPUDevice device, std::string_view label, WGPUBufferUsage usage, std::uint64_t size) {
  WGPUBufferDescriptor descriptor{};
  descriptor.label = view(label);
  descriptor.usage = usage;
  descriptor.size = size;
  return Buffer(api().wgpuDeviceCreateBuffer(device, &descriptor));
}

}  // namespace

void Context::check_storage_size(std::string_view label, std::uint64_t size) const {
  size = std::max(size, kMinBufferBytes);
  if (size > limits_.maxStorageBufferBindingSize || size > limits_.maxBufferSize) {
    throw LorvaneError::invalid_data(
        "data", format("the GPU buffer {} of {} bytes exceeds the adapter's storage binding limit of {} bytes",
                       json::quoted(label), size, std::min(limits_.maxStorageBufferBindingSize, limits_.maxBufferSize)));
  }
}

void Context::check_readback_size(std::string_view label, std::uint64_t size) const {
  size = std::max(size, kMinBufferBytes);
  if (size > limits_.maxBufferSize) {
    throw LorvaneError::invalid_data(
        "data", format("the GPU read-back buffer {} of {} bytes exceeds the adapter's buffer limit of {} bytes",
                       json::quoted(label), size, limits_.maxBufferSize));
  }
}

Buffer Context::storage(std::string_view label, std::uint64_t size, bool copy_source) const {
  check_storage_size(label, size);
  size = std::max(size, kMinBufferBytes);
  WGPUBufferUsage usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  if (copy_source) usage |= WGPUBufferUsage_CopySrc;
  return create_buffer(device_, label, usage, size);
}

Buffer Context::storage_init(std::string_view label, std::span<const std::byte> bytes) const {
  // Created with COPY_DST and filled through the queue: the same content as a
  // buffer created mapped, without a second code path. Like every buffer it is
  // made inside `scoped`, which also catches the write's errors.
  Buffer buffer = storage(label, bytes.size(), false);
  write(buffer.get(), bytes);
  return buffer;
}

Buffer Context::readback(std::string_view label, std::uint64_t size) const {
  check_readback_size(label, size);
  size = std::max(size, kMinBufferBytes);
  return create_buffer(device_, label, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size);
}

Buffer Context::uniform(std::string_view label, std::uint64_t size) const {
  return create_buffer(device_, label, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, size);
}

BindGroup Context::bind(Kernel kernel, std::span<const WGPUBuffer> buffers) const {
  const WgpuApi& wgpu = api();
  WGPUBindGroupLayout layout = wgpu.wgpuComputePipelineGetBindGroupLayout(pipeline(kernel), 0);
  std::vector<WGPUBindGroupEntry> entries(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    entries[i].binding = static_cast<std::uint32_t>(i);
    entries[i].buffer = buffers[i];
    entries[i].size = WGPU_WHOLE_SIZE;
  }
  WGPUBindGroupDescriptor descriptor{};
  descriptor.layout = layout;
  descriptor.entryCount = entries.size();
  descriptor.entries = entries.data();
  BindGroup group(wgpu.wgpuDeviceCreateBindGroup(device_, &descriptor));
  wgpu.wgpuBindGroupLayoutRelease(layout);
  return group;
}

void Context::write(WGPUBuffer buffer, std::span<const std::byte> bytes) const {
  if (!bytes.empty()) api().wgpuQueueWriteBuffer(queue_, buffer, 0, bytes.data(), bytes.size());
}

void Context::scoped(std::string_view label, const std::function<void()>& operation) const {
  // Before the lock: a thread of the parent may have held it at the fork.
  check_process();
  const WgpuApi& wgpu = api();
  std::lock_guard lock(scope_mutex_);
  wgpu.wgpuDevicePushErrorScope(device_, WGPUErrorFilter_OutOfMemory);
  wgpu.wgpuDevicePushErrorScope(device_, WGPUErrorFilter_Validation);
  std::exception_ptr failure;
  try {
    operation();
  } catch (...) {
    failure = std::current_exception();
  }
  // Pop in reverse push order; the first captured error wins. A pop that gets
  // no answer fails the call, after the remaining pops, so that no scope of
  // this call stays open to catch another thread's errors.
  std::optional<std::string> captured;
  std::exception_ptr unanswered;
  for (int scope = 0; scope < 2; ++scope) {
    auto answer = std::make_unique<Answer<std::optional<std::string>>>();
    WGPUPopErrorScopeCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* state,
                           void*) {
      std::optional<std::string> error;
      if (status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError) {
        error = type == WGPUErrorType_OutOfMemory ? std::string("Out of Memory") : text_of(message);
      }
      Answer<std::optional<std::string>>::deliver(state, std::move(error));
    };
    callback.userdata1 = answer.get();
    wgpu.wgpuDevicePopErrorScope(device_, callback);
    try {
      std::optional<std::string> error = await(std::move(answer), instance_, nullptr, "an error scope");
      if (error && !captured) captured = std::move(error);
    } catch (const LorvaneError&) {
      if (!unanswered) unanswered = std::current_exception();
    }
  }
  if (captured) throw LorvaneError::gpu_backend(format("{} failed: {}", label, *captured));
  if (unanswered) std::rethrow_exception(unanswered);
  if (failure) std::rethrow_exception(failure);
}

void Context::submit_and_wait(WGPUCommandBuffer commands) const {
  check_process();
  const WgpuApi& wgpu = api();
  const WGPUSubmissionIndex index = wgpu.wgpuQueueSubmitForIndex(queue_, 1, &commands);
  // Blocks until this submission has run. The result says whether other
  // submissions are still in flight, not whether the wait worked.
  wgpu.wgpuDevicePoll(device_, true, &index);
}

void Context::read_back(WGPUBuffer buffer, std::span<std::byte> out) const {
  check_process();
  const WgpuApi& wgpu = api();
  struct Mapping {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Success;
    std::string error;
  };
  auto answer = std::make_unique<Answer<Mapping>>();
  WGPUBufferMapCallbackInfo callback{};
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* state, void*) {
    Answer<Mapping>::deliver(state, Mapping{status, text_of(message)});
  };
  callback.userdata1 = answer.get();
  const std::size_t bytes = (std::max<std::size_t>(out.size(), 1) + 3) / 4 * 4;
  wgpu.wgpuBufferMapAsync(buffer, WGPUMapMode_Read, 0, bytes, callback);
  const Mapping mapping = await(std::move(answer), instance_, device_, "a buffer mapping");
  if (mapping.status == WGPUMapAsyncStatus_CallbackCancelled) {
    // The client dropped the request without answering it.
    throw LorvaneError::gpu_backend("mapping a GPU buffer was abandoned");
  }
  if (mapping.status != WGPUMapAsyncStatus_Success) {
    throw LorvaneError::gpu_backend(format("mapping a GPU buffer failed: {}", mapping.error));
  }
  const void* mapped = wgpu.wgpuBufferGetConstMappedRange(buffer, 0, bytes);
  if (mapped == nullptr) {
    wgpu.wgpuBufferUnmap(buffer);
    throw LorvaneError::gpu_backend("reading a GPU buffer failed: the mapped range is empty");
  }
  if (!out.empty()) std::memcpy(out.data(), mapped, out.size());
  wgpu.wgpuBufferUnmap(buffer);
}

}  // namespace lorvane::backend
