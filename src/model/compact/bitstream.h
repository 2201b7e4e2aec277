// Bit-level reading and writing for the compact model file.
//
// Bits are packed least significant first: stream bit k is bit (k mod 8) of
// byte (k div 8), and a field of w bits (0 <= w <= 32) holds an unsigned
// integer whose bit 0 comes first. A field of width 0 takes no bits and reads
// as 0.
//
// Reading: the file's bytes are kept with 8 zero bytes behind them, so any
// field that starts inside the file can be fetched with one unaligned 64-bit
// load (`load_bits`). `BitReader` adds the checks for untrusted input: every
// field and every counted run is measured against the bits left before it is
// read or allocated.
// Writing: `BitWriter` appends fields to a growing byte vector; the bits of the
// last byte that no field reaches stay zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/sections.h"

namespace lorvane::model::compact {

// The number of bits of x: 0 for 0, bitlen(5) = 3.
inline std::uint32_t bitlen(std::uint64_t x) { return static_cast<std::uint32_t>(64 - std::countl_zero(x)); }
// Bits of an index into a table of n entries: bitlen(n - 1), 0 when n <= 1.
inline std::uint32_t index_bits(std::uint64_t n) { return n <= 1 ? 0 : bitlen(n - 1); }

// The 64 bits from bit `at` of `bytes` on, at least 57 of them valid: one
// unaligned load. `bytes` must hold 8 readable bytes from byte at / 8.
inline std::uint64_t load_word(const std::uint8_t* bytes, std::uint64_t at) {
  std::uint64_t word;
  std::memcpy(&word, bytes + (at >> 3), sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word >> (at & 7);
}

// The field of `width` bits (<= 32) at bit `at` of `bytes`; no other check.
inline std::uint32_t load_bits(const std::uint8_t* bytes, std::uint64_t at, std::uint32_t width) {
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  return static_cast<std::uint32_t>(load_word(bytes, at) & mask);
}

// The compact model's own format error: "compact model: {text}".
LorvaneError format_error(std::string_view text);

class BitReader {
 public:
  // `padded` holds the file followed by 8 zero bytes; `limit` is the file's
  // length in bits, `position` the first bit to read.
  BitReader(const std::uint8_t* padded, std::uint64_t limit, std::uint64_t position)
      : bytes_(padded), limit_(limit), position_(position) {}

  // "field width {} exceeds 32 bits", "truncated bit stream".
  std::uint32_t read(std::uint32_t width);
  bool read_bool();
  // Refuses a run of `count` items of `width` bits that cannot fit in the bits
  // left: "{what} count {count} exceeds the data".
  void ensure_fits(std::uint64_t count, std::uint64_t width, std::string_view what);
  // `count` floats, each finite ("{what}s must be finite").
  std::vector<float> read_finite_f32s(std::uint64_t count, std::string_view what);

  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return limit_ - position_; }
  // Moves past `bits` bits, which the caller has checked against `remaining`.
  void skip(std::uint64_t bits) { position_ += bits; }

 private:
  const std::uint8_t* bytes_;
  std::uint64_t limit_;
  std::uint64_t position_;
};

class BitWriter {
 public:
  // Appends the low `width` bits of `value` (width <= 32).
  void write(std::uint32_t value, std::uint32_t width);
  void write_bool(bool value) { write(value ? 1U : 0U, 1); }
  void write_f32(float value) { write(std::bit_cast<std::uint32_t>(value), 32); }
  // Appends `bits` zero bits.
  void zeros(std::uint64_t bits);

  std::uint64_t bits() const { return bits_; }
  // The stream, padded with zero bits to a whole byte.
  Bytes finish() && { return std::move(bytes_); }

 private:
  Bytes bytes_;
  std::uint64_t bits_ = 0;
};

// --- IEEE 754 binary16 ---------------------------------------------------------

// The float value of a half-precision bit pattern (exact; infinities and NaNs
// widen to the same).
float half_to_float(std::uint16_t half);
// Whether the float with bit pattern `bits` is exactly a half, and which.
bool exact_half(std::uint32_t bits, std::uint16_t& half);

}  // namespace lorvane::model::compact
