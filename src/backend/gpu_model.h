// `GpuModel`: a trained model's forest on the GPU, predicting margins bit for
// bit equal to the processor's.
//
// Life cycle:
//   1. `to_gpu` copies the model, flattens its trees (tree weights folded into
//      the leaves) and uploads the forest once; it refuses linear models and
//      linear-leaf trees, and every model while the context's addition-order
//      probe holds a warning.
//   2. `predict_margin` plans the call on the processor (checks, iteration
//      range, initial margins), then runs `forest_predict` over blocks of at
//      most 262,144 dense rows with a buffer set checked out of the model's
//      pool, and reads all margins back at once. Models with model shrinkage
//      predict on the processor.
//   3. In a child of fork() the model's device is out of reach: prediction
//      fails with "the GPU cannot be used after a fork: ..." before it takes
//      any lock a parent's thread may have held at the fork, and dropping the
//      model leaks its buffers (see context.h).
// A `GpuModel` is immutable but for its pool (at most 8 idle buffer sets), so
// any number of threads may predict from it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "backend/context.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "model/predict.h"

namespace lorvane::backend {

// One tree as the kernel reads it.
struct PTree {
  std::uint32_t root = 0;
  std::uint32_t output = 0;
  std::uint32_t vector = 0;
  std::uint32_t pad = 0;
};

struct PredictArgs {
  std::uint32_t n_rows = 0;
  std::uint32_t n_cols = 0;
  std::uint32_t k = 0;
  std::uint32_t tree_begin = 0;
  std::uint32_t tree_end = 0;
  std::uint32_t soft = 0;  // 1 forces the integer addition for every sum (tests)
  std::uint32_t pad0 = 0;
  std::uint32_t pad1 = 0;
};

// A forest's four storage buffers: nodes, categories, leaf vectors, trees.
struct ForestBuffers {
  Buffer nodes;
  Buffer categories;
  Buffer leaf_vectors;
  Buffer trees;
};

// The shape a buffer set is made for.
struct PredictShape {
  std::size_t block_rows = 0;
  std::size_t n_cols = 0;
  std::size_t k = 0;
  std::size_t n_rows = 0;
};

// One reusable set of prediction buffers for one shape.
class PredictBuffers {
 public:
  static std::unique_ptr<PredictBuffers> create(const Context& context, const ForestBuffers& forest,
                                                const PredictShape& shape);
  // Uploads one block's rows and initial margins, runs the kernel, and copies
  // the block's margins into the read-back buffer at row `first_row`.
  void run_block(const Context& context, const PredictArgs& args, std::span<const std::uint32_t> block_rows,
                 std::span<const float> initial, std::size_t first_row);
  // Reads the first `out.size()` margins back.
  void read_margins(const Context& context, std::span<float> out);

  const PredictShape& shape() const { return shape_; }
  std::span<std::uint32_t> host_rows() { return host_rows_; }

 private:
  PredictShape shape_;
  std::vector<std::uint32_t> host_rows_;
  Buffer rows_;
  Buffer margins_;
  Buffer readback_;
  Buffer args_;
  BindGroup group_;
};

class GpuModel {
 public:
  // Idle buffer sets a model keeps.
  static constexpr std::size_t kMaxIdleSets = 8;
  // Rows per kernel block.
  static constexpr std::size_t kMaxBlockRows = 262144;

  model::Margins predict_margin(const data::DMatrix& data, const model::Iterations& iterations) const;

  const model::BoostedModel& model() const { return *model_; }
  // Idle buffer sets now (tests).
  std::size_t idle_sets() const;

 private:
  friend std::shared_ptr<const GpuModel> to_gpu(const model::BoostedModel& model);
  GpuModel() = default;
  std::unique_ptr<PredictBuffers> checkout(const PredictShape& shape) const;
  void checkin(std::unique_ptr<PredictBuffers> buffers) const;

  std::shared_ptr<const model::BoostedModel> model_;
  const Context* context_ = nullptr;
  ForestBuffers forest_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<PredictBuffers>> pool_;
};

// Moves `model` to the GPU (see `GpuModel`).
std::shared_ptr<const GpuModel> to_gpu(const model::BoostedModel& model);

// Either margins computed without the GPU, or what the GPU must add to.
struct GpuPlan {
  std::vector<float> initial;  // n_rows × k
  std::size_t tree_begin = 0;
  std::size_t tree_end = 0;
  std::size_t n_rows = 0;
  std::size_t k = 0;
};
std::variant<model::Margins, GpuPlan> plan_margins(const model::BoostedModel& model, const data::DMatrix& data,
                                                   const model::Iterations& iterations);

// Dense rows [first, first + out.size() / n_cols) of `data` as float bits, a
// missing cell as the quiet NaN 0x7FC00000.
void materialize_rows(const data::DMatrix& data, std::size_t first, std::span<std::uint32_t> out);

// The forest of `values` as single-leaf trees, added in order by
// `forest_predict` to each row's starting margin in `initial` (the
// addition-order probe; tests of the kernel's additions).
std::vector<float> sum_chain_on_gpu(const Context& context, std::span<const float> values,
                                    std::span<const float> initial, bool soft);

}  // namespace lorvane::backend
