#include "backend/wgpu_api.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "error.h"
#include "text.h"

namespace lorvane::backend {

namespace {

struct Location {
  std::mutex mutex;
  std::optional<std::string> path;
};

Location& location() {
  static Location location;
  return location;
}

struct Loaded {
  WgpuApi api;
  std::optional<std::string> failure;
};

Loaded load() {
  Loaded loaded;
  std::optional<std::string> named;
  {
    std::lock_guard lock(location().mutex);
    named = location().path;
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

Loaded& loaded_client() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (loaded.failure) throw LorvaneError::gpu_backend(*loaded.failure);
  return loaded;
}

}  // namespace

void set_client_library(std::string path) {
  std::lock_guard lock(location().mutex);
  location().path = std::move(path);
}

const WgpuApi& api() { return loaded_client().api; }

WgpuApi& api_for_tests() { return loaded_client().api; }

std::string text_of(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

}  // namespace lorvane::backend
