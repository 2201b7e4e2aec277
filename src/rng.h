// Random streams: the xoshiro256++ generator `Rng` and the stateless SplitMix64
// functions beside it. Every random choice of the library comes from here, and
// every bit of these is fixed, so results reproduce from the user's seed.
//
// Parallel work never shares an `Rng`: each fixed chunk or task derives its own
// key (seed XOR a purpose tag, seed XOR (index × kGamma), or `hash_tuple`), and
// per-item draws use `splitmix_at(key, item)`, independent of scheduling.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace lorvane {

inline constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 finalizer.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Value number j of the counter-based stream named by `key`.
constexpr std::uint64_t splitmix_at(std::uint64_t key, std::uint64_t j) { return mix64(key + j * kGamma); }

// A key built from several values, in order.
constexpr std::uint64_t hash_tuple(std::initializer_list<std::uint64_t> values) {
  auto it = values.begin();
  std::uint64_t k = *it;
  for (++it; it != values.end(); ++it) k = mix64(k + kGamma) ^ *it;
  return mix64(k + kGamma);
}

// Uniforms from one 64-bit value.
constexpr double unit_closed_open(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; }
// Never 0, so safe for a logarithm.
constexpr double unit_open_closed(std::uint64_t x) { return static_cast<double>((x >> 11) + 1) * 0x1p-53; }
constexpr float unit_closed_open_f32(std::uint64_t x) { return static_cast<float>(x >> 40) * 0x1p-24f; }

class Rng {
 public:
  explicit constexpr Rng(std::uint64_t seed)
      : s_{mix64(seed + 1 * kGamma), mix64(seed + 2 * kGamma), mix64(seed + 3 * kGamma),
           mix64(seed + 4 * kGamma)} {}

  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  constexpr double next_f64() { return unit_closed_open(next_u64()); }
  constexpr float next_f32() { return unit_closed_open_f32(next_u64()); }

  // Uniform in [0, n), n >= 1: multiply-high with rejection.
  constexpr std::uint64_t below(std::uint64_t n) {
    unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        product = static_cast<unsigned __int128>(next_u64()) * n;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<std::uint64_t>(product >> 64);
  }

  // Fisher–Yates from the end: draws with bounds len, len - 1, ..., 2.
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i-- > 1;) {
      const std::size_t j = below(i + 1);
      std::swap(items[i], items[j]);
    }
  }

  constexpr const std::uint64_t (&state() const)[4] { return s_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

}  // namespace lorvane
