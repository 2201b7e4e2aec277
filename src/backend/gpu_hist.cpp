/*
 * Builds a tree node's gradient histogram on the GPU from fixed-point integers, and hands the node
 * to the processor whenever the device cannot be used or exactness is not assured. `create` checks
 * limits and uploads the bin store and windows once; `prepare` or a build's own `stage` then
 * uploads the current gradients. `build` picks the path and `build_on_device` runs gather, scatter
 * and merge, each reading the buffer the previous one is bound to fill. Builds share `staged_`
 * under a shared lock that `stage` takes exclusively, and each borrows a buffer set from a pool of
 * its own mutex.
 */
#include "backend/gpu_hist.h"

#include <algorithm>
#include <cstring>

#include "checked.h"
#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::backend {

namespace {

// Caps rows, bins and rows × features, so cell numbers and the 32-bit casts below cannot overflow.
constexpr std::uint64_t kMaxIndexItems = std::uint64_t{1} << 30;
// At 16 bytes a bin, 2^22 bins make one slice's partial histogram 2^26 bytes, the whole budget
// `slices_for` divides.
constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 22;
// The scatter pass dispatches the window count directly as its x dimension, without folding it
// through `grid`, so it must fit one dimension.
constexpr std::uint32_t kMaxWindows = kMaxWorkgroupsPerDimension;
constexpr std::uint32_t kMaxSlices = 64;

// Nodes finished on the device by all backends in the process. Relaxed access is enough because no
// other data is ordered by this count.
std::atomic<std::size_t> all_device_nodes{0};

struct GatherArgs {
  std::uint32_t n, pad0, pad1, pad2;
};
struct ScatterArgs {
  std::uint32_t n_node_rows, rows_per_slice, n_rows, total_bins, wide, pad0, pad1, pad2;
};
struct MergeArgs {
  std::uint32_t slices, total_bins, pad0, pad1;
};
// These structs are uploaded as raw bytes, so a changed size would shift what the kernels read.
// The padding words keep each argument block a multiple of 16 bytes.
static_assert(sizeof(GatherArgs) == 16 && sizeof(ScatterArgs) == 32 && sizeof(MergeArgs) == 16);
static_assert(sizeof(Window) == 16);

// A grid of `groups` workgroups: rows of at most 65,535, as the kernels' index
// formula (gid.y × GRID_X + gid.x) assumes.
std::pair<std::uint32_t, std::uint32_t> grid(std::uint64_t groups) {
  // For 70,000 groups this gives x = 65,535 and y = 2, a grid of 131,070: y is rounded up, so more
  // groups may run than were asked for. Zero groups give a 0 × 0 grid.
  const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, kMaxWorkgroupsPerDimension));
  const auto y = static_cast<std::uint32_t>((groups + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension);
  return {x, y};
}

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

// The feature-major store the GPU reads, as the index's shape fixes it: the
// width of the index's own feature-major ids when it has them, else 16 bits
// below 65,535 bins; 16-bit ids are packed two per 32-bit word.
struct StoreShape {
  std::uint64_t words = 0;
  bool wide = true;
};

// `create` sizes and checks the store from this result before any word is built, so it must agree
// with what `host_store` produces. An odd number of narrow ids takes one more half-filled word: 5
// ids need 3 words.
StoreShape store_shape(const data::GHistIndex& index) {
  if (index.feature_major) {
    const data::BinIds& bins = index.feature_major->bins;
    const std::uint64_t ids = bins.size();
    return bins.is_narrow() ? StoreShape{ids / 2 + ids % 2, false} : StoreShape{ids, true};
  }
  const std::uint64_t cells =
      checked_product("feature-major bins (n_rows * n_features)", {index.n_rows, index.n_features});
  // Below 65,535 bins no bin number reaches 0xFFFF, which leaves that value free to mark a missing
  // cell in a narrow store.
  if (index.cuts.total_bins() < 65535) return StoreShape{cells / 2 + cells % 2, false};
  return StoreShape{cells, true};
}

// The store's words, built from the index: a copy of its own feature-major ids
// when it has them, else a transposition of the present cells with all ones
// for a missing cell.
std::vector<std::uint32_t> host_store(const data::GHistIndex& index, const StoreShape& shape) {
  if (index.feature_major) {
    const data::BinIds& bins = index.feature_major->bins;
    return bins.is_narrow() ? pack_u16(bins.narrow()) : bins.wide();
  }
  const data::BinIds transposed = data::transpose_sparse(index.bins, index.row_ptr, index.n_rows, index.n_features,
                                                         data::bin_features(index.cuts), true);
  std::vector<std::uint32_t> words;
  if (!shape.wide) {
    // The transposition keeps the index's id width; a narrow store needs ids
    // and marker in 16 bits.
    std::vector<std::uint16_t> narrow;
    transposed.visit([&](const auto& ids) {
      narrow.resize(ids.size());
      const std::uint32_t marker = transposed.marker();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // The marker is compared before the cast because its value follows the width of the
        // transposed ids, which may be wider than 16 bits.
        narrow[i] = ids[i] == marker ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(ids[i]);
      }
    });
    words = pack_u16(narrow);
  } else {
    transposed.visit([&](const auto& ids) {
      words.resize(ids.size());
      const std::uint32_t marker = transposed.marker();
      // Narrow ids can land here too, so their marker must be widened to all 32 bits; a plain copy
      // would leave it looking like a bin number.
      for (std::size_t i = 0; i < ids.size(); ++i) words[i] = ids[i] == marker ? 0xFFFFFFFFu : ids[i];
    });
  }
  return words;
}

// The byte sizes of one buffer set (`checkout`).
struct CallSizes {
  std::uint64_t row_listing = 0;
  std::uint64_t histogram = 0;  // the storage buffer and its read-back twin
  std::uint64_t gathered = 0;
  std::uint64_t partials = 0;
};

// Sizes for the largest node, one holding all rows, so a pooled set fits any later call. With
// 1,000 bins and 64 slices the histogram takes 16,000 bytes and the partials 1,024,000, one
// histogram per slice.
CallSizes call_sizes(std::uint64_t rows, std::uint64_t bins, std::uint32_t slices) {
  CallSizes sizes;
  sizes.row_listing = checked_product("the GPU row listing", {rows, 4});
  sizes.histogram = checked_product("the GPU histogram", {bins, 16});
  sizes.gathered = checked_product("the GPU gathered gradients", {rows, 16});
  sizes.partials = checked_product("the GPU histogram partials", {sizes.histogram, slices});
  return sizes;
}

}  // namespace

// One histogram call's GPU objects; the two intermediate buffers are held
// through the bind groups that use them.
struct GpuHistBackend::CallBuffers {
  Buffer row_listing;
  Buffer histogram;
  Buffer readback;
  // The argument buffers and the row listing are rewritten by each build, so a set must belong to
  // one caller from `checkout` to `checkin`.
  Buffer gather_args;
  Buffer scatter_args;
  Buffer merge_args;
  Buffer gathered;
  Buffer partials;
  BindGroup gather_group;
  BindGroup scatter_group;
  BindGroup merge_group;
};

// Cuts each feature's bin range into windows of at most 256 bins, holding the feature, its first
// bin, its bin count and the window's offset in it. A feature with 600 bins gives offsets 0, 256
// and 512; one without bins gives no window.
std::vector<Window> bin_windows(std::span<const std::uint32_t> ptrs) {
  std::vector<Window> windows;
  for (std::size_t f = 0; f + 1 < ptrs.size(); ++f) {
    const std::uint32_t lo = ptrs[f];
    const std::uint32_t hi = ptrs[f + 1];
    if (hi <= lo) continue;
    for (std::uint32_t base = 0; base < hi - lo; base += kWindowBins) {
      windows.push_back({static_cast<std::uint32_t>(f), lo, hi - lo, base});
    }
  }
  return windows;
}

// Picks as many row slices as keep the partial histograms within 2^26 bytes, between 1 and 64.
// 65,536 bins take 2^20 bytes a slice and get 64 slices; 2^20 bins get 4. The 32-bit product wraps
// from 2^28 bins on, so the bin limit in `create` must be checked first.
std::uint32_t slices_for(std::uint32_t total_bins) {
  const std::uint32_t per_slice = 16u * std::max<std::uint32_t>(total_bins, 1);
  return std::max<std::uint32_t>(1, std::min<std::uint32_t>(kMaxSlices, (std::uint32_t{1} << 26) / per_slice));
}

// Returns a backend with its buffers allocated but no gradients staged, or throws. The limit
// checks come first because the later casts to 32 bits and `slices_for` depend on them.
std::unique_ptr<GpuHistBackend> GpuHistBackend::create(const data::GHistIndex& index) {
  const Context& context = Context::shared();
  const std::uint64_t rows = index.n_rows;
  const std::uint64_t features = index.n_features;
  const std::uint64_t bins = index.cuts.total_bins();
  if (rows == 0 || bins == 0) {
    throw LorvaneError::invalid_data("data", "the GPU histogram backend needs a non-empty binned dataset");
  }
  // Dividing the limit by the feature count tests rows × features without forming a product that
  // could overflow.
  if (rows > kMaxIndexItems || bins > kMaxIndexItems || (features != 0 && rows > kMaxIndexItems / features)) {
    throw LorvaneError::invalid_data(
        "data", format("the dataset exceeds the GPU histogram backend's index limits ({} rows x {} features, {} bins)",
                       rows, features, bins));
  }
  if (bins > kMaxBins) {
    throw LorvaneError::invalid_data(
        "data", format("{} bins exceed the GPU histogram backend's limit of {} bins", bins, kMaxBins));
  }
  std::unique_ptr<GpuHistBackend> backend(new GpuHistBackend(context));
  backend->n_rows_ = index.n_rows;
  backend->n_features_ = index.n_features;
  backend->total_bins_ = static_cast<std::size_t>(bins);
  backend->slices_ = slices_for(static_cast<std::uint32_t>(bins));
  const std::vector<Window> windows = bin_windows(index.cuts.ptrs);
  if (windows.size() > kMaxWindows) {
    throw LorvaneError::invalid_data(
        "data", format("{} (feature, bin window) work items exceed the GPU workgroup limit ({})", windows.size(),
                       kMaxWindows));
  }
  backend->n_windows_ = static_cast<std::uint32_t>(windows.size());
  const StoreShape shape = store_shape(index);
  backend->wide_ = shape.wide;

  // Every buffer is checked against the adapter's limits, in the order they
  // are made below, before the host store is built: on wide sparse data that
  // store alone runs to gigabytes, which must not be built only to be refused.
  context.check_storage_size("feature-major bins", checked_product("the GPU bin store", {shape.words, 4}));
  context.check_storage_size("bin windows", checked_product("the GPU bin windows", {windows.size(), sizeof(Window)}));
  const std::uint64_t gradient_bytes = checked_product("the GPU gradient pairs", {rows, sizeof(FixedPair)});
  context.check_storage_size("gradient pairs", gradient_bytes);
  const CallSizes per_call = call_sizes(rows, bins, backend->slices_);
  context.check_storage_size("row listing", per_call.row_listing);
  context.check_storage_size("histogram", per_call.histogram);
  context.check_readback_size("histogram", per_call.histogram);
  context.check_storage_size("gathered gradients", per_call.gathered);
  context.check_storage_size("histogram partials", per_call.partials);

  {
    // The enclosing block frees this host copy once it is uploaded, before the remaining buffers
    // are allocated.
    const std::vector<std::uint32_t> words = host_store(index, shape);
    LORVANE_ENSURE(words.size() == shape.words, "the GPU bin store has the size it was checked at");
    context.scoped("uploading the bin store", [&] {
      backend->bin_store_ = context.storage_init("feature-major bins", bytes_of(std::span(words)));
    });
  }
  context.scoped("uploading the bin windows", [&] {
    backend->windows_ = context.storage_init("bin windows", bytes_of(std::span(windows)));
  });
  context.scoped("allocating the gradient buffer", [&] {
    backend->staged_.buffer = context.storage("gradient pairs", gradient_bytes, false);
  });
  backend->staged_.slice.quantized.reserve(index.n_rows);
  // Warm-up: one buffer set, which also proves the per-call sizes fit.
  backend->checkin(backend->checkout(false));
  return backend;
}

std::size_t GpuHistBackend::total_device_nodes() { return all_device_nodes.load(std::memory_order_relaxed); }

GpuHistBackend::GpuHistBackend(const Context& context) : context_(context) {}
GpuHistBackend::~GpuHistBackend() = default;

// Reuses a pooled buffer set or allocates a new one, throwing if the device refuses. Concurrent
// builds each get their own set, so the pool grows to the largest number in use at once.
std::unique_ptr<GpuHistBackend::CallBuffers> GpuHistBackend::checkout(bool) const {
  {
    // The lock covers only the pool; it is dropped before allocation so that a slow device call
    // does not hold up other threads returning their sets.
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      std::unique_ptr<CallBuffers> buffers = std::move(pool_.back());
      pool_.pop_back();
      return buffers;
    }
  }
  auto buffers = std::make_unique<CallBuffers>();
  const CallSizes sizes = call_sizes(n_rows_, total_bins_, slices_);
  context_.scoped("allocating histogram buffers", [&] {
    CallBuffers& b = *buffers;
    b.row_listing = context_.storage("row listing", sizes.row_listing, false);
    b.histogram = context_.storage("histogram", sizes.histogram, true);
    b.readback = context_.readback("histogram", sizes.histogram);
    b.gather_args = context_.uniform("gather args", sizeof(GatherArgs));
    b.scatter_args = context_.uniform("scatter args", sizeof(ScatterArgs));
    b.merge_args = context_.uniform("merge args", sizeof(MergeArgs));
    b.gathered = context_.storage("gathered gradients", sizes.gathered, false);
    b.partials = context_.storage("histogram partials", sizes.partials, false);
    // The gradient buffer never changes once the backend exists, so binding it
    // needs no lock on the staged values.
    const WGPUBuffer gather[] = {b.gather_args.get(), b.row_listing.get(), staged_.buffer.get(), b.gathered.get()};
    // A buffer's position in these arrays is its binding number in group 0, so the order must
    // match the kernel's declarations.
    const WGPUBuffer scatter[] = {b.scatter_args.get(), bin_store_.get(), b.row_listing.get(),
                                  b.gathered.get(),     windows_.get(),   b.partials.get()};
    const WGPUBuffer merge[] = {b.merge_args.get(), b.partials.get(), b.histogram.get()};
    b.gather_group = context_.bind(Kernel::HistGather, gather);
    b.scatter_group = context_.bind(Kernel::HistScatter, scatter);
    b.merge_group = context_.bind(Kernel::HistMerge, merge);
  });
  return buffers;
}

void GpuHistBackend::checkin(std::unique_ptr<CallBuffers> buffers) const {
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(buffers));
}

// Quantises and uploads one set of gradients, or leaves nothing staged. The exclusive lock waits
// for running builds, whose commands still read the gradient buffer. Device errors are not
// reported; the caller must look at `staged_` to learn the outcome.
void GpuHistBackend::stage(std::span<const objective::GradPair> gpairs, bool force) const {
  if (!context_.in_this_process()) return;
  std::unique_lock lock(staged_mutex_);
  // Several builds may find the same gradients unstaged and queue for the lock; the first uploads
  // them and the others return here.
  if (!force && staged_.source != nullptr && staged_.source == gpairs.data() &&
      staged_.source_size == gpairs.size()) {
    return;
  }
  // The source is cleared before anything is overwritten, so an early return or an exception
  // cannot leave old gradients marked as staged over new contents.
  staged_.source = nullptr;
  staged_.source_size = 0;
  staged_.slice.grad_domain = SumDomain{};
  staged_.slice.hess_domain = SumDomain{};
  if (gpairs.size() != n_rows_) return;
  // Isolated: while this thread waits for the parallel quantisation, it must
  // not steal a `build` task that would wait for the lock it holds.
  parallel::isolated([&] { StagedSlice::of(gpairs, staged_.slice); });
  try {
    context_.scoped("uploading the gradient pairs",
                    [&] { context_.write(staged_.buffer.get(), std::as_bytes(std::span(staged_.slice.quantized))); });
  } catch (const LorvaneError&) {
    // Nothing is staged: builds restage before they use the GPU, or go to
    // the processor.
    staged_.slice.grad_domain = SumDomain{};
    staged_.slice.hess_domain = SumDomain{};
    return;
  }
  // Set last, since a matching source is what tells builds that both the upload and the summaries
  // are complete.
  staged_.source = gpairs.data();
  staged_.source_size = gpairs.size();
}

// Forces a new upload because the same array may hold new values, which the address and size
// comparison in `stage` cannot notice.
void GpuHistBackend::prepare(const data::GHistIndex&, std::span<const objective::GradPair> gpairs) {
  stage(gpairs, true);
}

// Returns false on a device failure and writes `hist` only after the whole result has been read,
// so the processor can then build into an untouched output. The caller must hold the shared lock
// on `staged_mutex_` throughout and have checked the rows and sizes.
bool GpuHistBackend::build_on_device(std::span<const std::uint32_t> rows, std::span<tree::GradStats> hist,
                                     const Staged& staged) const {
  const std::uint64_t n = rows.size();
  std::unique_ptr<CallBuffers> buffers;
  try {
    buffers = checkout(true);
  } catch (const LorvaneError&) {
    return false;
  }
  const WgpuApi& wgpu = api();
  const auto total_bins = static_cast<std::uint32_t>(total_bins_);
  // Rounded up so the slices cover every row: 100,000 rows in 64 slices give 1,563 each.
  // `exact_bounds` rounds the same way when it limits the rows of a slice.
  const auto rows_per_slice = static_cast<std::uint32_t>((n + slices_ - 1) / slices_);
  std::vector<FixedPair> sums(total_bins_);
  bool ok = true;
  try {
    CallBuffers& b = *buffers;
    const GatherArgs gather{static_cast<std::uint32_t>(n), 0, 0, 0};
    const ScatterArgs scatter{static_cast<std::uint32_t>(n), rows_per_slice, static_cast<std::uint32_t>(n_rows_),
                              total_bins, wide_ ? 1u : 0u, 0, 0, 0};
    const MergeArgs merge{slices_, total_bins, 0, 0};
    context_.scoped("a command of the WebGPU client", [&] {
      // Only the first n entries are replaced; a pooled listing may still hold a larger node's
      // rows behind them, which is why n is passed in the arguments. Queue writes take effect
      // before commands submitted after them.
      context_.write(b.row_listing.get(), std::as_bytes(rows));
      context_.write(b.gather_args.get(), std::as_bytes(std::span(&gather, 1)));
      context_.write(b.scatter_args.get(), std::as_bytes(std::span(&scatter, 1)));
      context_.write(b.merge_args.get(), std::as_bytes(std::span(&merge, 1)));
      WGPUCommandEncoder encoder = wgpu.wgpuDeviceCreateCommandEncoder(context_.device(), nullptr);
      WGPUComputePassEncoder pass = wgpu.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
      const auto [gather_x, gather_y] = grid((n + kLinearThreads - 1) / kLinearThreads);
      wgpu.wgpuComputePassEncoderSetPipeline(pass, context_.pipeline(Kernel::HistGather));
      wgpu.wgpuComputePassEncoderSetBindGroup(pass, 0, b.gather_group.get(), 0, nullptr);
      wgpu.wgpuComputePassEncoderDispatchWorkgroups(pass, gather_x, gather_y, 1);
      wgpu.wgpuComputePassEncoderSetPipeline(pass, context_.pipeline(Kernel::HistScatter));
      wgpu.wgpuComputePassEncoderSetBindGroup(pass, 0, b.scatter_group.get(), 0, nullptr);
      // One workgroup for each pair of bin window and row slice.
      wgpu.wgpuComputePassEncoderDispatchWorkgroups(pass, n_windows_, slices_, 1);
      const auto [merge_x, merge_y] =
          grid(std::max<std::uint64_t>(1, (std::uint64_t{total_bins} + kLinearThreads - 1) / kLinearThreads));
      wgpu.wgpuComputePassEncoderSetPipeline(pass, context_.pipeline(Kernel::HistMerge));
      wgpu.wgpuComputePassEncoderSetBindGroup(pass, 0, b.merge_group.get(), 0, nullptr);
      wgpu.wgpuComputePassEncoderDispatchWorkgroups(pass, merge_x, merge_y, 1);
      wgpu.wgpuComputePassEncoderEnd(pass);
      wgpu.wgpuComputePassEncoderRelease(pass);
      // WebGPU does not let a storage buffer be mapped for reading, so the result is copied into
      // its read-back twin.
      wgpu.wgpuCommandEncoderCopyBufferToBuffer(encoder, b.histogram.get(), 0, b.readback.get(), 0,
                                                16 * std::uint64_t{total_bins});
      WGPUCommandBuffer commands = wgpu.wgpuCommandEncoderFinish(encoder, nullptr);
      wgpu.wgpuCommandEncoderRelease(encoder);
      context_.submit_and_wait(commands);
      wgpu.wgpuCommandBufferRelease(commands);
    });
    // An error outside the scopes could mean the histogram is stale, so this comes before the
    // result is read. The error slot is never cleared, so later builds fail here as well and go to
    // the processor.
    context_.check_uncaptured();
    context_.read_back(b.readback.get(), std::as_writable_bytes(std::span(sums)));
  } catch (const LorvaneError&) {
    ok = false;
  }
  // The set goes back after a failure too, so failed builds do not drain the pool.
  checkin(std::move(buffers));
  if (!ok) return false;
  const std::int32_t grad_exp = staged.slice.grad_domain.low_exp;
  const std::int32_t hess_exp = staged.slice.hess_domain.low_exp;
  for (std::size_t bin = 0; bin < sums.size(); ++bin) {
    // The exponents must be those the gradients were quantised with: a sum of 13 at exponent -2
    // stands for 3.25.
    hist[bin] = tree::GradStats{from_fixed(sums[bin].grad, grad_exp), from_fixed(sums[bin].hess, hess_exp)};
  }
  device_nodes_.fetch_add(1, std::memory_order_relaxed);
  all_device_nodes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Fills `hist` on the device when the node qualifies and on the processor otherwise, so callers
// see no device failure. The shape tests also protect buffers sized for the dataset given to
// `create`.
void GpuHistBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                           std::span<const objective::GradPair> gpairs, std::span<tree::GradStats> hist) const {
  auto on_cpu = [&] { cpu_.build(index, rows, gpairs, hist); };
  const std::size_t n = rows.size();
  // A run that goes on in a forked child (a fork inside a callback) cannot
  // reach the parent's device; checked before the locks, which a parent's
  // thread may have held at the fork.
  if (!context_.in_this_process() || n < kMinDeviceRows || index.n_rows != n_rows_ || index.n_features != n_features_ ||
      index.cuts.total_bins() != total_bins_ || n > n_rows_ || hist.size() != total_bins_ ||
      gpairs.size() != n_rows_) {
    return on_cpu();
  }
  // The row numbers index GPU buffers sized for `n_rows_`, so a single one out of range sends the
  // node to the processor.
  for (std::uint32_t row : rows) {
    if (row >= n_rows_) return on_cpu();
  }
  // Identity is the array's address and size, not its values; a caller that changes gradients in
  // place must call `prepare` again.
  auto is_staged = [&] { return staged_.source == gpairs.data() && staged_.source_size == gpairs.size(); };
  // Held until the device result is converted, so no restaging can replace the gradients or
  // exponents of a running build.
  std::shared_lock lock(staged_mutex_);
  if (!is_staged()) {
    // A shared lock cannot be upgraded, and `stage` would wait forever for this thread's own.
    // Another thread may stage other gradients in the gap, hence the second test; the build then
    // goes to the processor instead of retrying.
    lock.unlock();
    stage(gpairs, false);
    lock.lock();
    if (!is_staged()) {
      lock.unlock();
      return on_cpu();
    }
  }
  // Judged per node, so a small node may pass where the root fails. With a largest value of 1 and
  // exponent -20, a value scales to at most 2^20; 1,000,000 rows stay below 2^53 in total, and 64
  // slices of 15,625 rows stay below the 65,536 limit.
  if (!exact_bounds(staged_.slice.grad_domain, staged_.slice.hess_domain, n, slices_) ||
      !build_on_device(rows, hist, staged_)) {
    // Released first so that a long processor build does not keep another thread from staging.
    lock.unlock();
    return on_cpu();
  }
}

}  // namespace lorvane::backend
