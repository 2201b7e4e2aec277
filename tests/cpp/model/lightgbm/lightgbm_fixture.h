// A small LightGBM text model for the import tests: a header, trees given as
// their field lines, and a parameters block.
#pragma once

#include <string>
#include <vector>

namespace lorvane::model::lightgbm::testing {

// A two-leaf tree splitting feature 0 at 0.5 (NaN goes right).
inline std::string stump_fields(const std::string& feature = "0") {
  return "num_leaves=2\nnum_cat=0\nsplit_feature=" + feature +
         "\nsplit_gain=1\nthreshold=0.5\ndecision_type=8\nleft_child=-1\nright_child=-2\n"
         "leaf_value=-1.5 2.25\nleaf_count=3 4\ninternal_count=7\nis_linear=0\nshrinkage=1\n";
}

inline std::string model_text(const std::vector<std::string>& trees, const std::string& header_extra = "",
                              const std::string& objective = "regression", int num_class = 1) {
  std::string text = "tree\nversion=v4\nnum_class=" + std::to_string(num_class) +
                     "\nnum_tree_per_iteration=" + std::to_string(num_class) +
                     "\nlabel_index=0\nmax_feature_idx=2\nobjective=" + objective +
                     "\nfeature_names=a b c\nfeature_infos=none none none\n" + header_extra + "\n";
  for (std::size_t i = 0; i < trees.size(); ++i) text += "Tree=" + std::to_string(i) + "\n" + trees[i] + "\n\n";
  return text + "end of trees\n\nparameters:\n[alpha: 0.5]\nend of parameters\n";
}

}  // namespace lorvane::model::lightgbm::testing
