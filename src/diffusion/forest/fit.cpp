// Fitting a generative forest: describe and encode the table, draw the noise
// of every training copy once, then train the level ensembles in parallel.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "diffusion/forest/model.h"
#include "diffusion/forest/random.h"
#include "diffusion/training_set.h"
#include "error.h"
#include "parallel.h"
#include "text.h"
#include "training/api.h"

namespace lorvane::diffusion::forest {

namespace {

// Fills a vector of `len` copies of `value`. Both ways the allocation can fail, no memory or a
// length past what a vector can hold, fall out of the empty handlers to the one throw, so the
// caller sees an invalid-parameter error naming `key`.
template <class T>
std::vector<T> try_vector(std::size_t len, T value, std::string_view key) {
  try {
    return std::vector<T>(len, value);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw LorvaneError::invalid_parameter(key, format("{} values do not fit in memory", len));
}

// What one fit shares, read-only, with every work item.
struct Shared {
  // A reference, not a copy: the caller's params must outlive all the work items.
  const ForestParams& params;
  std::size_t width;                             // W
  std::vector<double> encoded;                   // E: kept rows × W, scaled, NaN where missing
  std::vector<double> noise;                     // Z: copies × kept rows × W
  std::vector<std::vector<std::size_t>> rows_of;  // kept row indices per class, ascending
};

// One ensemble to train: a class, a noise level and, when the table has missing cells, a single
// encoded column. An empty `column` means one ensemble that predicts all W columns together.
struct WorkItem {
  std::size_t c;
  std::size_t level;
  std::optional<std::size_t> column;  // the encoded column of a per-output item
};

// Trains one ensemble on noised copies of one class's rows. It reads only from `shared` and builds
// its own feature and target buffers, so several items can run at once.
model::BoostedModel fit_item(const Shared& shared, const WorkItem& item, const Cancellation& cancel) {
  const std::size_t width = shared.width;
  // The division relies on `fit_model` having refused a table of width 0.
  const std::size_t n_kept = shared.encoded.size() / width;
  const std::size_t copies = shared.params.duplicate_k;
  const double t = shared.params.n_t.time(item.level);
  // Flow mixes on a straight line, x = t·e + (1 − t)·z, so t = 0.001 is almost pure noise and t =
  // 1 is the data. Diffusion replaces both weights with those of its schedule, where a small t is
  // close to the data instead.
  double a = t;
  double s = 1.0 - t;
  const bool diffusion = shared.params.method.is_diffusion();
  if (diffusion) {
    const Schedule at = schedule_at(shared.params.method, t);
    a = at.signal;
    s = at.noise;
  }
  const std::vector<std::size_t>& rows = shared.rows_of[item.c];
  const std::size_t outputs = item.column ? 1 : width;
  std::size_t kept = rows.size();
  // Rows whose target column is missing are left out, so they are counted first and the buffers
  // get their exact size.
  if (item.column) {
    kept = 0;
    for (const std::size_t j : rows) kept += std::isnan(shared.encoded[j * width + *item.column]) ? 0 : 1;
  }
  if (kept == 0) {
    if (item.column) {
      throw LorvaneError::invalid_data(
          "data", format("class {} has no observed value in encoded column {}", item.c, *item.column));
    }
    throw LorvaneError::invalid_data("data", format("class {} has no rows", item.c));
  }
  // Cannot overflow: `kept` is at most the number of kept rows, and `fit_model` has checked kept
  // rows × copies × width.
  const std::size_t n = kept * copies;
  std::vector<float> features = try_vector(n * width, 0.0F, "duplicate_k");
  std::vector<float> targets = try_vector(n * outputs, 0.0F, "duplicate_k");
  std::size_t m = 0;
  for (std::size_t r = 0; r < copies; ++r) {
    for (const std::size_t j : rows) {
      const double* e = shared.encoded.data() + j * width;
      // This must skip just the rows that the count above left out, otherwise `m` would not end at
      // `n`.
      if (item.column && std::isnan(e[*item.column])) continue;
      // Noise is looked up by copy and kept row, not by `m`, so a row gets the same draw at every
      // level and for every column. With 5 kept rows, copy 1 of row 2 uses noise row 1·5 + 2 = 7.
      const double* z = shared.noise.data() + (r * n_kept + j) * width;
      float* x = features.data() + m * width;
      // A missing cell stays NaN through the sum, so it reaches the features as missing.
      for (std::size_t d = 0; d < width; ++d) x[d] = static_cast<float>(a * e[d] + s * z[d]);
      float* y = targets.data() + m * outputs;
      for (std::size_t d = 0; d < outputs; ++d) {
        const std::size_t column = item.column ? *item.column : d;
        // Diffusion learns the noise itself; flow learns e − z, the derivative of its mix with
        // respect to t.
        y[d] = static_cast<float>(diffusion ? z[column] : e[column] - z[column]);
      }
      ++m;
    }
  }
  const data::DMatrix matrix =
      data::DMatrix::from_dense_vec(std::move(features), n, width).with_label_matrix(targets, outputs);
  return training::Trainer{.params = shared.params.training,
                           .dtrain = matrix,
                           .num_boost_round = static_cast<std::size_t>(shared.params.num_boost_round)}
      .cancel_on(cancel)
      .train()
      .model;
}

// The ensembles of `items` in list order; items run in parallel, each isolated
// so that a thread waiting inside one item's training never picks up another
// item (which would hold a second level set in memory on the same stack).
std::vector<model::BoostedModel> fit_level_models(const Shared& shared, std::span<const WorkItem> items,
                                                  const Cancellation& cancel) {
  // Each item writes only its own slot, so the results need no lock and keep the list order
  // whatever order the items finish in.
  std::vector<std::optional<model::BoostedModel>> results(items.size());
  std::atomic<bool> stop{false};
  std::mutex slot_mutex;
  std::exception_ptr first_error;
  parallel::for_each_index(items.size(), 1, true, [&](std::size_t k) {
    // The flag only saves work: items that start after a failure return at once, while those
    // already running go on. Relaxed order is enough because the error itself is guarded by the
    // mutex.
    if (stop.load(std::memory_order_relaxed)) return;
    try {
      cancel.check();
      parallel::isolated([&] { results[k].emplace(fit_item(shared, items[k], cancel)); });
    } catch (...) {
      // A blocking lock: every failure is recorded or finds one recorded already.
      const std::lock_guard<std::mutex> lock(slot_mutex);
      // The first failure to take the lock wins, which need not be the one with the lowest index.
      if (!first_error) first_error = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
  });
  // Must come before the loop below, since after a failure some slots are empty.
  if (first_error) std::rethrow_exception(first_error);
  std::vector<model::BoostedModel> models;
  models.reserve(items.size());
  for (std::optional<model::BoostedModel>& result : results) {
    LORVANE_ENSURE(result.has_value(), "a level ensemble was skipped without an error");
    models.push_back(std::move(*result));
  }
  return models;
}

// Runs the steps in a fixed order, each needing the one before: drop empty rows, describe and
// encode the columns, scale them, group rows by class, draw the noise, then train.
ForestModel fit_model(const ForestParams& params, const data::DMatrix& data, const Cancellation& cancel) {
  params.validate();
  refuse_metadata(data);
  const std::size_t n_cols = data.n_cols();
  std::vector<ColumnKind> kinds(n_cols, ColumnKind::Continuous);
  if (params.column_kinds) {
    if (params.column_kinds->size() != n_cols)
      throw LorvaneError::dimension_mismatch("column_kinds", n_cols, params.column_kinds->size());
    kinds = *params.column_kinds;
  }

  const std::vector<float> cells = dense_features(data);
  std::vector<std::size_t> kept_rows;
  // Rows with no observed cell are dropped. From here on `j` counts kept rows, and `kept_rows[j]`
  // leads back to the row of the input.
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    const float* row = cells.data() + r * n_cols;
    if (std::any_of(row, row + n_cols, [](float v) { return !std::isnan(v); })) kept_rows.push_back(r);
  }
  if (kept_rows.empty()) throw LorvaneError::invalid_data("data", "every row is entirely missing");
  const std::size_t n_kept = kept_rows.size();

  std::vector<double> raw;
  raw.reserve(n_kept * n_cols);
  for (const std::size_t r : kept_rows)
    for (std::size_t c = 0; c < n_cols; ++c) raw.push_back(static_cast<double>(cells[r * n_cols + c]));
  ForestModel fitted;
  fitted.columns = describe_columns(raw, n_cols, kinds);
  const std::size_t width = fitted.encoded_width();
  if (width == 0)
    throw LorvaneError::invalid_data("data", "every column is a single-category categorical: nothing to model");

  Shared shared{params, width, {}, {}, {}};
  std::size_t cells_e = 0;
  if (__builtin_mul_overflow(n_kept, width, &cells_e))
    throw LorvaneError::invalid_parameter("data", format("{} values do not fit in memory", SIZE_MAX));
  shared.encoded = try_vector(cells_e, 0.0, "data");
  for (std::size_t j = 0; j < n_kept; ++j) {
    encode_row(fitted.columns, std::span<const double>(raw.data() + j * n_cols, n_cols),
               std::span<double>(shared.encoded.data() + j * width, width));
  }
  raw = {};

  fitted.scales.resize(width);
  for (std::size_t d = 0; d < width; ++d) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n_kept; ++j) {
      const double v = shared.encoded[j * width + d];
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double range = hi - lo;
    // A constant column has range 0 and gets 1 instead, because `ForestModel::validate` demands a
    // positive range. Values 2 to 6 give {2, 4}; values all equal to 3 give {3, 1}.
    fitted.scales[d] = Scale{lo, range > 0.0 ? range : 1.0};
  }
  bool any_missing = false;
  for (std::size_t j = 0; j < n_kept; ++j) {
    for (std::size_t d = 0; d < width; ++d) {
      double& v = shared.encoded[j * width + d];
      any_missing = any_missing || std::isnan(v);
      v = fitted.scales[d].to_model(v);
    }
  }
  // One missing cell anywhere switches the whole model to an ensemble per encoded column, so that
  // a row is left out only where its own target is missing.
  fitted.per_output = any_missing;

  // Classes: distinct labels by value (-0.0 equals 0.0), in ascending order.
  std::vector<std::size_t> row_class(n_kept, 0);
  // Without labels, all kept rows stay in class 0 and both `classes` and `class_probs` stay empty.
  if (data.labels()) {
    const std::vector<float>& labels = *data.labels();
    std::vector<double> values(n_kept);
    for (std::size_t j = 0; j < n_kept; ++j) values[j] = static_cast<double>(labels[kept_rows[j]]);
    std::vector<double> sorted = values;
    sort_total_order(sorted);
    for (const double v : sorted)
      if (fitted.classes.empty() || !(fitted.classes.back() == v)) fitted.classes.push_back(v);
    std::vector<std::size_t> counts(fitted.classes.size(), 0);
    for (std::size_t j = 0; j < n_kept; ++j) {
      // The search compares with `<`, which treats -0.0 and 0.0 as equal, so either label finds
      // the merged entry.
      row_class[j] = static_cast<std::size_t>(
          std::lower_bound(fitted.classes.begin(), fitted.classes.end(), values[j]) - fitted.classes.begin());
      ++counts[row_class[j]];
    }
    // Shares are taken over kept rows only: labels 1, 1, 2, 1 give classes {1, 2} with
    // probabilities 0.75 and 0.25.
    for (const std::size_t count : counts)
      fitted.class_probs.push_back(static_cast<double>(count) / static_cast<double>(n_kept));
  }
  shared.rows_of.resize(fitted.class_count());
  for (std::size_t j = 0; j < n_kept; ++j) shared.rows_of[row_class[j]].push_back(j);

  std::size_t noise_cells = 0;
  // The second product is tried only if the first one fits. The last test catches a count that the
  // cast to `size_t` would have cut short.
  if (__builtin_mul_overflow(n_kept, static_cast<std::size_t>(params.duplicate_k), &noise_cells) ||
      __builtin_mul_overflow(noise_cells, width, &noise_cells) || params.duplicate_k > SIZE_MAX) {
    throw LorvaneError::invalid_parameter("duplicate_k", "the training set size overflows usize");
  }
  shared.noise = try_vector(noise_cells, 0.0, "duplicate_k");
  // All noise comes from one stream, drawn in order on one thread before any training starts, so
  // it depends on the seed and not on the thread count. Changing the fill order changes the fit
  // for a given seed.
  Rng rng = sequential_stream(params.seed, kFitNoiseTag);
  SpareNormal spare;
  for (double& z : shared.noise) z = spare.draw(rng);

  std::vector<WorkItem> items;
  const std::size_t heads = fitted.per_output ? width : 1;
  for (std::size_t c = 0; c < fitted.class_count(); ++c) {
    for (std::size_t i = 0; i < params.n_t.count; ++i) {
      // Items run by class, then level, then column, and the models keep that order: the index is
      // (c · levels + i) · heads + d. With 50 levels and 4 heads, class 1, level 2, column 3 is at
      // 211. `validate` checks the number of models, so a changed order could pass it.
      for (std::size_t d = 0; d < heads; ++d)
        items.push_back(WorkItem{c, i, fitted.per_output ? std::optional<std::size_t>(d) : std::nullopt});
    }
  }
  fitted.models = fit_level_models(shared, items, cancel);
  fitted.method = params.method;
  fitted.n_t = params.n_t;
  // Needs `method` and `n_t` in place, as it checks the number of models against the levels.
  fitted.validate();
  return fitted;
}

}  // namespace

ForestModel ForestModel::fit(const ForestParams& params, const data::DMatrix& data, const Cancellation& cancel) {
  // The whole fit (its encoding, its level ensembles, trained side by side)
  // runs in the pool that `nthread` asks for; with 1, on this thread alone.
  return parallel::with_threads(static_cast<int>(params.training.nthread),
                                [&] { return fit_model(params, data, cancel); });
}

}  // namespace lorvane::diffusion::forest
