// oneTBB's scalable allocator (libtbbmalloc) has locks of its own and no fork
// handler: a lock of it that a parent thread held at a fork stays held in the
// child, whose first allocation through it then waits for good. So a child
// whose pool was left behind never enters it, and neither does a process
// whose pool has not started (its child may start a pool of its own and use
// oneTBB normally, which needs the allocator as it was before any thread
// used it).
//
// Which lock a thread holds at the fork is luck; whether the allocator is
// entered at all is not. So each scenario makes the allocator's code
// unusable (its executable segments protected to PROT_NONE): any entry into
// it ends the process, and the work must end cleanly, with the results of a
// process that may enter it.
//
// A binary of its own: the test process never touches oneTBB, so every
// scenario, forked from it, starts with a pool that has never started.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/fixture.h"
#include "data/dmatrix.h"
#include "data/quantile.h"
#include "forked.h"
#include "model/predict.h"
#include "parallel.h"
#include "training/api.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using testing::run_isolated;
using testing::wait_for_process;

// The executable segments of oneTBB's allocator library in this process,
// page-aligned; none when it is not loaded.
struct Segment {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

std::vector<Segment> allocator_code() {
  std::vector<Segment> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libtbbmalloc.so") == nullptr) return 0;
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& header = info->dlpi_phdr[k];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
          const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
          const std::uintptr_t end = begin + header.p_memsz;
          static_cast<std::vector<Segment>*>(out)->push_back(
              {begin / page * page, (end + page - 1) / page * page});
        }
        return 0;
      },
      &found);
  return found;
}

// Exit codes of a scenario that went wrong.
constexpr int kDifferentResults = 1;
constexpr int kChildFailed = 2;
constexpr int kNotLoaded = 3;
constexpr int kNotProtected = 4;
constexpr int kForkFailed = 5;
constexpr int kLoadedBeforeThePool = 6;
constexpr int kEntered = 7;
constexpr int kPoolKept = 8;

int failed(int code, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return code;
}

// The protected code, for the fault handler.
constexpr int kMostSegments = 8;
Segment protected_code[kMostSegments];
int protected_segments = 0;

// A fault in the protected code: an entry into the allocator, told apart from
// any other crash.
void on_fault(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (int k = 0; k < protected_segments; ++k) {
    if (address >= protected_code[k].begin && address < protected_code[k].end) {
      static const char message[] = "entered oneTBB's scalable allocator\n";
      (void)!write(STDERR_FILENO, message, sizeof message - 1);
      _exit(kEntered);
    }
  }
  signal(SIGSEGV, SIG_DFL);  // the fault comes again, and ends the process
}

// Makes every later entry into oneTBB's allocator end the process with
// `kEntered`; false when it is not loaded (nothing would then show an entry)
// or cannot be protected.
bool forbid_allocator() {
  const std::vector<Segment> code = allocator_code();
  if (code.empty() || code.size() > kMostSegments) return false;
  for (const Segment& segment : code) protected_code[protected_segments++] = segment;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSEGV, &action, nullptr) != 0) return false;
  for (const Segment& segment : code) {
    if (mprotect(reinterpret_cast<void*>(segment.begin), segment.end - segment.begin, PROT_NONE) != 0) return false;
  }
  return true;
}

// 4,000 rows of 12 columns: ten numeric ones (the third partly missing, the
// rest zero in about half the rows), a categorical one of 30 codes, and a
// label; dense and in compressed sparse rows with the zeros left out.
constexpr std::size_t kRows = 4000;
constexpr std::size_t kCols = 12;
constexpr std::size_t kCategorical = 10;

struct Data {
  data::DMatrix dense;
  data::DMatrix sparse;
};

Data make_data() {
  std::vector<float> cells(kRows * kCols);
  std::vector<float> labels(kRows);
  std::uint64_t state = 17;
  auto draw = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (std::size_t r = 0; r < kRows; ++r) {
    float* row = &cells[r * kCols];
    for (std::size_t j = 0; j < kCols; ++j) {
      const std::uint32_t h = draw();
      if (j == kCategorical) {
        row[j] = static_cast<float>(h % 30);
      } else if (j == kCols - 1) {
        row[j] = static_cast<float>(h % 1000) / 100.0f;
      } else {
        row[j] = h % 2 == 0 ? 0.0f : static_cast<float>(h % 997) / 37.0f - 9.0f;
      }
    }
    if (draw() % 7 == 0) row[2] = NAN;
    labels[r] = row[0] - 0.5f * row[1] + (static_cast<int>(row[kCategorical]) % 3 == 0 ? 2.0f : 0.0f) +
                0.1f * row[kCols - 1] + static_cast<float>(draw() % 100) / 200.0f;
  }
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t j = 0; j < kCols; ++j) {
      const float value = cells[r * kCols + j];
      if (value == 0.0f || std::isnan(value)) continue;
      indices.push_back(static_cast<std::uint32_t>(j));
      values.push_back(value);
    }
    indptr.push_back(indices.size());
  }
  std::vector<std::uint8_t> types(kCols, 0);
  types[kCategorical] = 1;
  data::DMatrix dense = data::DMatrix::from_dense_with_missing(cells, kRows, kCols, NAN)
                            .with_label_matrix(labels, 1)
                            .with_feature_types(types);
  data::DMatrix sparse = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kCols)
                             .with_label_matrix(labels, 1)
                             .with_feature_types(types);
  return Data{std::move(dense), std::move(sparse)};
}

void append(std::vector<float>& out, const std::vector<float>& values) {
  out.insert(out.end(), values.begin(), values.end());
}

// The library's work that could allocate through oneTBB, run with `nthread`
// threads: quantile cuts (dense and sparse, by weights and by hessians), and
// three rounds of training and prediction on dense and sparse rows by the
// histogram builder's two growth policies and the exact builder, with
// gradient-based sampling, and with linear leaves, whose prediction on sparse
// rows goes tree by tree through each row's cells. All its results, in one
// list.
std::vector<float> work(int nthread) {
  const Data data = make_data();
  std::vector<float> results;
  return parallel::with_threads(nthread, [&] {
    for (const data::DMatrix* matrix : {&data.dense, &data.sparse}) {
      append(results, data::HistCuts::from_dmatrix(*matrix, 64).values);
      const std::vector<float> hessians(kRows, 0.25f);
      append(results, data::HistCuts::from_dmatrix_hessians(*matrix, 32, hessians, false).values);
    }
    const std::string threads = std::to_string(nthread);
    const char* const settings[] = {
        R"("tree_method": "hist", "max_depth": 4)",
        R"("tree_method": "hist", "grow_policy": "lossguide", "max_leaves": 12, "max_depth": 0)",
        R"("tree_method": "exact", "max_depth": 3)",
        R"("tree_method": "hist", "subsample": 0.5, "sampling_method": "gradient_based")",
        R"("tree_method": "hist", "linear_tree": true, "max_depth": 3)",
    };
    for (const char* setting : settings) {
      const config::TrainingParams params =
          config::testing::params_from(std::string("{") + setting + R"(, "eta": 0.5, "nthread": )" + threads + "}");
      for (const data::DMatrix* matrix : {&data.dense, &data.sparse}) {
        const model::BoostedModel model = training::train(params, *matrix, 3);
        for (const data::DMatrix* scored : {&data.dense, &data.sparse})
          append(results, model::predict_margin(model, *scored, model::Iterations::default_range()).values);
      }
    }
    return results;
  });
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A process whose pool has never started does its work on one thread without
// entering oneTBB's allocator, with the results of a process that may.
TEST(ForkAllocator, WorkOnOneThreadBeforeThePoolStartsNeverEntersIt) {
  EXPECT_EQ(run_isolated([] {
              const std::vector<float> expected = work(1);
              // oneTBB loads its allocator when it is first asked for memory.
              if (!allocator_code().empty())
                return failed(kLoadedBeforeThePool, "oneTBB's allocator was loaded before the pool started");
              if (dlopen("libtbbmalloc.so.2", RTLD_NOW) == nullptr)
                return failed(kNotLoaded, "oneTBB's allocator cannot be loaded");
              if (!forbid_allocator()) return failed(kNotProtected, "oneTBB's allocator cannot be protected");
              return same_bits(work(1), expected) ? 0 : failed(kDifferentResults, "other results");
            }),
            "exit 0");
}

// A child forked after the parent's pool has worked never enters oneTBB's
// allocator, whatever it is asked for, and gets the parent's results.
TEST(ForkAllocator, AChildForkedAfterThePoolWorkedNeverEntersIt) {
  EXPECT_EQ(run_isolated([] {
              std::vector<float> expected;
              for (const int nthread : {4, 0, 1}) append(expected, work(nthread));
              // The parent's tasks came from the allocator: without it loaded,
              // nothing would show an entry.
              if (allocator_code().empty())
                return failed(kNotLoaded, "oneTBB's allocator is not loaded after the pool worked");
              const pid_t child = fork();
              if (child < 0) return failed(kForkFailed, "fork failed");
              if (child == 0) {
                if (parallel::pool_usable()) _exit(failed(kPoolKept, "the child may use the parent's pool"));
                if (!forbid_allocator()) _exit(failed(kNotProtected, "oneTBB's allocator cannot be protected"));
                std::vector<float> got;
                for (const int nthread : {4, 0, 1}) append(got, work(nthread));
                _exit(same_bits(got, expected) ? 0 : failed(kDifferentResults, "other results in the child"));
              }
              const std::string ended = wait_for_process(child, 15s);
              return ended == "exit 0" ? 0 : failed(kChildFailed, ("the child ended: " + ended).c_str());
            }),
            "exit 0");
}

}  // namespace
}  // namespace lorvane
