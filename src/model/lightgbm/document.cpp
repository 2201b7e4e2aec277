/*
 * Cuts a LightGBM text model into raw fields (the header, one key-to-text map per tree, and the
 * parameters) and converts single fields to numbers on request. `Document::parse` goes through the
 * lines in the order header, tree blocks, parameters, and throws at once when the layout or the
 * header is wrong. A fault confined to one tree's lines or recorded size is kept in `tree_fault`,
 * the earliest tree winning, and parsing goes on. The field readers further down work on one
 * tree's map and throw a `TreeMessage` for bad content.
 */
#include "model/lightgbm/document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "integer_text.h"
#include "json/messages.h"
#include "model/foreign_text.h"
#include "text.h"
#include "utf8.h"

namespace lorvane::model::lightgbm {

namespace {

// A header line with a key outside this list rejects the model. The stated count must equal the
// number of entries: too high a count would leave empty entries, and a line starting with `=`
// would then match one.
constexpr std::array<std::string_view, 11> kHeaderKeys = {
    "version",        "num_class",     "num_tree_per_iteration", "label_index",          "max_feature_idx",
    "objective",      "average_output", "feature_names",         "feature_infos",        "monotone_constraints",
    "tree_sizes"};

// Unlike an unknown header key, an unknown key in a tree block is recorded as that tree's fault
// and does not stop the parse.
constexpr std::array<std::string_view, 22> kTreeKeys = {
    "num_leaves",     "split_feature", "split_gain",    "threshold",    "decision_type", "left_child",
    "right_child",    "leaf_value",    "leaf_weight",   "leaf_count",   "internal_value", "internal_weight",
    "internal_count", "shrinkage",     "is_linear",     "num_cat",      "cat_boundaries", "cat_threshold",
    "leaf_const",     "num_features",  "leaf_features", "leaf_coeff"};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (const std::string_view k : keys)
    if (k == key) return true;
  return false;
}

[[noreturn]] void fail(std::string_view message) { throw format_error(message); }
// The message holds no tree index, because the field readers that call this are given only one
// tree's map.
[[noreturn]] void tree_fail(std::string message) { throw TreeMessage{std::move(message)}; }

// Lines at line feeds; one carriage return before the feed (or at the very end)
// is dropped from the line but counts toward offsets.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line and its start offset; false at the end of the text.
  bool next(std::string_view& line, std::size_t& start) {
    // A text that ends in a line feed yields no extra empty line. On false, `line` and `start`
    // keep their last values, which `Document::parse` relies on.
    if (at_ >= text_.size()) return false;
    start = at_;
    const std::size_t feed = text_.find('\n', at_);
    const std::size_t end = feed == std::string_view::npos ? text_.size() : feed;
    line = text_.substr(at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Offsets step over the dropped carriage return: in "a\r\nb" the first line is "a" at 0 and
    // the second starts at 3.
    at_ = feed == std::string_view::npos ? text_.size() : feed + 1;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <class T>
std::optional<T> parse_entry(std::string_view text) {
  if constexpr (std::is_same_v<T, double>) {
    return parse_decimal_f64(text);
  } else if constexpr (std::is_same_v<T, float>) {
    return parse_decimal_f32(text);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return parse_signed_digits(text);
  } else {
    const auto value = parse_unsigned_digits(text);
    // Checked before the cast, which would wrap: as an 8-bit entry, 256 is refused instead of
    // becoming 0.
    if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*value);
  }
}

}  // namespace

LorvaneError format_error(std::string_view message) {
  return LorvaneError::model_format("LightGBM model: " + std::string(message));
}

std::string_view trimmed(std::string_view text) { return utf8::trim(text); }

std::vector<std::string_view> space_separated(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    // Runs of spaces give no empty words, so "12  7" splits into two words.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::optional<std::string_view> Header::optional(std::string_view key) const {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

std::string_view Header::required(std::string_view key) const {
  const auto value = optional(key);
  if (!value) fail(format("missing header key `{}`", key));
  return *value;
}

std::uint64_t Header::number(std::string_view key) const {
  const std::string_view raw = required(key);
  const auto value = parse_unsigned_digits(trimmed(raw));
  if (!value) fail(format("invalid `{}` value `{}`", key, excerpt(raw)));
  return *value;
}

// `tree_offsets` holds the start of each tree and then the start of the end line, so it has one
// entry more than there are trees and is never empty. With offsets 100, 350 and 600 and recorded
// sizes "250 260", tree 0 agrees and tree 1 is returned as the fault.
std::optional<TreeFault> Header::check_tree_sizes(std::string_view text,
                                                  const std::vector<std::size_t>& tree_offsets) const {
  const auto sizes = optional("tree_sizes");
  if (!sizes) return std::nullopt;
  const std::size_t n_trees = tree_offsets.size() - 1;
  const auto words = space_separated(*sizes);
  std::optional<TreeFault> first;
  for (std::size_t j = 0; j < n_trees; ++j) {
    const std::optional<std::uint64_t> recorded = j < words.size() ? parse_unsigned_digits(words[j]) : std::nullopt;
    // A missing or unreadable entry throws, while a wrong size is only returned. The loop runs on
    // after the first wrong size so that a bad list further along is still found.
    if (!recorded) fail(format("`tree_sizes` does not list the {} trees", n_trees));
    const std::size_t span = tree_offsets[j + 1] - tree_offsets[j];
    if (*recorded != span && !first) {
      // A carriage return adds a byte to each line it ends, so converted line ends alone make the
      // sizes disagree; the message names that cause.
      const bool crlf = text.find("\r\n") != std::string_view::npos;
      first = TreeFault{j, format("tree {} spans {} bytes but `tree_sizes` records {}{}", j, span, *recorded,
                                  crlf ? " (the file has CRLF line ends; LightGBM writes LF)" : "")};
    }
  }
  if (words.size() > n_trees) fail(format("`tree_sizes` lists more than the {} trees", n_trees));
  return first;
}

Document Document::parse(std::string_view text) {
  Document document;
  Lines lines(text);
  std::string_view line;
  std::size_t start = 0;

  bool found_first = false;
  while (lines.next(line, start)) {
    // Blank lines before the first line are skipped; the first line with text must be exactly
    // `tree`.
    if (line.empty()) continue;
    found_first = line == "tree";
    break;
  }
  if (!found_first) fail("not a LightGBM text model (the first line is not `tree`)");

  // Header, up to the first tree line or the end of the trees.
  bool in_trees = false;
  while (lines.next(line, start)) {
    if (line.empty()) continue;
    if ((line.size() > 4 && line.starts_with("Tree=")) || line == "end of trees") {
      in_trees = true;
      break;
    }
    const std::size_t equals = line.find('=');
    // Without an equals sign `substr` takes the whole line as the key, so a bare `average_output`
    // is stored with an empty value.
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    if (!is_one_of(key, kHeaderKeys)) fail(format("unknown header line `{}`", excerpt(line)));
    if (!document.header.fields.emplace(key, value).second) fail(format("duplicate header key `{}`", key));
  }

  const auto version = document.header.optional("version");
  // The match is exact, and a header without a version is refused as well.
  if (!version || *version != "v4") {
    fail(format("model version {} is not LightGBM 4.x's `{}`", version ? json::quoted(excerpt(*version)) : "\"(missing)\"",
                "v4"));
  }

  std::vector<std::size_t> offsets;
  bool ended = false;
  if (in_trees) {
    // `line` and `start` still hold the line that ended the header, so each round handles the
    // current line first and reads the next one at the bottom.
    for (;;) {
      if (!line.empty()) {
        if (line == "end of trees") {
          // The start of the end line closes the span of the last tree.
          offsets.push_back(start);
          ended = true;
          break;
        }
        // Trees must be numbered from 0 without gaps, so a tree's number is also its index in
        // `document.trees` and in `offsets`.
        const std::string expected = "Tree=" + std::to_string(document.trees.size());
        if (line != expected) fail(format("expected `{}`, found `{}`", expected, excerpt(line)));
        offsets.push_back(start);
        const std::size_t i = document.trees.size();
        FieldMap fields;
        // A block ends at a blank line. After a fault the remaining lines are still read, so that
        // later trees and their offsets are found, but only the first fault is kept.
        while (lines.next(line, start) && !line.empty()) {
          std::optional<std::string> fault;
          const std::size_t equals = line.find('=');
          const std::string_view key = line.substr(0, equals);
          if (equals == std::string_view::npos) {
            fault = format("tree {}: malformed line `{}`", i, excerpt(line));
          } else if (!is_one_of(key, kTreeKeys)) {
            fault = format("tree {}: unknown key `{}`", i, excerpt(key));
          } else if (!fields.emplace(key, line.substr(equals + 1)).second) {
            fault = format("tree {}: duplicate key `{}`", i, key);
          }
          if (!fault) continue;
          // A block that runs into the next tree or the end of the trees leaves
          // the text cut wrongly from here on: nothing after it can be trusted.
          if (line == "end of trees" || line.starts_with("Tree=")) fail(*fault);
          if (!document.tree_fault) document.tree_fault = TreeFault{i, std::move(*fault)};
        }
        // Stored even when faulty, which keeps the indices and the next expected number in step.
        document.trees.push_back(std::move(fields));
        // A blank line that closed the block would have left `line` empty; text here means `next`
        // returned false first.
        if (!line.empty()) break;  // the text ended inside the block
      }
      if (!lines.next(line, start)) break;
    }
  }
  // This must come before the size check, which needs the end line's offset to measure the last
  // tree.
  if (!ended) fail("truncated: no `end of trees` line");
  // A recorded size fault of an earlier tree comes first; a block fault of the
  // same tree was found first.
  std::optional<TreeFault> size_fault = document.header.check_tree_sizes(text, offsets);
  if (size_fault && (!document.tree_fault || size_fault->tree < document.tree_fault->tree))
    document.tree_fault = std::move(size_fault);

  bool in_parameters = false;
  while (lines.next(line, start)) {
    if (line == "end of parameters") break;
    if (line == "parameters:") {
      in_parameters = true;
      continue;
    }
    // Only lines of the form "[name: value]" inside the parameter section count; others are passed
    // over without an error. "[max_depth: 6]" gives the name max_depth and the value 6.
    if (!in_parameters || line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string_view inside = line.substr(1, line.size() - 2);
    const std::size_t colon = inside.find(": ");
    if (colon == std::string_view::npos) continue;
    // When a name is repeated the last value wins, unlike header and tree keys, where a repeat is
    // a fault.
    document.parameters.insert_or_assign(inside.substr(0, colon), inside.substr(colon + 2));
  }
  return document;
}

// An absent key gives nullopt, so the caller decides what that means; a present key with an
// invalid entry or the wrong number of entries throws. A blank value is a valid empty list when
// `expected` is 0.
template <class T>
std::optional<std::vector<T>> array(const FieldMap& tree, std::string_view key, std::size_t expected) {
  const auto it = tree.find(key);
  if (it == tree.end()) return std::nullopt;
  const std::string_view raw = it->second;
  std::vector<T> out;
  // The entries are checked to match before anything is reserved.
  out.reserve(std::min(expected, raw.size() / 2 + 1));
  std::size_t at = 0;
  std::size_t found = 0;
  while (at < raw.size()) {
    while (at < raw.size() && is_ascii_space(raw[at])) ++at;
    if (at == raw.size()) break;
    std::size_t end = at;
    while (end < raw.size() && !is_ascii_space(raw[end])) ++end;
    const std::string_view entry = raw.substr(at, end - at);
    const auto value = parse_entry<T>(entry);
    if (!value) tree_fail(format("`{}` holds an invalid entry `{}`", key, excerpt(entry)));
    ++found;
    // Surplus entries are still parsed and counted, so the message below can give the true number,
    // but they are not stored.
    if (found <= expected) out.push_back(*value);
    at = end;
  }
  if (found != expected) tree_fail(format("`{}` has {} entries, expected {}", key, found, expected));
  return out;
}

template <class T>
std::vector<T> required_array(const FieldMap& tree, std::string_view key, std::size_t expected) {
  auto values = array<T>(tree, key, expected);
  if (!values) tree_fail(format("missing `{}`", key));
  return std::move(*values);
}

// Tells absent (nullopt) from malformed (throws); the value is trimmed first, since the number
// parsers get the text as it stands.
template <class T>
std::optional<T> scalar(const FieldMap& tree, std::string_view key) {
  const auto it = tree.find(key);
  if (it == tree.end()) return std::nullopt;
  const auto value = parse_entry<T>(trimmed(it->second));
  if (!value) tree_fail(format("invalid `{}` value `{}`", key, excerpt(it->second)));
  return value;
}

bool lists_nothing(const FieldMap& tree, std::string_view key) {
  const auto it = tree.find(key);
  // True for a key that is present with an empty or blank value; an absent key gives false.
  return it != tree.end() && std::all_of(it->second.begin(), it->second.end(), is_ascii_space);
}

std::vector<float> counts(const FieldMap& tree, std::string_view key, std::size_t expected) {
  const auto values = array<std::int64_t>(tree, key, expected);
  // Absent counts become zeros, so the result has `expected` entries either way.
  if (!values) return std::vector<float>(expected, 0.0f);
  std::vector<float> out;
  out.reserve(expected);
  for (const std::int64_t v : *values) {
    if (v < 0) tree_fail(format("`{}` holds a negative count", key));
    // A 32-bit float holds whole numbers exactly up to 2^24; a larger count may be rounded, as
    // 16777217 becomes 16777216.
    out.push_back(static_cast<float>(v));
  }
  return out;
}

double parameter(const FieldMap& parameters, std::string_view name, double fallback) {
  const auto it = parameters.find(name);
  // The fallback stands in only for an absent parameter. A value that does not parse, or is
  // infinite or NaN, throws an error for the whole model, not a tree message.
  if (it == parameters.end()) return fallback;
  const auto value = parse_decimal_f64(trimmed(it->second));
  if (!value || !std::isfinite(*value))
    fail(format("invalid parameter `{}` value `{}`", name, excerpt(it->second)));
  return *value;
}

// The template bodies are in this source file, so other source files can link only against the
// types instantiated here; using a reader with another type needs a line added.
template std::optional<std::vector<double>> array<double>(const FieldMap&, std::string_view, std::size_t);
template std::optional<std::vector<float>> array<float>(const FieldMap&, std::string_view, std::size_t);
template std::optional<std::vector<std::uint64_t>> array<std::uint64_t>(const FieldMap&, std::string_view,
                                                                          std::size_t);
template std::optional<std::vector<std::int64_t>> array<std::int64_t>(const FieldMap&, std::string_view,
                                                                       std::size_t);
template std::vector<double> required_array<double>(const FieldMap&, std::string_view, std::size_t);
template std::vector<std::int64_t> required_array<std::int64_t>(const FieldMap&, std::string_view, std::size_t);
template std::vector<std::uint32_t> required_array<std::uint32_t>(const FieldMap&, std::string_view, std::size_t);
template std::optional<std::uint64_t> scalar<std::uint64_t>(const FieldMap&, std::string_view);
template std::optional<std::uint8_t> scalar<std::uint8_t>(const FieldMap&, std::string_view);
template std::optional<double> scalar<double>(const FieldMap&, std::string_view);

}  // namespace lorvane::model::lightgbm
