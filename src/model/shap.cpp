#include "model/shap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>

#include "error.h"
#include "model/row_block.h"
#include "model/shap_forest.h"
#include "model/shap_walk.h"

namespace lorvane::model {

namespace shap {

float edge_delta_f64(const RuleLanes& rule, const LaneValues& returned, double q_new, double q_prev) {
  const double a = q_new - 1.0;
  const double b = q_prev - 1.0;
  double new_sum = 0.0;
  double old_sum = 0.0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    const double t = static_cast<double>(rule.nodes[k]);
    const double r = static_cast<double>(returned[k]);
    new_sum += a * r / (a * t + 1.0);
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    const double t = static_cast<double>(rule.nodes[k]);
    const double r = static_cast<double>(returned[k]);
    old_sum += r * b / (t * b + 1.0);
  }
  return static_cast<float>(new_sum - old_sum);
}

}  // namespace shap

namespace {

using shap::Frame;
using shap::kAbsentRatio;
using shap::LaneValues;
using shap::RuleLanes;

// Contributions: an edge adds its delta to phi of its feature.
template <std::size_t Rows>
struct Additive {
  const RuleLanes& rule;
  float* phi;  // F × Rows, feature-major

  void enter(std::uint32_t, const std::array<double, Rows>&) {}

  void leave(std::uint32_t feature, const std::array<LaneValues, Rows>& returned,
             const std::array<double, Rows>& q_new, const std::array<double, Rows>& q_old) {
    float* target = phi + static_cast<std::size_t>(feature) * Rows;
    std::array<double, Rows> q_prev;
    for (std::size_t r = 0; r < Rows; ++r) q_prev[r] = shap::previous_ratio(q_old[r]);
    std::array<float, Rows> deltas;
    shap::edge_deltas<Rows>(rule, returned, q_new, q_prev, deltas);
    for (std::size_t r = 0; r < Rows; ++r) target[r] = deltas[r] + target[r];
  }

  void flush() {}
};

// Contributions of a single row. An edge delta is a chain of sixteen
// dependent additions, which a group of rows runs side by side; one row has no
// other rows, so its returned edges are held back and their deltas computed
// eight edges at a time instead. phi takes the deltas in the order the edges
// returned, so every bit is the one-row `Additive`'s. `flush` must run before
// phi is read.
struct DeferredAdditive {
  static constexpr std::size_t kBatch = 8;

  const RuleLanes& rule;
  float* phi;  // F
  std::array<LaneValues, kBatch> returned{};
  std::array<double, kBatch> q_new{};
  std::array<double, kBatch> q_prev{};
  std::array<std::uint32_t, kBatch> features{};
  std::size_t pending = 0;

  void enter(std::uint32_t, const std::array<double, 1>&) {}

  void leave(std::uint32_t feature, const std::array<LaneValues, 1>& edge_returned,
             const std::array<double, 1>& edge_q_new, const std::array<double, 1>& edge_q_old) {
    returned[pending] = edge_returned[0];
    q_new[pending] = edge_q_new[0];
    q_prev[pending] = shap::previous_ratio(edge_q_old[0]);
    features[pending] = feature;
    if (++pending == kBatch) flush();
  }

  void flush() {
    std::array<float, kBatch> deltas;
    if (pending == kBatch) {
      shap::edge_deltas<kBatch>(rule, returned, q_new, q_prev, deltas);
    } else {
      for (std::size_t e = 0; e < pending; ++e) deltas[e] = shap::edge_delta(rule, returned[e], q_new[e], q_prev[e]);
    }
    for (std::size_t e = 0; e < pending; ++e) phi[features[e]] = deltas[e] + phi[features[e]];
    pending = 0;
  }
};

// A walk's per-task state for `Rows` rows: phi, path ratios (kAbsentRatio
// between walks; the walks restore them) and the rows' values, all
// feature-major.
template <std::size_t Rows>
struct GroupScratch {
  std::vector<float> phi;
  std::vector<double> q;
  std::vector<float> values;
  std::vector<Frame<Rows>> frames;

  explicit GroupScratch(std::size_t n_features)
      : phi(n_features * Rows, 0.0f), q(n_features * Rows, kAbsentRatio), values(n_features * Rows) {}
};

// Everything a contribution task reads, shared by all tasks.
struct ContribJob {
  const BoostedModel& model;
  const data::DMatrix& data;
  const AttributionSetup& setup;
  const ShapForest& forest;
  const RuleLanes rule;
  std::span<float> result;
};

// Walks `Rows` rows (already in scratch.values) through every output's trees
// and writes their result rows; `out(r)` is row r's n_outputs × (F + 1) slice
// and `margin_row(r)` its index into the starting margins.
template <std::size_t Rows, class Out>
void explain_rows(const ContribJob& job, GroupScratch<Rows>& scratch, std::size_t first_row, Out&& out) {
  const std::size_t n_outputs = job.setup.n_outputs;
  const std::size_t F = job.setup.n_features;
  const std::size_t W = job.setup.row_width;
  float* phi = scratch.phi.data();
  std::conditional_t<Rows == 1, DeferredAdditive, Additive<Rows>> form{job.rule, phi};
  for (std::size_t o = 0; o < n_outputs; ++o) {
    for (const std::size_t index : job.forest.trees_by_output[o]) {
      check_abandoned();
      const ShapTree& tree = *job.forest.trees[index];
      for (const std::uint32_t f : tree.features) std::fill_n(phi + std::size_t{f} * Rows, Rows, 0.0f);
      if (!tree.nodes.front().is_leaf()) {
        shap::walk_tree<Rows>(tree, job.rule, scratch.values.data(), scratch.q.data(), scratch.frames, form);
        form.flush();
      }
      const float weight = job.forest.weights[index];
      for (std::size_t r = 0; r < Rows; ++r) {
        float* row = out(r) + o * W;
        for (const std::uint32_t f : tree.features) row[f] = phi[std::size_t{f} * Rows + r] * weight + row[f];
      }
    }
    const float expected = job.forest.expected[o];
    for (std::size_t r = 0; r < Rows; ++r) {
      float* row = out(r) + o * W;
      row[F] = expected + row[F];
      row[F] = row[F] + job.setup.margins[(first_row + r) * n_outputs + o];
    }
  }
}

constexpr std::size_t kGroup = 8;
// A run of rows makes its own scratch; this many groups make that cost
// nothing beside their walks even for a model of one small tree.
constexpr std::size_t kMaxGroupsPerTask = 32;

// Rows per task: whole groups of eight once there are four rows or more per
// thread. Fewer rows are spread over the threads and walked one by one: a lone
// row's walk costs more than a grouped row's (up to about twice), but far less
// than leaving threads idle, and much more than starting a task. A row's result
// does not depend on how it is walked.
std::size_t rows_per_task(std::size_t n_rows) {
  const auto threads = static_cast<std::size_t>(std::max(parallel::max_threads(), 1));
  if (n_rows / 4 >= threads) return shap::rows_per_run(n_rows, kGroup, kMaxGroupsPerTask);
  return std::max<std::size_t>(parallel::chunk_count(n_rows, threads), 1);
}

// One task: rows [begin, end), in groups of eight while eight are left, then
// one at a time.
void contribution_task(const ContribJob& job, std::size_t begin, std::size_t end) {
  const std::size_t F = job.setup.n_features;
  const std::size_t row_size = job.setup.n_outputs * job.setup.row_width;
  auto out_row = [&](std::size_t row) { return job.result.data() + row * row_size; };

  if (job.model.linear) {
    for (std::size_t row = begin; row < end; ++row) {
      linear_contribs(job.model, job.data, row, job.setup.margins, job.result.subspan(row * row_size, row_size));
    }
    return;
  }

  RowBlock block = RowBlock::for_dense_rows(job.data);
  std::optional<GroupScratch<kGroup>> group;
  GroupScratch<1> single(F);
  for (std::size_t first = begin; first < end;) {
    const std::size_t count = std::min(kGroup, end - first);
    block.load(first, count);
    if (count == kGroup) {
      if (!group) group.emplace(F);
      for (std::size_t r = 0; r < kGroup; ++r) {
        const std::span<const float> row = block.dense_row(r);
        for (std::size_t f = 0; f < F; ++f) group->values[f * kGroup + r] = row[f];
      }
      explain_rows<kGroup>(job, *group, first, [&](std::size_t r) { return out_row(first + r); });
    } else {
      for (std::size_t r = 0; r < count; ++r) {
        const std::span<const float> row = block.dense_row(r);
        std::copy(row.begin(), row.end(), single.values.begin());
        explain_rows<1>(job, single, first + r, [&](std::size_t) { return out_row(first + r); });
      }
    }
    first += count;
  }
}

}  // namespace

void linear_contribs(const BoostedModel& model, const data::DMatrix& data, std::size_t row,
                     std::span<const float> margins, std::span<float> out) {
  if (!model.linear) return;
  const LinearModel& linear = *model.linear;
  const std::size_t n_outputs = model.n_outputs;
  const std::size_t F = model.n_features;
  const std::size_t W = F + 1;
  LORVANE_ENSURE(out.size() >= n_outputs * W, "contribution row shorter than outputs × (features + 1)");
  LORVANE_ENSURE(linear.weights.size() / std::max<std::size_t>(n_outputs, 1) >= F && linear.bias.size() >= n_outputs,
                 "linear model shorter than the model's features and outputs");
  LORVANE_ENSURE(row < data.n_rows() && margins.size() >= (row + 1) * n_outputs, "row outside the margins");
  LORVANE_ENSURE(data.n_cols() == F, "matrix width differs from the model's features");

  auto assign = [&](std::size_t feature, float x) {
    for (std::size_t o = 0; o < n_outputs; ++o) out[o * W + feature] = linear.weights[feature * n_outputs + o] * x;
  };
  if (const data::DenseStorage* dense = data.dense()) {
    const float* cells = dense->values.data() + row * F;
    for (std::size_t f = 0; f < F; ++f) {
      if (!data.is_missing(cells[f])) assign(f, cells[f]);
    }
  } else {
    // `DMatrix::get` takes a column's first entry in the row: walking the
    // entries backwards lets the first one decide.
    const data::CsrStorage& csr = *data.csr();
    for (std::size_t e = csr.indptr[row + 1]; e-- > csr.indptr[row];) {
      const std::size_t f = csr.indices[e];
      if (f >= F) continue;
      if (data.is_missing(csr.values[e])) {
        for (std::size_t o = 0; o < n_outputs; ++o) out[o * W + f] = 0.0f;
      } else {
        assign(f, csr.values[e]);
      }
    }
  }
  for (std::size_t o = 0; o < n_outputs; ++o) out[o * W + F] = margins[row * n_outputs + o] + linear.bias[o];
}

ShapValues predict_contribs(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations) {
  const AttributionSetup setup = attribution_prologue(model, data, iterations, Attribution::Contributions);
  const ShapForest forest = shap_forest(model, setup.trees, setup.n_outputs);
  const RuleLanes rule(quadrature_rule());
  shap::check_split_features(forest, setup.n_features);

  ShapValues result;
  result.n_rows = setup.n_rows;
  result.n_outputs = setup.n_outputs;
  result.row_width = setup.row_width;
  result.values.assign(setup.result_size, 0.0f);
  const ContribJob job{model, data, setup, forest, rule, result.values};
  parallel::for_chunks(setup.n_rows, rows_per_task(setup.n_rows), true,
                       [&](std::size_t, std::size_t begin, std::size_t end) { contribution_task(job, begin, end); });
  return result;
}

}  // namespace lorvane::model
