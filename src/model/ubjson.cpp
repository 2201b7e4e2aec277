/*
 * Converts between UBJSON bytes and JSON values. Decoding moves one position through the input:
 * `read` acts on a marker and hands containers to `container`, which calls `read` for the
 * elements. Both are compiled twice: with `kBuild` they make the values, without it they run the
 * same checks and return placeholders for strings and containers. `document` can leave the
 * elements of one array as positions, which `deferred_value` decodes later. Encoding recurses
 * through `Encoder::value`, which picks the marker of a number from its value and writes typed
 * arrays where the rule names an element type.
 */
#include "model/ubjson.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancellation.h"
#include "json/messages.h"
#include "json/release.h"
#include "json/value.h"
#include "text.h"
#include "utf8.h"

namespace lorvane::model::ubjson {

namespace {

// 2^63, the first unsigned value that does not fit a signed 64-bit integer.
constexpr std::uint64_t kInt64Bound = std::uint64_t{1} << 63;

std::string hex_byte(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  text += kDigits[byte >> 4];
  text += kDigits[byte & 0xF];
  return text;
}

// Whether a double survives the trip to single precision and back. Out-of-range
// finite values are refused before the conversion, which would be undefined.
bool narrows_exactly(double value) {
  // NaN does not compare equal to itself, so it counts as not exact and `Encoder::value` writes it
  // in 64 bits. Of the finite values, 0.5 comes back unchanged and 0.1 does not.
  if (std::isnan(value)) return false;
  if (std::isinf(value)) return true;
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) return false;
  return static_cast<double>(static_cast<float>(value)) == value;
}

// Whether an integer survives the trip through the floating type F and back.
template <class F>
bool integer_round_trips(std::int64_t value) {
  // The conversion rounds when F has too few bits: 16777217 (2^24 + 1) becomes 16777216 as a
  // float, and the comparison at the end refuses it.
  const F converted = static_cast<F>(value);
  // [-2^63, 2^63) is the range in which converting back is defined.
  if (!(converted >= F(-9223372036854775808.0) && converted < F(9223372036854775808.0))) return false;
  return static_cast<std::int64_t>(converted) == value;
}

template <class F>
bool integer_round_trips(std::uint64_t value) {
  const F converted = static_cast<F>(value);
  // The largest unsigned values round up to 2^64 itself, which cannot be converted back, so the
  // bound must be tested before the cast.
  if (!(converted < F(18446744073709551616.0))) return false;
  return static_cast<std::uint64_t>(converted) == value;
}

// An integer JSON value as a signed 64-bit value, when it is one.
std::optional<std::int64_t> as_int64(const Json& number) {
  // The caller has made sure that `number` is an integer. Only the unsigned form can lie outside
  // the signed range, from 2^63 up.
  if (number.is_number_unsigned()) {
    const std::uint64_t value = number.get<std::uint64_t>();
    if (value >= kInt64Bound) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return number.get<std::int64_t>();
}

// Zero means that the marker has no fixed size here. `container` and `TypedArray::of` rely on that
// to refuse such element types before they divide by the size.
std::size_t element_size(std::uint8_t marker) {
  switch (marker) {
    case 'C': case 'U': case 'i': return 1;
    case 'I': return 2;
    case 'l': case 'd': return 4;
    case 'L': case 'D': return 8;
    default: return 0;
  }
}

// Objects keep each key once, the first occurrence winning, in byte order of
// the keys as the value model requires; a repeated key is offered to `repeated`.
// The kept members are moved out of `members`; the caller releases what is
// left there (json/release.h): the values of repeated keys.
Json object_of(std::vector<std::pair<std::string, Json>>& members, json::RepeatedKey repeated) {
  // The sort has to be stable: equal keys stay in input order, so the first of each run is the
  // first occurrence. Keys b, a, b become a, b (first), b (second); the second b is offered to
  // `repeated` and stays in `members`.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object(Json::value_t::object);
  const json::OnUnwind released([&] { json::release(object); });
  // Members go straight into the vector beneath the object type, so only the sort above and the
  // neighbour check below keep the keys ordered and unique.
  auto& map = static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
  map.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (!map.empty() && map.back().first == members[k].first) {
      if (repeated) repeated(members[k].first);
      continue;
    }
    map.emplace_back(std::move(members[k].first), std::move(members[k].second));
  }
  return object;
}

// Up-front room for an untyped counted container. Its elements may be nested
// containers that reserve in turn, so the count alone (bounded by the bytes
// left at each level) could add up across levels; beyond this the vector grows.
constexpr std::size_t kUntypedReserve = 4096;

}  // namespace

std::string_view name(ElementType type) {
  switch (type) {
    case ElementType::F32: return "F32";
    case ElementType::F64: return "F64";
    case ElementType::I8: return "I8";
    case ElementType::U8: return "U8";
    case ElementType::I16: return "I16";
    case ElementType::I32: return "I32";
    case ElementType::I64: return "I64";
  }
  return "?";
}

// Each marker returned for a listed type has a nonzero `element_size`, so `container` accepts it
// as the element type of a typed array.
char marker(ElementType type) {
  switch (type) {
    case ElementType::F32: return 'd';
    case ElementType::F64: return 'D';
    case ElementType::I8: return 'i';
    case ElementType::U8: return 'U';
    case ElementType::I16: return 'I';
    case ElementType::I32: return 'l';
    case ElementType::I64: return 'L';
  }
  return '?';
}

// Appends `number` as the bare bytes of `type`, without a marker, and only if it fits. When the
// result is false nothing has been appended, since each check comes before its write.
bool push(ElementType type, const Json& number, Bytes& out) {
  if (number.is_number_float()) {
    const double value = number.get<double>();
    switch (type) {
      case ElementType::F32:
        if (!narrows_exactly(value)) return false;
        be::append(out, static_cast<float>(value));
        return true;
      case ElementType::F64:
        be::append(out, value);
        return true;
      default:
        return false;  // integer element types never take a float, whatever its value
    }
  }
  if (!number.is_number_integer()) return false;

  if (type == ElementType::F32 || type == ElementType::F64) {
    // The getter must follow the stored form, because an unsigned value from 2^63 up would turn
    // negative if read as signed. 16777217 is refused for F32 and accepted for F64.
    const bool exact = number.is_number_unsigned()
                           ? (type == ElementType::F32 ? integer_round_trips<float>(number.get<std::uint64_t>())
                                                       : integer_round_trips<double>(number.get<std::uint64_t>()))
                           : (type == ElementType::F32 ? integer_round_trips<float>(number.get<std::int64_t>())
                                                       : integer_round_trips<double>(number.get<std::int64_t>()));
    if (!exact) return false;
    if (type == ElementType::F32) {
      be::append(out, number.is_number_unsigned() ? static_cast<float>(number.get<std::uint64_t>())
                                                  : static_cast<float>(number.get<std::int64_t>()));
    } else {
      be::append(out, number.is_number_unsigned() ? static_cast<double>(number.get<std::uint64_t>())
                                                  : static_cast<double>(number.get<std::int64_t>()));
    }
    return true;
  }

  if (type == ElementType::U8) {
    // A nonnegative integer may be stored in the signed form too, so both forms are accepted and
    // only the value decides.
    if (!number.is_number_unsigned() && number.get<std::int64_t>() < 0) return false;
    const std::uint64_t value = number.is_number_unsigned() ? number.get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(number.get<std::int64_t>());
    if (value > 255) return false;
    out.push_back(static_cast<std::uint8_t>(value));
    return true;
  }
  // An unsigned value from 2^63 up fits none of the remaining signed types, so it is refused
  // before the range checks.
  const std::optional<std::int64_t> value = as_int64(number);
  if (!value) return false;
  switch (type) {
    case ElementType::I8:
      if (*value < INT8_MIN || *value > INT8_MAX) return false;
      be::append(out, static_cast<std::int8_t>(*value));
      return true;
    case ElementType::I16:
      if (*value < INT16_MIN || *value > INT16_MAX) return false;
      be::append(out, static_cast<std::int16_t>(*value));
      return true;
    case ElementType::I32:
      if (*value < INT32_MIN || *value > INT32_MAX) return false;
      be::append(out, static_cast<std::int32_t>(*value));
      return true;
    case ElementType::I64:
      be::append(out, *value);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Decoder

LorvaneError Decoder::error(std::string_view message) const {
  // The position is where reading has got to. `next_marker` has already stepped over the marker it
  // returned, so a message about a marker gives the byte after it.
  return LorvaneError::model_format(format("UBJSON at byte {}: {}", position_, message));
}

// Elements of typed containers are read without this call, because there the byte of 'N' (0x4E) is
// data.
void Decoder::skip_noops() {
  while (position_ < input_.size() && input_[position_] == 'N') ++position_;
}

std::uint8_t Decoder::next_marker() {
  if (at_end()) fail("unexpected end of input");
  return input_[position_++];
}

ByteView Decoder::take(std::size_t count) {
  // Comparing with what remains, before moving, keeps `position_` within the input and avoids a
  // sum that could overflow for a huge count.
  if (count > remaining()) fail(format("needs {} bytes, only {} remain", count, remaining()));
  const ByteView bytes = input_.subspan(position_, count);
  position_ += count;
  return bytes;
}

// A marker that is not an integer's gives an empty result and consumes nothing, so the caller can
// word the error.
std::optional<Json> Decoder::integer(std::uint8_t marker) {
  std::int64_t value = 0;
  switch (marker) {
    case 'i': value = be::load<std::int8_t>(take(1).data()); break;
    // The data byte is read with `next_marker` because it is a single unsigned byte, and the end
    // of input is checked there.
    case 'U': value = next_marker(); break;
    case 'I': value = be::load<std::int16_t>(take(2).data()); break;
    case 'l': value = be::load<std::int32_t>(take(4).data()); break;
    case 'L': value = be::load<std::int64_t>(take(8).data()); break;
    default: return std::nullopt;
  }
  // Nonnegative values take the unsigned form whatever their marker, so 5 stored as 'i' and 5
  // stored as 'L' give the same JSON value.
  if (value < 0) return Json(value);
  return Json(static_cast<std::uint64_t>(value));
}

std::size_t Decoder::length() {
  const std::uint8_t marker = next_marker();
  const std::optional<Json> value = integer(marker);
  if (!value) fail(format("length must be an integer, found marker {}", hex_byte(marker)));
  // `integer` returns nonnegative values as unsigned, so a signed value past this point is
  // negative.
  if (value->is_number_unsigned()) return static_cast<std::size_t>(value->get<std::uint64_t>());
  fail(format("negative length {}", value->get<std::int64_t>()));
}

// Reads a length and that many bytes, with no 'S' marker in front: `read` has consumed it for
// string values, and object keys have none. The result points into the input and is not a copy,
// which lets `keys_` hold keys cheaply while the input stays in place.
std::string_view Decoder::text() {
  const std::size_t size = length();
  const std::string_view text = as_text(take(size));
  if (const auto problem = utf8::error(text)) fail(format("string is not UTF-8: {}", *problem));
  return text;
}

std::string Decoder::string() { return std::string(text()); }

// `keys_` is one stack shared by nested objects, and `begin` is where the finished object's keys
// start. If key a holds an object with keys x, x, the stack is a, x, x and `begin` is 1: x is
// reported and a is left for the outer object. The keys are removed before the callback runs, so
// the enclosing object's part is already restored then.
void Decoder::settle_keys(std::size_t begin) {
  // Sorted, a repeated key sits next to itself, and the first such key is the
  // one `object_of` offers for the same object.
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(begin);
  std::sort(first, keys_.end());
  const auto found = std::adjacent_find(first, keys_.end());
  const std::string_view repeated = found == keys_.end() ? std::string_view() : *found;
  const bool any = found != keys_.end();
  keys_.resize(begin);
  if (any) repeated_(repeated);
}

Json Decoder::float_value(double value) const {
  if (!std::isfinite(value) && non_finite_ == json::NonFinite::Refuse)
    fail(format("non-finite number {} has no JSON representation", value));
  return Json(value);
}

// Reads the value whose marker the caller has already consumed. `depth` is the number of
// containers around it. `level` is how many keys of the deferred path have been matched on the way
// here, or `kOffPath` when the value does not lie on that path.
template <bool kBuild>
Json Decoder::read(std::uint8_t marker, std::size_t depth, std::size_t level) {
  switch (marker) {
    case 'Z': return Json(nullptr);
    case 'T': return Json(true);
    case 'F': return Json(false);
    // The listed markers are exactly those that `integer` handles, so the result is never empty
    // here.
    case 'i': case 'U': case 'I': case 'l': case 'L': return *integer(marker);
    case 'C': return Json(static_cast<std::uint64_t>(next_marker()));
    case 'd': return float_value(static_cast<double>(be::load<float>(take(4).data())));
    case 'D': return float_value(be::load<double>(take(8).data()));
    case 'H': {
      const std::string_view text = this->text();
      // The whole text must be one JSON number: no blanks, literals or other values.
      const bool shaped = !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) &&
                          text.back() >= '0' && text.back() <= '9';
      // Text with the right ends can still be malformed, such as `1-2`. The parser's error is
      // swallowed so that both kinds of failure end in the message below.
      if (shaped) {
        try {
          Json number = json::parse(text);
          if (number.is_number()) return number;
        } catch (const LorvaneError&) {
        }
      }
      fail(format("invalid high-precision number {}", json::quoted(text)));
    }
    case 'S':
      if constexpr (kBuild) {
        return Json(string());
      } else {
        text();
        return Json();
      }
    case '[': return container<kBuild>(depth, false, level);
    case '{': return container<kBuild>(depth, true, level);
    default: fail(format("unknown marker {}", hex_byte(marker)));
  }
}

// Reads a container whose opening bracket has been consumed: first the optional `$` type and `#`
// count, then the body. `read` and this function call each other, and the depth check is what
// bounds that recursion on deeply nested input.
template <bool kBuild>
Json Decoder::container(std::size_t depth, bool object, std::size_t level) {
  if (depth >= kMaxDepth) fail(format("containers nest deeper than {}", kMaxDepth));

  std::optional<std::uint8_t> element;
  if (!at_end() && input_[position_] == '$') {
    ++position_;
    const std::uint8_t type = next_marker();
    // Element types without a fixed size, such as strings and containers, are refused, so the
    // width used as a divisor below is never zero.
    if (element_size(type) == 0) fail(format("unsupported typed-container element marker {}", hex_byte(type)));
    element = type;
    if (at_end() || input_[position_] != '#') fail("typed container without a `#` count");
  }

  std::optional<std::size_t> count;
  if (!at_end() && input_[position_] == '#') {
    ++position_;
    const std::size_t n = length();
    const std::size_t width = element ? element_size(*element) : 1;
    // Each element takes at least `width` bytes, one for its marker if untyped. With 20 bytes left
    // and 'D' elements at most 20 / 8 = 2 fit, so a count of 3 fails. Dividing avoids the overflow
    // of n * width, and the check precedes any allocation sized by the count.
    if (n > remaining() / width) fail(format("count {} exceeds the {} remaining bytes", n, remaining()));
    count = n;
  }

  // A typed array of numbers in one step: the count check above leaves every
  // element its bytes, so only non-finite floats can fail, where refused.
  if (!object && element && (!kBuild || keep_typed_)) {
    // `*count` can be read without a test, since a `$` type must be followed by a `#` count. Only
    // floats under `Refuse` need a look at each value; other payloads are stepped over whole.
    const bool checked = non_finite_ == json::NonFinite::Refuse && (*element == 'd' || *element == 'D');
    const std::size_t begin = position_;
    if (checked) {
      for (std::size_t k = 0; k < *count; ++k) read<false>(*element, depth + 1, kOffPath);
    } else {
      take(*count * element_size(*element));
    }
    if constexpr (!kBuild) return Json();
    const ByteView bytes = input_.subspan(begin, position_ - begin);
    // Made as an empty byte array first: `Json::binary` marks its value as one
    // before it holds one, and a failed allocation there leaves a value whose
    // destructor crashes.
    Json kept(Json::value_t::binary);
    // The element marker is stored as the binary subtype, which is where `TypedArray::of` finds it
    // again.
    kept.get_binary() = Json::binary_t(Json::binary_t::container_type(bytes.begin(), bytes.end()), *element);
    return kept;
  }

  // One value inside the container: by the element type, or marker first.
  const auto read_element = [&](std::size_t inner) {
    // Typed elements have neither a marker nor no-ops before them, so the payload is read at once.
    if (element) return read<kBuild>(*element, depth + 1, inner);
    skip_noops();
    const std::uint8_t marker = next_marker();
    return read<kBuild>(marker, depth + 1, inner);
  };
  // Uncounted containers end at their closing marker, no-ops skipped before it.
  const auto closes = [&](std::uint8_t close) {
    skip_noops();
    if (next_marker() == close) return true;
    // The byte was not the closing marker, so it begins the next element or key and must be read
    // again.
    --position_;
    return false;
  };

  if (!object) {
    // Equal to the path's length, `level` says that all its keys have matched; an empty path means
    // the top-level array. `level` is tested before `deferred_` is used because the pointer is
    // null when nothing is deferred. A typed array at this place is built in the ordinary way and
    // `found` is not set.
    if (kBuild && level != kOffPath && level == deferred_->path.size() && !element) {
      // The deferred array: each element is checked where it lies and only its
      // position kept.
      deferred_->found = true;
      // The depth of the elements, not of the array, so that `deferred_value` can apply the
      // nesting limit as if it read them in place.
      deferred_->depth = depth + 1;
      auto& positions = deferred_->positions;
      const auto defer = [&] {
        skip_noops();
        // No-ops have been skipped, so the position is that of the element's marker, where
        // `deferred_value` starts reading.
        positions.push_back(position_);
        read<false>(next_marker(), depth + 1, kOffPath);
      };
      if (count) {
        positions.reserve(std::min(*count, kUntypedReserve));
        for (std::size_t k = 0; k < *count; ++k) defer();
      } else {
        while (!closes(']')) defer();
      }
      // An empty array holds the place of the deferred one in the decoded document.
      return Json(Json::value_t::array);
    }
    if constexpr (!kBuild) {
      if (count) {
        for (std::size_t k = 0; k < *count; ++k) read_element(kOffPath);
      } else {
        while (!closes(']')) read_element(kOffPath);
      }
      return Json();
    } else {
      // Values are dropped without allocating (json/release.h): each element
      // gets its room before it is read.
      Json array(Json::value_t::array);
      const json::OnUnwind released([&] { json::release(array); });
      auto& elements = array.get_ref<Json::array_t&>();
      const auto read_into_new_element = [&] {
        elements.emplace_back();
        elements.back() = read_element(kOffPath);
      };
      if (count) {
        // Typed elements are plain numbers that cannot nest, so their full count, already bounded
        // by the bytes left, may be reserved at once.
        elements.reserve(element ? *count : std::min(*count, kUntypedReserve));
        for (std::size_t k = 0; k < *count; ++k) read_into_new_element();
      } else {
        while (!closes(']')) read_into_new_element();
      }
      return array;
    }
  }

  std::vector<std::pair<std::string, Json>> members;
  const auto release_members = [&] {
    for (auto& member : members) json::release(member.second);
  };
  const json::OnUnwind members_released(release_members);
  // Keys of enclosing objects lie below this mark and must stay untouched until those objects end.
  const std::size_t keys_begin = keys_.size();
  const auto read_member = [&]() {
    skip_noops();
    if constexpr (!kBuild) {
      const std::string_view key = text();
      // Without a callback nobody asks for repeated keys, so they are not collected.
      if (repeated_) keys_.push_back(key);
      read_element(kOffPath);
    } else {
      std::string key = string();
      // The path goes on only through the occurrence of its key that the
      // object keeps: the first.
      std::size_t inner = kOffPath;
      // With the path {a, b}, key `a` at level 0 leads to level 1, and `b` there to level 2, the
      // path's length, where an array is deferred. A second `a` is built whole, since `object_of`
      // will drop it.
      if (level != kOffPath && level < deferred_->path.size() && key == deferred_->path[level] &&
          std::none_of(members.begin(), members.end(), [&](const auto& member) { return member.first == key; }))
        inner = level + 1;
      // The member gets its room before its value is read, so growing the vector cannot fail with
      // a finished value in hand, and `release_members` reaches each value stored.
      members.emplace_back(std::move(key), Json());
      members.back().second = read_element(inner);
    }
  };
  if (count) {
    if constexpr (kBuild) members.reserve(std::min(*count, kUntypedReserve));
    for (std::size_t k = 0; k < *count; ++k) read_member();
  } else {
    while (!closes('}')) read_member();
  }
  if constexpr (!kBuild) {
    // Nested objects have settled their own keys by now, so inner repeats are reported before
    // outer ones, as when building. Here only one repeated key is reported per object, while
    // `object_of` offers each repeat.
    if (repeated_) settle_keys(keys_begin);
    return Json();
  } else {
    Json object = object_of(members, repeated_);
    // What is left are the values of repeated keys that lost.
    release_members();
    return object;
  }
}

// For callers that have consumed the marker themselves; nothing below this value is deferred.
Json Decoder::value_of(std::uint8_t marker, std::size_t depth) { return read<true>(marker, depth, kOffPath); }

Json Decoder::container(std::size_t depth, bool object) { return container<true>(depth, object, kOffPath); }

Json Decoder::document(DeferredArray* deferred) {
  // Has to be set before reading starts, because `container` follows its path from level 0 on.
  deferred_ = deferred;
  skip_noops();
  const std::uint8_t marker = next_marker();
  Json value = read<true>(marker, 0, deferred ? 0 : kOffPath);
  // The trailing-bytes check can still fail after the value is complete, so the value needs its
  // release on that way out too.
  const json::OnUnwind released([&] { json::release(value); });
  deferred_ = nullptr;
  skip_noops();
  if (!at_end()) fail("trailing bytes after the top-level value");
  return value;
}

// Decodes one element that `document` left behind. `position` and `depth` must be those recorded
// in the `DeferredArray` for this same input. Typed arrays inside the element stay whole as binary
// values, to be read through `TypedArray`.
Json Decoder::deferred_value(std::size_t position, std::size_t depth) {
  position_ = position;
  keep_typed_ = true;
  Json value = read<true>(next_marker(), depth, kOffPath);
  keep_typed_ = false;
  return value;
}

Json decode(ByteView input, json::NonFinite non_finite) { return Decoder(input, non_finite).document(); }

// ---------------------------------------------------------------------------
// Typed arrays kept whole

std::optional<TypedArray> TypedArray::of(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& binary = value.get_binary();
  // The subtype has to be one byte, as it is cast to a marker next; a larger one would be cut to a
  // different marker.
  if (!binary.has_subtype() || binary.subtype() > 0xFF) return std::nullopt;
  const auto marker = static_cast<std::uint8_t>(binary.subtype());
  const std::size_t width = element_size(marker);
  // The payload must be a whole number of elements: 12 bytes of 'D' are refused, 16 are two
  // elements.
  if (width == 0 || binary.size() % width != 0) return std::nullopt;
  // The view passed on points into the bytes held by `value`, so these must stay in place while it
  // is used.
  return TypedArray(marker, ByteView(binary.data(), binary.size()), width);
}

// Gives element `k` in the form `Decoder::read` would: nonnegative integers unsigned, floats
// widened to double. `k` is not checked and must be below `size()`.
Json TypedArray::element(std::size_t k) const {
  const std::uint8_t* at = &bytes_[k * width_];
  const auto integer = [](std::int64_t value) {
    return value < 0 ? Json(value) : Json(static_cast<std::uint64_t>(value));
  };
  switch (marker_) {
    case 'C': case 'U': return Json(static_cast<std::uint64_t>(*at));
    case 'i': return integer(be::load<std::int8_t>(at));
    case 'I': return integer(be::load<std::int16_t>(at));
    case 'l': return integer(be::load<std::int32_t>(at));
    case 'L': return integer(be::load<std::int64_t>(at));
    case 'd': return Json(static_cast<double>(be::load<float>(at)));
    // `of` lets through only markers with an element size, so what is left here is 'D'.
    default: return Json(be::load<double>(at));
  }
}

// Yields the array that `container` builds when typed arrays are not kept whole.
Json TypedArray::expanded() const {
  Json array(Json::value_t::array);
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) elements.push_back(element(k));
  return array;
}

// ---------------------------------------------------------------------------
// Encoder

void Encoder::length(std::uint64_t n) {
  // Lengths are written as 'L' and eight bytes whatever their value, so a length of 3 takes nine
  // bytes. `Decoder::length` accepts the shorter integer markers as well.
  out_.push_back('L');
  be::append(out_, static_cast<std::int64_t>(n));
}

void Encoder::integer(const Json& value) {
  // No integer marker reaches 2^63, and `as_int64` would be empty for such a value, so this check
  // must come before the result is dereferenced.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() >= kInt64Bound) {
    throw LorvaneError::model_format(
        format("UBJSON: integer {} exceeds the int64 range", value.get<std::uint64_t>()));
  }
  const std::int64_t n = *as_int64(value);
  // Each marker's range stops one short of the type's at both ends.
  ElementType type = ElementType::I64;
  // 126 is written as 'i' and 127 already as 'I'; likewise -127 and -128. 'U' is not chosen here,
  // so 200 takes the two bytes of 'I'.
  if (n >= -127 && n <= 126) {
    type = ElementType::I8;
  } else if (n >= -32767 && n <= 32766) {
    type = ElementType::I16;
  } else if (n >= -2147483647LL && n <= 2147483646LL) {
    type = ElementType::I32;
  }
  out_.push_back(static_cast<std::uint8_t>(marker(type)));
  if (!push(type, value, out_)) {
    throw LorvaneError::model_format(format("UBJSON: unrepresentable number {}", n));
  }
}

// Writes the type and count once and then the bare elements, with no closing bracket, since the
// count ends the array. `key` serves only the error message; the caller has written it. An element
// that does not fit `type` exactly is an error, not a reason to choose a wider type.
void Encoder::typed_array(std::string_view key, const Json& array, ElementType type) {
  const auto& elements = array.get_ref<const Json::array_t&>();
  out_.push_back('[');
  out_.push_back('$');
  out_.push_back(static_cast<std::uint8_t>(marker(type)));
  out_.push_back('#');
  length(elements.size());
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (!elements[k].is_number() || !push(type, elements[k], out_)) {
      throw LorvaneError::model_format(format("UBJSON: `{}[{}]` = {} does not fit a {} typed array", key, k,
                                              json::write(elements[k]), name(type)));
    }
  }
}

void Encoder::value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out_.push_back('Z');
      return;
    case Json::value_t::boolean:
      out_.push_back(value.get<bool>() ? 'T' : 'F');
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      integer(value);
      return;
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      // The shorter form is used only when nothing is lost: 0.5 takes a marker and four bytes, 0.1
      // a marker and eight.
      if (narrows_exactly(x)) {
        out_.push_back('d');
        be::append(out_, static_cast<float>(x));
      } else {
        out_.push_back('D');
        be::append(out_, x);
      }
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      out_.push_back('S');
      length(text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      out_.push_back('[');
      // The count replaces the closing bracket, so no ']' is written after the elements. Objects
      // below are written without a count and do need their '}'.
      out_.push_back('#');
      length(elements.size());
      for (const Json& element : elements) this->value(element);
      return;
    }
    case Json::value_t::object: {
      // An exported model's value holds an object per tree: encoding it all
      // takes a while, so stop between objects once the process exits.
      check_abandoned();
      out_.push_back('{');
      for (const auto* member : json::sorted_members(value)) {
        // Keys are written as length and bytes without an 'S' marker, the form that
        // `Decoder::text` reads.
        length(member->first.size());
        out_.insert(out_.end(), member->first.begin(), member->first.end());
        std::optional<ElementType> type;
        // The rule is asked about array members only and sees the key with the whole enclosing
        // object, so its choice may depend on sibling members. With no rule, or no type from it,
        // the array is written untyped, a marker before each element.
        if (member->second.is_array() && rule_) type = rule_(member->first, value);
        if (type) {
          typed_array(member->first, member->second, *type);
        } else {
          this->value(member->second);
        }
      }
      out_.push_back('}');
      return;
    }
    case Json::value_t::binary:
      // `deferred_value` can return values that contain such binaries; `TypedArray::expanded`
      // turns one into an array that can be encoded.
      LORVANE_ENSURE(false, "binary JSON values have no UBJSON form here");
  }
}

}  // namespace lorvane::model::ubjson
