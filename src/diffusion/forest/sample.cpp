/*
 * Produces table rows by integrating the reverse process in the encoded space and decoding the end
 * state. The entry points reduce their input to one class index per output row and hand it to a
 * `Sampler`, which groups the rows by class, starts from seeded normals and runs the reverse SDE
 * or the flow. The state stays in output-row order throughout; rows are gathered by class just for
 * the ensemble calls and scattered back afterwards. Noise is looked up by key, row and counter, so
 * the grouping has no effect on what a row draws. Imputation keeps one sampler for all completions
 * and reseeds it before each run.
 */
#include "diffusion/forest/sample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "diffusion/forest/random.h"
#include "diffusion/process.h"
#include "diffusion/training_set.h"
#include "error.h"
#include "model/predict.h"
#include "text.h"

namespace lorvane::diffusion::forest {

namespace {

// The largest finite 32-bit float, as a double; `predict` tests against it before narrowing the
// state.
constexpr double kFloatMax = 3.4028234663852886e38;

[[noreturn]] void diverged() { throw LorvaneError::invalid_parameter("n_t", "sampling diverged to non-finite values"); }

// Rejects NaN as well as infinities, unlike the test in `predict`, which lets NaN through.
void check_finite(std::span<const double> values) {
  for (const double x : values)
    if (!std::isfinite(x)) diverged();
}

// An allocation that fails and a length beyond what a vector can hold are reported as the same
// parameter error.
std::vector<double> try_states(std::size_t len) {
  try {
    return std::vector<double>(len, 0.0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw LorvaneError::invalid_parameter("n_rows", format("{} values do not fit in memory", len));
}

// Without the check a wrapped product would pass as a small size: with a 64-bit size_t, 2^33 rows
// by 2^31 columns multiplies to 0.
std::size_t product_or(std::size_t a, std::size_t b, std::string_view key, std::string_view message) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw LorvaneError::invalid_parameter(key, std::string(message));
  return out;
}

// The output rows of one class and their refilled input matrix.
struct ClassBatch {
  std::size_t c;
  // Matrix row j belongs to output row rows[j]; the numbers ascend.
  std::vector<std::size_t> rows;
  data::DMatrix matrix;
};

// Holds the model by reference, so the model must outlive the sampler. `predict` overwrites the
// batch matrices, so one sampler must not be used by two threads at once. States are row-major, n_
// rows of width_ values.
class Sampler {
 public:
  Sampler(const ForestModel& model, std::span<const std::size_t> classes, std::uint64_t seed,
          const Cancellation& cancel)
      : model_(model), width_(model.encoded_width()), n_(classes.size()), seed_(seed), cancel_(cancel) {
    std::vector<std::vector<std::size_t>> grouped(model.class_count());
    // Each class index must be below class_count(), since it is used here unchecked. Classes {1,
    // 0, 1} give the groups {1} for class 0 and {0, 2} for class 1.
    for (std::size_t r = 0; r < classes.size(); ++r) grouped[classes[r]].push_back(r);
    for (std::size_t c = 0; c < grouped.size(); ++c) {
      // A class without rows gets no batch, so its ensembles are not evaluated at all.
      if (grouped[c].empty()) continue;
      const std::size_t cells = product_or(grouped[c].size(), width_, "n_rows", "the synthetic table overflows usize");
      std::vector<float> zeros;
      try {
        zeros.assign(cells, 0.0F);
      } catch (const std::bad_alloc&) {
        throw LorvaneError::invalid_parameter("n_rows", format("{} values do not fit in memory", cells));
      }
      // Taken before the move below, because a braced list is evaluated left to right and
      // `grouped[c]` is already moved from when the matrix is built.
      const std::size_t count = grouped[c].size();
      batches_.push_back(
          ClassBatch{c, std::move(grouped[c]), data::DMatrix::from_dense_vec(std::move(zeros), count, width_)});
    }
  }

  // Enough to start an independent run: the stream keys are derived from `seed_` at each use,
  // while the batches hold no random state.
  void reseed(std::uint64_t seed) { seed_ = seed; }
  std::size_t width() const { return width_; }

  double normal(std::uint64_t tag, std::size_t row, std::uint64_t counter) const {
    return counter_normal(stream_key(seed_, tag), row, counter);
  }

  // The starting noise. Cell (r, d) depends on the seed, r and d alone, so a row starts from the
  // same point whatever its class or the total number of rows.
  std::vector<double> prior() const {
    std::vector<double> x = try_states(product_or(n_, width_, "n_rows", "the synthetic table overflows usize"));
    const std::uint64_t key = stream_key(seed_, kPriorTag);
    for (std::size_t r = 0; r < n_; ++r)
      for (std::size_t d = 0; d < width_; ++d) x[r * width_ + d] = counter_normal(key, r, d);
    return x;
  }

  // The level ensembles' outputs (noise or velocity) for every row.
  std::vector<double> predict(std::span<const double> x, std::size_t level) {
    // Starts at zero so that columns a joint ensemble gives no output for read as 0.
    std::vector<double> out(x.size(), 0.0);
    const std::size_t heads = model_.heads();
    for (ClassBatch& batch : batches_) {
      const std::span<float> cells = batch.matrix.mutable_values();
      for (std::size_t j = 0; j < batch.rows.size(); ++j) {
        const double* from = x.data() + batch.rows[j] * width_;
        for (std::size_t d = 0; d < width_; ++d) {
          // Both comparisons are false for NaN, so just infinities and values too large for a
          // float stop the run here.
          if (std::isinf(from[d]) || std::abs(from[d]) > kFloatMax) diverged();
          cells[j * width_ + d] = static_cast<float>(from[d]);  // NaN acts as missing
        }
      }
      // With `per_output` this makes W passes over the same matrix, each filling one column; a
      // joint model needs a single pass that fills the row.
      for (std::size_t d = 0; d < heads; ++d) {
        cancel_.check();
        const model::Margins margins = model::predict_margin(model_.level_model(batch.c, level, d), batch.matrix,
                                                             model::Iterations::default_range());
        for (std::size_t j = 0; j < batch.rows.size(); ++j) {
          double* to = out.data() + batch.rows[j] * width_;
          if (model_.per_output) {
            to[d] = static_cast<double>(margins.values[j * margins.n_outputs]);
          } else {
            // The bound keeps an ensemble with more than W outputs from writing into the next
            // row's slots.
            const std::size_t outputs = std::min(margins.n_outputs, width_);
            for (std::size_t e = 0; e < outputs; ++e)
              to[e] = static_cast<double>(margins.values[j * margins.n_outputs + e]);
          }
        }
      }
    }
    return out;
  }

  // The score at level i; known cells are first replaced by a noised copy.
  std::vector<double> score(std::vector<double>& x, std::span<const double> known, std::size_t level,
                            std::uint64_t counter) {
    const double t = model_.n_t.time(level);
    const Schedule at = schedule_at(model_.method, t);
    // Observed cells are brought to the noise level of this step, so the ensemble sees them as
    // noisy as the cells being filled. NaN in `known` marks a cell to fill, and such cells keep
    // their current state.
    if (!known.empty()) {
      const std::size_t rows = std::min(known.size(), x.size()) / width_;
      const std::uint64_t key = stream_key(seed_, kKnownTag);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t d = 0; d < width_; ++d) {
          const double k = known[r * width_ + d];
          // Each counter owns a run of width_ draws: with width 3, counter 2 uses numbers 6, 7 and
          // 8, so no two steps share noise.
          if (!std::isnan(k))
            x[r * width_ + d] = at.signal * k + at.noise * counter_normal(key, r, counter * width_ + d);
        }
      }
    }
    std::vector<double> s = predict(x, level);
    // The ensembles predict the noise, and the score of a Gaussian is minus that noise over its
    // standard deviation. The levels start at t = 0.001 because the noise at t = 0 is zero and
    // could not be divided by.
    for (double& v : s) v = -v / at.noise;
    return s;
  }

  // Walks from the noisiest level down to level 0, then removes the noise left there. An empty
  // `known` means unconditional sampling; `resample` and `block` go straight to `walk_reverse`.
  std::vector<double> reverse_sde(std::span<const double> known, std::uint64_t resample, std::size_t block) {
    std::vector<double> x = prior();
    const NoiseLevels& levels = model_.n_t;
    const auto step = [&](std::size_t level, std::uint64_t counter) {
      const std::vector<double> s = score(x, known, level, counter);
      // Positive although time runs backwards, which is why the update below subtracts the drift.
      // With 50 levels it is 0.999 / 49, about 0.0204. The walk passes no level below 1, so level
      // - 1 exists.
      const double dt = levels.time(level) - levels.time(level - 1);
      const double beta = schedule_at(model_.method, levels.time(level)).beta;
      const double f = -0.5 * beta;
      const double g2 = beta;
      const double spread = std::sqrt(dt * g2);
      const std::uint64_t key = stream_key(seed_, kStepTag);
      for (std::size_t k = 0; k < x.size(); ++k) {
        const std::size_t r = k / width_;
        const std::size_t d = k % width_;
        // With f = -beta/2 and g2 = beta this is x + (beta/2 · x + beta · score) · dt plus a
        // normal of variance beta · dt.
        x[k] = x[k] - (f * x[k] - g2 * s[k]) * dt + counter_normal(key, r, counter * width_ + d) * spread;
      }
      // Must come before the next prediction, where a NaN would be taken for a missing value and
      // go unnoticed.
      check_finite(x);
    };
    // Adds noise back over a whole block in one forward step of length `span`, using the rate at
    // the given level. The step that follows has the same counter, so the separate tag is what
    // keeps their draws apart. Known cells need no special care, since the next `score` call
    // overwrites them.
    const auto jump_back = [&](std::size_t level, double span, std::uint64_t counter) {
      const double beta = schedule_at(model_.method, levels.time(level)).beta;
      const double f = -0.5 * beta;
      const double spread = std::sqrt(beta * span);
      const std::uint64_t key = stream_key(seed_, kJumpTag);
      for (std::size_t k = 0; k < x.size(); ++k) {
        const std::size_t r = k / width_;
        const std::size_t d = k % width_;
        x[k] = x[k] + f * x[k] * span + counter_normal(key, r, counter * width_ + d) * spread;
      }
    };
    const std::uint64_t counter = walk_reverse(levels, resample, block, step, jump_back);
    const double sigma0 = schedule_at(model_.method, levels.time(0)).noise;
    // Uses the counter after the last step, so the known cells get fresh noise at level 0 too.
    const std::vector<double> s = score(x, known, 0, counter);
    // Since the score is -noise / sigma0, this subtracts sigma0 times the predicted noise.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = x[k] + sigma0 * sigma0 * s[k];
    if (!known.empty()) {
      const std::size_t cells = std::min(known.size(), x.size());
      // Puts the observed cells back without noise, so the decoder receives their exact encoding.
      for (std::size_t k = 0; k < cells; ++k)
        if (!std::isnan(known[k])) x[k] = known[k];
    }
    check_finite(x);
    return x;
  }

  // Euler steps from noise at t = 0 to data at t = 1. With 50 levels there are 49 steps of 1/49,
  // and the ensemble of the last level is not evaluated.
  std::vector<double> flow() {
    std::vector<double> x = prior();
    const double h = 1.0 / static_cast<double>(model_.n_t.count - 1);
    for (std::size_t i = 0; i + 1 < model_.n_t.count; ++i) {
      const std::vector<double> v = predict(x, i);
      for (std::size_t k = 0; k < x.size(); ++k) x[k] = x[k] + h * v[k];
      check_finite(x);
    }
    return x;
  }

 private:
  const ForestModel& model_;
  std::size_t width_;
  std::size_t n_;
  std::uint64_t seed_;
  Cancellation cancel_;
  // Ascending by class; together their `rows` name each output row once.
  std::vector<ClassBatch> batches_;
};

}  // namespace

// Indices must be valid for the model. Output row r belongs to classes[r]. The output buffer is
// allocated before any prediction, so a size that cannot fit fails early.
Synthetic sample_classes(const ForestModel& model, std::span<const std::size_t> classes, std::uint64_t seed,
                         const Cancellation& cancel) {
  const std::size_t n = classes.size();
  const std::size_t n_cols = model.columns.size();
  const std::size_t cells = product_or(n, n_cols, "n_rows", "the synthetic table overflows usize");
  Synthetic result;
  try {
    result.rows.assign(cells, 0.0F);
  } catch (const std::bad_alloc&) {
    throw LorvaneError::invalid_parameter("n_rows", format("{} values do not fit in memory", cells));
  }
  result.n_rows = n;
  result.n_columns = n_cols;
  Sampler sampler(model, classes, seed, cancel);
  // A block of n_t steps cannot complete in a walk of n_t - 1, and with `resample` 1 there would
  // be no jump back in any case.
  const std::vector<double> x =
      model.method.is_diffusion() ? sampler.reverse_sde({}, 1, model.n_t.count) : sampler.flow();
  model.decode_rows(x, result.rows);
  if (!model.classes.empty()) {
    std::vector<float> labels(n);
    for (std::size_t r = 0; r < n; ++r) labels[r] = static_cast<float>(model.classes[classes[r]]);
    result.labels = std::move(labels);
  }
  return result;
}

Synthetic sample(const ForestModel& model, std::uint64_t n_rows, std::uint64_t seed, const Cancellation& cancel) {
  if (n_rows == 0) throw LorvaneError::invalid_parameter("n_rows", "must be at least 1");
  if (n_rows > SIZE_MAX / sizeof(std::size_t))
    throw LorvaneError::invalid_parameter("n_rows", format("{} values do not fit in memory", n_rows));
  std::vector<std::size_t> classes;
  try {
    classes.assign(static_cast<std::size_t>(n_rows), 0);
  } catch (const std::bad_alloc&) {
    throw LorvaneError::invalid_parameter("n_rows", format("{} values do not fit in memory", n_rows));
  }
  if (!model.classes.empty()) {
    const std::uint64_t key = stream_key(seed, kClassTag);
    const std::size_t last = model.classes.size() - 1;
    for (std::size_t r = 0; r < classes.size(); ++r) {
      const double u = unit_closed_open(mix64(key + (static_cast<std::uint64_t>(r) + 1) * kGamma));
      double running = 0.0;
      std::size_t c = 0;
      // Picks the first class whose cumulative share exceeds u. For shares {0.2, 0.5, 0.3}, u =
      // 0.6 stops at 0.7 and gives class 1, while u = 0.9 runs through to class 2. The last share
      // is not added, so shares that sum to slightly under 1 still give a valid index.
      for (; c < last; ++c) {
        running += model.class_probs[c];
        if (running > u) break;
      }
      classes[r] = c;
    }
  }
  return sample_classes(model, classes, seed, cancel);
}

std::vector<std::size_t> class_indices(const ForestModel& model, std::span<const float> labels) {
  if (model.classes.empty())
    throw LorvaneError::incompatible_model("labels", "the model was fitted without class labels");
  std::vector<std::size_t> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double label = static_cast<double>(labels[i]);
    // By value: -0.0 finds the class 0.0 and the other way round.
    const auto at = std::lower_bound(model.classes.begin(), model.classes.end(), label);
    // Written as a negated equality so that a NaN label, which equals nothing, is refused too.
    if (at == model.classes.end() || !(*at == label))
      throw LorvaneError::invalid_data("labels", format("label {} was not a training class", label));
    out[i] = static_cast<std::size_t>(at - model.classes.begin());
  }
  return out;
}

Synthetic sample_for_labels(const ForestModel& model, std::span<const float> labels, std::uint64_t seed,
                            const Cancellation& cancel) {
  if (labels.empty()) throw LorvaneError::invalid_parameter("labels", "must be at least 1");
  return sample_classes(model, class_indices(model, labels), seed, cancel);
}

// Encodes the observed cells once, then runs one full reverse walk per completion over the same
// `known` matrix.
Imputed impute(const ForestModel& model, const data::DMatrix& data, std::uint64_t n_imputations,
               std::optional<Repaint> repaint, std::uint64_t seed, const Cancellation& cancel) {
  if (!model.method.is_diffusion()) {
    throw LorvaneError::incompatible_model(
        "impute", "imputation needs ForestMethod::Diffusion (flow matching cannot condition on the observed entries)");
  }
  if (n_imputations == 0) throw LorvaneError::invalid_parameter("n_imputations", "must be at least 1");
  std::size_t block = model.n_t.count;
  std::uint64_t resample = 1;
  if (repaint) {
    const double jump = repaint->jump;
    // The negated form also refuses NaN.
    if (!(jump > 0.0 && jump <= 1.0))
      throw LorvaneError::invalid_parameter("repaint.jump", format("must be in (0, 1], got {}", jump));
    // A jump of 0.25 with 50 levels gives ceil(12.5) = 13 steps; the 49 steps then split into
    // three full blocks and a tail of 10 that runs once.
    block = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(jump * static_cast<double>(model.n_t.count))));
    // Zero acts like 1, because the walk jumps back only while repeats + 1 < resample.
    resample = repaint->resample;
  }
  const std::size_t n_cols = model.columns.size();
  if (data.n_cols() != n_cols) throw LorvaneError::dimension_mismatch("imputation column count", n_cols, data.n_cols());
  refuse_metadata(data);
  const std::size_t rows = data.n_rows();
  // Class 0 is the one group of a model without classes.
  std::vector<std::size_t> classes(rows, 0);
  if (!model.classes.empty()) {
    if (!data.labels()) {
      throw LorvaneError::invalid_data("labels",
                                       "a class-conditional model imputes rows of known class: attach labels");
    }
    classes = class_indices(model, *data.labels());
  }
  const std::vector<float> cells = dense_features(data);
  const std::size_t width = model.encoded_width();
  std::size_t known_cells = 0;
  if (__builtin_mul_overflow(rows, width, &known_cells))
    throw LorvaneError::invalid_parameter("data", format("{} values do not fit in memory", SIZE_MAX));
  std::vector<double> known;
  try {
    known.assign(known_cells, 0.0);
  } catch (const std::bad_alloc&) {
    throw LorvaneError::invalid_parameter("data", format("{} values do not fit in memory", known_cells));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row(cells.data() + r * n_cols, n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) {
      const Column& column = model.columns[c];
      const double value = static_cast<double>(row[c]);
      // Missing cells pass, as they are the ones to fill. An unseen category is refused because
      // the dummies stand for the training categories alone.
      if (column.kind != ColumnKind::Categorical || std::isnan(value)) continue;
      // By value: an observed -0.0 is the category 0.0.
      if (!std::binary_search(column.categories.begin(), column.categories.end(), value)) {
        throw LorvaneError::invalid_data("data",
                                         format("column {} has category {}, unseen in training", c, value));
      }
    }
    const std::span<double> out(known.data() + r * width, width);
    encode_row(model.columns, row, out);
    // Scaling leaves NaN as NaN, the mark `score` relies on. With min 10 and range 20, the value
    // 15 becomes -0.5.
    for (std::size_t d = 0; d < width; ++d) out[d] = model.scales[d].to_model(out[d]);
  }
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n_imputations), rows, &total) ||
      __builtin_mul_overflow(total, n_cols, &total) || n_imputations > SIZE_MAX) {
    throw LorvaneError::invalid_parameter("n_imputations", "the imputed table overflows usize");
  }
  Imputed result;
  result.values = process::try_filled(total);
  result.n_imputations = static_cast<std::size_t>(n_imputations);
  result.rows = rows;
  result.columns = n_cols;
  Sampler sampler(model, classes, seed, cancel);
  for (std::size_t k = 0; k < result.n_imputations; ++k) {
    // The seed of completion k depends on `seed` and k alone, so asking for more completions
    // leaves the earlier ones unchanged.
    sampler.reseed(mix64((seed ^ mix64(kGamma + k)) + kGamma));
    const std::vector<double> x = sampler.reverse_sde(known, resample, block);
    // Completion k fills its own slice of rows · n_cols values. Observed cells come back through
    // the decoder as well, not as copies from `data`.
    model.decode_rows(x, std::span<float>(result.values.data() + k * rows * n_cols, rows * n_cols));
  }
  return result;
}

}  // namespace lorvane::diffusion::forest
