// The section table: the named-payload list under every binary format of the
// library (native models, the compact model's metadata, the generative-model
// containers).
//
// Byte layout, little-endian, no padding:
//   count (u32), then per entry: name length (u8, 1..255), name (UTF-8),
//   flag (u8, bit 0 = required), payload length (u64); then all payloads in
//   entry order. Whatever follows the last payload is not part of the table.
//
// Life cycle:
//   1. A writing format fills a `Writer` entry by entry (fixed names, each once)
//      and `finish`es it onto a buffer (a container frame or a bare table).
//   2. A reading format calls `Sections::parse` with its own predicate of known
//      names: unknown optional sections are skipped, unknown required ones
//      refused, known ones kept as views into the caller's buffer.
//   3. The reader takes typed values out through the accessors; every failure is
//      the `BadModelFormat` case of `LorvaneError`, and a missing section is
//      always reported as missing before any length or encoding check.
//
// Payloads carry no type: the reader knows per name whether a payload is an
// array of fixed-width values, one 8-byte scalar, or UTF-8 text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "utf8.h"

namespace lorvane::model {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kOptionalSection = 0;
inline constexpr std::uint8_t kRequiredSection = 1;

// The unsigned integer as wide as T (1, 2, 4 or 8 bytes), through which T's
// bits move byte by byte in either byte order.
template <class T>
using UnsignedOf = std::conditional_t<
    sizeof(T) == 8, std::uint64_t,
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;

// Little-endian loads and stores of fixed-width values (integers and IEEE-754
// floats by their bits), at any alignment.
namespace le {

template <class T>
T load(const std::uint8_t* at) {
  using U = UnsignedOf<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(at[i]) << (8 * i));
  return std::bit_cast<T>(bits);
}

template <class T>
void store(std::uint8_t* at, T value) {
  using U = UnsignedOf<T>;
  const U bits = std::bit_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
void append(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store(out.data() + at, value);
}

}  // namespace le

// Big-endian loads and appends of fixed-width values, as UBJSON stores them.
namespace be {

// One load and one byte swap: the typed arrays of a model document are read
// element by element.
template <class T>
T load(const std::uint8_t* at) {
  using U = UnsignedOf<T>;
  U bits;
  std::memcpy(&bits, at, sizeof(U));
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 8) bits = __builtin_bswap64(bits);
    if constexpr (sizeof(U) == 4) bits = __builtin_bswap32(bits);
    if constexpr (sizeof(U) == 2) bits = __builtin_bswap16(bits);
  }
  return std::bit_cast<T>(bits);
}

template <class T>
void append(Bytes& out, T value) {
  using U = UnsignedOf<T>;
  const U bits = std::bit_cast<U>(value);
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace be

// The view of a byte buffer as text (no copy, no check).
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A `BadModelFormat` error with a fixed message, for readers' own consistency checks.
LorvaneError format_error(std::string message);
// "unknown `{kind}` value `{name}`": a stored name that maps to no enumeration value.
LorvaneError unknown_value(std::string_view kind, std::string_view name);

class Writer {
 public:
  // Appends one entry; the payload is taken over.
  void push(std::string_view name, std::uint8_t flag, Bytes payload);

  // Arrays of little-endian values, no count prefix.
  void array(std::string_view name, std::span<const float> values, std::uint8_t flag = kRequiredSection);
  void array(std::string_view name, std::span<const std::uint32_t> values, std::uint8_t flag = kRequiredSection);
  void array(std::string_view name, std::span<const std::int32_t> values, std::uint8_t flag = kRequiredSection);
  void array(std::string_view name, std::span<const double> values, std::uint8_t flag = kRequiredSection);
  void array(std::string_view name, std::span<const std::uint64_t> values, std::uint8_t flag = kRequiredSection);
  // Per-tree counts: `count(i)` for i in [0, n).
  template <class Count>
  void array_u32_of(std::string_view name, std::size_t n, Count&& count);

  // One 8-byte scalar; UTF-8 text without terminator.
  void scalar_u64(std::string_view name, std::uint64_t value, std::uint8_t flag = kRequiredSection);
  void scalar_f64(std::string_view name, double value, std::uint8_t flag = kRequiredSection);
  void string(std::string_view name, std::string_view text, std::uint8_t flag = kRequiredSection);

  std::size_t entries() const { return entries_.size(); }
  // The exact number of bytes `finish` appends: 4 + sum of (10 + name + payload).
  std::size_t table_size() const;

  // Appends the whole table to `out` (which may hold bytes already), growing it once.
  void finish(Bytes& out) &&;

 private:
  struct Entry {
    std::string name;
    std::uint8_t flag;
    Bytes payload;
  };
  std::vector<Entry> entries_;
};

template <class Count>
void Writer::array_u32_of(std::string_view name, std::size_t n, Count&& count) {
  std::vector<std::uint32_t> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<std::uint32_t>(count(i)));
  array(name, std::span<const std::uint32_t>(values));
}

// Which section names a reader understands.
using KnownName = bool (*)(std::string_view name);

class Sections {
 public:
  // Parses a table at the start of `data`; payload views borrow from `data`.
  static Sections parse(ByteView data, KnownName known);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // "missing section `{}`" when absent.
  ByteView bytes(std::string_view name) const;
  // Exactly `size` bytes; none (an overflowed size) never matches.
  ByteView bytes_exact(std::string_view name, std::optional<std::size_t> size) const;
  std::string_view str(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::size_t usize(std::string_view name) const;
  double f64(std::string_view name) const;

  // The whole payload as values of T: std::uint8_t, float, std::uint32_t,
  // double, std::uint64_t.
  template <class T>
  std::vector<T> array(std::string_view name) const;
  // Exactly `n` values of T: float, std::int32_t, std::uint32_t, double, std::uint64_t.
  template <class T>
  std::vector<T> array_exact(std::string_view name, std::size_t n) const;

  // The bytes after the last payload.
  ByteView rest() const { return rest_; }
  // The kept (known) sections in table order.
  const std::vector<std::pair<std::string_view, ByteView>>& entries() const { return entries_; }

 private:
  const ByteView* find(std::string_view name) const;

  // Tables hold a few dozen sections: a flat list beats hashing here.
  std::vector<std::pair<std::string_view, ByteView>> entries_;
  ByteView rest_;
};

}  // namespace lorvane::model
