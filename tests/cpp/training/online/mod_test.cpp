// Online model: the refusals, the composition of the new data, the change
// checks, and updates that change nothing when stopped or abandoned.
#include "training/online/mod.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model/predict.h"
#include "parallel.h"
#include "rng.h"
#include "thrown.h"
#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training::online {
namespace {

using testing::matrix;
using testing::params;
using testing::train_rows;

// Shared by the tests below that train through an online model. It sets a max_depth above 0 and no
// sampling, constraints or multiple trees per round, so it meets the conditions that
// check_supported asks for.
const char* const kBase = R"({"max_depth": 3, "eta": 0.3, "base_score": 0.5, "max_bin": 32})";

// Gives raw margins over the model's default range of iterations. Callers compare the vectors with
// ==, so the tests ask for identical floats, not merely close ones.
std::vector<float> margins_of(const model::BoostedModel& model, const data::DMatrix& data) {
  return model::predict_margin(model, data, model::Iterations::default_range()).values;
}

// Each expected text is matched whole, so a change to the wording or to the parameter named in a
// refusal must be made here too. The langevin case also has a ranking objective and a subsample
// below 1, which other refusals speak of; its text pins that the `params` refusal wins. That
// message also lists `model_shrink_rate`, which the JSON doesn't set.
TEST(CheckSupported, RefusesInOrderWithTheKeyConcerned) {
  const data::DMatrix data = matrix(train_rows());
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"tree_method": "exact"})", "invalid parameter `tree_method`: in-place updates need tree_method = hist"},
      {R"({"max_depth": 0})",
       "invalid parameter `grow_policy`: in-place updates need depth-wise growth with a max_depth and no max_leaves "
       "(a node's subtree must depend on its rows only)"},
      {R"({"colsample_bynode": 0.5})",
       "invalid parameter `subsample`: in-place updates need no row or column sampling (a retrain would draw "
       "different samples)"},
      {R"({"num_parallel_tree": 2})", "invalid parameter `num_parallel_tree`: in-place updates need num_parallel_tree = 1"},
      {R"j({"monotone_constraints": "(1,0,0,0,0)"})j",
       "invalid parameter `monotone_constraints`: in-place updates need no monotone or interaction constraints"},
      {R"({"path_smooth": 1.0})",
       "invalid parameter `extra_trees`: in-place updates need no extra_trees, path_smooth, linear_tree, quantized "
       "gradients, or reuse penalties"},
      {R"({"langevin": true, "bagging_by_query": true, "subsample": 0.5, "objective": "rank:ndcg"})",
       "invalid parameter `params`: in-place updates support only the settings they are proven sound for; leave "
       "`bagging_by_query`, `langevin`, `model_shrink_rate` at the default"},
      {R"({"objective": "survival:cox"})",
       "invalid parameter `objective`: in-place updates need a built-in objective with per-row gradients and "
       "Newton-step leaves (not ranking, survival:cox, reg:absoluteerror, reg:quantileerror, or a custom loss)"},
  };
  // The JSON is streamed into the failure message because the loop would otherwise not show which
  // configuration failed.
  for (const auto& c : cases) {
    const config::TrainingParams p = params(c.json);
    EXPECT_EQ(thrown_text([&] { check_supported(p, data, false); }), c.text) << c.json;
  }
  // "auto" has to be accepted although "exact" is refused. This call also passes true as the last
  // argument, where the refusals above pass false.
  const config::TrainingParams auto_method = params(R"({"tree_method": "auto"})");
  EXPECT_NO_THROW(check_supported(auto_method, data, true));
}

// Traces a small case by hand. The marked matrix has rows (1, missing), (3, 4), (5, missing), with
// -9 as its missing marker. The mask drops the middle row and the CSR row (missing, 7) is added,
// giving (1, missing), (5, missing), (missing, 7) with labels 1, 3, 9.
TEST(Compose, KeepsRowsInOrderThenAddsAndKeepsTheStorageKind) {
  const std::vector<float> cells{1, -9, 3, 4, 5, -9};
  const std::vector<float> labels{1, 2, 3};
  const data::DMatrix marked = data::DMatrix::from_dense_with_missing(cells, 3, 2, -9.0f).with_label_matrix(labels, 1);
  const data::DMatrix added = data::DMatrix::from_csr({0, 1}, {1}, {7}, 2).with_label_matrix(std::vector<float>{9}, 1);
  // A nonzero entry deletes the row at that position, so here only row 1 goes.
  const std::vector<std::uint8_t> mask{0, 1, 0};
  const data::DMatrix dense = compose(marked, mask, &added);
  ASSERT_TRUE(dense.is_dense());
  // The result marks missing cells with NaN, not with the -9 of its source. A cell absent from the
  // added CSR row can then be written the same way as a marked dense one.
  EXPECT_TRUE(std::isnan(dense.missing()));
  EXPECT_EQ(dense.n_rows(), 3u);
  EXPECT_EQ(dense.get(0, 0), 1.0f);
  EXPECT_EQ(dense.get(0, 1), std::nullopt);
  EXPECT_EQ(dense.get(1, 1), std::nullopt);
  EXPECT_EQ(dense.get(2, 0), std::nullopt);
  EXPECT_EQ(dense.get(2, 1), 7.0f);
  EXPECT_EQ(*dense.labels(), (std::vector<float>{1, 3, 9}));

  // The roles are swapped: the CSR matrix is the current data, so the result is CSR although three
  // of its four rows come from a dense matrix. The rows hold 1, 1, 2 and 1 present cells, which
  // gives the offsets 0, 1, 2, 4, 5.
  const data::DMatrix sparse = compose(added, std::vector<std::uint8_t>{0}, &marked);
  ASSERT_NE(sparse.csr(), nullptr);
  EXPECT_EQ(sparse.csr()->indptr, (std::vector<std::uint64_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(sparse.get(1, 0), 1.0f);
}

// Enough rows for several parallel chunks, with missing cells in both kinds.
TEST(Compose, LargeMatricesAreTheSameAtEveryThreadCount) {
  constexpr std::size_t kCols = 4;
  // About a fifth of the cells get the missing marker -9. Real values run from 0 to 99, so they
  // can't collide with it, and 0 counts as a present value.
  auto cells_of = [](std::size_t n, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<float> cells(n * kCols);
    for (float& cell : cells) cell = rng.below(5) == 0 ? -9.0f : static_cast<float>(rng.below(100));
    return cells;
  };
  // Builds the CSR twin of the same cells: a -9 is left out, while a 0 is stored explicitly. Both
  // storage kinds must therefore answer `get` alike for each cell.
  auto csr_of = [](const std::vector<float>& cells, std::size_t n) {
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = kCols; c-- > 0;)  // stored in descending column order
        if (cells[r * kCols + c] != -9.0f) {
          indices.push_back(static_cast<std::uint32_t>(c));
          values.push_back(cells[r * kCols + c]);
        }
      // Pushed even when the row stored nothing, so that an empty row gets two equal offsets and
      // later rows keep their numbers.
      indptr.push_back(indices.size());
    }
    return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kCols);
  };
  const std::size_t n_current = 9000;
  const std::size_t n_added = 5000;
  const std::vector<float> current_cells = cells_of(n_current, 1);
  const std::vector<float> added_cells = cells_of(n_added, 2);
  // Current rows are labelled 1 and added rows 2, so a composed row's label alone tells which
  // source it came from.
  const std::vector<float> current_labels(n_current, 1.0f);
  const std::vector<float> added_labels(n_added, 2.0f);
  const data::DMatrix dense_current = data::DMatrix::from_dense_with_missing(current_cells, n_current, kCols, -9.0f)
                                          .with_label_matrix(current_labels, 1);
  const data::DMatrix csr_current = csr_of(current_cells, n_current).with_label_matrix(current_labels, 1);
  const data::DMatrix dense_added =
      data::DMatrix::from_dense_with_missing(added_cells, n_added, kCols, -9.0f).with_label_matrix(added_labels, 1);
  const data::DMatrix csr_added = csr_of(added_cells, n_added).with_label_matrix(added_labels, 1);
  std::vector<std::uint8_t> mask(n_current, 0);
  // Deletes rows 0, 7, 14 and so on: 1286 of the 9000, leaving 7714. The gaps run through the
  // whole matrix, so a chunk can't find its place in the output from its first row number alone;
  // it depends on how many rows were kept before it.
  for (std::size_t r = 0; r < n_current; r += 7) mask[r] = 1;
  // Maps a composed row back to its source row, worked out serially and apart from compose. With
  // rows 0 and 7 deleted, kept[0] is 1 and kept[6] is 8.
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < n_current; ++r)
    if (mask[r] == 0) kept.push_back(r);

  const data::DMatrix* currents[] = {&dense_current, &csr_current};
  const data::DMatrix* addeds[] = {&dense_added, &csr_added};
  for (const data::DMatrix* current : currents)
    for (const data::DMatrix* added : addeds)
      for (const int threads : {1, 8}) {
        const data::DMatrix composed =
            parallel::with_threads(threads, [&] { return compose(*current, mask, added); });
        const std::string where = std::string(current->csr() ? "csr" : "dense") + " + " +
                                  (added->csr() ? "csr" : "dense") + ", " + std::to_string(threads) + " threads";
        ASSERT_EQ(composed.n_rows(), kept.size() + n_added) << where;
        // The storage kind follows the current data only; the kind of the added matrix must not
        // matter.
        EXPECT_EQ(composed.csr() != nullptr, current->csr() != nullptr) << where;
        for (std::size_t i = 0; i < composed.n_rows(); ++i) {
          const bool is_added = i >= kept.size();
          const data::DMatrix& source = is_added ? *added : *current;
          // Added rows start right after the kept ones: composed row 7713 is the last kept row,
          // and 7714 is added row 0.
          const std::size_t row = is_added ? i - kept.size() : kept[i];
          EXPECT_EQ((*composed.labels())[i], is_added ? 2.0f : 1.0f) << where;
          // `get` yields an empty optional for a missing cell, so cells compare equal across
          // storage kinds and missing markers. The assertion ends the test at the first mismatch
          // instead of printing thousands.
          for (std::size_t c = 0; c < kCols; ++c)
            ASSERT_EQ(composed.get(i, c), source.get(row, c)) << where << ", row " << i << ", column " << c;
        }
      }
}

// The refusal must name the same cell however the rows are split between threads. "First" means
// the lowest row, then the first offending cell in stored order, which here is feature 3 and not
// the lower-numbered feature 0.
TEST(CheckWithinCuts, NamesTheFirstRowBeyondTheBinsAndItsFirstFeature) {
  const testing::Rows& rows = train_rows();
  // Only the cuts are filled in, as the test gives the check nothing else to work from.
  Cache cache;
  cache.cuts = data::HistCuts::from_dmatrix(matrix(rows), 32);
  // 10,000 rows cycling through the training rows, with cells beyond the
  // bins in several chunks of rows; row 5000 has two, feature 3 stored first.
  constexpr std::size_t n = 10000;
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n; ++r) {
    // Walks the columns downwards, so feature 3 is stored before feature 0 in each row. The test
    // on `c-- > 0` lets the body see column 0 and then ends the loop before the unsigned index can
    // wrap into it.
    for (std::size_t c = testing::kFeatures; c-- > 0;) {
      float value = rows.x[(r % rows.n) * testing::kFeatures + c];
      // The bad cells in rows 8200 and 9000 are decoys: with 8 threads another task may meet them
      // before row 5000 is reached, and the lower row must still be the one reported.
      if ((r == 5000 && (c == 0 || c == 3)) || (r == 8200 && c == 1) || (r == 9000 && c == 2)) value = 1e6f;
      // Missing training values are left out of the CSR rows. This comes after the overwrite, so a
      // planted 1e6 is stored even where the training cell was missing.
      if (std::isnan(value)) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      values.push_back(value);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix additions = data::DMatrix::from_csr(indptr, indices, values, testing::kFeatures);
  for (const int threads : {1, 8})
    EXPECT_EQ(thrown_text([&] { parallel::with_threads(threads, [&] { check_within_cuts(cache, additions); }); }),
              "invalid additions: added row 5000 has feature 3 = 1000000, beyond the training data's bins, "
              "which the approximate mode keeps fixed; use the exact mode (`OnlineParams::exact`, Python "
              "`OnlineParams.exact()`), or rebuild the state on data covering it with `OnlineModel::from_model`")
        << threads;
}

// Null additions mean that nothing is added, so the messages concern the deletions alone.
TEST(OnlineModel, ChecksTheChangeInOrder) {
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  const OnlineModel online = OnlineModel::from_model(train(p, data, 2), p, data, false, 0.0);
  const std::size_t n = data.n_rows();
  // Holds two mistakes, a repeated row 4 and an index past the end. The duplicate must be the one
  // reported.
  const std::vector<std::size_t> twice{4, 4, n + 5};
  EXPECT_EQ(thrown_text([&] { online.check_change(nullptr, twice); }),
            "invalid parameter `deletions`: row 4 is deleted twice");
  // Row n is the smallest index out of range, since the last valid one is n - 1.
  const std::vector<std::size_t> outside{n};
  EXPECT_EQ(thrown_text([&] { online.check_change(nullptr, outside); }),
            "invalid parameter `deletions`: row " + std::to_string(n) + " is out of range for " + std::to_string(n) +
                " rows");
  // Each index here is valid and unique, so what remains to refuse is that no row would be left.
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  EXPECT_EQ(thrown_text([&] { online.check_change(nullptr, all); }),
            "invalid parameter `deletions`: an update must leave at least one row");
}

// An update can be ended by the round hook or by the final verdict. Both must give the same error
// and leave the data and model as they were, in the exact and the approximate mode.
TEST(OnlineModel, StopsAndAbandonsChangeNothing) {
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  for (const bool approximate : {false, true}) {
    OnlineModel online = OnlineModel::from_model(train(p, data, 3), p, data, approximate, 0.5);
    const std::vector<float> before = margins_of(online.model(), data);
    const std::vector<std::size_t> deletions{0, 7};
    const RoundHook stop = [](const RoundEval&) { return RoundControl::Stop; };
    const Verdict commit = [] { return true; };
    const Verdict abandon = [] { return false; };
    const std::string interrupted_text = "invalid parameter `on_round`: the update was interrupted; nothing changed";
    // The verdict would agree to commit, so the error can come only from the hook. The next call
    // is the reverse: it has an empty hook and a verdict that refuses.
    EXPECT_EQ(thrown_text([&] { online.update_with_commit(nullptr, deletions, stop, commit); }), interrupted_text);
    EXPECT_EQ(thrown_text([&] { online.update_with_commit(nullptr, deletions, {}, abandon); }), interrupted_text);
    EXPECT_EQ(online.data().n_rows(), data.n_rows());
    EXPECT_EQ(margins_of(online.model(), data), before);
    // The same object then takes the same deletions, which shows that the two ended updates left
    // it usable.
    const UpdateReport report = online.update_with_commit(nullptr, deletions, {}, commit);
    EXPECT_EQ(online.data().n_rows(), data.n_rows() - 2);
    // The exact mode regrows all three trees. The approximate mode may keep or refresh some, so no
    // fixed count is expected there.
    if (!approximate) {
      EXPECT_EQ(report.regrown, 3u);
    }
  }
}

// The approximate cache's bytes: per tree the gradient pairs, then per node
// the sums and the histogram.
std::vector<double> cache_bytes(const Cache& cache) {
  // Flattens the cache into doubles. The braced lists don't allow narrowing, so gradients and sums
  // enter without loss and a difference in them survives. The cuts are not part of the result.
  std::vector<double> out{cache.no_missing ? 1.0 : 0.0};
  for (const TreeCache& entry : cache.tree_caches) {
    for (const objective::GradPair& pair : entry.gpairs) out.insert(out.end(), {pair.grad, pair.hess});
    for (const NodeCache& node : entry.nodes) {
      // The histogram's length goes in before its cells, so an emptied or resized histogram shows
      // up as such and can't be mistaken for its neighbour's values.
      out.insert(out.end(), {node.sum.grad, node.sum.hess, static_cast<double>(node.hist.size())});
      for (const tree::GradStats& cell : node.hist) out.insert(out.end(), {cell.grad, cell.hess});
    }
  }
  return out;
}

// Compares bits instead of values: 0.0 and -0.0 differ here, although == calls them equal. That
// catches a rollback that subtracts what was added and ends up merely close. The size test must
// come first, or memcmp could read past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(OnlineModel, ApproximateUpdatesRollTheCacheBackBitForBit) {
  // The update corrects the stored cache in place: a stop after any tree, or
  // an abandon at the end, must put back every byte, including histograms of
  // nodes below a regrowth and gradient pairs of rows moved, appended or
  // overwritten. Changes: more deletions than additions, then the reverse.
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  const std::size_t trees = 6;
  const model::BoostedModel model = train(p, data, trees);
  std::vector<std::size_t> every_fifth;
  for (std::size_t r = 1; r < data.n_rows(); r += 5) every_fifth.push_back(r);
  // Rows 0, 3, 6 up to 117, used as additions in the second change, where only two rows are
  // deleted and the data therefore grows.
  std::vector<std::size_t> forty;
  for (std::size_t r = 0; r < 40; ++r) forty.push_back(3 * r);
  const std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> changes{
      {every_fifth, {2, 4, 6, 8}}, {{3, 200}, forty}};
  for (const auto& [deletions, added] : changes) {
    OnlineModel online = OnlineModel::from_model(model.clone(), p, data, true, 0.05);
    // The twin never sees a stopped update, so it serves as the reference for what one clean
    // update gives.
    OnlineModel twin = OnlineModel::from_model(model.clone(), p, data, true, 0.05);
    const std::vector<double> before = cache_bytes(*online.cache());
    const std::vector<float> margins = margins_of(online.model(), data);
    const data::DMatrix additions = data.select_rows(added);
    const Verdict commit = [] { return true; };
    // Passes 0 to 5 stop at the hook's first to sixth call. In pass 6 the hook lets all six trees
    // through and the verdict refuses. All passes use the same `online`, so anything left behind
    // by one would also spoil the next comparison.
    for (std::size_t stop_at = 0; stop_at <= trees; ++stop_at) {
      std::size_t seen = 0;
      const RoundHook hook = [&](const RoundEval&) {
        // The counter is read before it is raised, so stop_at 0 stops at the very first call.
        return seen++ == stop_at ? RoundControl::Stop : RoundControl::Continue;
      };
      const Verdict verdict = [&] { return stop_at < trees; };  // the last pass abandons
      EXPECT_THROW(online.update_with_commit(&additions, deletions, hook, verdict), LorvaneError) << stop_at;
      EXPECT_TRUE(same_bits(cache_bytes(*online.cache()), before)) << stop_at;
      EXPECT_EQ(margins_of(online.model(), data), margins);
    }
    const UpdateReport report = online.update_with_commit(&additions, deletions, {}, commit);
    const UpdateReport expected = twin.update_with_commit(&additions, deletions, {}, commit);
    // Guards the test itself: if no tree regrew, the rollback of regrown parts would not have been
    // exercised. The comparisons after it show that seven undone updates don't influence the one
    // that commits.
    EXPECT_GT(expected.regrown, 0u);
    EXPECT_EQ(report.kept, expected.kept);
    EXPECT_EQ(report.regrown, expected.regrown);
    EXPECT_EQ(report.refreshed, expected.refreshed);
    EXPECT_TRUE(same_bits(cache_bytes(*online.cache()), cache_bytes(*twin.cache())));
    EXPECT_EQ(margins_of(online.model(), data), margins_of(twin.model(), data));
  }
}

// The same tree with its nodes numbered backwards (the root stays first), so
// that every child comes before its parent, as a loaded file may have it.
tree::RegTree numbered_backwards(const tree::RegTree& tree) {
  const std::size_t n = tree.nodes.size();
  // Sends node i to n - i and keeps the root at 0. With 15 nodes, 1 becomes 14 and 14 becomes 1.
  // No two nodes share a target, so the loop below overwrites each slot of the copy exactly once.
  const auto to = [n](std::int64_t i) { return i == 0 ? tree::NodeId{0} : static_cast<tree::NodeId>(n - i); };
  tree::RegTree out = tree;
  for (std::size_t i = 0; i < n; ++i) {
    tree::Node node = tree.nodes[i];
    // Child links are renumbered on split nodes only; a leaf has no children to point to, and its
    // fields are copied unchanged.
    if (!node.is_leaf()) {
      node.left = to(node.left);
      node.right = to(node.right);
    }
    out.nodes[static_cast<std::size_t>(to(static_cast<std::int64_t>(i)))] = node;
  }
  return out;
}

TEST(OnlineModel, ApproximateUpdatesReadTreesWhateverTheirNodeOrder) {
  // Regrowths find their rows through the old tree's shape, which must not
  // assume a parent is numbered before its children.
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  const model::BoostedModel model = train(p, data, 6);
  model::BoostedModel backwards = model.clone();
  for (tree::RegTree& tree : backwards.trees_mut()) tree = numbered_backwards(tree);
  // Checks the test's own setup: the renumbered model must be valid and predict the same before
  // the update, or a later difference would say nothing about the update.
  backwards.validate_structure();
  ASSERT_EQ(margins_of(backwards, data), margins_of(model, data));

  std::vector<std::size_t> deletions;
  for (std::size_t r = 1; r < data.n_rows(); r += 5) deletions.push_back(r);
  const data::DMatrix additions = data.select_rows(std::vector<std::size_t>{2, 4, 6, 8});
  const Verdict commit = [] { return true; };
  OnlineModel forwards_online = OnlineModel::from_model(model.clone(), p, data, true, 0.05);
  // The renumbered model is moved in, so `backwards` must not be used after this line.
  OnlineModel backwards_online = OnlineModel::from_model(std::move(backwards), p, data, true, 0.05);
  const UpdateReport expected = forwards_online.update_with_commit(&additions, deletions, {}, commit);
  const UpdateReport report = backwards_online.update_with_commit(&additions, deletions, {}, commit);
  EXPECT_GT(expected.regrown, 0u);
  EXPECT_EQ(report.regrown, expected.regrown);
  EXPECT_EQ(report.refreshed, expected.refreshed);
  // Each model predicts on its own updated data, so the composed rows are compared along with the
  // trees. Node numbers are left out, as the two models may differ in them.
  EXPECT_EQ(margins_of(backwards_online.model(), backwards_online.data()),
            margins_of(forwards_online.model(), forwards_online.data()));
}

TEST(OnlineModel, TrainingStoppedByItsHookBuildsNothing) {
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  for (const bool approximate : {false, true}) {
    // Stopped after round 1 of 50: no state is built from the shortened model.
    std::size_t rounds = 0;
    // The counter is raised before the test, so the stop comes at the end of the second round. The
    // count is checked afterwards to show that the hook isn't called again once it has asked to
    // stop.
    const RoundHook stop_after_two = [&](const RoundEval&) {
      return ++rounds == 2 ? RoundControl::Stop : RoundControl::Continue;
    };
    EXPECT_EQ(thrown_text([&] { (void)OnlineModel::train(p, data, 50, approximate, 0.5, stop_after_two); }),
              "invalid parameter `on_round`: the training was interrupted; no online model was built");
    EXPECT_EQ(rounds, 2u);

    // Run to the end, it is the state `from_model` builds from a plain training.
    const RoundHook go_on = [](const RoundEval&) { return RoundControl::Continue; };
    const OnlineModel trained = OnlineModel::train(p, data, 3, approximate, 0.5, go_on);
    const OnlineModel reference = OnlineModel::from_model(train(p, data, 3), p, data, approximate, 0.5);
    EXPECT_EQ(margins_of(trained.model(), data), margins_of(reference.model(), data));
    // Only the approximate mode carries a cache, with one entry for each tree.
    ASSERT_EQ(trained.cache().has_value(), approximate);
    if (approximate) {
      EXPECT_EQ(trained.cache()->tree_caches.size(), 3u);
    }
  }
}

TEST(OnlineModel, ACancelledCacheBuildBuildsNothing) {
  // The flag, set before the call, stops the approximate mode's cache build
  // in `from_model` and the training in `train` before its first round; the
  // exact mode has no build to stop.
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  std::atomic<bool> flag{true};
  const Cancellation cancel(flag);
  std::size_t rounds = 0;
  const RoundHook count = [&](const RoundEval&) {
    ++rounds;
    return RoundControl::Continue;
  };
  // The inner training gets no cancellation and runs to its end, so the exception has to come from
  // from_model.
  EXPECT_THROW((void)OnlineModel::from_model(train(p, data, 3), p, data, true, 0.5, cancel), Cancelled);
  for (const bool approximate : {true, false})
    EXPECT_THROW((void)OnlineModel::train(p, data, 3, approximate, 0.5, count, cancel), Cancelled) << approximate;
  // Covers both train calls above: a flag that is already set must be noticed before any round
  // reports to the hook.
  EXPECT_EQ(rounds, 0u);
  // The flag is still set here, yet the exact mode must return the full model, since it has no
  // cache to build.
  EXPECT_EQ(OnlineModel::from_model(train(p, data, 3), p, data, false, 0.5, cancel).model().num_trees(), 3u);
}

// Nodes are compared one by one at the same place in both models. A changed root costs one node,
// not the whole tree below it.
TEST(KeptNodes, ComparesSplitsByPosition) {
  const data::DMatrix data = matrix(train_rows());
  const config::TrainingParams p = params(kBase);
  const model::BoostedModel a = train(p, data, 2);
  model::BoostedModel b = a.clone();
  std::size_t nodes = 0;
  for (const tree::RegTree& tree : a.trees()) nodes += tree.nodes.size();
  EXPECT_EQ(kept_nodes(a, b), nodes);
  // Moves the root's threshold by the smallest possible float step, so the comparison has to be
  // exact, with no tolerance.
  b.trees_mut()[0].nodes[0].split_cond = std::nextafter(b.trees()[0].nodes[0].split_cond, 1e9f);
  b.trees_mut()[1].nodes[1].leaf_value += 1.0f;  // values are not compared
  EXPECT_EQ(kept_nodes(a, b), nodes - 1);
}

}  // namespace
}  // namespace lorvane::training::online
