// Curve metrics: "auc" (area under the ROC curve, from average ranks) and
// "aucpr" (weighted trapezoid area under the precision-recall curve).
//
// Life cycle: `EvalMetric::build` creates them; the engine scores every
// evaluation set with `eval_info` each round. A label matrix is scored column by
// column (each prediction column against its label column) and the column scores
// are averaged. A label is positive when above 0.5. Only the sorts may run on the
// pool; they are stable, and every sum runs sequentially in a fixed order, so the
// score never depends on the thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "metric/metric.h"

namespace lorvane::metric {

// Elements offset, offset + stride, ... of a flat row-major array: column
// `offset` of a matrix with `stride` columns. Element e belongs to row e.
class Column {
 public:
  // `stride` is at least 1.
  Column(std::span<const float> values, std::size_t offset, std::size_t stride);
  // A plain list as a single column.
  explicit Column(std::span<const float> values) : Column(values, 0, 1) {}

  std::size_t size() const { return size_; }
  float operator[](std::size_t e) const { return values_[offset_ + e * stride_]; }

 private:
  std::span<const float> values_;
  std::size_t offset_;
  std::size_t stride_;
  std::size_t size_;
};

// A metric that scores one prediction column against one label column; the
// `Metric` operations only check lengths and cut columns.
class CurveMetric : public Metric {
 public:
  // The columns have equal sizes; the weights, when present, hold one per row.
  virtual double eval_column(Column predictions, Column labels,
                             std::optional<std::span<const float>> weights) const = 0;

  bool maximize() const override { return true; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  // No layout check: a single column is scored as `eval` does; a label matrix as
  // the mean of its columns, NaN when any column does not fit.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
};

// Weights do not enter the rank statistic. An empty column or one holding a
// single class scores 0.5.
class Auc final : public CurveMetric {
 public:
  std::string name() const override { return "auc"; }
  double eval_column(Column predictions, Column labels, std::optional<std::span<const float>> weights) const override;
};

// One curve point per distinct prediction value; the first segment from recall 0
// is flat at the first point's precision. No positive or no negative weight
// scores 0.
class AucPr final : public CurveMetric {
 public:
  std::string name() const override { return "aucpr"; }
  double eval_column(Column predictions, Column labels, std::optional<std::span<const float>> weights) const override;
};

}  // namespace lorvane::metric
