// The pretty JSON layout of the model documents (the library's own document and
// the XGBoost documents it exports) and their number form.
//
// Layout: two spaces per level; every object entry and every array element
// (numbers included) on its own line; "key": value on one line; a closing
// bracket on its own line at the opening line's indentation; "[]" and "{}" for
// empty containers; no newline after the document.
//
// Numbers: the shortest digits that read back at the field's width (32 or 64
// bits), plain when the decimal exponent lies in [-6, 12] (32-bit) or [-5, 15]
// (64-bit), always with a fraction ("1.0", "0.0015", "1200.0"), otherwise
// scientific with a signed exponent ("1e-7", "1.5e+13"); NaN and the
// infinities as null.
//
// Use: construct over an output string (a nested document passes the nesting
// depth at which it stands) or over `TextPieces`, then emit values; inside an
// object call `key` before each value. The writer checks the nesting only as
// internal invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/sections.h"

namespace lorvane::model {

// The number form of a 32-bit and of a 64-bit float field.
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

// Pages mapped for one allocation and returned to the system when it is freed.
// A block freed in the middle of the allocator's heap would stay resident until
// everything above it is freed too.
void* map_pages(std::size_t bytes);
void unmap_pages(void* pages, std::size_t bytes) noexcept;

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(map_pages(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t n) noexcept { unmap_pages(pointer, n * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// A long text held as pieces of about a megabyte. A large model's text runs to
// hundreds of megabytes: written into one string, it would grow by copies of
// the whole, and each copy (and the final one into bytes) would be one step of
// a second or more with no exit check inside, mostly spent touching fresh
// pages. Here no step copies or first touches more than a piece. A closed
// piece has pages of its own (`PageAllocator`), so that the memory of each
// piece freed as the text is copied out goes back to the system at once: the
// text and its copy are never both held whole.
class TextPieces {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  TextPieces() { current_.reserve(kPieceBytes + kPieceBytes / 16); }

  // The piece being written.
  std::string& current() { return current_; }
  // Closes the current piece once it is full.
  void close_if_full() {
    if (current_.size() >= kPieceBytes) close();
  }

  // The length of the whole text in bytes.
  std::size_t size() const { return closed_bytes_ + current_.size(); }

  // The whole text as bytes, joined a piece at a time with an exit check
  // before each (each piece freed once copied).
  Bytes bytes() &&;
  // The whole text copied into `out`, which holds exactly `size()` bytes, in
  // the same steps as `bytes`: a caller with a buffer of its own (the Python
  // layer's `bytes` object) needs no joined copy of the text beside it.
  void copy_into(std::span<std::uint8_t> out) &&;
  // The whole text as one string (small texts, tests).
  std::string text() &&;

 private:
  void close();
  // Hands every piece in order to `take`, with an exit check before each, and
  // frees each once taken.
  template <class Take>
  void drain(Take&& take);

  using Piece = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

  std::vector<Piece> closed_;
  std::size_t closed_bytes_ = 0;
  std::string current_;
};

// A model as an encoder hands it over: the bytes of a binary form, or the
// pieces of a text form for the caller to copy where it keeps the text.
using EncodedModel = std::variant<Bytes, TextPieces>;

// The bytes of an encoded model (a text joined by `TextPieces::bytes`).
Bytes joined(EncodedModel&& encoded);

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out, std::size_t depth = 0) : out_(out), base_depth_(depth) {}
  // Writes a whole document into `pieces`, closing a piece at the first line
  // break past its size.
  explicit PrettyWriter(TextPieces& pieces) : out_(pieces.current()), pieces_(&pieces) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f32(float value);
  void f64(double value);
  void string(std::string_view text);

  void array(std::span<const float> values);
  void array(std::span<const double> values);
  void array(std::span<const std::uint32_t> values);

  // A JSON value. Objects list their keys in byte order, the value model's
  // order, unless `as_built` asks for the order in which they were inserted
  // (records whose written key order is fixed). Floats use the 64-bit form.
  void value(const nlohmann::ordered_json& value, bool as_built = false);

 private:
  struct Level {
    bool object;
    bool empty;
  };

  // Starts a value: a new line for an array element; nothing after a key.
  void before_value();
  void new_line(std::size_t depth);

  std::string& out_;
  TextPieces* pieces_ = nullptr;
  std::size_t base_depth_ = 0;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace lorvane::model
