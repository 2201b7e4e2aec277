// Ordered and fitted target statistics: categorical columns of a `DMatrix`
// turned into numeric columns computed from the labels.
//
// Life cycle:
//   1. `OrderedTargetEncoderBuilder::build` validates the settings and returns an
//      immutable `OrderedTargetEncoder`.
//   2. `fit_transform` (the matrix's own labels) or `fit_labels` (one label per
//      row given apart) encodes the training matrix with *ordered* statistics:
//      each row's category is summarised only from the rows before it in a
//      random permutation, averaged over several permutations, so a row's own
//      label never enters its own encoding. The fit also returns a
//      `FittedTargetEncoder` holding one full-data statistic per category.
//   3. `FittedTargetEncoder::transform` encodes new matrices (validation, test,
//      prediction rows) with those fitted statistics, the same way for every row.
//
// The input matrix is never changed; every result is a new matrix whose encoded
// columns are numeric (type byte 0), whose missing cells are NaN and whose
// missing marker is NaN. Results depend only on the data, the settings and the
// seed, never on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"

namespace lorvane::data {

// The code of a missing cell; a row holding it takes no part in any statistic.
inline constexpr std::uint32_t kMissingCode = 0xFFFFFFFFu;

// The category code of a present cell value: 0 below 0, the missing code above
// 4294967040 (the largest 32-bit float below 2^32), otherwise truncated.
inline std::uint32_t category_code(float value) {
  if (!(value >= 0.0f)) return 0;
  if (value > 4294967040.0f) return kMissingCode;
  return static_cast<std::uint32_t>(value);
}

// What the labels are: any value, or 0/1 only.
enum class TargetKind : std::uint8_t { Regression, Binary };

// One listed column during a fit.
struct ColumnCodes {
  std::vector<std::uint32_t> categories;  // distinct non-missing codes, increasing
  std::vector<std::uint32_t> rows;        // per row: index into `categories`, or kMissingCode
};

// The fitted statistics of one encoded column.
struct ColumnEncoding {
  std::vector<std::uint32_t> categories;  // increasing
  std::vector<float> stats;               // one per category
  std::size_t column = 0;                 // column index in the matrix

  // The statistic of `code`, or `prior` for a code the fit never saw.
  float lookup(std::uint32_t code, float prior) const;
};

struct FittedTargetEncoder {
  std::vector<ColumnEncoding> columns;  // in the order the columns were listed
  std::size_t n_features = 0;           // column count of the fitted matrix
  float prior = 0.0f;                   // the prior actually used, rounded to 32 bits

  // A copy of `matrix` whose encoded columns hold the fitted statistics of their
  // codes (the prior for codes the fit never saw). Throws a dimension mismatch
  // "target encoder feature count" when the column count differs from
  // `n_features`, and invalid parameter `columns` when an encoded column is not
  // categorical in `matrix`.
  DMatrix transform(const DMatrix& matrix) const;

  // The encoding of `code` in the first encoded column with index `column`, or
  // std::nullopt when that column is not encoded.
  std::optional<float> encode(std::size_t column, std::uint32_t code) const;
};

// The encoded training matrix and the statistics fitted on all of its rows.
struct TargetStatsFit {
  DMatrix encoded;
  FittedTargetEncoder fitted;
};

class OrderedTargetEncoder;

struct OrderedTargetEncoderBuilder {
  // The value a category tends to when it has few rows; absent: the mean label
  // of the fitted rows.
  std::optional<double> prior;
  // The weight of the prior, counted like that many extra rows labelled `prior`.
  double prior_weight = 0.0;
  // The number of random permutations averaged.
  std::size_t permutations = 0;
  std::uint64_t seed = 0;
  TargetKind target = TargetKind::Regression;

  // Throws invalid parameter `prior_weight` (finite and > 0), `prior` (finite
  // and within the 32-bit range) or `permutations` (>= 1), in that order.
  OrderedTargetEncoder build() const;
};

class OrderedTargetEncoder {
 public:
  const std::optional<double>& prior() const { return settings_.prior; }
  double prior_weight() const { return settings_.prior_weight; }
  std::size_t permutations() const { return settings_.permutations; }
  std::uint64_t seed() const { return settings_.seed; }
  TargetKind target() const { return settings_.target; }

  // Fits on the matrix's own labels, which must be one per row.
  TargetStatsFit fit_transform(const DMatrix& matrix, std::span<const std::size_t> columns) const;
  // Fits on `labels`, one finite label per row of `matrix`.
  TargetStatsFit fit_labels(const DMatrix& matrix, std::span<const std::size_t> columns,
                            std::span<const float> labels) const;

 private:
  friend struct OrderedTargetEncoderBuilder;
  explicit OrderedTargetEncoder(const OrderedTargetEncoderBuilder& settings) : settings_(settings) {}
  OrderedTargetEncoderBuilder settings_;
};

// Turns per-column row codes (kMissingCode for missing cells) into
// `ColumnCodes`: each column's distinct codes, sorted, and every row's code
// replaced by its position among them. One pool task per column.
std::vector<ColumnCodes> collect_codes(std::vector<std::vector<std::uint32_t>> row_codes);

}  // namespace lorvane::data
