// LightGBM's text model, cut into its parts: the header, one field map per tree
// block and the parameters block, with the typed accessors through which the
// tree conversion, the objective mapping and the import read values.
//
// Use: `Document::parse` checks the block structure and the recorded tree sizes;
// values stay views into the text and are parsed only when an accessor asks for
// them. A fault that belongs to one tree (a line of its block, its recorded
// size) does not stop the parse: the first such tree is kept as `tree_fault`,
// for the import to report when it reaches that tree, so that an earlier tree
// that fails to convert is named first. Header and parameter accessors fail
// with the format error ("LightGBM model: ..."); tree accessors throw a
// `TreeMessage`, which the import prefixes with the tree's number. Every
// excerpt of the input in a message is at most 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace lorvane::model::lightgbm {

using FieldMap = std::unordered_map<std::string_view, std::string_view>;

// The format error carrying `message`.
LorvaneError format_error(std::string_view message);

// A failure inside one tree block, before the import names the tree.
struct TreeMessage {
  std::string text;
};

// The fault of one tree, with its full message ("tree 5: duplicate key ...").
struct TreeFault {
  std::size_t tree;
  std::string message;
};

class Header {
 public:
  std::optional<std::string_view> optional(std::string_view key) const;
  std::string_view required(std::string_view key) const;
  // The trimmed value as an unsigned integer.
  std::uint64_t number(std::string_view key) const;
  // Each tree's byte span against `tree_sizes`, when it is present: fails when
  // the list does not hold one size per tree, and gives the first tree whose
  // span differs.
  std::optional<TreeFault> check_tree_sizes(std::string_view text, const std::vector<std::size_t>& tree_offsets) const;

  FieldMap fields;
};

struct Document {
  Header header;
  std::vector<FieldMap> trees;
  FieldMap parameters;
  // The first tree in file order whose block holds a malformed line, an
  // unknown key or a repeated key, or whose span differs from its `tree_sizes`
  // entry. The blocks of the trees before it are whole.
  std::optional<TreeFault> tree_fault;

  // Fails on faults of the text as a whole (the first line, the header, the
  // order of the tree blocks and where they end, the `tree_sizes` list).
  static Document parse(std::string_view text);
};

// Tree-field accessors, generic over the entry type: double, float (parsed at
// 32 bits), std::uint64_t, std::uint32_t, std::uint8_t and std::int64_t.
template <class T>
std::optional<std::vector<T>> array(const FieldMap& tree, std::string_view key, std::size_t expected);
template <class T>
std::vector<T> required_array(const FieldMap& tree, std::string_view key, std::size_t expected);
template <class T>
std::optional<T> scalar(const FieldMap& tree, std::string_view key);
// Whether `key` is present and lists no entries (its value is white space at most).
bool lists_nothing(const FieldMap& tree, std::string_view key);
// n sample counts as 32-bit floats; zeros when absent.
std::vector<float> counts(const FieldMap& tree, std::string_view key, std::size_t expected);

// A numeric parameter of the parameters block, finite; `fallback` when absent.
double parameter(const FieldMap& parameters, std::string_view name, double fallback);

// The words of a space-separated list (empty pieces skipped).
std::vector<std::string_view> space_separated(std::string_view text);
// White space trimmed from both ends (the Unicode property).
std::string_view trimmed(std::string_view text);

}  // namespace lorvane::model::lightgbm
