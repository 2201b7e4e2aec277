// Import of a LightGBM 4.x text model into a validated `BoostedModel`.
//
// Steps: read the document, check the header's counts against each other and
// the trees, map the objective, convert and check every tree (the first broken
// tree in file order is named), assemble the model (k trees per iteration,
// zero intercepts) and validate it. The first failure ends the import with one
// error; nothing partial is returned.
#pragma once

#include <string_view>

#include "model/model.h"

namespace lorvane::model::lightgbm {

// `text` must be valid UTF-8 (the caller checks).
BoostedModel import_lightgbm_text(std::string_view text);

}  // namespace lorvane::model::lightgbm
