#include "backend/probe.h"

#include "backend/context.h"

namespace lorvane::backend {

// TODO(gpu prediction): sum probe forests with `forest_predict` and compare.
std::optional<std::string> probe_addition_order(const Context&) { return std::nullopt; }

}  // namespace lorvane::backend
