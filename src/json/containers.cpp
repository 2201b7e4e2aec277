// The container half of the reader: arrays, objects, records, enumerations and
// whole values. Scalars and tokens are read in reader.cpp.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/messages.h"
#include "json/reader.h"
#include "json/release.h"
#include "json/syntax.h"
#include "json/value.h"

namespace lorvane::json {

using namespace syntax;

// Opens one nesting level and steps over the bracket. The limit is tested before anything changes,
// so the failing bracket is still under the cursor and peek_error places the error just after it.
// Every path that closes a container must call leave() once to match.
void Reader::enter() {
  // The cursor stands on the opening bracket.
  if (depth_ == kMaxDepth) peek_error(std::string(kRecursionLimit));
  ++depth_;
  ++cursor_;
}

// Moves to the next element or to the closing bracket and tells which. The caller starts `first`
// at true; after the first element a comma is required. In "[1, 2]" the calls give true at 1, true
// at 2 once the comma is consumed, then false. On false the cursor stays on ']' for end_seq to
// consume.
bool Reader::has_next_element(bool& first) {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') peek_error(std::string(kExpectedListCommaOrEnd));
  ++cursor_;
  const int next = skip_white_space();
  // A bracket after a comma is refused here, so "[1,]" is reported as a trailing comma and not as
  // a missing value.
  if (next == ']') peek_error(std::string(kTrailingComma));
  if (next == -1) peek_error(std::string(kEofValue));
  return true;
}

// Object counterpart of has_next_element. On false the cursor stays on '}', and the caller must
// step over it and call leave() itself.
bool Reader::next_key(bool& first) {
  // On true the cursor stands on the key's opening quote.
  int c = skip_white_space();
  if (c == '}') return false;
  // A comma counts as a separator only after the first member. In "{,}" it is left in place,
  // passes through the `first` branch and fails below because a key must be a string.
  if (c == ',' && !first) {
    ++cursor_;
    c = skip_white_space();
  } else if (c == -1) {
    peek_error(std::string(kEofObject));
  } else if (first) {
    first = false;
  } else {
    peek_error(std::string(kExpectedObjectCommaOrEnd));
  }
  if (c == '"') return true;
  if (c == '}') peek_error(std::string(kTrailingComma));
  if (c == -1) peek_error(std::string(kEofValue));
  peek_error(std::string(kKeyMustBeString));
}

// Leaves the cursor right after the colon; white space before the value is skipped by whichever
// read comes next.
void Reader::parse_colon() {
  const int c = skip_white_space();
  if (c == ':') {
    ++cursor_;
    return;
  }
  if (c == -1) peek_error(std::string(kEofObject));
  peek_error(std::string(kExpectedColon));
}

// Consumes ']' and closes the level. After has_next_element returned false the bracket is already
// there; the other branches matter to read_struct_array, which stops after its last field. With
// two fields, "[1,2,3]" fails as trailing characters and "[1,2,]" as a trailing comma.
void Reader::end_seq() {
  const int c = skip_white_space();
  if (c == ']') {
    ++cursor_;
    leave();
    return;
  }
  if (c == ',') {
    ++cursor_;
    if (skip_white_space() == ']') peek_error(std::string(kTrailingComma));
    peek_error(std::string(kTrailingCharacters));
  }
  if (c == -1) peek_error(std::string(kEofList));
  peek_error(std::string(kTrailingCharacters));
}

// After a failure inside an array or object, the reader moves on as far as the
// container's end would have taken it, so that the failure is placed after the
// closing bracket when that comes next.
void Reader::settle_seq() {
  // Nothing is reported from here and depth_ stays as it is, because the callers throw right
  // afterwards. After a comma the cursor also passes white space, so the failure is placed just
  // before the next element.
  const int c = skip_white_space();
  if (c == ']') {
    ++cursor_;
  } else if (c == ',') {
    ++cursor_;
    skip_white_space();
  }
}

// Consumes a closing brace if it comes next. Unlike settle_seq it leaves a comma alone, so a
// failure before another member is placed ahead of that comma.
void Reader::settle_map() {
  if (skip_white_space() == '}') ++cursor_;
}

// Expects the cursor on 'N', on 'I', or on a '-' that the caller has seen to be followed by 'I'.
// The leading bytes are stepped over unchecked and parse_ident verifies the rest.
Json Reader::non_finite_literal() {
  if (*cursor_ == 'N') {
    ++cursor_;
    parse_ident("aN");
    return Json(std::numeric_limits<double>::quiet_NaN());
  }
  const bool negative = *cursor_ == '-';
  cursor_ += negative ? 2 : 1;
  parse_ident("nfinity");
  return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
}

// Reads one value of any kind into a tree, calling itself for elements and members; enter() bounds
// that recursion. Cases that end in peek_error do not run on into the next one, since it throws.
Json Reader::read_value() {
  switch (skip_white_space()) {
    case -1:
      peek_error(std::string(kEofValue));
    case 'n':
      ++cursor_;
      parse_ident("ull");
      return Json(nullptr);
    case 't':
      ++cursor_;
      parse_ident("rue");
      return Json(true);
    case 'f':
      ++cursor_;
      parse_ident("alse");
      return Json(false);
    case 'N':
    case 'I':
      if (non_finite_ == NonFinite::Refuse) peek_error(std::string(kExpectedValue));
      return non_finite_literal();
    case '-':
      // The length test keeps cursor_[1] inside the text. When the literal is not accepted,
      // "-Infinity" goes on to scan_number, which refuses the 'I' as an invalid number.
      if (non_finite_ == NonFinite::Accept && end_ - cursor_ > 1 && cursor_[1] == 'I') return non_finite_literal();
      [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const Number number = scan_number();
      switch (number.kind) {
        case Number::Kind::Unsigned:
          return Json(number.unsigned_value);
        case Number::Kind::Signed:
          return Json(number.signed_value);
        case Number::Kind::Float:
          break;
      }
      // Conversion can still fail: "1e999" is a well-formed number but too large for a double.
      return Json(to_f64(number));
    }
    case '"':
      ++cursor_;
      // The copy is needed because the view may lie in scratch_, which the next escaped string
      // overwrites.
      return Json(std::string(scan_string()));
    case '[': {
      enter();
      // Values are dropped without allocating (release.h): each element gets
      // its room before it is read.
      Json array(Json::value_t::array);
      // Declared after `array`, so it is destroyed first, while the array it refers to still
      // exists.
      const OnUnwind released([&] { release(array); });
      auto& elements = array.get_ref<Json::array_t&>();
      bool first = true;
      while (has_next_element(first)) {
        elements.emplace_back();
        elements.back() = read_value();
      }
      end_seq();
      return array;
    }
    case '{': {
      enter();
      // Members are gathered in source order and turned into an object only after the closing
      // brace, when repeated keys can be found by sorting.
      std::vector<std::pair<std::string, Json>> members;
      const auto release_members = [&] {
        for (auto& member : members) release(member.second);
      };
      const OnUnwind members_released(release_members);
      bool first = true;
      while (next_key(first)) {
        ++cursor_;
        // The key must own its text: reading the value may reuse scratch_.
        std::string key(scan_string());
        parse_colon();
        members.emplace_back(std::move(key), Json());
        members.back().second = read_value();
      }
      ++cursor_;
      leave();
      // Keys in byte order, each once; a repeated key keeps its last value.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      Json object(Json::value_t::object);
      const OnUnwind released([&] { release(object); });
      // Appending straight to the underlying vector performs no key lookup, so order and
      // uniqueness rest entirely on the sort above and the skip in the loop below.
      auto& map = static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
      map.reserve(members.size());
      for (std::size_t k = 0; k < members.size(); ++k) {
        // The stable sort keeps equal keys in source order, so the last of a run is the one to
        // keep. {"b":1,"a":2,"a":3} sorts to a:2, a:3, b:1; the first is skipped and the object
        // becomes a:3, b:1. The callback runs once per dropped value, so twice for a key given
        // three times.
        if (k + 1 < members.size() && members[k + 1].first == members[k].first) {
          if (repeated_) repeated_(members[k].first);
          continue;
        }
        map.emplace_back(std::move(members[k].first), std::move(members[k].second));
      }
      // What is left are the values of repeated keys that lost.
      release_members();
      return object;
    }
    default:
      peek_error(std::string(kExpectedValue));
  }
}

// Checks the syntax of a value and moves past it without building anything. Numbers are scanned
// but not converted, so "1e999" passes here although read_value refuses it, and repeated keys are
// not reported.
void Reader::skip_value() {
  switch (skip_white_space()) {
    case -1:
      peek_error(std::string(kEofValue));
    case 'n':
      ++cursor_;
      parse_ident("ull");
      return;
    case 't':
      ++cursor_;
      parse_ident("rue");
      return;
    case 'f':
      ++cursor_;
      parse_ident("alse");
      return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      scan_number();
      return;
    case '"':
      ++cursor_;
      scan_string();
      return;
    case '[': {
      enter();
      bool first = true;
      while (has_next_element(first)) skip_value();
      end_seq();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      while (next_key(first)) {
        ++cursor_;
        scan_string();
        parse_colon();
        skip_value();
      }
      ++cursor_;
      leave();
      return;
    }
    default:
      peek_error(std::string(kExpectedValue));
  }
}

// On return the cursor is just past '[' and the level is counted, so the caller owes an end_seq().
void Reader::open_seq(std::string_view expected) {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '[') invalid_type_here(expected);
  enter();
}

// Clears `out` first, so a failure leaves the elements read up to that point. No catch is needed
// as in read_seq, because the scalar readers passed in throw errors that already carry a position.
template <class T, class Read>
void Reader::read_vec_of(std::vector<T>& out, Read read) {
  out.clear();
  open_seq("a sequence");
  bool first = true;
  while (has_next_element(first)) out.push_back(read());
  end_seq();
}

// The range check applies to each element: in "[1, 4294967296]" the second is one above the 32-bit
// maximum and fails as an invalid value.
void Reader::read_vec(std::vector<std::uint32_t>& out) {
  read_vec_of(out, [this] { return read_u32(); });
}

void Reader::read_vec(std::vector<std::uint64_t>& out) {
  read_vec_of(out, [this] { return read_u64(); });
}

void Reader::read_vec(std::vector<float>& out) {
  read_vec_of(out, [this] { return read_f32(); });
}

void Reader::read_vec(std::vector<double>& out) {
  read_vec_of(out, [this] { return read_f64(); });
}

// `element` must consume exactly one value through this reader, or the next separator check fails.
void Reader::read_seq(FunctionRef<void()> element, std::string_view expected) {
  open_seq(expected);
  bool first = true;
  while (has_next_element(first)) {
    try {
      element();
    } catch (const LorvaneError& failure) {
      // A failure that already has a position keeps it, so the innermost place is reported; others
      // are placed at the cursor after settle_seq.
      if (positioned(failure)) throw;
      settle_seq();
      reposition(failure);
    }
  }
  end_seq();
}

void Reader::read_struct(const StructShape& shape, FunctionRef<void(std::size_t)> field) {
  // `seen` in read_struct_object holds one bit per field in 64 bits.
  LORVANE_ENSURE(shape.fields.size() <= 64, "a record reader handles at most 64 fields");
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c == '{') {
    read_struct_object(shape, field);
  } else if (c == '[') {
    read_struct_array(shape, field);
  } else {
    invalid_type_here(shape.expected);
  }
}

// Calls `field` in the order the keys appear in the text, not in the order of the shape, so it
// cannot rely on earlier fields having been read.
void Reader::read_struct_object(const StructShape& shape, FunctionRef<void(std::size_t)> field) {
  enter();
  const std::size_t count = shape.fields.size();
  std::uint64_t seen = 0;
  bool first = true;
  while (next_key(first)) {
    ++cursor_;
    // The view may lie in scratch_, so it is used only for the lookup, before parsing the value
    // can overwrite it.
    const std::string_view key = scan_string();
    std::size_t index = 0;
    while (index < count && shape.fields[index].name != key) ++index;
    // Unknown keys are ignored, but their values must still be well formed.
    if (index == count) {
      parse_colon();
      skip_value();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // A second occurrence fails before its value is read, unlike read_value, where the last one
    // wins.
    if (seen & bit) {
      settle_map();
      error(duplicate_field(shape.fields[index].name).message());
    }
    seen |= bit;
    parse_colon();
    try {
      field(index);
    } catch (const LorvaneError& failure) {
      if (positioned(failure)) throw;
      settle_map();
      reposition(failure);
    }
  }
  ++cursor_;
  leave();
  // Checked after the closing brace, so the error is placed behind it and names the first missing
  // field in shape order.
  for (std::size_t index = 0; index < count; ++index) {
    const Field& declared = shape.fields[index];
    if (declared.presence == Presence::Required && !(seen & (std::uint64_t{1} << index))) {
      error(missing_field(declared.name).message());
    }
  }
}

void Reader::read_struct_array(const StructShape& shape, FunctionRef<void(std::size_t)> field) {
  enter();
  bool first = true;
  for (std::size_t index = 0; index < shape.fields.size(); ++index) {
    // Once the array has ended the cursor stays on ']', so repeated calls keep returning false and
    // the loop can test the remaining fields. With three fields, "[1]" fails at index 1 with
    // "invalid length 1" unless that field is Defaulted.
    if (!has_next_element(first)) {
      // The array ended: later fields may only take their defaults.
      if (shape.fields[index].presence == Presence::Defaulted) continue;
      settle_seq();
      error(invalid_length(index, with_elements(shape.expected, shape.fields.size())).message());
    }
    try {
      field(index);
    } catch (const LorvaneError& failure) {
      if (positioned(failure)) throw;
      settle_seq();
      reposition(failure);
    }
  }
  // Rejects elements beyond the last field.
  end_seq();
}

std::size_t Reader::variant_index(std::span<const std::string_view> names) {
  // The cursor is past the opening quote of the name.
  const std::string_view name = scan_string();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) error(unknown_variant(name, names).message());
  return static_cast<std::size_t>(found - names.begin());
}

// A bare string gives its index and false, with nothing more to read. For an object it gives true
// and stops after the colon with the level still open: the caller must read the content and then
// call end_variant().
Reader::VariantTag Reader::read_variant(std::span<const std::string_view> names) {
  const int c = skip_white_space();
  if (c == '"') {
    ++cursor_;
    return {variant_index(names), false};
  }
  if (c == '{') {
    enter();
    const int k = skip_white_space();
    if (k == -1) peek_error(std::string(kEofValue));
    if (k != '"') invalid_type_here("variant identifier");
    ++cursor_;
    const std::size_t index = variant_index(names);
    parse_colon();
    return {index, true};
  }
  if (c == -1) peek_error(std::string(kEofValue));
  peek_error(std::string(kExpectedValue));
}

// To be called only when read_variant returned true. Exactly one member is allowed, so a comma
// after the content is an error.
void Reader::end_variant() {
  leave();
  const int c = skip_white_space();
  if (c == '}') {
    ++cursor_;
    return;
  }
  error(std::string(c == -1 ? kEofObject : kExpectedValue));
}

}  // namespace lorvane::json
