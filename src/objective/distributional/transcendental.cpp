/*
 * Evaluates the log-gamma function, the regularized incomplete gamma functions, the normal
 * distribution's tails and quantile, a continued fraction for the incomplete beta function and the
 * negative-binomial size score, in 64-bit floats. The incomplete gammas P and Q share one
 * log-domain prefactor and choose between a power series, a continued fraction and, for large a,
 * Temme's expansion. erfc runs the same series and fraction at order 1/2, and the normal functions
 * build on it. gamma_temme calls erfc, which must therefore keep using the series and fraction
 * directly, not gamma_p or gamma_q.
 */
#include "objective/distributional/transcendental.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace lorvane::objective::distributional {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn2 = 0.6931471805599453;
// In the continued fractions a denominator smaller than this counts as zero: its reciprocal
// becomes kFpMax, so no step divides by zero.
constexpr double kFpMin = 1e-300;
constexpr double kFpMax = 1e300;  // 1 / kFpMin, written out
constexpr double kEps = 1e-15;
constexpr int kSeriesCap = 1'000'000;
constexpr int kFractionCap = 999'999;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ln Γ(z) − ((z − 0.5) ln z − z + ln √(2π)) for z >= 10, through the z^−11 term.
double stirling(double z) {
  constexpr double c1 = 0.08333333333333333;
  constexpr double c2 = 0.002777777777777778;
  constexpr double c3 = 0.0007936507936507937;
  constexpr double c4 = 0.0005952380952380953;
  constexpr double c5 = 0.0008417508417508417;
  constexpr double c6 = 0.0019175269175269176;
  const double u = 1.0 / (z * z);
  return (c1 - u * (c2 - u * (c3 - u * (c4 - u * (c5 - u * c6))))) / z;
}

// Power series of P(a, x) without its prefactor.
double gamma_series(double a, double x) {
  // Term n is x^n / (a (a+1) ... (a+n)). Callers pass x < a + 1, so every factor x / ap is below 1
  // and the terms shrink from the start. For a = x = 1 the sum is 1 + 1/2 + 1/6 + ... = e − 1, and
  // the prefactor e^−1 makes it P = 0.632.
  double ap = a;
  double term = 1.0 / a;
  double sum = term;
  for (int n = 0; n < kSeriesCap; ++n) {
    ap += 1.0;
    term = (x / ap) * term;
    sum += term;
    if (std::fabs(sum) * kEps > std::fabs(term)) break;
  }
  return sum;
}

// Continued fraction of Q(a, x) without its prefactor (modified Lentz).
double gamma_fraction(double a, double x) {
  // Callers pass x >= a + 1, so b starts at about 2 or more and 1 / b is finite. For a = 1 the
  // first numerator is 0, the loop stops at once with h = 1 / x, and the prefactor x e^−x gives Q
  // = e^−x.
  double b = x + 1.0 - a;
  double c = kFpMax;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kFractionCap; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    d = std::fabs(d) < kFpMin ? kFpMax : 1.0 / d;
    c = b + an / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEps) break;
  }
  return h;
}

// (x/a − 1) − ln(x/a) >= 0, accurate when x is close to a.
double relative_gap(double a, double x) {
  // Subtracting before dividing keeps the digits of a small x − a that rounding x / a first would
  // lose.
  const double c = (x - a) / a;
  if (c >= -0.5 && c <= 1.0) return log1p_gap(c);
  const double q = x / a;
  const double shifted = q - 1.0;
  if (q >= 0.5 && q <= 2.0) return log1p_gap(shifted);
  return shifted - std::log(q);
}

// Taylor coefficients in η of the first three coefficient functions of Temme's
// expansion, lowest order first. They follow from C0 = 1/(λ − 1) − 1/η and
// C_k = (1/η) C_{k−1}′ + (−1)^k g_k / (λ − 1), with η²/2 = λ − 1 − ln λ and g_k the
// Stirling coefficients.
constexpr std::array<double, 27> kTemme0 = {
    -0.3333333333333333,    0.08333333333333333,    -0.014814814814814815,  0.0011574074074074073,
    0.0003527336860670194,  -0.0001787551440329218, 3.919263178522438e-05,  -2.185448510679992e-06,
    -1.85406221071516e-06,  8.296711340953087e-07,  -1.7665952736826078e-07, 6.707853543401498e-09,
    1.0261809784240309e-08, -4.382036018453353e-09, 9.14769958223679e-10,   -2.5514193994946248e-11,
    -5.830772132550426e-11, 2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13,
    3.371763262400985e-13,  -1.392388722418162e-13, 2.8534893807047445e-14, -5.139111834242572e-16,
    -1.9752288294349442e-15, 8.099521156704561e-16, -1.6522531216398162e-16,
};
constexpr std::array<double, 23> kTemme1 = {
    -0.001851851851851852,  -0.003472222222222222,  0.0026455026455026454,  -0.0009902263374485596,
    0.00020576131687242798, -4.018775720164609e-07, -1.8098550334489977e-05, 7.64916091608111e-06,
    -1.6120900894563446e-06, 4.647127802807434e-09, 1.378633446915721e-07,  -5.752545603517705e-08,
    1.1951628599778148e-08, -1.7543241719747647e-11, -1.0091543710600413e-09, 4.162792991842583e-10,
    -8.56390702649298e-11,  6.067215101604758e-14,  7.1624989648114856e-12, -2.933186643771437e-12,
    5.996696365683689e-13,  -2.1671786527323313e-16, -4.978339972369262e-14,
};
constexpr std::array<double, 19> kTemme2 = {
    0.004133597883597883,   -0.0026813271604938273, 0.0007716049382716049,  2.0093878600823047e-06,
    -0.0001073665322636516, 5.2923448829120125e-05, -1.2760635188618728e-05, 3.423578734096138e-08,
    1.3721957309062934e-06, -6.298992138380055e-07, 1.4280614206064242e-07, -2.0477098421990866e-10,
    -1.409252991086752e-08, 6.228974084922022e-09,  -1.3670488396617114e-09, 9.428356159014678e-13,
    1.2872252400089318e-10, -5.5645956134363323e-11, 1.197593554636698e-11,
};

// Coefficients are stored lowest order first, so the loop walks down from N − 2; the test
// decrements the unsigned k only after comparing it, which lets index 0 be used without wrapping
// into the body.
template <std::size_t N>
double horner(const std::array<double, N>& coefficients, double x) {
  double value = coefficients[N - 1];
  for (std::size_t k = N - 1; k-- > 0;) value = value * x + coefficients[k];
  return value;
}

// Prefactor of the incomplete gamma functions of order 1/2 at z = x²: the ones
// behind erfc.
double half_order_prefactor(double z) { return 0.5 * std::log(z) - z - kLnSqrtPi; }

}  // namespace

double ln_gamma(double x) {
  if (std::isnan(x) || x < 0.0) return kNaN;
  if (x == 0.0 || x == kInf) return kInf;
  // Reflection, Γ(x) Γ(1 − x) = π / sin(πx). The argument 1 − x is above 0.5, so the recursion is
  // one level deep.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  if (x >= 10.0) return stirling(x) + ((x - 0.5) * std::log(x) - x + kLnSqrt2Pi);
  // Lanczos, g = 7, nine coefficients.
  const double z = x - 1.0;
  const double t = z + 7.5;
  double sum = 0.9999999999998099;
  sum += 676.5203681218851 / (z + 1.0);
  sum -= 1259.1392167224028 / (z + 2.0);
  sum += 771.3234287776531 / (z + 3.0);
  sum -= 176.6150291621406 / (z + 4.0);
  sum += 12.507343278686905 / (z + 5.0);
  sum -= 0.13857109526572012 / (z + 6.0);
  sum += 9.984369578019572e-06 / (z + 7.0);
  sum += 1.5056327351493116e-07 / (z + 8.0);
  return std::log(sum) + ((z + 0.5) * std::log(t) + kLnSqrt2Pi - t);
}

double ln_gamma_ratio(double a, double b) {
  // The difference of the two Stirling forms with the large parts cancelled by hand. For a = 1e10
  // and b = 1 the result is ln a, about 23, while each log-gamma is about 2.2e11, so subtracting
  // them would lose some ten digits.
  if (a >= 10.0) {
    return stirling(a + b) - stirling(a) + (b * std::log(a + b) + (a - 0.5) * std::log1p(b / a) - b);
  }
  return ln_gamma(a + b) - ln_gamma(a);
}

// x − ln(1 + x) without cancellation near 0. With y = x / (2 + x), ln(1 + x) = 2 (y + y³/3 + y⁵/5
// + ...) and x − 2y = 2y² / (1 − y), so only the small remainders are subtracted. For x in [−0.5,
// 1], |y| is at most 1/3 and the loop converges before its cap.
double log1p_gap(double x) {
  const double y = x / (2.0 + x);
  const double r = y * y;
  double power = r;
  double sum = r / 3.0;
  for (int k = 2; k <= 20; ++k) {
    if (power <= 1e-15 * r) break;
    power *= r;
    sum += power / (2 * k + 1);
  }
  return 2.0 * r / (1.0 - y) - 2.0 * y * sum;
}

// a ln x − x − ln Γ(a). From a = 10 on, the terms of size a ln a are cancelled algebraically,
// leaving a times the relative gap, which is 0 at x = a.
double ln_gamma_prefactor(double a, double x) {
  if (!(a >= 10.0)) return a * std::log(x) - x - ln_gamma(a);
  return 0.5 * std::log(a) - a * relative_gap(a, x) - kLnSqrt2Pi - stirling(a);
}

// Returns {P, Q}. η carries the sign of x − a, and the remainder corrects the normal approximation
// with opposite signs in the two tails. At x = a = 10000, η is 0 and the remainder is about
// −0.3333 / 250.7 = −0.00133, so P is about 0.50133.
std::pair<double, double> gamma_temme(double a, double x) {
  const double gap = relative_gap(a, x);
  double eta = std::sqrt(2.0 * gap);
  if (x - a < 0.0) eta = -eta;
  double remainder = 0.0;
  // Beyond |η| = 1 the factor exp(−a η²/2) is at most e^−5000 for the a >= 10000 that gamma_p and
  // gamma_q pass, which underflows to 0.
  if (std::fabs(eta) < 1.0) {
    const double series = horner(kTemme0, eta) + (horner(kTemme1, eta) + horner(kTemme2, eta) / a) / a;
    remainder = std::exp(-a * gap) / std::sqrt(kTwoPi * a) * series;
  }
  const double scaled = eta * std::sqrt(a / 2.0);
  const double p = 0.5 * erfc(-scaled) - remainder;
  const double q = 0.5 * erfc(scaled) + remainder;
  return {std::fmin(std::fmax(p, 0.0), 1.0), std::fmin(std::fmax(q, 0.0), 1.0)};
}

double gamma_p(double a, double x) {
  if (a <= 0.0 || std::isnan(a) || std::isnan(x)) return kNaN;
  if (x <= 0.0) return 0.0;
  if (x == kInf) return 1.0;
  if (a >= 10000.0) return gamma_temme(a, x).first;
  const double prefactor = ln_gamma_prefactor(a, x);
  // Below a + 1 the series gives P directly; above it the fraction gives Q, and P is its
  // complement.
  if (x < a + 1.0) return gamma_series(a, x) * std::exp(prefactor);
  return 1.0 - gamma_fraction(a, x) * std::exp(prefactor);
}

double gamma_q(double a, double x) {
  if (a <= 0.0 || std::isnan(a) || std::isnan(x)) return kNaN;
  if (x <= 0.0) return 1.0;
  if (x == kInf) return 0.0;
  if (a >= 10000.0) return gamma_temme(a, x).second;
  const double prefactor = ln_gamma_prefactor(a, x);
  if (x < a + 1.0) return 1.0 - gamma_series(a, x) * std::exp(prefactor);
  // Computed directly, not as 1 − P, so a tiny upper tail survives: a = 1, x = 50 gives about
  // 1.9e-22 where the subtraction would round to 0.
  return gamma_fraction(a, x) * std::exp(prefactor);
}

// For x >= 0 this is Q(1/2, x²); for negative x it is 1 + P(1/2, x²). The switch at z = 1.5 is the
// same a + 1 rule as in gamma_q.
double erfc(double x) {
  if (std::isnan(x)) return kNaN;
  const double z = x * x;
  if (x >= 0.0) {
    if (z == 0.0) return 1.0;
    if (z == kInf) return 0.0;
    if (z < 1.5) return 1.0 - gamma_series(0.5, z) * std::exp(half_order_prefactor(z));
    return gamma_fraction(0.5, z) * std::exp(half_order_prefactor(z));
  }
  if (z == kInf) return 2.0;
  if (z < 1.5) return 1.0 + gamma_series(0.5, z) * std::exp(half_order_prefactor(z));
  return 2.0 - gamma_fraction(0.5, z) * std::exp(half_order_prefactor(z));
}

double ln_norm_cdf(double x) {
  const double a = x * -0.7071067811865476;
  const double z = a * a;
  if (a > 0.0 && z >= 1.5) {
    // The prefactor would be ∞ − ∞, a NaN, here.
    if (z == kInf) return -kInf;
    // ln(Φ(x)) = ln(Q(1/2, z) / 2) with Q's prefactor kept in the log domain, so
    // the far lower tail stays finite.
    return (half_order_prefactor(z) + std::log(gamma_fraction(0.5, z))) - kLn2;
  }
  // log1p keeps the tiny distance from 0 in the upper tail: x = 10 gives about −7.6e-24, not 0.
  if (x > 0.0) return std::log1p(-0.5 * erfc(x * 0.7071067811865476));
  return std::log(0.5 * erfc(a));
}

double norm_ppf(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;

  // Acklam's rational approximation (relative error below 1.15e-9).
  constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                   a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
  constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                   b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
  constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                   c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
  constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                   d4 = 3.754408661907416e+00;
  constexpr double p_low = 0.02425;
  const auto tail = [&](double q) {
    return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  };
  double x;
  if (p < p_low) {
    x = tail(std::sqrt(-2.0 * std::log(p)));
  } else if (p <= 1.0 - p_low) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
        (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
  } else {
    // By symmetry the upper tail is the negated lower tail at 1 − p.
    x = -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  }

  // One Halley step on Φ(x) − p, evaluated on the side where it does not cancel.
  const double error = p > 0.5 ? (1.0 - p) - 0.5 * erfc(x * 0.7071067811865476)
                               : 0.5 * erfc(x * -0.7071067811865476) - p;
  // The error divided by the normal density at x, which is the Newton step; the next line adds the
  // curvature term, using that the density's derivative is −x times the density.
  const double u = error / std::exp(-kLnSqrt2Pi - x * (0.5 * x));
  return x - u / (1.0 + (0.5 * x) * u);
}

// The fraction comes without the incomplete beta function's prefactor. For b = 1 it is 1 / (1 −
// x), already reached by the starting value of h, and the first pass multiplies it by 1.
double beta_fraction(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  const auto invert = [](double v) { return std::fabs(v) < kFpMin ? kFpMax : 1.0 / v; };
  const auto guard = [](double v) { return std::fabs(v) < kFpMin ? kFpMin : v; };
  double c = 1.0;
  double d = invert(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kFractionCap; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = invert(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    const double even = c * d;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = invert(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    const double odd = d * c;
    h *= even * odd;
    // Both factors of the pass are applied before the test, which looks at the odd one alone.
    if (std::fabs(odd - 1.0) < kEps) break;
  }
  return h;
}

// Derivative of the negative-binomial log-likelihood in the size. digamma_reduced(a) stands for
// ψ(a) − ln a, so the ln(size) terms cancel and only the log of (y + size) / (mean + size)
// remains.
double nb_size_score(double mean, double size, double y) {
  const double e = (y - mean) / (mean + size);
  // Near e = −1 the sum 1 + e loses digits, so the ratio is formed directly: mean 100, size 0.001
  // and y = 0 give a ratio of about 1e-5.
  const double log_ratio = e < -0.5 ? std::log((y + size) / (mean + size)) : std::log1p(e);
  return log_ratio - e + digamma_reduced(y + size) - digamma_reduced(size);
}

}  // namespace lorvane::objective::distributional
