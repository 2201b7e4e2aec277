// Behaviour that changes the process-wide GPU context for good (a probe
// warning, a stored device error, an injected failure of the client) runs in a
// child process of its own: the death-test machinery re-runs this binary for
// the one test.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

#include "backend/context.h"
#include "backend/gpu_hist.h"
#include "backend/gpu_model.h"
#include "error.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "tree/hist/cpu.h"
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

// Failures of the client, injected by replacing its entry points for the rest
// of the child process.
namespace inject {

std::atomic<bool> overrun_writes{false};
decltype(&::wgpuQueueWriteBuffer) real_write = nullptr;

// A write past its buffer's end, which the client refuses with a device error,
// as it refuses a write whose staging memory it cannot allocate.
void write(WGPUQueue queue, WGPUBuffer buffer, std::uint64_t offset, const void* data, std::size_t size) {
  if (overrun_writes.load()) offset = api().wgpuBufferGetSize(buffer);
  real_write(queue, buffer, offset, data, size);
}

enum class Mapping { Real, NeverAnswered, Cancelled, Failed };
std::atomic<Mapping> mapping{Mapping::Real};
decltype(&::wgpuBufferMapAsync) real_map = nullptr;
// Requests that are never answered stay held, as the client would hold them
// (never destroyed, so that they are still held at exit).
auto* const unanswered = new std::vector<WGPUBufferMapCallbackInfo>();

WGPUFuture map(WGPUBuffer buffer, WGPUMapMode mode, std::size_t offset, std::size_t size,
               WGPUBufferMapCallbackInfo callback) {
  switch (mapping.load()) {
    case Mapping::Real: return real_map(buffer, mode, offset, size, callback);
    case Mapping::NeverAnswered: unanswered->push_back(callback); break;
    case Mapping::Cancelled:
      callback.callback(WGPUMapAsyncStatus_CallbackCancelled, view(""), callback.userdata1, callback.userdata2);
      break;
    case Mapping::Failed:
      callback.callback(WGPUMapAsyncStatus_Error, view("injected"), callback.userdata1, callback.userdata2);
      break;
  }
  return WGPUFuture{0};
}

void install() {
  WgpuApi& wgpu = api_for_tests();
  real_write = std::exchange(wgpu.wgpuQueueWriteBuffer, write);
  real_map = std::exchange(wgpu.wgpuBufferMapAsync, map);
}

}  // namespace inject

// Collects the checks of a child process; each failure is named on stderr.
struct Checks {
  bool ok = true;
  void operator()(bool passed, const std::string& what) {
    if (!passed) std::cerr << "failed: " << what << "\n";
    ok = ok && passed;
  }
};

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// A 9,000-row node for the histogram backend, with its processor histogram.
struct Node {
  data::GHistIndex index = fx::dense_index(9000, 3, 16);
  std::vector<std::uint32_t> rows = fx::iota_rows(0, 9000);
  std::vector<objective::GradPair> pairs;

  explicit Node(float grad) : pairs(9000, objective::GradPair{grad, 1.0f}) {}
  // Builds on `backend`; true when the result equals the processor's.
  bool build_equals_the_processors(const GpuHistBackend& backend) const {
    std::vector<tree::GradStats> got(index.cuts.total_bins()), expected(index.cuts.total_bins());
    backend.build(index, rows, pairs, got);
    tree::hist::CpuBackend().build(index, rows, pairs, expected);
    return fx::same_bits(got, expected);
  }
};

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

// A queue write that fails is caught by the scopes of its own work: that work
// fails (a prediction) or goes to the processor (a histogram, a staging), and
// the error never reaches the uncaptured slot, which would fail every later
// GPU call of the process.
bool a_failed_write_fails_only_its_own_work() {
  inject::install();
  Checks check;
  const model::BoostedModel model = model::testing::stump_model(3);
  const auto gpu = to_gpu(model);
  std::vector<float> cells(3 * 50);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i % 7);
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 50, 3);
  const model::Margins expected = model::predict_margin(model, data, model::Iterations::all());

  inject::overrun_writes = true;
  const std::string text = error_of([&] { gpu->predict_margin(data, model::Iterations::all()); });
  check(text.starts_with("GPU backend error: a command of the WebGPU client failed: "), text);

  const Node first(0.5f);
  const Node second(-0.25f);
  inject::overrun_writes = false;
  auto backend = GpuHistBackend::create(first.index);
  backend->prepare(first.index, first.pairs);
  inject::overrun_writes = true;
  check(first.build_equals_the_processors(*backend), "a node whose row listing failed to upload");
  check(backend->device_nodes() == 0, "that node came from the processor");
  // A failed staging leaves nothing staged, so the next build restages.
  backend->prepare(second.index, second.pairs);
  inject::overrun_writes = false;
  check(second.build_equals_the_processors(*backend), "a node built after a failed staging");
  check(backend->device_nodes() == 1, "that node came from the GPU");

  check(!Context::uncaptured_error(), "the uncaptured slot is empty: " + Context::uncaptured_error().value_or(""));
  check(same_bits(gpu->predict_margin(data, model::Iterations::all()).values, expected.values),
        "predictions after the failures");
  return check.ok;
}

TEST_F(IsolatedGpu, AFailedQueueWriteFailsOnlyItsOwnWork) {
  // The alarm ends a child that hangs.
  EXPECT_EXIT((alarm(30), std::exit(a_failed_write_fails_only_its_own_work() ? 0 : 1)), testing::ExitedWithCode(0),
              "");
}

// A buffer mapping that never answers fails the read-back after the wait limit
// (rather than polling for ever); a cancelled or failed mapping has its own
// text. Either way a histogram comes from the processor.
bool a_read_back_fails_when_the_mapping_does_not_answer() {
  inject::install();
  Checks check;
  const model::BoostedModel model = model::testing::stump_model(2);
  const auto gpu = to_gpu(model);
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f}, 1, 3);
  const Node node(0.5f);
  auto backend = GpuHistBackend::create(node.index);
  backend->prepare(node.index, node.pairs);
  Context::set_wait_limit_for_tests(std::chrono::milliseconds(200));
  const std::pair<inject::Mapping, std::string> cases[] = {
      {inject::Mapping::NeverAnswered,
       "GPU backend error: waiting for the GPU failed: a buffer mapping got no answer within 0.2 seconds"},
      {inject::Mapping::Cancelled, "GPU backend error: mapping a GPU buffer was abandoned"},
      {inject::Mapping::Failed, "GPU backend error: mapping a GPU buffer failed: injected"},
  };
  for (const auto& [mapping, expected] : cases) {
    inject::mapping = mapping;
    const std::string text = error_of([&] { gpu->predict_margin(data, model::Iterations::all()); });
    check(text == expected, text);
    check(node.build_equals_the_processors(*backend) && backend->device_nodes() == 0,
          "a node whose read-back failed comes from the processor: " + expected);
  }
  inject::mapping = inject::Mapping::Real;
  check(node.build_equals_the_processors(*backend) && backend->device_nodes() == 1, "a node after the failures");
  check(same_bits(gpu->predict_margin(data, model::Iterations::all()).values,
                  model::predict_margin(model, data, model::Iterations::all()).values),
        "predictions after the failures");
  return check.ok;
}

TEST_F(IsolatedGpu, AReadBackFailsWhenTheMappingDoesNotAnswer) {
  EXPECT_EXIT((alarm(30), std::exit(a_read_back_fails_when_the_mapping_does_not_answer() ? 0 : 1)),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorvane::backend
