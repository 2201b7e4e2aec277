import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import lorvane
from lorvane import DMatrix, Params, train

NO_INFO = {"categorical": None}


def matrix(features, **info):
    return DMatrix.dense(features, np.nan, dict(NO_INFO, **info))


@pytest.fixture(scope="module")
def features():
    return np.random.default_rng(2).normal(size=(100, 3)).astype(np.float32)


@pytest.fixture(scope="module")
def label(features):
    return (features[:, 0] - features[:, 1] + 0.3).astype(np.float32)


@pytest.fixture
def dtrain(features, label):
    return matrix(features, label=label)


def request(dtrain, **extra):
    return dict({"params": Params({"max_depth": 3}), "dtrain": dtrain, "num_boost_round": 5}, **extra)


def squared_error(label):
    def obj(margins):
        return (margins - label).astype(np.float32), np.ones_like(margins)
    return obj


# --- custom objective ------------------------------------------------------------------


def test_custom_objective_trains_like_the_built_in_loss(dtrain, label):
    params = Params({"max_depth": 3, "base_score": 0.25, "objective": "binary:logistic"})
    custom, _ = train(dict(request(dtrain, obj=squared_error(label)), params=params))
    built_in, _ = train(request(dtrain, params=Params({"max_depth": 3, "base_score": 0.25})))
    np.testing.assert_array_equal(custom.predict(dtrain, "margin"), built_in.predict(dtrain, "margin"))
    # The model keeps the callable's name, whatever `params` said; `params` is unchanged.
    assert custom.objective == "custom" and custom.base_margins == [0.25]
    assert params.to_dict()["objective"] == "binary:logistic"
    # Without transform, values are margins.
    np.testing.assert_array_equal(custom.predict(dtrain, "value"), custom.predict(dtrain, "margin"))


def test_objective_without_base_score_starts_from_zero(dtrain, label):
    model, _ = train(request(dtrain, obj=squared_error(label)))
    assert model.base_margins == [0.0]


@pytest.mark.parametrize("outputs, shape", [(None, (100,)), (3, (100, 3))])
def test_objective_receives_margins_shaped_by_outputs(dtrain, outputs, shape):
    shapes = []

    def obj(margins):
        shapes.append((margins.shape, margins.dtype, margins.flags.c_contiguous))
        return np.zeros(margins.size, np.float32), np.ones(margins.size, np.float32)

    extra = {"obj": obj} if outputs is None else {"obj": obj, "outputs": outputs}
    model, _ = train(request(dtrain, **extra))
    assert shapes == [(shape, np.float32, True)] * 5
    assert model.num_outputs == (outputs or 1)


@pytest.mark.parametrize("result, error, message", [
    (lambda m: (np.zeros(m.size - 1, np.float32), np.ones(m.size, np.float32)), lorvane.LorvaneError,
     "the custom objective returned 99 gradients and 100 hessians for 100 predictions"),
    (lambda m: (m.astype(np.float64), np.ones(m.size)), TypeError, None),
    (lambda m: (np.zeros((m.size, 2), np.float32)[:, 0], np.ones(m.size, np.float32)), TypeError,
     "grad must be a C-contiguous array"),
    (lambda m: (np.zeros(m.size, np.float32), np.ones((m.size, 1), np.float32)), TypeError, None),
    (lambda m: [np.zeros(m.size, np.float32), np.ones(m.size, np.float32)], TypeError, None),
    (lambda m: (np.zeros(m.size, np.float32),), ValueError, None),
    (lambda m: 1 / 0, ZeroDivisionError, None),
])
def test_bad_objective_results_fail_training(dtrain, result, error, message):
    calls = []

    def obj(margins):
        calls.append(1)
        return result(margins)

    with pytest.raises(error) as raised:
        train(request(dtrain, obj=obj, num_boost_round=50))
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    # Python is not called again once an error is recorded.
    assert calls == [1]


def test_after_an_objective_error_the_metric_is_not_called(dtrain):
    metric_calls = []

    def obj(margins):
        raise RuntimeError("objective failed")

    def metric(predictions, labels, weights):
        metric_calls.append(1)
        return 0.0

    with pytest.raises(RuntimeError, match="objective failed"):
        train(request(dtrain, obj=obj, evals=[(dtrain, "t")],
                      custom_metric={"function": metric, "name": "m", "maximize": False}))
    assert metric_calls == []


# --- custom metric ---------------------------------------------------------------------


def test_metric_scores_every_set_after_the_configured_metrics(dtrain, features, label):
    seen, reports = [], []

    def metric(predictions, labels, weights):
        seen.append((predictions.shape, labels.shape, weights))
        return float(np.mean(np.abs(predictions - labels)))

    valid = matrix(features[:40], label=label[:40])
    _, best = train(request(dtrain, evals=[(dtrain, "train"), (valid, "valid")],
                            custom_metric={"function": metric, "name": "mae-py", "maximize": False},
                            on_round=lambda i, report: reports.append(report)))
    assert best is None
    assert seen[:2] == [((100,), (100,), None), ((40,), (40,), None)]
    assert [(name, metric) for name, metric, _ in reports[0]] == [
        ("train", "rmse"), ("train", "mae-py"), ("valid", "rmse"), ("valid", "mae-py")]
    assert all(type(score) is float for _, _, score in reports[0])


def test_metric_with_a_label_matrix_and_weights(features, label):
    seen = []

    def metric(predictions, labels, weights):
        seen.append((predictions.shape, labels.shape, weights.shape, weights.dtype))
        return 1

    labels = np.stack([label, -label], axis=1)
    dtrain = matrix(features, label=labels, weight=np.linspace(1, 2, 100, dtype=np.float32))
    reports = []
    train(request(dtrain, evals=[(dtrain, "t")], custom_metric={"function": metric, "name": "m", "maximize": True},
                  on_round=lambda i, report: reports.append(report)))
    # One weight per label cell; an integer result is taken as a float.
    assert seen[0] == ((100, 2), (100, 2), (200,), np.float32)
    assert reports[0][-1] == ("t", "m", 1.0)


def test_metric_drives_early_stopping(dtrain):
    scores = iter([5, 4, 6, 3, 2, 1, 0, 0, 0, 0])
    _, best = train(request(dtrain, num_boost_round=10, evals=[(dtrain, "t")], early_stopping_rounds=2,
                            custom_metric={"function": lambda *args: next(scores), "name": "m", "maximize": True}))
    assert best == 6.0


def test_metric_result_without_a_float_value_fails_training(dtrain):
    with pytest.raises(TypeError):
        train(request(dtrain, evals=[(dtrain, "t")],
                      custom_metric={"function": lambda *args: "high", "name": "m", "maximize": False}))


# --- per-round hook --------------------------------------------------------------------


@pytest.mark.parametrize("answer, rounds", [(lambda i: i == 3, 4), (lambda i: None, 5), (lambda i: False, 5),
                                            (lambda i: [] if i < 1 else [1], 2)])
def test_on_round_result_stops_training(dtrain, answer, rounds):
    calls = []

    def on_round(iteration, report):
        calls.append((iteration, report))
        return answer(iteration)

    model, _ = train(request(dtrain, on_round=on_round))
    assert model.num_boosted_rounds == rounds
    assert calls == [(i, []) for i in range(rounds)]


def test_on_round_counts_iterations_from_the_start_of_the_model(dtrain):
    first, _ = train(request(dtrain, num_boost_round=2))
    seen = []
    train(request(dtrain, num_boost_round=2, init_model=first, on_round=lambda i, report: seen.append(i)))
    assert seen == [2, 3]


def test_on_round_exception_propagates(dtrain):
    calls = []

    def on_round(iteration, report):
        calls.append(iteration)
        if iteration == 2:
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here") as raised:
        train(request(dtrain, num_boost_round=10, on_round=on_round))
    assert calls == [0, 1, 2]
    assert raised.value.__traceback__ is not None


def test_on_round_result_without_truth_value(dtrain):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")

    with pytest.raises(RuntimeError, match="no truth value"):
        train(request(dtrain, on_round=lambda i, report: NoTruth()))


# --- the thread the callbacks run on ----------------------------------------------------


class Held:
    """An object whose release a weak reference shows."""


@pytest.mark.parametrize("callbacks", [("on_round",), ("obj",), ("custom_metric",),
                                       ("on_round", "obj", "custom_metric")])
def test_callbacks_of_one_training_share_the_worker_thread_and_its_thread_state(dtrain, label, callbacks):
    # The worker keeps one Python thread state for all its callbacks, as a
    # Python thread does: thread-local data set in one call is there in the
    # next, and released once training returns.
    local = threading.local()
    seen, held = [], []

    def note(kind):
        local.calls = getattr(local, "calls", 0) + 1
        if not hasattr(local, "held"):
            local.held = Held()
            held.append(weakref.ref(local.held))
        seen.append((kind, threading.get_ident(), local.calls))

    def on_round(iteration, report):
        note("on_round")

    def obj(margins):
        note("obj")
        return squared_error(label)(margins)

    def metric(predictions, labels, weights):
        note("custom_metric")
        return 0.0

    given = {"on_round": on_round, "obj": obj,
             "custom_metric": {"function": metric, "name": "m", "maximize": False}}
    extra = {kind: given[kind] for kind in callbacks}
    if "custom_metric" in extra:
        extra["evals"] = [(dtrain, "t")]
    train(request(dtrain, **extra))

    assert sorted({kind for kind, _, _ in seen}) == sorted(callbacks) and len(seen) == 5 * len(callbacks)
    idents = {ident for _, ident, _ in seen}
    assert len(idents) == 1 and threading.get_ident() not in idents
    assert [calls for _, _, calls in seen] == list(range(1, len(seen) + 1))
    assert len(held) == 1 and held[0]() is None


# Trains with Python callbacks while tracemalloc traces: its hook on CPython's
# raw allocator takes the interpreter for every allocation, the Python thread
# state of a library thread included. Each case trains untraced first, then
# traced from the start (`-X tracemalloc`), or from inside its first callback
# (so that later thread states are made while traced); prints whether the two
# models agree.
TRACED_SCRIPT = """
import sys, tracemalloc
import numpy as np
from lorvane import DMatrix, OnlineModel, OnlineParams, Params, train

case, start = sys.argv[1:]
rng = np.random.default_rng(4)
x = rng.normal(size=(80, 3)).astype(np.float32)
y = (x[:, 0] - x[:, 1]).astype(np.float32)
d = DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
traced = False


def starting(answer):
    def call(*args):
        if traced and start == "in the first callback" and not tracemalloc.is_tracing():
            tracemalloc.start()
        return answer(*args)
    return call


on_round = starting(lambda iteration, report: None)
obj = starting(lambda margins: ((margins - y).astype(np.float32), np.ones_like(margins)))
metric = starting(lambda predictions, labels, weights: float(np.mean(np.abs(predictions - labels))))


def run():
    params = Params({"max_depth": 2})
    request = {"params": params, "dtrain": d, "num_boost_round": 4}
    if case == "OnlineModel.update on_round":
        online = OnlineModel.train(params, d, 4, OnlineParams.exact())
        online.update(DMatrix.dense(x[:10], np.nan, {"categorical": None, "label": y[:10]}),
                      np.array([3], np.int64), on_round)
        return online.model.save("json")
    if case == "on_round":
        request.update(on_round=on_round)
    elif case == "custom_metric":
        request.update(evals=[(d, "t")], custom_metric={"function": metric, "name": "m", "maximize": False})
    elif case == "obj":
        request.update(obj=obj)
    else:  # the outer bags of an EBM call the objective on the pool's threads
        request.update(obj=obj, params=Params({"booster": "ebm", "ebm_outer_bags": 4, "max_depth": 2, "nthread": 4}))
    return train(request)[0].save("json")


untraced = run()
traced = True
if start == "at the start":
    tracemalloc.start()
print("same" if run() == untraced else "different", tracemalloc.is_tracing(), flush=True)
"""


@pytest.mark.parametrize("start", ["at the start", "in the first callback"])
@pytest.mark.parametrize("case", ["on_round", "obj", "custom_metric", "obj on the pool's threads",
                                  "OnlineModel.update on_round"])
def test_callbacks_run_while_tracemalloc_traces(case, start):
    child = subprocess.run([sys.executable, "-c", TRACED_SCRIPT, case, start], capture_output=True, text=True,
                           timeout=120)
    assert (child.returncode, child.stdout) == (0, "same True\n"), child.stderr[-2000:]
