/*
 * Factors dense symmetric matrices and solves triangular systems, with the heavy loops reduced to
 * a few inner-product and scaled-subtraction kernels. The blocked factorization alternates between
 * a small diagonal block, the panel below it and the trailing matrix, while the pivoted one grows
 * a factor column by column and reorders rows as it goes. The solves overwrite the right-hand
 * sides, forward before backward. SSE2 and scalar paths keep the same grouping of sums, and the
 * loops run in parallel write separate rows, so neither chunking nor blocking changes the order in
 * which an element is accumulated.
 */
#include "inference/linalg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked.h"
#include "error.h"
#include "parallel.h"

namespace lorvane::inference::linalg {

namespace {

#if defined(__SSE2__)
// (s0 + s1) + (s2 + s3) from the lane pairs (s0, s1) and (s2, s3).
double combine(__m128d low, __m128d high) {
  // Unpacking a register with itself moves its upper lane down, where it can be read as a scalar.
  const double s01 = _mm_cvtsd_f64(low) + _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
  const double s23 = _mm_cvtsd_f64(high) + _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
  return s01 + s23;
}
#endif

// target[r] -= coefficient × source[r] for r < count, each element rounded
// as the scalar expression is.
void subtract_scaled(double* target, const double* source, double coefficient, std::size_t count) {
  std::size_t r = 0;
#if defined(__SSE2__)
  const __m128d scale = _mm_set1_pd(coefficient);
  // Unaligned loads and stores are used because rows may start at any element. An odd count leaves
  // one element for the scalar loop.
  for (; r + 2 <= count; r += 2) {
    _mm_storeu_pd(target + r, _mm_sub_pd(_mm_loadu_pd(target + r), _mm_mul_pd(scale, _mm_loadu_pd(source + r))));
  }
#endif
  for (; r < count; ++r) target[r] -= coefficient * source[r];
}

// Columns factored per step of cholesky_in_place, and the side of its diagonal-block copy.
constexpr std::size_t kPanel = 64;
constexpr std::size_t kPanelSolveGrain = 16;
// Two groups of four rows, matching the four-row kernel of the trailing update.
constexpr std::size_t kTrailingGrain = 8;
constexpr std::size_t kPivotGrain = 64;
constexpr std::size_t kSolveBlock = 8;

void ensure_square(std::span<const double> a, std::size_t n, const char* what) {
  // Dividing first means n * n is evaluated only once it is known to fit the buffer, so it cannot
  // wrap around. The n == 0 test comes first to avoid dividing by zero.
  LORVANE_ENSURE(n == 0 || (n <= a.size() / n && n * n <= a.size()), std::string(what) + ": matrix buffer too short");
}

void ensure_rhs(std::span<const double> b, std::size_t n, std::size_t rhs) {
  // Same overflow-proof order as in ensure_square, with rhs as the divisor.
  LORVANE_ENSURE(rhs == 0 || n == 0 || (n <= b.size() / rhs && n * rhs <= b.size()),
                 "triangular solve: right-hand side buffer too short");
}

}  // namespace

// For m = 6 there is one group: elements 0 to 3 feed s0 to s3, elements 4 and 5 go to the tail,
// and the tail is added last. Changing this grouping changes the rounding of every factor and
// solve built on it.
double dot(const double* x, const double* y, std::size_t m) {
  const std::size_t groups = m / 4;
#if defined(__SSE2__)
  // Lanes (s0, s1) and (s2, s3) in two registers: the same products and sums
  // as the scalar form below, two at a time.
  __m128d low = _mm_setzero_pd();
  __m128d high = _mm_setzero_pd();
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = 4 * g;
    low = _mm_add_pd(low, _mm_mul_pd(_mm_loadu_pd(x + i), _mm_loadu_pd(y + i)));
    high = _mm_add_pd(high, _mm_mul_pd(_mm_loadu_pd(x + i + 2), _mm_loadu_pd(y + i + 2)));
  }
  const double main = groups == 0 ? 0.0 : combine(low, high);
#else
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = 4 * g;
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  const double main = groups == 0 ? 0.0 : (s0 + s1) + (s2 + s3);
#endif
  double tail = 0.0;
  for (std::size_t i = 4 * groups; i < m; ++i) tail += x[i] * y[i];
  return main + tail;
}

namespace {

// dot(x, ys[k], m) for four vectors at once, each bit for bit as `dot`; the
// four independent sums keep the adder busy where one dot would wait on its
// own previous addition.
void dot4(const double* x, const double* const ys[4], std::size_t m, double out[4]) {
#if defined(__SSE2__)
  const std::size_t groups = m / 4;
  const double* y0 = ys[0];
  const double* y1 = ys[1];
  const double* y2 = ys[2];
  const double* y3 = ys[3];
  __m128d low0 = _mm_setzero_pd(), high0 = _mm_setzero_pd();
  __m128d low1 = _mm_setzero_pd(), high1 = _mm_setzero_pd();
  __m128d low2 = _mm_setzero_pd(), high2 = _mm_setzero_pd();
  __m128d low3 = _mm_setzero_pd(), high3 = _mm_setzero_pd();
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = 4 * g;
    const __m128d x_low = _mm_loadu_pd(x + i);
    const __m128d x_high = _mm_loadu_pd(x + i + 2);
    low0 = _mm_add_pd(low0, _mm_mul_pd(x_low, _mm_loadu_pd(y0 + i)));
    high0 = _mm_add_pd(high0, _mm_mul_pd(x_high, _mm_loadu_pd(y0 + i + 2)));
    low1 = _mm_add_pd(low1, _mm_mul_pd(x_low, _mm_loadu_pd(y1 + i)));
    high1 = _mm_add_pd(high1, _mm_mul_pd(x_high, _mm_loadu_pd(y1 + i + 2)));
    low2 = _mm_add_pd(low2, _mm_mul_pd(x_low, _mm_loadu_pd(y2 + i)));
    high2 = _mm_add_pd(high2, _mm_mul_pd(x_high, _mm_loadu_pd(y2 + i + 2)));
    low3 = _mm_add_pd(low3, _mm_mul_pd(x_low, _mm_loadu_pd(y3 + i)));
    high3 = _mm_add_pd(high3, _mm_mul_pd(x_high, _mm_loadu_pd(y3 + i + 2)));
  }
  const bool any = groups != 0;
  out[0] = any ? combine(low0, high0) : 0.0;
  out[1] = any ? combine(low1, high1) : 0.0;
  out[2] = any ? combine(low2, high2) : 0.0;
  out[3] = any ? combine(low3, high3) : 0.0;
  // The tail is summed separately and then added, as in dot; adding its products straight into
  // out[k] would round differently.
  for (int k = 0; k < 4; ++k) {
    double tail = 0.0;
    for (std::size_t i = 4 * groups; i < m; ++i) tail += x[i] * ys[k][i];
    out[k] += tail;
  }
#else
  for (int k = 0; k < 4; ++k) out[k] = dot(x, ys[k], m);
#endif
}

}  // namespace

// Right-looking blocked factorization. On entry to a panel [s, e), earlier panels have already
// been subtracted from the remaining lower triangle, so the products below start at column s
// rather than 0.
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
      // Written as a negated range test so that NaN fails it too, along with zero, negative and
      // infinite pivots.
      if (!(t > 0.0 && t < std::numeric_limits<double>::infinity())) return false;
      const double root = std::sqrt(t);
      row_f[f] = root;
      // Finishes column f only within the diagonal block; rows below the panel are solved
      // afterwards in parallel.
      for (std::size_t i = f + 1; i < e; ++i) {
        double* row_i = m + i * n;
        row_i[f] = (row_i[f] - dot(row_i + s, row_f + s, f - s)) / root;
      }
    }
    if (e == n) return true;
    // The copy packs the diagonal block with a stride of kPanel instead of n, so the tasks read it
    // from compact memory. Its unused upper part is never read by the solve.
    for (std::size_t j = 0; j < w; ++j) std::copy_n(m + (s + j) * n + s, w, scratch.data() + kPanel * j);
    const std::size_t below = n - e;
    parallel::for_chunks(below, kPanelSolveGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = e + begin; r < e + end; ++r) {
        double* row = m + r * n + s;
        // Solves the row against the diagonal block from left to right: entry j needs the finished
        // entries 0 to j - 1 of the same row, so this order cannot change.
        for (std::size_t j = 0; j < w; ++j) {
          const double* block = scratch.data() + kPanel * j;
          row[j] = (row[j] - dot(row, block, j)) / block[j];
        }
      }
    });
    // A contiguous copy of the solved panel. The trailing update reads other rows' panel entries
    // from here while it writes columns from e onwards.
    gathered.assign(below * w, 0.0);
    for (std::size_t r = 0; r < below; ++r) std::copy_n(m + (e + r) * n + s, w, gathered.data() + r * w);
    parallel::for_chunks(below, kTrailingGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      // Four rows at a time share each gathered row G(c) they are updated
      // with, so the gathered panel is streamed once per four rows.
      std::size_t r = begin;
      for (; r + 4 <= end; r += 4) {
        const double* const rows[4] = {gathered.data() + r * w, gathered.data() + (r + 1) * w,
                                       gathered.data() + (r + 2) * w, gathered.data() + (r + 3) * w};
        // Columns 0 to r lie in the lower triangle for all four rows, so they can be updated
        // together.
        for (std::size_t c = 0; c <= r; ++c) {
          double sums[4];
          dot4(gathered.data() + c * w, rows, w, sums);
          for (std::size_t k = 0; k < 4; ++k) m[(e + r + k) * n + e + c] -= sums[k];
        }
        // The small triangle left over by the group: row r + k still lacks columns r + 1 to r + k.
        // For k = 2 these are two entries, the last on the diagonal.
        for (std::size_t k = 1; k < 4; ++k) {
          for (std::size_t c = r + 1; c <= r + k; ++c) {
            m[(e + r + k) * n + e + c] -= dot(rows[k], gathered.data() + c * w, w);
          }
        }
      }
      // Rows that do not fill a group of four use dot, which gives the same bits as dot4, so where
      // a chunk ends does not affect the result.
      for (; r < end; ++r) {
        double* row = m + (e + r) * n;
        const double* g_r = gathered.data() + r * w;
        for (std::size_t c = 0; c <= r; ++c) row[e + c] -= dot(g_r, gathered.data() + c * w, w);
      }
    });
  }
  return true;
}

// Works on a virtual reordering: order maps positions to input indices, and k itself stays in
// place. For k = ((1, 2), (2, 4)) index 1 is taken first with root 2, the other row gets 2 / 2 =
// 1, its diagonal drops to 1 - 1 = 0, and the result has rank 1, pivots (1) and factor (2).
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
  // Relative to the largest diagonal, so scaling the matrix does not change the rank decision: a
  // maximum of 4 gives a cutoff of 4e-10. If no diagonal is positive, the cutoff is 0 and the rank
  // is 0.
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
      // The strict comparison keeps the earliest position on ties, which makes the pivot order
      // deterministic.
      if (best == n || value > best_value) {
        best = j;
        best_value = value;
      }
    }
    if (best == n) break;
    std::swap(order[q], order[best]);
    // Columns before q already belong to particular input rows, so they must move along with the
    // order entries.
    std::swap_ranges(work.data() + q * n, work.data() + q * n + q, work.data() + best * n);
    const std::size_t v = order[q];
    const double root = std::sqrt(best_value);
    double* row_q = work.data() + q * n;
    row_q[q] = root;
    parallel::for_chunks(n - q - 1, kPivotGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = q + 1 + begin; i < q + 1 + end; ++i) {
        double* row_i = work.data() + i * n;
        // k is addressed through order, work by position. Subtracting the product removes what the
        // first q pivots already explain.
        row_i[q] = (k[order[i] * n + v] - dot(row_i, row_q, q)) / root;
      }
    });
    for (std::size_t i = q + 1; i < n; ++i) {
      const double x = work[i * n + q];
      // Diagonals are stored by input index, so they need no swap. They now hold what remains
      // unexplained, which the next pivot search compares.
      diagonal[order[i]] -= x * x;
    }
    rank = q + 1;
  }
  result.rank = rank;
  result.pivots.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rank));
  result.factor.assign(rank * rank, 0.0);
  // Repacks from stride n to stride rank, copying the lower triangle and leaving zeros above it.
  for (std::size_t a = 0; a < rank; ++a) std::copy_n(work.data() + a * n, a + 1, result.factor.data() + a * rank);
  return result;
}

// Both solves handle the rows in blocks of kSolveBlock: the rows of a block
// share every other row they are updated with, so the right-hand sides are
// streamed once per block instead of once per row. Each element still sees its
// updates in the order of the row-by-row algorithm (ascending columns forward,
// descending rows backward), so the results are those of that algorithm.
void forward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs) {
  ensure_square(l, n, "forward_solve");
  ensure_rhs(b, n, rhs);
  if (rhs == 0) return;
  auto subtract = [&](std::size_t i, std::size_t c) {
    const double coefficient = l[i * n + c];
    // Skips the pass over the right-hand sides where the factor has a zero.
    if (coefficient == 0.0) return;
    subtract_scaled(b.data() + i * rhs, b.data() + c * rhs, coefficient, rhs);
  };
  for (std::size_t first = 0; first < n; first += kSolveBlock) {
    const std::size_t last = std::min(first + kSolveBlock, n);
    for (std::size_t c = 0; c < first; ++c) {
      for (std::size_t i = first; i < last; ++i) subtract(i, c);
    }
    for (std::size_t i = first; i < last; ++i) {
      // Inside the block, row i depends on rows just finished, so it is divided by its diagonal
      // only after these subtractions.
      for (std::size_t c = first; c < i; ++c) subtract(i, c);
      double* row_i = b.data() + i * rhs;
      const double diagonal = l[i * n + i];
      for (std::size_t r = 0; r < rhs; ++r) row_i[r] /= diagonal;
    }
  }
}

void backward_solve(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t rhs) {
  ensure_square(l, n, "backward_solve");
  ensure_rhs(b, n, rhs);
  if (rhs == 0) return;
  // Row h loses L(source, h) × row `source`.
  auto subtract = [&](std::size_t h, std::size_t source) {
    const double coefficient = l[source * n + h];
    if (coefficient == 0.0) return;
    subtract_scaled(b.data() + h * rhs, b.data() + source * rhs, coefficient, rhs);
  };
  std::size_t end = n;
  while (end > 0) {
    const std::size_t first = end > kSolveBlock ? end - kSolveBlock : 0;
    // The test compares before decrementing, so source runs from end - 1 down to first without
    // wrapping when first is 0.
    for (std::size_t source = end; source-- > first;) {
      double* row = b.data() + source * rhs;
      const double diagonal = l[source * n + source];
      for (std::size_t r = 0; r < rhs; ++r) row[r] /= diagonal;
      // A row is final once divided, and is then subtracted from the earlier rows of its block.
      for (std::size_t h = first; h < source; ++h) subtract(h, source);
    }
    // Rows before the block receive its updates only after the whole block is final. With n = 10
    // the first block is rows 2 to 9, then rows 0 and 1 are updated and solved as the second
    // block.
    for (std::size_t h = 0; h < first; ++h) {
      for (std::size_t source = end; source-- > first;) subtract(h, source);
    }
    end = first;
  }
}

}  // namespace lorvane::inference::linalg
