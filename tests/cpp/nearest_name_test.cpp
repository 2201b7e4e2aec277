#include "nearest_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace lorvane {
namespace {

// (unknown name, candidates, the suggestion or none)
struct NearestCase {
  std::string_view name;
  std::vector<std::string_view> candidates;
  std::optional<std::string_view> suggestion;
};

TEST(NearestName, TwoAdjacentCharactersSwappedAreOneEdit) {
  const NearestCase cases[] = {
      // Threshold 1 for these short names: Levenshtein counts each swap as two.
      {"lable", {"label", "weight", "group"}, "label"},
      {"gorup", {"label", "weight", "group"}, "group"},
      {"nmae", {"function", "name", "maximize"}, "name"},
      {"evlas", {"params", "evals", "obj"}, "evals"},
      {"lebal", {"label"}, std::nullopt},  // a swap across a character is two edits
      // A swap at either end.
      {"ocl", {"col"}, "col"},
      {"clo", {"col"}, "col"},
      // Swapped code points: "aé" (3 bytes, threshold 1) is one swap from "éa".
      {"a\xC3\xA9", {"\xC3\xA9" "a"}, "\xC3\xA9" "a"},
      // One swap beats two substitutions, whatever the candidates' order.
      {"acbdef", {"aaadef", "abcdef"}, "abcdef"},
      // A swapped pair is not edited again: "cazzzz" to "abczzzz" is three
      // edits (threshold 2), not a swap and an insertion between the pair.
      {"cazzzz", {"abczzzz"}, std::nullopt},
  };
  for (const NearestCase& c : cases) {
    NearestName nearest(c.name);
    for (std::string_view candidate : c.candidates) nearest.consider(candidate);
    EXPECT_EQ(nearest.suggestion(), c.suggestion) << c.name;
  }
}

}  // namespace
}  // namespace lorvane
