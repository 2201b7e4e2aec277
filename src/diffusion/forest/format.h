// The two file formats of the generative forest, named like the diffusion
// model's (`DiffusionFormat`, with the same detection for "auto").
//
// "binary": a section container `LVFF` version 1 (sealed: zstd and an XXH64
// trailer): the method and layout as scalars and texts, the columns, scales and
// classes as arrays (the categories of all columns in one array, cut by
// `columns.category_counts`), and the level ensembles as nested raw native
// frames (`LVM` version 3) with their byte lengths.
// "json": one pretty object with the keys method, n_t, columns, scales,
// classes, class_probs, per_output and models; the ensembles are JSON model
// documents.
//
// Every decoded model has passed `ForestModel::validate`; a failed read is
// never retried in the other format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diffusion/forest/model.h"
#include "diffusion/format.h"
#include "json/reader.h"
#include "model/json_writer.h"
#include "model/sections.h"

namespace lorvane::diffusion::forest {

// The binary file's bytes, or the JSON text in pieces (`model::TextPieces`) for
// the caller to copy where it keeps the text (`model::joined` joins it).
model::EncodedModel encode(const ForestModel& model, DiffusionFormat format);
ForestModel decode(model::ByteView bytes, DiffusionFormat format);

namespace format {

inline constexpr std::string_view kKind = "forest model";

// The sealed binary file.
model::Bytes write(const ForestModel& model);
// A binary file, sealed or not.
ForestModel read(model::ByteView bytes);

}  // namespace format

// What a JSON document states, before validation.
struct UncheckedForestModel {
  ForestMethod method;
  NoiseLevels n_t;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;
  std::vector<double> class_probs;
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  // One document at the reader's position (the positioned `Json` errors).
  static UncheckedForestModel read(json::Reader& in);
};

// Moves the fields into a model and validates it; a validation failure becomes
// the `Json` case carrying its display text.
ForestModel try_from(UncheckedForestModel unchecked);

// The pretty JSON document.
model::TextPieces to_json_pieces(const ForestModel& model);

}  // namespace lorvane::diffusion::forest
