// The library's error type and its internal-invariant counterpart.
//
// Every fallible operation of the core throws `LorvaneError`: one class that
// carries its case and that case's fields, with the user-facing display text as
// `what()`. The Python layer picks the exception class from `kind()` and uses the
// display text unchanged.
//
// A broken internal invariant is not a user error: it throws `InternalError`,
// which the bindings raise as the panic exception. Use `LORVANE_ENSURE` for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lorvane {

// The cases keep this order: they are reported by number to the bindings.
enum class ErrorKind : std::uint8_t {
  DimensionMismatch,
  InvalidParameter,
  InvalidData,
  IncompatibleModel,
  EmptyDataset,
  FeatureIndexOutOfBounds,
  UnknownName,
  ParseError,
  BadModelFormat,
  GpuBackend,
  Io,
  Json,
};

class LorvaneError : public std::exception {
 public:
  static LorvaneError dimension_mismatch(std::string_view what, std::size_t expected, std::size_t got);
  static LorvaneError invalid_parameter(std::string_view name, std::string message);
  // `InvalidData` with no dataset named; attach one with `in_dataset`.
  static LorvaneError invalid_data(std::string_view what, std::string message);
  static LorvaneError incompatible_model(std::string_view subject, std::string message);
  static LorvaneError empty_dataset(std::string_view what);
  static LorvaneError feature_index_out_of_bounds(std::size_t index, std::size_t num_features);
  static LorvaneError unknown_name(std::string_view kind, std::string name,
                                   std::optional<std::string_view> suggestion = std::nullopt);
  static LorvaneError parse_error(std::size_t line, std::string message);
  // The display adds "model format error: "; pass the bare message.
  static LorvaneError model_format(std::string message);
  static LorvaneError gpu_backend(std::string message);
  // An operating-system I/O failure; `errno_value` picks the Python OSError subclass.
  static LorvaneError io(std::string message, int errno_value);
  // A JSON reader failure; line 0 means no position is known.
  static LorvaneError json(std::string description, std::size_t line, std::size_t column);

  // Names the dataset of an `InvalidData` that names none yet; every other error,
  // and one that already names a dataset, is returned unchanged, so the innermost
  // (first attached) name wins.
  LorvaneError in_dataset(std::string_view name) &&;

  ErrorKind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // Fields by role; which are meaningful depends on `kind()`.
  const std::string& subject() const noexcept { return subject_; }    // what / name / kind
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& dataset() const noexcept { return dataset_; }
  const std::optional<std::string>& suggestion() const noexcept { return suggestion_; }
  std::size_t first_number() const noexcept { return first_; }  // expected / index / line
  std::size_t second_number() const noexcept { return second_; }  // got / num_features / column
  int errno_value() const noexcept { return errno_; }

 private:
  explicit LorvaneError(ErrorKind kind) : kind_(kind) {}
  void compose();

  ErrorKind kind_;
  std::string subject_;
  std::string message_;
  std::optional<std::string> dataset_;
  std::optional<std::string> suggestion_;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  int errno_ = 0;
  std::string display_;
};

// A failed internal invariant: a bug in this library, never bad input.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(std::string message);

}  // namespace lorvane

#define LORVANE_ENSURE(condition, message)                                      \
  do {                                                                          \
    if (!(condition)) [[unlikely]] {                                            \
      ::lorvane::panic(std::string(__FILE__ ":") + std::to_string(__LINE__) +   \
                       ": " + (message));                                       \
    }                                                                           \
  } while (false)
