/*
 * Keeps a running sum of tree outputs per slot and row and turns it into the offsets the next
 * trees are fitted at. `step` drives a round: it seeds the generator, derives offsets, calls `fit`
 * and adds the returned outputs to the sums, which the next round reads. A single slot averages
 * its own past, with optional dropout; with several, each sees only the others. `tree_rows` uses
 * none of this state.
 */
#include "training/boulevard/recursion.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "parallel.h"
#include "text.h"
#include "tree/category_sets.h"

namespace lorvane::training::boulevard {

namespace {

constexpr std::size_t kOffsetChunkRows = 4096;
constexpr std::size_t kTreeRowsGrain = 1024;

}  // namespace

Recursion::Recursion(RecursionConfig config, std::size_t n_rows)
    : config_(config), sums_(std::max<std::size_t>(config.num_parallel_tree, 1), std::vector<double>(n_rows, 0.0)),
      n_rows_(n_rows) {
  // The initialiser list runs before this check, hence its minimum of one slot there.
  LORVANE_ENSURE(config.num_parallel_tree >= 1, "a recursion without tree slots");
}

Rng Recursion::round_rng(const RecursionConfig& config, std::size_t round) {
  const std::uint64_t key = (static_cast<std::uint64_t>(round) * 0x9E3779B9ULL) ^ config.seed ^ config.stream;
  return Rng(key);
}

double Recursion::clamp(double x) const {
  if (!config_.truncation) return x;
  const double t = *config_.truncation;
  // Written as a negation so that a NaN bound fails too. A bound of 2 turns 3.5 into 2 and -5 into
  // -2.
  if (!(t >= 0.0)) panic(format("min > max, or either was NaN. min = {}, max = {}", -t, t));
  return std::min(t, std::max(-t, x));
}

std::vector<double> Recursion::dropout_offset(Rng& rng) const {
  const std::size_t m = rounds_;
  std::vector<double> offset(n_rows_, 0.0);
  if (m == 0) return offset;
  // Divides by all past rounds, also under dropout: with m = 4 and rate 0.8, two kept outputs are
  // summed and multiplied by 0.2, not 0.4.
  const double c = config_.learning_rate / static_cast<double>(m);
  const std::vector<double>& sum = sums_[0];
  if (config_.dropout == 0.0) {
    parallel::for_chunks(n_rows_, kOffsetChunkRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) offset[i] = clamp(sum[i] * c);
    });
    return offset;
  }
  std::vector<bool> kept(m);
  std::size_t n_kept = 0;
  for (std::size_t k = 0; k < m; ++k) {
    kept[k] = rng.next_f64() >= config_.dropout;
    n_kept += kept[k] ? 1 : 0;
  }
  // Sum the smaller set; the grouping is part of the result (refits replay it).
  const bool sum_kept = n_kept <= m - n_kept;
  std::vector<const float*> selected;
  const std::size_t limit = std::min(m, history_.size());
  for (std::size_t k = 0; k < limit; ++k) {
    if (kept[k] == sum_kept) selected.push_back(history_[k].data());
  }
  parallel::for_chunks(n_rows_, kOffsetChunkRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Adding to -0.0 keeps the sign of a -0.0 output, which a start at 0.0 would lose.
      double s = -0.0;
      for (const float* entry : selected) s += static_cast<double>(entry[i]);
      // With 4 of 5 rounds kept, only the dropped one is read from the history and subtracted from
      // the running sum.
      if (!sum_kept) s = sum[i] - s;
      offset[i] = clamp(s * c);
    }
  });
  return offset;
}

void Recursion::step(const RoundFit& fit) {
  const std::size_t m = rounds_;
  const std::size_t slots = config_.num_parallel_tree;
  Rng rng = round_rng(config_, m);
  auto add = [&](std::vector<double>& sum, const std::vector<float>& outputs) {
    const std::size_t n = std::min(sum.size(), outputs.size());
    for (std::size_t i = 0; i < n; ++i) sum[i] += static_cast<double>(outputs[i]);
  };
  if (slots == 1) {
    std::vector<std::vector<double>> offsets;
    offsets.push_back(dropout_offset(rng));
    std::vector<std::vector<float>> outputs = fit(offsets, rng, m, 0);
    std::vector<float> first = outputs.empty() ? std::vector<float>{} : std::move(outputs[0]);
    add(sums_[0], first);
    // Only dropout needs single rounds again; without it the running sum is enough.
    if (config_.dropout > 0.0) history_.push_back(std::move(first));
  } else if (m == 0) {
    std::vector<double> acc(n_rows_, 0.0);
    for (std::size_t j = 0; j < slots; ++j) {
      // With no average yet, the slots are fitted in turn, each at the plain sum of the earlier
      // ones: outputs 0.5 and -0.2 put the third slot at 0.3. Only this copy is clamped, not
      // `acc`.
      std::vector<std::vector<double>> offsets(1, acc);
      if (config_.truncation) {
        for (double& x : offsets[0]) x = clamp(x);
      }
      std::vector<std::vector<float>> outputs = fit(offsets, rng, 0, j);
      if (outputs.empty()) continue;
      add(acc, outputs[0]);
      add(sums_[j], outputs[0]);
    }
  } else {
    const double c = 1.0 / static_cast<double>(m);
    std::vector<std::vector<double>> offsets(slots, std::vector<double>(n_rows_));
    for (std::size_t j = 0; j < slots; ++j) {
      // Leaves out the slot's own sum: sums 4, 6 and 10 after two rounds give slot 0 the offset (6
      // + 10) / 2 = 8. The offsets are complete before the single `fit` call, so no slot sees a
      // tree of this round.
      std::vector<double>& offset = offsets[j];
      parallel::for_chunks(n_rows_, kOffsetChunkRows, true, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          double s = 0.0;
          for (std::size_t other = 0; other < slots; ++other) {
            if (other != j) s += sums_[other][i];
          }
          offset[i] = clamp(s * c);
        }
      });
    }
    std::vector<std::vector<float>> outputs = fit(offsets, rng, m, 0);
    for (std::size_t j = 0; j < std::min(slots, outputs.size()); ++j) add(sums_[j], outputs[j]);
  }
  ++rounds_;
}

std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& data) {
  const std::size_t n = data.n_rows();
  std::vector<float> out(n);
  // Built once per tree and shared by the chunks; each row writes only its own element.
  const tree::TreeCategories categories(tree);
  parallel::for_chunks(n, kTreeRowsGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      out[r] = tree.predict_cells(categories, [&](std::uint32_t feature) { return data.get(r, feature); });
    }
  });
  return out;
}

}  // namespace lorvane::training::boulevard
