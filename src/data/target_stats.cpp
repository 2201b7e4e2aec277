#include "data/target_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "error.h"
#include "parallel.h"
#include "rng.h"
#include "text.h"

namespace lorvane::data {

namespace {

constexpr double kLargestF32 = 3.4028234663852886e38;
// Doubles of at least this magnitude (FLT_MAX plus half an ulp) round to an
// infinite float.
constexpr double kF32Overflow = 0x1.ffffffp127;
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
// Row loops that only read or rewrite cells run in chunks of this many rows.
constexpr std::size_t kRowGrain = 16384;

// The statistic of a category whose rows so far hold the label sum `sum` over
// `count` rows. Evaluated in exactly this form: a category without rows gets
// (w / w)·p + 0 / w, the prior itself.
inline double statistic(double sum, double count, double prior, double weight) {
  const double denominator = count + weight;
  return (weight / denominator) * prior + sum / denominator;
}

inline bool rounds_finite(double x) { return std::fabs(x) < kF32Overflow; }

// One pool task per listed column, split adaptively; columns are independent,
// so the schedule never shows in the results.
template <class Body>
void for_each_column(std::size_t n, Body&& body) {
  parallel::for_each_index(n, 1, true, std::forward<Body>(body));
}

LorvaneError outside_f32() {
  return LorvaneError::invalid_parameter("prior", "target statistics round outside the f32 range");
}

LorvaneError not_categorical(std::size_t column) {
  return LorvaneError::invalid_parameter(
      "columns", format("column {} is not categorical; mark it with with_feature_types", column));
}

// The code of every listed column's present cells, kMissingCode elsewhere.
std::vector<std::vector<std::uint32_t>> gather_codes(const DMatrix& matrix, std::span<const std::size_t> columns,
                                                     std::span<const std::size_t> slot_of) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  std::vector<std::vector<std::uint32_t>> codes(columns.size(), std::vector<std::uint32_t>(n_rows, kMissingCode));
  parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (const DenseStorage* dense = matrix.dense()) {
      for (std::size_t r = begin; r < end; ++r) {
        const float* cells = dense->values.data() + r * n_cols;
        for (std::size_t s = 0; s < columns.size(); ++s) {
          const float v = cells[columns[s]];
          if (!matrix.is_missing(v)) codes[s][r] = category_code(v);
        }
      }
    } else {
      const CsrStorage& csr = *matrix.csr();
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
          const std::size_t slot = slot_of[csr.indices[k]];
          if (slot != kNoSlot) codes[slot][r] = category_code(csr.values[k]);
        }
      }
    }
  });
  return codes;
}

// A copy of `matrix` with NaN for every missing dense cell and as its marker,
// in which every present cell of column columns[s] becomes value_of(s, row,
// cell) and the listed columns become numeric.
template <class ValueOf>
DMatrix rewrite_columns(const DMatrix& matrix, std::span<const std::size_t> columns,
                        std::span<const std::size_t> slot_of, ValueOf&& value_of) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  DMatrix out = matrix.clone().with_nan_missing();
  const std::span<float> values = out.mutable_values();
  parallel::for_chunks(n_rows, kRowGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (out.is_dense()) {
      // The marker is NaN now, so a cell is missing exactly when it is NaN.
      for (std::size_t r = begin; r < end; ++r) {
        float* cells = values.data() + r * n_cols;
        for (std::size_t s = 0; s < columns.size(); ++s) {
          float& cell = cells[columns[s]];
          if (!std::isnan(cell)) cell = value_of(s, r, cell);
        }
      }
    } else {
      const CsrStorage& csr = *out.csr();
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
          const std::size_t slot = slot_of[csr.indices[k]];
          if (slot != kNoSlot) values[k] = value_of(slot, r, values[k]);
        }
      }
    }
  });
  std::vector<std::uint8_t> types(out.feature_types().begin(), out.feature_types().end());
  for (const std::size_t column : columns) types[column] = 0;
  return std::move(out).with_feature_types(types);
}

// Position of each distinct code among the sorted distinct codes, through a
// table when the codes are small enough, else by binary search.
void index_codes(ColumnCodes& column) {
  std::uint32_t largest = 0;
  bool any = false;
  for (const std::uint32_t code : column.rows) {
    if (code == kMissingCode) continue;
    largest = std::max(largest, code);
    any = true;
  }
  if (!any) return;
  const std::size_t table_size = static_cast<std::size_t>(largest) + 1;
  if (table_size <= std::max<std::size_t>(4 * column.rows.size(), 1 << 16)) {
    std::vector<std::uint32_t> position(table_size, kMissingCode);
    for (const std::uint32_t code : column.rows)
      if (code != kMissingCode) position[code] = 0;
    for (std::size_t code = 0; code < table_size; ++code) {
      if (position[code] == kMissingCode) continue;
      position[code] = static_cast<std::uint32_t>(column.categories.size());
      column.categories.push_back(static_cast<std::uint32_t>(code));
    }
    for (std::uint32_t& code : column.rows)
      if (code != kMissingCode) code = position[code];
    return;
  }
  for (const std::uint32_t code : column.rows)
    if (code != kMissingCode) column.categories.push_back(code);
  std::sort(column.categories.begin(), column.categories.end());
  column.categories.erase(std::unique(column.categories.begin(), column.categories.end()), column.categories.end());
  column.categories.shrink_to_fit();
  for (std::uint32_t& code : column.rows) {
    if (code == kMissingCode) continue;
    code = static_cast<std::uint32_t>(
        std::lower_bound(column.categories.begin(), column.categories.end(), code) - column.categories.begin());
  }
}

}  // namespace

float ColumnEncoding::lookup(std::uint32_t code, float prior) const {
  const auto found = std::lower_bound(categories.begin(), categories.end(), code);
  if (found == categories.end() || *found != code) return prior;
  return stats[static_cast<std::size_t>(found - categories.begin())];
}

std::optional<float> FittedTargetEncoder::encode(std::size_t column, std::uint32_t code) const {
  for (const ColumnEncoding& encoding : columns)
    if (encoding.column == column) return encoding.lookup(code, prior);
  return std::nullopt;
}

DMatrix FittedTargetEncoder::transform(const DMatrix& matrix) const {
  const std::size_t n_cols = matrix.n_cols();
  if (n_cols != n_features) throw LorvaneError::dimension_mismatch("target encoder feature count", n_features, n_cols);
  std::vector<std::size_t> listed;
  std::vector<std::size_t> slot_of(n_cols, kNoSlot);
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const std::size_t column = columns[s].column;
    // Only a hand-built encoder can name a column beyond its own feature count.
    if (column >= n_cols) throw LorvaneError::feature_index_out_of_bounds(column, n_cols);
    if (matrix.feature_types()[column] == 0) throw not_categorical(column);
    if (slot_of[column] != kNoSlot) continue;  // the first encoding of a column wins, as in `encode`
    slot_of[column] = listed.size();
    listed.push_back(column);
  }
  // Slots count distinct columns; map them back to their encodings.
  std::vector<const ColumnEncoding*> encoding_of(listed.size());
  for (const ColumnEncoding& encoding : columns) {
    const std::size_t slot = slot_of[encoding.column];
    if (encoding_of[slot] == nullptr) encoding_of[slot] = &encoding;
  }
  return rewrite_columns(matrix, listed, slot_of, [&](std::size_t slot, std::size_t, float cell) {
    return encoding_of[slot]->lookup(category_code(cell), prior);
  });
}

std::vector<ColumnCodes> collect_codes(std::vector<std::vector<std::uint32_t>> row_codes) {
  std::vector<ColumnCodes> columns(row_codes.size());
  for_each_column(row_codes.size(), [&](std::size_t s) {
    columns[s].rows = std::move(row_codes[s]);
    index_codes(columns[s]);
  });
  return columns;
}

OrderedTargetEncoder OrderedTargetEncoderBuilder::build() const {
  if (!(std::isfinite(prior_weight) && prior_weight > 0.0))
    throw LorvaneError::invalid_parameter("prior_weight", format("must be > 0, got {}", prior_weight));
  if (prior && !(std::fabs(*prior) <= kLargestF32))
    throw LorvaneError::invalid_parameter("prior", format("must be finite and within the f32 range, got {}", *prior));
  if (permutations == 0) throw LorvaneError::invalid_parameter("permutations", "must be >= 1, got 0");
  return OrderedTargetEncoder(*this);
}

TargetStatsFit OrderedTargetEncoder::fit_transform(const DMatrix& matrix, std::span<const std::size_t> columns) const {
  const std::optional<std::vector<float>>& labels = matrix.labels();
  if (!labels) throw LorvaneError::invalid_data("labels", "ordered target statistics need labels");
  if (labels->size() != matrix.n_rows())
    throw LorvaneError::invalid_data(
        "labels", "ordered target statistics need exactly one label per row; pass the per-row target separately");
  return fit_labels(matrix, columns, *labels);
}

TargetStatsFit OrderedTargetEncoder::fit_labels(const DMatrix& matrix, std::span<const std::size_t> columns,
                                                std::span<const float> labels) const {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  // Callers promise one label per row; a short array would be read past its end.
  if (labels.size() != n_rows) throw LorvaneError::dimension_mismatch("target statistics labels", n_rows, labels.size());
  if (settings_.target == TargetKind::Binary) {
    for (const float y : labels)
      if (!(y == 0.0f || y == 1.0f))
        throw LorvaneError::invalid_data("labels",
                                         "TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)");
  }
  if (columns.empty()) throw LorvaneError::invalid_parameter("columns", "name at least one categorical column to encode");
  std::vector<std::size_t> slot_of(n_cols, kNoSlot);
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const std::size_t column = columns[s];
    if (column >= n_cols) throw LorvaneError::feature_index_out_of_bounds(column, n_cols);
    if (slot_of[column] != kNoSlot)
      throw LorvaneError::invalid_parameter("columns", format("column {} is listed twice", column));
    if (matrix.feature_types()[column] == 0) throw not_categorical(column);
    slot_of[column] = s;
  }

  double prior;
  if (settings_.prior) {
    prior = *settings_.prior;
  } else {
    double sum = -0.0;
    for (const float y : labels) sum += static_cast<double>(y);
    prior = sum / static_cast<double>(n_rows);
  }
  const double weight = settings_.prior_weight;
  const std::size_t n_listed = columns.size();

  std::vector<ColumnCodes> codes = collect_codes(gather_codes(matrix, columns, slot_of));

  // Ordered statistics. Pass k shuffles the permutation left by pass k - 1, so
  // all draws come from one stream in pass order, on this thread.
  std::vector<std::vector<double>> accumulators(n_listed, std::vector<double>(n_rows, 0.0));
  std::vector<std::vector<double>> sums(n_listed);
  std::vector<std::vector<double>> counts(n_listed);
  for (std::size_t s = 0; s < n_listed; ++s) {
    sums[s].resize(codes[s].categories.size());
    counts[s].resize(codes[s].categories.size());
  }
  Rng rng(settings_.seed);
  std::vector<std::size_t> permutation(n_rows);
  std::iota(permutation.begin(), permutation.end(), std::size_t{0});
  std::vector<double> permuted_labels(n_rows);
  for (std::size_t pass = 0; pass < settings_.permutations; ++pass) {
    rng.shuffle(std::span<std::size_t>(permutation));
    for (std::size_t i = 0; i < n_rows; ++i) permuted_labels[i] = labels[permutation[i]];
    for_each_column(n_listed, [&](std::size_t s) {
      std::vector<double>& sum = sums[s];
      std::vector<double>& count = counts[s];
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(count.begin(), count.end(), 0.0);
      const std::vector<std::uint32_t>& rows = codes[s].rows;
      std::vector<double>& accumulator = accumulators[s];
      for (std::size_t i = 0; i < n_rows; ++i) {
        const std::size_t r = permutation[i];
        const std::uint32_t c = rows[r];
        if (c == kMissingCode) continue;
        accumulator[r] += statistic(sum[c], count[c], prior, weight);
        sum[c] += permuted_labels[i];
        count[c] += 1.0;
      }
    });
  }
  sums.clear();
  counts.clear();

  // The average over passes, rounded to 32 bits; every row must stay finite.
  const double scale = 1.0 / static_cast<double>(settings_.permutations);
  std::vector<std::vector<float>> encoded(n_listed);
  std::vector<char> finite(n_listed, 1);
  for_each_column(n_listed, [&](std::size_t s) {
    std::vector<double>& accumulator = accumulators[s];
    encoded[s].resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double value = accumulator[r] * scale;
      if (!rounds_finite(value)) {
        finite[s] = 0;
        return;
      }
      encoded[s][r] = static_cast<float>(value);
    }
    std::vector<double>().swap(accumulator);
  });
  if (std::find(finite.begin(), finite.end(), 0) != finite.end()) throw outside_f32();
  accumulators.clear();

  DMatrix out = rewrite_columns(matrix, columns, slot_of,
                                [&](std::size_t s, std::size_t r, float) { return encoded[s][r]; });
  encoded.clear();

  // Fitted statistics over all rows, in row order.
  FittedTargetEncoder fitted;
  fitted.columns.resize(n_listed);
  fitted.n_features = n_cols;
  for_each_column(n_listed, [&](std::size_t s) {
    ColumnCodes& column = codes[s];
    std::vector<double> sum(column.categories.size(), 0.0);
    std::vector<double> count(column.categories.size(), 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t c = column.rows[r];
      if (c == kMissingCode) continue;
      sum[c] += static_cast<double>(labels[r]);
      count[c] += 1.0;
    }
    ColumnEncoding& encoding = fitted.columns[s];
    encoding.column = columns[s];
    encoding.stats.resize(column.categories.size());
    for (std::size_t c = 0; c < column.categories.size(); ++c) {
      const double value = statistic(sum[c], count[c], prior, weight);
      if (!rounds_finite(value)) {
        finite[s] = 0;
        break;
      }
      encoding.stats[c] = static_cast<float>(value);
    }
    encoding.categories = std::move(column.categories);
  });
  if (std::find(finite.begin(), finite.end(), 0) != finite.end()) throw outside_f32();
  // Only non-finite labels, which callers refuse, can leave the prior itself
  // outside the range (a column without categories would not show it above).
  if (!rounds_finite(prior)) throw outside_f32();
  fitted.prior = static_cast<float>(prior);
  return TargetStatsFit{std::move(out), std::move(fitted)};
}

}  // namespace lorvane::data
