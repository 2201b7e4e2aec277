// The addition-order probe: whether this GPU adds forest outputs in exactly
// the order and precision the processor does.
#pragma once

#include <optional>
#include <string>

namespace lorvane::backend {

class Context;

// None when the GPU's sums equal the processor's; otherwise the warning text
// that keeps GPU prediction refused. Runs on the context being built.
std::optional<std::string> probe_addition_order(const Context& context);

}  // namespace lorvane::backend
