// Meta information of a feature matrix as objectives and metrics see it, and
// the query-group table of ranking data.
//
// Life cycle:
//   1. A `GroupInfo` is built once, by `GroupInfo::from_sizes`, when query groups
//      are attached to a matrix or a row selection keeps them; it never changes.
//   2. `DMatrix::info` hands out a `MetaInfo`: a borrowed, read-only view of the
//      matrix's labels, label bounds, row weights and groups with the row and
//      target counts. Callers holding plain arrays fill one directly. The view
//      lives no longer than the arrays it points into.
//   3. A loss or metric runs `check_layout` on the view before it reads the arrays
//      (or `cell_weights`, which runs it too), then trusts the counts.
//
// An absent array and an empty one are different things here: `std::nullopt`
// means "not given", an empty span means "given with no entries".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace lorvane::data {

// Rows [start, end) of one query group.
struct GroupRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  bool operator==(const GroupRange&) const = default;
};

// The groups of an offset table as (start, end) pairs, in group order; a view
// over the table, valid while the table lives.
class GroupRanges {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = GroupRange;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = GroupRange;

    iterator() = default;
    explicit iterator(const std::uint64_t* at) : at_(at) {}
    GroupRange operator*() const { return {static_cast<std::size_t>(at_[0]), static_cast<std::size_t>(at_[1])}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::uint64_t* at_ = nullptr;
  };

  explicit GroupRanges(std::span<const std::uint64_t> offsets) : offsets_(offsets) {}
  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  GroupRange operator[](std::size_t k) const {
    return {static_cast<std::size_t>(offsets_[k]), static_cast<std::size_t>(offsets_[k + 1])};
  }
  iterator begin() const { return iterator(offsets_.data()); }
  iterator end() const { return iterator(offsets_.data() + size()); }

 private:
  std::span<const std::uint64_t> offsets_;
};

// Query groups as an offset table: group k holds rows [offsets[k], offsets[k+1]).
// The first entry is 0, entries never decrease, the last is the row count of the
// owning matrix (the builders check sizes before building one).
struct GroupInfo {
  std::vector<std::uint64_t> offsets;

  // offsets = [0, s1, s1 + s2, ...]; each running sum saturates at the largest
  // 64-bit value instead of wrapping. Callers pass sizes of at least 1 that sum
  // to the row count.
  static GroupInfo from_sizes(std::span<const std::size_t> sizes);

  std::size_t num_groups() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  GroupRanges iter_ranges() const { return GroupRanges(offsets); }
  bool operator==(const GroupInfo&) const = default;
};

// One lower and one upper bound per row.
struct LabelBoundsView {
  std::span<const float> lower;
  std::span<const float> upper;
};

// Borrowed, read-only meta information of `n_rows` rows.
struct MetaInfo {
  std::optional<std::span<const float>> labels = {};   // n_rows × n_targets cells, row-major
  std::size_t n_targets = 1;                           // label columns per row
  std::optional<LabelBoundsView> label_bounds = {};    // both sides or none
  std::optional<std::span<const float>> weights = {};  // one per row
  const GroupInfo* groups = nullptr;                   // query groups, when any
  std::size_t n_rows = 0;
};

// A view of `labels` (`n_targets` > 0 per row) and optional row weights, with
// the row count the labels imply; the spans must outlive it.
MetaInfo labels_view(std::span<const float> labels, std::optional<std::span<const float>> weights,
                     std::size_t n_targets = 1);

// Checks that the arrays of the view fit its counts; throws `InvalidData`
// naming the first that does not ("labels", "weights", "label_lower_bound",
// "label_upper_bound"). Groups are left to their users.
void check_layout(const MetaInfo& info);

// Per-cell weights laid out like the label matrix (row i's weight repeated
// n_targets times), or std::nullopt when the view has no weights (every cell
// weighs 1). Throws the errors of `check_layout`, and `InvalidData` "labels"
// when the view has no labels.
std::optional<std::vector<float>> cell_weights(const MetaInfo& info);

}  // namespace lorvane::data
