#include "nearest_name.h"

#include <algorithm>

#include "utf8.h"

namespace lorvane {

namespace {

// Optimal string alignment distance over code points: insertions, deletions,
// substitutions and swaps of two adjacent characters each count one, so
// `lable` is one edit from `label` (plain Levenshtein counts two, which a short
// name's threshold of 1 refuses). A swapped pair is not edited again, which
// keeps the recurrence to the last two rows.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> before(b.size() + 1);  // row i - 2
  std::vector<std::size_t> previous(b.size() + 1);  // row i - 1
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    before.swap(previous);
    previous.swap(row);
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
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
