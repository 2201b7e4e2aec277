/*
 * Predicts on the GPU by adding each tree's leaf values to starting margins that the processor
 * works out. The tree weights are multiplied into a private copy of the leaves before the upload,
 * so the kernel needs no weights. Each call borrows a buffer set, pushes its rows through in
 * blocks that run one after another, and collects the results with a single read at the end. The
 * forest stays unchanged after the upload, so concurrent calls share just the pool of idle sets,
 * which a mutex guards. The addition chain at the end drives the same kernel and buffers without a
 * model.
 */
#include "backend/gpu_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "error.h"
#include "parallel.h"
#include "text.h"
#include "tree/compact.h"

namespace lorvane::backend {

namespace {

// 2^30 cells of four bytes each are the 4 GiB named in the error of `plan_margins`.
constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 30;
constexpr std::uint32_t kMissingBits = 0x7FC00000u;
constexpr std::size_t kMaterializeRows = 256;

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span(values));
}

// A value above 2^32 - 1 would lose its high bits without an error, so callers must pass counts
// and positions that fit.
std::uint32_t to_u32(std::size_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// --- Buffer sets ------------------------------------------------------------

std::unique_ptr<PredictBuffers> PredictBuffers::create(const Context& context, const ForestBuffers& forest,
                                                       const PredictShape& shape) {
  auto buffers = std::unique_ptr<PredictBuffers>(new PredictBuffers());
  buffers->shape_ = shape;
  buffers->rows_ = context.storage("prediction rows", std::uint64_t{shape.block_rows} * shape.n_cols * 4, false);
  buffers->margins_ = context.storage("prediction margins", std::uint64_t{shape.block_rows} * shape.k * 4, true);
  // Sized for all rows of the call, while the two buffers above hold one block. With k = 3,
  // 600,000 rows need 7,200,000 bytes here, but a block of 262,144 rows needs 3,145,728 bytes of
  // margins.
  buffers->readback_ = context.readback("prediction margins", std::uint64_t{shape.n_rows} * shape.k * 4);
  buffers->args_ = context.uniform("predict args", sizeof(PredictArgs));
  // The group binds this forest's buffers along with the set's own, so a set can serve only the
  // forest it was created with. That is why each model has its own pool.
  const WGPUBuffer bound[] = {buffers->args_.get(),         forest.nodes.get(), forest.categories.get(),
                              forest.leaf_vectors.get(),    forest.trees.get(), buffers->rows_.get(),
                              buffers->margins_.get()};
  buffers->group_ = context.bind(Kernel::ForestPredict, bound);
  buffers->host_rows_.assign(shape.block_rows * shape.n_cols, 0);
  return buffers;
}

void PredictBuffers::run_block(const Context& context, const PredictArgs& args,
                               std::span<const std::uint32_t> block_rows, std::span<const float> initial,
                               std::size_t first_row) {
  const WgpuApi& wgpu = api();
  context.scoped("a command of the WebGPU client", [&] {
    context.write(rows_.get(), std::as_bytes(block_rows));
    context.write(margins_.get(), std::as_bytes(initial));
    context.write(args_.get(), std::as_bytes(std::span(&args, 1)));
    WGPUCommandEncoder encoder = wgpu.wgpuDeviceCreateCommandEncoder(context.device(), nullptr);
    WGPUComputePassEncoder pass = wgpu.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
    // Rounds up so that a partly filled last group still runs. The sum is taken in 64 bits, where
    // it cannot wrap.
    const std::uint64_t groups =
        std::max<std::uint64_t>(1, (std::uint64_t{args.n_rows} + kLinearThreads - 1) / kLinearThreads);
    // Groups beyond the limit of one dimension spill into y. If the limit were 100, 250 groups
    // would become x = 100 and y = 3, which is 300 groups; the surplus ones, like the tail of a
    // partly filled group, have no row of the block to work on.
    const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, kMaxWorkgroupsPerDimension));
    const auto y = static_cast<std::uint32_t>((groups + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension);
    wgpu.wgpuComputePassEncoderSetPipeline(pass, context.pipeline(Kernel::ForestPredict));
    wgpu.wgpuComputePassEncoderSetBindGroup(pass, 0, group_.get(), 0, nullptr);
    wgpu.wgpuComputePassEncoderDispatchWorkgroups(pass, x, y, 1);
    // An encoder accepts no other commands while a pass is open, so the pass has to end before the
    // copy is recorded.
    wgpu.wgpuComputePassEncoderEnd(pass);
    wgpu.wgpuComputePassEncoderRelease(pass);
    // The block's margins go to their rows' place in the read-back buffer.
    wgpu.wgpuCommandEncoderCopyBufferToBuffer(encoder, margins_.get(), 0, readback_.get(),
                                              std::uint64_t{first_row} * args.k * 4,
                                              std::uint64_t{args.n_rows} * args.k * 4);
    WGPUCommandBuffer commands = wgpu.wgpuCommandEncoderFinish(encoder, nullptr);
    wgpu.wgpuCommandEncoderRelease(encoder);
    context.submit_and_wait(commands);
    wgpu.wgpuCommandBufferRelease(commands);
  });
  context.check_uncaptured();
}

void PredictBuffers::read_margins(const Context& context, std::span<float> out) {
  // Call this after the last block has run. A pooled set may have been made for more rows than
  // this call has, so the length of `out`, not the buffer's size, decides how much is read.
  context.read_back(readback_.get(), std::as_writable_bytes(out));
}

// --- The model --------------------------------------------------------------

std::shared_ptr<const GpuModel> to_gpu(const model::BoostedModel& source) {
  const Context& context = Context::shared();
  if (context.probe_warning()) throw LorvaneError::gpu_backend(*context.probe_warning());
  if (source.linear) {
    throw LorvaneError::incompatible_model("model",
                                           "gblinear models predict from their linear weights, not the tree forest");
  }
  for (const tree::RegTree& tree : source.trees()) {
    if (tree.linear) {
      throw LorvaneError::incompatible_model(
          "model", "`linear_tree` models predict through per-leaf linear models, which the GPU forest does not hold");
    }
  }
  // `std::make_shared` cannot reach the private constructor; this function can, as a friend.
  auto gpu = std::shared_ptr<GpuModel>(new GpuModel());
  gpu->model_ = std::make_shared<const model::BoostedModel>(source.clone());
  gpu->context_ = &context;
  // From here on everything is read from the clone, which `predict_margin` also plans with, so
  // tree ranges and uploaded trees describe the same model.
  const model::BoostedModel& model = *gpu->model_;
  const std::shared_ptr<const tree::CompactForest> forest = model.compact_forest();

  // Copies, because the compact forest is shared and const while the weights below change leaf
  // values.
  std::vector<tree::CompactNode> nodes = forest->nodes;
  std::vector<float> leaf_vectors = forest->leaf_vectors;
  const std::size_t n_trees = forest->trees.size();
  const bool vector_leaves = n_trees > 0 && model.trees().front().size_leaf_vector > 1;
  // Tree weights folded into the leaves: the processor adds exactly the 32-bit
  // product weight × value, so margins stay bit-identical.
  if (model.tree_weights.is_present()) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      const float weight = model.tree_weights.weight(t);
      if (weight == 1.0f) continue;
      // Relies on the trees lying one after another in tree order. With roots 0, 7 and 12 and 20
      // nodes, tree 1 owns positions 7 to 11 and tree 2 owns 12 to 19.
      const std::size_t end = t + 1 < n_trees ? forest->trees[t + 1].root : nodes.size();
      const bool vector_tree = model.trees()[t].size_leaf_vector > 1;
      for (std::size_t position = forest->trees[t].root; position < end; ++position) {
        tree::CompactNode& node = nodes[position];
        // A leaf is a node whose child is its own position. The payload of any other node is not a
        // leaf value and must stay as it is.
        if (node.child != position) continue;
        if (vector_tree) {
          // Here the payload is the index of the leaf's first value. Each leaf needs a slice of
          // its own, since a shared one would be multiplied twice.
          for (std::size_t j = 0; j < model.n_outputs; ++j) leaf_vectors[node.payload + j] *= weight;
        } else {
          // A scalar leaf keeps its value as float bits in the payload: 0.5 (0x3F000000) with
          // weight 0.5 becomes 0.25 (0x3E800000).
          node.payload = std::bit_cast<std::uint32_t>(std::bit_cast<float>(node.payload) * weight);
        }
      }
    }
  }
  std::vector<PTree> trees(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    trees[t].root = forest->trees[t].root;
    const bool vector_tree = model.trees()[t].size_leaf_vector > 1;
    trees[t].vector = vector_tree ? 1 : 0;
    // Scalar trees come in runs of `num_parallel_tree` per output. With runs of 2 and 3 outputs,
    // trees 0 and 1 go to output 0, 2 and 3 to output 1, 4 and 5 to output 2, and tree 6 starts
    // again at 0. A vector leaf covers all outputs, so it starts at 0.
    trees[t].output = vector_leaves ? 0 : to_u32((t / model.num_parallel_tree) % model.n_outputs);
  }
  context.scoped("uploading the forest", [&] {
    gpu->forest_.nodes = context.storage_init("forest nodes", bytes_of(nodes));
    gpu->forest_.categories = context.storage_init("forest categories", bytes_of(forest->category_words));
    gpu->forest_.leaf_vectors = context.storage_init("forest leaf vectors", bytes_of(leaf_vectors));
    gpu->forest_.trees = context.storage_init("forest trees", bytes_of(trees));
  });
  return gpu;
}

std::variant<model::Margins, GpuPlan> plan_margins(const model::BoostedModel& model, const data::DMatrix& data,
                                                   const model::Iterations& iterations) {
  if (model.shrinkage) return model::predict_margin(model, data, iterations);
  model::check_prediction_input(model, data);
  const model::IndexRange range = model.resolve_iterations(iterations, "iterations");
  const model::IndexRange trees = model.tree_range(range);
  GpuPlan plan;
  plan.initial = model::initial_margins(model.base_score, data);
  plan.n_rows = data.n_rows();
  plan.k = model.n_outputs;
  plan.tree_begin = trees.begin;
  plan.tree_end = trees.end;
  // With nothing to add, the initial margins are the answer. Returning here also means that a
  // block size of zero in `predict_margin` can only come from rows that are too wide.
  if (trees.empty() || plan.n_rows == 0) {
    return model::Margins{std::move(plan.initial), plan.n_rows, plan.k};
  }
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t cols = data.n_cols();
  // Divides instead of multiplying, so the test itself cannot overflow. With 1,000 columns,
  // 1,073,741 rows pass and 1,073,742 are refused.
  if (rows > kMaxDenseCells || (cols != 0 && rows > kMaxDenseCells / cols)) {
    throw LorvaneError::invalid_data(
        "data", format("GPU prediction needs a dense row copy ({} rows x {} features) that exceeds 4 GiB", rows, cols));
  }
  return plan;
}

void materialize_rows(const data::DMatrix& data, std::size_t first, std::span<std::uint32_t> out) {
  const std::size_t n_cols = data.n_cols();
  if (n_cols == 0) return;
  const std::size_t n = out.size() / n_cols;
  const data::DenseStorage* dense = data.dense();
  // A straight copy works only if absent cells are already NaN and the storage holds every cell.
  // Data with another missing marker goes through the loop below.
  if (dense != nullptr && std::isnan(data.missing()) && dense->values.size() == data.n_rows() * n_cols) {
    std::memcpy(out.data(), dense->values.data() + first * n_cols, n * n_cols * sizeof(float));
    return;
  }
  parallel::for_each_index(n, kMaterializeRows, true, [&](std::size_t i) {
    std::uint32_t* row = out.data() + i * n_cols;
    // Cells that `for_each_in_row` does not report keep this value. Each task writes only its own
    // row, so the tasks need no lock.
    std::fill(row, row + n_cols, kMissingBits);
    data.for_each_in_row(first + i, [&](std::size_t column, float value) {
      // A column past the end would land in the next row, or beyond `out` for the last one.
      if (column < n_cols) row[column] = std::bit_cast<std::uint32_t>(value);
    });
  });
}

std::size_t GpuModel::idle_sets() const {
  std::lock_guard lock(pool_mutex_);
  return pool_.size();
}

std::unique_ptr<PredictBuffers> GpuModel::checkout(const PredictShape& shape) const {
  {
    std::lock_guard lock(pool_mutex_);
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      const PredictShape& held = pool_[i]->shape();
      // Spare rows do no harm, because callers fill and read only a prefix. Columns and k must
      // match exactly, so that enough rows also means enough bytes. A set for 500,000 rows can
      // serve 100,000, but not the reverse.
      if (held.block_rows >= shape.block_rows && held.n_cols == shape.n_cols && held.k == shape.k &&
          held.n_rows >= shape.n_rows) {
        std::unique_ptr<PredictBuffers> buffers = std::move(pool_[i]);
        // The pool's order has no meaning, so the last entry fills the gap. If the match is itself
        // last, a null pointer is moved onto itself and then popped.
        pool_[i] = std::move(pool_.back());
        pool_.pop_back();
        return buffers;
      }
    }
  }
  // The lock is already released, so other threads can use the pool during a slow allocation.
  std::unique_ptr<PredictBuffers> buffers;
  context_->scoped("allocating prediction buffers",
                   [&] { buffers = PredictBuffers::create(*context_, forest_, shape); });
  return buffers;
}

void GpuModel::checkin(std::unique_ptr<PredictBuffers> buffers) const {
  std::lock_guard lock(pool_mutex_);
  // The cap limits idle sets, not the number of calls in flight. A set that finds the pool full is
  // destroyed with the parameter.
  if (pool_.size() < kMaxIdleSets) pool_.push_back(std::move(buffers));
}

model::Margins GpuModel::predict_margin(const data::DMatrix& data, const model::Iterations& iterations) const {
  // First: in a forked child, before the pool's lock (see `GpuModel`).
  context_->check_process();
  auto planned = plan_margins(*model_, data, iterations);
  if (auto* ready = std::get_if<model::Margins>(&planned)) return std::move(*ready);
  GpuPlan& plan = std::get<GpuPlan>(planned);
  const std::size_t n_cols = data.n_cols();
  const std::uint64_t limit = context_->limits().maxStorageBufferBindingSize / 4;
  // The largest block whose rows and margins each fit one binding. A limit of 128 MiB is
  // 33,554,432 floats, so 1,000 columns and one output allow 33,554 rows, and a million rows take
  // 30 blocks. Raising the divisors to 1 avoids dividing by zero when there are no columns.
  const std::uint64_t fit = std::min<std::uint64_t>(
      {plan.n_rows, limit / std::max<std::size_t>(n_cols, 1), limit / std::max<std::size_t>(plan.k, 1)});
  if (fit == 0) {
    throw LorvaneError::invalid_data(
        "data", format("one row of {} features and {} outputs exceeds the GPU's storage binding limit of {} bytes",
                       n_cols, plan.k, context_->limits().maxStorageBufferBindingSize));
  }
  const std::size_t block_rows = static_cast<std::size_t>(std::min<std::uint64_t>(fit, kMaxBlockRows));
  std::unique_ptr<PredictBuffers> buffers = checkout({block_rows, n_cols, plan.k, plan.n_rows});
  try {
    for (std::size_t start = 0; start < plan.n_rows; start += block_rows) {
      const std::size_t n = std::min(block_rows, plan.n_rows - start);
      const std::span<std::uint32_t> rows = buffers->host_rows().first(n * n_cols);
      materialize_rows(data, start, rows);
      const PredictArgs args{to_u32(n), to_u32(n_cols), to_u32(plan.k), to_u32(plan.tree_begin),
                             to_u32(plan.tree_end), 0, 0, 0};
      buffers->run_block(*context_, args, rows, std::span(plan.initial).subspan(start * plan.k, n * plan.k), start);
    }
    // Overwrites the starting margins in place, so it must wait until the loop is done: later
    // blocks still upload their part of `plan.initial`.
    buffers->read_margins(*context_, plan.initial);
  } catch (...) {
    // The set can be reused after a failure, because `run_block` writes the rows, margins and
    // arguments anew before each dispatch.
    checkin(std::move(buffers));
    throw;
  }
  checkin(std::move(buffers));
  return model::Margins{std::move(plan.initial), plan.n_rows, plan.k};
}

std::vector<float> sum_chain_on_gpu(const Context& context, std::span<const float> values,
                                    std::span<const float> initial, bool soft) {
  const std::size_t n_rows = initial.size();
  ForestBuffers chain;
  std::unique_ptr<PredictBuffers> buffers;
  context.scoped("allocating the addition chain", [&] {
    std::vector<tree::CompactNode> nodes(values.size());
    std::vector<PTree> trees(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Node i names itself as its child, which makes it a leaf, and tree i has it as root. Every
      // value is thus one addition, made in tree order.
      nodes[i] = {0, 0, to_u32(i), std::bit_cast<std::uint32_t>(values[i])};
      trees[i] = {to_u32(i), 0, 0, 0};
    }
    chain.nodes = context.storage_init("chain nodes", bytes_of(nodes));
    // No node tests a category, but the bind group still lists this buffer.
    chain.categories = context.storage_init("chain categories", std::span<const std::byte>());
    chain.leaf_vectors = context.storage_init("chain leaf vectors", std::as_bytes(values));
    chain.trees = context.storage_init("chain trees", bytes_of(trees));
    buffers = PredictBuffers::create(context, chain, {n_rows, 1, 1, n_rows});
  });
  // One dummy column, as a tree that is a single leaf looks at no feature.
  const std::vector<std::uint32_t> rows(n_rows, 0);
  std::vector<float> margins(initial.begin(), initial.end());
  const PredictArgs args{to_u32(n_rows), 1, 1, 0, to_u32(values.size()), soft ? 1u : 0u, 0, 0};
  buffers->run_block(context, args, rows, margins, 0);
  buffers->read_margins(context, margins);
  return margins;
}

}  // namespace lorvane::backend
