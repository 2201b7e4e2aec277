// The update cache's row accumulation: the parallel fill equals, bit for bit,
// rows added one at a time along their paths, at every thread count.
#include "training/online/cache.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"
#include "training/api.h"
#include "training/training_rows.h"
#include "training/walk.h"
#include "tree/hist/fixtures.h"

namespace lorvane::training::online {
namespace {

using testing::params;

// Rows one by one along their paths from `start`, as the cache was first filled.
std::vector<NodeCache> serial_reference(const tree::RegTree& tree, std::size_t start,
                                        std::span<const std::uint32_t> rows, const data::GHistIndex& index,
                                        const data::DMatrix& data, std::span<const objective::GradPair> gpairs) {
  std::vector<NodeCache> nodes(tree.nodes.size());
  const std::size_t total_bins = index.cuts.total_bins();
  for (const std::uint32_t row : rows) {
    const tree::GradStats pair{static_cast<double>(gpairs[row].grad), static_cast<double>(gpairs[row].hess)};
    std::vector<std::uint32_t> bins;
    for (std::uint64_t p = index.row_ptr[row]; p < index.row_ptr[row + 1]; ++p) bins.push_back(index.bins[p]);
    const RowCells cells(data, row);
    std::size_t id = start;
    for (;;) {
      const tree::Node& node = tree.nodes[id];
      if (node.is_leaf()) {
        nodes[id].sum.grad += pair.grad;
        nodes[id].sum.hess += pair.hess;
        break;
      }
      add_to_node(nodes[id], pair, bins, total_bins);
      id = static_cast<std::size_t>(tree::goes_left(tree.categories, node, cells(node.split_feature)) ? node.left
                                                                                                          : node.right);
    }
  }
  return nodes;
}

// The nodes' sums and histograms as raw bytes, with each histogram's length.
std::vector<unsigned char> bytes_of(const std::vector<NodeCache>& nodes) {
  std::vector<unsigned char> out;
  auto append = [&](const void* from, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    out.insert(out.end(), bytes, bytes + size);
  };
  for (const NodeCache& node : nodes) {
    const std::size_t length = node.hist.size();
    append(&length, sizeof length);
    append(&node.sum, sizeof node.sum);
    append(node.hist.data(), length * sizeof(tree::GradStats));
  }
  return out;
}

// 40,000 rows of 64 features: enough rows and cells per row that the large
// nodes' histograms are split between tasks by features. Values are small
// integers plus a fraction so that bins hold many rows; `missing` leaves
// about a tenth of the cells out. `descending` stores CSR rows with their
// columns in descending order.
enum class Storage { Dense, DenseWithMissing, Csr, DescendingCsr };

data::DMatrix wide_matrix(Storage storage) {
  constexpr std::size_t n = 40000;
  constexpr std::size_t features = 64;
  Rng rng(17);
  const bool missing = storage != Storage::Dense;
  std::vector<float> x(n * features);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    double label = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
      const float value = static_cast<float>(rng.below(40)) / 8.0f;
      const bool absent = missing && rng.below(10) == 0;
      x[r * features + f] = absent ? NAN : value;
      if (!absent && f < 4) label += (f + 1.0) * value;
    }
    y[r] = static_cast<float>(label + rng.next_f64());
  }
  if (storage == Storage::Dense || storage == Storage::DenseWithMissing)
    return data::DMatrix::from_dense_with_missing(x, n, features, NAN).with_label_matrix(y, 1);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < features; ++k) {
      const std::size_t f = storage == Storage::DescendingCsr ? features - 1 - k : k;
      if (std::isnan(x[r * features + f])) continue;
      indices.push_back(static_cast<std::uint32_t>(f));
      values.push_back(x[r * features + f]);
    }
    indptr.push_back(indices.size());
  }
  return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), features)
      .with_label_matrix(y, 1);
}

TEST(AccumulateRows, EqualsRowsAddedOneByOneAtEveryThreadCount) {
  const config::TrainingParams p = params(R"({"max_depth": 5, "eta": 0.3, "base_score": 0.5, "max_bin": 32})");
  const struct {
    const char* name;
    Storage storage;
  } cases[] = {
      {"dense", Storage::Dense},
      {"dense with missing values", Storage::DenseWithMissing},
      {"csr", Storage::Csr},
      {"csr with descending columns", Storage::DescendingCsr},
  };
  for (const auto& c : cases) {
    const data::DMatrix data = wide_matrix(c.storage);
    const model::BoostedModel model = train(p, data, 2);
    const data::HistCuts cuts = data::HistCuts::from_dmatrix(data, 32);
    const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cuts.clone());
    EXPECT_EQ(index.dense, c.storage == Storage::Dense) << c.name;
    // Pairs whose sums show any change in the order of addition.
    const std::vector<objective::GradPair> gpairs = tree::hist::fixtures::ragged_pairs(data.n_rows());
    const tree::RegTree& tree = model.trees()[1];
    ASSERT_GE(tree.nodes.size(), 15u) << c.name;

    std::vector<std::uint32_t> all_rows(data.n_rows());
    std::iota(all_rows.begin(), all_rows.end(), 0u);
    // From the root over every row, and from the root's left child over the
    // rows that reach it, as a regrowth does.
    std::vector<std::uint32_t> left_rows;
    const std::size_t left = static_cast<std::size_t>(tree.nodes[0].left);
    for (const std::uint32_t row : all_rows) {
      const RowCells cells(data, row);
      if (tree::goes_left(tree.categories, tree.nodes[0], cells(tree.nodes[0].split_feature)))
        left_rows.push_back(row);
    }
    const struct {
      std::size_t start;
      const std::vector<std::uint32_t>& rows;
    } starts[] = {{0, all_rows}, {left, left_rows}};
    for (const auto& from : starts) {
      const std::vector<unsigned char> expected =
          bytes_of(serial_reference(tree, from.start, from.rows, index, data, gpairs));
      for (const int threads : {1, 3, 8}) {
        std::vector<NodeCache> nodes(tree.nodes.size());
        parallel::with_threads(threads, [&] {
          accumulate_rows(tree, from.start, from.rows, index, data, gpairs, cuts.total_bins(), nodes);
          return 0;
        });
        EXPECT_TRUE(bytes_of(nodes) == expected) << c.name << ", from node " << from.start << ", " << threads
                                                 << " threads";
      }
    }
  }
}

TEST(BuildCache, ARequestedCancellationStopsItAndAnIdleOneChangesNothing) {
  const config::TrainingParams p = params(R"({"max_depth": 5, "eta": 0.3, "base_score": 0.5, "max_bin": 32})");
  const data::DMatrix data = wide_matrix(Storage::DenseWithMissing);
  const model::BoostedModel model = train(p, data, 3);
  std::atomic<bool> flag{false};
  const Cancellation idle(flag);
  const Cache plain = build_cache(p, data, model, 0.5);
  const Cache watched = build_cache(p, data, model, 0.5, idle);
  ASSERT_EQ(watched.tree_caches.size(), plain.tree_caches.size());
  for (std::size_t t = 0; t < plain.tree_caches.size(); ++t)
    EXPECT_TRUE(bytes_of(watched.tree_caches[t].nodes) == bytes_of(plain.tree_caches[t].nodes)) << "tree " << t;

  flag.store(true);
  EXPECT_THROW((void)build_cache(p, data, model, 0.5, idle), Cancelled);
  // Within one tree's row work too, as its tasks see the flag.
  const tree::RegTree& tree = model.trees()[0];
  std::vector<std::uint32_t> all_rows(data.n_rows());
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, plain.cuts.clone());
  std::vector<NodeCache> nodes(tree.nodes.size());
  EXPECT_THROW(accumulate_rows(tree, 0, all_rows, index, data, plain.tree_caches[0].gpairs, plain.cuts.total_bins(),
                               nodes, idle),
               Cancelled);
}

}  // namespace
}  // namespace lorvane::training::online
