// The two file formats of `DiffusionModel` and the format detection shared with
// the generative forest.
//
// "binary": a section container `LVDM` version 1 (sealed: zstd and an XXH64
// trailer) holding the method and counts as scalars and texts, the label
// standardization as arrays, and the regressor and the residualizer's fold
// models as nested raw native frames (`LVM` version 3).
// "json": one pretty object with the keys method, n_steps, n_features,
// n_outputs, target_mean, target_scale, residualizer and regressor; the models
// are JSON model documents.
//
// Saving: `encode`. Loading: `detect` when the caller asked for "auto" (none
// means the bytes look like no diffusion or forest file), then `decode` in that
// one format; a failed read is never retried in the other. Every decoded model
// has passed `DiffusionModel::validate`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "diffusion/model.h"
#include "json/reader.h"
#include "model/json_writer.h"
#include "model/sections.h"

namespace lorvane::diffusion {

enum class DiffusionFormat : std::uint8_t { Binary, Json };

// "binary" or "json".
std::string_view format_name(DiffusionFormat format);
// The format of that exact name, or none ("auto" and capitals are not names).
std::optional<DiffusionFormat> format_named(std::string_view name);

// Binary for a zstd frame, "LVDM" or "LVFF"; Json for an object opening with a
// key or closing at once (after white space); otherwise none.
std::optional<DiffusionFormat> detect(model::ByteView bytes);

// The binary file's bytes, or the JSON text in pieces (`model::TextPieces`) for
// the caller to copy where it keeps the text (`model::joined` joins it).
model::EncodedModel encode(const DiffusionModel& model, DiffusionFormat format);
DiffusionModel decode(model::ByteView bytes, DiffusionFormat format);

namespace format {

inline constexpr std::string_view kKind = "diffusion model";

// The sealed binary file.
model::Bytes write(const DiffusionModel& model);
// A binary file, sealed or not.
DiffusionModel read(model::ByteView bytes);

}  // namespace format

// What a JSON document states, before validation.
struct UncheckedResidualizer {
  std::vector<model::BoostedModel> models;
  std::vector<double> center;
  std::vector<double> scale;
};

struct UncheckedDiffusionModel {
  Method method;
  std::size_t n_steps = 0;
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<UncheckedResidualizer> residualizer;
  std::optional<model::BoostedModel> regressor;

  // One document at the reader's position (the positioned `Json` errors).
  static UncheckedDiffusionModel read(json::Reader& in);
};

// Moves the fields into a model and validates it; a validation failure becomes
// the `Json` case carrying its display text.
DiffusionModel try_from(UncheckedDiffusionModel unchecked);

// The pretty JSON document.
model::TextPieces to_json_pieces(const DiffusionModel& model);

}  // namespace lorvane::diffusion
