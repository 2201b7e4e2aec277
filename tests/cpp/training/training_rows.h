// Rows for the training tests, made by the same 64-bit LCG as
// data/make_xgboost_reference.py, so the XGBoost references were computed on
// exactly these matrices: 5 features of at most 50 distinct values (feature 2
// partly missing), a regression label and a binary one.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/fixture.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "error.h"

namespace lorvane::training::testing {

inline constexpr std::size_t kFeatures = 5;

struct Rows {
  std::vector<float> x;  // n × kFeatures, NaN for missing
  std::vector<float> y;
  std::vector<float> y_binary;
  std::size_t n = 0;
};

inline Rows make_rows(std::uint64_t seed, std::size_t n_rows) {
  Rows rows;
  rows.n = n_rows;
  std::uint64_t state = seed;
  auto draw = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint64_t h = draw();
    const auto f0 = static_cast<double>(h % 10);
    const double f1 = static_cast<double>((h >> 4) % 41) / 4.0 - 5.0;
    const auto f2 = static_cast<double>((h >> 10) % 50);
    const bool missing = (h >> 16) % 8 == 0;
    const auto f3 = static_cast<double>((h >> 20) % 2);
    const double f4 = static_cast<double>((h >> 22) % 100) / 100.0;
    const double noise = static_cast<double>(static_cast<std::int64_t>(draw() % 61) - 30) / 100.0;
    rows.x.insert(rows.x.end(), {static_cast<float>(f0), static_cast<float>(f1),
                                 missing ? NAN : static_cast<float>(f2), static_cast<float>(f3),
                                 static_cast<float>(f4)});
    const double label = 2.0 * (f0 > 4 ? 1.0 : 0.0) + 0.5 * f1 - 0.05 * (missing ? 0.0 : f2) +
                         f3 * (f4 > 0.5 ? 1.0 : 0.0) + noise;
    rows.y.push_back(static_cast<float>(label));
    rows.y_binary.push_back(static_cast<float>(label) > 0.5f ? 1.0f : 0.0f);
  }
  return rows;
}

inline data::DMatrix matrix(const Rows& rows, bool binary = false) {
  data::DMatrix m = data::DMatrix::from_dense_with_missing(rows.x, rows.n, kFeatures, NAN);
  return std::move(m).with_label_matrix(binary ? rows.y_binary : rows.y, 1);
}

// The training set and the evaluation set of the XGBoost references.
inline const Rows& train_rows() {
  static const Rows rows = make_rows(7, 256);
  return rows;
}
inline const Rows& valid_rows() {
  static const Rows rows = make_rows(11, 128);
  return rows;
}

inline config::TrainingParams params(std::string_view json) { return config::testing::params_from(json); }

// The display text of the `LorvaneError` `body` throws, or "no error".
template <class Body>
std::string error_text(Body&& body) {
  try {
    body();
  } catch (const LorvaneError& error) {
    return error.display();
  }
  return "no error";
}

}  // namespace lorvane::training::testing
