// Packed gradient quanta: one integer that carries a gradient quantum G and a
// hessian quantum H, so that one integer addition adds both.
//
// A value of width w bits (32, 64 or 128) is G × 2^(w/2) + H in w-bit two's
// complement with wrap-around: the low half holds H read as a signed number and
// the high half holds G, less one when H is negative. Because unpacking
// sign-extends the low half, the sum of packed values unpacks to the sums of
// the G parts and of the H parts as long as neither leaves its half's range.
// All arithmetic here runs on the unsigned counterparts, where wrap-around is
// defined.
#pragma once

#include <cstdint>
#include <utility>

namespace lorvane::tree::hist {

using Int128 = __int128;

template <class T>
struct PackedTraits;

template <>
struct PackedTraits<std::int32_t> {
  using Unsigned = std::uint32_t;
  using Half = std::int16_t;
  static constexpr int kHalfBits = 16;
};
template <>
struct PackedTraits<std::int64_t> {
  using Unsigned = std::uint64_t;
  using Half = std::int32_t;
  static constexpr int kHalfBits = 32;
};
template <>
struct PackedTraits<Int128> {
  using Unsigned = unsigned __int128;
  using Half = std::int64_t;
  static constexpr int kHalfBits = 64;
};

// The packed value of (g, h) at width T; both must fit their halves.
template <class T>
constexpr T pack(T g, T h) {
  using U = typename PackedTraits<T>::Unsigned;
  return static_cast<T>((static_cast<U>(g) << PackedTraits<T>::kHalfBits) + static_cast<U>(h));
}

// (G, H) of a packed value.
template <class T>
constexpr std::pair<T, T> unpack(T v) {
  using Traits = PackedTraits<T>;
  using U = typename Traits::Unsigned;
  const T h = static_cast<T>(static_cast<typename Traits::Half>(v));
  const T g = static_cast<T>(static_cast<U>(v) - static_cast<U>(h)) >> Traits::kHalfBits;
  return {g, h};
}

// The same (G, H) at a width at least as large.
template <class To, class From>
constexpr To widen(From v) {
  if constexpr (sizeof(To) == sizeof(From)) {
    return v;
  } else {
    const auto [g, h] = unpack(v);
    return pack<To>(static_cast<To>(g), static_cast<To>(h));
  }
}

// a + b and a - b with wrap-around; packed histograms add and subtract entries
// this way.
template <class T>
constexpr T wrapping_add(T a, T b) {
  using U = typename PackedTraits<T>::Unsigned;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
constexpr T wrapping_sub(T a, T b) {
  using U = typename PackedTraits<T>::Unsigned;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

}  // namespace lorvane::tree::hist
