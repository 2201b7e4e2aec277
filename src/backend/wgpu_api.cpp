#include "backend/wgpu_api.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "error.h"
#include "fork_gate.h"
#include "text.h"

namespace lorvane::backend {

namespace {

// Where the client library is; set when the Python package loads. Its lock is
// fork-safe (fork_gate.h) and it is made when the library loads, so a child
// forked while another thread reads or sets it never finds it taken.
struct Location {
  ForkSafeMutex mutex{fork_gate::LockUse::Brief};
  std::optional<std::string> path;
};

constinit Location location;

struct Loaded {
  WgpuApi api;
  std::optional<std::string> failure;
};

Loaded load() {
  Loaded loaded;
  std::optional<std::string> named;
  {
    std::lock_guard lock(location.mutex);
    named = location.path;
  }
  if (!named) {
    loaded.failure = "the WebGPU client was not found (it comes with the Python package wgpu==0.32.0)";
    return loaded;
  }
  const std::string& path = *named;
  // Never closed: the device and its callbacks live as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    loaded.failure = format("the WebGPU client library could not be loaded ({})", reason ? std::string(reason) : path);
    return loaded;
  }
#define LORVANE_WGPU_RESOLVE(name)                                                                \
  loaded.api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                    \
  if (loaded.api.name == nullptr) {                                                               \
    loaded.failure = format("the WebGPU client library {} has no entry point {}", path, #name);   \
    return loaded;                                                                                \
  }
  LORVANE_WGPU_FUNCTIONS(LORVANE_WGPU_RESOLVE)
#undef LORVANE_WGPU_RESOLVE
  return loaded;
}

}  // namespace

namespace {

// Made when the library loads. A load under way in another thread at a fork
// is made again in the child: a `std::call_once` interrupted by a fork starts
// afresh there.
constinit std::once_flag load_once;
constinit Loaded the_client;

Loaded& loaded_client() {
  std::call_once(load_once, [] { the_client = load(); });
  if (the_client.failure) throw LorvaneError::gpu_backend(*the_client.failure);
  return the_client;
}

}  // namespace

void set_client_library(std::string path) {
  std::lock_guard lock(location.mutex);
  location.path = std::move(path);
}

const WgpuApi& api() { return loaded_client().api; }

WgpuApi& api_for_tests() { return loaded_client().api; }

std::string text_of(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

}  // namespace lorvane::backend
