"""Many threads at once over the module's classes, started together at a
barrier: matrix builds, training, every kind of prediction, saving and loading
on shared models, arguments read from lists and mappings other threads
rewrite, first uses racing in fresh processes, and an online model read while
it is updated.

Every result equals, bit for bit, the same computation done first on one
thread. On the free-threaded interpreter (PYTHON_GIL=0) the threads overlap in
the binding code too; with the GIL the test is a cheaper run of the same
checks. A watchdog dumps every stack and exits if anything hangs.

LORVANE_STRESS_TIMEOUT is the watchdog's limit in seconds.
"""

import faulthandler
import hashlib
import os
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

from lorvane import (Booster, CompactModel, DMatrix, GpuModel, LorvaneError, OnlineModel, OnlineParams, Params,
                     samples_quantiles, shape_functions, train)

from thread_helpers import in_threads

TIMEOUT = float(os.environ.get("LORVANE_STRESS_TIMEOUT", "600"))
THREADS = 12
REPEATS = 3
ONLINE_ROWS = 2000
HERE = os.path.dirname(os.path.abspath(__file__))
BUSY = ("the online model is being updated (from another thread or this update's callback); its model, data and "
        "updates are available once the update returns")


def fingerprint(value):
    """A value that compares equal exactly when the results are equal bit for
    bit (array bytes, float bits, -0.0 and NaN included)."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(item) for item in value))
    if isinstance(value, dict):
        return ("dict", tuple((key, fingerprint(item)) for key, item in value.items()))
    return value


def digest(value):
    return hashlib.sha256(repr(fingerprint(value)).encode()).hexdigest()


def features_and_label(rows, seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, 6)).astype(np.float32)
    values[:, 5] = rng.integers(0, 8, rows)
    values[rng.random(values.shape) < 0.05] = np.nan
    label = (np.nan_to_num(values[:, 0]) * 2 - np.nan_to_num(values[:, 1]) * np.nan_to_num(values[:, 2])
             + np.nan_to_num(values[:, 5]) % 3).astype(np.float32)
    return values, label


def csr_parts(values):
    present = ~np.isnan(values)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    return indptr, np.nonzero(present)[1].astype(np.int64), values[present].astype(np.float32)


class Shared:
    def __init__(self):
        self.values, self.label = features_and_label(20000, 17)
        self.weight = np.linspace(0.5, 1.5, len(self.label), dtype=np.float32)
        self.csr = csr_parts(self.values)
        self.info = {"label": self.label, "weight": self.weight, "categorical": [5]}
        self.dtrain = DMatrix.dense(self.values, np.nan, self.info)
        self.params = Params({"max_depth": 4, "eta": 0.3, "subsample": 0.8, "seed": 3})
        self.booster, _ = train({"params": self.params, "dtrain": self.dtrain, "num_boost_round": 8,
                                 "evals": [(self.dtrain, "train")], "early_stopping_rounds": 2})
        self.queries = self.dtrain.select_rows(np.arange(0, 20000, 10, dtype=np.int64))
        self.dist_booster, _ = train({"params": Params({"objective": "dist:normal", "max_depth": 3}),
                                      "dtrain": self.dtrain, "num_boost_round": 4})
        self.distributions = self.dist_booster.predict_distribution(self.queries)
        ebm, _ = train({"params": Params({"booster": "ebm", "max_depth": 2, "ebm_interactions": 1,
                                          "ebm_outer_bags": 1}),
                        "dtrain": DMatrix.dense(self.values[:600], np.nan, {"label": self.label[:600],
                                                                           "categorical": [5]}),
                        "num_boost_round": 4})
        self.ebm = ebm
        self.pair = next(shape for shape in shape_functions(ebm)[1] if len(shape.features) == 2)
        self.draws = np.random.default_rng(2).normal(size=(20, 15, 2)).astype(np.float32)


@pytest.fixture(scope="module")
def shared():
    return Shared()


@pytest.fixture
def watchdog():
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


# --- Workloads on shared objects -----------------------------------------------------


def matrix_summary(shared, matrix):
    return (matrix.num_row, matrix.num_col, matrix.label, matrix.weight, matrix.categorical,
            shared.booster.predict(matrix, "margin"))


def build_dense(shared):
    return matrix_summary(shared, DMatrix.dense(shared.values, np.nan, shared.info))


def build_csr(shared):
    return matrix_summary(shared, DMatrix.csr(shared.csr, shared.values.shape[1], shared.info))


def train_on_csr(shared):
    data = DMatrix.csr(shared.csr, shared.values.shape[1], shared.info)
    booster, best = train({"params": shared.params, "dtrain": data, "num_boost_round": 4,
                           "evals": [(shared.queries, "queries")]})
    return booster.save("binary"), best


def every_prediction(shared):
    booster, queries = shared.booster, shared.queries
    return ([booster.predict(queries, kind) for kind in ("value", "margin", "contribs", "interactions")],
            booster.predict(queries, "value", (0, 3)), booster.predict_leaf(queries),
            booster.predict_virtual_ensembles(queries, 2, False), booster.predict_uncertainty(queries, 2),
            [booster.feature_importance(kind) for kind in ("weight", "gain", "cover", "total_gain", "total_cover")],
            booster.slice(0, 4, 2).predict(queries, "value"), booster.size_report(),
            shared.dist_booster.predict_distribution(queries).params)


def compact_model(shared):
    compact = shared.booster.to_compact()
    saved = compact.save()
    return saved, compact.predict(shared.queries, False), CompactModel.load(saved).predict(shared.queries, True)


def save_and_load(shared):
    results = []
    for fmt in ("binary", "json", "xgboost-json", "xgboost-ubjson"):
        saved = shared.booster.save(fmt)
        results.append((saved, Booster.load(saved, "auto").predict(shared.queries, "margin")))
    return results


def distributions(shared):
    y = shared.label[:shared.distributions.params.shape[0]].astype(np.float64)
    return (shared.distributions.mean(), shared.distributions.interval(0.8), shared.distributions.cdf(y),
            shared.distributions.log_prob(list(y)), shared.distributions.crps(y))


def shapes(shared):
    intercept, terms = shape_functions(shared.ebm)
    return intercept, [term.values for term in terms], shared.pair.value([0.3, 1.0]), shared.pair.cell([-2.0, 5.0])


WORKLOADS = {
    "dense DMatrix": build_dense,
    "CSR DMatrix": build_csr,
    "training": train_on_csr,
    "every prediction kind": every_prediction,
    "compact model": compact_model,
    "save and load": save_and_load,
    "distributions": distributions,
    "EBM shapes": shapes,
}


@pytest.mark.parametrize("workload", WORKLOADS)
def test_threads_on_shared_objects_get_the_single_thread_result(shared, watchdog, workload):
    work = WORKLOADS[workload]
    expected = fingerprint(work(shared))
    results = in_threads(THREADS, lambda slot: [fingerprint(work(shared)) for _ in range(REPEATS)])
    for slot, repeated in enumerate(results):
        for result in repeated:
            assert result == expected, f"thread {slot} differs"


# --- Lists rewritten while they are read ---------------------------------------------


def params_reader(shared, metrics):
    return Params({"eval_metric": metrics, "max_depth": 2}).to_dict()


def group_reader(shared, sizes):
    return DMatrix.dense(shared.values[:1000], np.nan, {"categorical": None, "group": sizes}).group


# reader: (list A, list B, call given the list). A writer thread swaps the
# shared list's contents between A and B (in one slice assignment each time),
# so every call must give A's or B's result, never a mixture or a crash.
LIST_READERS = {
    "Params list value": (["rmse"], ["rmse", "mae", "logloss", "rmsle"], params_reader),
    "samples_quantiles levels": ([0.1, 0.5, 0.9], [0.05, 0.2, 0.4, 0.6, 0.95],
                                 lambda shared, levels: samples_quantiles(shared.draws, levels)),
    "Distributions.cdf y": (list(np.linspace(-2, 2, 2000)), list(np.linspace(3, -1, 2000)),
                            lambda shared, y: shared.distributions.cdf(y)),
    "Distributions.crps y": (list(np.linspace(-2, 2, 2000)), list(np.linspace(3, -1, 2000)),
                             lambda shared, y: shared.distributions.crps(y)),
    "TermShape.value x": ([0.1, 1.0], [-0.5, 3.0], lambda shared, x: shared.pair.value(x)),
    "DMatrix info group": ([500, 500], [250, 250, 100, 400], group_reader),
}


@pytest.mark.parametrize("reader", LIST_READERS)
def test_list_readers_see_one_whole_list_while_another_thread_rewrites_it(shared, watchdog, reader):
    first, second, call = LIST_READERS[reader]
    expected = {fingerprint(call(shared, list(first))), fingerprint(call(shared, list(second)))}
    values = list(first)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            values[:] = second
            values[:] = first

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        results = in_threads(THREADS - 1, lambda slot: [fingerprint(call(shared, values)) for _ in range(20)])
    finally:
        stop.set()
        writer.join()
    for slot, repeated in enumerate(results):
        for result in repeated:
            assert result in expected, f"thread {slot} read a list that was never whole"


# --- A mapping whose keys change while they are checked ------------------------------


def test_info_keys_checked_while_another_thread_rewrites_them(shared, watchdog):
    # The writer adds and removes a misspelt key, each time a fresh str that only
    # the dict holds: a check that borrowed the key from the dict would read it
    # after it was freed. Every build succeeds or refuses that key.
    values, label, weight = shared.values[:1000], shared.label[:1000], shared.weight[:1000]
    info = {"label": label, "weight": weight, "categorical": None}
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            key = "".join(["wie", "ght"])
            info[key] = weight
            del info[key]

    def build(slot):
        for _ in range(100):
            try:
                matrix = DMatrix.dense(values, np.nan, info)
            except TypeError as error:
                assert str(error) == "unknown Info field `wieght` (did you mean `weight`?)"
            else:
                assert np.array_equal(matrix.weight, weight)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        in_threads(THREADS - 1, build)
    finally:
        stop.set()
        writer.join()


# --- First uses racing in fresh processes --------------------------------------------


def first_use_gpu_model(booster, data):
    try:
        return booster.to_gpu(None).predict(data, "value", None)
    except LorvaneError as error:
        return type(error).__name__, str(error)


def first_use_error(booster, data):
    try:
        DMatrix.csr((np.array([0, 5], np.int64), np.zeros(1, np.int64), np.zeros(1, np.float32)), 2,
                    {"categorical": None})
    except Exception as error:  # noqa: BLE001 - the class is what is checked
        return type(error).__module__, type(error).__name__, str(error)
    raise AssertionError("a broken CSR matrix was accepted")


def first_use_training(booster, data):
    trained, best = train({"params": Params({"max_depth": 2, "nthread": 1}), "dtrain": data, "num_boost_round": 2,
                           "evals": [(data, "train")], "on_round": lambda iteration, report: False})
    return trained.save("binary"), best


# Process-wide things made on first use: interned request keys, exception
# classes, the GPU client and context, the SHAP rule, imported classes.
FIRST_USES = {
    "training": first_use_training,
    "GPU availability": lambda booster, data: (GpuModel.available(None), GpuModel.device_name(None)),
    "GPU model": first_use_gpu_model,
    "SHAP": lambda booster, data: booster.predict(data, "contribs"),
    "compact model": lambda booster, data: booster.to_compact().predict(data, False),
    "exception classes": first_use_error,
    "Params from a Mapping": lambda booster, data: Params(types.MappingProxyType({"max_depth": 3})).to_dict(),
}


def first_use_inputs(model_path):
    values, label = features_and_label(500, 5)
    with open(model_path, "rb") as file:
        booster = Booster.load(file.read(), "binary")
    return booster, DMatrix.dense(values, np.nan, {"label": label, "categorical": [5]})


def race_first_use(name, model_path):
    """Run in a fresh process: THREADS threads make the first call of `name`
    at once; prints each thread's result digest."""
    booster, data = first_use_inputs(model_path)
    use = FIRST_USES[name]
    for result in in_threads(THREADS, lambda slot: use(booster, data)):
        print(digest(result))


def test_first_uses_racing_in_fresh_processes_agree_with_one_thread(shared, watchdog, tmp_path):
    model_path = tmp_path / "model.bin"
    model_path.write_bytes(shared.booster.save("binary"))
    script = "import sys; sys.path.insert(0, {here!r}); import {module} as t; t.race_first_use({name!r}, {path!r})"
    children = {name: subprocess.Popen([sys.executable, "-X", "faulthandler", "-c",
                                        script.format(here=HERE, module=__name__, name=name, path=str(model_path))],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for name in FIRST_USES}
    booster, data = first_use_inputs(model_path)
    expected = {name: digest(use(booster, data)) for name, use in FIRST_USES.items()}
    failures = []
    for name, child in children.items():
        out, err = child.communicate(timeout=TIMEOUT / 2)
        if child.returncode != 0:
            failures.append(f"{name}: exit status {child.returncode}\n{err[-2000:]}")
        elif out.split() != [expected[name]] * THREADS:
            failures.append(f"{name}: {out.split()} != {expected[name]}")
    assert not failures, "\n".join(failures)


# --- A shared online model -----------------------------------------------------------


def model_state(online):
    return fingerprint(online.model.save("binary"))


def data_state(online):
    data = online.data
    return fingerprint((data.num_row, data.label))


def online_states(online):
    """The model and the data: two separate reads."""
    return model_state(online), data_state(online)


def online_fixture():
    values, label = features_and_label(ONLINE_ROWS, 23)
    params = Params({"max_depth": 3, "eta": 0.3, "base_score": 0.5, "max_bin": 32})
    online = OnlineModel.train(params, DMatrix.dense(values, np.nan, {"label": label, "categorical": None}), 4,
                               OnlineParams.exact())
    # Three rows out and three in: the row count stays the same throughout.
    updates = [(DMatrix.dense(np.ascontiguousarray(values[k:k + 3] * 0.5), np.nan,
                              {"label": np.ascontiguousarray(label[k:k + 3]), "categorical": None}),
                np.array([k + 7, k + 900, k + 1800], np.int64)) for k in range(0, 36, 3)]
    return online, updates


def read_position(read, positions):
    """The position of the state `read` returns among the states the updates
    pass through, or None for the busy error."""
    try:
        state = read()
    except LorvaneError as error:
        assert str(error) == BUSY, str(error)
        return None
    assert state in positions, "read a state no update produced"
    return positions[state]


def test_online_model_read_by_many_threads_while_one_updates(watchdog):
    reference, updates = online_fixture()
    states = [online_states(reference)]
    reports = []
    for additions, deletions in updates:
        reports.append(reference.update(additions, deletions))
        states.append(online_states(reference))
    models = {model: position for position, (model, _) in enumerate(states)}
    datas = {data: position for position, (_, data) in enumerate(states)}
    assert len(models) == len(datas) == len(states), "an update left the model or the data as they were"

    online, _ = online_fixture()
    # No update running: every read succeeds.
    for slot, repeated in enumerate(in_threads(THREADS, lambda slot: [online_states(online) for _ in range(REPEATS)])):
        for result in repeated:
            assert result == states[0], f"thread {slot}: concurrent reads without an update collided or differed"

    # One thread updates while the others read: a read gives a state the
    # updates pass through, never an earlier one than the same thread saw
    # before, or the busy error. An update that meets a read in progress is
    # refused as busy, changing nothing, and is tried again.
    done = threading.Event()

    def update(additions, deletions):
        while True:
            try:
                return online.update(additions, deletions)
            except LorvaneError as error:
                assert str(error) == BUSY, str(error)

    def work(slot):
        if slot == 0:
            try:
                return [update(additions, deletions) for additions, deletions in updates]
            finally:
                done.set()
        seen = []
        while not done.is_set():
            seen += [read_position(lambda: model_state(online), models),
                     read_position(lambda: data_state(online), datas)]
            assert online.num_row == ONLINE_ROWS
            time.sleep(0.0005)  # a gap between reads, so the updater gets its turn
        seen = [position for position in seen if position is not None]
        assert seen == sorted(seen), f"thread {slot} saw the model go back: {seen}"
        return None

    updated = in_threads(THREADS, work)[0]
    assert updated == reports
    assert online_states(online) == states[-1]
