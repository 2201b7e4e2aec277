/*
 * Grows one regression tree whose leaves hold a vector of outputs, with gradient sums kept per
 * target. `MultiTreeBuilder::build` checks the widths and runs a `Grow`, whose loop takes a batch
 * of open nodes with `pop`, commits their splits one after another with `apply`, then builds and
 * searches the next nodes with `children`, possibly in parallel. `apply` changes the tree and the
 * per-node arrays while `children` only reads the arrays, so the two phases must not overlap.
 * Nodes that are not split hand their rows to `leaves_`, from which `write_leaf_vectors` fills in
 * the outputs at the end.
 */
#include "tree/builder/multi/grow.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "error.h"
#include "parallel.h"
#include "tree/builder/partition.h"
#include "tree/builder/split.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::builder::multi {

namespace {

using objective::GradPair;

// `lowest` is the most negative finite float, whereas `min` would be the smallest positive one. As
// a bound it limits no finite weight.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kLargest = std::numeric_limits<float>::max();

// An open node.
struct Entry {
  std::vector<std::uint32_t> rows;
  std::vector<GradStats> hist;  // nt per global bin
  Candidate best;
  std::optional<InteractionState> interaction;
  std::size_t node = 0;
  std::size_t order_key = 0;
  std::size_t depth = 0;
};

// A node whose split was applied; "left" and "right" are the candidate's sides.
struct Expanded {
  // Keeps the split node's histogram and candidate for `children`; its row list has already been
  // moved into the partition.
  Entry entry;
  std::vector<std::uint32_t> left_rows;
  std::vector<std::uint32_t> right_rows;
  std::size_t left_node = 0;
  std::size_t right_node = 0;
  bool may_split = false;
};

// The state of one tree build. The per-node arrays are indexed by tree node id, with `targets_`
// consecutive values per node, except `scores_`, which has one. An object serves a single `build`,
// which moves the tree and the leaves out and does not reset the leaf count.
class Grow {
 public:
  Grow(const BuilderConfig& config, const data::GHistIndex& index, const MultiGradients& gradients)
      : config_(config), index_(index), gradients_(gradients), targets_(gradients.split_width) {
    bounded_ = std::any_of(config.monotone.begin(), config.monotone.end(), [](std::int8_t d) { return d != 0; });
  }

  std::pair<RegTree, std::vector<LeafRows>> build(std::span<const std::uint32_t> rows, ColumnSampler& sampler);

 private:
  Search search() const {
    return Search{config_, index_, targets_, sums_, scores_, lower_, upper_};
  }
  std::span<const GradStats> node_sums(std::size_t node) const {
    return std::span<const GradStats>(sums_).subspan(node * targets_, targets_);
  }
  void extend(std::size_t nodes);
  void set_node(std::size_t node, std::span<const GradStats> sums, std::span<const float> weights);
  bool accepts(const Entry& entry) const;
  void make_leaf(Entry& entry) { leaves_.push_back(LeafRows{std::move(entry.rows), entry.node}); }
  std::vector<Entry> pop(std::vector<Entry>& open);
  Expanded apply(Entry entry);
  std::pair<Entry, Entry> children(Expanded& expanded, const FeatureSet& left_features,
                                   const FeatureSet& right_features) const;
  void write_leaf_vectors();

  const BuilderConfig& config_;
  const data::GHistIndex& index_;
  const MultiGradients& gradients_;
  std::size_t targets_;
  bool bounded_ = false;

  RegTree tree_;
  std::vector<GradStats> sums_;
  std::vector<double> scores_;
  std::vector<float> weights_;
  std::vector<float> lower_;
  std::vector<float> upper_;
  std::vector<LeafRows> leaves_;
  std::size_t leaf_count_ = 1;
};

// Has to run before `set_node` writes a new node. Earlier nodes keep their values, and new ones
// start without bounds. With no monotone feature the bound arrays stay empty.
void Grow::extend(std::size_t nodes) {
  sums_.resize(nodes * targets_);
  scores_.resize(nodes, 0.0);
  weights_.resize(nodes * targets_, 0.0f);
  if (bounded_) {
    lower_.resize(nodes * targets_, kLowest);
    upper_.resize(nodes * targets_, kLargest);
  }
}

void Grow::set_node(std::size_t node, std::span<const GradStats> sums, std::span<const float> weights) {
  LORVANE_ENSURE(sums.size() == targets_ && weights.size() == targets_, "node sums of another width");
  const Search s = search();
  double score = 0.0;
  for (std::size_t t = 0; t < targets_; ++t) {
    sums_[node * targets_ + t] = sums[t];
    weights_[node * targets_ + t] = weights[t];
    score += s.weighted_score(sums[t], weights[t]);
  }
  scores_[node] = score;
}

// A NaN gain fails the first comparison, and a limit of 0 means none. `leaf_count_` starts at 1
// and each accepted split adds one, since two leaves replace one: with `max_leaves` = 3 two splits
// are accepted and a third is refused.
bool Grow::accepts(const Entry& entry) const {
  const config::TrainingParams& params = config_.params;
  const float gain = entry.best.gain;
  return gain > 1e-6f && gain >= to_f32(params.gamma) && (params.max_depth == 0 || entry.depth != params.max_depth) &&
         (params.max_leaves == 0 || leaf_count_ != params.max_leaves);
}

std::vector<Entry> Grow::pop(std::vector<Entry>& open) {
  std::vector<Entry> batch;
  if (open.empty()) return batch;
  // An accepted entry joins the batch and counts as a leaf to be split; any
  // other becomes a leaf now.
  const auto admit = [&](Entry entry) {
    if (accepts(entry)) {
      ++leaf_count_;
      batch.push_back(std::move(entry));
    } else {
      make_leaf(entry);
    }
  };
  if (config_.params.grow_policy == config::GrowPolicy::Lossguide) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < open.size(); ++i) {
      const Entry& a = open[i];
      const Entry& b = open[pick];
      if (a.best.gain > b.best.gain || (a.best.gain == b.best.gain && a.order_key < b.order_key)) pick = i;
    }
    Entry entry = std::move(open[pick]);
    // The last entry fills the gap, which spares shifting the rest; the test avoids moving an
    // entry onto itself. The order of `open` may change freely, as the scan above looks at every
    // entry.
    if (pick + 1 != open.size()) open[pick] = std::move(open.back());
    open.pop_back();
    admit(std::move(entry));
    return batch;
  }
  // Descending keys put the next node at the back, where removing it is cheap. The loop below
  // stops at the first entry of another depth, and refused entries take no place in the batch.
  std::stable_sort(open.begin(), open.end(), [](const Entry& a, const Entry& b) { return a.order_key > b.order_key; });
  const std::size_t depth = open.back().depth;
  while (!open.empty() && open.back().depth == depth && batch.size() < kMaxBatch) {
    Entry entry = std::move(open.back());
    open.pop_back();
    admit(std::move(entry));
  }
  return batch;
}

Expanded Grow::apply(Entry entry) {
  const config::TrainingParams& params = config_.params;
  const Candidate& best = entry.best;
  LORVANE_ENSURE(best.left.size() == targets_ && best.right.size() == targets_, "candidate sums of another width");
  const std::size_t node = entry.node;
  Expanded expanded;
  // The children lie one level deeper: with `max_depth` = 1 the root's children fail 0 + 1 < 1 and
  // become leaves without a histogram. `leaf_count_` already includes every split of the batch,
  // because `pop` admits them all before the first `apply`.
  expanded.may_split = (params.max_depth == 0 || entry.depth + 1 < params.max_depth) &&
                       (params.max_leaves == 0 || leaf_count_ < params.max_leaves);

  // Used only before the `extend` below, which may reallocate the arrays it is made from.
  const Search s = search();
  const std::int8_t direction = config_.monotone_of(best.feature);
  std::vector<float> left_weights(targets_);
  std::vector<float> right_weights(targets_);
  double left_hess = 0.0;
  double right_hess = 0.0;
  for (std::size_t t = 0; t < targets_; ++t) {
    float wl = s.weight(node, t, best.left[t]);
    float wr = s.weight(node, t, best.right[t]);
    // Only a target whose weights run against the direction gets one merged weight for both sides;
    // the others keep theirs. The negated comparisons send NaN weights here as well.
    if (bounded_ && ((direction > 0 && !(wl <= wr)) || (direction < 0 && !(wr <= wl)))) {
      wl = wr = s.merged_weight(node, t, best.left[t], best.right[t]);
    }
    left_weights[t] = wl;
    right_weights[t] = wr;
    left_hess += best.left[t].hess;
    right_hess += best.right[t].hess;
  }

  const bool categorical = best.kind == Candidate::Kind::Categorical;
  // The listed categories go to the tree's left child: a candidate that lists
  // its right side has its sides swapped in the tree.
  const bool swapped = categorical && !best.listed_left;
  SplitSpec spec;
  SplitRule rule = SplitRule::Numeric(Threshold::MissingOnly());
  if (categorical) {
    // `missing_left` speaks of the candidate's sides and the spec of the tree's. If missing values
    // go to the candidate's left and the sides are swapped, true != true gives false: the tree's
    // right child, which is the candidate's left.
    spec = SplitSpec::categorical(best.feature, best.missing_left != swapped, best.categories);
    rule = SplitRule::Categorical(best.categories);
  } else if (best.kind == Candidate::Kind::Bin) {
    LORVANE_ENSURE(best.bin < index_.cuts.values.size(), "split bin beyond the cut values");
    spec = SplitSpec::numeric(best.feature, best.missing_left, index_.cuts.values[best.bin]);
    rule = SplitRule::Numeric(Threshold::Bin(best.bin));
  } else {
    spec = SplitSpec::numeric(best.feature, best.missing_left, kLowest);
  }
  const double tree_left_hess = swapped ? right_hess : left_hess;
  const double tree_right_hess = swapped ? left_hess : right_hess;
  const auto [tree_left, tree_right] =
      commit_split(tree_, static_cast<NodeId>(node), spec, 0.0f, to_f32(tree_left_hess), 0.0f,
                   to_f32(tree_right_hess));
  tree_.nodes[node].split_gain = best.gain;
  tree_.nodes[node].sum_hess = to_f32(left_hess + right_hess);
  expanded.left_node = static_cast<std::size_t>(swapped ? tree_right : tree_left);
  expanded.right_node = static_cast<std::size_t>(swapped ? tree_left : tree_right);

  // The two nodes added by `commit_split` need room in the arrays before `set_node` and the bounds
  // below index them.
  extend(tree_.num_nodes());
  set_node(expanded.left_node, best.left, left_weights);
  set_node(expanded.right_node, best.right, right_weights);
  if (bounded_) {
    for (std::size_t t = 0; t < targets_; ++t) {
      const float parent_lower = lower_[node * targets_ + t];
      const float parent_upper = upper_[node * targets_ + t];
      const float wl = left_weights[t];
      // Both sides are held to the midpoint: for an increasing feature with weights 1 and 3, the
      // left gets an upper bound of 2 and the right a lower bound of 2, so weights kept within
      // these bounds further down cannot reverse the order. Without a direction both sides inherit
      // the parent's bounds.
      const float mid = wl + (right_weights[t] - wl) * 0.5f;
      float left_lower = parent_lower, left_upper = parent_upper;
      float right_lower = parent_lower, right_upper = parent_upper;
      if (direction > 0) {
        left_upper = mid;
        right_lower = mid;
      } else if (direction < 0) {
        left_lower = mid;
        right_upper = mid;
      }
      lower_[expanded.left_node * targets_ + t] = left_lower;
      upper_[expanded.left_node * targets_ + t] = left_upper;
      lower_[expanded.right_node * targets_ + t] = right_lower;
      upper_[expanded.right_node * targets_ + t] = right_upper;
    }
  }

  // `rule` and `default_left` describe the tree's sides, so the parts come back in tree order and
  // are then swapped into candidate order, to match `left_node` and `right_node`.
  PartitionedRows parts = partition_rows(index_, std::move(entry.rows), rule, best.feature, spec.default_left);
  if (swapped) std::swap(parts.left, parts.right);
  expanded.left_rows = std::move(parts.left);
  expanded.right_rows = std::move(parts.right);
  // Moved last, since `best` refers into `entry`.
  expanded.entry = std::move(entry);
  return expanded;
}

std::pair<Entry, Entry> Grow::children(Expanded& expanded, const FeatureSet& left_features,
                                       const FeatureSet& right_features) const {
  Entry& parent = expanded.entry;
  const Candidate& best = parent.best;
  double left_hess = 0.0;
  double right_hess = 0.0;
  for (std::size_t t = 0; t < targets_; ++t) {
    left_hess += best.left[t].hess;
    right_hess += best.right[t].hess;
  }
  // The side with the smaller hessian sum is built from its rows, and the other is the parent
  // minus it, as each of the parent's rows went to one of the two. Sums of 10 and 30 build the
  // left; equal sums do too.
  const bool build_left = !(right_hess < left_hess);
  std::vector<GradStats> built =
      build_hist(index_, gradients_.split, targets_, build_left ? expanded.left_rows : expanded.right_rows);
  // The parent's buffer becomes the sibling's, so the parent has no histogram from here on.
  std::vector<GradStats> derived = std::move(parent.hist);
  LORVANE_ENSURE(derived.size() == built.size(), "sibling histograms of different sizes");
  for (std::size_t i = 0; i < derived.size(); ++i) derived[i] -= built[i];

  Entry left;
  Entry right;
  left.hist = build_left ? std::move(built) : std::move(derived);
  right.hist = build_left ? std::move(derived) : std::move(built);
  left.rows = std::move(expanded.left_rows);
  right.rows = std::move(expanded.right_rows);
  left.interaction = config_.next_allowed(parent.interaction ? &*parent.interaction : nullptr, best.feature);
  right.interaction = left.interaction;
  left.node = expanded.left_node;
  right.node = expanded.right_node;
  // The candidate's left side goes first even if it is the tree's right child: with left node 6
  // and right node 5 the keys are 5 and 6.
  left.order_key = std::min(expanded.left_node, expanded.right_node);
  right.order_key = std::max(expanded.left_node, expanded.right_node);
  left.depth = right.depth = parent.depth + 1;

  const Search s = search();
  auto evaluate = [&](Entry& child, const FeatureSet& features) {
    child.best = s.evaluate(child.node, child.hist, features.features(),
                            child.interaction ? &child.interaction->allowed : nullptr, child.rows.size());
  };
  const bool in_parallel =
      left.rows.size() + right.rows.size() >= kParallelSearchRows && parallel::max_threads() >= 2;
  parallel::both(in_parallel, [&] { evaluate(left, left_features); }, [&] { evaluate(right, right_features); });
  return {std::move(left), std::move(right)};
}

void Grow::write_leaf_vectors() {
  const std::size_t width = gradients_.leaf_width;
  for (const LeafRows& leaf : leaves_) {
    float* vector = tree_.leaf_vectors.data() + leaf.node * width;
    if (!gradients_.leaf) {
      // Without leaf pairs the split weights are the outputs. The copy is `width` long, which
      // stays inside the node's `targets_` weights because `MultiTreeBuilder::build` requires
      // equal widths in this case.
      std::copy_n(weights_.data() + leaf.node * targets_, width, vector);
      continue;
    }
    const std::span<const GradPair> pairs = *gradients_.leaf;
    std::vector<GradStats> sums(width);
    for (const std::uint32_t row : leaf.rows) {
      LORVANE_ENSURE((std::size_t{row} + 1) * width <= pairs.size(), "leaf row outside the leaf pairs");
      for (std::size_t j = 0; j < width; ++j) sums[j].add(pairs[row * width + j]);
    }
    const Search s = search();
    // The outputs are fitted anew from the leaf's rows; no node is passed, so the per-node bounds
    // play no part.
    for (std::size_t j = 0; j < width; ++j) vector[j] = s.unbounded_weight(sums[j]);
  }
}

std::pair<RegTree, std::vector<LeafRows>> Grow::build(std::span<const std::uint32_t> rows, ColumnSampler& sampler) {
  const std::span<const GradPair> split = gradients_.split;
  std::vector<GradStats> root(targets_);
  for (const std::uint32_t row : rows) {
    LORVANE_ENSURE((std::size_t{row} + 1) * targets_ <= split.size(), "row outside the split pairs");
    for (std::size_t t = 0; t < targets_; ++t) root[t].add(split[row * targets_ + t]);
  }
  float root_hess = 0.0f;
  for (const GradStats& sums : root) root_hess += to_f32(sums.hess);
  tree_.nodes[0].sum_hess = root_hess;
  tree_.size_leaf_vector = gradients_.leaf_width;
  tree_.leaf_vectors.assign(gradients_.leaf_width, 0.0f);
  extend(1);
  std::vector<float> root_weights(targets_);
  for (std::size_t t = 0; t < targets_; ++t) root_weights[t] = search().weight(0, t, root[t]);
  set_node(0, root, root_weights);

  Entry root_entry;
  root_entry.rows.assign(rows.begin(), rows.end());
  root_entry.hist = build_hist(index_, split, targets_, rows);
  const FeatureSet features = sampler.sample(0);
  root_entry.best = search().evaluate(0, root_entry.hist, features.features(), nullptr, rows.size());
  std::vector<Entry> open;
  open.push_back(std::move(root_entry));

  for (;;) {
    std::vector<Entry> batch = pop(open);
    if (batch.empty()) break;
    std::vector<Expanded> expanded;
    expanded.reserve(batch.size());
    for (Entry& entry : batch) expanded.push_back(apply(std::move(entry)));

    std::vector<std::size_t> splittable;
    std::vector<std::pair<FeatureSet, FeatureSet>> feature_sets;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      Expanded& record = expanded[i];
      if (!record.may_split) {
        leaves_.push_back(LeafRows{std::move(record.left_rows), record.left_node});
        leaves_.push_back(LeafRows{std::move(record.right_rows), record.right_node});
        continue;
      }
      // Sampled here, left before right and in batch order, so that the draws do not depend on how
      // the parallel loop below is scheduled.
      FeatureSet left = sampler.sample(record.entry.depth + 1);
      FeatureSet right = sampler.sample(record.entry.depth + 1);
      feature_sets.emplace_back(std::move(left), std::move(right));
      splittable.push_back(i);
    }
    std::vector<std::optional<std::pair<Entry, Entry>>> results(splittable.size());
    const bool in_parallel = splittable.size() >= 2 && parallel::max_threads() >= 2;
    parallel::for_each_index_to_first_failure(splittable.size(), 1, in_parallel, [&](std::size_t k) {
      // Each task fills its own slot, so the children join `open` in batch order whichever thread
      // finishes first.
      results[k] = children(expanded[splittable[k]], feature_sets[k].first, feature_sets[k].second);
    }).rethrow();
    for (auto& result : results) {
      for (Entry* child : {&result->first, &result->second}) {
        // A child without a useful gain becomes a leaf right away. `gamma` and the leaf limit are
        // tested later, by `accepts`, when the node is popped.
        if (child->best.gain > 1e-6f) {
          open.push_back(std::move(*child));
        } else {
          make_leaf(*child);
        }
      }
    }
  }
  for (Entry& entry : open) make_leaf(entry);
  std::stable_sort(leaves_.begin(), leaves_.end(), [](const LeafRows& a, const LeafRows& b) { return a.node < b.node; });
  write_leaf_vectors();
  return {std::move(tree_), std::move(leaves_)};
}

// Adds the `width` pairs of a row to the bin of each cell stored for it. `ids` numbers the bins
// across all features, and the entries of one bin lie together: with `width` = 3, bin 5 covers
// entries 15 to 17.
template <class Id>
void add_rows_by_row(const data::GHistIndex& index, const std::vector<Id>& ids, std::span<const GradPair> pairs,
                     std::size_t width, std::span<const std::uint32_t> rows, std::vector<GradStats>& hist) {
  for (const std::uint32_t row : rows) {
    LORVANE_ENSURE(row < index.n_rows && (std::size_t{row} + 1) * width <= pairs.size(),
                   "row outside the gradients or the index");
    const GradPair* cells = pairs.data() + std::size_t{row} * width;
    for (std::uint64_t k = index.row_ptr[row]; k < index.row_ptr[row + 1]; ++k) {
      const std::size_t bin = ids[k];
      LORVANE_ENSURE((bin + 1) * width <= hist.size(), "bin outside the histogram");
      GradStats* target = hist.data() + bin * width;
      for (std::size_t t = 0; t < width; ++t) target[t].add(cells[t]);
    }
  }
}

}  // namespace

std::vector<GradStats> build_hist(const data::GHistIndex& index, std::span<const GradPair> pairs, std::size_t width,
                                  std::span<const std::uint32_t> rows) {
  std::vector<GradStats> hist(index.cuts.total_bins() * width);
  std::size_t cells = 0;
  // A product that overflows is certainly past the threshold, so it counts as large.
  const bool large = __builtin_mul_overflow(rows.size(), index.n_features, &cells) || cells >= kParallelHistCells;
  if (large && hist::has_dense_columns(index) && parallel::max_threads() >= 2) {
    const std::vector<hist::FeatureSlice<GradStats>> slices =
        hist::feature_slices(index, std::span<GradStats>(hist), width);
    index.feature_major->bins.visit([&](const auto& ids) {
      // Each task owns one feature's slice, so no two threads write to the same bin and no lock is
      // needed. A bin receives its rows in the order of `rows`, as on the row path, which keeps
      // the rounding independent of the path taken.
      parallel::for_each_index(index.n_features, 1, true, [&](std::size_t feature) {
        const hist::FeatureSlice<GradStats>& slice = slices[feature];
        const auto* column = ids.data() + feature * index.n_rows;
        for (const std::uint32_t row : rows) {
          LORVANE_ENSURE(row < index.n_rows && (std::size_t{row} + 1) * width <= pairs.size(),
                         "row outside the gradients or the index");
          // The column numbers bins across all features, while the slice starts at the feature's
          // own first bin: id 130 with `first_bin` = 128 is local bin 2.
          const std::size_t local = static_cast<std::size_t>(column[row]) - slice.first_bin;
          LORVANE_ENSURE((local + 1) * width <= slice.bins.size(), "bin outside the histogram");
          GradStats* target = slice.bins.data() + local * width;
          const GradPair* cells_of_row = pairs.data() + std::size_t{row} * width;
          for (std::size_t t = 0; t < width; ++t) target[t].add(cells_of_row[t]);
        }
      });
    });
    return hist;
  }
  index.bins.visit([&](const auto& ids) { add_rows_by_row(index, ids, pairs, width, rows, hist); });
  return hist;
}

std::pair<RegTree, std::vector<LeafRows>> MultiTreeBuilder::build(const data::GHistIndex& index,
                                                                  const MultiGradients& gradients,
                                                                  std::span<const std::uint32_t> rows,
                                                                  ColumnSampler& sampler) const {
  LORVANE_ENSURE(gradients.split_width >= 1 && gradients.leaf_width >= 2, "vector leaves need two outputs or more");
  LORVANE_ENSURE(gradients.leaf.has_value() || gradients.leaf_width == gradients.split_width,
                 "leaf width differs from the split width without leaf pairs");
  Grow grow(config_, index, gradients);
  return grow.build(rows, sampler);
}

}  // namespace lorvane::tree::builder::multi
