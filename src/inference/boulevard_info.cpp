/*
 * Checks the settings a Boulevard run leaves on its model and converts that record between JSON
 * and memory. The reader fills fields by their position in a key table, while the writer spells
 * its keys out, so the table, the reader's switch and the writer have to change together. Range
 * checks live in `validate` alone: a record that parses can still be refused there.
 */
#include "inference/boulevard_info.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/model.h"
#include "model/objective.h"
#include "text.h"

namespace lorvane::inference {

namespace {

LorvaneError invalid_record(std::string_view message) {
  return LorvaneError::model_format(format("invalid Boulevard record: {}", message));
}

}  // namespace

void BoulevardInfo::validate(const model::BoostedModel& model) const {
  // Each range test is written as a negated "in range", so a NaN, which fails every comparison, is
  // refused too.
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) throw invalid_record("dropout must be in [0, 1)");
  // No `isfinite` is needed here or for subsample, because the upper bound of 1 already shuts out
  // infinity.
  if (!(learning_rate > 0.0 && learning_rate <= 1.0)) throw invalid_record("learning_rate must be in (0, 1]");
  if (!(subsample > 0.0 && subsample <= 1.0)) throw invalid_record("subsample must be in (0, 1]");
  if (!(std::isfinite(reg_lambda) && reg_lambda >= 0.0)) throw invalid_record("reg_lambda must be finite and >= 0");
  if (truncation && !(std::isfinite(*truncation) && *truncation > 0.0)) {
    throw invalid_record("truncation must be finite and > 0");
  }
  if (model.num_parallel_tree > 1 && !(dropout == 0.0 && learning_rate == 1.0)) {
    throw invalid_record("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");
  }
  const std::vector<tree::RegTree>& trees = model.trees();
  // A model with no trees passes: the `empty()` test also guards `front()`. Only the first tree's
  // leaf size is looked at, which relies on the layout having been validated before.
  const bool squared_error_fit =
      model::is_plain_squared_error(model.objective) && model.n_outputs == 1 &&
      (trees.empty() || trees.front().size_leaf_vector <= 1) && !model.has_non_unit_tree_weights() &&
      std::none_of(trees.begin(), trees.end(), [](const tree::RegTree& t) { return t.linear.has_value(); });
  if (!squared_error_fit) {
    throw invalid_record("only single-output reg:squarederror tree ensembles are Boulevard fits");
  }
}

namespace {

using json::Field;

// The position in this table is the `field` number the switch in `read_boulevard_info` receives,
// so reordering entries without the cases would put values in the wrong members.
constexpr Field kFields[] = {{"dropout"},    {"learning_rate"}, {"subsample"},           {"reg_lambda"},
                             {"truncation"}, {"seed"},          {"intercept_from_labels"}};
constexpr json::StructShape kShape{"struct BoulevardInfo", kFields};

}  // namespace

std::optional<BoulevardInfo> read_boulevard_info(json::Reader& in) {
  if (in.take_null()) return std::nullopt;
  BoulevardInfo record;
  in.read_struct(kShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        record.dropout = in.read_f64();
        break;
      case 1:
        record.learning_rate = in.read_f64();
        break;
      case 2:
        record.subsample = in.read_f64();
        break;
      case 3:
        record.reg_lambda = in.read_f64();
        break;
      case 4:
        // Goes through its own reader because this value, unlike the other six, may be null.
        record.truncation = truncation_from_json(in);
        break;
      case 5:
        record.seed = in.read_u64();
        break;
      case 6:
        record.intercept_from_labels = in.read_bool();
        break;
    }
  });
  return record;
}

// A negative number is returned as it stands, not treated as absent: -2 comes back as -2 and
// `validate` then refuses it.
std::optional<double> truncation_from_json(json::Reader& in) {
  if (in.take_null()) return std::nullopt;
  const double value = in.read_f64();
  // Zero stands for "no truncation" (both signs).
  if (value == 0.0) return std::nullopt;
  return value;
}

json::Json boulevard_info_json(const std::optional<BoulevardInfo>& record) {
  if (!record) return json::Json(nullptr);
  json::Json out = json::Json::object();
  out["dropout"] = model::json_float(record->dropout);
  out["learning_rate"] = model::json_float(record->learning_rate);
  out["subsample"] = model::json_float(record->subsample);
  out["reg_lambda"] = model::json_float(record->reg_lambda);
  // Null here reads back as no truncation through `truncation_from_json`, so an absent value
  // survives a round trip.
  out["truncation"] = record->truncation ? model::json_float(*record->truncation) : json::Json(nullptr);
  out["seed"] = record->seed;
  out["intercept_from_labels"] = record->intercept_from_labels;
  return out;
}

}  // namespace lorvane::inference
