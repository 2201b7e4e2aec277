// `HistogramPool`: node histogram buffers kept for reuse.
//
// A tree build needs one histogram per open node and drops it when the node is
// split or retired. Buffers of a few hundred KiB and up come from fresh pages
// on every allocation (and are returned to the kernel on every free), so the
// builders take them from this pool and give them back instead. A training run
// keeps one pool for all its trees; it holds at most as many buffers as were
// alive at once. Safe to use from several threads.
//
// A histogram whose possibly non-zero bins are known (its support: a bit per
// bin) is given back cleared over those bins alone and kept apart as all
// zeros, so that a child built into it needs no clearing: on sparse rows a
// node names a few thousand of several hundred thousand bins.
//
// The pool keeps the row partition's scratch lists of row ids too, for the
// same reason: a partition of a large node writes several MiB of scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "tree/gain.h"

namespace lorvane::tree::builder {

class HistogramPool {
 public:
  // A buffer of `n_bins` entries whose contents are unspecified.
  std::vector<GradStats> take(std::size_t n_bins);
  // A buffer of `n_bins` entries, preferring one that is all +0.0 sums; sets
  // `zeroed` to whether it is.
  std::vector<GradStats> take_zeroed(std::size_t n_bins, bool& zeroed);
  // Keeps `hist` for a later `take`; an empty vector is ignored.
  void give(std::vector<GradStats>&& hist);
  // Keeps `hist` as all zeros after setting the bins whose bit is set in
  // `support` to +0.0 sums: every other bin must hold +0.0 sums already. An
  // empty `support` means unknown, and the buffer is kept as by `give`.
  void give(std::vector<GradStats>&& hist, std::span<const std::uint64_t> support);
  // The buffers waiting for a `take`.
  std::size_t kept() const;

  // A scratch list of at least `n` row ids (its size), contents unspecified:
  // the smallest kept one that is large enough, else one grown or made.
  std::vector<std::uint32_t> take_rows(std::size_t n);
  // Keeps `rows` for a later `take_rows`; never throws (a list that cannot be
  // kept is freed).
  void give_rows(std::vector<std::uint32_t>&& rows) noexcept;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<GradStats>> free_;
  std::vector<std::vector<GradStats>> zeroed_;
  std::vector<std::vector<std::uint32_t>> row_lists_;
};

}  // namespace lorvane::tree::builder
