/*
 * Tests the binary frame around a serialized model: a four-byte magic, a version byte, the section
 * bytes and an eight-byte digest over all that precedes it. The helpers build raw frames, which
 * the tests cut, alter or compress before reading them back. Reading takes two steps in order:
 * unpack removes a zstd layer if there is one, then section_table checks header and digest and
 * returns the section bytes. Further tests cover the limit on how far a compressed frame may
 * expand, and that seal leaves a frame raw when it would break that limit.
 */
#include "model/container.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <string>

#include "thrown.h"

namespace lorvane::model {
namespace {

constexpr ContainerSpec kTestSpec{magic_of('T', 'E', 'S', 'T'), 2};

Writer small_writer() {
  Writer writer;
  writer.string("name", "value");
  writer.scalar_u64("n", 42);
  return writer;
}

// The writer is taken by value because frame_into consumes it. The buffer starts empty, so the
// result holds exactly one frame.
Bytes frame_of(Writer writer, const ContainerSpec& spec = kTestSpec) {
  Bytes out;
  spec.frame_into(std::move(writer), out);
  return out;
}

std::string message_of(const std::function<void()>& action) {
  return thrown_display(ErrorKind::BadModelFormat, action);
}

// Makes a bare zstd frame with no container header, so the expansion cap can be tested apart from
// the section layout. The buffer starts at zstd's worst-case size for the input and is then cut to
// the length written.
Bytes compress(ByteView data) {
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

TEST(Xxh64, MatchesThePublishedValues) {
  EXPECT_EQ(xxh64({}), 0xEF46DB3751D8E999ULL);
  const std::string abc = "abc";
  EXPECT_EQ(xxh64(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())), 0x44BC2CF5AD770999ULL);
}

TEST(Container, FrameLayout) {
  const Bytes frame = frame_of(Writer());
  ASSERT_EQ(frame.size(), 17U);  // the smallest frame
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{'T', 'E', 'S', 'T', 2}));
  // With no sections the frame is 4 magic + 1 version + 4 section + 8 digest bytes = 17, so the
  // digest starts at offset 9. It covers the header as well as the sections.
  EXPECT_EQ(le::load<std::uint64_t>(frame.data() + 9), xxh64(ByteView(frame).first(9)));
  EXPECT_EQ(section_table(frame, kTestSpec, "test").size(), 4U);
  // The magic is compared as a little-endian integer, so its first character must sit in the
  // lowest byte.
  EXPECT_EQ(kNativeModelContainer.magic, le::load<std::uint32_t>(reinterpret_cast<const std::uint8_t*>("LVM\0")));
}

TEST(Container, SealedSmallTableIsCompressedAndReadsBack) {
  const Bytes sealed = kTestSpec.seal(small_writer());
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  const Unpacked frame = unpack(sealed);
  EXPECT_TRUE(frame.is_owned());
  // Unpacking must give back the same bytes that frame_into writes, header and digest included,
  // because section_table still has to check them.
  EXPECT_EQ(Bytes(frame.bytes().begin(), frame.bytes().end()), frame_of(small_writer()));
  const Sections s = Sections::parse(section_table(frame.bytes(), kTestSpec, "test"),
                                     [](std::string_view) { return true; });
  EXPECT_EQ(s.str("name"), "value");
  EXPECT_EQ(s.u64("n"), 42U);
}

TEST(Container, RawFramesAndShortInputsPassThroughUnpack) {
  const Bytes frame = frame_of(small_writer());
  const Unpacked unpacked = unpack(frame);
  EXPECT_FALSE(unpacked.is_owned());
  // A raw frame is not copied: the result points into the caller's buffer, which must outlive it.
  EXPECT_EQ(unpacked.bytes().data(), frame.data());
  // Fewer than four bytes cannot hold a magic, so unpack hands them on unchanged and the header
  // check refuses them.
  for (std::size_t n = 0; n < 4; ++n) {
    const Bytes short_input(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(unpack(short_input).bytes().size(), n);
    EXPECT_EQ(message_of([&] { section_table(short_input, kTestSpec, "test"); }),
              "model format error: invalid test header");
  }
  const Bytes zstd_prefix_only = {0x28, 0xB5, 0x2F};
  EXPECT_EQ(unpack(zstd_prefix_only).bytes().size(), 3U);
}

TEST(Container, HeaderChecksInOrder) {
  const std::string prefix = "model format error: ";
  const Bytes frame = frame_of(small_writer());
  EXPECT_EQ(message_of([&] { section_table(ByteView(frame).first(4), kTestSpec, "test"); }), prefix + "truncated test");
  Bytes wrong_version = frame;
  wrong_version[4] = 9;
  EXPECT_EQ(message_of([&] { section_table(wrong_version, kTestSpec, "test"); }),
            prefix + "unsupported test version 9");
  // Five bytes are too few for a frame, yet the version error wins, because the version is checked
  // before the length.
  EXPECT_EQ(message_of([&] { section_table(ByteView(wrong_version).first(5), kTestSpec, "test"); }),
            prefix + "unsupported test version 9");
  // Header and digest together need 13 bytes. Lengths 5 to 12 are therefore truncated, while from
  // 13 on the last eight bytes are taken as the digest, which does not match in a cut frame.
  for (std::size_t n = 5; n < 13; ++n) {
    EXPECT_EQ(message_of([&] { section_table(ByteView(frame).first(n), kTestSpec, "test"); }),
              prefix + "truncated test");
  }
  for (std::size_t n = 13; n < frame.size(); ++n) {
    EXPECT_EQ(message_of([&] { section_table(ByteView(frame).first(n), kTestSpec, "test"); }),
              prefix + "test checksum mismatch");
  }
  Bytes other_magic = frame;
  other_magic[0] = 'X';
  EXPECT_EQ(message_of([&] { section_table(other_magic, kTestSpec, "test"); }), prefix + "invalid test header");
}

TEST(Container, EveryChangedByteAfterTheHeaderFailsTheDigest) {
  const Bytes frame = frame_of(small_writer());
  // Starts at 5 because a changed magic or version byte is reported with its own message, ahead of
  // the digest.
  for (std::size_t at = 5; at < frame.size(); ++at) {
    Bytes changed = frame;
    changed[at] ^= 0x10;
    EXPECT_EQ(message_of([&] { section_table(changed, kTestSpec, "test"); }),
              "model format error: test checksum mismatch")
        << "byte " << at;
  }
}

TEST(Container, FramesAppendedToOneBufferCheckThemselves) {
  Bytes buffer;
  kTestSpec.frame_into(small_writer(), buffer);
  const std::size_t first = buffer.size();
  kTestSpec.frame_into(Writer(), buffer);
  // frame_into appends, and the digest must cover only the frame's own bytes, not what the buffer
  // held before; otherwise the second frame could not be read alone. The 13 is header plus digest.
  EXPECT_EQ(section_table(ByteView(buffer).first(first), kTestSpec, "test").size(), first - 13);
  EXPECT_EQ(section_table(ByteView(buffer).subspan(first), kTestSpec, "test").size(), 4U);
}

TEST(Container, CorruptZstdIsAnError) {
  Bytes sealed = kTestSpec.seal(small_writer());
  // Cuts start at 4 so that the zstd magic stays whole; a shorter piece would pass through unpack
  // as raw bytes.
  for (std::size_t cut = 4; cut < sealed.size(); ++cut) {
    const std::string message = message_of([&] { unpack(ByteView(sealed).first(cut)); });
    EXPECT_EQ(message.rfind("model format error: zstd: ", 0), 0U) << message;
  }
  Bytes garbage = {0x28, 0xB5, 0x2F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(message_of([&] { unpack(garbage); }).rfind("model format error: zstd: ", 0), 0U);
  // Bytes after a complete frame that are not another frame.
  sealed.insert(sealed.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(message_of([&] { unpack(sealed); }).rfind("model format error: zstd: ", 0), 0U);
}

TEST(Container, ExpansionCap) {
  // The cap is 4,096 times the compressed size, but at least 256 MiB. The two meet at 65,536
  // bytes, as 65,536 * 4,096 = 268,435,456. At 2^52 bytes the product would be 2^64, which does
  // not fit in 64 bits, so the result is nullopt, which decompress_capped takes as no limit.
  EXPECT_EQ(detail::expansion_cap(0), 268435456U);
  EXPECT_EQ(detail::expansion_cap(65536), 268435456U);
  EXPECT_EQ(detail::expansion_cap(65537), 65537U * 4096U);
  EXPECT_EQ(detail::expansion_cap((1ULL << 52) - 1), ((1ULL << 52) - 1) * 4096U);
  EXPECT_EQ(detail::expansion_cap(1ULL << 52), std::nullopt);

  const Bytes data(10000, 7);
  const Bytes compressed = compress(data);
  EXPECT_EQ(detail::decompress_capped(compressed, 10000), data);
  EXPECT_EQ(message_of([&] { detail::decompress_capped(compressed, 9999); }),
            "model format error: zstd frame expands too far");
  EXPECT_EQ(detail::decompress_capped(compressed, std::nullopt), data);
}

// The real floor: a frame expanding to exactly 256 MiB reads, one byte more
// does not, and the decoder never holds more than cap + 1 bytes.
TEST(Container, TheCapIsExactAtTheFloor) {
  constexpr std::size_t kFloor = 268435456;
  Bytes data(kFloor, 0);
  const Bytes at_cap = compress(data);
  // If the compressed size reached 65,536 bytes or more, the ratio could set the cap and the floor
  // would go untested.
  ASSERT_LT(at_cap.size() * 4096, kFloor);
  EXPECT_EQ(unpack(at_cap).bytes().size(), kFloor);
  data.push_back(0);
  const Bytes past_cap = compress(data);
  // Swapping with an empty temporary gives the 256 MiB back before unpack needs a large buffer of
  // its own; clear() would keep the capacity.
  Bytes().swap(data);
  EXPECT_EQ(message_of([&] { unpack(past_cap); }), "model format error: zstd frame expands too far");
}

// Above 256 MiB a frame that compresses better than 4,096 to 1 stays raw, so
// that it can be read back.
TEST(Container, HugeHighlyCompressibleFramesStayRaw) {
  Writer writer;
  // The zeros alone fill 256 MiB, so the name and framing push the frame past the floor.
  writer.push("zeros", 1, Bytes(268435456, 0));
  const Bytes sealed = kTestSpec.seal(std::move(writer));
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), (Bytes{'T', 'E', 'S', 'T'}));
  EXPECT_EQ(section_table(unpack(sealed).bytes(), kTestSpec, "test").size(), sealed.size() - 13);
}

}  // namespace
}  // namespace lorvane::model
