// `GpuModel`: a trained model laid out for GPU batch prediction.
//
// Life cycle:
//   1. Made only by `Booster.to_gpu` (`wrap_gpu_model`): the core model is
//      copied and its forest uploaded once; Python cannot construct one.
//   2. `predict` runs on the GPU with the interpreter detached; any number of
//      threads may predict from one model (its buffer pool is synchronised in
//      the core).
//   3. The static methods `available` and `device_name` force the process-wide
//      GPU context, detached, and report on it without raising for a failed
//      context.
#pragma once

#include <memory>
#include <string_view>

#include "backend/gpu_model.h"
#include "core/py.h"

namespace lorvane::py {

PyTypeObject* gpu_model_type();

// The GPU a device name selects: None is the platform default.
enum class GpuDevice : std::uint8_t { Metal, Webgpu };
GpuDevice parse_gpu_device(PyObject* device);

Ref wrap_gpu_model(std::shared_ptr<const backend::GpuModel> model);

// Names the WebGPU client library of the installed `wgpu` package to the core
// (called once, at import). Without the package nothing is named, so GPU use
// fails with the core's text and `GpuModel.available` is False; processor use
// never needs the client. Throws `Raised` when the lookup itself failed
// (memory, an interrupt), not for want of the package.
void locate_webgpu_client();

}  // namespace lorvane::py
