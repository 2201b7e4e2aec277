// `BoulevardInfo`: the record a model trained by Boulevard boosting carries.
//
// Life cycle:
//   1. The Boulevard trainer fills it at the end of a run and puts it on the
//      model; the model formats write it (the native `boulevard.*` sections,
//      the JSON document's "boulevard" key through `boulevard_info_json`) and
//      read it back (`read_boulevard_info` for the JSON document).
//   2. Model validation checks it against the model that carries it
//      (`validate`); reading never does.
//   3. Boulevard inference and honest refit read it.
#pragma once

#include <cstdint>
#include <optional>

#include "json/reader.h"

namespace lorvane::model {
class BoostedModel;
}

namespace lorvane::inference {

struct BoulevardInfo {
  double dropout = 0.0;        // finite, in [0, 1)
  double learning_rate = 1.0;  // in (0, 1]
  double subsample = 1.0;      // in (0, 1]
  double reg_lambda = 0.0;     // finite, >= 0
  std::optional<double> truncation;  // when present: finite, > 0
  std::uint64_t seed = 0;
  bool intercept_from_labels = false;

  // Checks the settings, then that `model` is a Boulevard fit: a single-output
  // built-in "reg:squarederror" tree ensemble (scale_pos_weight exactly 1) with
  // scalar leaves, unit tree weights and no linear leaves, and with dropout 0
  // and learning rate 1 when it grows parallel trees. `BadModelFormat` "invalid
  // Boulevard record: {}" on the first failure. Assumes the model's layout and
  // tree weights are already validated.
  void validate(const model::BoostedModel& model) const;

  bool operator==(const BoulevardInfo&) const = default;
};

// Reads the "boulevard" value of a model document: null for no record, else an
// object with all seven keys (others skipped, a repeated one refused) or an
// array of the seven values in declared order ("struct BoulevardInfo").
std::optional<BoulevardInfo> read_boulevard_info(json::Reader& in);

// The "truncation" value: null, 0 and -0 give no truncation, another number
// that truncation.
std::optional<double> truncation_from_json(json::Reader& in);

// The record as the JSON document writes it: null, or an object whose keys are
// inserted in declared order (the written order: iterate, do not sort), floats
// as 64-bit float values (a non-finite one is written as null), no truncation
// as null.
json::Json boulevard_info_json(const std::optional<BoulevardInfo>& record);

}  // namespace lorvane::inference
