// Universal Binary JSON to and from the JSON value model (json/value.h), for the
// XGBoost model documents in their binary form.
//
// Decoding: `decode` reads one document (optional no-op "N" bytes around one
// value) into a JSON value; numbers come back as integers when they were
// integers and as 64-bit floats otherwise; a NaN or infinite float is refused
// unless the caller accepts them (`json::NonFinite`). Counted, uncounted and typed
// containers are accepted; a count is checked against the bytes left before
// anything is reserved, and containers nest at most 128 deep. Every failure is
// the `BadModelFormat` case: "UBJSON at byte {position}: {message}".
//
// Encoding: `Encoder::value` appends a value to a byte buffer. Numbers are
// written exactly (a float narrows to 32 bits only when that loses nothing,
// integers take the smallest marker). An optional typed-array rule picks, per
// object key, the element type in which the array under that key is written.
// All multi-byte numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/value.h"
#include "model/sections.h"

namespace lorvane::model::ubjson {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

// Element types of typed arrays, in declaration order.
enum class ElementType : std::uint8_t { F32, F64, I8, U8, I16, I32, I64 };

std::string_view name(ElementType type);  // "F32", ..., "I64"
char marker(ElementType type);            // 'd', 'D', 'i', 'U', 'I', 'l', 'L'

// Appends `number` (an integer or float JSON value) in `type`, big-endian, and
// answers true; answers false and appends nothing when it does not fit.
bool push(ElementType type, const Json& number, Bytes& out);

class Decoder {
 public:
  explicit Decoder(ByteView input, json::NonFinite non_finite = json::NonFinite::Refuse)
      : input_(input), non_finite_(non_finite) {}

  // The value that `marker` (just read) starts, at nesting `depth`.
  Json value_of(std::uint8_t marker, std::size_t depth);
  // The integer of an integer marker ("i", "U", "I", "l", "L"); none for other markers.
  std::optional<Json> integer(std::uint8_t marker);
  // A marker and its integer, as a non-negative length.
  std::size_t length();
  // A length, then that many bytes of UTF-8.
  std::string string();
  // The next `count` bytes; the position moves past them.
  ByteView take(std::size_t count);
  // A float value; NaN and the infinities only where the decoder accepts them.
  Json float_value(double value) const;
  // The array or object whose opening marker was just read.
  Json container(std::size_t depth, bool object);

  [[noreturn]] void fail(std::string_view message) const { throw error(message); }
  LorvaneError error(std::string_view message) const;

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }
  bool at_end() const { return position_ == input_.size(); }
  // Skips no-op "N" bytes.
  void skip_noops();
  // The next byte, consumed; "unexpected end of input" when none is left.
  std::uint8_t next_marker();

 private:
  ByteView input_;
  json::NonFinite non_finite_;
  std::size_t position_ = 0;
};

// A whole document: no-ops, one value, no-ops, and nothing else.
Json decode(ByteView input, json::NonFinite non_finite = json::NonFinite::Refuse);

// Receives an object key and the object that holds it; answers the element
// type of the array under that key, or none for a plain array.
using TypedArrayRule = std::function<std::optional<ElementType>(std::string_view key, const Json& object)>;

class Encoder {
 public:
  Encoder(Bytes& out, TypedArrayRule rule = {}) : out_(out), rule_(std::move(rule)) {}

  // Appends the encoding of `value`. On failure ("UBJSON: ...") the buffer holds
  // a partial encoding that the caller discards.
  void value(const Json& value);

 private:
  void integer(const Json& value);
  void length(std::uint64_t n);
  void typed_array(std::string_view key, const Json& array, ElementType type);

  Bytes& out_;
  TypedArrayRule rule_;
};

}  // namespace lorvane::model::ubjson
