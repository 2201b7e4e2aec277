// The positioned JSON reader: reads records straight from JSON text, one value
// after another, with the serde-style messages and the 1-based line and column
// where reading stopped. No tree of the document is built, so documents of
// hundreds of megabytes are read at the cost of their records alone.
//
// Life cycle:
//   1. `Reader in(text)` over text that outlives the reader;
//   2. the caller reads one value with the typed reads below (records through
//      `read_struct`, lists through `read_vec` / `read_seq`, ...);
//   3. `in.finish()` refuses anything but white space after the value;
//   4. after any error the reader is left where it stopped and is not used again.
//
// A record reader, here for {"factors": [...], "base_score": [...]}, also
// accepted as the array [factors, base_score], and null for "no record":
//
//   std::optional<Shrinkage> read_shrinkage(json::Reader& in) {
//     static constexpr json::Field kFields[] = {{"factors"}, {"base_score"}};
//     static constexpr json::StructShape kShape{"struct Shrinkage", kFields};
//     if (in.take_null()) return std::nullopt;
//     Shrinkage record;
//     in.read_struct(kShape, [&](std::size_t field) {
//       switch (field) {
//         case 0: in.read_vec(record.factors); break;
//         case 1: in.read_vec(record.base_score); break;
//       }
//     });
//     return record;
//   }
//
// `read_struct` skips unknown keys with their values, refuses a repeated key
// ("duplicate field `factors`"), names the first missing required field in
// declared order ("missing field `base_score`") and, in the array form, the
// first missing element ("invalid length 1, expected struct Shrinkage with 2
// elements"). Fields the document does not give keep whatever the record was
// initialised with.
//
// Errors. Every failure is the `Json` case of `LorvaneError`. The reader's own
// errors carry their position when raised. An error that a field or element
// callback throws without a position (any other `LorvaneError` case, or a `Json`
// error with line 0, such as those of messages.h) is positioned by the
// innermost record or sequence it escapes, after that container's closing
// bracket when it follows; an error that is not of the `Json` case becomes one
// whose description is its display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "json/value.h"

namespace lorvane::json {

using Json = nlohmann::ordered_json;

// A non-owning reference to a callable, valid for the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(&callable))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// How a record field behaves when the document does not give it.
enum class Presence : std::uint8_t {
  Required,   // "missing field" in the object form, "invalid length" in the array form
  Optional,   // may be left out of the object form; the array form still needs it
  Defaulted,  // may be left out of either form
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// A record's fields in declared order (at most 64) and the text that names it in
// errors: "struct Node" gives "invalid type: null, expected struct Node" and
// "invalid length 10, expected struct Node with 11 elements".
struct StructShape {
  std::string_view expected;
  std::span<const Field> fields;
};

class Reader {
 public:
  // `non_finite` decides whether `read_value` takes NaN, Infinity and -Infinity
  // as numbers (value.h); every other read refuses them. `repeated` is called by
  // `read_value` for a key an object holds twice (value.h).
  explicit Reader(std::string_view text, NonFinite non_finite = NonFinite::Refuse,
                  RepeatedKey repeated = nullptr) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Refuses anything but white space after the value read: "trailing characters".
  void finish();

  // Consumes a null and answers true; before any other value consumes nothing
  // (but white space) and answers false.
  bool take_null();

  // Scalars. A value of another kind fails with "invalid type: {found},
  // expected {text}" (the text in parentheses); an integer out of range with
  // "invalid value: integer `-1`, expected u32".
  void read_unit();                 // null ("unit")
  bool read_bool();                 // "a boolean"
  std::uint64_t read_u64();         // "u64"
  std::uint64_t read_usize();       // "usize"
  std::uint32_t read_u32();         // "u32"
  std::int32_t read_i32();          // "i32"
  // Any number, integers converted to the nearest float ("f64").
  double read_f64();
  // Any number, rounded from its decimal text straight to the nearest 32-bit
  // float; beyond the 32-bit range it is "number out of range" ("f32").
  float read_f32();
  std::string read_string();        // "a string"
  // As `read_string`, valid until the next read.
  std::string_view read_str();

  // Any value, as the value model of value.h holds it (objects in key order, a
  // repeated key with its last value).
  Json read_value();
  // Any value, checked for syntax, UTF-8 and nesting and dropped; its numbers
  // are not converted, so none is out of range.
  void skip_value();

  // Arrays of numbers ("a sequence"); `out` is replaced.
  void read_vec(std::vector<std::uint32_t>& out);
  void read_vec(std::vector<std::uint64_t>& out);
  void read_vec(std::vector<float>& out);
  void read_vec(std::vector<double>& out);
  // An array, calling `element` once per element with the reader at it.
  void read_seq(FunctionRef<void()> element, std::string_view expected = "a sequence");

  // A record given as an object or as an array of its fields in declared order;
  // calls `field` with the field's index, the reader at its value. Each field
  // is called at most once; the callback must read the whole value.
  void read_struct(const StructShape& shape, FunctionRef<void(std::size_t)> field);

  // An externally tagged enumeration: a string names a variant without payload;
  // an object with one key names a variant whose payload follows (read it, then
  // call `end_variant`). An unknown name fails with "unknown variant `{}`,
  // expected {}"; an object key that is no string with "invalid type: ...,
  // expected variant identifier". A variant that needs a payload but came as a
  // string is the caller's "invalid type: unit variant, expected struct variant"
  // (messages.h), which the enclosing record places.
  struct VariantTag {
    std::size_t index;
    bool has_payload;
  };
  VariantTag read_variant(std::span<const std::string_view> names);
  void end_variant();

 private:
  struct Number;

  int skip_white_space();
  [[noreturn]] void fail_at(const char* at, std::string description) const;
  [[noreturn]] void error(std::string description) const;       // where reading stopped
  [[noreturn]] void peek_error(std::string description) const;  // at the next byte
  [[noreturn]] void invalid_type_here(std::string_view expected);
  [[noreturn]] void reposition(const LorvaneError& error) const;

  void parse_ident(std::string_view rest);
  // After a lead byte N, I or -I: the rest of a non-finite literal, when accepted.
  Json non_finite_literal();
  Number scan_number();
  double to_f64(const Number& number) const;
  float to_f32(const Number& number) const;
  std::string describe_number(const Number& number) const;
  std::string_view scan_string();
  void parse_escape();
  char32_t hex_escape();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);

  void enter();
  void leave() { --depth_; }
  bool has_next_element(bool& first);
  bool next_key(bool& first);
  void parse_colon();
  void end_seq();
  void settle_seq();
  void settle_map();
  void open_seq(std::string_view expected);
  template <class T, class Read>
  void read_vec_of(std::vector<T>& out, Read read);
  void read_struct_object(const StructShape& shape, FunctionRef<void(std::size_t)> field);
  void read_struct_array(const StructShape& shape, FunctionRef<void(std::size_t)> field);
  std::size_t variant_index(std::span<const std::string_view> names);

  const char* begin_;
  const char* cursor_;
  const char* end_;
  NonFinite non_finite_;
  RepeatedKey repeated_;
  std::size_t depth_ = 0;
  std::string scratch_;
};

}  // namespace lorvane::json
