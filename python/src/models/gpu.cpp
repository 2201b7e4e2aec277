/*
 * Lets Python test for a GPU, ask its name and predict from a tree ensemble laid out for it.
 * parse_gpu_device turns the optional device argument into an enum for the two static queries.
 * Models arrive through wrap_gpu_model, since Python cannot construct one, and predict computes
 * margins from them and transforms these on request. Separately, locate_webgpu_client gives the
 * backend the path of its client library.
 */
#include "models/gpu.h"

#include <optional>
#include <string>
#include <utility>

#include "core/args.h"
#include "backend/context.h"
#include "backend/wgpu_api.h"
#include "config/enums.h"
#include "core/data.h"
#include "core/errors.h"
#include "json/messages.h"
#include "model/predictions.h"
#include "core/predict.h"

namespace lorvane::py {

namespace {

using SharedGpuModel = std::shared_ptr<const backend::GpuModel>;

Once gpu_model_cell;

PyObject* gpu_available(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"available", {"device"}};
    const auto [device_arg] = parameters.bind(args, nargs, kwnames);
    // Metal is answered at once, without touching the shared WebGPU context.
    if (parse_gpu_device(device_arg) == GpuDevice::Metal) Py_RETURN_FALSE;
    bool available = false;
    {
      Detached detached;
      const backend::Context* context = backend::Context::try_shared();
      // A context alone is not enough: one that carries a probe warning counts as unavailable.
      // device_name ignores the warning, so it can return a name where this returns False.
      available = context != nullptr && !context->probe_warning();
    }
    return Ref::checked(PyBool_FromLong(available ? 1 : 0)).release();
  });
}

PyObject* gpu_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"device_name", {"device"}};
    const auto [device_arg] = parameters.bind(args, nargs, kwnames);
    if (parse_gpu_device(device_arg) == GpuDevice::Metal) Py_RETURN_NONE;
    // The name is copied into a C++ string while detached, since a Python string can be made only
    // after the scope has closed.
    std::optional<std::string> name;
    {
      Detached detached;
      if (const backend::Context* context = backend::Context::try_shared()) name = context->adapter_name();
    }
    if (!name) Py_RETURN_NONE;
    return Ref::checked(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()))).release();
  });
}

PyObject* gpu_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<3> parameters{"predict", {"data", "kind", "iteration_range"}, 3, 2};
    const auto [data_arg, kind_arg, range_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const std::string kind = argument("kind", [&] { return to_text(kind_arg); });
    // The range is converted before kind is compared, so a malformed range is reported ahead of an
    // unknown kind.
    const auto pair = iteration_pair(range_arg);
    // Rejects other kinds before any prediction work, so below, a kind that is not "value" is
    // certain to be "margin".
    if (kind != "value" && kind != "margin") throw value_error("unknown prediction kind " + json::quoted(kind));
    const backend::GpuModel& gpu = *value_of<SharedGpuModel>(self);
    // Unlike `Booster.predict`, no range means every iteration.
    const model::Iterations iterations = iterations_of(pair, gpu.model(), model::Iterations::all());
    model::Margins margins;
    {
      Detached detached;
      margins = gpu.predict_margin(data, iterations);
      // The objective's transform needs the original model, which the GPU model keeps and returns
      // from model(). For "margin" the raw values go out as they are.
      if (kind == "value") margins = model::transform_margins(gpu.model(), std::move(margins));
    }
    // Read after the transform, which may have changed the number of outputs per row.
    const std::size_t rows = margins.n_rows, width = margins.n_outputs;
    return rows_by_width(std::move(margins.values), rows, width).release();
  });
}

// Returns the same constant that parse_gpu_device accepts, so the value can be passed back as a
// device argument.
PyObject* gpu_get_device(PyObject*, void*) {
  return guard([&] {
    return Ref::checked(PyUnicode_FromStringAndSize(config::kWebgpuDevice.data(),
                                                    static_cast<Py_ssize_t>(config::kWebgpuDevice.size())))
        .release();
  });
}

PyMethodDef gpu_methods[] = {
    {"available", fastcall(gpu_available), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "available(device)\n--\n\nWhether `device` (None: the platform's default) predicts here: for \"metal\",\n"
     "a device with working compute pipelines (false off macOS); for \"webgpu\",\nan adapter with 64-bit shader "
     "integers that passed the addition-order\nprobe."},
    {"device_name", fastcall(gpu_device_name), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "device_name(device)\n--\n\nThe name of the GPU `device` picked, if any (for diagnostics and\nbenchmarks)."},
    {"predict", fastcall(gpu_predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, data, kind, iteration_range=None)\n--\n\nPredictions of `kind` (`value`, `margin`) shaped as "
     "XGBoost's Python\npackage shapes them; bit-identical to the model's."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gpu_getset[] = {
    {"device", gpu_get_device, nullptr,
     "The backend this model predicts on: \"metal\", or \"webgpu\" for the WebGPU backend.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The spec holds a plain pointer to the slots, so both are static and outlive the call.
PyType_Spec& gpu_model_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A tree ensemble laid out for GPU batch prediction, on Metal or through the "
                                    "WebGPU backend (\"webgpu\").")},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SharedGpuModel>)},
      {Py_tp_methods, gpu_methods},
      {Py_tp_getset, gpu_getset},
      {0, nullptr},
  };
  // The size and destroy_object above both name SharedGpuModel and must change together.
  // Deallocation gives up one share of the model, which other holders may keep.
  static PyType_Spec spec = {
      "lorvane._lorvane.GpuModel",
      sizeof(Object<SharedGpuModel>),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return spec;
}

}  // namespace

// A missing argument (null) and None both select WebGPU. Names are compared exactly, so "Metal" is
// refused where "metal" is accepted.
GpuDevice parse_gpu_device(PyObject* device) {
  if (device == nullptr || device == Py_None) return GpuDevice::Webgpu;
  const std::string name = argument("device", [&] { return to_text(device); });
  if (name == "metal") return GpuDevice::Metal;
  if (name == config::kWebgpuDevice) return GpuDevice::Webgpu;
  throw refuse("unknown GPU device " + json::quoted(name) + "; expected \"metal\" or " +
               json::quoted(config::kWebgpuDevice));
}

PyTypeObject* gpu_model_type() { return heap_type(gpu_model_cell, gpu_model_spec()); }

void locate_webgpu_client() {
  // `find_spec` locates the package without importing it; the library lies in
  // the package's resources directory. A package that cannot be located leaves
  // the client unnamed; anything else (memory, an interrupt) fails the import.
  try {
    Ref util = Ref::checked(PyImport_ImportModule("importlib.util"));
    Ref spec = Ref::checked(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
    // find_spec returns None for a top-level package that is not installed, which is an ordinary
    // outcome and not an error.
    if (spec.get() == Py_None) return;
    Ref origin = Ref::checked(PyObject_GetAttrString(spec.get(), "origin"));
    // The origin can be None, for instance for a namespace package without an __init__.py, and
    // then there is no directory to derive.
    if (!PyUnicode_Check(origin.get())) return;
    // Encodes with the filesystem encoding, so undecodable bytes in the path that Python carries
    // as surrogates come back as they were.
    Ref encoded = Ref::checked(PyUnicode_EncodeFSDefault(origin.get()));
    const std::string init(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    const std::size_t slash = init.rfind('/');
    if (slash == std::string::npos) return;
    // Replaces the file name after the last slash: /site/wgpu/__init__.py gives
    // /site/wgpu/resources/libwgpu_native-release.so. Whether that file exists is not tested here.
    backend::set_client_library(init.substr(0, slash) + "/resources/libwgpu_native-release.so");
  } catch (const Raised&) {
    // Covers the ways the lookup can fail: ImportError from the import, ValueError from find_spec
    // when a loaded module has no spec or from encoding the path, AttributeError from a missing
    // origin.
    clear_expected({PyExc_ImportError, PyExc_ValueError, PyExc_AttributeError, PyExc_TypeError, PyExc_OSError});
  }
}

// Shares ownership instead of copying, so the caller may keep its own pointer to the same const
// model.
Ref wrap_gpu_model(std::shared_ptr<const backend::GpuModel> model) {
  PyTypeObject* type = gpu_model_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(model));
}

}  // namespace lorvane::py
