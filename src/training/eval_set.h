// The evaluation sets of a training request.
#pragma once

#include <string>

#include "data/dmatrix.h"

namespace lorvane::training {

// A borrowed dataset scored after every round, and the name it is reported under.
struct EvalSet {
  const data::DMatrix* data = nullptr;
  std::string name;
};

}  // namespace lorvane::training
