#include "tree/builder/hist_pool.h"

#include <utility>

namespace lorvane::tree::builder {

std::vector<GradStats> HistogramPool::take(std::size_t n_bins) {
  std::vector<GradStats> hist;
  {
    const std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      hist = std::move(free_.back());
      free_.pop_back();
    }
  }
  hist.resize(n_bins);
  return hist;
}

void HistogramPool::give(std::vector<GradStats>&& hist) {
  if (hist.capacity() == 0) return;
  std::vector<GradStats> kept = std::move(hist);
  const std::lock_guard lock(mutex_);
  free_.push_back(std::move(kept));
}

std::size_t HistogramPool::kept() const {
  const std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace lorvane::tree::builder
