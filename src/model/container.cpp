/*
 * Builds and reads back checksummed frames, with optional zstd compression around them. Sealing
 * writes a magic, a version byte and the table, appends a digest of those bytes and compresses the
 * result; reading goes the other way, unpacking first and checking the frame second. Both
 * directions use the same expansion cap, so the writer keeps raw what the reader would refuse.
 * Memory exhaustion inside zstd surfaces as std::bad_alloc, apart from the errors that concern the
 * data.
 */
#include "model/container.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "text.h"

namespace lorvane::model {

namespace {

constexpr std::uint64_t kCapFloor = 268'435'456;  // 256 MiB
constexpr int kCompressionLevel = 3;
constexpr std::size_t kDigestSize = 8;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

LorvaneError zstd_error(std::string_view text) { return format_error(format("zstd: {}", text)); }

// zstd allocates its contexts and windows itself and reports a failure as an
// error code: that is memory running out, never a fault of the bytes.
void refuse_out_of_memory(std::size_t result) {
  if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
}

}  // namespace

std::uint64_t xxh64(ByteView bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

bool starts_with_zstd_magic(ByteView bytes) {
  return bytes.size() >= 4 && le::load<std::uint32_t>(bytes.data()) == kZstdMagic;
}

void ContainerSpec::frame_into(Writer writer, Bytes& out) const {
  // The digest covers bytes from here on, not from the front of `out`, so a frame appended behind
  // other data still checks on its own.
  const std::size_t begin = out.size();
  out.reserve(begin + 5 + writer.table_size() + kDigestSize);
  le::append(out, magic);
  out.push_back(version);
  std::move(writer).finish(out);
  // The digest is computed as an argument, before the append can grow `out` and invalidate the
  // view.
  le::append(out, xxh64(ByteView(out).subspan(begin)));
}

Bytes ContainerSpec::seal(Writer writer) const {
  Bytes frame;
  frame_into(std::move(writer), frame);

  Bytes compressed(ZSTD_compressBound(frame.size()));
  const std::size_t written =
      ZSTD_compress(compressed.data(), compressed.size(), frame.data(), frame.size(), kCompressionLevel);
  refuse_out_of_memory(written);
  if (ZSTD_isError(written)) throw LorvaneError::io(ZSTD_getErrorName(written), 0);
  compressed.resize(written);

  // A frame that expands more than the reader accepts stays raw, so every
  // sealed container reads back.
  const std::optional<std::uint64_t> limit = detail::expansion_cap(written);
  // The cap depends on the compressed size: 100,000 compressed bytes allow 409,600,000 bytes of
  // frame, while 65,536 or fewer allow the 256 MiB floor.
  if (limit && frame.size() > *limit) return frame;
  compressed.shrink_to_fit();
  return compressed;
}

namespace detail {

std::optional<std::uint64_t> expansion_cap(std::uint64_t compressed_size) {
  // 2^52 times 4,096 is 2^64, one more than 64 bits can hold, so from here on there is no cap.
  if (compressed_size >= (std::uint64_t{1} << 52)) return std::nullopt;
  return std::max(kCapFloor, compressed_size * 4096);
}

Bytes decompress_capped(ByteView input, std::optional<std::uint64_t> cap) {
  const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();

  // One byte past the cap is enough to tell that the output is too long.
  const std::uint64_t limit =
      cap && *cap < std::numeric_limits<std::size_t>::max() ? *cap + 1 : std::numeric_limits<std::size_t>::max();
  const std::size_t chunk = ZSTD_DStreamOutSize();

  Bytes out;
  ZSTD_inBuffer source{input.data(), input.size(), 0};
  bool stalled = false;
  // Reaching the limit ends the loop even in the middle of a frame; the size check after the loop
  // then rejects the output if there is a cap.
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - out.size()));
    const std::size_t begin = out.size();
    if (out.capacity() - begin < want) {
      // Grow geometrically, but never past the limit: memory follows the real output.
      const std::uint64_t grown = std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(out.capacity()), begin + want);
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, limit)));
    }
    out.resize(begin + want);
    ZSTD_outBuffer sink{out.data() + begin, want, 0};
    const std::size_t consumed_before = source.pos;
    const std::size_t hint = ZSTD_decompressStream(context.get(), &sink, &source);
    // Drops the part of the chunk the decoder left unfilled, so that `out.size()` is the true
    // output length on the next pass.
    out.resize(begin + sink.pos);
    refuse_out_of_memory(hint);
    if (ZSTD_isError(hint)) throw zstd_error(ZSTD_getErrorName(hint));

    const bool input_done = source.pos == source.size;
    // A zero hint with input left over means another frame follows: the loop goes on and its
    // output is appended.
    if (hint == 0 && input_done) break;  // the last frame is complete and nothing follows
    if (sink.pos < want) {
      // The decoder flushed everything it could: it is waiting for input.
      if (input_done) throw zstd_error("incomplete frame");
      const bool progressed = sink.pos != 0 || source.pos != consumed_before;
      // One fruitless call is tolerated. Another one throws, unless a call that made progress on a
      // partly filled chunk came in between.
      if (!progressed) {
        if (stalled) throw zstd_error("the decoder made no progress");
        stalled = true;
      } else {
        stalled = false;
      }
    }
  }
  if (cap && out.size() > *cap) throw format_error("zstd frame expands too far");
  return out;
}

}  // namespace detail

Unpacked unpack(ByteView bytes) {
  // Raw input is borrowed, not copied, so the caller's bytes must outlive the result.
  if (!starts_with_zstd_magic(bytes)) return Unpacked(bytes);
  return Unpacked(detail::decompress_capped(bytes, detail::expansion_cap(bytes.size())));
}

ByteView section_table(ByteView frame, const ContainerSpec& spec, std::string_view kind) {
  if (frame.size() < 4 || le::load<std::uint32_t>(frame.data()) != spec.magic) {
    throw format_error(format("invalid {} header", kind));
  }
  if (frame.size() == 4) throw format_error(format("truncated {}", kind));
  if (frame[4] != spec.version) {
    throw format_error(format("unsupported {} version {}", kind, static_cast<unsigned>(frame[4])));
  }
  // 13 is the 5 header bytes plus the 8 digest bytes, a frame with an empty table. Below that,
  // `body - 5` would wrap around.
  if (frame.size() < 13) throw format_error(format("truncated {}", kind));
  const std::size_t body = frame.size() - kDigestSize;
  if (xxh64(frame.first(body)) != le::load<std::uint64_t>(frame.data() + body)) {
    throw format_error(format("{} checksum mismatch", kind));
  }
  // The view points into `frame`. For a 20-byte frame `body` is 12, and the table is the 7 bytes
  // from offset 5.
  return frame.subspan(5, body - 5);
}

}  // namespace lorvane::model
