/*
 * Stores a `BoostedModel` as named sections and rebuilds it from them. On the way out `sections`
 * flattens all trees into one array per node field, plus per-tree counts that say where each tree
 * ends. On the way in `read_frame` parses one raw frame, and `read_trees` cuts the arrays apart
 * again in the same tree order, so writer and reader must change together. `read` unpacks its
 * input first and returns the model without structural validation, while `read_models` takes a run
 * of raw frames and validates each model. Format errors are thrown, so no partly read model
 * reaches a caller.
 */
#include "model/native.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "model/objective_sections.h"
#include "text.h"

namespace lorvane::model::native {

// Together with the objective sections these are the names `is_known_section` accepts. A section
// added to the writer needs an entry here, and the array bound must grow with it.
const std::string_view kNativeSections[46] = {
    "model.objective",
    "model.writer",
    "model.base_score",
    "model.num_class",
    "model.n_outputs",
    "model.n_targets",
    "model.n_features",
    "model.best_iteration",
    "model.tree_weights",
    "model.num_parallel_tree",
    "shrinkage.factors",
    "shrinkage.base_score",
    "gblinear.weights",
    "gblinear.bias",
    "tree.node_count",
    "node.split_feature",
    "node.split_cond",
    "node.left",
    "node.right",
    "node.leaf_value",
    "node.sum_hess",
    "node.split_gain",
    "node.cat_begin",
    "node.cat_end",
    "node.flags",
    "tree.category_count",
    "tree.categories",
    "tree.size_leaf_vector",
    "tree.leaf_vectors",
    "tree.has_linear",
    "leaf_linear.offsets",
    "leaf_linear.intercepts",
    "leaf_linear.features",
    "leaf_linear.coeffs",
    "boulevard.dropout",
    "boulevard.learning_rate",
    "boulevard.subsample",
    "boulevard.reg_lambda",
    "boulevard.truncation",
    "boulevard.seed",
    "boulevard.intercept_from_labels",
    "ebm.term_sizes",
    "ebm.term_features",
    "ebm.tree_terms",
    "ebm.term_means",
    "ebm.boulevard",
};

namespace {

constexpr std::uint32_t kLegacyMagic = magic_of('Z', 'R', 'Q', '\0');
constexpr std::string_view kLegacyMessage =
    "a native model from lorvane 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
    "`save_xgboost_json` and load that)";
constexpr std::string_view kTooLarge = "model is too large for the native format";

// Bits of a `node.flags` byte, shared by writer and reader: a categorical split that defaults left
// is stored as 3. Their values are part of the stored format.
constexpr std::uint8_t kDefaultLeft = 1;
constexpr std::uint8_t kCategorical = 2;

// The optional records' sections after their leading one, in table order.
constexpr std::string_view kBoulevardFollowers[] = {
    "boulevard.learning_rate", "boulevard.subsample", "boulevard.reg_lambda",          "boulevard.truncation",
    "boulevard.seed",          "boulevard.intercept_from_labels",
};
// A record counts as present when its leading section is. These names let the reader refuse
// leftovers of a record whose leading section is gone, instead of silently dropping them.
constexpr std::string_view kEbmFollowers[] = {"ebm.term_features", "ebm.tree_terms", "ebm.term_means",
                                              "ebm.boulevard"};

LorvaneError wrong_length(std::string_view name) {
  return format_error(format("section `{}` has the wrong length", name));
}

// Builds one array over all nodes of all trees, in tree order.
template <class T, class Field>
std::vector<T> node_column(const std::vector<tree::RegTree>& trees, std::size_t total, Field field) {
  // `total` only sizes the reservation. The shared order is what lets one index name the same node
  // in every column: after a first tree of 3 nodes, node 1 of the second tree sits at 3 + 1 = 4.
  std::vector<T> column;
  column.reserve(total);
  for (const tree::RegTree& tree : trees) {
    for (const tree::Node& node : tree.nodes) column.push_back(field(node));
  }
  return column;
}

// A model from one raw frame (not compressed).
BoostedModel read_frame(ByteView frame) {
  // Tested before the container is parsed, so that an old model gets the message with the export
  // route and not a general format error. The size test comes first because the load reads four
  // bytes.
  if (frame.size() >= 4 && le::load<std::uint32_t>(frame.data()) == kLegacyMagic) {
    throw format_error(std::string(kLegacyMessage));
  }
  const ByteView table = section_table(frame, kNativeModelContainer, kKind);
  const Sections sections = Sections::parse(table, is_known_section);
  // The sections must fill the frame exactly; bytes left over are refused, not ignored.
  if (!sections.rest().empty()) {
    throw format_error(format("{} unexpected bytes after the last section", sections.rest().size()));
  }

  const std::string objective_name(sections.str("model.objective"));
  // The objective is settled before the model exists, because `BoostedModel` is constructed from
  // one. The objective's defaults are handed in as the starting parameters.
  const StoredObjectiveParams params =
      read_objective_params(sections, StoredObjectiveParams::defaults_for(objective_name));
  const std::uint64_t num_class = sections.u64("model.num_class");
  BoostedModel model(ModelObjective::from_stored(objective_name, params, num_class));

  // Either section alone marks the model as linear, and both are then read, so a lone one cannot
  // pass unnoticed as a tree model.
  if (sections.has("gblinear.weights") || sections.has("gblinear.bias")) {
    LinearModel linear;
    linear.weights = sections.array<float>("gblinear.weights");
    linear.bias = sections.array<float>("gblinear.bias");
    model.linear = std::move(linear);
  }
  model.set_trees(read_trees(sections));
  model.base_score = sections.array<float>("model.base_score");
  model.n_outputs = sections.usize("model.n_outputs");
  model.n_targets = sections.usize("model.n_targets");
  model.n_features = sections.usize("model.n_features");
  // Absence means that there is no best iteration. No number could say so, as 0 is the first
  // iteration.
  if (sections.has("model.best_iteration")) model.best_iteration = sections.usize("model.best_iteration");
  model.tree_weights = TreeWeights::from_list(sections.array<float>("model.tree_weights"));
  model.num_parallel_tree = sections.usize("model.num_parallel_tree");
  model.boulevard = read_boulevard(sections);
  model.ebm = read_ebm(sections);
  model.shrinkage = read_shrinkage(sections);
  model.max_delta_step = params.max_delta_step;
  model.num_class = static_cast<std::size_t>(num_class);
  return model;
}

}  // namespace

bool is_known_section(std::string_view name) {
  return std::find(std::begin(kNativeSections), std::end(kNativeSections), name) != std::end(kNativeSections) ||
         is_objective_section(name);
}

// ---------------------------------------------------------------------------
// Writing

Writer sections(const BoostedModel& model) {
  // Counts are stored as 32-bit values, so totals of 2^32 or more are refused before anything is
  // written. Bounding the sums bounds each tree's own count too; `size_leaf_vector` is not summed
  // and is tested tree by tree.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  const std::vector<tree::RegTree>& trees = model.trees();
  std::uint64_t total_nodes = 0;
  std::uint64_t total_categories = 0;
  for (const tree::RegTree& tree : trees) {
    total_nodes += tree.nodes.size();
    total_categories += tree.categories.size();
    if (tree.size_leaf_vector >= kLimit) throw format_error(std::string(kTooLarge));
  }
  if (trees.size() >= kLimit || total_nodes >= kLimit || total_categories >= kLimit) {
    throw format_error(std::string(kTooLarge));
  }
  // Below 2^32 after the check above, so the cast loses nothing even where `std::size_t` has 32
  // bits.
  const auto n_nodes = static_cast<std::size_t>(total_nodes);

  Writer writer;
  writer.string("model.objective", model.objective.name());
  // `read_frame` does not read this section; it has no effect on the rebuilt model.
  writer.string("model.writer", kWriterText, kOptionalSection);
  writer.array("model.base_score", std::span<const float>(model.base_score));
  writer.scalar_u64("model.num_class", model.num_class);
  writer.scalar_u64("model.n_outputs", model.n_outputs);
  writer.scalar_u64("model.n_targets", model.n_targets);
  writer.scalar_u64("model.n_features", model.n_features);
  if (model.best_iteration) writer.scalar_u64("model.best_iteration", *model.best_iteration);
  writer.array("model.tree_weights", model.tree_weights.list());
  writer.scalar_u64("model.num_parallel_tree", model.num_parallel_tree);
  // The linear and shrinkage sections appear only with their records, since the reader takes their
  // presence as the sign that a record exists.
  if (model.linear) {
    writer.array("gblinear.weights", std::span<const float>(model.linear->weights));
    writer.array("gblinear.bias", std::span<const float>(model.linear->bias));
  }
  if (model.shrinkage) {
    writer.array("shrinkage.factors", std::span<const double>(model.shrinkage->factors));
    writer.array("shrinkage.base_score", std::span<const float>(model.shrinkage->base_score));
  }
  write_objective_params(writer, StoredObjectiveParams::of(model.objective, model.max_delta_step));

  if (model.boulevard) {
    const inference::BoulevardInfo& record = *model.boulevard;
    writer.scalar_f64("boulevard.dropout", record.dropout, kOptionalSection);
    writer.scalar_f64("boulevard.learning_rate", record.learning_rate, kOptionalSection);
    writer.scalar_f64("boulevard.subsample", record.subsample, kOptionalSection);
    writer.scalar_f64("boulevard.reg_lambda", record.reg_lambda, kOptionalSection);
    // An absent truncation is stored as 0.0, and `read_boulevard` turns 0.0 back into an absent
    // one. The section is therefore written in both cases.
    writer.scalar_f64("boulevard.truncation", record.truncation.value_or(0.0), kOptionalSection);
    writer.scalar_u64("boulevard.seed", record.seed, kOptionalSection);
    writer.scalar_u64("boulevard.intercept_from_labels", record.intercept_from_labels ? 1 : 0, kOptionalSection);
  }
  if (model.ebm) {
    const ebm::EbmInfo& record = *model.ebm;
    // Terms of different lengths become a list of sizes and one flat list of features: terms {0}
    // and {2, 5} give sizes 1, 2 and features 0, 2, 5. `read_ebm` undoes this by walking the
    // sizes.
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> features;
    sizes.reserve(record.terms.size());
    for (const auto& term : record.terms) {
      sizes.push_back(static_cast<std::uint32_t>(term.size()));
      features.insert(features.end(), term.begin(), term.end());
    }
    writer.array("ebm.term_sizes", std::span<const std::uint32_t>(sizes), kOptionalSection);
    writer.array("ebm.term_features", std::span<const std::uint32_t>(features), kOptionalSection);
    writer.array("ebm.tree_terms", std::span<const std::uint32_t>(record.tree_terms), kOptionalSection);
    writer.array("ebm.term_means", std::span<const double>(record.term_means), kOptionalSection);
    if (record.boulevard) {
      // The three values have no names in the file. Their order here must match the positions
      // `read_ebm` uses to fill `EbmBoulevard`.
      const double values[3] = {record.boulevard->learning_rate, record.boulevard->subsample,
                                record.boulevard->reg_lambda};
      writer.array("ebm.boulevard", std::span<const double>(values), kOptionalSection);
    }
  }

  // The node counts are the key to all `node.*` columns, which carry no tree boundaries
  // themselves. Counts 3 and 5 mean that entries 0..3 belong to the first tree and 3..8 to the
  // second.
  writer.array_u32_of("tree.node_count", trees.size(), [&](std::size_t t) { return trees[t].nodes.size(); });
  using tree::Node;
  writer.array("node.split_feature",
               node_column<std::uint32_t>(trees, n_nodes, [](const Node& n) { return n.split_feature; }));
  writer.array("node.split_cond", node_column<float>(trees, n_nodes, [](const Node& n) { return n.split_cond; }));
  writer.array("node.left", node_column<std::int32_t>(trees, n_nodes, [](const Node& n) { return n.left; }));
  writer.array("node.right", node_column<std::int32_t>(trees, n_nodes, [](const Node& n) { return n.right; }));
  writer.array("node.leaf_value", node_column<float>(trees, n_nodes, [](const Node& n) { return n.leaf_value; }));
  writer.array("node.sum_hess", node_column<float>(trees, n_nodes, [](const Node& n) { return n.sum_hess; }));
  writer.array("node.split_gain", node_column<float>(trees, n_nodes, [](const Node& n) { return n.split_gain; }));
  // Written as they stand in the node, not shifted by the categories of earlier trees. That works
  // because the reader gives each tree its own slice of `tree.categories` again.
  writer.array("node.cat_begin",
               node_column<std::uint32_t>(trees, n_nodes, [](const Node& n) { return n.cat_begin; }));
  writer.array("node.cat_end", node_column<std::uint32_t>(trees, n_nodes, [](const Node& n) { return n.cat_end; }));
  writer.push("node.flags", kRequiredSection, node_column<std::uint8_t>(trees, n_nodes, [](const Node& n) {
                return static_cast<std::uint8_t>((n.default_left ? kDefaultLeft : 0) |
                                                 (n.is_categorical ? kCategorical : 0));
              }));

  // Tells the reader how many entries of the joined `tree.categories` belong to each tree.
  writer.array_u32_of("tree.category_count", trees.size(),
                      [&](std::size_t t) { return trees[t].categories.size(); });
  std::vector<std::uint32_t> categories;
  categories.reserve(static_cast<std::size_t>(total_categories));
  std::vector<float> leaf_vectors;
  Bytes has_linear;
  has_linear.reserve(trees.size());
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;
  // One pass appends the variable-length parts of each tree, so all joined arrays share the tree
  // order that the cursors in `read_trees` follow.
  for (const tree::RegTree& tree : trees) {
    categories.insert(categories.end(), tree.categories.begin(), tree.categories.end());
    leaf_vectors.insert(leaf_vectors.end(), tree.leaf_vectors.begin(), tree.leaf_vectors.end());
    has_linear.push_back(tree.linear ? 1 : 0);
    // A tree without linear leaves adds nothing to these four arrays; its 0 in `has_linear` tells
    // the reader to take nothing for it. Offsets are copied unshifted, so they count from the
    // tree's own first term.
    if (tree.linear) {
      offsets.insert(offsets.end(), tree.linear->offsets.begin(), tree.linear->offsets.end());
      intercepts.insert(intercepts.end(), tree.linear->intercepts.begin(), tree.linear->intercepts.end());
      features.insert(features.end(), tree.linear->features.begin(), tree.linear->features.end());
      coeffs.insert(coeffs.end(), tree.linear->coeffs.begin(), tree.linear->coeffs.end());
    }
  }
  writer.array("tree.categories", std::span<const std::uint32_t>(categories));
  writer.array_u32_of("tree.size_leaf_vector", trees.size(), [&](std::size_t t) { return trees[t].size_leaf_vector; });
  writer.array("tree.leaf_vectors", std::span<const float>(leaf_vectors));
  writer.push("tree.has_linear", kRequiredSection, std::move(has_linear));
  // Written even when no tree has linear leaves, because `read_trees` asks for these sections
  // without testing for their presence.
  writer.array("leaf_linear.offsets", std::span<const std::uint32_t>(offsets));
  writer.array("leaf_linear.intercepts", std::span<const double>(intercepts));
  writer.array("leaf_linear.features", std::span<const std::uint32_t>(features));
  writer.array("leaf_linear.coeffs", std::span<const double>(coeffs));
  return writer;
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
std::vector<T> Cursor<T>::take(std::uint64_t count) {
  // The count is compared with what remains, in 64 bits and before any narrowing, so neither a
  // huge count nor position + count can wrap. With 10 values and position 7, `take(3)` succeeds
  // and ends at 10, while `take(4)` throws and leaves the position alone. A count of 0 gives an
  // empty vector.
  const std::size_t left = values_.size() - position_;
  if (count > left) throw wrong_length(name_);
  const auto begin = values_.begin() + static_cast<std::ptrdiff_t>(position_);
  std::vector<T> out(begin, begin + static_cast<std::ptrdiff_t>(count));
  position_ += static_cast<std::size_t>(count);
  return out;
}

// `take` is defined in this source file, so other source files can link against it only for the
// element types listed here. A cursor over another type needs its own line.
template class Cursor<std::uint32_t>;
template class Cursor<float>;
template class Cursor<double>;

// Rebuilds the trees in three stages: read the per-tree counts and fixed-length columns, check the
// flag bytes, then walk the trees once while cutting each one's share from the columns and
// cursors. Child indices, features and category ranges are copied unchecked; judging them is left
// to `validate_structure`.
std::vector<tree::RegTree> read_trees(const Sections& sections) {
  const std::vector<std::uint32_t> node_count = sections.array<std::uint32_t>("tree.node_count");
  const std::size_t n_trees = node_count.size();
  std::size_t n_nodes = 0;
  for (const std::uint32_t count : node_count) {
    // Tested before each addition. A wrapped sum would be a small `n_nodes`, and columns of that
    // small length would then be indexed with the real, larger counts.
    if (n_nodes > std::numeric_limits<std::size_t>::max() - count) throw format_error("section lengths overflow");
    n_nodes += count;
  }

  // The loop below reads all node columns at one index without a bounds test, so it depends on
  // each holding exactly `n_nodes` values. The per-tree arrays further down stand in the same
  // relation to `n_trees`.
  const auto split_feature = sections.array_exact<std::uint32_t>("node.split_feature", n_nodes);
  const auto split_cond = sections.array_exact<float>("node.split_cond", n_nodes);
  const auto left = sections.array_exact<std::int32_t>("node.left", n_nodes);
  const auto right = sections.array_exact<std::int32_t>("node.right", n_nodes);
  const auto leaf_value = sections.array_exact<float>("node.leaf_value", n_nodes);
  const auto sum_hess = sections.array_exact<float>("node.sum_hess", n_nodes);
  const auto split_gain = sections.array_exact<float>("node.split_gain", n_nodes);
  const auto cat_begin = sections.array_exact<std::uint32_t>("node.cat_begin", n_nodes);
  const auto cat_end = sections.array_exact<std::uint32_t>("node.cat_end", n_nodes);
  const ByteView flags = sections.bytes_exact("node.flags", n_nodes);

  const auto category_count = sections.array_exact<std::uint32_t>("tree.category_count", n_trees);
  const auto size_leaf_vector = sections.array_exact<std::uint32_t>("tree.size_leaf_vector", n_trees);
  const ByteView has_linear = sections.bytes_exact("tree.has_linear", n_trees);

  for (const std::uint8_t flag : flags) {
    // Clears the two known bits and keeps the rest of the byte: flag 0x05 leaves 0x04, which is
    // refused and printed as two hex digits. Without this, bits with no meaning here would be lost
    // silently.
    const unsigned undefined = flag & ~unsigned{kDefaultLeft | kCategorical} & 0xFFU;
    if (undefined != 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      throw format_error(format("`node.flags` holds undefined bits 0x{}{}", kHex[undefined >> 4], kHex[undefined & 0xF]));
    }
  }
  // The lengths of these arrays follow from per-tree data, not from one count, so they are
  // consumed piece by piece and checked for leftovers at the end.
  Cursor<std::uint32_t> categories("tree.categories", sections.array<std::uint32_t>("tree.categories"));
  Cursor<float> leaf_vectors("tree.leaf_vectors", sections.array<float>("tree.leaf_vectors"));
  // With other values refused here, the `== 1` test in the loop really separates only 1 from 0.
  for (const std::uint8_t flag : has_linear) {
    if (flag >= 2) throw format_error(format("`tree.has_linear` holds {}, not 0 or 1", static_cast<unsigned>(flag)));
  }
  Cursor<std::uint32_t> offsets("leaf_linear.offsets", sections.array<std::uint32_t>("leaf_linear.offsets"));
  Cursor<double> intercepts("leaf_linear.intercepts", sections.array<double>("leaf_linear.intercepts"));
  Cursor<std::uint32_t> features("leaf_linear.features", sections.array<std::uint32_t>("leaf_linear.features"));
  Cursor<double> coeffs("leaf_linear.coeffs", sections.array<double>("leaf_linear.coeffs"));

  std::vector<tree::RegTree> trees;
  // `n_trees` is the length of an array already read, not a number stored in the input, so the
  // reservation is in proportion to data that is present.
  trees.reserve(n_trees);
  std::size_t next_node = 0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::size_t n = node_count[t];
    std::vector<tree::Node> nodes(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Position in the joined columns: with node counts 3 and 5, node 2 of the second tree is
      // entry 3 + 2 = 5.
      const std::size_t i = next_node + k;
      tree::Node& node = nodes[k];
      node.split_feature = split_feature[i];
      node.split_cond = split_cond[i];
      node.default_left = (flags[i] & kDefaultLeft) != 0;
      node.left = left[i];
      node.right = right[i];
      node.leaf_value = leaf_value[i];
      node.sum_hess = sum_hess[i];
      node.split_gain = split_gain[i];
      node.is_categorical = (flags[i] & kCategorical) != 0;
      node.cat_begin = cat_begin[i];
      node.cat_end = cat_end[i];
    }
    next_node += n;
    tree::RegTree& tree = trees.emplace_back();
    tree.nodes = std::move(nodes);
    if (has_linear[t] == 1) {
      tree::LinearLeaves linear;
      // One offset more than nodes, so the list is never empty and `back()` below is valid. The
      // sum is formed in 64 bits so that the largest 32-bit count cannot wrap to 0.
      linear.offsets = offsets.take(std::uint64_t{n} + 1);
      linear.intercepts = intercepts.take(n);
      // The last offset is the tree's number of linear terms. For 3 nodes with offsets 0, 0, 2, 5,
      // five features and five coefficients are taken. The order of the earlier offsets is not
      // examined here.
      const std::uint32_t terms = linear.offsets.back();
      linear.features = features.take(terms);
      linear.coeffs = coeffs.take(terms);
      tree.linear = std::move(linear);
    }
    tree.categories = categories.take(category_count[t]);
    // Leaf vectors are stored for each node, internal ones included: 5 nodes with vectors of 3
    // take 15 values, and a size of 0 takes none. Two 32-bit factors cannot overflow the 64-bit
    // product.
    tree.leaf_vectors = leaf_vectors.take(std::uint64_t{n} * size_leaf_vector[t]);
    tree.size_leaf_vector = size_leaf_vector[t];
  }
  // Too few values already failed in `take`; these tests catch too many. Leftovers mean that the
  // counts and the data disagree, so the trees may have been cut at the wrong places.
  if (!categories.used_up()) throw wrong_length(categories.name());
  if (!leaf_vectors.used_up()) throw wrong_length(leaf_vectors.name());
  if (!offsets.used_up()) throw wrong_length(offsets.name());
  if (!intercepts.used_up()) throw wrong_length(intercepts.name());
  if (!features.used_up()) throw wrong_length(features.name());
  if (!coeffs.used_up()) throw wrong_length(coeffs.name());
  return trees;
}

std::optional<inference::BoulevardInfo> read_boulevard(const Sections& sections) {
  // Absence of the leading section means no record, but only if none of its followers is there
  // either.
  if (!sections.has("boulevard.dropout")) {
    for (const std::string_view name : kBoulevardFollowers) {
      if (sections.has(name)) throw format_error(format("`{}` without `boulevard.dropout`", name));
    }
    return std::nullopt;
  }
  // Read as a full integer and limited to 0 or 1, so that another value is an error and not taken
  // for true.
  const std::uint64_t from_labels = sections.u64("boulevard.intercept_from_labels");
  if (from_labels > 1) {
    throw format_error(format("`boulevard.intercept_from_labels` must be 0 or 1, got {}", from_labels));
  }
  inference::BoulevardInfo record;
  record.dropout = sections.f64("boulevard.dropout");
  record.learning_rate = sections.f64("boulevard.learning_rate");
  record.subsample = sections.f64("boulevard.subsample");
  record.reg_lambda = sections.f64("boulevard.reg_lambda");
  const double truncation = sections.f64("boulevard.truncation");
  if (truncation != 0.0) record.truncation = truncation;  // NaN compares unequal: kept
  record.seed = sections.u64("boulevard.seed");
  record.intercept_from_labels = from_labels == 1;
  return record;
}

// Rebuilds the term lists from sizes and flat features. `ebm.boulevard` is optional within the
// record; how `tree_terms` and `term_means` fit the trees and terms is not checked here.
std::optional<ebm::EbmInfo> read_ebm(const Sections& sections) {
  if (!sections.has("ebm.term_sizes")) {
    for (const std::string_view name : kEbmFollowers) {
      if (sections.has(name)) throw format_error(format("`{}` without `ebm.term_sizes`", name));
    }
    return std::nullopt;
  }
  const auto sizes = sections.array<std::uint32_t>("ebm.term_sizes");
  const auto features = sections.array<std::uint32_t>("ebm.term_features");
  std::uint64_t total = 0;
  for (const std::uint32_t size : sizes) total += size;  // at most 2^30 sizes of < 2^32: no overflow
  // The sizes must use up the features exactly, which is what keeps the slices below inside the
  // array. Sizes 1 and 2 need three features; two or four are refused.
  if (total != features.size()) throw wrong_length("ebm.term_features");

  ebm::EbmInfo record;
  record.terms.reserve(sizes.size());
  std::size_t next = 0;
  for (const std::uint32_t size : sizes) {
    const auto begin = features.begin() + static_cast<std::ptrdiff_t>(next);
    // A size of 0 yields an empty term and leaves `next` where it is.
    record.terms.emplace_back(begin, begin + size);
    next += size;
  }
  if (sections.has("ebm.boulevard")) {
    const auto values = sections.array_exact<double>("ebm.boulevard", 3);
    record.boulevard = ebm::EbmBoulevard{values[0], values[1], values[2]};
  }
  record.tree_terms = sections.array<std::uint32_t>("ebm.tree_terms");
  record.term_means = sections.array<double>("ebm.term_means");
  return record;
}

std::optional<Shrinkage> read_shrinkage(const Sections& sections) {
  // One of the two sections is enough to ask for the record, and then both are read; only when
  // both are missing is there none.
  if (!sections.has("shrinkage.factors") && !sections.has("shrinkage.base_score")) return std::nullopt;
  Shrinkage record;
  record.factors = sections.array<double>("shrinkage.factors");
  record.base_score = sections.array<float>("shrinkage.base_score");
  return record;
}

BoostedModel read(ByteView bytes) {
  // Held in a local because `read_frame` parses through a view of its bytes, which must last until
  // the model is built.
  const Unpacked frame = unpack(bytes);
  return read_frame(frame.bytes());
}

// ---------------------------------------------------------------------------
// Packed model lists

PackedModels write_models(std::span<const BoostedModel> models) {
  PackedModels packed;
  packed.lengths.reserve(models.size());
  for (const BoostedModel& model : models) {
    const std::size_t begin = packed.blob.size();
    kNativeModelContainer.frame_into(sections(model), packed.blob);
    packed.lengths.push_back(packed.blob.size() - begin);
  }
  return packed;
}

// The counterpart of `write_models`: each length cuts the next frame from the blob. The two
// section names serve only the error messages, so that they point at the caller's sections. One
// bad frame fails the whole list.
std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, ByteView blob,
                                      std::string_view lengths_section, std::string_view blob_section) {
  std::vector<BoostedModel> models;
  // A forged list of lengths must not size the reservation: every frame takes
  // at least 17 bytes of the blob.
  models.reserve(std::min<std::size_t>(lengths.size(), blob.size() / 17));
  std::size_t position = 0;
  for (const std::uint64_t length : lengths) {
    // `position` never passes the blob's size, so the subtraction cannot wrap, and the 64-bit
    // comparison comes before the cast. In a blob of 200 bytes, lengths 120 and 90 fail at the
    // second, as only 80 bytes remain.
    if (length > blob.size() - position) throw format_error(format("section `{}` is out of range", lengths_section));
    const ByteView frame = blob.subspan(position, static_cast<std::size_t>(length));
    // Packed frames are never compressed; decompressing here would bypass the
    // expansion cap of the outer container.
    if (starts_with_zstd_magic(frame)) {
      throw format_error(format("section `{}` holds a compressed model frame; packed models are stored raw",
                                blob_section));
    }
    BoostedModel model = read_frame(frame);
    // Each model is validated before it joins the list, so a returned list holds only models that
    // passed.
    model.validate_structure();
    models.push_back(std::move(model));
    position += static_cast<std::size_t>(length);
  }
  // The lengths must cover the blob to its last byte; with no lengths, only an empty blob is
  // accepted.
  if (position != blob.size()) throw format_error(format("section `{}` has bytes past its models", blob_section));
  return models;
}

}  // namespace lorvane::model::native
