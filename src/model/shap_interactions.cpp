// SHAP interaction values: the one-row contribution walk, where every edge, as
// it returns, also pairs with the latest edge of every other feature above it
// on the path.

#include <algorithm>
#include <cmath>

#include "error.h"
#include "model/row_block.h"
#include "model/shap.h"
#include "model/shap_forest.h"
#include "model/shap_walk.h"

namespace lorvane::model {

namespace {

using shap::Frame;
using shap::kAbsentRatio;
using shap::kLanes;
using shap::LaneValues;
using shap::RuleLanes;

// One edge on the current root-to-node path. The entries that no later entry
// of the same feature shadows are also chained from the top of the path down
// (`below`, `above`), so that pairing visits only them: a pairing costs the
// number of distinct features on the path, not the path's length, and deep
// trees stay linear. Pushes and pops are last-in first-out, so unlinking an
// entry when it is shadowed and relinking it at its own neighbours when the
// shadow is popped restores the chain exactly.
struct PathEntry {
  double q;                  // the feature's path ratio after this edge
  std::uint32_t feature;
  std::int32_t prev;         // the previous entry of the same feature, or -1
  std::int32_t below = -1;   // next unshadowed entry towards the root
  std::int32_t above = -1;   // next unshadowed entry towards the top
};

// l/(l t_k + 1) per lane for l = single(q) − 1, with a double-precision lane
// wherever that is not finite.
void ratio_lanes(const RuleLanes& rule, double q, LaneValues& values) {
  const float l = static_cast<float>(q) - 1.0f;
  const float* __restrict t = rule.nodes.data();
  float* __restrict out = values.data();
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = l / (l * t[k] + 1.0f);
  if (shap::all_finite(out)) return;
  const double m = q - 1.0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (!std::isfinite(values[k])) values[k] = static_cast<float>(m / (static_cast<double>(rule.nodes[k]) * m + 1.0));
  }
}

// The walk state of one row and output: phi (F + 1), the output's matrix
// block, the current tree's weight, and the path with its per-feature latest
// entries (`last_entry`, -1 when the feature has none; restored by every pop).
struct Interaction {
  const RuleLanes& rule;
  float* phi;
  float* matrix;
  std::size_t width;
  float weight = 1.0f;
  std::vector<PathEntry>& path;
  std::int32_t* last_entry;
  std::int32_t head = -1;  // the top entry, or -1 for an empty path

  void unlink(std::int32_t index) {
    const PathEntry& entry = path[static_cast<std::size_t>(index)];
    if (entry.above != -1) {
      path[static_cast<std::size_t>(entry.above)].below = entry.below;
    } else {
      head = entry.below;
    }
    if (entry.below != -1) path[static_cast<std::size_t>(entry.below)].above = entry.above;
  }

  void relink(std::int32_t index) {
    const PathEntry& entry = path[static_cast<std::size_t>(index)];
    if (entry.above != -1) {
      path[static_cast<std::size_t>(entry.above)].below = index;
    } else {
      head = index;
    }
    if (entry.below != -1) path[static_cast<std::size_t>(entry.below)].above = index;
  }

  void enter(std::uint32_t feature, const std::array<double, 1>& q_new) {
    const std::int32_t shadowed = last_entry[feature];
    if (shadowed != -1) unlink(shadowed);
    const auto index = static_cast<std::int32_t>(path.size());
    PathEntry entry{q_new[0], feature, shadowed, head, -1};
    if (head != -1) path[static_cast<std::size_t>(head)].above = index;
    path.push_back(entry);
    head = index;
    last_entry[feature] = index;
  }

  void leave(std::uint32_t feature, const std::array<LaneValues, 1>& returned, const std::array<double, 1>& q_new,
             const std::array<double, 1>& q_old) {
    const LaneValues& values = returned[0];
    const double q_prev = shap::previous_ratio(q_old[0]);
    const float delta = shap::edge_delta(rule, values, q_new[0], q_prev);
    phi[feature] = delta * weight + phi[feature];
    LORVANE_ENSURE(!path.empty(), "return follows a push");
    pair_with_path(feature, values, q_new[0], q_prev);
    pop();
  }

  void pair_with_path(std::uint32_t feature, const LaneValues& values, double q_new, double q_prev) {
    const std::int32_t first = path[static_cast<std::size_t>(head)].below;
    if (first == -1) return;
    const float* __restrict t = rule.nodes.data();
    const float* __restrict returned = values.data();
    LaneValues delta;
    ratio_lanes(rule, q_new, delta);
    if (q_prev != 1.0) {
      LaneValues old;
      ratio_lanes(rule, q_prev, old);
      for (std::size_t k = 0; k < kLanes; ++k) delta[k] = delta[k] - old[k];
    }
    float* row = matrix + static_cast<std::size_t>(feature) * width;
    for (std::int32_t i = first; i != -1; i = path[static_cast<std::size_t>(i)].below) {
      const PathEntry& entry = path[static_cast<std::size_t>(i)];
      const double e = entry.q;
      float x = 0.0f;
      if (e != 1.0) {
        const float k_factor = static_cast<float>(e) - 1.0f;
        LaneValues terms;
        for (std::size_t k = 0; k < kLanes; ++k) {
          terms[k] = ((returned[k] * k_factor) * delta[k]) / (t[k] * k_factor + 1.0f);
        }
        for (std::size_t k = 0; k < kLanes; ++k) x = x + terms[k];
        if (!std::isfinite(x)) {
          double sum = 0.0;
          for (std::size_t k = 0; k < kLanes; ++k) {
            sum += ((e - 1.0) * static_cast<double>(values[k]) * static_cast<double>(delta[k])) /
                   ((e - 1.0) * static_cast<double>(t[k]) + 1.0);
          }
          x = static_cast<float>(sum);
        }
      }
      row[entry.feature] = x * weight + row[entry.feature];
    }
  }

  void pop() {
    LORVANE_ENSURE(!path.empty(), "pop follows a push");
    const PathEntry entry = path.back();
    head = entry.below;
    if (head != -1) path[static_cast<std::size_t>(head)].above = -1;
    path.pop_back();
    last_entry[entry.feature] = entry.prev;
    if (entry.prev != -1) relink(entry.prev);
  }
};

// Everything an interaction task reads, shared by all tasks.
struct InteractionJob {
  const BoostedModel& model;
  const data::DMatrix& data;
  const AttributionSetup& setup;
  const ShapForest& forest;
  const RuleLanes rule;
  std::span<float> result;
};

// Averages the two orders of every pair and puts on the diagonal what is left of
// each feature's contribution (phi) once its interactions are taken out.
void finish_matrix(float* matrix, const float* phi, std::size_t width) {
  for (std::size_t a = 0; a < width; ++a) {
    for (std::size_t b = a + 1; b < width; ++b) {
      const float v = (matrix[a * width + b] + matrix[b * width + a]) * 0.5f;
      matrix[a * width + b] = v;
      matrix[b * width + a] = v;
    }
  }
  for (std::size_t a = 0; a < width; ++a) {
    float v = phi[a];
    for (std::size_t b = 0; b < width; ++b) {
      if (b != a) v = v - matrix[a * width + b];
    }
    matrix[a * width + a] = v;
  }
}

// A task's scratch is a handful of feature-sized buffers; a row's walks and
// its (F + 1)² matrix dwarf them.
constexpr std::size_t kMaxRowsPerTask = 16;

// One task: rows [begin, end).
void interaction_task(const InteractionJob& job, std::size_t begin, std::size_t end) {
  const std::size_t n_outputs = job.setup.n_outputs;
  const std::size_t F = job.setup.n_features;
  const std::size_t W = job.setup.row_width;
  const std::size_t matrix_size = W * W;
  const std::size_t row_size = n_outputs * matrix_size;

  if (job.model.linear) {
    std::vector<float> buffer(n_outputs * W);
    for (std::size_t row = begin; row < end; ++row) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      linear_contribs(job.model, job.data, row, job.setup.margins, buffer);
      float* out = job.result.data() + row * row_size;
      for (std::size_t o = 0; o < n_outputs; ++o) {
        for (std::size_t j = 0; j < W; ++j) out[o * matrix_size + j * W + j] = buffer[o * W + j];
      }
    }
    return;
  }

  RowBlock block = RowBlock::for_dense_rows(job.data);
  std::vector<float> values(F);
  std::vector<float> phi(W);
  std::vector<double> q(F, kAbsentRatio);
  std::vector<std::int32_t> last_entry(F, -1);
  std::vector<PathEntry> path;
  std::vector<Frame<1>> frames;
  for (std::size_t row = begin; row < end; ++row) {
    block.load(row, 1);
    const std::span<const float> cells = block.dense_row(0);
    std::copy(cells.begin(), cells.end(), values.begin());
    for (std::size_t o = 0; o < n_outputs; ++o) {
      float* matrix = job.result.data() + row * row_size + o * matrix_size;
      std::fill(phi.begin(), phi.end(), 0.0f);
      Interaction form{job.rule, phi.data(), matrix, W, 1.0f, path, last_entry.data()};
      for (const std::size_t index : job.forest.trees_by_output[o]) {
        check_abandoned();
        const ShapTree& tree = *job.forest.trees[index];
        if (tree.nodes.front().is_leaf()) continue;
        form.weight = job.forest.weights[index];
        shap::walk_tree<1>(tree, job.rule, values.data(), q.data(), frames, form);
      }
      phi[F] = job.forest.expected[o] + phi[F];
      phi[F] = job.setup.margins[row * n_outputs + o] + phi[F];
      finish_matrix(matrix, phi.data(), W);
    }
  }
}

}  // namespace

ShapValues predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                const Iterations& iterations) {
  const AttributionSetup setup = attribution_prologue(model, data, iterations, Attribution::Interactions);
  const ShapForest forest = shap_forest(model, setup.trees, setup.n_outputs);
  const RuleLanes rule(quadrature_rule());
  shap::check_split_features(forest, setup.n_features);

  ShapValues result;
  result.n_rows = setup.n_rows;
  result.n_outputs = setup.n_outputs;
  result.row_width = setup.row_width;
  result.values.assign(setup.result_size, 0.0f);
  const InteractionJob job{model, data, setup, forest, rule, result.values};
  parallel::for_chunks(setup.n_rows, shap::rows_per_run(setup.n_rows, 1, kMaxRowsPerTask), true,
                       [&](std::size_t, std::size_t begin, std::size_t end) { interaction_task(job, begin, end); });
  return result;
}

}  // namespace lorvane::model
