// The prediction methods of `Booster` and `feature_importance`.
//
// Each converts its arguments, runs the core with the interpreter detached,
// and hands the buffer the core filled to NumPy without a copy, shaped as
// XGBoost's Python package shapes the same prediction.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "core/data.h"
#include "uncertainty/dist.h"
#include "core/errors.h"
#include "json/messages.h"
#include "model/importance.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "model/shap.h"
#include "model/uncertainty.h"
#include "core/predict.h"

namespace lorvane::py {

// Null (argument not passed) and None both give an empty result, which leaves the default to
// `iterations_of`. The work runs inside `argument`, so a failure here is tied to the name
// `iteration_range`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> iteration_pair(PyObject* object) {
  return argument("iteration_range", [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (object == nullptr || object == Py_None) return std::nullopt;
    if (!PyTuple_Check(object)) throw type_error("expected a tuple (begin, end), got " + type_name(Py_TYPE(object)));
    if (PyTuple_GET_SIZE(object) != 2)
      throw value_error("expected tuple of length 2, but got tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(object)));
    // Nothing here compares the two numbers: (5, 3) is returned as it stands, and an end of 0 gets
    // its meaning only in `iterations_of`.
    return std::pair(to_u64(PyTuple_GET_ITEM(object, 0)), to_u64(PyTuple_GET_ITEM(object, 1)));
  });
}

// `absent` is the caller's choice because the methods differ: `predict` and `predict_distribution`
// pass the model's default range, `predict_leaf` passes all iterations.
model::Iterations iterations_of(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& pair,
                                const model::BoostedModel& model, model::Iterations absent) {
  if (!pair) return absent;
  // An end of 0 means "up to the last round". With 10 boosted rounds, (2, 0) becomes 2 included to
  // 10 excluded, so rounds 2 to 9, while (2, 5) gives rounds 2 to 4.
  const std::uint64_t end = pair->second == 0 ? boosted_rounds(model) : pair->second;
  return model::Iterations::between(model::IterationBound::included(pair->first),
                                    model::IterationBound::excluded(end));
}

// One value per row gives a flat array, more give a matrix: 100 rows of width 1 become (100,), of
// width 3 (100, 3). `values` is moved on, so the caller's buffer is handed over and not
// duplicated.
Ref rows_by_width(std::vector<float> values, std::size_t rows, std::size_t width) {
  if (width == 1) return to_numpy(std::move(values), {rows});
  return to_numpy(std::move(values), {rows, width});
}

namespace {

using model::BoostedModel;

// Copies neither the model nor its holder: the reference depends on `self` staying alive, which
// Python's caller ensures for the length of a method call, detached stretches included.
const BoostedModel& self_model(PyObject* self) { return *value_of<SharedModel>(self); }

// The four kinds fall into two pairs in `booster_predict`: the first two share the margin
// computation, the last two the SHAP computation.
enum class Kind : std::uint8_t { Value, Margin, Contribs, Interactions };

// The match is exact and case-sensitive, so "Value" is refused like any unknown name.
Kind kind_named(std::string_view name) {
  if (name == "value") return Kind::Value;
  if (name == "margin") return Kind::Margin;
  if (name == "contribs") return Kind::Contribs;
  if (name == "interactions") return Kind::Interactions;
  throw value_error("unknown prediction kind " + json::quoted(name));
}

// (rows, [outputs,] F + 1 [, F + 1]): the output axis dropped for one output.
Ref shap_array(model::ShapValues shap, bool interactions) {
  // For 10 rows, 3 outputs and a row width of 5, contributions get (10, 3, 5) and interactions
  // (10, 3, 5, 5). With a single output these become (10, 5) and (10, 5, 5).
  std::vector<std::size_t> shape{shap.n_rows};
  if (shap.n_outputs != 1) shape.push_back(shap.n_outputs);
  shape.push_back(shap.row_width);
  if (interactions) shape.push_back(shap.row_width);
  return to_numpy(std::move(shap.values), std::span<const std::size_t>(shape));
}

// Everything that reads Python objects comes first, then the core runs detached on plain C++
// values, then the result is wrapped attached again. Keep Python calls out of the detached blocks.
PyObject* booster_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<3> parameters{"predict", {"data", "kind", "iteration_range"}, 3, 2};
    const auto [data_arg, kind_arg, range_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const std::string kind_name = argument("kind", [&] { return to_text(kind_arg); });
    const auto pair = iteration_pair(range_arg);
    // Looked up only after all three arguments are converted, so a malformed `iteration_range` is
    // reported ahead of an unknown kind name.
    const Kind kind = kind_named(kind_name);
    const BoostedModel& model = self_model(self);
    const model::Iterations iterations = iterations_of(pair, model, model::Iterations::default_range());

    switch (kind) {
      case Kind::Value:
      case Kind::Margin: {
        model::Margins margins;
        {
          // The inner braces bound the detached stretch: it must end before the arrays below are
          // built, since that needs the interpreter. `margins` is declared outside so that it
          // survives the block.
          Detached detached;
          margins = model::predict_margin(model, data, iterations);
          // Both kinds start from raw margins; only "value" puts them through the model's
          // transform, which may be done detached as well.
          if (kind == Kind::Value) margins = model::transform_margins(model, std::move(margins));
        }
        // Taken after the transform, so the shape describes the buffer actually returned.
        const std::size_t rows = margins.n_rows, width = margins.n_outputs;
        return rows_by_width(std::move(margins.values), rows, width).release();
      }
      case Kind::Contribs:
      case Kind::Interactions: {
        // An optional lets the result be declared before the detached block and constructed inside
        // it.
        std::optional<model::ShapValues> shap;
        {
          Detached detached;
          shap.emplace(kind == Kind::Contribs ? model::predict_contribs(model, data, iterations)
                                              : model::predict_interactions(model, data, iterations));
        }
        return shap_array(std::move(*shap), kind == Kind::Interactions).release();
      }
    }
    // `kind_named` has already thrown for unknown names, so this is reached only if a new
    // enumerator is added without a case above.
    throw refuse("unknown prediction kind");
  });
}

PyObject* booster_predict_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<2> parameters{"predict_leaf", {"data", "iteration_range"}, 2, 1};
    const auto [data_arg, range_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const auto pair = iteration_pair(range_arg);
    const BoostedModel& model = self_model(self);
    // Without a range this covers every iteration, unlike `predict`, which falls back on the
    // model's default range.
    const model::Iterations iterations = iterations_of(pair, model, model::Iterations::all());
    model::LeafIds leaves;
    {
      Detached detached;
      leaves = model::predict_leaf(model, data, iterations);
    }
    // The largest id accepted is 2147483647; 2147483648 would show up in the int32 array as
    // -2147483648. The check comes before the buffer is put in a raw pointer, so a refusal leaves
    // nothing to free by hand.
    for (const std::uint32_t id : leaves.ids)
      if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw refuse("a leaf id exceeds the int32 range of predict_leaf's array");
    // Every id fits in an int32, whose bits are the same: NumPy reads the
    // unsigned buffer as int32 in place.
    auto* owned = new std::vector<std::uint32_t>(std::move(leaves.ids));
    // Only `ids` was moved out, so the two counts in `leaves` are still valid here.
    const std::size_t shape[] = {leaves.n_rows, leaves.n_trees};
    // The vector lives on the heap because the array reads its memory after this function returns;
    // the function passed along deletes it. `owned` is a bare pointer until this call, so put
    // nothing that can throw in between.
    return to_numpy_raw(
               owned, [](void* vector) { delete static_cast<std::vector<std::uint32_t>*>(vector); },
               owned->data(), owned->size(), NPY_INT32, shape)
        .release();
  });
}

PyObject* booster_predict_distribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<2> parameters{"predict_distribution", {"data", "iteration_range"}, 2, 1};
    const auto [data_arg, range_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const auto pair = iteration_pair(range_arg);
    const BoostedModel& model = self_model(self);
    const model::Iterations iterations = iterations_of(pair, model, model::Iterations::default_range());
    std::vector<objective::distributional::Dist> rows;
    {
      Detached detached;
      rows = model::predict_distribution(model, data, iterations);
    }
    // A matrix without rows ends in an error here, not in an empty result, so `wrap_distributions`
    // receives at least one row.
    if (rows.empty()) throw refuse("no rows to predict distributions for");
    return wrap_distributions(std::move(rows)).release();
  });
}

PyObject* booster_predict_virtual_ensembles(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<3> parameters{"predict_virtual_ensembles", {"data", "count", "output_margin"}};
    const auto [data_arg, count_arg, margin_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const std::uint64_t count = argument("count", [&] { return to_u64(count_arg); });
    const bool output_margin = argument("output_margin", [&] { return to_bool(margin_arg); });
    const BoostedModel& model = self_model(self);
    std::optional<model::VirtualEnsembles> ensembles;
    {
      Detached detached;
      ensembles.emplace(model::predict_virtual_ensembles(model, data, count));
    }
    // The member count comes from the result, one iteration count per member, so the first axis
    // and the returned list agree in length.
    const std::size_t members = ensembles->iterations.size();
    const std::size_t rows = ensembles->n_rows;
    // Margins and predictions can differ in width, so this choice must match the buffer picked on
    // the next line. With 5 members, 100 rows, `n_outputs` 3 and `width` 1, margins come out as
    // (5, 100, 3) and predictions as (5, 100).
    const std::size_t width = output_margin ? ensembles->n_outputs : ensembles->width;
    std::vector<float> values = output_margin ? std::move(ensembles->margins) : std::move(ensembles->predictions);
    Ref predictions = width == 1 ? to_numpy(std::move(values), {members, rows})
                                 : to_numpy(std::move(values), {members, rows, width});
    // Still intact: the moves above took only one of the value buffers.
    Ref iterations = int_list(ensembles->iterations);
    // `PyTuple_Pack` takes its own references, so the local `Ref`s can drop theirs on return.
    return Ref::checked(PyTuple_Pack(2, predictions.get(), iterations.get())).release();
  });
}

// Each part carries its own width, so arrays from one call may differ in shape: (100, 3) for one
// and (100,) for another.
Ref uncertainty_array(model::UncertaintyArray part) {
  if (part.width == 1) return to_numpy(std::move(part.values), {part.n_rows});
  return to_numpy(std::move(part.values), {part.n_rows, part.width});
}

// A missing part becomes None, which keeps the tuple at four entries with fixed positions.
Ref optional_uncertainty_array(std::optional<model::UncertaintyArray> part) {
  if (!part) return Ref::borrow(Py_None);
  return uncertainty_array(std::move(*part));
}

PyObject* booster_predict_uncertainty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<2> parameters{"predict_uncertainty", {"data", "count"}};
    const auto [data_arg, count_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const std::uint64_t count = argument("count", [&] { return to_u64(count_arg); });
    const BoostedModel& model = self_model(self);
    std::optional<model::Uncertainty> parts;
    {
      Detached detached;
      parts.emplace(model::predict_uncertainty(model, data, count));
    }
    // Each part is moved out separately, leaving the others usable. The order in the tuple below
    // is what callers unpack: mean, knowledge, data, total.
    Ref mean = uncertainty_array(std::move(parts->mean));
    Ref knowledge = uncertainty_array(std::move(parts->knowledge));
    Ref data_part = optional_uncertainty_array(std::move(parts->data));
    Ref total = optional_uncertainty_array(std::move(parts->total));
    return Ref::checked(PyTuple_Pack(4, mean.get(), knowledge.get(), data_part.get(), total.get())).release();
  });
}

PyObject* booster_feature_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing feature importance", [&] {
    static const Parameters<1> parameters{"feature_importance", {"importance_type"}};
    const auto [type_arg] = parameters.bind(args, nargs, kwnames);
    const std::string name = argument("importance_type", [&] { return to_text(type_arg); });
    const std::optional<model::ImportanceType> type = model::importance_type_from_name(name);
    if (!type)
      throw value_error("unknown importance_type " + json::quoted(name) +
                        "; expected \"weight\", \"gain\", \"total_gain\", \"cover\" or \"total_cover\"");
    // Small work: stays attached.
    const std::map<std::size_t, double> scores = model::feature_importance(self_model(self), *type);
    Ref dict = Ref::checked(PyDict_New());
    // `std::map` iterates in ascending key order and a dict keeps insertion order, so Python sees
    // the feature indices ascending.
    for (const auto& [feature, score] : scores) {
      Ref key = Ref::checked(PyLong_FromSize_t(feature));
      Ref value = Ref::checked(PyFloat_FromDouble(score));
      // The dict takes its own references to key and value, so both `Ref`s may expire with each
      // pass. If an insertion fails, `dict` is released as the error leaves.
      check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict.release();
  });
}

// Must match the signature of the functions above: `args` holds the positional values followed by
// the keyword values, `nargs` counts the positional ones, and `kwnames` is a tuple of names or
// null.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// The table is static because the returned span only points at it. It has no closing null entry,
// its length being in the span, so a method table built from it for CPython needs that terminator
// added, as `params_methods` has.
std::span<const PyMethodDef> booster_prediction_methods() {
  static const PyMethodDef methods[] = {
      {"predict", fastcall(booster_predict), kFlags,
       "predict($self, data, kind, iteration_range=None)\n--\n\n"
       "Predictions of `kind` (`value`, `margin`, `contribs`,\n"
       "`interactions`) shaped as XGBoost's Python package shapes them."},
      {"predict_leaf", fastcall(booster_predict_leaf), kFlags,
       "predict_leaf($self, data, iteration_range=None)\n--\n\n"
       "The leaf each row reaches in every tree, `(rows, trees)`; ranges\n"
       "start at iteration 0 and default to every iteration."},
      {"predict_distribution", fastcall(booster_predict_distribution), kFlags,
       "predict_distribution($self, data, iteration_range=None)\n--\n\n"
       "The distribution a `dist:*` model predicts for every row."},
      {"predict_virtual_ensembles", fastcall(booster_predict_virtual_ensembles), kFlags,
       "predict_virtual_ensembles($self, data, count, output_margin)\n--\n\n"
       "The predictions (`output_margin`: raw margins) of a virtual ensemble\n"
       "of `count` members, `(count, rows)` or `(count, rows, width)`, and\n"
       "each member's iteration count."},
      {"predict_uncertainty", fastcall(booster_predict_uncertainty), kFlags,
       "predict_uncertainty($self, data, count)\n--\n\n"
       "A virtual ensemble's `(mean, knowledge, data, total)` uncertainty,\n"
       "each `(rows,)` or `(rows, width)` with its own width (a multiclass\n"
       "`mean` per class, its uncertainties per row); `data` and `total`\n"
       "`None` for plain regression."},
      {"feature_importance", fastcall(booster_feature_importance), kFlags,
       "feature_importance($self, importance_type)\n--\n\n"
       "`{feature index: score}` for every feature used in a split."},
  };
  return methods;
}

}  // namespace lorvane::py
