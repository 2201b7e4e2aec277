/*
 * Builds every LorvaneError by one pattern: a factory sets the kind, fills those of the shared
 * fields that the kind uses, and calls compose, which renders them into the text that what()
 * returns. The text is stored rather than made on demand, so a change to a field shows only after
 * another compose. in_dataset is the one method that edits a finished error. panic stands apart
 * and throws InternalError for broken invariants.
 */
#include "error.h"

#include "text.h"

namespace lorvane {

LorvaneError LorvaneError::dimension_mismatch(std::string_view what, std::size_t expected,
                                              std::size_t got) {
  LorvaneError e(ErrorKind::DimensionMismatch);
  e.subject_ = what;
  e.first_ = expected;
  e.second_ = got;
  e.compose();
  return e;
}

LorvaneError LorvaneError::invalid_parameter(std::string_view name, std::string message) {
  LorvaneError e(ErrorKind::InvalidParameter);
  e.subject_ = name;
  e.message_ = std::move(message);
  e.compose();
  return e;
}

// Leaves dataset_ empty, which is the state in_dataset looks for before it attaches a name.
LorvaneError LorvaneError::invalid_data(std::string_view what, std::string message) {
  LorvaneError e(ErrorKind::InvalidData);
  e.subject_ = what;
  e.message_ = std::move(message);
  e.compose();
  return e;
}

LorvaneError LorvaneError::incompatible_model(std::string_view subject, std::string message) {
  LorvaneError e(ErrorKind::IncompatibleModel);
  e.subject_ = subject;
  e.message_ = std::move(message);
  e.compose();
  return e;
}

LorvaneError LorvaneError::empty_dataset(std::string_view what) {
  LorvaneError e(ErrorKind::EmptyDataset);
  e.subject_ = what;
  e.compose();
  return e;
}

LorvaneError LorvaneError::feature_index_out_of_bounds(std::size_t index, std::size_t num_features) {
  LorvaneError e(ErrorKind::FeatureIndexOutOfBounds);
  e.first_ = index;
  e.second_ = num_features;
  e.compose();
  return e;
}

LorvaneError LorvaneError::unknown_name(std::string_view kind, std::string name,
                                        std::optional<std::string_view> suggestion) {
  LorvaneError e(ErrorKind::UnknownName);
  e.subject_ = kind;
  e.message_ = std::move(name);
  // Copied into an owned string, since the error may outlive the characters that the view points
  // at.
  if (suggestion) e.suggestion_ = std::string(*suggestion);
  e.compose();
  return e;
}

LorvaneError LorvaneError::parse_error(std::size_t line, std::string message) {
  LorvaneError e(ErrorKind::ParseError);
  e.first_ = line;
  e.message_ = std::move(message);
  e.compose();
  return e;
}

LorvaneError LorvaneError::model_format(std::string message) {
  LorvaneError e(ErrorKind::BadModelFormat);
  e.message_ = std::move(message);
  e.compose();
  return e;
}

LorvaneError LorvaneError::gpu_backend(std::string message) {
  LorvaneError e(ErrorKind::GpuBackend);
  e.message_ = std::move(message);
  e.compose();
  return e;
}

LorvaneError LorvaneError::io(std::string message, int errno_value) {
  LorvaneError e(ErrorKind::Io);
  e.message_ = std::move(message);
  // Kept beside the text, not in it: compose shows an Io message just as it was passed.
  e.errno_ = errno_value;
  e.compose();
  return e;
}

LorvaneError LorvaneError::json(std::string description, std::size_t line, std::size_t column) {
  LorvaneError e(ErrorKind::Json);
  e.message_ = std::move(description);
  e.first_ = line;
  e.second_ = column;
  e.compose();
  return e;
}

// Needs an expiring error, so it chains off a factory: invalid_data("labels", "too
// few").in_dataset("train") reads "invalid labels in dataset `train`: too few". A second
// in_dataset with another name changes nothing.
LorvaneError LorvaneError::in_dataset(std::string_view name) && {
  if (kind_ == ErrorKind::InvalidData && !dataset_) {
    dataset_ = std::string(name);
    compose();
  }
  return std::move(*this);
}

// Renders display_ anew from the fields. Each case assigns first and only then appends, so a
// second call, as in_dataset makes, does not repeat text. A kind without a case here would leave
// display_ as it was, which is empty on a new error.
void LorvaneError::compose() {
  switch (kind_) {
    case ErrorKind::DimensionMismatch:
      display_ = format("dimension mismatch: {} (expected {}, got {})", subject_, first_, second_);
      return;
    case ErrorKind::InvalidParameter:
      display_ = format("invalid parameter `{}`: {}", subject_, message_);
      return;
    case ErrorKind::InvalidData:
      display_ = "invalid " + subject_;
      if (dataset_) display_ += format(" in dataset `{}`", *dataset_);
      display_ += ": " + message_;
      return;
    case ErrorKind::IncompatibleModel:
      display_ = format("incompatible model for `{}`: {}", subject_, message_);
      return;
    case ErrorKind::EmptyDataset:
      display_ = "empty dataset: " + subject_;
      return;
    case ErrorKind::FeatureIndexOutOfBounds:
      display_ = format("feature index {} out of bounds (num_features = {})", first_, second_);
      return;
    case ErrorKind::UnknownName:
      display_ = format("unknown {} `{}`", subject_, message_);
      if (suggestion_) display_ += format(" (did you mean `{}`?)", *suggestion_);
      return;
    case ErrorKind::ParseError:
      display_ = format("parse error at line {}: {}", first_, message_);
      return;
    case ErrorKind::BadModelFormat:
      display_ = "model format error: " + message_;
      return;
    case ErrorKind::GpuBackend:
      display_ = "GPU backend error: " + message_;
      return;
    case ErrorKind::Io:
      display_ = message_;
      return;
    case ErrorKind::Json:
      display_ = first_ == 0 ? message_ : format("{} at line {} column {}", message_, first_, second_);
      return;
  }
}

// InternalError derives from std::logic_error, not from LorvaneError, so a handler for user errors
// does not catch it.
void panic(std::string message) { throw InternalError(std::move(message)); }

}  // namespace lorvane
