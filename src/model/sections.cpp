/*
 * Serializes named byte payloads into one table and reads such a table back with bounds checks.
 * Writer queues entries through push, where the array, scalar and string methods also end, and
 * finish lays out all headers before the payloads. Sections::parse walks the same layout in two
 * passes, headers first, and keeps views into the input instead of copies. The typed accessors all
 * look a name up through bytes, check the payload's size or encoding, then decode it, so the input
 * buffer must outlive the Sections object and the views it returns.
 */
#include "model/sections.h"

#include <limits>

#include "text.h"
#include "utf8.h"

namespace lorvane::model {

namespace {

// Payload lengths are u64 in the table but size_t in memory. With equal widths the casts in parse
// and usize lose no bits.
static_assert(sizeof(std::size_t) == 8, "sizes are stored as 64-bit values");

LorvaneError truncated() { return format_error("truncated data"); }

// Copies `count` little-endian values of T from `bytes` into a new array.
template <class T>
std::vector<T> copy_values(ByteView bytes, std::size_t count) {
  std::vector<T> values(count);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector or span may hold a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (count != 0) std::memcpy(values.data(), bytes.data(), count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = le::load<T>(bytes.data() + i * sizeof(T));
  }
  return values;
}

template <class T>
void push_values(Writer& writer, std::string_view name, std::span<const T> values, std::uint8_t flag) {
  Bytes payload(values.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(payload.data(), values.data(), payload.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) le::store(payload.data() + i * sizeof(T), values[i]);
  }
  writer.push(name, flag, std::move(payload));
}

}  // namespace

LorvaneError format_error(std::string message) { return LorvaneError::model_format(std::move(message)); }

LorvaneError unknown_value(std::string_view kind, std::string_view name) {
  return format_error(format("unknown `{}` value `{}`", kind, name));
}

// ---------------------------------------------------------------------------
// Writer

void Writer::push(std::string_view name, std::uint8_t flag, Bytes payload) {
  // The name is copied, so the caller's view need not outlive the call. Push order becomes table
  // order, and a name must not repeat, since parse refuses a known name seen twice.
  entries_.push_back(Entry{std::string(name), flag, std::move(payload)});
}

void Writer::array(std::string_view name, std::span<const float> values, std::uint8_t flag) {
  push_values(*this, name, values, flag);
}
void Writer::array(std::string_view name, std::span<const std::uint32_t> values, std::uint8_t flag) {
  push_values(*this, name, values, flag);
}
void Writer::array(std::string_view name, std::span<const std::int32_t> values, std::uint8_t flag) {
  push_values(*this, name, values, flag);
}
void Writer::array(std::string_view name, std::span<const double> values, std::uint8_t flag) {
  push_values(*this, name, values, flag);
}
void Writer::array(std::string_view name, std::span<const std::uint64_t> values, std::uint8_t flag) {
  push_values(*this, name, values, flag);
}

void Writer::scalar_u64(std::string_view name, std::uint64_t value, std::uint8_t flag) {
  Bytes payload(8);
  le::store(payload.data(), value);
  push(name, flag, std::move(payload));
}

void Writer::scalar_f64(std::string_view name, double value, std::uint8_t flag) {
  Bytes payload(8);
  le::store(payload.data(), value);
  push(name, flag, std::move(payload));
}

void Writer::string(std::string_view name, std::string_view text, std::uint8_t flag) {
  push(name, flag, Bytes(text.begin(), text.end()));
}

// The 4 is the entry count; the 10 is one byte of name length, one of flag and eight of payload
// length. A single entry with a 3-byte name and an 8-byte payload gives 4 + 10 + 3 + 8 = 25. Must
// change together with finish, which reserves by this figure.
std::size_t Writer::table_size() const {
  std::size_t size = 4;
  for (const Entry& entry : entries_) size += 10 + entry.name.size() + entry.payload.size();
  return size;
}

void Writer::finish(Bytes& out) && {
  LORVANE_ENSURE(entries_.size() <= std::numeric_limits<std::uint32_t>::max(), "section table with 2^32 entries");
  out.reserve(out.size() + table_size());
  le::append(out, static_cast<std::uint32_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    // The length is stored in one byte, so a name of 256 bytes would be written as length 0 and
    // shift everything read after it.
    LORVANE_ENSURE(!entry.name.empty() && entry.name.size() <= 255, "section name of 0 or more than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(entry.name.size()));
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.push_back(entry.flag);
    le::append(out, static_cast<std::uint64_t>(entry.payload.size()));
  }
  // A second pass, because a reader finds the first payload only after the last header.
  for (Entry& entry : entries_) {
    out.insert(out.end(), entry.payload.begin(), entry.payload.end());
    Bytes().swap(entry.payload);  // the writer is spent: release each payload as it is copied
  }
  entries_.clear();
}

// ---------------------------------------------------------------------------
// Sections

Sections Sections::parse(ByteView data, KnownName known) {
  if (data.size() < 4) throw truncated();
  const std::uint32_t count = le::load<std::uint32_t>(data.data());

  // Headers are held until all are read, because no payload's position is known before then. The
  // name is a view into the input.
  struct Header {
    std::string_view name;
    std::uint8_t flag;
    std::uint64_t length;
  };
  // Every entry takes at least 10 bytes, so the bytes present bound the
  // reservation whatever the count says.
  std::vector<Header> headers;
  headers.reserve(std::min<std::size_t>(count, (data.size() - 4) / 10));
  std::size_t position = 4;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (position >= data.size()) throw truncated();
    const std::size_t name_length = data[position++];
    // Position never exceeds the data size here, so the subtraction cannot wrap; every check in
    // this function compares against the bytes left for that reason.
    if (data.size() - position < name_length) throw truncated();
    const std::string_view name = as_text(data.subspan(position, name_length));
    if (!utf8::valid(name)) throw format_error("section name is not UTF-8");
    position += name_length;
    // Nine bytes are the flag and the u64 length that follows it.
    if (data.size() - position < 9) throw truncated();
    const std::uint8_t flag = data[position];
    const std::uint64_t length = le::load<std::uint64_t>(data.data() + position + 1);
    position += 9;
    headers.push_back(Header{name, flag, length});
  }

  Sections sections;
  sections.entries_.reserve(headers.size());
  for (const Header& header : headers) {
    // Comparing with the bytes left avoids adding an untrusted length to position: a length of
    // 2^64 - 1 would wrap the sum and pass.
    if (header.length > data.size() - position) throw truncated();
    const auto length = static_cast<std::size_t>(header.length);
    if (known(header.name)) {
      if (sections.has(header.name)) throw format_error(format("section `{}` appears twice", header.name));
      sections.entries_.emplace_back(header.name, data.subspan(position, length));
    } else if ((header.flag & 1U) != 0) {
      throw format_error(format("the data needs section `{}`, which this version cannot read", header.name));
    }
    // Skipped sections advance the position too, otherwise the next payload would start at the
    // wrong byte.
    position += length;
  }
  sections.rest_ = data.subspan(position);
  return sections;
}

// The pointer refers into entries_, which no method changes once parse has filled it. Null means
// absent.
const ByteView* Sections::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

// A present but empty section yields an empty view; only an absent one throws.
ByteView Sections::bytes(std::string_view name) const {
  const ByteView* payload = find(name);
  if (payload == nullptr) throw format_error(format("missing section `{}`", name));
  return *payload;
}

ByteView Sections::bytes_exact(std::string_view name, std::optional<std::size_t> size) const {
  const ByteView payload = bytes(name);
  if (!size || payload.size() != *size) throw format_error(format("section `{}` has the wrong length", name));
  return payload;
}

std::string_view Sections::str(std::string_view name) const {
  const std::string_view text = as_text(bytes(name));
  if (!utf8::valid(text)) throw format_error(format("section `{}` is not UTF-8", name));
  return text;
}

std::uint64_t Sections::u64(std::string_view name) const {
  const ByteView payload = bytes(name);
  if (payload.size() != 8) throw format_error(format("section `{}` is not one value", name));
  return le::load<std::uint64_t>(payload.data());
}

std::size_t Sections::usize(std::string_view name) const { return static_cast<std::size_t>(u64(name)); }

// Reuses the 8-byte check of u64 and reinterprets the bits, so the stored double comes back
// exactly, NaN included.
double Sections::f64(std::string_view name) const { return std::bit_cast<double>(u64(name)); }

template <class T>
std::vector<T> Sections::array(std::string_view name) const {
  const ByteView payload = bytes(name);
  // For float, 12 bytes give 3 values, 10 bytes are refused and an empty payload gives an empty
  // vector.
  if (payload.size() % sizeof(T) != 0) {
    throw format_error(format("section `{}` is not a whole number of values", name));
  }
  return copy_values<T>(payload, payload.size() / sizeof(T));
}

template <class T>
std::vector<T> Sections::array_exact(std::string_view name, std::size_t n) const {
  const ByteView payload = bytes(name);
  // The division comes first so that the product cannot overflow: for double, n = 2^61 would wrap
  // to 0 bytes and match an empty payload. The product then catches the rest: 12 bytes with n = 2
  // floats passes the first test but 8 differs from 12.
  if (n > payload.size() / sizeof(T) || n * sizeof(T) != payload.size()) {
    throw format_error(format("section `{}` has the wrong length", name));
  }
  return copy_values<T>(payload, n);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new element type needs its own line.
template std::vector<std::uint8_t> Sections::array<std::uint8_t>(std::string_view) const;
template std::vector<float> Sections::array<float>(std::string_view) const;
template std::vector<std::uint32_t> Sections::array<std::uint32_t>(std::string_view) const;
template std::vector<double> Sections::array<double>(std::string_view) const;
template std::vector<std::uint64_t> Sections::array<std::uint64_t>(std::string_view) const;

template std::vector<float> Sections::array_exact<float>(std::string_view, std::size_t) const;
template std::vector<std::int32_t> Sections::array_exact<std::int32_t>(std::string_view, std::size_t) const;
template std::vector<std::uint32_t> Sections::array_exact<std::uint32_t>(std::string_view, std::size_t) const;
template std::vector<double> Sections::array_exact<double>(std::string_view, std::size_t) const;
template std::vector<std::uint64_t> Sections::array_exact<std::uint64_t>(std::string_view, std::size_t) const;

}  // namespace lorvane::model
