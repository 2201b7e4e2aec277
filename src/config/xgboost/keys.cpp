// Key canonicalisation and the nearest-name suggestion for unknown keys.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "config/xgboost/schema.h"
#include "utf8.h"

namespace lorvane::config::xgboost {

namespace {

// Keys of XGBoost's dictionary that this library does not hold. They are only
// suggested (the Python layer accepts each at one fixed value itself), never
// accepted here.
constexpr std::array<std::string_view, 5> kForeignKeys{
    "updater", "feature_selector", "lambdarank_pair_method", "max_cat_to_onehot", "max_cat_threshold"};

// Levenshtein distance over code points, one row of memory.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row[b.size()];
}

}  // namespace

std::string_view canonical_key(std::string_view key) {
  std::string_view resolved = key;
  for (const Alias& alias : ALIASES) {
    if (alias.alias == key) {
      resolved = alias.key;
      break;
    }
  }
  if (resolved == "missing")
    throw LorvaneError::invalid_parameter(
        "missing",
        "belongs to the data, not the training parameters: set it when constructing the DMatrix "
        "(`DMatrix::from_dense_with_missing`)");
  for (std::string_view candidate : KEYS)
    if (candidate == resolved) return candidate;
  throw unknown_key(key);
}

LorvaneError unknown_key(std::string_view key) {
  const std::vector<char32_t> chars = utf8::code_points(key);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  // Smallest (distance, text) wins, so a tie goes to the byte-wise first text
  // whatever its place among the candidates.
  auto consider = [&](std::string_view candidate) {
    const std::size_t distance = edit_distance(chars, utf8::code_points(candidate));
    if (!best || distance < best_distance || (distance == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = distance;
    }
  };
  for (std::string_view candidate : KEYS) consider(candidate);
  for (const Alias& alias : ALIASES) consider(alias.alias);
  for (std::string_view candidate : kForeignKeys) consider(candidate);

  const std::size_t threshold = std::max<std::size_t>(key.size() / 3, 1);
  std::optional<std::string_view> suggestion;
  if (best && best_distance <= threshold) suggestion = best;
  return LorvaneError::unknown_name("parameter", std::string(key), suggestion);
}

}  // namespace lorvane::config::xgboost
