/*
 * Turns a stream of emit calls into indented JSON text and holds long texts as bounded pieces. A
 * value first goes through `before_value`, which reads the stack of open levels and the after-key
 * flag to place commas and line breaks, and then appends its characters to the output string. When
 * that string belongs to a `TextPieces`, a line break is where a full piece is closed into pages
 * of its own. After writing, the pieces are joined or copied out by rvalue-qualified calls that
 * use the text up.
 */
#include "model/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include "cancellation.h"
#include "error.h"
#include "json/value.h"

namespace lorvane::model {

namespace {

using Json = nlohmann::ordered_json;

// Lays out a finite value whose shortest scientific form `to_chars` gives,
// plain while the decimal exponent lies in [min_plain, max_plain].
template <class F>
void append_number(std::string& out, F value, int min_plain, int max_plain) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The comparison holds for both zeros, so the sign bit alone tells them apart and a negative
  // zero survives a round trip.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  LORVANE_ENSURE(result.ec == std::errc(), "float formatting failed");
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  // text: [-]d[.ddd]e(+|-)xx
  std::size_t at = 0;
  if (text[at] == '-') {
    out += '-';
    ++at;
  }
  const std::size_t exponent_mark = text.find('e');
  // The shortest form of a 64-bit float has at most 17 digits, so 32 places are enough.
  char digit_buffer[32];
  std::size_t n_digits = 0;
  for (std::size_t i = at; i < exponent_mark; ++i) {
    if (text[i] != '.') digit_buffer[n_digits++] = text[i];
  }
  const std::string_view digits(digit_buffer, n_digits);
  int exponent = 0;
  // `from_chars` accepts a minus sign but not a plus, so a plus is stepped over and a minus is
  // left in.
  std::from_chars(text.data() + exponent_mark + (text[exponent_mark + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  const int n = static_cast<int>(n_digits);

  if (exponent >= min_plain && exponent <= max_plain) {
    // The three cases by example: 0.0015 has digits 15 and exponent -3, so two zeros follow "0.";
    // 12.5 has digits 125 and exponent 1, so the point falls after two digits; 1200 has digits 12
    // and exponent 3, so two zeros and ".0" are added.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent < n - 1) {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    }
    return;
  }
  // Outside the plain range one digit stands before the point: 1.5e+13 comes from digits 15 and
  // exponent 13. Going through an int drops the zero padding `to_chars` gives, so "e-07" becomes
  // "e-7".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

void append_f32(std::string& out, float value) { append_number(out, value, -6, 12); }
void append_f64(std::string& out, double value) { append_number(out, value, -5, 15); }

void* map_pages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // `mmap` reports failure as MAP_FAILED, not null, and containers expect `bad_alloc` from their
  // allocator.
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept { munmap(pages, bytes); }

template <class Take>
void TextPieces::drain(Take&& take) {
  for (Piece& piece : closed_) {
    check_abandoned();
    take(std::string_view(piece));
    // Swapping with a temporary gives the memory back now, where `clear` would keep the capacity.
    // `closed_bytes_` stays as it was, so `size()` has to be read before draining, as both callers
    // do.
    Piece().swap(piece);
  }
  check_abandoned();
  take(std::string_view(current_));
  std::string().swap(current_);
}

Bytes TextPieces::bytes() && {
  Bytes out;
  // With the full size reserved, no insert has to reallocate and copy everything joined so far.
  out.reserve(size());
  drain([&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

void TextPieces::copy_into(std::span<std::uint8_t> out) && {
  // `memcpy` below checks no bounds, so the lengths must agree before the first piece is copied.
  LORVANE_ENSURE(out.size() == size(), "the buffer for a text differs from its length");
  std::size_t at = 0;
  drain([&](std::string_view piece) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  });
}

std::string TextPieces::text() && {
  // A text that never filled a piece is moved out without a copy.
  if (closed_.empty()) return std::move(current_);
  std::string out;
  out.reserve(size());
  for (const Piece& piece : closed_) out += std::string_view(piece);
  out += current_;
  return out;
}

Bytes joined(EncodedModel&& encoded) {
  if (Bytes* bytes = std::get_if<Bytes>(&encoded)) return std::move(*bytes);
  return std::get<TextPieces>(std::move(encoded)).bytes();
}

void TextPieces::close() {
  closed_bytes_ += current_.size();
  // The text is copied because a piece uses a different allocator from `current_`, and a
  // `PrettyWriter` goes on appending to that same string object through its reference.
  closed_.emplace_back(current_.data(), current_.size());
  // Written on in place: its room stays reserved.
  current_.clear();
}

void PrettyWriter::new_line(std::size_t depth) {
  // Pieces are cut only here, before the line feed, so a piece may pass the limit by the rest of a
  // line; the extra sixteenth reserved for `current_` leaves room for that.
  if (pieces_ != nullptr) pieces_->close_if_full();
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level gets no comma, line break or indentation.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  LORVANE_ENSURE(!level.object, "a value inside an object needs a key first");
  if (!level.empty) out_ += ',';
  level.empty = false;
  new_line(base_depth_ + levels_.size());
}

void PrettyWriter::key(std::string_view name) {
  LORVANE_ENSURE(!levels_.empty() && levels_.back().object && !after_key_, "a key outside an object");
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  new_line(base_depth_ + levels_.size());
  json::append(out_, Json(name));
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after `before_value`, which must still see the parent as the innermost level.
  levels_.push_back(Level{true, true});
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(Level{false, true});
}

void PrettyWriter::end_object() {
  LORVANE_ENSURE(!levels_.empty() && levels_.back().object && !after_key_, "unbalanced object");
  // An empty container skips the line break and comes out as "{}". Otherwise the bracket goes one
  // level less deep than the entries, in line with the opening line.
  if (!levels_.back().empty) new_line(base_depth_ + levels_.size() - 1);
  out_ += '}';
  levels_.pop_back();
}

void PrettyWriter::end_array() {
  LORVANE_ENSURE(!levels_.empty() && !levels_.back().object, "unbalanced array");
  if (!levels_.back().empty) new_line(base_depth_ + levels_.size() - 1);
  out_ += ']';
  levels_.pop_back();
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyWriter::f32(float value) {
  before_value();
  append_f32(out_, value);
}

void PrettyWriter::f64(double value) {
  before_value();
  append_f64(out_, value);
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  // The escapes of the compact writer are those of the documents too.
  json::append(out_, Json(text));
}

void PrettyWriter::array(std::span<const float> values) {
  begin_array();
  for (const float value : values) f32(value);
  end_array();
}

void PrettyWriter::array(std::span<const double> values) {
  begin_array();
  for (const double value : values) f64(value);
  end_array();
}

void PrettyWriter::array(std::span<const std::uint32_t> values) {
  begin_array();
  for (const std::uint32_t value : values) u64(value);
  end_array();
}

void PrettyWriter::value(const Json& value, bool as_built) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      return;
    case Json::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case Json::value_t::number_unsigned:
      u64(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      i64(value.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      f64(value.get<double>());
      return;
    case Json::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      begin_array();
      // The parameter `value` hides the method of that name, so the recursion needs `this->`.
      for (const Json& element : value) this->value(element, as_built);
      end_array();
      return;
    case Json::value_t::object: {
      // An exported model's value holds an object per tree: writing it all
      // takes seconds, so stop between objects once the process exits.
      check_abandoned();
      begin_object();
      if (as_built) {
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
          key(member.first);
          this->value(member.second, as_built);
        }
      } else {
        // Sorting works on pointers to the members, so the nested values are not copied.
        for (const json::Member* member : json::sorted_members(value)) {
          key(member->first);
          this->value(member->second, as_built);
        }
      }
      end_object();
      return;
    }
    case Json::value_t::binary:
      LORVANE_ENSURE(false, "binary JSON values have no text form");
  }
}

}  // namespace lorvane::model
