/*
 * Maps importance types to and from their names, and computes importances in one pass over the
 * nodes of a model. The pass keeps a total and a split count per feature, and the mean types
 * divide one by the other at the end.
 */
#include "model/importance.h"

#include <array>
#include <utility>

#include "model/model.h"

namespace lorvane::model {

namespace {

// The position of a name is the number of its enumerator, and both lookups cast between the two:
// reorder them together.
constexpr std::array<std::string_view, 5> kNames{"weight", "total_gain", "gain", "total_cover", "cover"};

}  // namespace

std::string_view name(ImportanceType type) { return kNames[static_cast<std::size_t>(type)]; }

std::optional<ImportanceType> importance_type_from_name(std::string_view text) {
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    if (kNames[k] == text) return static_cast<ImportanceType>(k);
  }
  return std::nullopt;
}

std::map<std::size_t, double> feature_importance(const BoostedModel& model, ImportanceType type) {
  struct Sum {
    double total = 0.0;
    double count = 0.0;
  };
  std::map<std::size_t, Sum> sums;
  for (const tree::RegTree& tree : model.trees()) {
    for (const tree::Node& node : tree.nodes) {
      // A left child of -1 marks a leaf.
      if (node.left == -1) continue;
      double value = 1.0;
      switch (type) {
        case ImportanceType::Weight:
          break;
        case ImportanceType::TotalGain:
        case ImportanceType::Gain:
          value = node.split_gain;
          break;
        case ImportanceType::TotalCover:
        case ImportanceType::Cover:
          value = node.sum_hess;
          break;
      }
      Sum& sum = sums[node.split_feature];
      sum.total += value;
      sum.count += 1.0;
    }
  }
  const bool mean = type == ImportanceType::Gain || type == ImportanceType::Cover;
  std::map<std::size_t, double> out;
  for (const auto& [feature, sum] : sums) {
    // An entry exists only once a split has been counted, so `count` is at least 1 here.
    out.emplace_hint(out.end(), feature, mean ? sum.total / sum.count : sum.total);
  }
  return out;
}

}  // namespace lorvane::model
