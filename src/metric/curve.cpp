/*
 * Scores how well predictions order binary labels. `eval` and `eval_info` check lengths, wrap the
 * flat arrays in strided `Column` views and pass each column pair to the virtual `eval_column`; a
 * label matrix gets the plain mean of its column scores. Lengths that do not fit come back from
 * these two as NaN, while `eval_column` takes equal lengths as a precondition and asserts it. Both
 * scorers sort row indices, not the data, and then treat a run of equal predictions as one step,
 * so the order of tied rows carries no information.
 */
#include "metric/curve.h"

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "error.h"
#include "metric/order.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_positive(float label) { return label > 0.5f; }

}  // namespace

Column::Column(std::span<const float> values, std::size_t offset, std::size_t stride)
    : values_(values), offset_(offset), stride_(stride) {
  LORVANE_ENSURE(stride > 0, "a column view needs a positive stride");
  // Rounds up, so a short last row still counts: 7 values at offset 1 with stride 3 give (7 - 1 -
  // 1) / 3 + 1 = 2 elements, at indices 1 and 4. Testing the offset first keeps the unsigned
  // subtraction from wrapping.
  size_ = values.size() > offset ? (values.size() - offset - 1) / stride + 1 : 0;
}

double CurveMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  if (predictions.size() != labels.size() || (weights && weights->size() != predictions.size())) return kNaN;
  return eval_column(Column(predictions), Column(labels), weights);
}

double CurveMetric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  // Without labels this becomes one target with an empty label list, which `eval` turns into NaN
  // unless the predictions are empty too.
  const std::size_t targets = info.labels ? info.n_targets : 1;
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  if (targets < 2) return eval(predictions, labels, info.weights);
  double sum = 0.0;
  for (std::size_t t = 0; t < targets; ++t) {
    // Cutting predictions by the label stride exposes a wrong length in some column: 5 predictions
    // against 6 labels in 2 targets give sizes 3 and 3, then 2 and 3, hence NaN.
    const Column prediction_column(predictions, t, targets);
    const Column label_column(labels, t, targets);
    // One failing column makes the mean NaN; the others need not be scored.
    if (prediction_column.size() != label_column.size()) return kNaN;
    if (info.weights && info.weights->size() != label_column.size()) return kNaN;
    sum += eval_column(prediction_column, label_column, info.weights);
  }
  return sum / static_cast<double>(targets);
}

double Auc::eval_column(Column predictions, Column labels, std::optional<std::span<const float>>) const {
  const std::size_t n = predictions.size();
  LORVANE_ENSURE(labels.size() == n, "prediction and label columns of equal size");

  // Ascending by the IEEE total order, stable; -0 and +0 sit next to each other
  // and share a run below, so their relative order does not matter.
  std::vector<std::int32_t> keys(n);
  // Integer keys give the sort a strict ordering even with NaN predictions, which `<` on the
  // floats would not.
  for (std::size_t e = 0; e < n; ++e) keys[e] = total_order_key(predictions[e]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_sort(order, [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  // Average 1-based rank of each run of equal predictions; a NaN equals nothing,
  // so it is a run of its own.
  std::vector<double> ranks(n);
  for (std::size_t start = 0; start < n;) {
    const float value = predictions[order[start]];
    std::size_t end = start + 1;
    while (end < n && predictions[order[end]] == value) ++end;
    // The run fills 1-based ranks start + 1 to end, whose mean is (start + end + 1) / 2; start 1
    // and end 3 cover ranks 2 and 3 and give 2.5.
    const double rank = static_cast<double>(start + end + 1) * 0.5;
    for (std::size_t k = start; k < end; ++k) ranks[order[k]] = rank;
    start = end;
  }

  double rank_sum = 0.0;
  double positives = 0.0;
  double negatives = 0.0;
  for (std::size_t e = 0; e < n; ++e) {
    if (is_positive(labels[e])) {
      rank_sum += ranks[e];
      positives += 1.0;
    } else {
      negatives += 1.0;
    }
  }
  if (positives == 0.0 || negatives == 0.0) return 0.5;
  // Subtracting the smallest rank sum the positives could have, P(P + 1) / 2, leaves the number of
  // positive-negative pairs in the right order, ties counting half. Predictions 0.1, 0.4, 0.35,
  // 0.8 with labels 0, 0, 1, 1 give a rank sum of 6, so (6 - 3) / 4 = 0.75.
  return (rank_sum + (1.0 + positives) * positives * (-0.5)) / (negatives * positives);
}

double AucPr::eval_column(Column predictions, Column labels, std::optional<std::span<const float>> weights) const {
  const std::size_t n = predictions.size();
  LORVANE_ENSURE(labels.size() == n, "prediction and label columns of equal size");
  LORVANE_ENSURE(!weights || weights->size() == n, "one weight per row of the columns");
  const auto weight = [&weights](std::size_t e) { return weights ? static_cast<double>((*weights)[e]) : 1.0; };

  double positive_total = 0.0;
  double negative_total = 0.0;
  for (std::size_t e = 0; e < n; ++e) (is_positive(labels[e]) ? positive_total : negative_total) += weight(e);
  // Leaving here also keeps the recall divisions below from dividing by zero.
  if (positive_total <= 0.0 || negative_total <= 0.0) return 0.0;

  std::vector<float> scores(n);
  for (std::size_t e = 0; e < n; ++e) scores[e] = predictions[e];
  const std::vector<std::size_t> order = argsort_desc(scores);

  double area = 0.0;
  double true_positive = 0.0;
  double false_positive = 0.0;
  double previous_true_positive = 0.0;
  double previous_false_positive = 0.0;
  for (std::size_t start = 0; start < n;) {
    const float value = scores[order[start]];
    std::size_t end = start;
    // The body runs before the comparison so that a NaN score, unequal even to itself, is still
    // consumed and the outer loop advances.
    do {
      const std::size_t e = order[end];
      (is_positive(labels[e]) ? true_positive : false_positive) += weight(e);
      ++end;
    } while (end < n && scores[order[end]] == value);
    start = end;

    // Leading groups of zero weight have no precision yet and add no area.
    if (true_positive + false_positive > 0.0) {
      const double precision = true_positive / (true_positive + false_positive);
      const double recall = true_positive / positive_total;
      const double previous_sum = previous_true_positive + previous_false_positive;
      const double previous_precision = previous_sum > 0.0 ? previous_true_positive / previous_sum : precision;
      const double previous_recall = previous_true_positive / positive_total;
      // Trapezoid between neighbouring curve points. Labels 1, 0, 1 in descending score order with
      // unit weights add 0.5, then 0 because recall stands still, then (2/3 + 1/2) * 0.5 * 0.5,
      // about 0.792 in total.
      area += (precision + previous_precision) * (recall - previous_recall) * 0.5;
    }
    previous_true_positive = true_positive;
    previous_false_positive = false_positive;
  }
  return area;
}

}  // namespace lorvane::metric
