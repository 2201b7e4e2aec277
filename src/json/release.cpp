/*
 * Empties nested JSON values by recursion, and fills small objects of string members directly in
 * their backing vector.
 */
#include "json/release.h"

#include <string>
#include <vector>

namespace lorvane::json {

void release(Json& value) noexcept {
  if (value.is_array()) {
    auto& elements = *value.get_ptr<Json::array_t*>();
    // Children go first: clearing a container that still held a filled one would run that child's
    // allocating destructor.
    for (Json& element : elements)
      if (element.is_structured()) release(element);
    // Only scalars and empty containers remain: their destructors allocate nothing.
    elements.clear();
  } else if (value.is_object()) {
    auto& members = *value.get_ptr<Json::object_t*>();
    for (auto& member : members)
      if (member.second.is_structured()) release(member.second);
    members.clear();
  }
}

void assign_strings(Json& slot, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  slot = Json::object();
  // Appending to the underlying vector skips the key lookup, so the keys passed must be distinct.
  auto& map = static_cast<std::vector<Json::object_t::value_type>&>(*slot.get_ptr<Json::object_t*>());
  map.reserve(members.size());
  for (const auto& [key, value] : members) map.emplace_back(std::string(key), Json(std::string(value)));
}

}  // namespace lorvane::json
