#include "core/params.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "core/errors.h"
#include "core/train.h"
#include "json/release.h"
#include "text.h"
#include "core/value.h"

namespace lorvane::py {

namespace {

using config::TrainingParams;
using ParamsObject = Object<TrainingParams>;

// XGBoost keys accepted only at the one value this library implements; they
// never reach the parameter parser. `accepted` is the value's JSON text; a key
// with a condition is refused afterwards when the built set does not meet it.
struct FixedKey {
  std::string_view key;
  std::string_view accepted;
  bool (*holds)(const TrainingParams&);
  std::string_view refusal;
};

bool is_gblinear(const TrainingParams& params) { return params.booster.is(config::BoosterType::Gblinear); }

bool is_lambdamart(const TrainingParams& params) {
  using Kind = objective::Objective::Kind;
  const Kind kind = params.objective.kind();
  return kind == Kind::RankPairwise || kind == Kind::RankNdcg || kind == Kind::RankMap;
}

constexpr FixedKey kFixedKeys[] = {
    {"updater", "\"coord_descent\"", is_gblinear,
     "`coord_descent` is gblinear's updater; tree boosters take no `updater`"},
    {"feature_selector", "\"cyclic\"", is_gblinear,
     "is gblinear's coordinate selection; tree boosters take no `feature_selector`"},
    {"lambdarank_pair_method", "\"topk\"", is_lambdamart, "applies only to the LambdaMART `rank:*` objectives"},
    {"max_cat_to_onehot", "4", nullptr, ""},
    {"max_cat_threshold", "64", nullptr, ""},
};

const FixedKey* fixed_key(std::string_view key) {
  for (const FixedKey& fixed : kFixedKeys)
    if (fixed.key == key) return &fixed;
  return nullptr;
}

// dict and its subclasses directly; anything else by `collections.abc.Mapping`.
bool is_mapping(PyObject* object) {
  if (PyDict_Check(object)) return true;
  static Once mapping_class;
  PyObject* mapping = mapping_class.get([]() -> PyObject* {
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    return module ? PyObject_GetAttrString(module.get(), "Mapping") : nullptr;
  });
  // A failure (memory, or an `__instancecheck__` or `__class__` that raises)
  // propagates, as `isinstance` lets it.
  const int result = mapping != nullptr ? PyObject_IsInstance(object, mapping) : -1;
  if (result < 0) throw Raised{};
  return result == 1;
}

// The canonical name of parameter `name`. A key of the train request given
// here is refused as belonging there, in place of a suggestion that leads
// elsewhere (`early_stopping_rounds` is near EBM's `ebm_early_stopping_rounds`).
std::string_view canonical_key(std::string_view name) {
  try {
    return config::xgboost::canonical_key(name);
  } catch (const LorvaneError& error) {
    const auto request_keys = train_request_keys();
    if (error.kind() != ErrorKind::UnknownName ||
        std::ranges::none_of(request_keys, [&](const char* key) { return name == key; }))
      throw;
    throw refuse(LorvaneError::unknown_name("parameter", std::string(name)).display() +
                 ": belongs to the train request, not the training parameters: pass it as a key of "
                 "lorvane.train({...})");
  }
}

using Items = std::vector<std::pair<std::string, json::Json>>;

// Empties the items' values so that dropping them allocates nothing.
void release_values(Items& items) noexcept {
  for (auto& item : items) json::release(item.second);
}

// Every (name, value) item, names checked and values converted, before any of
// them is interpreted.
Items read_items(PyObject* mapping) {
  if (!is_mapping(mapping)) throw type_error("params must be a mapping, got " + type_name(Py_TYPE(mapping)));
  // A mapping's `items()` may hand out a list it keeps: read from a snapshot.
  Ref pairs = items_of(Ref::checked(PyMapping_Items(mapping)).get(), "expected a list of items");
  Items items;
  const json::OnUnwind released([&] { release_values(items); });
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(pairs.get()); i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(item)) throw type_error("expected a (name, value) tuple, got " + type_name(Py_TYPE(item)));
    if (PyTuple_GET_SIZE(item) != 2)
      throw value_error("expected tuple of length 2, but got tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(item)));
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) {
      Ref repr = Ref::checked(PyObject_Repr(key));
      const char* text = PyUnicode_AsUTF8(repr.get());
      if (text == nullptr) throw Raised{};
      throw type_error(std::string("parameter names must be str, got ") + text);
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) throw Raised{};
    std::string name(text, static_cast<std::size_t>(size));
    if (name == "missing")
      throw refuse("`missing` is not a training parameter: pass it to DMatrix(data, missing=...)");
    auto& [stored_name, value] = items.emplace_back(std::move(name), nullptr);
    value = to_value(stored_name, PyTuple_GET_ITEM(item, 1));
  }
  return items;
}

// Interprets the items; runs attached (the parser is quick and single-threaded).
TrainingParams build(Items items) {
  namespace xgb = config::xgboost;
  // Room first: an object of the value model copies its members whole
  // whenever it grows.
  json::Owned dictionary(json::object_with_room(items.size()));
  // Values still held when a refusal or a failed allocation leaves are
  // released, not dropped whole.
  const json::OnUnwind released([&] { release_values(items); });
  std::vector<const FixedKey*> fixed_given;
  for (auto& [name, value] : items) {
    if (const FixedKey* fixed = fixed_key(name)) {
      const std::string given = json::write(value);
      if (given != fixed->accepted)
        throw LorvaneError::invalid_parameter(fixed->key,
                                              format("is only implemented as {}, got {}", fixed->accepted, given));
      fixed_given.push_back(fixed);
      continue;
    }
    const std::string_view key = canonical_key(name);
    xgb::normalize(key, value);
    // Judge the value alone first, so that its error names its own key.
    const xgb::Entry alone{key, &value};
    (void)xgb::flat_from(key, std::span(&alone, 1));
    if (dictionary->contains(key)) throw LorvaneError::invalid_parameter(key, "is set twice (through an alias)");
    json::Json& slot = (*dictionary)[std::string(key)];
    slot = std::move(value);
  }
  TrainingParams params = xgb::flat_from("params", *dictionary).into_params();
  for (const FixedKey* fixed : fixed_given)
    if (fixed->holds != nullptr && !fixed->holds(params))
      throw LorvaneError::invalid_parameter(fixed->key, std::string(fixed->refusal));
  params.validate();
  return params;
}

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard("reading parameters", [&] {
    static const Parameters<1> parameters{"Params", {"params"}};
    const auto [mapping] = parameters.bind(args, kwargs);
    TrainingParams params = build(read_items(mapping));
    return make_object(type, std::move(params)).release();
  });
}

PyObject* params_to_dict(PyObject* self, PyObject*) {
  return guard("listing parameters",
               [&] { return to_python(value_of<TrainingParams>(self).to_xgboost()).release(); });
}

PyMethodDef params_methods[] = {
    {"to_dict", params_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nEvery setting under its canonical XGBoost name, as\n`TrainingParams::to_xgboost` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("Params(params)\n--\n\nValidated training parameters.")},
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<TrainingParams>)},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

PyType_Spec params_spec = {
    "lorvane._lorvane.Params",
    sizeof(ParamsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    params_slots,
};

Once params_cell;

}  // namespace

PyTypeObject* params_type() { return heap_type(params_cell, params_spec); }

const TrainingParams& params_of(PyObject* object) {
  PyTypeObject* type = params_type();
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type))
    throw type_error("expected Params, got " + type_name(Py_TYPE(object)));
  return value_of<TrainingParams>(object);
}

}  // namespace lorvane::py
