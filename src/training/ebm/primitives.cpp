/*
 * Gives each term of a stage its own small bin index, grows trees on it and evaluates them on the
 * training rows. stage_terms prepares the indexes once per stage; grow uses a term's index if it
 * has one and returns the tree in the run's feature ids either way. term_outputs and
 * add_term_outputs share visit_bin_outputs, which turns a one-feature tree into a table of values
 * per bin, and they walk the tree over the rows where no such table applies.
 */
#include "training/ebm/primitives.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "data/ghist.h"
#include "error.h"
#include "parallel.h"
#include "training/boulevard/recursion.h"
#include "tree/hist/cpu.h"
#include "tree/hist/walk.h"
#include "tree/sampler.h"

namespace lorvane::training::ebm {

namespace {

constexpr std::uint32_t kMissingLocal = 0xFFFFFFFFu;
constexpr std::size_t kRowsGrain = 1024;

// The tree's value on every local bin of a main term's numeric feature (the
// missing cell last), or nothing when some split is not at an inner cut, so
// that a bin's values could route apart. Bin k holds the values with exactly k
// cuts at or below them (the last bin also those above the last cut), so a
// split at inner cut c_j sends bins up to j left and the rest right.
std::optional<std::vector<float>> bin_table(const tree::RegTree& tree, const data::HistCuts& cuts) {
  const std::span<const float> values(cuts.values.data() + cuts.ptrs[0], cuts.ptrs[1] - cuts.ptrs[0]);
  // A categorical column may hold categories its cuts do not list.
  if (values.empty() || (!cuts.categorical.empty() && cuts.categorical[0] != 0)) return std::nullopt;
  // The last cut is no boundary between bins: values on both sides of it share the last bin, so a
  // split there cannot be read from the bin alone.
  const std::span<const float> inner = values.first(values.size() - 1);
  for (const tree::Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    if (node.is_categorical || !std::binary_search(inner.begin(), inner.end(), node.split_cond)) return std::nullopt;
  }
  std::vector<float> table(values.size() + 1);
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Each bin is probed with the smallest value it can hold, its lower cut; bin 0 has none and
    // takes minus infinity. Cuts 1, 3, 5 give probes -inf, 1 and 3, and a split at 3 sends the
    // first two left and the third right.
    const float value = k == 0 ? -std::numeric_limits<float>::infinity() : values[k - 1];
    // The feature argument is ignored because a main term's tree splits on a single feature, so
    // its numbering does not matter here.
    table[k] = tree.predict_cells([&](std::uint32_t) { return std::optional<float>(value); });
  }
  table[values.size()] = tree.predict_cells([](std::uint32_t) { return std::optional<float>{}; });
  return table;
}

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
    // A feature beyond the end of the run's list counts as numeric. The new list has an entry for
    // every term feature, which the indexing by i further down relies on.
    out.cuts.categorical.push_back(f < cuts.categorical.size() ? cuts.categorical[f] : 0);
  }
  out.n_rows = n;
  out.n_features = features.size();
  // Density is judged on the term's features alone, so a term can be dense although other features
  // of the run have missing cells.
  bool dense = true;
  for (const std::uint32_t f : features) {
    dense = dense && std::none_of(columns[f].begin(), columns[f].end(),
                                  [](std::uint32_t bin) { return bin == kMissingLocal; });
  }
  out.dense = dense;
  if (!dense) {
    out.lone_bin_with_missing.assign(features.size(), false);
    for (std::size_t i = 0; i < features.size(); ++i) {
      const std::vector<std::uint32_t>& column = columns[features[i]];
      // Marks a numeric feature whose present cells all share one bin while other rows lack it.
      // For a dense index the vector stays empty.
      out.lone_bin_with_missing[i] = out.cuts.ptrs[i + 1] - out.cuts.ptrs[i] == 1 && out.cuts.categorical[i] == 0 &&
                                     std::find(column.begin(), column.end(), kMissingLocal) != column.end();
    }
  }
  // The argument serves only to pass the id type. Bins are written row by row, and row_ptr[r] to
  // row_ptr[r + 1] bounds row r, which holds fewer entries when cells are missing.
  auto fill = [&](auto id) {
    using Id = decltype(id);
    std::vector<Id> bins;
    bins.reserve(n * features.size());
    out.row_ptr.assign(n + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < features.size(); ++i) {
        const std::uint32_t local = columns[features[i]][r];
        // Local bins are shifted by the cuts of the features before them: if the first feature has
        // 3 cuts, local bin 2 of the second becomes id 5.
        if (local != kMissingLocal) bins.push_back(static_cast<Id>(local + out.cuts.ptrs[i]));
      }
      out.row_ptr[r + 1] = bins.size();
    }
    if (dense) {
      std::vector<Id> major(n * features.size());
      for (std::size_t i = 0; i < features.size(); ++i) {
        // The transposition relies on every row having all its bins, since it finds feature i of
        // row r at a fixed offset. With two features, the second bin of row 3 moves from position
        // 7 to n + 3.
        for (std::size_t r = 0; r < n; ++r) major[i * n + r] = bins[r * features.size() + i];
      }
      out.feature_major = data::FeatureMajorBins{data::FeatureMajorBins::Kind::Full, data::BinIds(std::move(major))};
    }
    out.bins = data::BinIds(std::move(bins));
  };
  // With 65536 bins the highest id is 65535, the largest a 16-bit id can hold.
  if (out.cuts.values.size() <= 65536) {
    fill(std::uint16_t{0});
  } else {
    fill(std::uint32_t{0});
  }
  return out;
}

// Hands `visit` a main term's column of bins and the tree's value of a bin,
// and answers whether it did: only when the tree's values follow the bins,
// otherwise the caller walks the tree row by row. A term without missing cells
// hands over the index's own 16- or 32-bit column (its local and global ids
// agree for one feature), the others the column with the missing marker.
template <class Visit>
bool visit_bin_outputs(const tree::RegTree& tree, const StageTerm& term, Visit&& visit) {
  if (!term.index || term.features.size() != 1) return false;
  const data::GHistIndex& index = term.index->prepared.hist()->index;
  const std::optional<std::vector<float>> table = bin_table(tree, index.cuts);
  if (!table) return false;
  // Both value functions below capture this raw pointer, so visit must be done with them before it
  // returns; the table dies with this call.
  const float* values = table->data();
  if (tree::hist::has_dense_columns(index)) {
    index.feature_major->bins.visit([&](const auto& bins) {
      using Id = typename std::decay_t<decltype(bins)>::value_type;
      visit(std::span<const Id>(bins), [values](Id bin) { return values[bin]; });
    });
    return true;
  }
  const std::size_t missing = table->size() - 1;
  visit(std::span<const std::uint32_t>(term.index->bins[0]),
        [values, missing](std::uint32_t bin) { return values[bin == kMissingLocal ? missing : bin]; });
  return true;
}

}  // namespace

std::vector<StageTerm> stage_terms(const Run& run, const Prepared& prepared,
                                   const std::vector<std::vector<std::uint32_t>>& terms, std::uint32_t first_id) {
  std::vector<StageTerm> out;
  const PreparedHist* hist = prepared.hist();
  // Otherwise the terms keep a null index, and grow falls back to the run's own prepared data.
  const bool restrict = hist != nullptr && run.params.device == config::Device::Cpu && !terms.empty();
  std::vector<std::vector<std::uint32_t>> columns;
  // The columns of all features are unpacked once and shared by the loop, rather than once per
  // term.
  if (restrict) columns = hist->index.feature_columns();
  for (std::size_t k = 0; k < terms.size(); ++k) {
    StageTerm term{static_cast<std::uint32_t>(first_id + k), terms[k], nullptr};
    if (restrict) {
      PreparedHist local;
      local.index = restrict_index(hist->index, columns, terms[k]);
      local.backend = std::make_shared<tree::hist::CpuBackend>();
      local.no_zero_weights = hist->no_zero_weights;
      config::TrainingParams params = run.params;
      // Constraints are looked up by position, so they must follow the local ids: for a term of
      // features 2 and 5, local 0 takes the constraint of 2 and local 1 that of 5. Features past
      // the end of the configured list get the default.
      params.monotone_constraints.clear();
      for (const std::uint32_t f : terms[k]) {
        params.monotone_constraints.push_back(f < run.params.monotone_constraints.size()
                                                  ? run.params.monotone_constraints[f]
                                                  : config::Monotone{});
      }
      TermIndex index{Prepared(std::move(local)), std::move(params), {}};
      for (const std::uint32_t f : terms[k]) index.bins.push_back(columns[f]);
      // The index is filled completely before it becomes const, and copies of the StageTerm then
      // share it.
      term.index = std::make_shared<const TermIndex>(std::move(index));
    }
    out.push_back(std::move(term));
  }
  return out;
}

std::vector<objective::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration) {
  std::vector<objective::GradPair> out;
  gradients_into(run, margins, iteration, out);
  return out;
}

void gradients_into(const Run& run, std::span<const float> margins, std::size_t iteration,
                    std::vector<objective::GradPair>& out) {
  // A pair of two 0.0f is all bits zero: one memset, not a pair-by-pair fill.
  static_assert(std::is_trivially_copyable_v<objective::GradPair>);
  // Resizing keeps the pairs of an earlier call in place, so a reused buffer has to be cleared as
  // well.
  out.resize(margins.size());
  // An empty vector may return a null pointer, which memset does not accept even for zero bytes.
  if (!out.empty()) std::memset(static_cast<void*>(out.data()), 0, out.size() * sizeof(objective::GradPair));
  run.loss->gradient_info_at(margins, run.info, out, iteration);
}

tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows,
                   const StageTerm& term, std::uint64_t seed) {
  if (!term.index) {
    // The tree is grown on data covering all features here, so the sampler's feature set is what
    // confines it to the term.
    tree::ColumnSampler sampler = tree::ColumnSampler::with_tree_set(term.features, seed);
    return std::move(prepared.build_tree(params, dtrain, SlotGradients{pairs, rows, nullptr}, sampler,
                                         TreeExtras{nullptr, 0, false})
                         .first);
  }
  tree::FeatureList local(term.features.size());
  for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint32_t>(i);
  tree::ColumnSampler sampler = tree::ColumnSampler::with_tree_set(std::move(local), seed);
  // This path uses the parameters stored with the term, whose constraints are in local ids; the
  // params and prepared arguments are not consulted.
  tree::RegTree tree = std::move(term.index->prepared
                                     .build_tree(term.index->params, dtrain, SlotGradients{pairs, rows, nullptr},
                                                 sampler, TreeExtras{nullptr, 0, false})
                                     .first);
  for (tree::Node& node : tree.nodes) {
    // Splits come back in local ids, while later walks read the full training matrix. For a term
    // of features 3 and 7, a split on local 1 becomes a split on 7.
    if (!node.is_leaf()) node.split_feature = term.features[node.split_feature];
  }
  return tree;
}

std::vector<float> term_outputs(const tree::RegTree& tree, const StageTerm& term, const data::DMatrix& dtrain) {
  std::vector<float> out;
  // A false answer means the visitor never ran, so out is still empty when the walk fills it.
  if (!visit_bin_outputs(tree, term, [&](auto bins, const auto& value_of) {
        out.resize(bins.size());
        parallel::for_chunks(bins.size(), kRowsGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
          for (std::size_t r = begin; r < end; ++r) out[r] = value_of(bins[r]);
        });
      })) {
    out = boulevard::tree_rows(tree, dtrain);
  }
  return out;
}

void add_term_outputs(const tree::RegTree& tree, const StageTerm& term, const data::DMatrix& dtrain,
                      std::span<float> margins) {
  if (visit_bin_outputs(tree, term, [&](auto bins, const auto& value_of) {
        // Checked before the first addition, so a length mismatch leaves the margins unchanged.
        LORVANE_ENSURE(bins.size() == margins.size(), "one tree output per training row");
        parallel::for_chunks(bins.size(), kRowsGrain, true, [&](std::size_t, std::size_t begin, std::size_t end) {
          // Each chunk touches only its own rows, and a row receives a single addition.
          for (std::size_t r = begin; r < end; ++r) margins[r] += value_of(bins[r]);
        });
      })) {
    return;
  }
  const std::vector<float> outputs = boulevard::tree_rows(tree, dtrain);
  LORVANE_ENSURE(outputs.size() == margins.size(), "one tree output per training row");
  for (std::size_t i = 0; i < outputs.size(); ++i) margins[i] += outputs[i];
}

}  // namespace lorvane::training::ebm
