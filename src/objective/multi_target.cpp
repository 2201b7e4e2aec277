#include "objective/multi_target.h"

#include <algorithm>

#include "error.h"
#include "text.h"

namespace lorvane::objective {

namespace {

// The label matrix read as one long column of cells, each weighted by its row's
// weight; `cell_weights` must outlive the view.
data::MetaInfo flat_cells(const data::MetaInfo& info, const std::optional<std::vector<float>>& cell_weights) {
  data::MetaInfo flat;
  flat.labels = info.labels;
  flat.n_targets = 1;
  if (cell_weights) flat.weights = std::span<const float>(*cell_weights);
  flat.n_rows = info.labels ? info.labels->size() : 0;
  return flat;
}

}  // namespace

MultiTarget::MultiTarget(std::unique_ptr<const Loss> inner, std::size_t n_targets)
    : inner_(std::move(inner)), n_targets_(n_targets) {
  LORVANE_ENSURE(inner_ != nullptr, "a multi-target loss wraps a loss");
  LORVANE_ENSURE(n_targets_ >= 2, "a multi-target loss models two or more targets");
}

void MultiTarget::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  gradient_info(margins, data::labels_view(labels, weights, n_targets_), out);
}

void MultiTarget::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                   const data::GroupInfo*, std::span<GradPair> out) const {
  gradient(margins, labels, weights, out);
}

void MultiTarget::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                                std::span<GradPair> out) const {
  std::optional<std::vector<float>> weights;
  try {
    weights = data::cell_weights(info);
  } catch (const LorvaneError&) {
    // `validate_info` refuses such data before training; leave a defined buffer.
    std::fill(out.begin(), out.end(), GradPair{});
    return;
  }
  // Margins, labels and gradient cells share the rows x targets layout, so the
  // single-label rule sees each cell with its own label and its row's weight.
  inner_->gradient_info(margins, flat_cells(info, weights), out);
}

void MultiTarget::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info,
                                   std::span<GradPair> out, std::size_t) const {
  gradient_info(margins, info, out);
}

std::vector<float> MultiTarget::base_margins_info(const data::MetaInfo& info) const {
  std::vector<float> margins(n_targets_);
  std::vector<float> column;
  for (std::size_t t = 0; t < n_targets_; ++t) {
    data::MetaInfo column_info;
    column_info.n_targets = 1;
    column_info.weights = info.weights;
    if (info.labels) {
      // Cells t, t + n_targets, ...: the column alone decides its estimate.
      column.clear();
      for (std::size_t i = t; i < info.labels->size(); i += n_targets_) column.push_back((*info.labels)[i]);
      column_info.labels = std::span<const float>(column);
      column_info.n_rows = column.size();
    }
    margins[t] = inner_->base_margins_info(column_info).at(0);
  }
  return margins;
}

void MultiTarget::validate_info(const data::MetaInfo& info) const {
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_targets_) {
    throw LorvaneError::invalid_data("labels",
                                     format("{} label columns but the objective models {}", columns, n_targets_));
  }
  const std::optional<std::vector<float>> weights = data::cell_weights(info);
  inner_->validate_info(flat_cells(info, weights));
}

}  // namespace lorvane::objective
