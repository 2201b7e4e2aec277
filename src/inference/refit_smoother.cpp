#include "inference/refit_smoother.h"

#include <algorithm>

#include "checked.h"
#include "error.h"

namespace lorvane::inference {

namespace {

// Doubles the replay of one block may hold (32 MiB).
constexpr std::size_t kBlockBudget = std::size_t{1} << 22;

}  // namespace

RefitSmoother::RefitSmoother(const LeafKernel& kernel, std::size_t slots, double shrinkage)
    : n_rows_(kernel.n_rows()), slots_(slots) {
  LORVANE_ENSURE(slots >= 1, "a refit smoother without tree slots");
  rounds_ = kernel.n_trees() / slots;
  // Tree-major leaves (within their tree) keep both passes of the replay over
  // a tree sequential in memory.
  const std::size_t replayed = rounds_ * slots;
  row_leaves_.resize(checked_product("replayed leaf matrix (trees * rows)", {replayed, n_rows_}));
  for (std::size_t t = 0; t < replayed; ++t) {
    const std::uint32_t first = kernel.tree_leaves(t).first;
    for (std::size_t i = 0; i < n_rows_; ++i) row_leaves_[t * n_rows_ + i] = kernel.row_leaf(i, t) - first;
  }
  leaf_weights_.assign(kernel.weights().size(), 0.0);
  for (std::uint32_t leaf = 0; leaf < leaf_weights_.size(); ++leaf) {
    const std::size_t count = kernel.leaf_count(leaf);
    if (count > 0) leaf_weights_[leaf] = 1.0 / (static_cast<double>(count) + shrinkage);
  }
}

std::size_t RefitSmoother::block_rows(std::size_t limit) const {
  if (rounds_ == 0) return std::max<std::size_t>(limit, 1);  // nothing to replay
  // With at least one round, slots ≤ trees, so this product is at most the
  // size of the kernel's leaf tables and cannot overflow.
  const std::size_t per_row = std::max<std::size_t>(n_rows_ * (slots_ + 3), 1);
  return std::clamp<std::size_t>(kBlockBudget / per_row, 1, std::max<std::size_t>(limit, 1));
}

// For labels y' = y − base, the refit grows tree (k, j) of round k and slot j
// on the target r_kj = y' − o_kj: a row's output is its leaf's weight times the
// leaf's sum of r_kj (the leaf smoother W_kj), and the prediction at x is
// (1/M)·Σ w_kj(x)ᵀ·r_kj. The slot sums S_j add up the outputs W_kj·r_kj; round
// k ≥ 1 uses o_kj = (1/k)·Σ_{j'≠j} S_j', round 0 the outputs of the earlier
// slots of the same round.
// Reverse mode: ρ_kj = w_kj(x)/M + W_kj·σ_j is the derivative of the
// prediction with respect to r_kj, σ_j the one with respect to S_j, and
// g_x = Σ ρ_kj. Going back over round k ≥ 1 gives
// σ_j ← σ_j − (1/k)·Σ_{j'≠j} ρ_kj' = σ_j + (1/k)·ρ_kj − (1/k)·Σ_j' ρ_kj',
// so σ_j is kept as τ_j − Ω, with Ω (the last sum) shared by all slots.
void RefitSmoother::block(const LeafKernel& kernel, std::span<const std::uint32_t> nodes, std::size_t rows,
                          std::span<double> sums, std::span<double> squares) const {
  const std::size_t n = n_rows_;
  const std::size_t width = rows;
  const std::size_t n_trees = kernel.n_trees();
  const std::size_t slots = slots_;
  LORVANE_ENSURE(nodes.size() >= rows * n_trees && sums.size() >= rows && squares.size() >= rows,
                 "query block shorter than rows × trees");
  std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(rows), 0.0);
  std::fill(squares.begin(), squares.begin() + static_cast<std::ptrdiff_t>(rows), 0.0);
  if (rounds_ == 0) return;

  // Every vector is n × width, row-major (training row i, query b at i·width + b).
  const std::size_t size = n * width;
  std::vector<double> tau(slots * size, 0.0);
  std::vector<double> shared(size, 0.0);  // Ω
  std::vector<double> round_total(size, 0.0);
  std::vector<double> smoother(size, 0.0);
  std::vector<double> leaf_sums;
  const double share = 1.0 / static_cast<double>(rounds_);

  // One tree in reverse: its target's derivative σ = τ_j − Ω (− the later
  // slots' ρ in round 0) is summed per leaf over the training rows in order,
  // the query's share 1/M is added at its leaf, and each row's ρ = weight ×
  // leaf sum goes to `use(x, ρ)` as soon as it is formed.
  auto through_tree = [&](std::size_t tree, const double* slot, const double* later, auto&& use) {
    const auto [first, last] = kernel.tree_leaves(tree);
    const std::uint32_t* leaves = row_leaves_.data() + tree * n;
    const double* weights = leaf_weights_.data() + first;
    leaf_sums.assign(static_cast<std::size_t>(last - first) * width, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double* sum = leaf_sums.data() + static_cast<std::size_t>(leaves[i]) * width;
      const std::size_t row = i * width;
      if (later == nullptr) {
        for (std::size_t b = 0; b < width; ++b) sum[b] += slot[row + b] - shared[row + b];
      } else {
        for (std::size_t b = 0; b < width; ++b) sum[b] += (slot[row + b] - shared[row + b]) - later[row + b];
      }
    }
    for (std::size_t b = 0; b < width; ++b) {
      const std::uint32_t leaf = kernel.query_leaf(tree, nodes[b * n_trees + tree]);
      leaf_sums[static_cast<std::size_t>(leaf - first) * width + b] += share;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double weight = weights[leaves[i]];
      const double* sum = leaf_sums.data() + static_cast<std::size_t>(leaves[i]) * width;
      for (std::size_t b = 0; b < width; ++b) use(i * width + b, weight * sum[b]);
    }
  };

  for (std::size_t k = rounds_ - 1; k >= 1; --k) {
    const double divisor = static_cast<double>(k);
    std::fill(round_total.begin(), round_total.end(), 0.0);
    for (std::size_t j = 0; j < slots; ++j) {
      double* slot = tau.data() + j * size;
      // Each row's ρ is used only after its own entries of τ_j were read.
      through_tree(k * slots + j, slot, nullptr, [&](std::size_t x, double rho) {
        smoother[x] += rho;
        round_total[x] += rho;
        slot[x] += rho / divisor;
      });
    }
    for (std::size_t x = 0; x < size; ++x) shared[x] += round_total[x] / divisor;
  }
  // Round 0 grows the slots one after another, each at the outputs of the
  // slots before it: backwards, slot j sees the derivatives of the later ones.
  std::vector<double>& later = round_total;
  std::fill(later.begin(), later.end(), 0.0);
  for (std::size_t j = slots; j-- > 0;) {
    through_tree(j, tau.data() + j * size, later.data(), [&](std::size_t x, double rho) {
      smoother[x] += rho;
      later[x] += rho;
    });
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* g = smoother.data() + i * width;
    for (std::size_t b = 0; b < width; ++b) {
      sums[b] += g[b];
      squares[b] += g[b] * g[b];
    }
  }
}

}  // namespace lorvane::inference
