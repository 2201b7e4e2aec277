// `Distributions`: summaries and scores of every row's predicted distribution.
#include "uncertainty/dist.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/codec.h"
#include "core/errors.h"
#include "objective/distributional/family.h"
#include "text.h"

namespace lorvane::py {

namespace {

namespace dist = objective::distributional;
using dist::Dist;
using dist::DistFamily;

// The family is stored once for the whole object, and `get_params` takes its column count from it.
// The rows must therefore all belong to that family, and `wrap_distributions` makes sure there is
// at least one.
struct Distributions {
  DistFamily family;
  std::vector<Dist> rows;
};

// The reference points into the Python object, so it must not outlive the caller's hold on `self`.
const Distributions& self_value(PyObject* self) { return value_of<Distributions>(self); }

// One float64 per row from `per_row`.
template <class PerRow>
Ref per_row_array(const Distributions& distributions, PerRow&& per_row) {
  std::vector<double> values;
  values.reserve(distributions.rows.size());
  for (const Dist& row : distributions.rows) values.push_back(per_row(row));
  return to_numpy(std::move(values), {values.size()});
}

// The first parameter is returned as the mean except for the log-normal family, where it is the
// mean of the logarithm. There the mean is exp(mu + sigma² / 2): mu = 0 and sigma = 1 give
// exp(0.5), about 1.649.
double mean_of(const Dist& row) {
  const double first = row.params()[0];
  if (row.family() == DistFamily::LogNormal) {
    const double sigma = row.sigma();
    return std::exp(first + sigma * 0.5 * sigma);
  }
  return first;
}

// Uses the closed form for each family, in the parameters that family stores. The switch has no
// default, so a new family needs its own case or its variance becomes NaN.
double variance_of(const Dist& row) {
  switch (row.family()) {
    case DistFamily::Normal:
      return row.sigma() * row.sigma();
    case DistFamily::LogNormal: {
      const double mu = row.mu(), sigma = row.sigma();
      // `expm1` keeps the digits that exp(sigma²) - 1 would lose for a small sigma. With sigma =
      // 1e-9 the plain difference rounds to 0, while `expm1` gives about 1e-18.
      return std::exp(2.0 * mu + sigma * sigma) * std::expm1(sigma * sigma);
    }
    case DistFamily::Gamma:
      // Mean squared over shape: a mean of 6 with shape 4 gives 36 / 4 = 9.
      return row.mean() * row.mean() / row.shape();
    case DistFamily::Poisson:
      return row.rate();
    case DistFamily::NegativeBinomial:
      // The Poisson variance, equal to the mean, plus an excess that shrinks as `size` grows: a
      // mean of 10 with size 5 gives 100 / 5 + 10 = 30.
      return row.mean() * row.mean() / row.size() + row.mean();
  }
  // Reached only when the family matches none of the cases; NaN marks the row instead of leaving
  // the function without a return value.
  return std::nan("");
}

// The normal family skips the square and the root, which could leave the range of a double: sigma
// = 1e200 squares to infinity and 1e-200 to zero, yet both are valid deviations. The other
// families take the root of their variance.
double std_of(const Dist& row) {
  if (row.family() == DistFamily::Normal) return std::fabs(row.sigma());
  return std::sqrt(variance_of(row));
}

// Always throws, so no caller goes on to use half-converted values. Callers clear the pending
// NumPy error first and pass the object the user gave, so the message names that type and not the
// type of a snapshot.
[[noreturn]] void refuse_y(PyObject* object) {
  throw type_error("expected a one-dimensional array of numbers, got " + type_name(Py_TYPE(object)));
}

// `y` as one float64 per row, in logical order.
std::vector<double> y_values(PyObject* object) {
  return argument("y", [&] {
    std::vector<double> values;
    // What NumPy converts below: the sequence's snapshot once there is one.
    Ref source = Ref::borrow(object);
    // Arrays are tested first because an ndarray also passes `PySequence_Check` and would
    // otherwise be read one item at a time.
    if (PyArray_Check(object)) {
      auto* array = reinterpret_cast<PyArrayObject*>(object);
      const int dimensions = PyArray_NDIM(array);
      // The direct read needs float64 in native byte order but neither contiguous nor aligned
      // data. A byte-swapped array goes to the cast below.
      if (dimensions == 1 && PyArray_TYPE(array) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(array)) {
        const npy_intp length = PyArray_DIM(array, 0), stride = PyArray_STRIDE(array, 0);
        const char* data = static_cast<const char*>(PyArray_DATA(array));
        values.resize(static_cast<std::size_t>(length));
        for (npy_intp i = 0; i < length; ++i) {
          double value;
          // Steps by the array's own stride, which may be negative: for a reversed view of a
          // contiguous array it is -8, so item 2 lies 16 bytes before the start pointer. The copy
          // through `memcpy` is needed because the address may not be aligned for a double.
          std::memcpy(&value, data + i * stride, sizeof value);
          values[static_cast<std::size_t>(i)] = value;
        }
        return values;
      }
      // A (5, 1) array passes as five values. A (1, 5) array or a zero-dimensional one falls
      // through to the general conversion, whose shape check refuses it.
      if (dimensions == 1 || (dimensions == 2 && PyArray_DIM(array, 1) == 1)) {
        // Other element types (int64, float32, ...) are cast by NumPy straight
        // into the values, through an array over them: no converted copy of
        // NumPy's own in between, whose failed allocation would say nothing
        // of this call. A (rows, 1) array's rows are single numbers.
        values.resize(static_cast<std::size_t>(PyArray_SIZE(array)));
        // `target` borrows the memory of `values` and does not own it, so the vector must already
        // have its full size and must not be resized while the array exists. Taking the source's
        // dimensions lets NumPy copy a (rows, 1) array shape for shape.
        Ref target = Ref::checked(PyArray_New(&PyArray_Type, dimensions, PyArray_DIMS(array), NPY_FLOAT64, nullptr,
                                              values.data(), 0, NPY_ARRAY_CARRAY, nullptr));
        if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), array) < 0) {
          clear_expected({PyExc_TypeError, PyExc_ValueError});
          refuse_y(object);
        }
        return values;
      }
    } else if (PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object)) {
      // A sequence of numbers is read item by item; anything else in it falls
      // through to NumPy's conversion below.
      Ref items = items_of(object, "y must be a sequence");
      // The loop runs over a tuple snapshot because converting an item may run Python code, such
      // as `__float__`, that changes the original list. The length and the borrowed items stay
      // valid regardless.
      const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
      bool numbers = true;
      for (Py_ssize_t i = 0; i < length && numbers; ++i) {
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), i));
        // -1.0 is both a legal value and the error marker of `PyFloat_AsDouble`; only a pending
        // exception tells them apart, so `[-1.0, 2.0]` is read normally.
        if (value == -1.0 && PyErr_Occurred()) {
          // Only a value that is no number falls through to NumPy; anything
          // else (KeyboardInterrupt, MemoryError, ...) propagates.
          clear_expected({PyExc_TypeError, PyExc_ValueError});
          numbers = false;
        } else {
          values.push_back(value);
        }
      }
      if (numbers) return values;
      // Drops the numbers read before the failure, since NumPy starts again from the first item.
      // For `[1.0, "2"]` the 1.0 is already stored when the string is rejected, and the second
      // pass reads both.
      values.clear();
      // Hands NumPy the snapshot instead of the original, so both passes see the same items.
      source = std::move(items);
    }
    // Anything else NumPy reads as numbers, if it can (an array-like, a list
    // of numeric strings); a (rows, 1) result's rows are single numbers.
    Ref converted = Ref::steal(PyArray_FROMANY(source.get(), NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    if (!converted) {
      // What NumPy refuses to read as numbers; running out of memory (or an
      // interrupt) is no fault of the input and propagates.
      clear_expected({PyExc_TypeError, PyExc_ValueError});
      refuse_y(object);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(converted.get());
    const int dimensions = PyArray_NDIM(array);
    // The conversion above sets no limit on dimensions, so the shape is checked here. A bare
    // number becomes a zero-dimensional array and is refused, while `[[1], [2]]` becomes (2, 1)
    // and is accepted.
    if (!(dimensions == 1 || (dimensions == 2 && PyArray_DIM(array, 1) == 1)))
      throw type_error("expected a one-dimensional array of numbers, got shape " + shape_text(array));
    // The conversion flags guarantee aligned, contiguous data in native byte order, so it can be
    // read as one plain run. The values are copied out before `converted` releases the array.
    const auto* data = static_cast<const double*>(PyArray_DATA(array));
    values.assign(data, data + PyArray_SIZE(array));
    return values;
  });
}

// `score(row, y_i)` for every row.
template <class Score>
Ref scored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
           Score&& score) {
  const Parameters<1> parameters{name, {"y"}};
  const auto [y_arg] = parameters.bind(args, nargs, kwnames);
  // `y` is copied into C++ doubles before any scoring, so the loop below works on plain memory and
  // runs no Python code.
  const std::vector<double> y = y_values(y_arg);
  const Distributions& distributions = self_value(self);
  // The lengths must match exactly, with no broadcasting: one value for three rows is refused.
  if (y.size() != distributions.rows.size())
    throw refuse(format("y has {} values for {} distributions", y.size(), distributions.rows.size()));
  std::vector<double> values(y.size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = score(distributions.rows[i], y[i]);
  return to_numpy(std::move(values), {values.size()});
}

// Shared by `q` and `coverage`. It converts without checking the range, so values outside [0, 1]
// reach `Dist::quantile`.
double level_argument(const char* name, PyObject* object) {
  return argument(name, [&] { return to_f64(object); });
}

PyObject* dist_mean(PyObject* self, PyObject*) {
  return guard("computing the distributions' means",
               [&] { return per_row_array(self_value(self), mean_of).release(); });
}

PyObject* dist_variance(PyObject* self, PyObject*) {
  return guard("computing the distributions' variances",
               [&] { return per_row_array(self_value(self), variance_of).release(); });
}

PyObject* dist_std(PyObject* self, PyObject*) {
  return guard("computing the distributions' standard deviations",
               [&] { return per_row_array(self_value(self), std_of).release(); });
}

PyObject* dist_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing the distributions' quantiles", [&] {
    static const Parameters<1> parameters{"quantile", {"q"}};
    const auto [q_arg] = parameters.bind(args, nargs, kwnames);
    const double q = level_argument("q", q_arg);
    return per_row_array(self_value(self), [&](const Dist& row) { return row.quantile(q); }).release();
  });
}

PyObject* dist_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing the distributions' intervals", [&] {
    static const Parameters<1> parameters{"interval", {"coverage"}};
    const auto [coverage_arg] = parameters.bind(args, nargs, kwnames);
    const double coverage = level_argument("coverage", coverage_arg);
    // Leaves equal probability in both tails: a coverage of 0.9 gives the levels 0.05 and 0.95,
    // and 0 gives 0.5 twice, so both ends are the median.
    const double lower_level = (1.0 - coverage) / 2.0, upper_level = (1.0 + coverage) / 2.0;
    const std::vector<Dist>& rows = self_value(self).rows;
    std::vector<double> values;
    values.reserve(rows.size() * 2);
    for (const Dist& row : rows) {
      // The lower end must be pushed first: row i fills positions 2i and 2i + 1, which become its
      // two columns in the (rows, 2) array.
      values.push_back(row.quantile(lower_level));
      values.push_back(row.quantile(upper_level));
    }
    return to_numpy(std::move(values), {rows.size(), 2}).release();
  });
}

PyObject* dist_cdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing the distributions' CDFs", [&] {
    return scored(self, args, nargs, kwnames, "cdf", [](const Dist& row, double y) { return row.cdf(y); }).release();
  });
}

PyObject* dist_log_prob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing the distributions' log probabilities", [&] {
    return scored(self, args, nargs, kwnames, "log_prob", [](const Dist& row, double y) { return row.log_prob(y); })
        .release();
  });
}

PyObject* dist_crps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing the distributions' CRPS", [&] {
    return scored(self, args, nargs, kwnames, "crps", [](const Dist& row, double y) { return row.crps(y); })
        .release();
  });
}

PyObject* get_family(PyObject* self, void*) {
  return guard([&] {
    const std::string_view name = dist::objective_name(self_value(self).family);
    // A string view need not end in a null byte, so the length is passed explicitly.
    return Ref::checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
  });
}

PyObject* get_param_names(PyObject* self, void*) {
  return guard([&] {
    const auto names = dist::param_names(self_value(self).family);
    return list_of(names, [](std::string_view name) {
             return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
           })
        .release();
  });
}

PyObject* get_params(PyObject* self, void*) {
  return guard("copying the distributions' parameters", [&] {
    const Distributions& distributions = self_value(self);
    // The width must equal the number of parameters in each row, or the flat values would not fill
    // the shape. Three rows of width 2 give six values, laid out row by row as (3, 2).
    const std::size_t width = dist::param_count(distributions.family);
    std::vector<double> values;
    values.reserve(distributions.rows.size() * width);
    for (const Dist& row : distributions.rows)
      for (const double parameter : row.params()) values.push_back(parameter);
    return to_numpy(std::move(values), {distributions.rows.size(), width}).release();
  });
}

// Runs without `guard`, as reading a vector's size cannot throw. It also decides truthiness, so
// objects made by `wrap_distributions` are always true.
Py_ssize_t dist_length(PyObject* self) { return static_cast<Py_ssize_t>(self_value(self).rows.size()); }

// For three normal rows the text is `Distributions(family='dist:normal', rows=3)`.
PyObject* dist_repr(PyObject* self) {
  return guard([&] {
    const Distributions& distributions = self_value(self);
    const std::string text = format("Distributions(family='{}', rows={})", dist::objective_name(distributions.family),
                                    distributions.rows.size());
    return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
  });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The `METH_NOARGS` handlers already have the signature the table expects, while those taking
// keywords have a different one and go through `fastcall`. Flag and signature must change
// together, because CPython picks the calling convention from the flag.
PyMethodDef dist_methods[] = {
    {"mean", dist_mean, METH_NOARGS, "mean($self)\n--\n\nThe mean of every row's distribution, ``(rows,)``."},
    {"variance", dist_variance, METH_NOARGS,
     "variance($self)\n--\n\nThe variance of every row's distribution, ``(rows,)``."},
    {"std", dist_std, METH_NOARGS,
     "std($self)\n--\n\nThe standard deviation of every row's distribution, ``(rows,)``."},
    {"quantile", fastcall(dist_quantile), kFlags,
     "quantile($self, q)\n--\n\nThe ``q``-quantile of every row's distribution, ``(rows,)``: the\n"
     "smallest ``y`` with ``cdf(y) >= q`` (an integer for count families);\nNaN outside ``[0, 1]``."},
    {"interval", fastcall(dist_interval), kFlags,
     "interval($self, coverage)\n--\n\nThe central interval holding probability ``coverage``, ``(rows, 2)``\n"
     "as ``[lower, upper]``."},
    {"cdf", fastcall(dist_cdf), kFlags, "cdf($self, y)\n--\n\n``P(Y <= y)`` for every row, ``(rows,)``."},
    {"log_prob", fastcall(dist_log_prob), kFlags,
     "log_prob($self, y)\n--\n\nThe log density (log mass for count families) at ``y``, ``(rows,)``."},
    {"crps", fastcall(dist_crps), kFlags,
     "crps($self, y)\n--\n\nThe continuous ranked probability score of ``y``, ``(rows,)``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dist_getset[] = {
    {"family", get_family, nullptr, "The objective naming the family, e.g. ``\"dist:normal\"``.", nullptr},
    {"param_names", get_param_names, nullptr, "The natural parameters' names, in column order of ``params``.",
     nullptr},
    {"params", get_params, nullptr, "The natural parameters, ``(rows, len(param_names))``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dist_slots[] = {
    {Py_tp_doc, const_cast<char*>("The conditional distributions a ``dist:*`` model predicts, one per row\n"
                                  "(returned by ``Booster.predict_distribution``).\n\n"
                                  "Every summary is vectorized over the rows and returns a ``float64``\n"
                                  "array; methods taking ``y`` expect one value per row.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<Distributions>)},
    {Py_tp_methods, dist_methods},
    {Py_tp_getset, dist_getset},
    {Py_tp_repr, reinterpret_cast<void*>(dist_repr)},
    {Py_sq_length, reinterpret_cast<void*>(dist_length)},
    {0, nullptr},
};

// The class reports the package itself as its module.
PyType_Spec dist_spec = {
    "lorvane.Distributions",
    sizeof(Object<Distributions>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    dist_slots,
};

Once dist_cell;

}  // namespace

PyTypeObject* distributions_type() { return heap_type(dist_cell, dist_spec); }

// Takes the rows over by value and moves them into the new object. The family comes from the first
// row, so an empty vector is refused before `front()` is called; agreement of the other rows is
// left to the caller.
Ref wrap_distributions(std::vector<Dist> rows) {
  LORVANE_ENSURE(!rows.empty(), "a Distributions object needs at least one row");
  PyTypeObject* type = distributions_type();
  if (type == nullptr) throw Raised{};
  // Copied out before `rows` is moved away on the next line.
  const DistFamily family = rows.front().family();
  return make_object(type, Distributions{family, std::move(rows)});
}

}  // namespace lorvane::py
