#include "training/ebm/primitives.h"

#include <algorithm>

#include "data/ghist.h"
#include "tree/hist/cpu.h"
#include "tree/sampler.h"

namespace lorvane::training::ebm {

namespace {

constexpr std::uint32_t kMissingLocal = 0xFFFFFFFFu;

// The index of `features` alone, from the run index's feature-local columns:
// the same cuts and bins, renumbered.
data::GHistIndex restrict_index(const data::GHistIndex& index,
                                const std::vector<std::vector<std::uint32_t>>& columns,
                                const std::vector<std::uint32_t>& features) {
  data::GHistIndex out;
  const std::size_t n = index.n_rows;
  const data::HistCuts& cuts = index.cuts;
  out.cuts.ptrs = {0};
  out.cuts.n_features = features.size();
  for (const std::uint32_t f : features) {
    out.cuts.values.insert(out.cuts.values.end(), cuts.values.begin() + cuts.ptrs[f],
                           cuts.values.begin() + cuts.ptrs[f + 1]);
    out.cuts.ptrs.push_back(static_cast<std::uint32_t>(out.cuts.values.size()));
    out.cuts.categorical.push_back(f < cuts.categorical.size() ? cuts.categorical[f] : 0);
  }
  out.n_rows = n;
  out.n_features = features.size();
  bool dense = true;
  for (const std::uint32_t f : features) {
    dense = dense && std::none_of(columns[f].begin(), columns[f].end(),
                                  [](std::uint32_t bin) { return bin == kMissingLocal; });
  }
  out.dense = dense;
  auto fill = [&](auto id) {
    using Id = decltype(id);
    std::vector<Id> bins;
    bins.reserve(n * features.size());
    out.row_ptr.assign(n + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < features.size(); ++i) {
        const std::uint32_t local = columns[features[i]][r];
        if (local != kMissingLocal) bins.push_back(static_cast<Id>(local + out.cuts.ptrs[i]));
      }
      out.row_ptr[r + 1] = bins.size();
    }
    if (dense) {
      std::vector<Id> major(n * features.size());
      for (std::size_t i = 0; i < features.size(); ++i) {
        for (std::size_t r = 0; r < n; ++r) major[i * n + r] = bins[r * features.size() + i];
      }
      out.feature_major = data::FeatureMajorBins{data::FeatureMajorBins::Kind::Full, data::BinIds(std::move(major))};
    }
    out.bins = data::BinIds(std::move(bins));
  };
  if (out.cuts.values.size() <= 65536) {
    fill(std::uint16_t{0});
  } else {
    fill(std::uint32_t{0});
  }
  return out;
}

}  // namespace

std::vector<StageTerm> stage_terms(const Run& run, const Prepared& prepared,
                                   const std::vector<std::vector<std::uint32_t>>& terms, std::uint32_t first_id) {
  std::vector<StageTerm> out;
  const PreparedHist* hist = prepared.hist();
  const bool restrict = hist != nullptr && run.params.device == config::Device::Cpu && !terms.empty();
  std::vector<std::vector<std::uint32_t>> columns;
  if (restrict) columns = hist->index.feature_columns();
  for (std::size_t k = 0; k < terms.size(); ++k) {
    StageTerm term{static_cast<std::uint32_t>(first_id + k), terms[k], nullptr};
    if (restrict) {
      PreparedHist local;
      local.index = restrict_index(hist->index, columns, terms[k]);
      local.backend = std::make_shared<tree::hist::CpuBackend>();
      local.no_zero_weights = hist->no_zero_weights;
      config::TrainingParams params = run.params;
      params.monotone_constraints.clear();
      for (const std::uint32_t f : terms[k]) {
        params.monotone_constraints.push_back(f < run.params.monotone_constraints.size()
                                                  ? run.params.monotone_constraints[f]
                                                  : config::Monotone{});
      }
      term.index = std::make_shared<const TermIndex>(TermIndex{Prepared(std::move(local)), std::move(params)});
    }
    out.push_back(std::move(term));
  }
  return out;
}

std::vector<objective::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration) {
  std::vector<objective::GradPair> out(margins.size(), objective::GradPair{});
  run.loss->gradient_info_at(margins, run.info, out, iteration);
  return out;
}

tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows,
                   const StageTerm& term, std::uint64_t seed) {
  if (!term.index) {
    tree::ColumnSampler sampler = tree::ColumnSampler::with_tree_set(term.features, seed);
    return std::move(prepared.build_tree(params, dtrain, SlotGradients{pairs, rows, nullptr}, sampler,
                                         TreeExtras{nullptr, 0, false})
                         .first);
  }
  tree::FeatureList local(term.features.size());
  for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint32_t>(i);
  tree::ColumnSampler sampler = tree::ColumnSampler::with_tree_set(std::move(local), seed);
  tree::RegTree tree = std::move(term.index->prepared
                                     .build_tree(term.index->params, dtrain, SlotGradients{pairs, rows, nullptr},
                                                 sampler, TreeExtras{nullptr, 0, false})
                                     .first);
  for (tree::Node& node : tree.nodes) {
    if (!node.is_leaf()) node.split_feature = term.features[node.split_feature];
  }
  return tree;
}

}  // namespace lorvane::training::ebm
