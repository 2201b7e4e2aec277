// The addition-order probe: whether this GPU adds forest outputs in exactly
// the order and precision the processor does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvane::backend {

class Context;

// None when the GPU's sums equal the processor's; otherwise the warning text
// that keeps GPU prediction refused. Runs on the context being built.
std::optional<std::string> probe_addition_order(const Context& context);

// The probe's verdict on the GPU's sums against the processor's: none when
// every row agrees bit for bit, else the warning for the first difference.
std::optional<std::string> compare_probe_sums(std::string_view adapter, std::span<const float> got,
                                              std::span<const float> expected);

}  // namespace lorvane::backend
