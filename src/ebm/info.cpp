/*
 * Checks an EBM record against its model, derives the stages of a Boulevard EBM, and converts the
 * record from and to JSON. Reading only fills the fields, so a record just read may still
 * contradict its model until `validate` has run. `validate` goes from the model's form to the
 * record's sizes, then to the terms and each split, and ends with the Boulevard rules, where it
 * relies on `stages` to refuse a bad tree order.
 */
#include "ebm/info.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "model/objective.h"
#include "text.h"

namespace lorvane::ebm {

LorvaneError invalid_record(const std::string& message) {
  return LorvaneError::model_format(format("invalid EBM record: {}", message));
}

// Walks the trees once with a cursor: the main stage takes the longest run of trees on main terms,
// the pair stage the run after it. With terms {0}, {1}, {0, 1} and tree terms 0, 1, 0, 1, 2, the
// main stage has trees [0, 4) and 2 cycles, the pair stage trees [4, 5) and 1 cycle.
std::vector<EbmStage> EbmInfo::stages() const {
  const std::size_t n_terms = terms.size();
  const std::size_t n_trees = tree_terms.size();
  std::size_t n_main = 0;
  while (n_main < n_terms && terms[n_main].size() == 1) ++n_main;
  for (std::size_t t = n_main; t < n_terms; ++t) {
    if (terms[t].size() == 1) throw invalid_record("a Boulevard EBM lists its main terms before its pairs");
  }

  const model::IndexRange candidates[] = {{0, n_main}, {n_main, n_terms}};
  std::vector<EbmStage> out;
  std::size_t cursor = 0;
  for (std::size_t index = 0; index < 2; ++index) {
    const model::IndexRange range = candidates[index];
    // A kind without terms yields no stage, which also keeps m above zero for the divisions below.
    // A kind with terms but no trees does yield one, with 0 cycles.
    if (range.empty()) continue;
    const std::size_t m = range.size();
    std::size_t g = 0;
    while (cursor + g < n_trees && tree_terms[cursor + g] >= range.begin && tree_terms[cursor + g] < range.end) ++g;
    // The count alone is not enough. For two main terms, 0, 1, 0 fails here as 3 % 2 = 1, while 1,
    // 0 passes and is refused by the order check that follows.
    bool whole_rounds = g % m == 0;
    for (std::size_t k = 0; whole_rounds && k < g; ++k) {
      whole_rounds = tree_terms[cursor + k] == range.begin + k % m;
    }
    if (!whole_rounds) {
      throw invalid_record(format("a Boulevard EBM stage must hold whole rounds of its {} terms in term order", m));
    }
    out.push_back({range, {cursor, cursor + g}, index, g / m});
    cursor += g;
  }
  // Trees are left over when a main term comes back after the pairs, or when a tree names a term
  // that does not exist.
  if (cursor != n_trees) {
    throw invalid_record("a Boulevard EBM's trees must be its main stage, then its pair stage");
  }
  return out;
}

namespace {

bool in_open_unit(double x) { return x > 0.0 && x <= 1.0; }  // NaN fails
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }

// How the splits of one term's feature have been seen so far.
enum class SplitKind : std::uint8_t { Unseen, Numeric, Categorical };

}  // namespace

void EbmInfo::validate(const model::BoostedModel& model) const {
  const std::vector<tree::RegTree>& trees = model.trees();
  // A model without stored weights counts as one with all weights 1.
  const bool unit_weights =
      !model.tree_weights.values ||
      std::all_of(model.tree_weights.values->begin(), model.tree_weights.values->end(),
                  [](float w) { return w == 1.0f; });
  const bool scalar_single_trees =
      model.n_outputs == 1 && (trees.empty() || trees.front().size_leaf_vector <= 1) && unit_weights &&
      model.num_parallel_tree == 1 &&
      std::none_of(trees.begin(), trees.end(), [](const tree::RegTree& t) { return t.linear.has_value(); });
  if (!scalar_single_trees) throw invalid_record("only single-output scalar tree ensembles are EBMs");
  // Must precede the loop over the trees, which reads `tree_terms[j]` for every tree.
  if (tree_terms.size() != trees.size()) {
    throw invalid_record(format("{} tree terms for {} trees", tree_terms.size(), trees.size()));
  }
  if (term_means.size() != terms.size()) {
    throw invalid_record(format("{} term means for {} terms", term_means.size(), terms.size()));
  }
  if (!std::all_of(term_means.begin(), term_means.end(), [](double x) { return std::isfinite(x); })) {
    throw invalid_record("term means must be finite");
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::uint32_t>& features = terms[t];
    // The size test comes first because `back()` needs a non-empty list. `adjacent_find` looks for
    // a neighbour pair with left >= right, so {3, 3} and {5, 2} are both refused. In an ascending
    // list the last feature is the largest, so one comparison bounds them all: {2, 5} fails when
    // `n_features` is 5.
    const bool valid = (features.size() == 1 || features.size() == 2) &&
                       std::adjacent_find(features.begin(), features.end(), std::greater_equal<>()) ==
                           features.end() &&
                       features.back() < model.n_features;
    if (!valid) {
      throw invalid_record(format("term {} must name one or two ascending features below {}", t, model.n_features));
    }
  }

  // Two slots per term (a term has at most two features); the first split of a
  // slot's feature fixes its kind.
  std::vector<SplitKind> seen(terms.size() * 2, SplitKind::Unseen);
  // Slots are shared by all trees of a term, so a numeric split in one tree and a categorical
  // split on the same feature in another are caught as well. A grid axis (grid.cpp) depends on
  // this: it holds either edges or codes, and drops the thresholds of a feature that has any
  // categorical split.
  for (std::size_t j = 0; j < trees.size(); ++j) {
    const std::size_t term = tree_terms[j];
    if (term >= terms.size()) throw invalid_record(format("tree {} names term {} of {}", j, term, terms.size()));
    const std::vector<std::uint32_t>& features = terms[term];
    for (const tree::Node& node : trees[j].nodes) {
      if (node.left == -1) continue;
      const auto position = std::find(features.begin(), features.end(), node.split_feature);
      if (position == features.end()) throw invalid_record(format("tree {} splits outside its term's features", j));
      // The second feature of term 3 has slot 3 × 2 + 1 = 7.
      SplitKind& slot = seen[term * 2 + static_cast<std::size_t>(position - features.begin())];
      const SplitKind kind = node.is_categorical ? SplitKind::Categorical : SplitKind::Numeric;
      if (slot == SplitKind::Unseen) {
        slot = kind;
      } else if (slot != kind) {
        throw invalid_record(
            format("term {} splits feature {} both numerically and categorically", term, node.split_feature));
      }
    }
  }

  // The order of terms and trees is checked only for a Boulevard EBM; any other record may list
  // pairs before main terms.
  if (!boulevard) return;
  if (!in_open_unit(boulevard->learning_rate)) throw invalid_record("learning_rate must be in (0, 1]");
  if (!in_open_unit(boulevard->subsample)) throw invalid_record("subsample must be in (0, 1]");
  if (!finite_non_negative(boulevard->reg_lambda)) throw invalid_record("reg_lambda must be finite and >= 0");
  if (!model::is_plain_squared_error(model.objective)) {
    throw invalid_record("a Boulevard EBM is a reg:squarederror model");
  }
  // Called for its errors alone; the stages themselves are dropped.
  stages();
}

namespace {

using json::Field;

// The position of a name here is the `field` number that `read_ebm_info` switches on, so the two
// must change together. The array form of the record depends on the same order.
constexpr Field kEbmFields[] = {{"terms"}, {"tree_terms"}, {"term_means"}, {"boulevard"}};
constexpr json::StructShape kEbmShape{"struct EbmInfo", kEbmFields};

// Same pairing with the cases of `read_ebm_boulevard`.
constexpr Field kBoulevardFields[] = {{"learning_rate"}, {"subsample"}, {"reg_lambda"}};
constexpr json::StructShape kBoulevardShape{"struct EbmBoulevard", kBoulevardFields};

}  // namespace

std::optional<EbmInfo> read_ebm_info(json::Reader& in) {
  if (in.take_null()) return std::nullopt;
  EbmInfo record;
  in.read_struct(kEbmShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        record.terms.clear();
        // Each inner list is read straight into the new last element of `terms`.
        in.read_seq([&] { in.read_vec(record.terms.emplace_back()); });
        break;
      case 1:
        in.read_vec(record.tree_terms);
        break;
      case 2:
        in.read_vec(record.term_means);
        break;
      case 3:
        // The nested reader handles null itself and then leaves `boulevard` empty.
        record.boulevard = read_ebm_boulevard(in);
        break;
    }
  });
  return record;
}

std::optional<EbmBoulevard> read_ebm_boulevard(json::Reader& in) {
  if (in.take_null()) return std::nullopt;
  EbmBoulevard record;
  in.read_struct(kBoulevardShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        record.learning_rate = in.read_f64();
        break;
      case 1:
        record.subsample = in.read_f64();
        break;
      case 2:
        record.reg_lambda = in.read_f64();
        break;
    }
  });
  return record;
}

json::Json ebm_info_json(const std::optional<EbmInfo>& record) {
  if (!record) return json::Json(nullptr);
  json::Json out = json::Json::object();
  // Starts as an explicit array, so a record without terms is written as [] and not as null.
  json::Json terms = json::Json::array();
  for (const std::vector<std::uint32_t>& features : record->terms) terms.push_back(features);
  out["terms"] = std::move(terms);
  out["tree_terms"] = record->tree_terms;
  json::Json means = json::Json::array();
  for (double mean : record->term_means) means.push_back(model::json_float(mean));
  out["term_means"] = std::move(means);
  if (record->boulevard) {
    json::Json boulevard = json::Json::object();
    boulevard["learning_rate"] = model::json_float(record->boulevard->learning_rate);
    boulevard["subsample"] = model::json_float(record->boulevard->subsample);
    boulevard["reg_lambda"] = model::json_float(record->boulevard->reg_lambda);
    out["boulevard"] = std::move(boulevard);
  } else {
    // The key is written even without settings, because the reader expects all keys of the object
    // form.
    out["boulevard"] = nullptr;
  }
  return out;
}

}  // namespace lorvane::ebm
