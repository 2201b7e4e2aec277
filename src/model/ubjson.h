// Universal Binary JSON to and from the JSON value model (json/value.h), for the
// XGBoost model documents in their binary form.
//
// Decoding: `decode` reads one document (optional no-op "N" bytes around one
// value) into a JSON value; numbers come back as integers when they were
// integers and as 64-bit floats otherwise; a NaN or infinite float is refused
// unless the caller accepts them (`json::NonFinite`). An object keeps the first
// value of a repeated key, after offering the key to the caller's
// `json::RepeatedKey`, which may refuse it. Counted, uncounted and typed
// containers are accepted; a count is checked against the bytes left before
// anything is reserved, and containers nest at most 128 deep. Every failure is
// the `BadModelFormat` case: "UBJSON at byte {position}: {message}".
//
// A large document need not be held as one value. A reader that knows where
// its bulk lies reads it in two passes:
//   1. `Decoder::document` with a `DeferredArray` naming one array by the object
//      keys that lead to it: the whole input is checked exactly as `decode`
//      checks it, but the elements of that array are only checked and their
//      positions kept; the value holds the array empty.
//   2. `Decoder::deferred_value` reads one element at a time, when the reader
//      wants it. Its typed arrays stay whole (`TypedArray`, a binary value),
//      so a number costs its bytes, not a JSON value each.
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
#include <vector>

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

// A typed array of a deferred element, kept as its element marker and its
// elements' big-endian bytes: a binary JSON value whose subtype is the marker.
// Other values are no typed arrays, whatever they hold.
class TypedArray {
 public:
  static std::optional<TypedArray> of(const Json& value);

  std::size_t size() const { return bytes_.size() / width_; }
  // Element k exactly as `Decoder::value_of` reads it: an integer or a float.
  Json element(std::size_t k) const;
  // The array as `Decoder::value_of` reads it.
  Json expanded() const;
  // Calls `visit(double)` with each element in order, converted to the nearest
  // double (floats widen exactly). The element marker is looked at once.
  template <class Visit>
  void each_number(Visit&& visit) const;

 private:
  TypedArray(std::uint8_t marker, ByteView bytes, std::size_t width) : marker_(marker), bytes_(bytes), width_(width) {}

  template <class T, class Visit>
  void each(Visit& visit) const {
    for (std::size_t at = 0; at < bytes_.size(); at += sizeof(T)) visit(static_cast<double>(be::load<T>(&bytes_[at])));
  }

  std::uint8_t marker_;
  ByteView bytes_;
  std::size_t width_;
};

template <class Visit>
void TypedArray::each_number(Visit&& visit) const {
  switch (marker_) {
    case 'C': case 'U': return each<std::uint8_t>(visit);
    case 'i': return each<std::int8_t>(visit);
    case 'I': return each<std::int16_t>(visit);
    case 'l': return each<std::int32_t>(visit);
    case 'L': return each<std::int64_t>(visit);
    case 'd': return each<float>(visit);
    case 'D': return each<double>(visit);
    default: return;
  }
}

// One array of a document, named by the keys of the objects that lead to it
// from the top-level value. Only the first occurrence of each key counts, the
// one the decoded object keeps; a typed array is never deferred.
struct DeferredArray {
  std::vector<std::string_view> path;
  // Filled by `Decoder::document`: whether the array was met, and the position
  // of each element's marker byte and the elements' depth.
  bool found = false;
  std::vector<std::size_t> positions;
  std::size_t depth = 0;
};

class Decoder {
 public:
  explicit Decoder(ByteView input, json::NonFinite non_finite = json::NonFinite::Refuse,
                   json::RepeatedKey repeated = nullptr)
      : input_(input), non_finite_(non_finite), repeated_(repeated) {}

  // A whole document: no-ops, one value, no-ops, and nothing else; with
  // `deferred`, that array's elements are checked and left in the input.
  Json document(DeferredArray* deferred = nullptr);
  // The element at `position` of an array `document` deferred, read again
  // (`depth` from the same record), its typed arrays kept whole. `document`
  // checked these bytes, so this fails only to allocate.
  Json deferred_value(std::size_t position, std::size_t depth);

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
  // `level` counts the keys of the deferred array's path that lead to the
  // value being read, or is `kOffPath`.
  static constexpr std::size_t kOffPath = static_cast<std::size_t>(-1);

  // Without `kBuild` every check is made but nothing is kept: the result is null.
  template <bool kBuild>
  Json read(std::uint8_t marker, std::size_t depth, std::size_t level);
  template <bool kBuild>
  Json container(std::size_t depth, bool object, std::size_t level);
  // A length, then that many bytes of UTF-8, left in the input.
  std::string_view text();
  // Offers the first key that `keys_` holds twice from `begin` on, then drops
  // those keys.
  void settle_keys(std::size_t begin);

  ByteView input_;
  json::NonFinite non_finite_;
  json::RepeatedKey repeated_;
  // The keys of the objects being checked without being built, innermost last,
  // kept only when repeated keys are looked for.
  std::vector<std::string_view> keys_;
  std::size_t position_ = 0;
  DeferredArray* deferred_ = nullptr;
  bool keep_typed_ = false;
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
