/*
 * Turns document values of uncertain form into checked numbers and vectors. A key is looked up
 * first, then a view hides whether the array is plain JSON or a kept typed array, and each element
 * reaches the calling reader as an optional double. The reader's callback applies its own range
 * rules and throws at the first bad element. Array entries thus pass through a double, while
 * single counts have an exact 64-bit route. The view of a JSON array borrows from the document,
 * which must outlive it.
 */
#include "model/xgboost/parse.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "error.h"
#include "integer_text.h"
#include "json/release.h"
#include "model/foreign_text.h"
#include "text.h"

namespace lorvane::model::xgboost {

namespace {

[[noreturn]] void fail(std::string message) { throw LorvaneError::model_format(std::move(message)); }

// The element failures, out of line: the element loops stay small enough to inline.
[[noreturn, gnu::noinline, gnu::cold]] void non_numeric(std::string_view key) {
  fail(format("`{}` contains a non-numeric entry", key));
}
[[noreturn, gnu::noinline, gnu::cold]] void invalid_entry(std::string_view key, double value) {
  fail(format("`{}` contains an invalid entry {}", key, value));
}
[[noreturn, gnu::noinline, gnu::cold]] void invalid_integer(std::string_view key, double value) {
  fail(format("`{}` contains an invalid integer {}", key, value));
}

// Up to 2^53 every whole number has its own double; beyond it neighbours merge, and 2^53 + 1 reads
// as 2^53. 2^64 is one more than the largest unsigned 64-bit value.
constexpr double kTwoPow53 = 9007199254740992.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

std::optional<std::uint64_t> count_of_double(double value) {
  // Written as a negated `>=` so that NaN is refused too. Infinity equals its own truncation and
  // is caught by the upper limit. 3.0 gives 3, and 3.5 gives none.
  if (!(value >= 0.0) || value != std::trunc(value) || value > kTwoPow53) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The value with every kept typed array replaced by the array it stands for,
// built so that it can be dropped at any point without allocating
// (json/release.h).
Json plain(const Json& value) {
  if (const auto typed = ubjson::TypedArray::of(value)) return typed->expanded();
  if (value.is_array()) {
    Json out(Json::value_t::array);
    const json::OnUnwind released([&] { json::release(out); });
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const Json& element : value) {
      // The empty slot joins `out` before it is filled, so the guard above covers every finished
      // element if a later one throws.
      elements.emplace_back();
      elements.back() = plain(element);
    }
    return out;
  }
  if (value.is_object()) {
    Json out(Json::value_t::object);
    const json::OnUnwind released([&] { json::release(out); });
    for (const auto& [key, member] : value.items()) {
      Json& slot = out[key];
      slot = plain(member);
    }
    return out;
  }
  return value;
}

}  // namespace

std::string rendered(const Json& value) {
  // A document may hold NaN and the infinities, which compact JSON writes as null.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return json::float_text(value.get<double>());
  // The whole value is copied and written before the excerpt is cut, so the cost follows the
  // value's size, not the message's.
  const json::Owned copy(plain(value));
  return std::string(excerpt(json::write(*copy)));
}

// Exactly one of `array_` and `typed_` is set in a returned view; `size` and `each_number` rely on
// this and test only `typed_`.
std::optional<ArrayElements> ArrayElements::of(const Json& value) {
  ArrayElements out;
  if (value.is_array()) {
    out.array_ = &value.get_ref<const Json::array_t&>();
    return out;
  }
  out.typed_ = ubjson::TypedArray::of(value);
  if (!out.typed_) return std::nullopt;
  return out;
}

std::size_t ArrayElements::size() const { return typed_ ? typed_->size() : array_->size(); }

template <class Visit>
void ArrayElements::each_number(Visit&& visit) const {
  if (typed_) {
    typed_->each_number([&](double value) __attribute__((always_inline)) { visit(std::optional<double>(value)); });
    return;
  }
  for (const Json& element : *array_) visit(scalar_f64(element));
}

std::optional<double> scalar_f64(const Json& value) {
  // The unsigned test must come first, because `is_number_integer` is also true for unsigned
  // values and 2^63 or more would then turn negative.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return parse_decimal_f64(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::uint64_t> scalar_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) return count_of_double(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Plain digits are tried first to stay exact: "9007199254740993" is kept, though as a double
    // it would lose its last unit. Other spellings fall through to the double route and its 2^53
    // limit.
    if (const auto exact = parse_unsigned_digits(text)) return exact;
    if (const auto number = parse_decimal_f64(text)) return count_of_double(*number);
  }
  return std::nullopt;
}

// The pointer refers into `object` and is good only while that value stays in place.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fallback covers absence only; a key that is present with a null or negative value is an
// error.
std::uint64_t count_param(const Json& object, std::string_view key, std::uint64_t fallback) {
  const Json* value = member(object, key);
  if (!value) return fallback;
  if (const auto count = scalar_count(*value)) return *count;
  fail(format("invalid `{}` {}", key, rendered(*value)));
}

// `expected` is ignored unless `check_length` is set. The returned view still refers to `object`.
ArrayElements column(const Json& object, std::string_view key, bool check_length, std::size_t expected) {
  const Json* value = member(object, key);
  if (!value) fail(format("missing `{}`", key));
  const auto elements = ArrayElements::of(*value);
  if (!elements) fail(format("`{}` is not an array", key));
  if (check_length && elements->size() != expected)
    fail(format("`{}` has {} entries, not {}", key, elements->size(), expected));
  return *elements;
}

// Entries are checked for being numeric, not for being finite, so NaN passes through to the
// caller.
std::vector<float> float_column(const Json& object, std::string_view key, bool check_length,
                                std::size_t expected) {
  const ArrayElements elements = column(object, key, check_length, expected);
  std::vector<float> out;
  out.reserve(elements.size());
  elements.each_number([&](std::optional<double> value) __attribute__((always_inline)) {
    if (!value) non_numeric(key);
    out.push_back(static_cast<float>(*value));
  });
  return out;
}

std::vector<std::int64_t> integer_column(const Json& object, std::string_view key, std::size_t expected,
                                         std::int64_t low, std::int64_t high) {
  const ArrayElements elements = column(object, key, true, expected);
  std::vector<std::int64_t> out;
  out.reserve(elements.size());
  elements.each_number([&](std::optional<double> value) __attribute__((always_inline)) {
    if (!value) non_numeric(key);
    const double x = *value;
    // The range test precedes the cast because converting a double outside the 64-bit range is
    // undefined; 2^63 itself does not fit, hence the strict `<`. Subtracting the truncation also
    // rejects infinity, since infinity minus infinity is NaN.
    bool valid = x - std::trunc(x) == 0.0 && x >= -9223372036854775808.0 && x < 9223372036854775808.0;
    std::int64_t n = 0;
    if (valid) {
      n = static_cast<std::int64_t>(x);
      // The limits are compared as integers, after the cast, so large bounds are not rounded. With
      // limits 0 and 1, 1.0 passes and 2.0 is refused.
      valid = n >= low && n <= high;
    }
    if (!valid) invalid_entry(key, x);
    out.push_back(n);
  });
  return out;
}

std::vector<std::uint64_t> strict_nonnegative_integer_array(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // Absent and empty look the same in the result, so a caller that requires the key must test for
  // it beforehand.
  if (!value) return {};
  const auto elements = ArrayElements::of(*value);
  if (!elements) fail(format("`{}` is not an array", key));
  std::vector<std::uint64_t> out;
  out.reserve(elements->size());
  elements->each_number([&](std::optional<double> number) __attribute__((always_inline)) {
    if (!number) non_numeric(key);
    const double x = *number;
    if (!std::isfinite(x) || x < 0.0 || x != std::trunc(x) || x > kTwoPow64) invalid_integer(key, x);
    // The largest unsigned value, 2^64 - 1, rounds to 2^64 as a double. Mapping 2^64 to the
    // maximum restores it and avoids a cast that would be out of range.
    out.push_back(x >= kTwoPow64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x));
  });
  return out;
}

}  // namespace lorvane::model::xgboost
