/*
 * Turns runs of bits into integers and floats and back for the compact model format. `BitReader`
 * compares each requested field or counted run with the bits left before it loads or reserves
 * anything, and a read moves its position only after the load. `BitWriter` grows its byte vector
 * to just the bytes its bit count needs. The binary16 helpers work on bit patterns alone, and
 * `exact_half` confirms its own answer through `half_to_float`.
 */
#include "model/compact/bitstream.h"

#include <cmath>
#include <limits>
#include <string>

#include "text.h"

namespace lorvane::model::compact {

LorvaneError format_error(std::string_view text) {
  return model::format_error("compact model: " + std::string(text));
}

// --- Reading ----------------------------------------------------------------------

std::uint32_t BitReader::read(std::uint32_t width) {
  // Widths can come from the file itself, where a 6-bit field may say up to 63.
  if (width > 32) throw format_error(format("field width {} exceeds 32 bits", width));
  if (remaining() < width) throw format_error("truncated bit stream");
  const std::uint32_t value = load_bits(bytes_, position_, width);
  position_ += width;
  return value;
}

bool BitReader::read_bool() { return read(1) != 0; }

void BitReader::ensure_fits(std::uint64_t count, std::uint64_t width, std::string_view what) {
  std::uint64_t bits = 0;
  // A wrapped product could look small enough to pass and let a huge reserve follow.
  if (__builtin_mul_overflow(count, width, &bits) || bits > remaining()) {
    throw format_error(format("{} count {} exceeds the data", what, count));
  }
}

std::vector<float> BitReader::read_finite_f32s(std::uint64_t count, std::string_view what) {
  ensure_fits(count, 32, what);
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const float value = std::bit_cast<float>(read(32));
    if (!std::isfinite(value)) throw format_error(format("{}s must be finite", what));
    values.push_back(value);
  }
  return values;
}

// --- Writing ----------------------------------------------------------------------

void BitWriter::write(std::uint32_t value, std::uint32_t width) {
  LORVANE_ENSURE(width <= 32, "a bit field wider than 32 bits");
  if (width == 0) return;
  std::uint64_t field = value;
  // Stray bits above the width would be ORed into the place of the next field.
  if (width < 32) field &= (std::uint64_t{1} << width) - 1;
  const std::uint64_t end = bits_ + width;
  bytes_.resize(static_cast<std::size_t>((end + 7) / 8), 0);
  std::uint64_t at = bits_;
  // Writing 5 in 3 bits at bit 6 sets bit 6 of byte 0, drops two bits, then sets bit 0 of byte 1.
  while (field != 0) {
    const std::uint32_t offset = static_cast<std::uint32_t>(at & 7);
    bytes_[static_cast<std::size_t>(at >> 3)] |= static_cast<std::uint8_t>(field << offset);
    field >>= 8 - offset;
    at += 8 - offset;
  }
  bits_ = end;
}

void BitWriter::zeros(std::uint64_t bits) {
  bits_ += bits;
  bytes_.resize(static_cast<std::size_t>((bits_ + 7) / 8), 0);
}

// --- binary16 ---------------------------------------------------------------------

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half >> 15) << 31;
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FF;
  if (exponent == 0) {
    // Subnormal (or zero): mantissa × 2^-24, exact in a float.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000U | (mantissa << 13));
  // The exponent bias grows from 15 to 127, hence 112: 0x3C00 has exponent 15, which becomes 127,
  // the float 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

bool exact_half(std::uint32_t bits, std::uint16_t& half) {
  const std::uint32_t sign = bits >> 31;
  const std::uint32_t exponent = (bits >> 23) & 0xFF;
  const std::uint32_t mantissa = bits & 0x7FFFFF;
  std::uint32_t candidate = 0;
  if (exponent == 0) {
    if (mantissa != 0) return false;
    candidate = sign << 15;
  } else if (exponent >= 113 && exponent <= 142) {
    if ((mantissa & 0x1FFF) != 0) return false;
    candidate = (sign << 15) | ((exponent - 112) << 10) | (mantissa >> 13);
  } else if (exponent >= 103 && exponent <= 112) {
    // Half subnormals count in units of 2^-24. For 2^-24 itself the exponent is 103, so the shift
    // is 23 and the implied bit 2^23 becomes 1.
    const std::uint32_t significand = mantissa | (1U << 23);
    const std::uint32_t shift = 126 - exponent;
    if ((significand & ((1U << shift) - 1)) != 0) return false;
    candidate = (sign << 15) | (significand >> shift);
  } else {
    return false;
  }
  half = static_cast<std::uint16_t>(candidate);
  return std::bit_cast<std::uint32_t>(half_to_float(half)) == bits;
}

}  // namespace lorvane::model::compact
