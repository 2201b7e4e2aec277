#include "inference/linalg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "checked.h"
#include "error.h"
#include "parallel.h"

namespace lorvane::inference::linalg {

namespace {

constexpr std::size_t kPanel = 64;
constexpr std::size_t kPanelSolveGrain = 16;
constexpr std::size_t kTrailingGrain = 8;
constexpr std::size_t kPivotGrain = 64;

void ensure_square(std::span<const double> a, std::size_t n, const char* what) {
  LORVANE_ENSURE(n == 0 || (n <= a.size() / n && n * n <= a.size()), std::string(what) + ": matrix buffer too short");
}

void ensure_rhs(std::span<const double> b, std::size_t n, std::size_t rhs) {
  LORVANE_ENSURE(rhs == 0 || n == 0 || (n <= b.size() / rhs && n * rhs <= b.size()),
                 "triangular solve: right-hand side buffer too short");
}

}  // namespace

double dot(const double* x, const double* y, std::size_t m) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const std::size_t groups = m / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = 4 * g;
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  const double main = groups == 0 ? 0.0 : (s0 + s1) + (s2 + s3);
  double tail = 0.0;
  for (std::size_t i = 4 * groups; i < m; ++i) tail += x[i] * y[i];
  return main + tail;
}

bool cholesky_in_place(std::span<double> a, std::size_t n) {
  ensure_square(a, n, "cholesky_in_place");
  if (n == 0) return true;
  std::vector<double> scratch(kPanel * kPanel, 0.0);
  std::vector<double> gathered;
  double* m = a.data();
  for (std::size_t s = 0; s < n; s += kPanel) {
    const std::size_t e = std::min(s + kPanel, n);
    const std::size_t w = e - s;
    for (std::size_t f = s; f < e; ++f) {
      double* row_f = m + f * n;
      const double t = row_f[f] - dot(row_f + s, row_f + s, f - s);
      if (!(t > 0.0 && t < std::numeric_limits<double>::infinity())) return false;
      const double root = std::sqrt(t);
      row_f[f] = root;
      for (std::size_t i = f + 1; i < e; ++i) {
        double* row_i = m + i * n;
        row_i[f] = (row_i[f] - dot(row_i + s, row_f + s, f - s)) / root;
      }
    }
    if (e == n) return true;
    for (std::size_t j = 0; j < w; ++j) std::copy_n(m + (s + j) * n + s, w, scratch.data() + kPanel * j);
    const std::size_t below = n - e;
    parallel::for_chunks(below, kPanelSolveGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = e + begin; r < e + end; ++r) {
        double* row = m + r * n + s;
        for (std::size_t j = 0; j < w; ++j) {
          const double* block = scratch.data() + kPanel * j;
          row[j] = (row[j] - dot(row, block, j)) / block[j];
        }
      }
    });
    gathered.assign(below * w, 0.0);
    for (std::size_t r = 0; r < below; ++r) std::copy_n(m + (e + r) * n + s, w, gathered.data() + r * w);
    parallel::for_chunks(below, kTrailingGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        double* row = m + (e + r) * n;
        const double* g_r = gathered.data() + r * w;
        for (std::size_t c = 0; c <= r; ++c) row[e + c] -= dot(g_r, gathered.data() + c * w, w);
      }
    });
  }
  return true;
}

PivotedFactor pivoted_cholesky(std::span<const double> k, std::size_t n) {
  ensure_square(k, n, "pivoted_cholesky");
  PivotedFactor result;
  if (n == 0) return result;
  std::vector<double> diagonal(n);
  double dmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    diagonal[i] = k[i * n + i];
    if (std::isfinite(diagonal[i]) && diagonal[i] > dmax) dmax = diagonal[i];
  }
  const double tol = dmax * 1e-10;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> work(checked_product("pivoted factor (n * n)", {n, n}), 0.0);
  std::size_t rank = 0;
  for (std::size_t q = 0; q < n; ++q) {
    std::size_t best = n;
    double best_value = 0.0;
    for (std::size_t j = q; j < n; ++j) {
      const double value = diagonal[order[j]];
      if (!(std::isfinite(value) && value > tol)) continue;
      if (best == n || value > best_value) {
        best = j;
        best_value = value;
      }
    }
    if (best == n) break;
    std::swap(order[q], order[best]);
    std::swap_ranges(work.data() + q * n, work.data() + q * n + q, work.data() + best * n);
    const std::size_t v = order[q];
    const double root = std::sqrt(best_value);
    double* row_q = work.data() + q * n;
    row_q[q] = root;
    parallel::for_chunks(n - q - 1, kPivotGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = q + 1 + begin; i < q + 1 + end; ++i) {
        double* row_i = work.data() + i * n;
        row_i[q] = (k[order[i] * n + v] - dot(row_i, row_q, q)) / root;
      }
    });
    for (std::size_t i = q + 1; i < n; ++i) {
      const double x = work[i * n + q];
      diagonal[order[i]] -= x * x;
    }
    rank = q + 1;
  }
  result.rank = rank;
  result.pivots.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rank));
  result.factor.assign(rank * rank, 0.0);
  for (std::size_t a = 0; a < rank; ++a) std::copy_n(work.data() + a * n, a + 1, result.factor.data() + a * rank);
  return result;
}

void forward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs) {
  ensure_square(l, n, "forward_solve");
  ensure_rhs(b, n, rhs);
  if (rhs == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    double* row_i = b.data() + i * rhs;
    const double* l_i = l.data() + i * n;
    for (std::size_t c = 0; c < i; ++c) {
      const double coefficient = l_i[c];
      if (coefficient == 0.0) continue;
      const double* row_c = b.data() + c * rhs;
      for (std::size_t r = 0; r < rhs; ++r) row_i[r] -= coefficient * row_c[r];
    }
    const double diagonal = l_i[i];
    for (std::size_t r = 0; r < rhs; ++r) row_i[r] /= diagonal;
  }
}

void backward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs) {
  ensure_square(l, n, "backward_solve");
  ensure_rhs(b, n, rhs);
  if (rhs == 0) return;
  for (std::size_t b_index = n; b_index-- > 0;) {
    double* row_b = b.data() + b_index * rhs;
    const double* l_b = l.data() + b_index * n;
    const double diagonal = l_b[b_index];
    for (std::size_t r = 0; r < rhs; ++r) row_b[r] /= diagonal;
    for (std::size_t h = 0; h < b_index; ++h) {
      const double coefficient = l_b[h];
      if (coefficient == 0.0) continue;
      double* row_h = b.data() + h * rhs;
      for (std::size_t r = 0; r < rhs; ++r) row_h[r] -= coefficient * row_b[r];
    }
  }
}

}  // namespace lorvane::inference::linalg
