// The JSON model document ("json"): one object holding one `BoostedModel`
// whole, with the 15 keys trees, base_score, objective, objective_params,
// num_class, n_outputs, n_targets, n_features, best_iteration, tree_weights,
// num_parallel_tree, linear, shrinkage, boulevard and ebm (written in this
// order, read in any order; the document may also be an array of the 15 values).
//
// Writing: `serialize` writes the model at a `PrettyWriter`'s position (a whole
// file, or a document nested in a larger one); `to_json_text` gives a whole
// file.
// Reading, in two steps: `read_unchecked` parses what the document states (JSON
// shape and value types only; errors are the positioned `Json` case), then
// `try_from` completes it (leaf widths, objective defaults and parameters,
// trees) and runs `validate_structure`; nothing is returned unless the whole
// model passes. `from_json_text` reads a whole file (only white space may
// follow the document); `read_model` reads a document nested in another, its
// completion errors turned into JSON errors that the enclosing reader places.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "model/json_writer.h"
#include "model/model.h"
#include "tree/regtree_json.h"

namespace lorvane::model {

// What a model document states, before completion.
struct UncheckedBoostedModel {
  std::vector<tree::UncheckedRegTree> trees;
  std::vector<float> base_score;
  std::string objective;
  PartialStoredObjectiveParams objective_params;
  std::size_t num_class = 0;
  std::size_t n_outputs = 0;
  std::size_t n_targets = 0;
  std::size_t n_features = 0;
  std::optional<std::size_t> best_iteration;
  std::vector<float> tree_weights;
  std::size_t num_parallel_tree = 0;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<inference::BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;
};

// Writes the model's document at the writer's position.
void serialize(const BoostedModel& model, PrettyWriter& out);
// The whole document as a file holds it, in pieces (see `TextPieces`) or as
// one string.
TextPieces to_json_pieces(const BoostedModel& model);
std::string to_json_text(const BoostedModel& model);

UncheckedBoostedModel read_unchecked(json::Reader& in);
// Completes a document into a validated model; `BadModelFormat` ("tree {} of a
// {}-output model does not state size_leaf_vector"), or the errors of the
// objective's rebuilding and of validation, unchanged.
BoostedModel try_from(UncheckedBoostedModel unchecked);

// A whole file: one document and nothing but white space after it.
BoostedModel from_json_text(std::string_view text);
// A document nested in a larger one.
BoostedModel read_model(json::Reader& in);
// A JSON array of documents ("a sequence"), read in order up to the first failure.
std::vector<BoostedModel> read_model_list(json::Reader& in);
// Adds the entry "models" (an array of the documents, in list order) to the
// object being written.
void serialize_model_list(PrettyWriter& out, std::span<const BoostedModel> models);

// The records this document owns: null, or {"weights", "bias"} /
// {"factors", "base_score"} (or the array of the two values).
std::optional<LinearModel> read_linear_model(json::Reader& in);
std::optional<Shrinkage> read_shrinkage_record(json::Reader& in);

}  // namespace lorvane::model
