// Feature importance: how a model's split nodes use its features.
//
// Every tree of the model counts (whatever `best_iteration` is), tree weights are
// not applied, and only split nodes contribute; features that no split uses have
// no entry. The Python layer's `feature_importance` method returns the map as a
// dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace lorvane::model {

class BoostedModel;

// Numbered as the bindings pass them.
enum class ImportanceType : std::uint8_t {
  Weight,      // "weight": the number of splits
  TotalGain,   // "total_gain": the sum of split gains
  Gain,        // "gain": the mean split gain
  TotalCover,  // "total_cover": the sum of split covers (sum_hess)
  Cover,       // "cover": the mean split cover
};

std::string_view name(ImportanceType type);
// The type of an importance name, or none for any other text.
std::optional<ImportanceType> importance_type_from_name(std::string_view name);

// Per split feature, in ascending feature order: the importance of `type`,
// accumulated in 64 bits in tree order, then node order.
std::map<std::size_t, double> feature_importance(const BoostedModel& model, ImportanceType type);

}  // namespace lorvane::model
