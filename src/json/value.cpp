/*
 * Turns JSON text into in-memory values, values back into compact text, and single values into C++
 * types with serde-style errors. Parsing lets a Reader take one value and then insists that the
 * text ends. Writing walks the value recursively and appends each piece to one string supplied by
 * the caller. The typed integer readers share a sign-and-magnitude form, check the range on it and
 * only then narrow, so a value out of range raises an error instead of wrapping. No state is kept
 * between calls.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/release.h"

namespace lorvane::json {

Json parse(std::string_view text, NonFinite non_finite, RepeatedKey repeated) {
  Reader in(text, non_finite, repeated);
  Json value = in.read_value();
  // Trailing text makes finish() throw while the complete value is already held; the guard then
  // empties it before its destructor runs. On a normal return the guard does nothing.
  const OnUnwind released([&] { release(value); });
  in.finish();
  return value;
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // The sign is taken from the sign bit, not from a comparison with zero, so negative zero comes
  // out as -0.0. Everything below works on the magnitude alone.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits from the scientific form "d.ddde±x".
  char buffer[32];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  LORVANE_ENSURE(printed.ec == std::errc(), "float did not fit the print buffer");
  const std::string_view text(buffer, static_cast<std::size_t>(printed.ptr - buffer));
  const std::size_t e = text.find('e');
  char digits[24];
  std::size_t count = 0;
  // Gathers the significant digits without the point: 12.5 prints as 1.25e+01 and leaves 125. A
  // shortest round-trip double has at most 17 digits, so the array has room to spare.
  for (char c : text.substr(0, e))
    if (c != '.') digits[count++] = c;
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over and a minus is left for
  // it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  // `whole` digits stand before the decimal point: value = 0.digits × 10^whole.
  const int whole = exponent + 1;
  const int n = static_cast<int>(count);
  // All digits lie before the point, so zeros fill the gap: 1e15 has one digit and whole = 16,
  // giving 1, fifteen zeros and .0. For 1e16 whole is 17, which falls through to the exponent
  // form.
  if (whole >= n && whole <= 16) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(whole - n), '0');
    out += ".0";
  } else if (whole > 0 && whole <= 16) {
    out.append(digits, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits + whole, count - static_cast<std::size_t>(whole));
  } else if (whole > -5 && whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out.append(digits, count);
  } else {
    // The exponent form drops the point when there is a single digit, giving 1e20 but 1.5e-7.
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

namespace {

void append_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Marks the beginning of the run not yet copied. Plain characters are appended in one piece when
  // an escape or the end of the text is reached.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned view keeps UTF-8 bytes from 0x80 up from comparing as negative and being
    // escaped as control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, start, std::string::npos);
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so the conversion cannot
  // run out of room and its error code is not checked.
  char buffer[24];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(printed.ptr - buffer));
}

}  // namespace

// Appends without clearing, so text already in the string stays in front. Each level of nesting
// costs one level of recursion.
void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_float: {
      const double x = value.get_ref<const Json::number_float_t&>();
      if (std::isfinite(x)) {
        append_float(out, x);
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The order holds pointers into the value, which stays unchanged while its members are
      // written.
      const auto order = sorted_members(value);
      out += '{';
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0) out += ',';
        append_string(out, order[k]->first);
        out += ':';
        append(out, order[k]->second);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      LORVANE_ENSURE(false, "binary JSON values have no text form");
  }
}

// sorted_members relies on the types being identical: with a merely convertible pair type, its
// loop reference would bind to a temporary and the stored pointers would dangle.
static_assert(std::is_same_v<Member, Json::object_t::value_type>);

// The pointers returned refer to members inside the value, so they last only until that object is
// changed or destroyed.
std::vector<const Member*> sorted_members(const Json& value) {
  const auto& members = value.get_ref<const Json::object_t&>();
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& member : members) order.push_back(&member);
  const auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
  // Objects built by the parser are already in key order, so the check spares them the sort and
  // the buffer a stable sort may allocate.
  if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
  return order;
}

Json object_with_room(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

std::string write(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::string(kNullFound);
    case Json::value_t::boolean:
      return describe_bool(value.get_ref<const Json::boolean_t&>());
    case Json::value_t::number_unsigned:
      return describe_unsigned(value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer:
      return describe_signed(value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float:
      return describe_float(value.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      return describe_string(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return std::string(kSequenceFound);
    case Json::value_t::object:
      return std::string(kMapFound);
    case Json::value_t::binary:
      return "byte array";
  }
  return std::string(kNullFound);
}

namespace {

// An integer value of either integer kind, or nothing for every other kind.
// Values built in memory may hold non-negative integers as signed ones.
struct Integer {
  bool negative;
  std::uint64_t magnitude;  // the value itself when not negative
  // Read only when negative is set; an integer of the unsigned kind leaves it 0.
  std::int64_t signed_value;
};

bool integer_of(const Json& value, Integer& out) {
  // The unsigned kind must be tested first, because is_number_integer() also answers true for it.
  if (value.is_number_unsigned()) {
    out = {false, value.get_ref<const Json::number_unsigned_t&>(), 0};
    return true;
  }
  if (value.is_number_integer()) {
    const std::int64_t v = value.get_ref<const Json::number_integer_t&>();
    // For a negative number the magnitude wraps, -1 becoming 18446744073709551615, so callers look
    // at the sign before using it.
    out = {v < 0, static_cast<std::uint64_t>(v), v};
    return true;
  }
  return false;
}

[[noreturn]] void refuse_kind(const Json& value, std::string_view expected) {
  throw invalid_type(describe(value), expected);
}

// Floats are refused even when whole: 1.0 is an invalid type here, whereas -1 is an invalid value.
std::uint64_t unsigned_in(const Json& value, std::uint64_t max, std::string_view expected) {
  Integer integer{};
  if (!integer_of(value, integer)) refuse_kind(value, expected);
  if (integer.negative) throw invalid_value(describe_signed(integer.signed_value), expected);
  if (integer.magnitude > max) throw invalid_value(describe_unsigned(integer.magnitude), expected);
  return integer.magnitude;
}

std::int64_t signed_in(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected) {
  Integer integer{};
  if (!integer_of(value, integer)) refuse_kind(value, expected);
  if (!integer.negative) {
    // Comparing as unsigned keeps magnitudes from 2^63 up from turning negative and slipping under
    // the limit. This requires max to be non-negative.
    if (integer.magnitude > static_cast<std::uint64_t>(max)) {
      throw invalid_value(describe_unsigned(integer.magnitude), expected);
    }
    return static_cast<std::int64_t>(integer.magnitude);
  }
  // A negative number cannot exceed a non-negative max, so only the lower bound is left to test.
  if (integer.signed_value < min) throw invalid_value(describe_signed(integer.signed_value), expected);
  return integer.signed_value;
}

}  // namespace

std::uint64_t as_u64(const Json& value, std::string_view expected) {
  return unsigned_in(value, std::numeric_limits<std::uint64_t>::max(), expected);
}

std::uint64_t as_usize(const Json& value) { return as_u64(value, "usize"); }

std::uint32_t as_u32(const Json& value) {
  // The narrowing loses nothing, since the limit was applied to the 64-bit value: 4294967295
  // passes and 4294967296 throws.
  return static_cast<std::uint32_t>(unsigned_in(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::int64_t as_i64(const Json& value) {
  return signed_in(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

std::int32_t as_i32(const Json& value) {
  return static_cast<std::int32_t>(
      signed_in(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
}

double as_f64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer:
      return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float:
      return value.get_ref<const Json::number_float_t&>();
    default:
      refuse_kind(value, "f64");
  }
}

bool as_bool(const Json& value) {
  if (!value.is_boolean()) refuse_kind(value, "a boolean");
  return value.get_ref<const Json::boolean_t&>();
}

// Returns a reference into the value, so the value must outlive its use; as_array does the same.
const std::string& as_string(const Json& value) {
  if (!value.is_string()) refuse_kind(value, "a string");
  return value.get_ref<const Json::string_t&>();
}

const std::vector<Json>& as_array(const Json& value) {
  if (!value.is_array()) refuse_kind(value, "a sequence");
  return value.get_ref<const Json::array_t&>();
}

void as_unit(const Json& value) {
  if (!value.is_null()) refuse_kind(value, "unit");
}

}  // namespace lorvane::json
