/*
 * Computes standard errors, bands and intervals for a Boulevard EBM from the weights its
 * predictions put on the training labels. `fit` prepares one kernel and one factored ridge system
 * per stage, and the later methods only read them. A query becomes a grid cell per term, the cell
 * a centred kernel vector over the training rows, and a ridge solve turns that vector into
 * weights. Second-stage weights also pass through the first stage, since that stage's fit changes
 * what the second one sees. The common factor `scale_` is left out of the solved vectors and
 * applied when their norms are taken.
 */
#include "inference/ebm.h"

#include <algorithm>
#include <cmath>

#include "ebm/info.h"
#include "error.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "objective/distributional/transcendental.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::inference {

namespace {

// Bounds the working memory of a task, which holds a dense vector of n doubles per row in its
// block: with 100,000 training rows, 32 rows take 25.6 MB per stage.
constexpr std::size_t kBlock = 32;

// An empty span gives 0, since the divisor is kept at 1 or more.
double mean_of(std::span<const double> values) {
  double sum = 0.0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(std::max<std::size_t>(values.size(), 1));
}

// NaN is refused as well. Both ends are excluded: alpha 0 would ask for the normal quantile at 1,
// which is infinite.
void check_alpha(double alpha) {
  if (!(alpha > 0.0 && alpha < 1.0)) {
    throw LorvaneError::invalid_parameter("alpha", format("must be in (0, 1), got {}", alpha));
  }
}

}  // namespace

EbmInference EbmInference::fit(const model::BoostedModel& model, const data::DMatrix& train,
                               const NoiseVariance& noise, std::size_t landmarks, std::uint64_t seed) {
  if (!model.ebm || !model.ebm->boulevard) {
    throw LorvaneError::incompatible_model("model",
                                           "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  }
  const ebm::EbmInfo& info = *model.ebm;
  EbmInference out;
  out.model_ = &model;
  out.noise_variance_ = fit_noise(model, train, noise);
  const ebm::EbmBoulevard& settings = *info.boulevard;
  // Subsampling raises the effective leaf penalty: reg_lambda 1 with subsample 0.5 gives 2.
  const double lambda = settings.reg_lambda / settings.subsample;
  const std::size_t n = train.n_rows();
  out.n_rows_ = n;
  out.term_slots_.assign(info.terms.size(), {0, 0});
  const std::vector<ebm::EbmStage> stages = info.stages();
  // With learning rate 0.5 the ridge is 2 and the scale 3; with learning rate 1 they are 1 and 2.
  out.ridge_ = 1.0 / settings.learning_rate;
  out.scale_ = (1.0 + settings.learning_rate) / settings.learning_rate;
  const KernelSolver solver = landmarks == 0 ? KernelSolver::exact() : KernelSolver::nystrom(landmarks);
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const ebm::EbmStage& stage = stages[s];
    std::vector<TermPart> parts;
    for (std::size_t t = stage.terms.begin; t < stage.terms.end; ++t) {
      std::vector<const tree::RegTree*> trees = info.term_trees(model.trees(), t);
      // The grid has to be built before the next statement moves `trees` into the part.
      ebm::TermGrid grid = ebm::TermGrid::build(trees, info.terms[t]);
      parts.emplace_back(std::move(grid), std::move(trees), info.terms[t], train, lambda);
      // Records the stage and the position within it. The position matches the index in the
      // kernel's parts because parts are appended in term order.
      out.term_slots_[t] = {s, t - stage.terms.begin};
    }
    TermKernel kernel(std::move(parts), n);
    // Factored while `kernel` still holds its parts; the next line moves them into the stage.
    RidgeSolver factor = RidgeSolver::build(kernel, out.ridge_, solver, seed);
    out.stages_.push_back(Stage{std::move(kernel), std::move(factor)});
  }
  return out;
}

void EbmInference::check_term(std::size_t term) const {
  if (term >= term_slots_.size()) {
    throw LorvaneError::incompatible_model("term", format("the model has {} terms, got {}", term_slots_.size(), term));
  }
}

// Centres the raw cell vector twice: first by the part's per-row means, then by the mean of what
// remains, so the result sums to zero up to rounding. Raw (3, 1) with means (1, 1) becomes (2, 0),
// then (1, -1). The scratch is reused between calls, so each task needs its own.
void EbmInference::centred_term_vector(const TermPart& part, std::size_t cell, TermScratch& scratch,
                                       std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  part.add_cell_vector(cell, scratch, out);
  const std::span<const double> means = part.means();
  for (std::size_t j = 0; j < out.size(); ++j) out[j] -= means[j];
  const double mean = mean_of(out);
  for (double& value : out) value -= mean;
}

// Multiplies each vector by the centred first-stage kernel, solves the ridge system on the
// products, and subtracts `scale_` times the solution. Centring the input and then the output
// stands in for centring the kernel, so no n × n matrix is formed here.
void EbmInference::through_first_stage(std::span<double> vectors, std::size_t count) const {
  const std::size_t n = n_rows_;
  LORVANE_ENSURE(!stages_.empty() && vectors.size() >= count * n, "stacked vectors shorter than count × rows");
  const Stage& first = stages_[0];
  std::vector<double> products(count * n, 0.0);
  // Each index writes only its own slice of `products`, and `vectors` is only read until the final
  // subtraction, so the tasks need no locks.
  parallel::for_each_index(count, 1, true, [&](std::size_t v) {
    const std::span<const double> input(vectors.data() + v * n, n);
    const double mean = mean_of(input);
    std::vector<double> centred(n);
    for (std::size_t i = 0; i < n; ++i) centred[i] = input[i] - mean;
    const std::span<double> out(products.data() + v * n, n);
    for (const TermPart& part : first.kernel.parts()) {
      std::vector<double> sums(part.grid().n_cells(), 0.0);
      const std::span<const std::uint32_t> cells = part.cells();
      // Rows in one cell act alike, so their centred values are summed first. Input (4, 1, 1) has
      // mean 2 and centres to (2, -1, -1); with cells (0, 1, 0) the sums are (1, -1).
      for (std::size_t i = 0; i < n; ++i) sums[cells[i]] += centred[i];
      part.add_cell_sums_product(sums, out);
    }
    const double out_mean = mean_of(out);
    for (double& value : out) value -= out_mean;
  });
  first.solver.solve_vectors(products, count, ridge_);
  for (std::size_t k = 0; k < count * n; ++k) vectors[k] -= scale_ * products[k];
}

// Locates every row's cells first, then works block by block: sum the term vectors of a stage,
// solve, join the stages, take squared norms. Blocks write separate ranges of `norms`.
std::vector<double> EbmInference::prediction_norms(const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  const std::size_t rows = data.n_rows();
  const std::size_t n = n_rows_;
  // cells[s][p][row]
  std::vector<std::vector<std::vector<std::size_t>>> cells(stages_.size());
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    for (const TermPart& part : stages_[s].kernel.parts()) {
      std::vector<std::size_t> part_cells(rows);
      for (std::size_t r = 0; r < rows; ++r) part_cells[r] = part.grid().cell_of_row(data, r);
      cells[s].push_back(std::move(part_cells));
    }
  }
  std::vector<double> norms(rows, 0.0);
  parallel::for_chunks(rows, kBlock, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    const std::size_t count = end - begin;
    TermScratch scratch;
    std::vector<double> term(n);
    std::vector<std::vector<double>> weights(stages_.size(), std::vector<double>(count * n, 0.0));
    for (std::size_t s = 0; s < stages_.size(); ++s) {
      const std::vector<TermPart>& parts = stages_[s].kernel.parts();
      for (std::size_t b = 0; b < count; ++b) {
        double* row = weights[s].data() + b * n;
        // The solve is linear, so the terms of a stage are added up first and share a single solve
        // per row instead of one each.
        for (std::size_t p = 0; p < parts.size(); ++p) {
          centred_term_vector(parts[p], cells[s][p][begin + b], scratch, term);
          for (std::size_t j = 0; j < n; ++j) row[j] += term[j];
        }
      }
      stages_[s].solver.solve_vectors(weights[s], count, ridge_);
    }
    std::vector<double>& joint = weights[0];
    // The second stage was fitted on the first one's leftovers, so its weights are carried back to
    // the original labels before being added. `joint` refers to `weights[0]`, which is overwritten
    // with the sum.
    if (stages_.size() == 2) {
      through_first_stage(weights[1], count);
      for (std::size_t k = 0; k < count * n; ++k) joint[k] += weights[1][k];
    }
    for (std::size_t b = 0; b < count; ++b) {
      double squares = 0.0;
      for (std::size_t j = 0; j < n; ++j) squares += joint[b * n + j] * joint[b * n + j];
      // The scale enters squared because it multiplies the weights. With scale 3, squares 0.01 and
      // n = 100 this is 9 · 0.01 + 0.01 = 0.10.
      norms[begin + b] = scale_ * scale_ * squares + 1.0 / static_cast<double>(n);
    }
  });
  return norms;
}

// Follows the path of `prediction_norms` for one term alone, and adds no 1/n, so the intercept's
// uncertainty is not part of these errors. With squares 0.04, sigma 0.5 and scale 3 the error is
// 0.2 · 0.5 · 3 = 0.3.
std::vector<double> EbmInference::cell_standard_errors(std::size_t term, std::span<const std::size_t> cells) const {
  check_term(term);
  // A named copy, not a structured binding: the lambda below captures it.
  const std::size_t s = term_slots_[term].first;
  const TermPart& part = stages_[s].kernel.parts()[term_slots_[term].second];
  const std::size_t n = n_rows_;
  const double sigma = std::sqrt(noise_variance_);
  std::vector<double> errors(cells.size(), 0.0);
  parallel::for_chunks(cells.size(), kBlock, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    const std::size_t count = end - begin;
    TermScratch scratch;
    std::vector<double> block(count * n);
    for (std::size_t b = 0; b < count; ++b) {
      centred_term_vector(part, cells[begin + b], scratch, std::span<double>(block.data() + b * n, n));
    }
    stages_[s].solver.solve_vectors(block, count, ridge_);
    // First-stage terms skip this step because they were fitted on the labels directly.
    if (s != 0) through_first_stage(block, count);
    for (std::size_t b = 0; b < count; ++b) {
      double squares = 0.0;
      for (std::size_t j = 0; j < n; ++j) squares += block[b * n + j] * block[b * n + j];
      errors[begin + b] = std::sqrt(rounded_norm(squares)) * sigma * scale_;
    }
  });
  return errors;
}

// Rows that fall in the same cell get the same error, though each is solved separately.
std::vector<double> EbmInference::term_standard_errors(std::size_t term, const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  check_term(term);
  const auto [s, p] = term_slots_[term];
  const TermPart& part = stages_[s].kernel.parts()[p];
  std::vector<std::size_t> cells(data.n_rows());
  for (std::size_t r = 0; r < cells.size(); ++r) cells[r] = part.grid().cell_of_row(data, r);
  return cell_standard_errors(term, cells);
}

// The band is pointwise: each cell gets its own normal interval at level 1 - alpha, with no
// adjustment for looking at many cells together.
TermBand EbmInference::term_bands(std::size_t term, double alpha) const {
  check_alpha(alpha);
  check_term(term);
  TermBand band;
  band.shape = ebm::term_shape(*model_, term);
  std::vector<std::size_t> cells(band.shape.values.size());
  // Cell numbers are taken to be positions in the shape's value list, so the shape and the term's
  // grid must number cells in the same order.
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = c;
  band.standard_errors = cell_standard_errors(term, cells);
  // Two-sided quantile: alpha 0.05 looks up 0.975 and gives about 1.96, so a value of 2 with error
  // 0.5 gets the band 1.02 to 2.98.
  const double z = objective::distributional::norm_ppf(1.0 - alpha / 2.0);
  const std::size_t m = std::min(band.shape.values.size(), band.standard_errors.size());
  band.lower.resize(m);
  band.upper.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    band.lower[i] = band.shape.values[i] - z * band.standard_errors[i];
    band.upper[i] = band.shape.values[i] + z * band.standard_errors[i];
  }
  return band;
}

// `extra` is counted in units of the noise variance and added to the weight norm before scaling.
// With norm 0.1, variance 4 and z 1.96, the half width is about 1.24 for extra 0 and 4.11 for
// extra 1.
std::vector<Interval> EbmInference::intervals(const data::DMatrix& data, double alpha, double extra) const {
  check_alpha(alpha);
  const double z = objective::distributional::norm_ppf(1.0 - alpha / 2.0);
  const std::vector<double> norms = prediction_norms(data);
  model::Margins margins = model::predict_margin(*model_, data, model::Iterations::default_range());
  // The intervals are centred on transformed predictions, so the margins must be transformed
  // before they are read below.
  model::transform_margins_in_place(model_->objective, model_->n_targets, margins.values, margins.n_outputs,
                                    model_->max_delta_step);
  const std::size_t m = std::min(norms.size(), margins.values.size());
  std::vector<Interval> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double half = z * std::sqrt((rounded_norm(norms[i]) + extra) * noise_variance_);
    const auto prediction = static_cast<double>(margins.values[i]);
    out[i] = {prediction - half, prediction + half};
  }
  return out;
}

// Covers the uncertainty of the fitted value alone, hence no extra variance.
std::vector<Interval> EbmInference::confidence_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, 0.0);
}

// Adds one full noise variance for the scatter of a new label, so the width does not shrink to
// zero however small the norm gets.
std::vector<Interval> EbmInference::prediction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, 1.0);
}

}  // namespace lorvane::inference
