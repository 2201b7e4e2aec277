// `HistogramPool`: node histogram buffers kept for reuse.
//
// A tree build needs one histogram per open node and drops it when the node is
// split or retired. Buffers of a few hundred KiB and up come from fresh pages
// on every allocation (and are returned to the kernel on every free), so the
// builders take them from this pool and give them back instead. A training run
// keeps one pool for all its trees; it holds at most as many buffers as were
// alive at once. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "tree/gain.h"

namespace lorvane::tree::builder {

class HistogramPool {
 public:
  // A buffer of `n_bins` entries whose contents are unspecified.
  std::vector<GradStats> take(std::size_t n_bins);
  // Keeps `hist` for a later `take`; an empty vector is ignored.
  void give(std::vector<GradStats>&& hist);
  // The buffers waiting for a `take`.
  std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<GradStats>> free_;
};

}  // namespace lorvane::tree::builder
