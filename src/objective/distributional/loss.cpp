#include "objective/distributional/loss.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "objective/distributional/dist.h"
#include "objective/distributional/transcendental.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective::distributional {

namespace {

// The 32-bit 1e-16, widened: the floor of every second-order statistic.
constexpr double kHessFloor = static_cast<double>(1e-16f);
constexpr double kExp30 = 10686474581524.463;      // e^30
constexpr double kExpMinus30 = 9.357622968840175e-14;  // e^−30

// The normal location under Fisher scoring (see `normal_location_scale`): rows
// whose variance is below this fraction of the label's count as fitting their
// labels exactly, and no row's location weighs more than kMaxLocationWeight rows
// of the median variance.
constexpr double kExactVarianceFraction = 1e-4;
constexpr double kMaxLocationWeight = 10.0;

// max(x, floor), the floor also for a NaN x.
double floored(double x) { return std::fmax(x, kHessFloor); }

// clamp(x, −30, 30), a NaN passing through.
double clamp30(double x) { return x > 30.0 ? 30.0 : (x < -30.0 ? -30.0 : x); }

// Gradient (D) and second-order statistic (S) of one row, per parameter.
struct RowStats {
  std::array<double, 2> grad{};
  std::array<double, 2> hess{};
};

// F − 1 − ln F for the gamma's ratio F = y / mean, accurate near F = 1.
double gamma_gap(double ratio) {
  return ratio >= 0.5 && ratio <= 2.0 ? log1p_gap(ratio - 1.0) : (ratio - 1.0) - std::log(ratio);
}

template <DistFamily F, DistGradient G>
RowStats row_stats(const double* margins, double y, double location_scale) {
  constexpr std::size_t k = F == DistFamily::Poisson ? 1 : 2;
  const std::span<const double> row(margins, k);
  const Dist dist = Dist::from_margins(F, row);
  std::array<double, 2> d{};
  std::array<double, 2> observed{};
  if constexpr (F == DistFamily::Normal || F == DistFamily::LogNormal) {
    const double x = F == DistFamily::Normal ? y : std::log(y);
    const double z = (x - dist.mu()) / dist.sigma();
    d = {-z / dist.sigma(), 1.0 - z * z};
    if constexpr (G == DistGradient::Hessian) observed = {1.0 / (dist.sigma() * dist.sigma()), 2.0 * z * z};
  } else if constexpr (F == DistFamily::Gamma) {
    const double mean = dist.mean();
    const double a = dist.shape();
    const double ratio = y / mean;
    const double gap = gamma_gap(ratio);
    const double h = digamma_reduced(a);
    d = {a * (1.0 - ratio), a * (gap + h)};
    if constexpr (G == DistGradient::Hessian) observed = {ratio * a, a * (gap + h) + a * a * trigamma_reduced(a)};
  } else if constexpr (F == DistFamily::Poisson) {
    d = {dist.rate() - y, 0.0};
    if constexpr (G == DistGradient::Hessian) observed = {dist.rate(), 0.0};
  } else {
    const double mu = dist.mean();
    const double r = dist.size();
    const double score = nb_size_score(mu, r, y);
    d = {r * (mu - y) / (mu + r), -r * score};
    if constexpr (G == DistGradient::Hessian) {
      const double spread = (mu - y) * (mu - y) / ((y + r) * ((mu + r) * (mu + r)));
      observed = {(y + r) * mu * r / ((mu + r) * (mu + r)),
                  -r * score - r * r * (trigamma_reduced(y + r) - trigamma_reduced(r) + spread)};
    }
  }

  RowStats stats;
  if constexpr (G == DistGradient::Hessian) {
    for (std::size_t j = 0; j < k; ++j) stats.grad[j] = d[j], stats.hess[j] = floored(observed[j]);
  } else {
    const std::array<double, 2> information = fisher(F, row);
    for (std::size_t j = 0; j < k; ++j) {
      if constexpr (G == DistGradient::Fisher) {
        double scale = j == 0 ? location_scale : 1.0;
        // A normal row's location weighs at most kMaxLocationWeight median rows.
        if constexpr (F == DistFamily::Normal)
          if (j == 0) scale = std::fmin(scale, kMaxLocationWeight / information[0]);
        stats.grad[j] = d[j] * scale;
        stats.hess[j] = floored(information[j] * scale);
      } else {
        stats.grad[j] = d[j] / floored(information[j]);
        stats.hess[j] = 1.0;
      }
    }
  }
  return stats;
}

// Rows per chunk where a block's rows run in parallel. A negative-binomial row in
// fisher or natural mode computes the size's information (up to about ten
// microseconds), so even a few thousand rows are worth spreading; every row is
// computed on its own, so the result does not depend on the threads.
constexpr std::size_t kCostlyRowsGrain = 64;

template <DistFamily F, DistGradient G>
void gradient_block(const RowBlock& block, double location_scale) {
  constexpr std::size_t k = F == DistFamily::Poisson ? 1 : 2;
  constexpr bool costly_rows = F == DistFamily::NegativeBinomial && G != DistGradient::Hessian;
  const std::size_t rows = block.labels.size();
  const auto row = [&](std::size_t r) {
    GradPair* out = block.out.data() + r * k;
    const double w = block.weights ? static_cast<double>((*block.weights)[r]) : 1.0;
    if (w == 0.0) {
      // A zero weight writes zeros even for a label the family cannot hold.
      for (std::size_t j = 0; j < k; ++j) out[j] = GradPair{};
      return;
    }
    std::array<double, 2> margins{};
    for (std::size_t j = 0; j < k; ++j) margins[j] = static_cast<double>(block.margins[r * k + j]);
    const RowStats stats = row_stats<F, G>(margins.data(), static_cast<double>(block.labels[r]), location_scale);
    for (std::size_t j = 0; j < k; ++j)
      out[j] = GradPair{static_cast<float>(w * stats.grad[j]), static_cast<float>(w * stats.hess[j])};
  };
  if constexpr (costly_rows) {
    parallel::for_each_index(rows, kCostlyRowsGrain, true, row);
  } else {
    for (std::size_t r = 0; r < rows; ++r) row(r);
  }
}

using BlockFn = void (*)(const RowBlock&, double);

template <DistFamily F>
BlockFn block_for_mode(DistGradient mode) {
  switch (mode) {
    case DistGradient::Fisher:
      return &gradient_block<F, DistGradient::Fisher>;
    case DistGradient::Hessian:
      return &gradient_block<F, DistGradient::Hessian>;
    case DistGradient::Natural:
      return &gradient_block<F, DistGradient::Natural>;
  }
  return &gradient_block<F, DistGradient::Fisher>;
}

BlockFn block_for(DistFamily family, DistGradient mode) {
  switch (family) {
    case DistFamily::Normal:
      return block_for_mode<DistFamily::Normal>(mode);
    case DistFamily::LogNormal:
      return block_for_mode<DistFamily::LogNormal>(mode);
    case DistFamily::Gamma:
      return block_for_mode<DistFamily::Gamma>(mode);
    case DistFamily::Poisson:
      return block_for_mode<DistFamily::Poisson>(mode);
    case DistFamily::NegativeBinomial:
      return block_for_mode<DistFamily::NegativeBinomial>(mode);
  }
  return block_for_mode<DistFamily::Normal>(mode);
}

// Whether the value at `position` of a row is exponentiated by the link.
bool linked(DistFamily family, std::size_t position) {
  return position > 0 || (family != DistFamily::Normal && family != DistFamily::LogNormal);
}

// The shape a of a gamma with ln(mean) − mean(ln y) = s > 0: the closed-form start
// then Newton steps on ln a for ln a − ψ(a) = s.
double gamma_shape_margin(double s) {
  if (!(s > 0.0)) return 30.0;
  double a = (3.0 - s + std::sqrt((s - 3.0) * (s - 3.0) + 24.0 * s)) / (12.0 * s);
  double next = a;
  for (int step = 0; step < 100; ++step) {
    const double u = std::log(a);
    const double value = -digamma_reduced(a) - s;
    const double slope = -a * trigamma_reduced(a);
    next = exp_link(u - value / slope);
    if (std::fabs(next / a - 1.0) < 1e-14) break;
    a = next;
  }
  return clamp30(std::log(next));
}

// The weighted variance of the labels of the rows with a non-zero weight; NaN
// without such rows. Sums run in fixed blocks merged in order.
double label_variance(std::span<const float> labels, Weights weights) {
  const std::size_t rows = labels.size();
  const bool parallel = rows >= kGradientParallelRows;
  const auto weight_of = [&](std::size_t r) { return weights ? static_cast<double>((*weights)[r]) : 1.0; };
  const auto sums = parallel::map_chunks(rows, kGradientBlockRows, parallel, [&](std::size_t begin, std::size_t end) {
    std::array<double, 2> partial{};  // sum of w, sum of w y
    for (std::size_t r = begin; r < end; ++r) {
      const double w = weight_of(r);
      if (w == 0.0) continue;
      partial[0] += w;
      partial[1] += w * static_cast<double>(labels[r]);
    }
    return partial;
  });
  double weight = 0.0;
  double weighted_labels = 0.0;
  for (const auto& partial : sums) weight += partial[0], weighted_labels += partial[1];
  const double mean = weighted_labels / weight;
  const auto squared_gaps = [&](std::size_t begin, std::size_t end) {
    double partial = 0.0;
    for (std::size_t r = begin; r < end; ++r) {
      const double w = weight_of(r);
      if (w == 0.0) continue;
      const double gap = static_cast<double>(labels[r]) - mean;
      partial += w * gap * gap;
    }
    return partial;
  };
  const auto squares = parallel::map_chunks(rows, kGradientBlockRows, parallel, squared_gaps);
  double sum = 0.0;
  for (const double partial : squares) sum += partial;
  return sum / weight;
}

// A row's log-sigma margin, clamped as the link clamps it (sigma^2 increases with
// it), and the row's weight.
struct WeightedMargin {
  float margin;
  float weight;
  // A total order, so that equal items are interchangeable and the selection
  // below does the same arithmetic whatever order they come in.
  bool operator<(const WeightedMargin& other) const {
    return margin < other.margin || (margin == other.margin && weight < other.weight);
  }
};

// The weighted median of the items: the smallest margin whose items, with all
// smaller ones, hold at least half the total weight. Quickselect that keeps the
// weight of everything left of the range; expected linear time. Reorders items.
float weighted_median(std::vector<WeightedMargin>& items) {
  double total = 0.0;
  for (const WeightedMargin& item : items) total += item.weight;
  const double half = 0.5 * total;
  std::size_t lo = 0;
  std::size_t hi = items.size();
  double below = 0.0;  // weight of items[0, lo), all ordered before items[lo, hi)
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto first = items.begin();
    std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                     first + static_cast<std::ptrdiff_t>(hi));
    double left = 0.0;
    for (std::size_t i = lo; i < mid; ++i) left += items[i].weight;
    if (below + left >= half) {
      hi = mid;
    } else if (below + left + items[mid].weight >= half) {
      return items[mid].margin;
    } else {
      below += left + items[mid].weight;
      lo = mid + 1;
    }
  }
  return items[lo].margin;
}

// The factor s that scales the normal location's Fisher pairs. The location's
// information 1/sigma^2 carries the label's units, so on a widely spread label
// `lambda` and `min_child_weight` would swamp it and the location would hardly
// move; scaled by a typical sigma^2, the rows keep their relative weights while a
// typical row weighs 1, as a squared-error row does, in any units.
//
// The typical sigma^2 is the weighted median, which no minority of extreme rows
// can move. Rows whose labels the model fits exactly (a region of zeros, say)
// drive their sigma towards 0 round after round; were they typical, every other
// row's location would stop moving. So the median is taken over the rows whose
// sigma^2 is at least kExactVarianceFraction of the label's variance (a sigma of
// 1 % of its standard deviation), and is that bound when no row is left. Those
// rows' own weights, s / sigma^2 without bound, are capped in `row_stats`.
//
// The rows are gathered in row order, chunk by chunk at fixed offsets, and the
// median is a pure function of them: the factor does not depend on the thread
// count.
double normal_location_scale(std::span<const float> margins, std::span<const float> labels, Weights weights) {
  const std::size_t rows = labels.size();
  const bool parallel = rows >= kGradientParallelRows;
  const double label_spread = label_variance(labels, weights);
  const double exact_below = std::isfinite(label_spread) ? kExactVarianceFraction * label_spread : 0.0;
  const double exact_below_margin = 0.5 * std::log(exact_below);  // −inf for 0
  // The rows that count: a weight, a sigma (a NaN margin has none); `kept` too
  // when not below the bound.
  const auto visit = [&](std::size_t begin, std::size_t end, auto&& count, auto&& keep) {
    for (std::size_t r = begin; r < end; ++r) {
      const float w = weights ? (*weights)[r] : 1.0f;
      const float margin = margins[2 * r + 1];
      if (w == 0.0f || std::isnan(margin)) continue;
      count();
      const float clamped = static_cast<float>(clamp30(static_cast<double>(margin)));
      if (!(clamped < exact_below_margin)) keep(WeightedMargin{clamped, w});
    }
  };
  const auto counts = parallel::map_chunks(rows, kGradientBlockRows, parallel, [&](std::size_t begin, std::size_t end) {
    std::array<std::size_t, 2> count{};  // counted, kept
    visit(begin, end, [&] { ++count[0]; }, [&](const WeightedMargin&) { ++count[1]; });
    return count;
  });
  std::size_t counted = 0;
  std::vector<std::size_t> offsets;  // where each chunk's kept rows start
  offsets.reserve(counts.size());
  std::size_t kept = 0;
  for (const auto& count : counts) {
    offsets.push_back(kept);
    counted += count[0];
    kept += count[1];
  }
  // No weighted rows, or none with a sigma: the rows' own pairs are then zeros or
  // not finite anyway, and the plain Fisher step stands.
  if (counted == 0) return 1.0;
  double scale = exact_below;
  if (kept > 0) {
    const auto gather = [&](auto& items, auto&& item_of) {
      const auto fill = [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        std::size_t at = offsets[chunk];
        visit(begin, end, [] {}, [&](const WeightedMargin& item) { items[at++] = item_of(item); });
      };
      parallel::for_chunks(rows, kGradientBlockRows, parallel, fill);
    };
    float median;
    if (weights) {
      std::vector<WeightedMargin> items(kept);
      gather(items, [](const WeightedMargin& item) { return item; });
      median = weighted_median(items);
    } else {
      // Unit weights: the same median, by plain selection on the margins alone.
      std::vector<float> items(kept);
      gather(items, [](const WeightedMargin& item) { return item.margin; });
      const auto at = items.begin() + static_cast<std::ptrdiff_t>((kept - 1) / 2);
      std::nth_element(items.begin(), at, items.end());
      median = *at;
    }
    const std::array<double, 2> median_row = {0.0, static_cast<double>(median)};
    const double sigma = Dist::from_margins(DistFamily::Normal, median_row).sigma();
    scale = sigma * sigma;
  }
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}

}  // namespace

DistLoss::DistLoss(DistFamily family, DistGradient dist_gradient,
                   std::optional<DistSplitDirection> split_direction, std::uint64_t seed)
    : family_(family), dist_gradient_(dist_gradient), split_direction_(split_direction), seed_(seed) {}

std::string DistLoss::name() const { return std::string(objective_name(family_)); }

void DistLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const bool scaled = family_ == DistFamily::Normal && dist_gradient_ == DistGradient::Fisher;
  const double location_scale = scaled ? normal_location_scale(margins, labels, weights) : 1.0;
  const BlockFn block = block_for(family_, dist_gradient_);
  rowwise_cells(n_outputs(), 1, margins, labels, weights, out,
                [&](const RowBlock& rows) { block(rows, location_scale); });
}

void DistLoss::pred_transform(std::span<float> values) const {
  const std::size_t k = n_outputs();
  const std::size_t cells = values.size() / k * k;
  for (std::size_t i = 0; i < cells; ++i)
    if (linked(family_, i % k)) values[i] = static_cast<float>(exp_link(static_cast<double>(values[i])));
}

void DistLoss::probs_to_margins(std::span<float> values) const {
  const std::size_t k = n_outputs();
  const std::size_t cells = values.size() / k * k;
  for (std::size_t i = 0; i < cells; ++i) {
    if (!linked(family_, i % k)) continue;
    values[i] = values[i] > 0.0f ? std::log(values[i]) : std::nanf("");
  }
}

std::vector<float> DistLoss::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = n_outputs();
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  // The engine's layout check guarantees one weight per label before this call.
  LORVANE_ENSURE(!info.weights || info.weights->size() >= labels.size(), "one weight per label");
  const auto weight = [&](std::size_t i) { return info.weights ? static_cast<double>((*info.weights)[i]) : 1.0; };
  double total = 0.0;
  if (info.weights) {
    for (std::size_t i = 0; i < labels.size(); ++i) total += weight(i);
  } else {
    total = static_cast<double>(labels.size());
  }
  if (labels.empty() || total <= 0.0) return std::vector<float>(k, 0.0f);

  const auto weighted_mean = [&](auto&& value) {
    double sum = 0.0;
    for (std::size_t i = 0; i < labels.size(); ++i) sum += weight(i) * value(static_cast<double>(labels[i]));
    return sum / total;
  };
  std::array<double, 2> margins{};
  switch (family_) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      const bool log_scale = family_ == DistFamily::LogNormal;
      const auto x = [&](double y) { return log_scale ? std::log(y) : y; };
      const double mean = weighted_mean(x);
      const double variance = weighted_mean([&](double y) { return (x(y) - mean) * (x(y) - mean); });
      margins = {mean, clamp30(std::log(std::sqrt(variance)))};
      break;
    }
    case DistFamily::Gamma: {
      const double mean = weighted_mean([](double y) { return y; });
      const double s = std::log(mean) - weighted_mean([](double y) { return std::log(y); });
      margins = {clamp30(std::log(mean)), gamma_shape_margin(s)};
      break;
    }
    case DistFamily::Poisson:
      margins[0] = clamp30(std::log(weighted_mean([](double y) { return y; })));
      break;
    case DistFamily::NegativeBinomial: {
      const double mean = std::fmax(weighted_mean([](double y) { return y; }), kExpMinus30);
      const auto score = [&](double size) {
        double sum = 0.0;
        for (std::size_t i = 0; i < labels.size(); ++i)
          sum += weight(i) * nb_size_score(mean, size, static_cast<double>(labels[i]));
        return sum;
      };
      // The size's score falls with the size: without overdispersion it never
      // turns negative and the size runs to the top of the range.
      double size_margin;
      if (score(kExp30) >= 0.0) {
        size_margin = 30.0;
      } else if (score(kExpMinus30) <= 0.0) {
        size_margin = -30.0;
      } else {
        double lo = -30.0;
        double hi = 30.0;
        for (int step = 0; step < 200 && !(hi - lo < 1e-12); ++step) {
          const double mid = midpoint(lo, hi);
          if (score(std::exp(mid)) > 0.0) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        size_margin = midpoint(lo, hi);
      }
      margins = {clamp30(std::log(mean)), size_margin};
      break;
    }
  }
  std::vector<float> result(k);
  for (std::size_t j = 0; j < k; ++j) result[j] = static_cast<float>(margins[j]);
  return result;
}

void DistLoss::validate_base_score(double base_score) const {
  if (family_ != DistFamily::Poisson) {
    throw LorvaneError::invalid_parameter(
        "base_score",
        "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row `base_margin` instead");
  }
  require_positive_base_score(base_score);
}

void DistLoss::validate_info(const data::MetaInfo& info) const {
  // A NaN label fails neither comparison.
  const bool positive = family_ == DistFamily::LogNormal || family_ == DistFamily::Gamma;
  const bool count = is_count_family(family_);
  refuse_labels_if(info, [&](float y) { return (positive && y <= 0.0f) || (count && y < 0.0f); });
}

std::optional<SplitGradient> DistLoss::split_gradient(std::size_t iteration,
                                                      std::span<const GradPair> pairs) const {
  if (family_ == DistFamily::Poisson || !split_direction_ || *split_direction_ == DistSplitDirection::All)
    return std::nullopt;
  // The direction depends only on the round and the seed, never on scheduling.
  const std::size_t direction = *split_direction_ == DistSplitDirection::Cyclic
                                    ? iteration % 2
                                    : static_cast<std::size_t>(hash_tuple({iteration, seed_}) % 2);
  SplitGradient reduced;
  reduced.width = 1;
  reduced.pairs.reserve(pairs.size() / 2 + 1);
  for (std::size_t i = direction; i < pairs.size(); i += 2) reduced.pairs.push_back(pairs[i]);
  return reduced;
}

metric::EvalMetric DistLoss::default_metric() const {
  return metric::EvalMetric::distributional(metric::EvalMetric::Kind::Nll, family_);
}

}  // namespace lorvane::objective::distributional
