// Normalisation of single values and decoding of whole dictionaries.
#include "config/xgboost/parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "integer_text.h"
#include "json/messages.h"
#include "json/release.h"
#include "text.h"
#include "utf8.h"

namespace lorvane::config::xgboost {

namespace {

// XGBoost's text form "(1,0,-1)": integers between optional parentheses, into
// `list`, an empty array that the caller releases.
void monotone_from_text(std::string_view key, const std::string& given, Json& list) {
  std::string_view rest = utf8::trim(given);
  while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::optional<std::int64_t> number = parse_signed_digits(piece);
      if (!number)
        throw LorvaneError::invalid_parameter(key, format("bad entry `{}` in {}", piece, json::quoted(given)));
      list.push_back(*number);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// The integer directions -1, 0, 1 become their names, in place; names stay for
// decoding to judge.
void monotone_from_list(std::string_view key, Json& list) {
  for (Json& entry : list) {
    if (entry.is_string()) continue;
    std::optional<std::int64_t> direction;
    if (entry.is_number_unsigned()) {
      const auto value = entry.get<std::uint64_t>();
      if (value <= 1) direction = static_cast<std::int64_t>(value);
    } else if (entry.is_number_integer()) {
      const auto value = entry.get<std::int64_t>();
      if (value >= -1 && value <= 1) direction = value;
    }
    if (!direction)
      throw LorvaneError::invalid_parameter(key, format("entries must be -1, 0 or 1, got {}", json::write(entry)));
    entry = name(*direction == 1 ? Monotone::Increasing : *direction == 0 ? Monotone::None : Monotone::Decreasing);
  }
}

}  // namespace

void normalize(std::string_view key, Json& value) {
  if ((key == "eval_metric" && value.is_string()) ||
      ((key == "quantile_alpha" || key == "expectile_alpha") && value.is_number())) {
    value = Json::array({std::move(value)});
    return;
  }
  if (key == "monotone_constraints") {
    if (value.is_string()) {
      Json list = Json::array();
      const json::OnUnwind released([&] { json::release(list); });
      monotone_from_text(key, value.get_ref<const std::string&>(), list);
      monotone_from_list(key, list);
      value = std::move(list);
      return;
    }
    if (value.is_array()) return monotone_from_list(key, value);
  }
  if (key == "interaction_constraints" && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    try {
      // Parsed whole before it takes the place of the text it reads.
      value = json::parse(text);
    } catch (const LorvaneError& error) {
      throw LorvaneError::invalid_parameter(
          key, format("{} is not a list of index lists: {}", json::quoted(text), error.display()));
    }
  }
}

namespace {

// Decodes the entries `list_entries` gives; a JSON reader's error, its own or
// one of an entry's, fails as `InvalidParameter` named `name`.
template <class ListEntries>
Flat decode(std::string_view name, ListEntries list_entries) {
  try {
    std::vector<Entry> entries = list_entries();
    // Entries are visited in ascending byte order of their keys, whatever order
    // the caller inserted them in, so that the first bad entry is well defined.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    Flat flat;
    for (const auto& [key, value] : entries) flat.present(key, *value);
    return flat;
  } catch (const LorvaneError& error) {
    if (error.kind() != ErrorKind::Json) throw;
    throw LorvaneError::invalid_parameter(name, error.display());
  }
}

}  // namespace

Flat flat_from(std::string_view name, std::span<const Entry> entries) {
  return decode(name, [&] { return std::vector<Entry>(entries.begin(), entries.end()); });
}

Flat flat_from(std::string_view name, const Json& dictionary) {
  return decode(name, [&] {
    if (!dictionary.is_object()) throw json::invalid_type(json::describe(dictionary), "struct Flat");
    std::vector<Entry> entries;
    entries.reserve(dictionary.size());
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) entries.emplace_back(it.key(), &*it);
    return entries;
  });
}

}  // namespace lorvane::config::xgboost
