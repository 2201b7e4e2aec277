// `EbmInfo`: the record an explainable boosting machine carries: which features
// each term covers, which term each tree belongs to, each term's mean and, for a
// Boulevard EBM, its Boulevard settings.
//
// Life cycle:
//   1. The EBM trainer fills it and puts it on the model; the model formats
//      write it (the native `ebm.*` sections, the JSON document's "ebm" key
//      through `ebm_info_json`) and read it back (`read_ebm_info`).
//   2. Model validation checks it against the model that carries it
//      (`validate`); reading never does.
//   3. EBM inference, the shape functions and honest refit read it; Boulevard
//      EBM code splits the trees into stages with `stages`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "model/iterations.h"

namespace lorvane::model {
class BoostedModel;
}
namespace lorvane::tree {
struct RegTree;
}
namespace lorvane::data {
class DMatrix;
}

namespace lorvane::ebm {

struct TermGrid;
struct TermShape;

// The Boulevard settings of a Boulevard EBM.
struct EbmBoulevard {
  double learning_rate = 1.0;  // in (0, 1]
  double subsample = 1.0;      // in (0, 1]
  double reg_lambda = 0.0;     // finite, >= 0

  bool operator==(const EbmBoulevard&) const = default;
};

// One stage of a Boulevard EBM: its terms, its trees, whole passes over its
// terms.
struct EbmStage {
  model::IndexRange terms;
  model::IndexRange trees;
  std::size_t index = 0;  // 0: main terms, 1: pairs
  std::size_t cycles = 0;

  bool operator==(const EbmStage&) const = default;
};

struct EbmInfo {
  // One or two strictly ascending features per term (main terms, then pairs).
  std::vector<std::vector<std::uint32_t>> terms;
  std::vector<std::uint32_t> tree_terms;  // the term of each tree, in tree order
  std::vector<double> term_means;         // one per term, finite
  std::optional<EbmBoulevard> boulevard;

  // The stages of a Boulevard EBM, in stage order (none, one or two): main
  // terms come first, and the trees are whole rounds of the main terms in term
  // order, then whole rounds of the pairs. `BadModelFormat` "invalid EBM
  // record: {}" otherwise.
  std::vector<EbmStage> stages() const;

  // Checks the record against `model`: a single-output scalar ensemble of
  // single, unweighted trees without linear leaves; one term per tree and one
  // finite mean per term; terms of one or two ascending features below
  // `n_features`; every split of a tree on its term's features, each feature
  // split only numerically or only categorically; for a Boulevard EBM its
  // settings, a "reg:squarederror" objective and valid stages. `BadModelFormat`
  // "invalid EBM record: {}" on the first failure. Assumes the model's layout
  // and tree weights are already validated.
  void validate(const model::BoostedModel& model) const;

  // Term accessors (shape.cpp). `trees` are the model's trees; `term` must be
  // below the number of terms.
  // The trees of `term`, in model order.
  std::vector<const tree::RegTree*> term_trees(std::span<const tree::RegTree> trees, std::size_t term) const;
  TermGrid grid(std::span<const tree::RegTree> trees, std::size_t term) const;
  // The sum of the term's leaf values at every cell of `grid`: the term's
  // margin contribution there.
  std::vector<double> raw_values(std::span<const tree::RegTree> trees, std::size_t term, const TermGrid& grid) const;
  // Each term's mean contribution over the rows of `data` (NaN without rows).
  std::vector<double> term_means_on(std::span<const tree::RegTree> trees, const data::DMatrix& data) const;
  // The term's shape: its contribution on every cell minus its stored mean.
  TermShape shape(const model::BoostedModel& model, std::size_t term) const;

  bool operator==(const EbmInfo&) const = default;
};

// The `BadModelFormat` error "invalid EBM record: {message}".
LorvaneError invalid_record(const std::string& message);

// Readers of the "ebm" value of a model document and of "boulevard" inside it:
// null for no record, else an object with all keys (others skipped, a repeated
// one refused) or an array of the values in declared order ("struct EbmInfo",
// "struct EbmBoulevard").
std::optional<EbmInfo> read_ebm_info(json::Reader& in);
std::optional<EbmBoulevard> read_ebm_boulevard(json::Reader& in);

// The record as the JSON document writes it: null, or an object whose keys are
// inserted in declared order (the written order: iterate, do not sort), terms
// as arrays of unsigned integers, means as 64-bit float values (a non-finite
// one is written as null), "boulevard" as null or its object.
json::Json ebm_info_json(const std::optional<EbmInfo>& record);

}  // namespace lorvane::ebm
