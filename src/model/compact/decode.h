// The steps of decoding a compact model file, in the order the file is read.
// `CompactModel::decode` (decode.cpp) runs them all; they are exposed for the
// tests of single steps.
#pragma once

#include <cstdint>
#include <utility>

#include "model/compact/mod.h"
#include "model/sections.h"

namespace lorvane::model::compact {

inline constexpr std::uint8_t kMagic[4] = {'L', 'V', 'T', 'D'};
inline constexpr std::uint8_t kVersion = 1;
// Magic, version byte and metadata length.
inline constexpr std::size_t kFrameBytes = 9;

// The names the metadata block may hold.
bool is_metadata_section(std::string_view name);

// The metadata block and the stream of a file: "invalid header", "unsupported
// version {}", "truncated metadata".
std::pair<ByteView, ByteView> split_frame(ByteView bytes);

// What the metadata block holds, its sections read and the objective rebuilt.
Meta decode_meta(ByteView metadata);

}  // namespace lorvane::model::compact
