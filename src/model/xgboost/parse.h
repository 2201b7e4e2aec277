// Lenient readers of the values of an XGBoost model document.
//
// Producers and XGBoost versions disagree on how numbers are written (counts as
// numbers or numeric strings, flags as numbers or booleans), so the document
// readers never read a number directly: they go through these. Every failure
// is `BadModelFormat`; the first offending element ends a read.
//
// An array may be a JSON array or, inside a tree read from UBJSON, a typed
// array the decoder kept whole (`ubjson::TypedArray`); the readers treat both
// alike, element by element, with the same checks and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/ubjson.h"

namespace lorvane::model::xgboost {

using json::Json;

// The elements of an array value: a JSON array or a kept typed array.
class ArrayElements {
 public:
  // None for a value that is neither.
  static std::optional<ArrayElements> of(const Json& value);

  std::size_t size() const;
  // Calls `visit(std::optional<double>)` with `scalar_f64` of each element in
  // order (the readers below, defined with them).
  template <class Visit>
  void each_number(Visit&& visit) const;

 private:
  const std::vector<Json>* array_ = nullptr;
  std::optional<ubjson::TypedArray> typed_;
};

// Numbers as themselves, booleans as 1 and 0, strings holding a decimal
// literal; none for anything else.
std::optional<double> scalar_f64(const Json& value);
// A non-negative integral count (strings of digits exactly, other forms up to 2^53).
std::optional<std::uint64_t> scalar_count(const Json& value);
// The count under `key`; `fallback` when `object` is not an object or lacks the
// key; "invalid `{key}` {value}" when the value is no count.
std::uint64_t count_param(const Json& object, std::string_view key, std::uint64_t fallback);

// The member `key` of `object`, or null when `object` is not an object or has no such key.
const Json* member(const Json& object, std::string_view key);

// The array under `key` ("missing `{}`", "`{}` is not an array", and with
// `check_length` "`{}` has {} entries, not {}").
ArrayElements column(const Json& object, std::string_view key, bool check_length, std::size_t expected);
std::vector<float> float_column(const Json& object, std::string_view key, bool check_length,
                                std::size_t expected);
// Integral entries within [low, high], the length always checked.
std::vector<std::int64_t> integer_column(const Json& object, std::string_view key, std::size_t expected,
                                         std::int64_t low, std::int64_t high);
// Non-negative integers; an absent key gives an empty list; no length check.
std::vector<std::uint64_t> strict_nonnegative_integer_array(const Json& object, std::string_view key);

// A JSON value as compact text, for messages (at most 64 bytes of it); kept
// typed arrays show as the arrays they stand for.
std::string rendered(const Json& value);

}  // namespace lorvane::model::xgboost
