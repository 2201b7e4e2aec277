/*
 * Offers cross-validation and three fold makers to Python. The fold makers turn integer or
 * timestamp arguments into `Fold` values and hand their row vectors over as int64 arrays, the form
 * `read_folds` takes back most directly when the folds are passed to `cv`. `cv` converts all its
 * arguments on the calling thread, trains on a hooked worker, then rethrows the worker's error or
 * builds the per-metric lists. Python objects are created only while the interpreter is held,
 * before or after the long computation.
 */
#include "drivers/cv.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/codec.h"
#include "core/data.h"
#include "data/target_stats.h"
#include "core/errors.h"
#include "core/params.h"
#include "core/target_stats.h"
#include "core/train.h"
#include "text.h"
#include "training/cv/cv.h"

namespace lorvane::py {

namespace {

using training::cv::Fold;

// The rows as an int64 array over the vector's own storage. Row indices are
// below 2^63, so their unsigned and signed representations agree.
Ref rows_array(std::vector<std::size_t> rows) {
  // The array below labels `size_t` storage as `NPY_INT64` without converting it. With a 4-byte
  // `size_t`, NumPy would step over two rows at a time, so such a build is refused here.
  static_assert(sizeof(std::size_t) == sizeof(std::int64_t));
  // The vector moves to the heap because the array outlives this call. The array's deleter frees
  // it, and nobody resizes it afterwards, so the data pointer given to NumPy stays valid.
  auto* owned = new std::vector<std::size_t>(std::move(rows));
  const std::size_t shape[1] = {owned->size()};
  return to_numpy_raw(
      owned, [](void* vector) { delete static_cast<std::vector<std::size_t>*>(vector); }, owned->data(),
      owned->size(), NPY_INT64, shape);
}

// Takes the folds by value so that each row vector can be moved into its array without copying
// rows. If a step throws midway, `list` is dropped with some slots still null, which a Python list
// tolerates when it is freed.
Ref fold_arrays(std::vector<Fold> folds) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  for (std::size_t i = 0; i < folds.size(); ++i) {
    Ref train = rows_array(std::move(folds[i].train));
    Ref test = rows_array(std::move(folds[i].test));
    // `PyTuple_Pack` takes its own references, so `train` and `test` can drop theirs at the end of
    // the iteration. `PyList_SET_ITEM` instead steals the reference it is given, hence the
    // `release()`.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::checked(PyTuple_Pack(2, train.get(), test.get())).release());
  }
  return list;
}

// Row indices from an int64 array (read in place) or any sequence of ints.
std::vector<std::size_t> row_list(PyObject* object) {
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // The direct read needs one dimension, int64 elements, contiguous aligned memory and native
    // byte order. An int32 array, or a strided view such as `a[::2]` of a longer array, misses one
    // of these and is read as a plain sequence by `index_list` below.
    if (PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_INT64 && PyArray_ISCARRAY_RO(array) &&
        PyArray_ISNOTSWAPPED(array)) {
      const auto values = row_major<std::int64_t>(array, "rows");
      std::vector<std::size_t> rows(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t row = values[i];  // read once: the caller's array may change meanwhile
        // The cast below would turn -1 into 2^64 - 1, a huge row index, so negative values are
        // stopped before it. `PyErr_SetString` leaves the Python error pending and `Raised` only
        // unwinds to `guard`.
        if (row < 0) {
          PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
          throw Raised{};
        }
        rows[i] = static_cast<std::size_t>(row);
      }
      return rows;
    }
  }
  return index_list(object);
}

std::vector<Fold> read_folds(PyObject* object) {
  // A `str` is itself a sequence and would pass the next check, so it has to be turned away first.
  if (PyUnicode_Check(object)) throw type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(object))
    throw type_error("expected a sequence of (train, test) tuples, got " + type_name(Py_TYPE(object)));
  // Each item must be a tuple of exactly two entries: `([0, 1], [2])` is accepted, while the list
  // `[[0, 1], [2]]` and a three-entry tuple are type errors. The rows inside may be arrays or
  // sequences, since `row_list` takes both.
  return read_each(object, "expected a sequence of (train, test) tuples", [](PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
      throw type_error("expected a (train rows, test rows) tuple, got " + type_name(Py_TYPE(item)));
    Fold fold;
    fold.train = row_list(PyTuple_GET_ITEM(item, 0));
    fold.test = row_list(PyTuple_GET_ITEM(item, 1));
    return fold;
  });
}

// Null or `None` means that no target statistics are fitted. Otherwise the argument must be a pair
// whose first entry is an encoder and whose second lists the columns to encode.
std::optional<training::cv::TargetStatsRequest> read_target_stats(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  PyTypeObject* encoder_type = ordered_target_encoder_type();
  if (encoder_type == nullptr) throw Raised{};
  // The order of these tests matters: `PyTuple_GET_SIZE` and `PyTuple_GET_ITEM` do not check their
  // argument, so the tuple test must come first and the size test before the first entry is
  // touched.
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2 ||
      !PyObject_TypeCheck(PyTuple_GET_ITEM(object, 0), encoder_type))
    throw type_error("expected an (OrderedTargetEncoder, columns) tuple, got " + type_name(Py_TYPE(object)));
  return training::cv::TargetStatsRequest{value_of<data::OrderedTargetEncoder>(PyTuple_GET_ITEM(object, 0)),
                                          index_list(PyTuple_GET_ITEM(object, 1))};
}

std::optional<std::uint64_t> optional_count(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return to_u64(object);
}

PyObject* cv_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("cross-validating", [&] {
    // The first four arguments are required. The last two may arrive as null, which
    // `optional_count` and `read_target_stats` treat like `None`.
    static const Parameters<6> parameters{
        "cv", {"params", "data", "num_boost_round", "folds", "early_stopping_rounds", "target_stats"}, 6, 4};
    const auto [params_arg, data_arg, rounds_arg, folds_arg, stopping_arg, stats_arg] =
        parameters.bind(args, nargs, kwnames);
    const config::TrainingParams& params =
        argument("params", [&]() -> const config::TrainingParams& { return params_of(params_arg); });
    const data::DMatrix& matrix = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    const std::uint64_t rounds = argument("num_boost_round", [&] { return to_u64(rounds_arg); });
    // The folds are copied out of Python completely before training starts, so the worker does not
    // need to touch the caller's arrays or lists.
    std::vector<Fold> folds = argument("folds", [&] { return read_folds(folds_arg); });
    const std::optional<std::uint64_t> stopping =
        argument("early_stopping_rounds", [&] { return optional_count(stopping_arg); });
    std::optional<training::cv::TargetStatsRequest> stats =
        argument("target_stats", [&] { return read_target_stats(stats_arg); });
    // An empty optional compares unequal to 0, so `None` passes and only an explicit 0 is refused.
    if (stopping == std::uint64_t{0})
      throw LorvaneError::invalid_parameter("early_stopping_rounds", "must be greater than zero");

    // The folds train on the interruptible worker, as `train` does: Ctrl-C
    // sets the stop flag, which the round hook of every fold sees, and which
    // stops a fold's sketch and binning as a cancellation.
    const Hooks hooks;
    // The null last argument means there is no Python callback to call after a round; `cv` offers
    // none.
    training::RoundHook hook = round_hook(hooks.stop, hooks.failure, hooks.states, nullptr);
    const Cancellation cancel(*hooks.stop);
    using Results = std::vector<training::cv::CvResult>;
    // The lambda moves `folds`, `stats` and `hook` into the run, so it can be run only once and
    // the three are spent afterwards. `params` and `matrix` stay references into the Python
    // arguments, which the caller keeps alive until this function returns. `capture` stores an
    // exception in the outcome, as one cannot unwind from the worker into this thread.
    Outcome<Results> outcome = run_hooked(hooks, [&] {
      return capture<Results>([&] {
        return training::cv::CrossValidation{
            .params = params,
            .data = matrix,
            .folds = std::move(folds),
            .num_boost_round = static_cast<std::size_t>(rounds),
            .early_stopping_rounds =
                stopping ? std::optional<std::size_t>(static_cast<std::size_t>(*stopping)) : std::nullopt,
            .target_stats = std::move(stats),
            .round_hook = std::move(hook),
            .cancellation = cancel,
        }
            .run();
      });
    });
    // Rethrown on the calling thread, inside `guard`, which reports it to Python. This must come
    // before `outcome.value` is read, as a failed run has no results.
    if (outcome.error) std::rethrow_exception(outcome.error);
    const std::vector<training::cv::CvResult>& results = *outcome.value;
    // Builds one `(metric, means, stds)` tuple per metric, with one entry per recorded round in
    // both lists. Two metrics over 50 recorded rounds give two tuples, each holding two lists of
    // 50 floats.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t m = 0; m < results.size(); ++m) {
      // The list length comes from the recorded rounds, not from `num_boost_round`, so the lists
      // match whatever the run actually returned.
      const auto& rounds_of = results[m].rounds;
      Ref means = Ref::checked(PyList_New(static_cast<Py_ssize_t>(rounds_of.size())));
      Ref stds = Ref::checked(PyList_New(static_cast<Py_ssize_t>(rounds_of.size())));
      for (std::size_t r = 0; r < rounds_of.size(); ++r) {
        PyList_SET_ITEM(means.get(), static_cast<Py_ssize_t>(r), Ref::checked(PyFloat_FromDouble(rounds_of[r].first)).release());
        PyList_SET_ITEM(stds.get(), static_cast<Py_ssize_t>(r), Ref::checked(PyFloat_FromDouble(rounds_of[r].second)).release());
      }
      Ref name = Ref::checked(PyUnicode_FromStringAndSize(results[m].metric.data(),
                                                          static_cast<Py_ssize_t>(results[m].metric.size())));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(m),
                      Ref::checked(PyTuple_Pack(3, name.get(), means.get(), stds.get())).release());
    }
    return list.release();
  });
}

PyObject* k_fold_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("making folds", [&] {
    static const Parameters<3> parameters{"k_fold", {"n_rows", "nfold", "seed"}};
    const auto [rows_arg, nfold_arg, seed_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t n_rows = argument("n_rows", [&] { return to_u64(rows_arg); });
    const std::uint64_t nfold = argument("nfold", [&] { return to_u64(nfold_arg); });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    // `fold_arrays` takes the temporary vector directly, so the rows the core produced end up in
    // the arrays without a copy. Only the counts are cast to `size_t`; the seed stays a 64-bit
    // value.
    return fold_arrays(Fold::k_fold(static_cast<std::size_t>(n_rows), static_cast<std::size_t>(nfold), seed))
        .release();
  });
}

PyObject* forward_chaining_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("making folds", [&] {
    static const Parameters<3> parameters{"forward_chaining", {"n_rows", "n_splits", "gap"}};
    const auto [rows_arg, splits_arg, gap_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t n_rows = argument("n_rows", [&] { return to_u64(rows_arg); });
    const std::uint64_t n_splits = argument("n_splits", [&] { return to_u64(splits_arg); });
    const std::uint64_t gap = argument("gap", [&] { return to_u64(gap_arg); });
    return fold_arrays(Fold::forward_chaining(static_cast<std::size_t>(n_rows), static_cast<std::size_t>(n_splits),
                                              static_cast<std::size_t>(gap)))
        .release();
  });
}

PyObject* purged_forward_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("making folds", [&] {
    static const Parameters<5> parameters{
        "purged_forward", {"decision_at", "label_end", "validation_fraction", "blocks", "min_train"}};
    const auto [decision_arg, end_arg, fraction_arg, blocks_arg, min_arg] = parameters.bind(args, nargs, kwnames);
    // Both timestamp arguments must be one-dimensional int64 arrays. They are checked in signature
    // order along with the other arguments, before either array's values are read.
    PyArrayObject* decision = argument("decision_at", [&] { return as_array<std::int64_t>(decision_arg, 1); });
    PyArrayObject* end = argument("label_end", [&] { return as_array<std::int64_t>(end_arg, 1); });
    const double fraction = argument("validation_fraction", [&] { return to_f64(fraction_arg); });
    const std::uint64_t blocks = argument("blocks", [&] { return to_u64(blocks_arg); });
    const std::uint64_t min_train = argument("min_train", [&] { return to_u64(min_arg); });
    const auto decision_at = row_major<std::int64_t>(decision, "decision_at");
    const auto label_end = row_major<std::int64_t>(end, "label_end");
    // Filled inside the detached scope but declared outside it, because `fold_arrays` creates
    // Python objects and must run once the interpreter is held again.
    std::vector<Fold> folds;
    {
      Detached detached;
      folds = Fold::purged_forward(decision_at, label_end, fraction, static_cast<std::size_t>(blocks),
                                   static_cast<std::size_t>(min_train));
    }
    return fold_arrays(std::move(folds)).release();
  });
}

// These functions take four parameters while `PyCFunction` takes two. Going through `void (*)()`
// makes the conversion explicit, and Python calls the function with its real signature only
// because each table entry carries `METH_FASTCALL | METH_KEYWORDS`; the cast and the flags belong
// together.
PyCFunction fast(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Python functions built from a `PyMethodDef` keep a pointer to it, so these tables have static
// storage and the accessors below return their addresses.
PyMethodDef cv_method = {
    "cv", fast(cv_function), METH_FASTCALL | METH_KEYWORDS,
    "cv(params, data, num_boost_round, folds, early_stopping_rounds=None, target_stats=None)\n--\n\n"
    "Cross-validates over explicit `(train rows, test rows)` folds, with\n"
    "`target_stats = (encoder, columns)` fitted inside each fold. Ctrl-C stops\n"
    "it within a round and raises `KeyboardInterrupt`; nothing is returned."};
PyMethodDef k_fold_method = {"k_fold", fast(k_fold_function), METH_FASTCALL | METH_KEYWORDS,
                             "k_fold(n_rows, nfold, seed)\n--\n\nShuffled k-fold splits of `n_rows` rows."};
PyMethodDef forward_chaining_method = {
    "forward_chaining", fast(forward_chaining_function), METH_FASTCALL | METH_KEYWORDS,
    "forward_chaining(n_rows, n_splits, gap)\n--\n\n"
    "Forward-chaining (expanding-window) splits of `n_rows` time-ordered rows,\n"
    "purging `gap` rows before each test block."};
PyMethodDef purged_forward_method = {
    "purged_forward", fast(purged_forward_function), METH_FASTCALL | METH_KEYWORDS,
    "purged_forward(decision_at, label_end, validation_fraction, blocks, min_train)\n--\n\n"
    "Forward folds over timestamped rows, purging every training row whose\n"
    "label window reaches into its fold's test block."};

}  // namespace

PyMethodDef* cv_definition() { return &cv_method; }
PyMethodDef* k_fold_definition() { return &k_fold_method; }
PyMethodDef* forward_chaining_definition() { return &forward_chaining_method; }
PyMethodDef* purged_forward_definition() { return &purged_forward_method; }

}  // namespace lorvane::py
