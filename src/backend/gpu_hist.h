// `GpuHistBackend`: node histograms built on the GPU, bit for bit equal to
// `CpuBackend`'s.
//
// Life cycle:
//   1. The engine makes one per training run, after binning (`create`): the
//      feature-major bin store and the (feature, 256-bin window) work items go
//      to the GPU once, with a gradient buffer and one warmed-up buffer set.
//   2. `prepare`, at the start of every tree, quantises the tree's gradient
//      pairs to fixed point and uploads them.
//   3. `build`, for every node, runs gather, scatter and merge on the GPU when
//      the node has at least 8,192 rows and the fixed-point bounds make the sum
//      exact; otherwise, and whenever anything on the GPU fails (in a forked
//      child, the parent's device is out of reach), the node goes to
//      `CpuBackend` with the same arguments. `build` never fails.
// Several threads may build at once: each takes the shared lock of the staged
// gradients and its own buffer set from the pool. Lock order: staged, then the
// pool, then the context's scope mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "backend/context.h"
#include "backend/shared.h"
#include "data/ghist.h"
#include "tree/hist/backend.h"
#include "tree/hist/cpu.h"

namespace lorvane::backend {

// One (feature, bin window) work item of the scatter kernel.
struct Window {
  std::uint32_t feature = 0;
  std::uint32_t fs = 0;     // the feature's first global bin
  std::uint32_t nbins = 0;  // the feature's bin count
  std::uint32_t base = 0;   // the window's first bin within the feature
  bool operator==(const Window&) const = default;
};

// The windows of every feature with bins, in feature order; `ptrs` are the
// per-feature bin offsets.
std::vector<Window> bin_windows(std::span<const std::uint32_t> ptrs);

// Row slices per node for an index of `total_bins` bins.
std::uint32_t slices_for(std::uint32_t total_bins);

// The smallest node the GPU takes.
inline constexpr std::size_t kMinDeviceRows = 8192;

class GpuHistBackend final : public tree::hist::HistogramBackend {
 public:
  // Throws `InvalidData` for an index outside the backend's limits and
  // `GpuBackend` when the context or an upload fails.
  static std::unique_ptr<GpuHistBackend> create(const data::GHistIndex& index);

  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const objective::GradPair> gpairs, std::span<tree::GradStats> hist) const override;
  void prepare(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs) override;

  // Nodes whose histogram came from the GPU so far (tests and benchmarks).
  std::size_t device_nodes() const { return device_nodes_.load(std::memory_order_relaxed); }
  // The same over every backend of the process (engine tests, benchmarks).
  static std::size_t total_device_nodes();
  bool wide() const { return wide_; }
  std::uint32_t slices() const { return slices_; }

  ~GpuHistBackend() override;

 private:
  struct CallBuffers;
  struct Staged {
    StagedSlice slice;
    const objective::GradPair* source = nullptr;
    std::size_t source_size = 0;
    Buffer buffer;
  };

  explicit GpuHistBackend(const Context& context);
  void stage(std::span<const objective::GradPair> gpairs, bool force) const;
  std::unique_ptr<CallBuffers> checkout(bool holding_staged) const;
  void checkin(std::unique_ptr<CallBuffers> buffers) const;
  bool build_on_device(std::span<const std::uint32_t> rows, std::span<tree::GradStats> hist,
                       const Staged& staged) const;

  const Context& context_;
  tree::hist::CpuBackend cpu_;
  Buffer bin_store_;
  Buffer windows_;
  std::uint32_t n_windows_ = 0;
  std::uint32_t slices_ = 1;
  std::size_t n_rows_ = 0;
  std::size_t n_features_ = 0;
  std::size_t total_bins_ = 0;
  bool wide_ = true;
  mutable std::shared_mutex staged_mutex_;
  mutable Staged staged_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<CallBuffers>> pool_;
  mutable std::atomic<std::size_t> device_nodes_{0};
};

}  // namespace lorvane::backend
