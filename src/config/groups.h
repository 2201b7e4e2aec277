// Group records of the training parameters: settings that only mean something
// together, held as one value that exists only while its feature is on.
//
// Life cycle: each record is made once, by its builder or constructor, while the
// parameter dictionary becomes a `TrainingParams`; the builder refuses values
// outside the record's ranges, so a record that exists is within them and is
// never checked again. Records are plain immutable data afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "config/enums.h"

namespace lorvane::config {

// DART dropout: `rate_drop` and `skip_drop` in [0, 1].
struct DartParams {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;

  friend bool operator==(const DartParams&, const DartParams&) = default;
};

// Boulevard boosting: no truncation when `boulevard_truncation` is absent,
// otherwise finite and > 0; `boulevard_dropout` in [0, 1).
struct BoulevardParams {
  std::optional<double> boulevard_truncation;
  double boulevard_dropout = 0.0;

  friend bool operator==(const BoulevardParams&, const BoulevardParams&) = default;
};

// Early stopping of each EBM bag: `rounds` above 0, a finite `tolerance`.
struct EbmEarlyStopping {
  std::uint64_t rounds = 0;
  double tolerance = 1e-5;

  friend bool operator==(const EbmEarlyStopping&, const EbmEarlyStopping&) = default;
};

// Explainable boosting machine: `ebm_outer_bags` in [1, 1024], `ebm_bag_fraction`
// in (0, 1]; a Boulevard EBM uses one bag of every row and never stops early.
struct EbmParams {
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::optional<EbmEarlyStopping> early_stopping;
  bool ebm_boulevard = false;

  friend bool operator==(const EbmParams&, const EbmParams&) = default;
};

// Shrinkage of the whole model each round: `rate` finite and > 0, and below 1 in
// the decreasing mode.
struct ModelShrink {
  double rate = 0.0;
  ModelShrinkMode mode = ModelShrinkMode::Constant;

  static ModelShrink create(double rate, bool decreasing);

  friend bool operator==(const ModelShrink&, const ModelShrink&) = default;
};

// Class-balanced bagging: the kept fractions of positive and negative rows, each
// in (0, 1], not both 1.
struct BalancedBagging {
  double pos_bagging_fraction = 1.0;
  double neg_bagging_fraction = 1.0;

  static BalancedBagging create(double pos, double neg);

  friend bool operator==(const BalancedBagging&, const BalancedBagging&) = default;
};

// Quantised-gradient training: `num_grad_quant_bins` in [2, 127].
struct QuantizedGrad {
  std::uint64_t num_grad_quant_bins = 4;
  bool stochastic_rounding = true;
  bool quant_train_renew_leaf = false;

  friend bool operator==(const QuantizedGrad&, const QuantizedGrad&) = default;
};

// Normal training ("default"), or refreshing an existing model's trees
// ("update"), which then also recomputes leaf values when `refresh_leaf` holds.
struct ProcessType {
  enum Kind : std::uint8_t { Default, Update };
  Kind kind = Default;
  bool refresh_leaf = true;  // read only under `Update`

  static ProcessType update(bool refresh_leaf) { return ProcessType{Update, refresh_leaf}; }
  bool is_update() const { return kind == Update; }

  friend bool operator==(const ProcessType& a, const ProcessType& b) {
    return a.kind == b.kind && (a.kind == Default || a.refresh_leaf == b.refresh_leaf);
  }
};

struct DartBuilder {
  static DartParams build(double rate_drop, double skip_drop, bool one_drop);
};

struct BoulevardBuilder {
  static BoulevardParams build(std::optional<double> truncation, double dropout);
};

struct EbmBuilder {
  // `early_stopping_rounds` 0 means no early stopping; the tolerance is then unused.
  static EbmParams build(std::uint64_t interactions, std::uint64_t outer_bags, double bag_fraction,
                         std::uint64_t early_stopping_rounds, double tolerance, bool boulevard);
};

}  // namespace lorvane::config
