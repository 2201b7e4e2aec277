/*
 * Puts normal-theory intervals around the predictions of a Boulevard model. fit validates the
 * model and data, settles the noise variance, and prepares either a ridge solver or a refit
 * smoother over the training rows' leaf kernel. Each query row's prediction is treated as a
 * weighted sum of training labels: weight_norms finds the squared length of those weights, and
 * intervals turns it, the noise variance and a normal quantile into a half-width. The calibrated
 * variant rescales these widths by their errors on holdout rows. The fitted object points at the
 * model, which must outlive it.
 */
#include "inference/boulevard.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "conformal/quantile.h"
#include "error.h"
#include "midpoint.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "objective/distributional/transcendental.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::inference {

namespace {

// Query rows solved together in one block. The exact path holds one double per training row and
// query, so 10,000 training rows take 10,000 * 32 * 8 bytes, about 2.6 MB, for each block under
// way.
constexpr std::size_t kQueryBlockRows = 32;

// The model's transformed predictions over its default iteration range.
std::vector<float> predictions(const model::BoostedModel& model, const data::DMatrix& rows) {
  model::Margins margins = model::predict_margin(model, rows, model::Iterations::default_range());
  model::transform_margins_in_place(model.objective, model.n_targets, margins.values, margins.n_outputs,
                                    model.max_delta_step);
  // The explicit move is needed: returning a member of a local object would otherwise copy the
  // vector.
  return std::move(margins.values);
}

void check_alpha(double alpha) {
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    throw LorvaneError::invalid_parameter("alpha", format("must be in (0, 1), got {}", alpha));
  }
}

}  // namespace

// The gate for every data set used here; `name` tells the user which one failed. Labels are asked
// for only where residuals are taken, so query rows pass without them.
void check_data(const model::BoostedModel& model, const data::DMatrix& rows, std::string_view name,
                bool labels_required) {
  if (rows.n_rows() == 0) throw LorvaneError::empty_dataset(name);
  if (rows.n_cols() != model.n_features) throw LorvaneError::dimension_mismatch(name, model.n_features, rows.n_cols());
  if (labels_required) {
    if (!rows.labels()) throw LorvaneError::invalid_data(name, "needs labels");
    if (rows.n_targets() != 1) throw LorvaneError::invalid_data(name, "needs one label column");
  }
  if (const auto& weights = rows.weights()) {
    // Weights that are all exactly 1 pass, as they change nothing; the negated equality also
    // catches NaN.
    if (std::any_of(weights->begin(), weights->end(), [](float w) { return !(w == 1.0f); })) {
      throw LorvaneError::invalid_data(
          name, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row");
    }
  }
  if (rows.base_margin()) {
    throw LorvaneError::invalid_data(name, "base margins are not supported by Boulevard inference");
  }
}

// Dereferences the labels and divides by their count, so check_data must first have confirmed
// labels and at least one row. Labels 3 and 5 with predictions 2.5 and 6 give (0.25 + 1) / 2 =
// 0.625.
double mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& rows) {
  const std::vector<float> predicted = predictions(model, rows);
  const std::vector<float>& labels = *rows.labels();
  const std::size_t n = std::min(predicted.size(), labels.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double residual = static_cast<double>(labels[i]) - static_cast<double>(predicted[i]);
    sum += residual * residual;
  }
  return sum / static_cast<double>(labels.size());
}

double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise) {
  const bool residuals = std::holds_alternative<NoiseVariance::Residuals>(noise.source);
  // The training rows are checked whatever the noise source, since fit builds the kernel from
  // them; their labels matter only when their own residuals supply the variance.
  check_data(model, train, "train", residuals);
  double variance = 0.0;
  if (const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source)) {
    check_data(model, *holdout->rows, "holdout", true);
    variance = mean_squared_residual(model, *holdout->rows);
  } else if (residuals) {
    variance = mean_squared_residual(model, train);
  } else {
    variance = std::get<NoiseVariance::Known>(noise.source).value;
  }
  // Also stops NaN, and a zero variance from a model that reproduces its labels exactly, which
  // would give intervals of no width.
  if (!(variance > 0.0 && variance < std::numeric_limits<double>::infinity())) {
    throw LorvaneError::invalid_parameter("noise",
                                          format("the noise variance must be finite and > 0, got {}", variance));
  }
  return variance;
}

// Squared length of the weights w = scale * a + u, given only the sum of a and its squared length.
// With an intercept from the labels, u is the constant that makes the n weights sum to 1;
// otherwise it is 0. For n = 4, scale 1, sum 0.8 and squared length 0.2, u is 0.05 and the norm is
// 0.01 + 0.08 + 0.2 = 0.29, before rounded_norm.
double assemble_norm(std::size_t n, double scale, double sum, double squared_norm, bool intercept_from_labels) {
  const double rows = static_cast<double>(n);
  const double u = intercept_from_labels ? (1.0 - scale * sum) / rows : 0.0;
  const double norm = rows * u * u + 2.0 * scale * u * sum + scale * scale * squared_norm;
  return rounded_norm(norm);
}

BoulevardInference BoulevardInference::fit(const model::BoostedModel& model, const data::DMatrix& train,
                                           const NoiseVariance& noise, KernelSolver solver, std::uint64_t seed) {
  if (!model.boulevard) {
    throw LorvaneError::incompatible_model("model", "not a Boulevard fit: train it with `booster = boulevard`");
  }
  if (model.num_trees() == 0) {
    throw LorvaneError::incompatible_model("model",
                                           "has no trees (trained for 0 rounds), so its leaf kernel has no rows");
  }
  const double variance = fit_noise(model, train, noise);
  const BoulevardInfo& info = *model.boulevard;
  // For a single tree per round, dropout 0.5 and learning rate 0.8 give lambda 0.4, hence ridge
  // 2.5 and scale 1.4 / 0.4 = 3.5.
  const double lambda = model.num_parallel_tree <= 1 ? (1.0 - info.dropout) * info.learning_rate
                                                     : static_cast<double>(model.num_parallel_tree) - 1.0;
  const double ridge = 1.0 / lambda;
  const double scale = (1.0 + lambda) / lambda;
  // Takes the leaves of all iterations, not the default range, because the kernel is built over
  // all of the model's trees; weight_norms asks for the same range so that the tree counts agree.
  const model::LeafIds leaves = model::predict_leaf(model, train, model::Iterations::all());
  const double shrinkage = info.reg_lambda / info.subsample;
  LeafKernel kernel(model.trees(), leaves.ids, train.n_rows(), shrinkage);
  // Exactly one of the two is filled. block_norms relies on this: it tests the smoother and
  // otherwise dereferences the solver.
  std::optional<RidgeSolver> factor;
  std::optional<RefitSmoother> refit_smoother;
  if (model.num_parallel_tree <= 1) {
    factor.emplace(RidgeSolver::build(kernel, ridge, solver, seed));
  } else {
    // The slots fit different partitions, so the smoother is not that of the
    // pooled kernel; it is replayed from the refit's own recursion.
    refit_smoother.emplace(kernel, model.num_parallel_tree, shrinkage);
  }
  // The kernel may be moved only now, after the solver or smoother has been built from it.
  BoulevardInference inference(std::move(kernel));
  inference.solver_ = std::move(factor);
  inference.refit_smoother_ = std::move(refit_smoother);
  inference.model_ = &model;
  inference.ridge_ = ridge;
  inference.scale_ = scale;
  inference.noise_variance_ = variance;
  // Stays null for the other noise sources, which is how the calibrated intervals know they cannot
  // be made.
  if (const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source)) inference.holdout_ = holdout->rows;
  inference.intercept_from_labels_ = info.intercept_from_labels;
  return inference;
}

// Returns one squared weight norm per query row, whose leaf ids start at b * t in `leaves`. On the
// solver paths, k is the query's kernel row against the training rows and a solves (K + ridge * I)
// a = k; only the sum and the squared length of a are needed afterwards.
std::vector<double> BoulevardInference::block_norms(std::span<const std::uint32_t> leaves, std::size_t rows) const {
  const std::size_t n = kernel_.n_rows();
  const std::size_t t = kernel_.n_trees();
  const double d = ridge_;
  std::vector<double> sums(rows, 0.0);
  std::vector<double> squares(rows, 0.0);
  if (refit_smoother_) {
    // The refit's smoother g_x already carries its scale: w_x = g_x + u_x·1.
    refit_smoother_->block(kernel_, leaves, rows, sums, squares);
    std::vector<double> norms(rows);
    for (std::size_t b = 0; b < rows; ++b) {
      norms[b] = assemble_norm(n, 1.0, sums[b], squares[b], intercept_from_labels_);
    }
    return norms;
  }
  if (const RidgeSolver::ExactFactor* exact = solver_->exact_factor()) {
    // One column per query: with 32 queries, training row 2 of query 5 sits at 2 * 32 + 5 = 69.
    // The forward and backward solves overwrite the buffer in that order, turning each k into its
    // a.
    std::vector<double> buffer(n * rows, 0.0);
    std::vector<double> row(n);
    for (std::size_t b = 0; b < rows; ++b) {
      // The scratch row is shared by the queries, so the previous one's entries must be cleared.
      std::fill(row.begin(), row.end(), 0.0);
      kernel_.add_query_row(leaves.subspan(b * t, t), row);
      for (std::size_t i = 0; i < n; ++i) buffer[i * rows + b] = row[i];
    }
    linalg::forward_solve(exact->factor, n, buffer, rows);
    linalg::backward_solve(exact->factor, n, buffer, rows);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t b = 0; b < rows; ++b) {
        const double a = buffer[i * rows + b];
        sums[b] += a;
        squares[b] += a * a;
      }
    }
  } else {
    const RidgeSolver::NystromFactor& nystrom = *solver_->nystrom_factor();
    const std::size_t r = nystrom.rank;
    // k and tx are kept through the solves, which overwrite z, because the closed forms below need
    // all three.
    std::vector<double> kernel_rows(rows * n, 0.0);
    std::vector<double> t_rows(rows * r, 0.0);
    std::vector<double> z(r * rows, 0.0);
    for (std::size_t b = 0; b < rows; ++b) {
      std::span<double> k(kernel_rows.data() + b * n, n);
      kernel_.add_query_row(leaves.subspan(b * t, t), k);
      double* tx = t_rows.data() + b * r;
      for (std::size_t i = 0; i < n; ++i) {
        // A training row with no kernel weight adds nothing to tx, so its r products are skipped.
        if (k[i] == 0.0) continue;
        const double* phi = nystrom.phi.data() + i * r;
        for (std::size_t a = 0; a < r; ++a) tx[a] += k[i] * phi[a];
      }
      for (std::size_t a = 0; a < r; ++a) z[a * rows + b] = tx[a];
    }
    linalg::forward_solve(nystrom.factor, r, z, rows);
    linalg::backward_solve(nystrom.factor, r, z, rows);
    std::vector<double> zx(r);
    for (std::size_t b = 0; b < rows; ++b) {
      for (std::size_t a = 0; a < r; ++a) zx[a] = z[a * rows + b];
      const double* k = kernel_rows.data() + b * n;
      const double* tx = t_rows.data() + b * r;
      double k_sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) k_sum += k[i];
      // Woodbury's identity with K = phi * phi^T gives a = (k - phi * zx) / d, so the sum of a
      // needs only the column sums of phi, not a itself.
      sums[b] = (k_sum - linalg::dot(nystrom.column_sums.data(), zx.data(), r)) / d;
      // The square of the same expression, shortened using phi^T * phi * zx = tx - d * zx. With
      // one row, phi = 1, d = 1 and k = 1: tx is 1, zx is 0.5, and the result is 1 - 0.5 - 0.25 =
      // 0.25, the square of a = 0.5.
      squares[b] = (linalg::dot(k, k, n) - linalg::dot(tx, zx.data(), r) - d * linalg::dot(zx.data(), zx.data(), r)) /
                   (d * d);
    }
  }
  std::vector<double> norms(rows);
  for (std::size_t b = 0; b < rows; ++b) {
    norms[b] = assemble_norm(n, scale_, sums[b], squares[b], intercept_from_labels_);
  }
  return norms;
}

std::vector<double> BoulevardInference::weight_norms(const data::DMatrix& rows) const {
  check_data(*model_, rows, "data", false);
  const model::LeafIds leaves = model::predict_leaf(*model_, rows, model::Iterations::all());
  const std::size_t t = kernel_.n_trees();
  LORVANE_ENSURE(leaves.n_trees == t, "query leaves of another tree count");
  const std::size_t block_rows = refit_smoother_ ? refit_smoother_->block_rows(kQueryBlockRows) : kQueryBlockRows;
  // Blocks are joined in the order returned, which must be row order, since intervals pairs
  // norms[i] with the prediction of row i.
  const std::vector<std::vector<double>> blocks =
      parallel::map_chunks(rows.n_rows(), block_rows, true, [&](std::size_t begin, std::size_t end) {
        return block_norms(std::span<const std::uint32_t>(leaves.ids).subspan(begin * t, (end - begin) * t),
                           end - begin);
      });
  std::vector<double> norms;
  norms.reserve(rows.n_rows());
  for (const std::vector<double>& block : blocks) norms.insert(norms.end(), block.begin(), block.end());
  return norms;
}

// The half-width is z * sqrt((norm + extra) * norm_factor * variance). At alpha 0.05, z is about
// 1.96, so norm 0.29 and variance 4 give about 2.11 with extra 0 and 4.45 with extra 1.
std::vector<Interval> BoulevardInference::intervals(const data::DMatrix& rows, double alpha, double norm_factor,
                                                    double extra) const {
  check_alpha(alpha);
  const double z = objective::distributional::norm_ppf(alpha * -0.5 + 1.0);
  const std::vector<double> norms = weight_norms(rows);
  // Runs after weight_norms, which has checked the rows against the model.
  const std::vector<float> predicted = predictions(*model_, rows);
  std::vector<Interval> out(norms.size());
  for (std::size_t i = 0; i < norms.size(); ++i) {
    const double p = static_cast<double>(predicted[i]);
    const double h = std::sqrt((norms[i] + extra) * (norm_factor * noise_variance_)) * z;
    out[i] = {p - h, p + h};
  }
  return out;
}

std::vector<Interval> BoulevardInference::confidence_intervals(const data::DMatrix& rows, double alpha) const {
  return intervals(rows, alpha, 1.0, 0.0);
}

std::vector<Interval> BoulevardInference::prediction_intervals(const data::DMatrix& rows, double alpha) const {
  // The extra 1 adds one full noise variance, for the scatter of a new label around the mean.
  return intervals(rows, alpha, 1.0, 1.0);
}

std::vector<Interval> BoulevardInference::reproduction_intervals(const data::DMatrix& rows, double alpha) const {
  // Doubles the variance, as for the difference of two independent fits, so the widths are sqrt(2)
  // times the confidence ones.
  return intervals(rows, alpha, 2.0, 0.0);
}

// Scores each holdout label by its distance from the interval's middle in half-widths, then
// stretches the new intervals by a quantile q of the scores. Label 7 in [2, 6] scores 3 / 2 = 1.5;
// with q = 1.5, [10, 14] becomes [9, 15].
std::vector<Interval> BoulevardInference::calibrated_prediction_intervals(const data::DMatrix& rows,
                                                                          double alpha) const {
  if (holdout_ == nullptr) {
    throw LorvaneError::invalid_parameter("noise", "calibrated intervals need `holdout` rows");
  }
  const std::vector<Interval> held = prediction_intervals(*holdout_, alpha);
  // fit_noise has already required labels on the holdout rows, so the dereference holds.
  const std::vector<float>& labels = *holdout_->labels();
  const std::size_t n = std::min(labels.size(), held.size());
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = held[i];
    const double half = (hi - lo) * 0.5;
    // The smallest normal double stands in for a half-width of zero, which would otherwise divide
    // by zero.
    const double floor = std::numeric_limits<double>::min();
    scores[i] = std::fabs(static_cast<double>(labels[i]) - midpoint(lo, hi)) / (half > floor ? half : floor);
  }
  const double q = conformal::conformal_quantile(scores, alpha);
  std::vector<Interval> out = prediction_intervals(rows, alpha);
  for (Interval& interval : out) {
    const auto [lo, hi] = interval;
    const double mid = midpoint(lo, hi);
    const double h = (hi - lo) * 0.5 * q;
    // An infinite q times a zero half-width is NaN, so a row without a finite width gets the whole
    // real line.
    if (std::isfinite(h)) {
      interval = {mid - h, mid + h};
    } else {
      interval = {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    }
  }
  return out;
}

}  // namespace lorvane::inference
