#include "nearest_name.h"

#include <algorithm>

#include "utf8.h"

namespace lorvane {

namespace {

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

NearestName::NearestName(std::string_view name) : name_size_(name.size()), name_(utf8::code_points(name)) {}

void NearestName::consider(std::string_view candidate) {
  const std::size_t distance = edit_distance(name_, utf8::code_points(candidate));
  // Smallest (distance, text) wins, so a tie goes to the byte-wise first text
  // whatever its place among the candidates.
  if (!best_ || distance < best_distance_ || (distance == best_distance_ && candidate < *best_)) {
    best_ = candidate;
    best_distance_ = distance;
  }
}

std::optional<std::string_view> NearestName::suggestion() const {
  const std::size_t threshold = std::max<std::size_t>(name_size_ / 3, 1);
  if (best_ && best_distance_ <= threshold) return best_;
  return std::nullopt;
}

}  // namespace lorvane
