// The suggestion for a name outside a table: the nearest entry by edit
// distance over code points (a character inserted, deleted or replaced, or two
// adjacent ones swapped, is one edit), offered only when it is close enough.
// Every refusal of an unknown name that suggests one (training parameters, the
// keys of the bindings' request mappings) uses this rule, so they agree on what
// "nearest" means.
//
// Use: construct with the unknown name, `consider` every candidate (in any
// order; the result does not depend on it), then ask for `suggestion`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvane {

class NearestName {
 public:
  explicit NearestName(std::string_view name);

  // The view must outlive this object: `suggestion` hands it back.
  void consider(std::string_view candidate);

  // The nearest candidate (the smallest distance, a tie to the byte-wise first
  // text) when its distance is at most a third of the name's length in bytes,
  // and at least 1; nothing otherwise.
  std::optional<std::string_view> suggestion() const;

 private:
  std::size_t name_size_;
  std::vector<char32_t> name_;
  std::optional<std::string_view> best_;
  std::size_t best_distance_ = 0;
};

}  // namespace lorvane
