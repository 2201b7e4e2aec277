/*
 * Checks the validation of ranking metadata and the helper that runs a callable over query row
 * ranges. The validation tests start from one accepted data set, spoil one property at a time and
 * compare the refusal text, so they also pin which check speaks first. The range test writes each
 * row's query and index into its own cell and reads them back after the threads join.
 */
#include "objective/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "error.h"

namespace lorvane::objective {
namespace {

bool any_label(float) { return true; }
bool small_label(float label) { return label <= 2.0f; }

// Five rows in two queries, [0, 2) and [2, 5), with one constant weight per query. `info` returns
// spans and a pointer into this object, so the object must outlive the view, and later edits to
// the vectors show through it.
struct Data {
  std::vector<float> labels = {0, 1, 2, 0, 1};
  std::vector<float> weights = {1, 1, 3, 3, 3};
  data::GroupInfo groups{{0, 2, 5}};

  data::MetaInfo info() const {
    data::MetaInfo view;
    view.labels = std::span<const float>(labels);
    view.weights = std::span<const float>(weights);
    view.groups = &groups;
    view.n_rows = labels.size();
    return view;
  }
};

// The `InvalidData` message of validating `info`, or "" when it passes.
std::string refusal(const data::MetaInfo& info, LabelRule rule = &any_label) {
  try {
    validate_query_info(info, rule);
    return "";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    return e.subject() + ": " + e.message();
  }
}

TEST(ValidateQueryInfo, RefusalsInOrder) {
  Data data;
  EXPECT_EQ(refusal(data.info()), "");

  data::MetaInfo layout = data.info();
  layout.n_rows = 4;
  EXPECT_EQ(refusal(layout), "labels: 5 labels for 4 rows of 1 targets");

  data::MetaInfo matrix = data.info();
  // Five labels do fit one row of five targets, so the layout check passes and the column check is
  // the one that answers.
  matrix.n_targets = 5;
  matrix.n_rows = 1;
  matrix.weights.reset();
  EXPECT_EQ(refusal(matrix), "labels: 5 label columns but the objective models 1");

  data.labels[4] = 3.0f;
  EXPECT_EQ(refusal(data.info(), &small_label), "labels: outside the objective's valid domain");
  data.labels[4] = 1.0f;

  data::MetaInfo ungrouped = data.info();
  ungrouped.groups = nullptr;
  EXPECT_EQ(refusal(ungrouped), "group_sizes: ranking objectives require query groups");

  const std::string uncovered = "group_sizes: query groups are not non-empty consecutive row ranges covering the 5 rows";
  // In turn: an empty query, no offsets at all, a start other than 0, an end short of row 5, and
  // offsets that go backwards.
  for (std::vector<std::uint64_t> offsets : std::vector<std::vector<std::uint64_t>>{
           {0, 2, 2, 5}, {}, {1, 5}, {0, 2, 4}, {0, 3, 2, 5}}) {
    data.groups.offsets = offsets;
    EXPECT_EQ(refusal(data.info()), uncovered);
  }
  data.groups.offsets = {0, 2, 5};

  data.weights = {1, 1, 1, 1, 2};
  EXPECT_EQ(refusal(data.info()), "weights: ranking objectives require one constant weight per query group");
  // NaN compares unequal to itself, so a query weighted by NaN throughout does not count as
  // constant.
  data.weights = {1, 1, std::nanf(""), std::nanf(""), std::nanf("")};
  EXPECT_EQ(refusal(data.info()), "weights: ranking objectives require one constant weight per query group");
}

TEST(ForEachQuery, RunsEveryRangeOnItsOwnCells) {
  for (std::size_t rows : {10u, 9000u}) {
    std::vector<data::GroupRange> ranges;
    for (std::size_t start = 0; start < rows; start += 3) ranges.push_back({start, std::min(start + 3, rows)});
    std::vector<GradPair> out(rows);
    // Atomic because several worker threads may build a scratch at the same time.
    std::atomic<int> scratches = 0;
    parallel::with_threads(4, [&] {
      for_each_query(
          std::span<const data::GroupRange>(ranges), std::span<GradPair>(out),
          [&] {
            ++scratches;
            return std::vector<int>();
          },
          [&](std::vector<int>& scratch, std::size_t q, std::size_t start, std::span<GradPair> cells) {
            scratch.push_back(1);
            for (std::size_t i = 0; i < cells.size(); ++i)
              cells[i] = {static_cast<float>(q), static_cast<float>(start + i)};
          });
    });
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(out[r], (GradPair{static_cast<float>(r / 3), static_cast<float>(r)}));
    // Sequentially one scratch serves every query.
    if (rows < kParallelQueryRows) {
      EXPECT_EQ(scratches, 1);
    }
  }
}

}  // namespace
}  // namespace lorvane::objective
