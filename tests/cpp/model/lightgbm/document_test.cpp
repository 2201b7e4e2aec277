/*
 * Checks how a LightGBM text model is cut into header fields, tree blocks and parameters, and how
 * the accessors read numbers out of those fields. Whole texts go through Document::parse, and a
 * fault that the parse keeps for one tree is raised afterwards, so both kinds of refusal are
 * compared as one message. The accessor test skips parsing and uses hand-built field maps.
 * Accessors for tree fields throw a TreeMessage that lacks the tree's number, whereas a bad
 * parameter raises a complete format error.
 */
#include "model/lightgbm/document.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/lightgbm/lightgbm_fixture.h"
#include "model/model_fixture.h"

namespace lorvane::model::lightgbm {
namespace {

using model::testing::error_text;

const std::string kPrefix = "model format error: LightGBM model: ";

// The parse's own refusal, else the fault it keeps for one tree, as the import
// reports it.
std::string parse_error(const std::string& text) {
  return error_text([&] {
    const Document document = Document::parse(text);
    if (document.tree_fault) throw format_error(document.tree_fault->message);
  });
}

TEST(LightgbmDocument, StructureMessages) {
  const std::string tree = testing::stump_fields();
  // Matching is exact: a space before `tree`, a space after `v4` or the index `01` is refused. A
  // `version` line without `=` counts as an empty value, not as a missing one. A blank line ends a
  // tree's block, so without it `end of trees` is taken as a field line of tree 0. Where the end
  // line is missing, truncation is reported ahead of the unknown key `foo` found earlier.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "not a LightGBM text model (the first line is not `tree`)"},
      {" tree\nversion=v4\n", "not a LightGBM text model (the first line is not `tree`)"},
      {"tree\nversion\nend of trees\n", "model version \"\" is not LightGBM 4.x's `v4`"},
      {"tree\nversion=v4 \nend of trees\n", "model version \"v4 \" is not LightGBM 4.x's `v4`"},
      {"tree\nversion=v3\nend of trees\n", "model version \"v3\" is not LightGBM 4.x's `v4`"},
      {"tree\nend of trees\n", "model version \"(missing)\" is not LightGBM 4.x's `v4`"},
      {"tree\nversion=v4\nbogus=1\n", "unknown header line `bogus=1`"},
      {"tree\nversion=v4\nversion=v4\n", "duplicate header key `version`"},
      {"tree\nversion=v4\nTree=01\n", "expected `Tree=0`, found `Tree=01`"},
      {"tree\nversion=v4\nTree=0\n" + tree + "end of trees\n", "tree 0: malformed line `end of trees`"},
      {"tree\nversion=v4\nTree=0\nfoo=1\n\nend of trees\n", "tree 0: unknown key `foo`"},
      {"tree\nversion=v4\nTree=0\nnum_cat=1\nnum_cat=1\n\nend of trees\n", "tree 0: duplicate key `num_cat`"},
      // A block that runs into the next one cuts the rest wrongly: refused at once.
      {"tree\nversion=v4\nTree=0\nnum_cat=1\nTree=1\n", "tree 0: unknown key `Tree`"},
      {"tree\nversion=v4\nTree=0\nfoo=1\n\nTree=1\n", "truncated: no `end of trees` line"},
      {"tree\nversion=v4\nTree=0\n" + tree + "\n", "truncated: no `end of trees` line"},
      {"tree\nversion=v4\ntree_sizes=5\nend of trees\n", "`tree_sizes` lists more than the 0 trees"},
      {"tree\nversion=v4\ntree_sizes=x\nTree=0\n" + tree + "\nend of trees\n", "`tree_sizes` does not list the 1 trees"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), kPrefix + c.message) << c.text;
  // The refused version is 100 bytes long, but the message quotes just the first 64.
  EXPECT_EQ(parse_error("tree\nversion=" + std::string(100, 'v') + "\n"),
            kPrefix + "model version \"" + std::string(64, 'v') + "\" is not LightGBM 4.x's `v4`");
}

TEST(LightgbmDocument, LinesSizesAndParameters) {
  const std::string tree = testing::stump_fields();
  // The size recorded for a tree runs from its `Tree=` line through the blank line that closes the
  // block.
  const std::string body = "Tree=0\n" + tree + "\n";
  const std::string text = "\r\n\ntree\nversion=v4\nnum_class= 3 \ntree_sizes=" + std::to_string(body.size()) +
                           "\n\n" + body + "end of trees\n\nparameters:\n[alpha: 0.5]\n[alpha:0.6]\n[beta: 1]\n"
                           "[beta: 2]\nend of parameters\n[gamma: 1]\n";
  const Document document = Document::parse(text);
  EXPECT_EQ(document.trees.size(), 1u);
  EXPECT_EQ(document.header.number("num_class"), 3u);
  // The later `[alpha:0.6]`, with no space after the colon, leaves 0.5 in place, while the
  // well-formed second `beta` line replaces the first. `gamma` comes after the end of the block
  // and is not read.
  EXPECT_EQ(document.parameters.at("alpha"), "0.5");
  EXPECT_EQ(document.parameters.at("beta"), "2");
  EXPECT_FALSE(document.parameters.contains("gamma"));

  std::string crlf;
  // Adds a carriage return to each line end that lacks one, leaving the leading CRLF alone. The
  // body has 15 line ends (the `Tree=` line, 13 fields and the blank line), so its span grows by
  // 15 bytes over the recorded size.
  for (const char c : text) {
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_error(crlf), kPrefix + "tree 0 spans " + std::to_string(body.size() + std::count(body.begin(), body.end(), '\n')) +
                                   " bytes but `tree_sizes` records " + std::to_string(body.size()) +
                                   " (the file has CRLF line ends; LightGBM writes LF)");
  // The end line may lack its newline, and a model with no trees and no parameters block still
  // parses.
  EXPECT_EQ(Document::parse("tree\nversion=v4\nend of trees").trees.size(), 0u);
}

TEST(LightgbmDocument, Accessors) {
  const FieldMap tree = {{"a", "1  2\t3"}, {"e", ""}, {"u", "+7"}, {"m", "-0"}, {"x", "1 y"}, {"c", "1 -2"},
                         {"s", " 4 "}};
  // Spaces and tabs both separate entries, in runs of any length. An absent key gives nullopt
  // rather than an error, which leaves it to the caller whether the field is optional.
  EXPECT_EQ(array<double>(tree, "a", 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(array<double>(tree, "e", 0), std::vector<double>{});
  EXPECT_EQ(array<double>(tree, "absent", 3), std::nullopt);
  EXPECT_EQ(required_array<std::uint32_t>(tree, "u", 1), std::vector<std::uint32_t>{7});
  const auto tree_message = [](auto&& body) -> std::string {
    try {
      body();
    } catch (const TreeMessage& message) {
      return message.text;
    }
    return "no message";
  };
  // An unsigned entry may carry a plus sign but no minus sign, not even on zero.
  EXPECT_EQ(tree_message([&] { array<std::uint64_t>(tree, "m", 1); }), "`m` holds an invalid entry `-0`");
  EXPECT_EQ(tree_message([&] { array<double>(tree, "a", 2); }), "`a` has 3 entries, expected 2");
  EXPECT_EQ(tree_message([&] { array<double>(tree, "x", 2); }), "`x` holds an invalid entry `y`");
  EXPECT_EQ(tree_message([&] { required_array<double>(tree, "absent", 2); }), "missing `absent`");
  EXPECT_EQ(tree_message([&] { counts(tree, "c", 2); }), "`c` holds a negative count");
  // Absent counts come back as zeros of the expected length, so callers need no separate branch
  // for them.
  EXPECT_EQ(counts(tree, "absent", 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(scalar<std::uint64_t>(tree, "s"), 4u);
  // A scalar tolerates surrounding blanks but not several entries, and the message quotes the raw
  // value with its tab.
  EXPECT_EQ(tree_message([&] { scalar<std::uint8_t>(tree, "a"); }), "invalid `a` value `1  2\t3`");
  const FieldMap parameters = {{"alpha", "0.5"}, {"bad", "inf"}};
  EXPECT_EQ(parameter(parameters, "alpha", 0.9), 0.5);
  EXPECT_EQ(parameter(parameters, "absent", 0.9), 0.9);
  // The fallback 0.9 serves an absent parameter; one that is present but not finite is refused
  // instead of being replaced by it.
  EXPECT_EQ(error_text([&] { parameter(parameters, "bad", 0.9); }), kPrefix + "invalid parameter `bad` value `inf`");
}

}  // namespace
}  // namespace lorvane::model::lightgbm
