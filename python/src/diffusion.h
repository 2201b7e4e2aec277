// The Python face of the conditional diffusion regressor: `DiffusionParams`
// (a validated fit request and its presets), `DiffusionModel` (fit, sample,
// getters, encode, decode) and the sample statistics functions.
//
// The format helpers below are shared with the other generative model class:
// both name their formats "binary" and "json" and detect them the same way.
#pragma once

#include <string_view>

#include "diffusion/format.h"
#include "model/sections.h"
#include "py.h"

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

}  // namespace lorvane::py
