// libFuzzer target for the compact model decoder: every input must give a
// model or a `LorvaneError`; a crash, a hang, an internal error or an outsized
// allocation is a finding. A decoded model must keep the input bytes exactly
// and predict 17 rows of special values (missing, signed zeros, extremes,
// subnormals, and negative, fractional and huge category ids) on dense and
// sparse data without a finding. Not part of the default build:
// `scripts/fuzz.sh` builds it with clang (CMake option LORVANE_FUZZ) and runs
// it over tests/fuzz/corpus/compact_decoder, whose seeds are compact files of
// trained models (tests/fuzz/make_corpus.py).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"
#include "model/compact/mod.h"
#include "model/predictions.h"
#include "model/sections.h"

namespace {

using namespace lorvane;
using namespace lorvane::model;

constexpr std::size_t kRows = 17;

const float kSpecials[] = {std::numeric_limits<float>::quiet_NaN(),
                           -0.0F,
                           0.0F,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(),
                           -1.0F,
                           2.9F,
                           -2.5F,
                           4294967040.0F,
                           5e9F,
                           0.5F,
                           3.0F};

void exercise(const compact::CompactModel& model) {
  const std::size_t n_features = model.num_features();
  // Dense rows for models of modest width; sparse rows up to 65,536 columns
  // (past 4,096 the walk gathers the used features instead of copying rows).
  if (n_features <= 256) {
    std::vector<float> values(kRows * n_features);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = kSpecials[(i * 7 + i / 5) % std::size(kSpecials)];
    const data::DMatrix matrix = data::DMatrix::from_dense_vec(values, kRows, n_features);
    Margins margins = model.predict_margin(matrix);
    const compact::Meta& meta = model.meta();
    transform_margins_in_place(meta.objective, meta.n_targets, margins.values, margins.n_outputs,
                               meta.max_delta_step);
    const data::DMatrix marked = data::DMatrix::from_dense_with_missing(values, kRows, n_features, 3.0F);
    model.predict_margin(marked);
  }
  // A sparse matrix keeps per-column information: its width is the caller's
  // to afford, so very wide models are only decoded.
  if (n_features > 65536) return;
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < kRows; ++r) {
    for (const std::size_t feature : model.used_features()) {
      const float value = kSpecials[(r * 3 + feature) % std::size(kSpecials)];
      if (value != value) continue;  // CSR holds present values only
      indices.push_back(static_cast<std::uint32_t>(feature));
      values.push_back(value);
    }
    indptr.push_back(indices.size());
  }
  model.predict_margin(data::DMatrix::from_csr(indptr, indices, values, n_features));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const compact::CompactModel model = compact::CompactModel::decode(input);
    if (!std::equal(input.begin(), input.end(), model.bytes().begin(), model.bytes().end())) {
      throw std::logic_error("the decoded model does not keep its bytes");
    }
    exercise(model);
  } catch (const LorvaneError&) {
    // A clean refusal is the expected outcome for malformed input.
  }
  // Any other exception (an internal error) escapes and is reported by the fuzzer.
  return 0;
}
