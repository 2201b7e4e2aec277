// The Python face of the conditional diffusion regressor: `DiffusionParams`
// (a validated fit request and its presets), `DiffusionModel` (fit, sample,
// getters, encode, decode) and the sample statistics functions.
//
// The format helpers below are shared with the other generative model class:
// both name their formats "binary" and "json" and detect them the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/args.h"
#include "diffusion/format.h"
#include "core/errors.h"
#include "model/sections.h"
#include "core/py.h"
#include "core/saved.h"

namespace lorvane::py {

PyTypeObject* diffusion_params_type();
PyTypeObject* diffusion_model_type();
PyMethodDef* samples_mean_definition();
PyMethodDef* samples_quantiles_definition();
PyMethodDef* samples_crps_definition();

// "binary" or "json"; `ValueError` for any other name ("auto" included).
diffusion::DiffusionFormat generative_format_named(std::string_view name);
// The format `decode` reads: the one named, or for "auto" the one detected in
// `bytes` (`ModelFormatError` when none is).
diffusion::DiffusionFormat generative_decode_format(std::string_view name, model::ByteView bytes);

// `Model.encode(format)` and `Model.decode(data, format)` of both model
// classes: argument conversion, the format names, and `encode_model(model,
// format)` / `decode_model(bytes, format)` run with the interpreter detached.
template <class Model, class Encode>
PyObject* generative_encode(const Model& model, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Encode&& encode_model) {
  return guard("saving a model", [&] {
    static const Parameters<1> parameters{"encode", {"format"}};
    const auto [format_arg] = parameters.bind(args, nargs, kwnames);
    const diffusion::DiffusionFormat format =
        generative_format_named(argument("format", [&] { return to_text(format_arg); }));
    model::EncodedModel encoded;
    {
      Detached detached;
      encoded = encode_model(model, format);
    }
    return bytes_object(std::move(encoded)).release();
  });
}

template <class Model, class Decode, class Wrap>
PyObject* generative_decode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Decode&& decode_model,
                            Wrap&& wrap) {
  return guard("loading a model", [&] {
    static const Parameters<2> parameters{"decode", {"data", "format"}};
    const auto [data_arg, format_arg] = parameters.bind(args, nargs, kwnames);
    const model::ByteView bytes = argument("data", [&] { return bytes_view(data_arg); });
    const std::string name = argument("format", [&] { return to_text(format_arg); });
    const diffusion::DiffusionFormat format = generative_decode_format(name, bytes);
    std::optional<Model> model;
    {
      Detached detached;
      model.emplace(decode_model(bytes, format));
    }
    return wrap(std::move(*model)).release();
  });
}

// Request helpers of both parameter classes.
// Converts one value of a request mapping; a refused value is re-raised as
// `TypeError` "failed to extract field {request}.{key}" caused by the
// conversion's exception (any other failure leaves as it is).
template <class Convert>
auto request_field(std::string_view request, const char* key, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PendingError& error) {
    error.restore();
  } catch (const Raised&) {
  }
  if (!is_conversion_refusal()) throw Raised{};
  raise_from_current(PyExc_TypeError, "failed to extract field " + std::string(request) + "." + key);
  throw Raised{};
}
// `LorvaneError` "{name} must be at least 1, got 0" for a zero count.
void require_count(const char* name, std::uint64_t value);

}  // namespace lorvane::py
