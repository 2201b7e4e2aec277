// The section container: a section table made self-checking and, when sealed,
// compressed.
//
// Frame layout (little-endian): magic (4 bytes), version (1 byte), the section
// table, then the XXH64 digest (seed 0) of everything before it (8 bytes). A
// sealed container is the frame compressed into one zstd frame at level 3, or
// the frame itself when it is too large to be read back compressed (readers
// tell the two apart by the zstd frame magic, which no container magic equals).
//
// Writing: fill a `Writer`, then `ContainerSpec::seal` it (a file), or
// `frame_into` a buffer (an unsealed frame packed inside another container).
// Reading: `unpack` the bytes, `section_table` the frame with the expected spec,
// then `Sections::parse` the table.
//
// Decompression is bounded: the output may not exceed the larger of 256 MiB and
// 4,096 times the compressed size, and the decoder stops one byte past that,
// whatever size the zstd frame declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/sections.h"

namespace lorvane::model {

// The zstd frame magic 28 B5 2F FD read as a little-endian 32-bit value.
inline constexpr std::uint32_t kZstdMagic = 0xFD2FB528U;

// A 4-byte magic from its characters, as the file stores them.
constexpr std::uint32_t magic_of(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

struct ContainerSpec {
  std::uint32_t magic;  // compared as a little-endian 32-bit value
  std::uint8_t version;

  // Appends one frame (magic, version, table, digest of the appended bytes) to `out`.
  void frame_into(Writer writer, Bytes& out) const;
  // The frame, compressed with zstd level 3 unless the keep-raw rule applies.
  // A compressor failure is the `Io` case of `LorvaneError`.
  Bytes seal(Writer writer) const;
};

inline constexpr ContainerSpec kNativeModelContainer{magic_of('L', 'V', 'M', '\0'), 3};
inline constexpr ContainerSpec kDiffusionModelContainer{magic_of('L', 'V', 'D', 'M'), 1};
inline constexpr ContainerSpec kForestModelContainer{magic_of('L', 'V', 'F', 'F'), 1};

// Whether `bytes` begin with the zstd frame magic.
bool starts_with_zstd_magic(ByteView bytes);

// The frame bytes of a possibly sealed container: a view of the input itself, or
// the decompressed bytes, which it then owns. Copies and moves keep `bytes()` valid.
class Unpacked {
 public:
  explicit Unpacked(ByteView borrowed) : borrowed_(borrowed) {}
  explicit Unpacked(Bytes owned) : owned_(std::move(owned)) {}

  ByteView bytes() const { return owned_ ? ByteView(*owned_) : borrowed_; }
  bool is_owned() const { return owned_.has_value(); }

 private:
  ByteView borrowed_;
  std::optional<Bytes> owned_;
};

Unpacked unpack(ByteView bytes);

// Checks a frame of `spec` (header, version, digest) and answers its section
// table. `kind` names the container in messages ("native model").
ByteView section_table(ByteView frame, const ContainerSpec& spec, std::string_view kind);

// The published XXH64 with seed 0.
std::uint64_t xxh64(ByteView bytes);

namespace detail {

// The largest output accepted from `compressed_size` zstd bytes: the larger of
// 256 MiB and 4,096 × `compressed_size`; none when that product saturates.
std::optional<std::uint64_t> expansion_cap(std::uint64_t compressed_size);

// Decompresses `input` (zstd frames) streaming, failing with "zstd frame expands
// too far" once more than `cap` bytes come out.
Bytes decompress_capped(ByteView input, std::optional<std::uint64_t> cap);

}  // namespace detail

}  // namespace lorvane::model
