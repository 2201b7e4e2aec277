import json
import threading

import numpy as np
import pytest

from lorvane import (Booster, DMatrix, IncompatibleModelError, InvalidDataError, LorvaneError, OnlineModel,
                     OnlineParams, Params, train)
from thread_helpers import interrupt_after, interrupted_while_running

BUSY = ("the online model is being updated (from another thread or this update's callback); its model, data and "
        "updates are available once the update returns")
PARAMS = {"max_depth": 4, "eta": 0.3, "base_score": 0.5, "max_bin": 64, "tree_method": "hist"}
NO_DELETIONS = np.zeros(0, dtype=np.int64)


def matrix(features, label=None, **info):
    info = dict({"categorical": None}, **info)
    if label is not None:
        info["label"] = np.ascontiguousarray(label, dtype=np.float32)
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, info)


def make(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


@pytest.fixture(scope="module")
def rows():
    return make(600, 1)


def snapshot(online):
    return online.model.save("json"), online.data.num_row, online.num_row


def kept_nodes(old, new):
    count = 0
    for a, b in zip(json.loads(old)["trees"], json.loads(new)["trees"]):
        for p, q in zip(a["nodes"], b["nodes"]):
            count += all(p[k] == q[k] for k in ("left", "split_feature", "split_cond", "default_left"))
    return count


def node_count(online):
    return sum(len(t["nodes"]) for t in json.loads(online.model.save("json"))["trees"])


# --- exact mode ------------------------------------------------------------------------


@pytest.mark.parametrize("params", [PARAMS, dict(PARAMS, objective="binary:logistic", max_depth=3, gamma=0.2)])
def test_exact_update_equals_training_on_the_composed_data(rows, params):
    x, y = rows
    if params.get("objective") == "binary:logistic":
        y = (y > 0).astype(np.float32)
    online = OnlineModel.train(Params(params), matrix(x, y), 8, OnlineParams.exact())
    before = online.model.save("json")
    x_new, y_new = make(30, 2)
    if params.get("objective") == "binary:logistic":
        y_new = (y_new > 0).astype(np.float32)
    deletions = np.array([5, 0, 599, 100], dtype=np.int64)
    report = online.update(matrix(x_new, y_new), deletions)
    keep = np.setdiff1d(np.arange(600), deletions)
    reference, _ = train({"params": Params(params), "dtrain": matrix(np.concatenate([x[keep], x_new]),
                                                                     np.concatenate([y[keep], y_new])),
                          "num_boost_round": 8})
    after = online.model.save("json")
    assert after == reference.save("json")
    np.testing.assert_array_equal(online.model.predict(matrix(x), "margin"), reference.predict(matrix(x), "margin"))
    assert report == (kept_nodes(before, after), 8, 626)
    assert online.num_row == 626 == online.data.num_row
    # The deletions of the next update refer to the new rows.
    assert online.update(None, np.array([625], dtype=np.int64))[2] == 625


def test_exact_mode_keeps_categorical_features_and_compressed_storage(rows):
    x, y = rows
    x = x.copy()
    x[:, 3] = np.abs(np.round(x[:, 3] * 2))
    online = OnlineModel.train(Params(PARAMS), matrix(x, y, categorical=[3]), 3, OnlineParams.exact())
    assert online.update(matrix(x[:5], y[:5], categorical=[3]), np.array([1], dtype=np.int64))[2] == 604
    with pytest.raises(InvalidDataError, match="added rows need the training data's columns and feature types"):
        online.update(matrix(x[:5], y[:5]), NO_DELETIONS)
    with pytest.raises(LorvaneError, match=r"in-place updates need numerical features in the approximate mode"):
        OnlineModel.train(Params(PARAMS), matrix(x, y, categorical=[3]), 3, OnlineParams.approximate(0.5))


# --- approximate mode ----------------------------------------------------------------


def test_approximate_empty_update_keeps_every_node(rows):
    x, y = rows
    online = OnlineModel.train(Params(PARAMS), matrix(x, y), 10, OnlineParams.approximate(0.5))
    margins = online.model.predict(matrix(x), "margin")
    assert online.update(None, NO_DELETIONS) == (node_count(online), 0, 0)
    np.testing.assert_array_equal(online.model.predict(matrix(x), "margin"), margins)


def test_approximate_update_keeps_newton_leaves_and_tracks_the_exact_mode():
    x, y = make(3000, 3)
    x_test, y_test = make(1000, 4)
    x_new, y_new = make(30, 5)
    deletions = np.arange(0, 3000, 100, dtype=np.int64)  # 1% of the rows
    params = Params(dict(PARAMS, max_depth=5))
    approximate = OnlineModel.train(params, matrix(x, y), 30, OnlineParams.approximate(0.5))
    exact = OnlineModel.train(params, matrix(x, y), 30, OnlineParams.exact())
    kept, regrown, refreshed = approximate.update(matrix(x_new, y_new), deletions)
    exact.update(matrix(x_new, y_new), deletions)
    assert regrown > 0 and refreshed >= 30 and kept > 0
    # The first tree's leaves are the Newton values of their rows: the leaf
    # check of `from_model` passes on the updated state.
    OnlineModel.from_model(approximate.model, params, approximate.data, OnlineParams.approximate(0.5))

    def rmse(online):
        return float(np.sqrt(np.mean((online.model.predict(matrix(x_test), "value") - y_test) ** 2)))

    assert rmse(approximate) <= 1.05 * rmse(exact)
    # A second update runs on the committed cache.
    assert approximate.update(None, np.array([0, 1], dtype=np.int64))[2] >= 0


def test_approximate_refuses_values_beyond_the_cuts(rows):
    x, y = rows
    online = OnlineModel.train(Params(PARAMS), matrix(x, y), 2, OnlineParams.approximate(1.0))
    outside = x[:2].copy()
    outside[1, 2] = 1e6
    with pytest.raises(InvalidDataError) as raised:
        online.update(matrix(outside, y[:2]), NO_DELETIONS)
    assert str(raised.value).endswith(
        "added row 1 has feature 2 = 1000000, beyond the training data's bins, which the approximate mode keeps "
        "fixed; use the exact mode (`OnlineParams::exact`, Python `OnlineParams.exact()`), or rebuild the state on "
        "data covering it with `OnlineModel::from_model`")
    inside = x[:2].copy()
    inside[0, 0] = -1e6
    inside[1, 1] = np.nan
    assert online.update(matrix(inside, y[:2]), NO_DELETIONS) is not None


def test_from_model_checks_the_model(rows):
    x, y = rows
    data = matrix(x, y)
    params = Params(PARAMS)
    other, _ = train({"params": Params(dict(PARAMS, eta=0.5)), "dtrain": data, "num_boost_round": 2})
    OnlineModel.from_model(other, Params(dict(PARAMS, eta=0.5)), data, OnlineParams.approximate(0.5))
    OnlineModel.from_model(other, params, data, OnlineParams.exact())  # no leaf check in the exact mode
    with pytest.raises(IncompatibleModelError, match=r"leaf \d+ of the first tree holds"):
        OnlineModel.from_model(other, params, data, OnlineParams.approximate(0.5))
    early, _ = train({"params": params, "dtrain": data, "num_boost_round": 10,
                      "evals": [(data, "train")], "early_stopping_rounds": 1})
    assert early.best_iteration == 9
    with pytest.raises(IncompatibleModelError) as raised:
        OnlineModel.from_model(early, params, data, OnlineParams.exact())
    assert str(raised.value).endswith("an early-stopped model (best_iteration 9 of 10 iterations) is not updatable: "
                                      "slice it to its best iterations first (`slice(..10, 1)`)")
    deep, _ = train({"params": Params(dict(PARAMS, max_depth=6)), "dtrain": data, "num_boost_round": 1})
    with pytest.raises(IncompatibleModelError, match="not a single-output, unweighted, unshrunk"):
        OnlineModel.from_model(deep, params, data, OnlineParams.exact())


@pytest.mark.parametrize("extra, key, text", [
    ({"booster": "gblinear"}, "booster", "in-place updates need booster = gbtree"),
    ({"tree_method": "exact"}, "tree_method", "in-place updates need tree_method = hist"),
    ({"grow_policy": "lossguide"}, "grow_policy", "in-place updates need depth-wise growth with a max_depth and no "
                                                  "max_leaves (a node's subtree must depend on its rows only)"),
    ({"subsample": 0.5}, "subsample", "in-place updates need no row or column sampling (a retrain would draw "
                                      "different samples)"),
    ({"objective": "reg:absoluteerror"}, "objective", "in-place updates need a built-in objective with per-row "
                                                      "gradients and Newton-step leaves (not ranking, survival:cox, "
                                                      "reg:absoluteerror, reg:quantileerror, or a custom loss)"),
    ({"objective": "multi:softprob", "num_class": 3}, "objective", "in-place updates need a single-output objective"),
])
def test_unsupported_settings_are_refused(rows, extra, key, text):
    x, y = rows
    if "num_class" in extra:
        y = np.abs(np.round(y)).clip(0, 2)
    with pytest.raises(LorvaneError) as raised:
        OnlineModel.train(Params(dict(PARAMS, **extra)), matrix(x, y), 2, OnlineParams.exact())
    assert str(raised.value) == f"invalid parameter `{key}`: {text}"


def test_online_params():
    assert isinstance(OnlineParams.approximate(1.0), OnlineParams)
    for bad, shown in [(0.0, "0"), (-0.5, "-0.5"), (1.0000001, "1.0000001"), (float("nan"), "NaN"), (2.0, "2")]:
        with pytest.raises(LorvaneError) as raised:
            OnlineParams.approximate(bad)
        assert str(raised.value) == f"invalid parameter `tolerance`: must be in (0, 1], got {shown}"
    for cls in (OnlineModel, OnlineParams):
        with pytest.raises(TypeError):
            cls()
    import inspect
    assert str(inspect.signature(OnlineModel.update)) == "(self, /, additions, deletions, on_round=None)"
    assert str(inspect.signature(OnlineModel.train)) == "(params, dtrain, num_boost_round, mode)"
    assert str(inspect.signature(OnlineModel.from_model)) == "(booster, params, dtrain, mode)"
    assert OnlineModel.model.__doc__ == "The current model (a copy)."
    assert OnlineParams.__doc__.startswith("An update mode (`online::OnlineParams`)")


# --- failures change nothing ----------------------------------------------------------


@pytest.fixture(params=["exact", "approximate"])
def online(rows, request):
    x, y = rows
    mode = OnlineParams.exact() if request.param == "exact" else OnlineParams.approximate(0.5)
    return OnlineModel.train(Params(PARAMS), matrix(x[:200], y[:200]), 4, mode)


def test_refused_updates_change_nothing(online, rows):
    x, y = rows
    before = snapshot(online)
    cases = [
        (None, np.array([3, 200], dtype=np.int64), LorvaneError, "row 200 is out of range for 200 rows"),
        (None, np.array([3, 3, 500], dtype=np.int64), LorvaneError, "row 3 is deleted twice"),
        (None, np.arange(200, dtype=np.int64), LorvaneError, "an update must leave at least one row"),
        (matrix(x[:2]), NO_DELETIONS, InvalidDataError, "in-place updates need one label per row"),
        (matrix(x[:2], y[:2], weight=np.ones(2, dtype=np.float32)), NO_DELETIONS, InvalidDataError,
         "in-place updates do not support weights, base margins, groups, label bounds, or feature weights"),
        (matrix(np.ones((2, 6)), y[:2]), NO_DELETIONS, InvalidDataError,
         "added rows need the training data's columns and feature types"),
    ]
    for additions, deletions, cls, text in cases:
        with pytest.raises(cls, match=text):
            online.update(additions, deletions)
        assert snapshot(online) == before
    for bad in [np.zeros(2, dtype=np.int32), np.zeros((1, 2), dtype=np.int64), [0, 1]]:
        with pytest.raises(TypeError):
            online.update(None, bad)
    with pytest.raises(TypeError, match="deletions must be a C-contiguous array"):
        online.update(None, np.arange(6, dtype=np.int64)[::2])
    with pytest.raises(LorvaneError, match="^deletions: negative row index -1$"):
        online.update(None, np.array([-1], dtype=np.int64))
    assert snapshot(online) == before
    # Deleting every row while adding one leaves only the added row.
    assert online.update(matrix(x[:1], y[:1]), np.arange(200, dtype=np.int64)) is not None
    assert online.num_row == 1


def test_stopped_or_failed_callbacks_change_nothing(online):
    before = snapshot(online)
    seen = []
    assert online.update(None, np.array([1], dtype=np.int64), lambda i, s: seen.append((i, s)) or i == 3) is None
    assert seen[0] == (0, []) and seen[-1][0] == 3
    assert snapshot(online) == before

    def reads(i, s):
        for name in ("model", "data"):
            with pytest.raises(LorvaneError) as raised:
                getattr(online, name)
            assert str(raised.value) == BUSY
        assert online.num_row == 200
        online.update(None, NO_DELETIONS)  # busy: raised out of the callback

    with pytest.raises(LorvaneError) as raised:
        online.update(None, np.array([1], dtype=np.int64), reads)
    assert str(raised.value) == BUSY
    assert snapshot(online) == before

    class Boom(Exception):
        pass

    def boom(i, s):
        raise Boom

    with pytest.raises(Boom):
        online.update(None, NO_DELETIONS, boom)
    assert snapshot(online) == before


@pytest.mark.usefixtures("default_sigint")
def test_keyboard_interrupt_aborts_the_update(online):
    import os
    import signal
    before = snapshot(online)

    def interrupt(iteration, scores):
        if iteration == 1:
            os.kill(os.getpid(), signal.SIGINT)
        return False

    with pytest.raises(KeyboardInterrupt):
        online.update(None, np.array([2], dtype=np.int64), interrupt)
    assert snapshot(online) == before


# Rounds that take seconds uninterrupted, fewer in the approximate mode, whose
# update cache then replays them and keeps every tree's gradients.
@pytest.mark.parametrize("mode, rounds", [(OnlineParams.exact(), 4000), (OnlineParams.approximate(0.5), 1000)])
@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_training(mode, rounds):
    import time
    x, y = make(50000, 1)
    with interrupt_after(0.3) as sent:
        with pytest.raises(KeyboardInterrupt):
            OnlineModel.train(Params(dict(PARAMS, max_bin=8)), matrix(x, y), rounds, mode)
        stopped = time.monotonic()
    assert stopped - sent[0] < 1


def test_a_second_updater_and_readers_get_the_busy_error(online):
    started, release = threading.Event(), threading.Event()
    outcome = {}

    def slow(i, s):
        started.set()
        release.wait(10)

    worker = threading.Thread(target=lambda: outcome.setdefault("report", online.update(None, NO_DELETIONS, slow)))
    worker.start()
    assert started.wait(10)
    for call in (lambda: online.update(None, NO_DELETIONS), lambda: online.model, lambda: online.data):
        with pytest.raises(LorvaneError) as raised:
            call()
        assert str(raised.value) == BUSY
    assert online.num_row == 200
    release.set()
    worker.join(10)
    assert outcome["report"] is not None


def test_reads_on_several_threads_share_the_state():
    # Copies long enough that reads on several threads overlap.
    x, y = make(100000, 6)
    online = OnlineModel.train(Params(PARAMS), matrix(x, y), 20, OnlineParams.approximate(0.5))
    expected = online.model.save("json")
    threads, reads = 6, 30
    start = threading.Barrier(threads)
    failures, seen = [], []

    def reader(index):
        start.wait()
        for i in range(reads):
            try:
                if (i + index) % 2:
                    seen.append(online.model.save("json") == expected)
                else:
                    seen.append(online.data.num_row == 100000)
            except LorvaneError as error:
                failures.append(str(error))

    workers = [threading.Thread(target=reader, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(60)
    assert failures == []
    assert seen == [True] * (threads * reads)
    assert online.update(None, np.array([0], dtype=np.int64)) is not None  # every read gave its share back


# --- Ctrl-C while the update cache is built ------------------------------------------


@pytest.fixture(scope="module")
def long_build():
    """Rows whose approximate update cache takes seconds to build, nearly all
    of it the trees' row work after a short sketch; their booster; and how
    long its training took."""
    import time
    rng = np.random.default_rng(9)
    x = rng.normal(size=(120000, 60)).astype(np.float32)
    y = (x[:, 0] + np.sin(3 * x[:, 1]) + x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=120000)).astype(np.float32)
    # Two threads: the durations' ratios then depend little on the machine.
    params = Params({"max_depth": 6, "max_bin": 8, "base_score": 0.5, "tree_method": "hist", "nthread": 2})
    data = matrix(x, y)
    started = time.monotonic()
    booster, _ = train({"params": params, "dtrain": data, "num_boost_round": LONG_ROUNDS})
    return params, data, booster, time.monotonic() - started


LONG_ROUNDS = 80


@pytest.mark.parametrize("call", ["from_model", "train"])
@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_the_update_cache_build(long_build, rows, call):
    params, data, booster, training = long_build
    mode = OnlineParams.approximate(0.5)
    # The build takes over twice as long as the training, its sketch about a
    # quarter as long: the signal comes well into the trees' row work, long
    # before its end. A build that ends before the signal goes out (the machine
    # was busier while the training was timed) runs again with it earlier.
    if call == "from_model":
        delay, build = 0.5 * training, lambda: OnlineModel.from_model(booster, params, data, mode)
    else:
        delay, build = 1.5 * training, lambda: OnlineModel.train(params, data, LONG_ROUNDS, mode)
    report = interrupted_while_running(build, delay)
    assert report["outcome"] == "KeyboardInterrupt" and report["nothing_returned"], report
    assert report["waited"] < 0.5, report
    # The process goes on as before.
    x, y = rows
    small = matrix(x, y)
    online = OnlineModel.train(Params(PARAMS), small, 3, mode)
    reference, _ = train({"params": Params(PARAMS), "dtrain": small, "num_boost_round": 3})
    assert online.model.save("json") == reference.save("json")
    assert OnlineModel.from_model(reference, Params(PARAMS), small, mode).num_row == 600


MEMORY_SCRIPT = """
import os, resource
import numpy as np
from lorvane import DMatrix, OnlineModel, OnlineParams, Params
rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 100)).astype(np.float32)
data = DMatrix.dense(x, np.nan, {"label": x[:, 0].copy(), "categorical": None})
params = Params({"max_depth": 4, "base_score": 0.5, "nthread": 1})
online = OnlineModel.train(params, data, 20, OnlineParams.approximate(0.5))  # a cache of about 120 MB
twin = OnlineModel.train(params, data, 20, OnlineParams.approximate(0.5))
deletions = np.arange(0, 3000, 2, dtype=np.int64)  # regrows subtrees
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (40 << 20), resource.RLIM_INFINITY))
report = online.update(None, deletions)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(report == twin.update(None, deletions), online.model.save("json") == twin.model.save("json"))
"""


@pytest.mark.real_allocator
def test_an_approximate_update_does_not_copy_the_cache():
    # The update corrects the cache in place (a journal undoes it on failure,
    # tested in C++ at every point a hook can stop it): 40 MB beyond what is
    # mapped are plenty for a change of half the rows, against a 120 MB cache.
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]
