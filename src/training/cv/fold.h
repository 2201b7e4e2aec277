// Train/test row splits for cross-validation.
//
// Each scheme is a constructor on `Fold` returning the whole list of folds, or
// throwing `InvalidParameter`. The schemes only produce row indices; the
// cross-validation run checks them against its dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lorvane::training::cv {

struct Fold {
  std::vector<std::size_t> train;  // in the scheme's order, not necessarily sorted
  std::vector<std::size_t> test;

  // Shuffled k-fold: shuffled position j goes to the test rows of fold j mod
  // nfold; each fold trains on the other folds' test rows, in fold order.
  static std::vector<Fold> k_fold(std::size_t n_rows, std::size_t nfold, std::uint64_t seed);

  // Expanding-window splits over rows in stored order, leaving `gap` rows out
  // before each test block.
  static std::vector<Fold> forward_chaining(std::size_t n_rows, std::size_t n_splits, std::size_t gap);

  // Walk-forward splits over decision times, purging training rows whose label
  // window reaches past their block's first decision time.
  static std::vector<Fold> purged_forward(std::span<const std::int64_t> decision_at,
                                          std::span<const std::int64_t> label_end, double validation_fraction,
                                          std::size_t blocks, std::size_t min_train);
};

}  // namespace lorvane::training::cv
