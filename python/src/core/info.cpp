#include "core/info.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/args.h"
#include "core/errors.h"
#include "text.h"

namespace lorvane::py {

namespace {

// The value under `key` (`mapping_item`), or an empty `Ref` when it is None.
Ref lookup(PyObject* info, const char* key, bool required) {
  Ref name = Ref::checked(PyUnicode_FromString(key));
  Ref value = mapping_item(info, name.get(), required);
  if (value.get() == Py_None) return Ref();
  return value;
}

// Converts the value of field `key`; a refused value becomes `TypeError`
// "failed to extract field Info.{key}: {the conversion's message}" caused by
// the conversion's error, so that the message alone names the field, what it
// must be ("a numpy.ndarray of float32") and what was given. Any other failure
// leaves as it is.
template <class Convert>
auto field(const char* key, Convert&& convert) {
  try {
    return convert();
  } catch (const PendingError& error) {
    error.restore();
  } catch (const Raised&) {
  }
  if (!is_conversion_refusal()) throw Raised{};
  std::string message = std::string("failed to extract field Info.") + key;
  if (const std::string reason = current_error_text(); !reason.empty()) message += ": " + reason;
  raise_from_current(PyExc_TypeError, message);
  throw Raised{};
}

Ref float_array(PyObject* value, int dimensions) {
  as_array<float>(value, dimensions);
  return Ref::borrow(value);
}

// One side of `label_bounds`; a refusal says which.
Ref bound_array(PyObject* value, const char* side) {
  try {
    return float_array(value, 1);
  } catch (const PendingError& error) {
    throw type_error(std::string(side) + ": " + error.message());
  }
}

// The keys read below, in that order; any other is refused.
constexpr const char* kFields[] = {"label",        "weight",          "base_margin", "group",
                                   "label_bounds", "feature_weights", "categorical"};

// The matrix's attributes that a key sets under another name: a mapping that
// names one of them is pointed to the key.
constexpr KeyAlias kAttributeKeys[] = {{"label_lower_bound", "label_bounds"}, {"label_upper_bound", "label_bounds"}};

Info read_fields(PyObject* mapping) {
  refuse_unknown_keys(mapping, kFields, "Info", kAttributeKeys);
  Info info;
  if (Ref value = lookup(mapping, "label", false))
    info.label = field("label", [&] { return float_array(value.get(), kAnyDimensions); });
  if (Ref value = lookup(mapping, "weight", false))
    info.weight = field("weight", [&] { return float_array(value.get(), 1); });
  if (Ref value = lookup(mapping, "base_margin", false))
    info.base_margin = field("base_margin", [&] { return float_array(value.get(), kAnyDimensions); });
  if (Ref value = lookup(mapping, "group", false))
    info.group = field("group", [&] { return index_list(value.get()); });
  if (Ref value = lookup(mapping, "label_bounds", false)) {
    field("label_bounds", [&] {
      PyObject* pair = value.get();
      if (!PyTuple_Check(pair))
        throw type_error("expected a tuple (lower, upper), got " + type_name(Py_TYPE(pair)));
      if (PyTuple_GET_SIZE(pair) != 2)
        throw value_error("expected tuple of length 2, but got tuple of length " +
                          std::to_string(PyTuple_GET_SIZE(pair)));
      info.label_lower_bound = bound_array(PyTuple_GET_ITEM(pair, 0), "label_lower_bound");
      info.label_upper_bound = bound_array(PyTuple_GET_ITEM(pair, 1), "label_upper_bound");
      return 0;
    });
  }
  if (Ref value = lookup(mapping, "feature_weights", false))
    info.feature_weights = field("feature_weights", [&] { return float_array(value.get(), 1); });
  if (Ref value = lookup(mapping, "categorical", true))
    info.categorical = field("categorical", [&] { return index_list(value.get()); });
  return info;
}

std::span<const float> vector_of(const Ref& array, const char* name) {
  return row_major<float>(reinterpret_cast<PyArrayObject*>(array.get()), name);
}

}  // namespace

Info read_info(PyObject* info) {
  return argument("info", [&] { return read_fields(info); });
}

InfoSlices Info::slices() const {
  InfoSlices slices;
  if (label) slices.label = row_major_vector_or_matrix(reinterpret_cast<PyArrayObject*>(label.get()), "label");
  if (base_margin)
    slices.base_margin =
        row_major_vector_or_matrix(reinterpret_cast<PyArrayObject*>(base_margin.get()), "base_margin").values;
  if (label_lower_bound) {
    slices.label_lower_bound = vector_of(label_lower_bound, "label_lower_bound");
    slices.label_upper_bound = vector_of(label_upper_bound, "label_upper_bound");
  }
  if (weight) slices.weight = vector_of(weight, "weight");
  if (feature_weights) slices.feature_weights = vector_of(feature_weights, "feature_weights");
  if (group) slices.group = *group;
  if (categorical) slices.categorical = *categorical;
  return slices;
}

data::DMatrix InfoSlices::apply(data::DMatrix matrix) const {
  if (categorical) {
    // The list replaces every column's type: unlisted columns become numeric.
    const std::size_t n_cols = matrix.n_cols();
    std::vector<std::uint8_t> types(n_cols, 0);
    for (const std::size_t column : *categorical) {
      if (column >= n_cols)
        throw LorvaneError::invalid_data("categorical",
                                         format("column {} is out of range for {} columns", column, n_cols));
      types[column] = 1;
    }
    matrix = std::move(matrix).with_feature_types(types);
  }
  if (label) matrix = std::move(matrix).with_label_matrix(label->values, label->width);
  if (group) matrix = std::move(matrix).with_group_sizes(*group);
  if (weight) {
    // Per-group weights when there is one per group; one per row wins when the
    // group and row counts coincide.
    const std::size_t n_groups = matrix.groups() ? matrix.groups()->num_groups() : 0;
    const bool per_group = matrix.groups() && weight->size() == n_groups && n_groups != matrix.n_rows();
    matrix = per_group ? std::move(matrix).with_group_weights(*weight) : std::move(matrix).with_weights(*weight);
  }
  if (base_margin) matrix = std::move(matrix).with_base_margin(*base_margin);
  if (label_lower_bound) matrix = std::move(matrix).with_label_bounds(*label_lower_bound, *label_upper_bound);
  if (feature_weights) matrix = std::move(matrix).with_feature_weights(*feature_weights);
  return matrix;
}

}  // namespace lorvane::py
