/*
 * Builds row index lists for three ways of splitting a dataset: shuffled buckets, an expanding
 * window over stored order, and walk-forward blocks over decision times. The builders share no
 * state; each checks its arguments, throws on those it cannot serve, and returns one train/test
 * pair per fold. In the two forward schemes a fold trains only on rows that come before its test
 * block, so training sets never shrink from one fold to the next.
 */
#include "training/cv/fold.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "error.h"
#include "rng.h"
#include "text.h"

namespace lorvane::training::cv {

std::vector<Fold> Fold::k_fold(std::size_t n_rows, std::size_t nfold, std::uint64_t seed) {
  if (nfold < 2) throw LorvaneError::invalid_parameter("nfold", "must be >= 2");
  if (nfold > n_rows) throw LorvaneError::invalid_parameter("nfold", "more folds than rows");
  std::vector<std::size_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  Rng rng(seed);
  rng.shuffle(std::span<std::size_t>(rows));

  std::vector<std::vector<std::size_t>> buckets(nfold);
  // Dealing the shuffled rows out in turn keeps test sizes within one row of each other: 5 rows in
  // 2 folds give 3 and 2.
  for (std::size_t j = 0; j < n_rows; ++j) buckets[j % nfold].push_back(rows[j]);
  std::vector<Fold> folds(nfold);
  for (std::size_t f = 0; f < nfold; ++f) {
    folds[f].train.reserve(n_rows - buckets[f].size());
    for (std::size_t other = 0; other < nfold; ++other)
      if (other != f) folds[f].train.insert(folds[f].train.end(), buckets[other].begin(), buckets[other].end());
  }
  // Test rows are moved out only after every training list is built, because each list copies from
  // the other folds' buckets.
  for (std::size_t f = 0; f < nfold; ++f) folds[f].test = std::move(buckets[f]);
  return folds;
}

std::vector<Fold> Fold::forward_chaining(std::size_t n_rows, std::size_t n_splits, std::size_t gap) {
  if (n_splits == 0) throw LorvaneError::invalid_parameter("n_splits", "must be >= 1");
  if (n_rows <= n_splits)
    throw LorvaneError::invalid_parameter("n_splits", format("{} rows do not fill {} + 1 blocks", n_rows, n_splits));
  const std::size_t block = n_rows / (n_splits + 1);  // >= 1 since n_rows > n_splits
  // The remainder of the division goes to the first training window, so all test blocks are equal
  // and the last one ends at the final row. With 10 rows and 3 splits, block is 2 and first is 4:
  // the tests are rows 4-5, 6-7 and 8-9.
  const std::size_t first = n_rows - n_splits * block;
  // Keeps start - gap at 1 or more for every fold, so the unsigned subtraction below cannot wrap.
  if (gap >= first)
    throw LorvaneError::invalid_parameter("gap",
                                          format("a gap of {} rows leaves the first fold no training rows", gap));
  std::vector<Fold> folds(n_splits);
  for (std::size_t k = 0; k < n_splits; ++k) {
    const std::size_t start = first + block * k;
    Fold& fold = folds[k];
    fold.train.resize(start - gap);
    std::iota(fold.train.begin(), fold.train.end(), std::size_t{0});
    fold.test.resize(block);
    std::iota(fold.test.begin(), fold.test.end(), start);
  }
  return folds;
}

std::vector<Fold> Fold::purged_forward(std::span<const std::int64_t> decision_at,
                                       std::span<const std::int64_t> label_end, double validation_fraction,
                                       std::size_t blocks, std::size_t min_train) {
  constexpr std::string_view kKey = "purged folds";
  const std::size_t n = decision_at.size();
  if (n != label_end.size() || n == 0)
    throw LorvaneError::invalid_parameter(
        kKey, format("need one decision time and one label end per row, got {} and {}", n, label_end.size()));
  // Written as a negated range test so that a NaN fraction is refused as well.
  if (!(validation_fraction > 0.0 && validation_fraction < 1.0) || blocks == 0)
    throw LorvaneError::invalid_parameter(
        kKey, format("need a validation fraction in (0, 1) and at least one block, got {} and {}",
                     validation_fraction, blocks));
  for (std::size_t i = 0; i < n; ++i)
    if (label_end[i] < decision_at[i])
      throw LorvaneError::invalid_parameter(kKey, format("row {}'s label ends before its decision", i));

  // Blocks are cut between distinct times, so rows that share a decision time land in the same
  // test block.
  std::vector<std::int64_t> times(decision_at.begin(), decision_at.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const std::size_t distinct = times.size();
  // Truncation toward zero of a non-negative product: a plain conversion.
  const auto tail_start = static_cast<std::size_t>(static_cast<double>(distinct) * (1.0 - validation_fraction));
  // For a tiny fraction, 1 - fraction can round to 1 and give an index of distinct; the clamp
  // keeps it on the last time.
  std::size_t start = std::min(distinct - 1, tail_start);

  // (label end, label end == decision) ascending: false before true. The rows
  // purged-in for a test start T are the leading pairs below T, or at T with
  // the flag false.
  std::vector<std::pair<std::int64_t, bool>> ends(n);
  for (std::size_t i = 0; i < n; ++i) ends[i] = {label_end[i], label_end[i] == decision_at[i]};
  std::sort(ends.begin(), ends.end());
  // The counter carries over between calls, which works because start only moves forward; the
  // whole search passes over `ends` once.
  std::size_t purged = 0;
  auto count_before = [&](std::int64_t t) {
    while (purged < n && (ends[purged].first < t || (ends[purged].first == t && !ends[purged].second))) ++purged;
    return purged;
  };
  while (count_before(times[start]) < min_train) {
    // Moving on would leave fewer than `blocks` distinct times for testing.
    if (start + 1 + blocks > distinct)
      throw LorvaneError::invalid_parameter(
          kKey, format("no test start leaves {} purged training rows and {} test decision times", min_train, blocks));
    ++start;
  }
  const std::size_t tail = distinct - start;
  // Still needed after the loop: when the first start already has enough training rows, the loop
  // body never checks the tail.
  if (tail < blocks)
    throw LorvaneError::invalid_parameter(
        kKey, format("{} test blocks need {} distinct decision times; the tail has {}", blocks, blocks, tail));

  std::vector<std::int64_t> starts(blocks);
  // Spreads the tail as evenly as integers allow: 7 times in 3 blocks start at offsets 0, 2 and 4.
  // Since tail >= blocks, the starts strictly increase.
  for (std::size_t b = 0; b < blocks; ++b) starts[b] = times[start + b * tail / blocks];
  std::vector<Fold> folds(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int64_t begin = starts[b];
    const bool last = b + 1 == blocks;
    Fold& fold = folds[b];
    for (std::size_t i = 0; i < n; ++i) {
      if (decision_at[i] >= begin && (last || decision_at[i] < starts[b + 1])) fold.test.push_back(i);
      // A row decided before the block whose label ends after its start goes into neither list.
      // With begin 8, a row decided at 5 with label end 9 is left out; with begin 9 it is trained
      // on.
      if (decision_at[i] < begin && label_end[i] <= begin) fold.train.push_back(i);
    }
    // A `min_train` of 0 accepts a start with no training rows, so that case is caught here.
    if (fold.train.empty() || fold.test.empty())
      throw LorvaneError::invalid_parameter(kKey, format("test block {} leaves no training or test rows", b));
  }
  return folds;
}

}  // namespace lorvane::training::cv
