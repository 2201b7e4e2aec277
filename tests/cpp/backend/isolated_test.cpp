// Behaviour that changes the process-wide GPU context for good (a probe
// warning, a stored device error) runs in a child process of its own: the
// death-test machinery re-runs this binary for the one test.
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "backend/context.h"
#include "backend/gpu_hist.h"
#include "backend/gpu_model.h"
#include "error.h"
#include "model/model_fixture.h"
#include "tree/hist/fixtures.h"

namespace lorvane::backend {
namespace {

namespace fx = tree::hist::fixtures;

std::string error_of(const auto& body) {
  try {
    body();
  } catch (const LorvaneError& error) {
    return error.display();
  }
  return "no error";
}

// Builds a 9,000-row node on the backend; true when the GPU took it.
bool build_on_device() {
  const data::GHistIndex index = fx::dense_index(9000, 3, 16);
  std::vector<objective::GradPair> pairs(9000, objective::GradPair{0.5f, 1.0f});
  auto backend = GpuHistBackend::create(index);
  backend->prepare(index, pairs);
  std::vector<tree::GradStats> hist(index.cuts.total_bins());
  const std::vector<std::uint32_t> rows = fx::iota_rows(0, 9000);
  backend->build(index, rows, pairs, hist);
  return backend->device_nodes() == 1;
}

class IsolatedGpu : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IsolatedGpu, AProbeWarningBlocksPredictionOnly) {
  EXPECT_EXIT(
      {
        Context::set_probe_for_tests([](const Context&) { return std::optional<std::string>("probe warning"); });
        const model::BoostedModel model = model::testing::stump_model(2);
        bool ok = error_of([&] { to_gpu(model); }) == "GPU backend error: probe warning";
        ok = ok && Context::try_shared() != nullptr && Context::shared().probe_warning() == "probe warning";
        ok = ok && build_on_device();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(IsolatedGpu, AnUncapturedErrorSendsBuildsToTheProcessorAndFailsPredictions) {
  EXPECT_EXIT(
      {
        const model::BoostedModel model = model::testing::stump_model(2);
        const auto gpu = to_gpu(model);
        Context::record_uncaptured("injected");
        Context::record_uncaptured("second");  // the first text stays
        const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f}, 1, 3);
        bool ok = error_of([&] { gpu->predict_margin(data, model::Iterations::all()); }) ==
                  "GPU backend error: the GPU device reported an error: injected";
        ok = ok && !build_on_device();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorvane::backend
