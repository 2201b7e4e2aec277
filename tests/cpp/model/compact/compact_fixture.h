// Compact files written out field by field, independently of the encoder's
// writer: a bit list, a section table built byte by byte, and the frame.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/sections.h"

namespace lorvane::model::compact::testing {

// Bits in stream order, each field least significant bit first.
struct Bits {
  std::vector<bool> bits;

  // Fields wider than 64 bits (runs of zeros) hold 0 past bit 63.
  Bits& add(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bits.push_back(i < 64 && ((value >> i) & 1U) != 0);
    return *this;
  }
  Bits& f32(float value) { return add(std::bit_cast<std::uint32_t>(value), 32); }
  Bits& zeros(int count) { return add(0, count); }

  // Padded with zero bits to whole bytes.
  Bytes bytes() const {
    Bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t k = 0; k < bits.size(); ++k) {
      if (bits[k]) out[k / 8] |= static_cast<std::uint8_t>(1U << (k % 8));
    }
    return out;
  }
};

inline Bytes little_endian(std::uint64_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using Section = std::tuple<std::string, std::uint8_t, Bytes>;

// count, then (name length, name, flag, payload length) per entry, then the payloads.
inline Bytes section_table(const std::vector<Section>& sections) {
  Bytes out = little_endian(sections.size(), 4);
  for (const auto& [name, flag, payload] : sections) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(flag);
    const Bytes length = little_endian(payload.size(), 8);
    out.insert(out.end(), length.begin(), length.end());
  }
  for (const auto& section : sections) out.insert(out.end(), std::get<2>(section).begin(), std::get<2>(section).end());
  return out;
}

inline std::vector<Section> metadata_sections(std::string_view objective = "reg:squarederror",
                                              std::uint64_t num_class = 0, std::uint64_t n_targets = 1,
                                              std::uint64_t num_parallel_tree = 1) {
  return {{"objective", 1, text_bytes(objective)},
          {"num_class", 1, little_endian(num_class, 8)},
          {"n_targets", 1, little_endian(n_targets, 8)},
          {"num_parallel_tree", 1, little_endian(num_parallel_tree, 8)}};
}

// "LVTD", version 1, the metadata length, the metadata, the stream.
inline Bytes compact_file(const Bytes& metadata, const Bytes& stream) {
  Bytes out = text_bytes("LVTD");
  out.push_back(1);
  const Bytes length = little_endian(metadata.size(), 4);
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

inline Bytes compact_file(const Bits& stream) {
  return compact_file(section_table(metadata_sections()), stream.bytes());
}

// Header fields 1 to 12 of a one-output model without tree weights.
struct HeaderFields {
  std::uint64_t n_features = 1;
  float base_score = 0.5f;
  std::uint64_t n_trees = 0;
  std::uint64_t mode = 0;
  std::uint64_t entries = 0;
  std::uint64_t max_dictionary = 0;
  std::uint64_t leaves = 0;
  std::uint64_t depth_width = 0;
  std::uint64_t count_width = 0;

  Bits write() const {
    Bits bits;
    bits.add(n_features, 32).add(1, 32).f32(base_score).add(n_trees, 32).add(0, 1).add(mode, 2);
    bits.add(entries, 32).add(max_dictionary, 32).add(leaves, 32).add(depth_width, 6).add(count_width, 6);
    return bits;
  }
};

}  // namespace lorvane::model::compact::testing
