// Every allocation may fail (an address-space limit, a batch scheduler's memory
// cap): a failed one must reach the caller as `std::bad_alloc`, never end the
// process, never turn into another error, and leave nothing behind that breaks
// the next call.
//
// This binary replaces the process's allocator: the C library's allocation
// functions (which the C++ runtime, zstd and the C++ operators reach) and the
// global operators new, with a counter that refuses the N-th allocation, or
// every allocation from the N-th on (memory used up). oneTBB is kept from its
// own allocator library, so that its allocations (tasks, the holders of a
// task's error) are refused too. Each operation is run once to count its
// allocations, then again with the refusal swept over N, at one thread and at
// several so that pool tasks fail too. After every refused run the operation
// runs again unhindered and must give the reference result.
#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cancellation.h"
#include "config/fixture.h"
#include "data/dmatrix.h"
#include "error.h"
#include "json/release.h"
#include "json/value.h"
#include "model/compact/encode.h"
#include "model/io.h"
#include "model/model.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "model/shap.h"
#include "model/uncertainty.h"
#include "parallel.h"
#include "training/api.h"
#include "training/budget.h"
#include "training/cv/cv.h"
#include "training/cv/fold.h"
#include "training/online/mod.h"

// The sanitizers keep the C library's allocation functions to themselves; under
// them only the C++ operators are replaced, and the sweeps take fewer points
// (every run is several times slower).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LORVANE_REPLACES_MALLOC 0
constexpr std::size_t kPointsDivisor = 4;
#else
#define LORVANE_REPLACES_MALLOC 1
constexpr std::size_t kPointsDivisor = 1;
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> seen{0};
std::atomic<std::uint64_t> refuse_from{UINT64_MAX};
std::atomic<bool> refuse_after{false};

// Whether the allocation being made is refused; counts it while counting.
bool refused() noexcept {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const std::uint64_t n = seen.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t from = refuse_from.load(std::memory_order_relaxed);
  return refuse_after.load(std::memory_order_relaxed) ? n >= from : n == from;
}

}  // namespace

#if LORVANE_REPLACES_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  if (size != 0 && refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (refused()) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void free(void* pointer) { __libc_free(pointer); }

// oneTBB allocates through its own allocator library when it finds one, which
// would keep its allocations (the tasks, the holders that carry a task's
// error) out of reach: refused here, it falls back to the C library's.
__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && std::strstr(file, "libtbbmalloc") != nullptr) return nullptr;
  return open(file, mode);
}
}  // extern "C"

namespace {
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  return alignment <= alignof(std::max_align_t) ? malloc(size) : memalign(alignment, size);
}
}  // namespace
#else
namespace {
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (refused()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* pointer = nullptr;
  return posix_memalign(&pointer, alignment, size) == 0 ? pointer : nullptr;
}
}  // namespace
#endif

namespace {
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* pointer = allocate(size, alignment);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pointer); }

namespace lorvane::model {
namespace {

// What a refused run ended with.
enum class Outcome { Done, OutOfMemory, Other };

struct Ending {
  Outcome outcome;
  std::string what;
};

// Runs `operation` with the allocator refusing from allocation `from` on
// (`after`), or only that one; counting stops before anything else allocates.
Ending run_refusing(const std::function<void()>& operation, std::uint64_t from, bool after) {
  seen.store(0);
  refuse_from.store(from);
  refuse_after.store(after);
  counting.store(true);
  try {
    operation();
    counting.store(false);
    return {Outcome::Done, {}};
  } catch (const std::bad_alloc&) {
    counting.store(false);
    return {Outcome::OutOfMemory, {}};
  } catch (const LorvaneError& error) {
    counting.store(false);
    return {Outcome::Other, "LorvaneError: " + error.display()};
  } catch (const std::exception& error) {
    counting.store(false);
    return {Outcome::Other, std::string(typeid(error).name()) + ": " + error.what()};
  } catch (...) {
    counting.store(false);
    return {Outcome::Other, "an exception of another type"};
  }
}

std::uint64_t allocations_of(const std::function<void()>& operation) {
  seen.store(0);
  refuse_from.store(UINT64_MAX);
  refuse_after.store(false);
  counting.store(true);
  operation();
  counting.store(false);
  return seen.load();
}

// An operation to sweep: `run` is refused; `setup`, when given, runs
// unhindered before each refused run and `check` after it, told whether the
// refused run ended out of memory, to compare the result with the unhindered
// one.
struct Swept {
  std::function<void()> run;
  std::function<void(bool out_of_memory)> check;
  std::function<void()> setup = {};
};

// Sweeps the refused allocation over about `points` places from the first to
// one past the last allocation of an unhindered run, refusing one allocation
// and then every allocation from there on, at each thread count.
void sweep(const Swept& swept, std::size_t points, std::initializer_list<int> thread_counts = {1, 4}) {
  for (const int threads : thread_counts) {
    const auto in_pool = [&] { parallel::with_threads(threads, swept.run); };
    const auto prepared = [&] {
      if (swept.setup) swept.setup();
    };
    prepared();
    const std::uint64_t total = allocations_of(in_pool);
    ASSERT_GT(total, 0u);
    const std::uint64_t stride = std::max<std::uint64_t>(1, total / std::max<std::size_t>(1, points / kPointsDivisor));
    std::size_t out_of_memory = 0;
    for (const bool after : {false, true}) {
      for (std::uint64_t k = 0; k * stride <= total; ++k) {
        // An offset that walks through the stride, so that a sweep does not
        // always land on the same kind of allocation.
        const std::uint64_t from = k * stride + (k * 7919) % stride;
        prepared();
        const Ending ending = run_refusing(in_pool, from, after);
        ASSERT_NE(ending.outcome, Outcome::Other)
            << ending.what << " (threads " << threads << ", allocation " << from << (after ? " on" : " alone")
            << " of " << total << ")";
        out_of_memory += ending.outcome == Outcome::OutOfMemory;
        SCOPED_TRACE("unhindered after refusing allocation " + std::to_string(from) + (after ? " on" : " alone") +
                     " at " + std::to_string(threads) + " threads");
        ASSERT_NO_FATAL_FAILURE(
            parallel::with_threads(threads, [&] { swept.check(ending.outcome == Outcome::OutOfMemory); }));
      }
    }
    EXPECT_GT(out_of_memory, 0u) << "no refusal reached the operation at " << threads << " threads";
  }
}

// `rows` rows over one categorical feature of 40 levels and three numeric
// ones (two partly missing), with a label of two targets.
struct Rows {
  static constexpr std::size_t kFeatures = 4;
  std::vector<float> x;
  std::vector<float> y;  // rows × 2
  std::size_t n = 0;

  explicit Rows(std::size_t rows) : x(rows * kFeatures), y(rows * 2), n(rows) {
    std::uint64_t state = 17;
    const auto draw = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::size_t r = 0; r < rows; ++r) {
      const double category = std::floor(draw() * 40);
      x[r * kFeatures] = static_cast<float>(category);
      const double numeric = draw();
      x[r * kFeatures + 1] = static_cast<float>(numeric);
      for (std::size_t f = 2; f < kFeatures; ++f)
        x[r * kFeatures + f] = draw() < 0.1 ? NAN : static_cast<float>(draw());
      y[2 * r] = static_cast<float>(std::sin(category) + numeric - 0.5 * draw());
      y[2 * r + 1] = static_cast<float>(std::cos(category) - numeric);
    }
  }

  // Rows [begin, end) with the first target alone, or both; feature 0
  // marked categorical unless `numeric`.
  data::DMatrix matrix(std::size_t targets = 1, bool numeric = false, std::size_t begin = 0,
                       std::size_t end = SIZE_MAX) const {
    end = std::min(end, n);
    std::vector<float> labels((end - begin) * targets);
    for (std::size_t r = begin; r < end; ++r)
      for (std::size_t t = 0; t < targets; ++t) labels[(r - begin) * targets + t] = y[2 * r + t];
    const std::span<const float> cells(x.data() + begin * kFeatures, (end - begin) * kFeatures);
    data::DMatrix out = data::DMatrix::from_dense_with_missing(cells, end - begin, kFeatures, NAN)
                            .with_label_matrix(labels, targets);
    if (numeric) return out;
    const std::uint8_t types[] = {1, 0, 0, 0};
    return std::move(out).with_feature_types(types);
  }
};

// A model of `rounds` trees of depth 6.
BoostedModel trained_model(std::size_t rounds) {
  return training::train(config::testing::params_from(R"({"max_depth": 6})"), Rows(600).matrix(), rounds);
}

// LightGBM text of `trees` trees of `leaves` leaves over four features, every
// fifth split categorical on feature 0.
std::string lightgbm_text(std::size_t trees, std::size_t leaves) {
  std::string text =
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=3\n"
      "objective=regression\nfeature_names=a b c d\nfeature_infos=none none none none\n\n";
  const std::size_t splits = leaves - 1;
  for (std::size_t t = 0; t < trees; ++t) {
    std::string feature, gain, threshold, decision, left, right, values, counts, internal;
    std::string boundaries = "0", words;
    std::size_t categorical = 0;
    // Node k's children sit at 2k + 1 and 2k + 2 of a heap whose first
    // `splits` places are splits and whose others are leaves.
    const auto child = [&](std::size_t at) {
      return at < splits ? std::to_string(at) : std::to_string(-static_cast<long long>(at - splits) - 1);
    };
    for (std::size_t k = 0; k < splits; ++k) {
      const char* space = k == 0 ? "" : " ";
      const bool is_categorical = (k + t) % 5 == 0;
      feature += space + std::string(is_categorical ? "0" : std::to_string(1 + (k + t) % 3));
      gain += space + std::to_string(1 + k % 7);
      if (is_categorical) {
        threshold += space + std::to_string(categorical++);
        decision += space + std::string("1");
        words += (words.empty() ? "" : " ") + std::to_string(0x55u << (k % 8));
        boundaries += " " + std::to_string(categorical);
      } else {
        threshold += space + std::to_string(0.125 * static_cast<double>(k % 8));
        decision += space + std::string("8");
      }
      left += space + child(2 * k + 1);
      right += space + child(2 * k + 2);
      internal += space + std::to_string(100 - k % 50);
    }
    for (std::size_t j = 0; j < leaves; ++j) {
      const char* space = j == 0 ? "" : " ";
      values += space + std::to_string(0.01 * static_cast<double>((j * 37 + t) % 101) - 0.5);
      counts += space + std::to_string(1 + j % 9);
    }
    text += "Tree=" + std::to_string(t) + "\nnum_leaves=" + std::to_string(leaves) +
            "\nnum_cat=" + std::to_string(categorical) + "\nsplit_feature=" + feature + "\nsplit_gain=" + gain +
            "\nthreshold=" + threshold + "\ndecision_type=" + decision + "\nleft_child=" + left +
            "\nright_child=" + right + "\nleaf_value=" + values + "\nleaf_count=" + counts +
            "\ninternal_count=" + internal + "\n";
    if (categorical != 0) text += "cat_boundaries=" + boundaries + "\ncat_threshold=" + words + "\n";
    text += "is_linear=0\nshrinkage=0.1\n\n\n";
  }
  return text + "end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
}

class AllocationFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new Rows(600);
    model_ = new BoostedModel(trained_model(30));
    native_ = new Bytes(encode(*model_, ModelFormat::Binary));
  }
  static void TearDownTestSuite() {
    delete rows_;
    delete model_;
    delete native_;
  }

  // Sweeps a load of `bytes` as `format`, whose model must save as `expected`.
  static void sweep_load(const Bytes& bytes, ModelFormat format, const Bytes& expected, std::size_t points) {
    sweep({.run = [&] { decode_as(bytes, format); },
           .check = [&](bool) { EXPECT_EQ(encode(decode_as(bytes, format), ModelFormat::Binary), expected); }},
          points);
  }

  static void sweep_save(ModelFormat format, std::size_t points) {
    const Bytes expected = encode(*model_, format);
    sweep({.run = [&] { encode(*model_, format); },
           .check = [&](bool) { EXPECT_EQ(encode(*model_, format), expected); }},
          points);
  }

  static Rows* rows_;
  static BoostedModel* model_;
  static Bytes* native_;
};

Rows* AllocationFailure::rows_ = nullptr;
BoostedModel* AllocationFailure::model_ = nullptr;
Bytes* AllocationFailure::native_ = nullptr;

TEST_F(AllocationFailure, SavesEndInTheirBytesOrOutOfMemory) {
  for (const ModelFormat format :
       {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson, ModelFormat::XgboostUbjson}) {
    SCOPED_TRACE(std::string(format_name(format)));
    EXPECT_NO_FATAL_FAILURE(sweep_save(format, 40));
  }
}

TEST_F(AllocationFailure, LoadsEndInTheirModelOrOutOfMemory) {
  for (const ModelFormat format :
       {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson, ModelFormat::XgboostUbjson}) {
    SCOPED_TRACE(std::string(format_name(format)));
    const Bytes bytes = encode(*model_, format);
    // The XGBoost documents hold no tree weights or best iteration: their
    // model is compared with itself.
    const Bytes expected = encode(decode_as(bytes, format), ModelFormat::Binary);
    EXPECT_NO_FATAL_FAILURE(sweep_load(bytes, format, expected, 40));
  }
}

TEST_F(AllocationFailure, LightgbmTextLoadsInParallelOrEndsOutOfMemory) {
  const std::string text = lightgbm_text(600, 15);
  const Bytes bytes(text.begin(), text.end());
  const Bytes expected = encode(decode_as(bytes, ModelFormat::LightgbmText), ModelFormat::Binary);
  ASSERT_NO_FATAL_FAILURE(sweep_load(bytes, ModelFormat::LightgbmText, expected, 40));
}

// Each prediction runs on a model just loaded, so that the forms a model
// builds on first use (its compact forest) are built under the refusals, and a
// failed build must leave the model to predict as before.
TEST_F(AllocationFailure, PredictionsEndInTheirValuesOrOutOfMemory) {
  // Two chunks of the row walks; fewer rows for the explanations, whose
  // cost per row is far higher.
  const data::DMatrix data = rows_->matrix(1, false, 0, 300);
  const data::DMatrix few = rows_->matrix(1, false, 0, 40);
  const Iterations all = Iterations::default_range();
  std::optional<BoostedModel> model;
  const auto values = [](const auto& ids) { return std::vector<float>(ids.begin(), ids.end()); };
  const std::pair<const char*, std::function<std::vector<float>()>> kinds[] = {
      {"margin", [&] { return predict_margin(*model, data, all).values; }},
      {"value", [&] { return transform_margins(*model, predict_margin(*model, data, all)).values; }},
      {"leaf", [&] { return values(predict_leaf(*model, data, all).ids); }},
      {"contributions", [&] { return predict_contribs(*model, few, all).values; }},
      {"interactions", [&] { return predict_interactions(*model, few, all).values; }},
      {"compact", [&] { return compact::to_compact(*model).predict_margin(data).values; }},
      {"virtual ensembles", [&] { return predict_virtual_ensembles(*model, data, 4).predictions; }},
      {"uncertainty",
       [&] {
         const std::vector<double>& knowledge = predict_uncertainty(*model, data, 4).knowledge.values;
         return std::vector<float>(knowledge.begin(), knowledge.end());
       }},
  };
  for (const auto& [name, predict] : kinds) {
    SCOPED_TRACE(name);
    model.emplace(decode(*native_));
    const std::vector<float> expected = predict();
    EXPECT_NO_FATAL_FAILURE(sweep({.run = [&] { predict(); },
                                   .check = [&](bool) { EXPECT_EQ(predict(), expected); },
                                   .setup = [&] { model.emplace(decode(*native_)); }},
                                  12));
  }
}

// Training of each kind and the drivers: each run trains afresh and must save
// the model of an unhindered run.
TEST_F(AllocationFailure, TrainingEndsInItsModelOrOutOfMemory) {
  const Rows rows(2000);
  const data::DMatrix one = rows.matrix();
  const data::DMatrix two = rows.matrix(2);
  const auto trained = [](const char* params, const data::DMatrix& data, std::size_t rounds = 3) {
    return encode(training::train(config::testing::params_from(params), data, rounds), ModelFormat::Binary);
  };
  const std::pair<const char*, std::function<Bytes()>> kinds[] = {
      {"hist", [&] { return trained(R"({"max_depth": 4})", one); }},
      {"dart", [&] { return trained(R"({"booster": "dart", "max_depth": 4, "rate_drop": 0.5})", one); }},
      {"exact", [&] { return trained(R"({"tree_method": "exact", "max_depth": 4})", one); }},
      {"approx", [&] { return trained(R"({"tree_method": "approx", "max_depth": 4})", one); }},
      // Hundreds of trees of a round grown at once, each a pool task.
      {"forest", [&] { return trained(R"({"num_parallel_tree": 600, "subsample": 0.8, "max_depth": 1})", one, 1); }},
      {"tree per target", [&] { return trained(R"({"max_depth": 4})", two); }},
      {"multi-output",
       [&] { return trained(R"({"multi_strategy": "multi_output_tree", "max_depth": 4})", two); }},
      {"budget",
       [&] {
         training::budget::BudgetConfig config;
         config.iteration_limit = 3;
         return encode(training::budget::train_with_budget(config::testing::params_from("{}"), one, config).model,
                       ModelFormat::Binary);
       }},
      {"cv",
       [&] {
         const config::TrainingParams params = config::testing::params_from(R"({"max_depth": 3})");
         const auto results =
             training::cv::CrossValidation{
                 .params = params, .data = one, .folds = training::cv::Fold::k_fold(rows.n, 3, 1), .num_boost_round = 2}
                 .run();
         Bytes out;
         for (const auto& result : results)
           for (const auto& [mean, deviation] : result.rounds) out.push_back(static_cast<std::uint8_t>(mean * 64));
         return out;
       }},
  };
  for (const auto& [name, train] : kinds) {
    SCOPED_TRACE(name);
    const Bytes expected = train();
    EXPECT_NO_FATAL_FAILURE(
        sweep({.run = [&] { train(); }, .check = [&](bool) { EXPECT_EQ(train(), expected); }}, 12, {4}));
  }
}

// Parameters read from dictionaries of long lists, in XGBoost's list and text
// forms, and listed back under XGBoost's names: a refusal anywhere leaves every
// list released, never dropped whole, and the next run reads and lists alike.
TEST_F(AllocationFailure, ParametersReadAndListedOrOutOfMemory) {
  constexpr std::size_t kFeatures = 2000;
  std::string directions, indices, levels;
  for (std::size_t i = 0; i < kFeatures; ++i) {
    const char* comma = i == 0 ? "" : ",";
    directions += comma + std::to_string(static_cast<int>(i % 3) - 1);
    indices += comma + std::to_string(i);
    levels += comma + std::to_string(static_cast<double>(i + 1) / (kFeatures + 1));
  }
  const std::string groups = "[[" + indices + "],[" + indices + "],[" + indices + "]]";
  const std::string dictionaries[] = {
      R"j({"max_depth": 6, "monotone_constraints": [)j" + directions + R"j(], "interaction_constraints": )j" +
          groups + "}",
      R"j({"monotone_constraints": "()j" + directions + R"j()", "interaction_constraints": ")j" + groups +
          R"j("})j",
      R"j({"objective": "reg:quantileerror", "quantile_alpha": [)j" + levels +
          R"j(], "eval_metric": ["quantile", "rmse"]})j",
  };
  for (const std::string& dictionary : dictionaries) {
    SCOPED_TRACE(dictionary.substr(0, 60));
    const auto listed = [&] {
      const json::Owned emitted(config::testing::params_from(dictionary).to_xgboost());
      return json::write(*emitted);
    };
    const std::string expected = listed();
    EXPECT_NO_FATAL_FAILURE(
        sweep({.run = [&] { listed(); }, .check = [&](bool) { EXPECT_EQ(listed(), expected); }}, 100, {1}));
  }
}

// An online model whose update failed keeps its state: updating it again gives
// the model of an update that never failed.
// CSR arrays past the size that is converted, copied and checked in parallel
// (2^20 stored entries): pool tasks are refused too. A matrix refused for a
// repeated column in a late chunk of rows must still end with that refusal.
TEST_F(AllocationFailure, LargeCsrBuildsEndInTheirMatrixOrRefusalOrOutOfMemory) {
  constexpr std::size_t kRows = (std::size_t{1} << 16) + 3, kPerRow = 17, kCols = 40;
  std::vector<std::int64_t> indptr(kRows + 1), indices(kRows * kPerRow);
  std::vector<float> values(indices.size());
  for (std::size_t r = 0; r <= kRows; ++r) indptr[r] = static_cast<std::int64_t>(r * kPerRow);
  for (std::size_t e = 0; e < indices.size(); ++e) {
    indices[e] = static_cast<std::int64_t>((e / kPerRow * 7 + (kPerRow - e % kPerRow) * 3) % kCols);
    values[e] = static_cast<float>(e % 1013);
  }
  const auto build = [&] { return data::DMatrix::from_signed_csr(indptr, indices, values, kCols); };
  const data::DMatrix expected = build();
  EXPECT_NO_FATAL_FAILURE(sweep({.run = [&] { build(); },
                                 .check =
                                     [&](bool) {
                                       const data::DMatrix built = build();
                                       EXPECT_EQ(built.csr()->indptr, expected.csr()->indptr);
                                       EXPECT_EQ(built.csr()->indices, expected.csr()->indices);
                                       EXPECT_EQ(built.csr()->values, expected.csr()->values);
                                     }},
                                30));
  const std::size_t row = kRows - 2;
  indices[row * kPerRow + 9] = indices[row * kPerRow + 4];
  const std::string refusal = "invalid csr indices: duplicate column " + std::to_string(indices[row * kPerRow + 4]) +
                              " in row " + std::to_string(row);
  const auto refused_or_out_of_memory = [&] {
    try {
      build();
      ADD_FAILURE() << "built";
    } catch (const LorvaneError& error) {
      EXPECT_EQ(error.display(), refusal);
    }
  };
  EXPECT_NO_FATAL_FAILURE(sweep({.run = refused_or_out_of_memory, .check = [&](bool) { refused_or_out_of_memory(); }},
                                30));
}

TEST_F(AllocationFailure, OnlineUpdatesEndInTheirModelOrLeaveTheStateAsItWas) {
  const Rows rows(340);
  const data::DMatrix data = rows.matrix(1, true, 0, 300);
  const data::DMatrix additions = rows.matrix(1, true, 300);
  const std::vector<std::size_t> deletions{3, 30, 170};
  const config::TrainingParams params = config::testing::params_from(R"({"max_depth": 3, "max_bin": 32})");
  for (const bool approximate : {false, true}) {
    SCOPED_TRACE(approximate ? "approximate" : "exact");
    std::optional<training::online::OnlineModel> online;
    const auto start = [&] {
      online.emplace(training::online::OnlineModel::train(params, data, 4, approximate, 0.5, {}));
    };
    const auto update = [&] { online->update_with_commit(&additions, deletions, {}, [] { return true; }); };
    start();
    update();
    const Bytes expected = encode(online->model(), ModelFormat::Binary);
    EXPECT_NO_FATAL_FAILURE(sweep({.run = update,
                                   .check =
                                       [&](bool out_of_memory) {
                                         if (out_of_memory) update();
                                         EXPECT_EQ(encode(online->model(), ModelFormat::Binary), expected);
                                       },
                                   .setup = start},
                                  25, {4}));
  }
}

}  // namespace
}  // namespace lorvane::model
