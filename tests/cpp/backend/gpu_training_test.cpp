// Training with the GPU histogram backend gives the processor's model bit for
// bit, with the large nodes built on the device.
#include <gtest/gtest.h>

#include "backend/gpu_hist.h"
#include "model/io.h"
#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training::testing {
namespace {

TEST(GpuTraining, SameModelAsTheProcessorWithLargeNodesOnTheDevice) {
  // Labels in [1, 9]: squared-error gradients stay within the exact range.
  Rows rows = make_rows(5, 30000);
  for (float& y : rows.y) y = std::fmin(9.0f, std::fmax(1.0f, y + 4.0f));
  const data::DMatrix dtrain = matrix(rows);
  for (const char* growth : {R"("grow_policy": "depthwise", "max_depth": 5)",
                             R"("grow_policy": "lossguide", "max_leaves": 12, "max_depth": 0)"}) {
    SCOPED_TRACE(growth);
    const std::string common = std::string(R"({"objective": "reg:squarederror", "eta": 0.3, )") + growth;
    const model::BoostedModel on_cpu =
        Trainer{.params = params(common + R"(, "device": "cpu"})"), .dtrain = dtrain, .num_boost_round = 4}
            .train()
            .model;
    const std::size_t before = backend::GpuHistBackend::total_device_nodes();
    const model::BoostedModel on_gpu =
        Trainer{.params = params(common + R"(, "device": "webgpu"})"), .dtrain = dtrain, .num_boost_round = 4}
            .train()
            .model;
    EXPECT_GT(backend::GpuHistBackend::total_device_nodes(), before);
    EXPECT_EQ(model::encode(on_gpu, model::ModelFormat::Binary), model::encode(on_cpu, model::ModelFormat::Binary));
  }
}

}  // namespace
}  // namespace lorvane::training::testing
