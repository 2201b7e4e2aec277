// Iteration ranges and per-tree weights of a boosted model.
//
// `Iterations` is what a caller asks for (the default range, or a start and an
// end bound, each included, excluded or unbounded); `BoostedModel::
// resolve_iterations` turns it into an `IndexRange` of whole boosting
// iterations, which the caller multiplies by the trees per iteration to get
// tree ranges.
//
// `TreeWeights` is the model's optional weight per tree: absent means every tree
// weighs exactly 1.0. The model formats write an absent vector as an empty list
// and read an empty list back as absent (`list`, `from_list`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lorvane::model {

// A half-open range of indices [begin, end): iterations, trees or terms.
struct IndexRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  bool operator==(const IndexRange&) const = default;
};

// One end of a requested iteration range.
struct IterationBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::size_t n = 0;

  static constexpr IterationBound unbounded() { return {Kind::Unbounded, 0}; }
  static constexpr IterationBound included(std::size_t n) { return {Kind::Included, n}; }
  static constexpr IterationBound excluded(std::size_t n) { return {Kind::Excluded, n}; }
  bool operator==(const IterationBound&) const = default;
};

// The iteration-range argument of prediction and slicing.
struct Iterations {
  // True when the caller gave no range: iterations up to and including
  // `best_iteration`, or all of them. The bounds are then not read.
  bool is_default = true;
  IterationBound start;
  IterationBound end;

  static constexpr Iterations default_range() { return {}; }
  static constexpr Iterations between(IterationBound start, IterationBound end) { return {false, start, end}; }
  // start.. and ..end and ..
  static constexpr Iterations all() { return between(IterationBound::unbounded(), IterationBound::unbounded()); }
};

struct TreeWeights {
  // One weight per tree in tree order, or none when every tree weighs 1.0.
  std::optional<std::vector<float>> values;

  // The form the model formats read: an empty list is absent.
  static TreeWeights from_list(std::vector<float> list);
  // The form the model formats write: empty when absent.
  std::span<const float> list() const;

  bool is_present() const { return values.has_value(); }
  // The weight of tree `tree`: 1.0 when absent; when present the index must lie
  // inside the vector (internal error otherwise).
  float weight(std::size_t tree) const;

  // Makes the vector explicit for `n_trees` trees: absent stays absent for 0
  // trees and becomes `n_trees` ones otherwise; present is resized, new entries
  // 1.0 and surplus entries dropped.
  void materialize(std::size_t n_trees);

  // The weights of the trees of `ranges`, concatenated in range order; absent
  // when this is absent or nothing is collected. Every range must lie inside the
  // vector (internal error otherwise).
  TreeWeights select(std::span<const IndexRange> ranges) const;

  bool operator==(const TreeWeights&) const = default;
};

}  // namespace lorvane::model
