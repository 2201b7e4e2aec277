import _thread
import collections.abc
import inspect
import threading
import time

import lightgbm
import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import DMatrix, Params, train
from thread_helpers import interrupt_after

NO_INFO = {"categorical": None}


def matrix(features, **info):
    return DMatrix.dense(features, np.nan, dict(NO_INFO, **info))


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(21)
    features = rng.integers(0, 16, size=(400, 4)).astype(np.float32)
    signal = features[:, 0] - 0.7 * features[:, 1] + 0.2 * features[:, 2]
    label = (signal + rng.normal(size=400)).astype(np.float32)
    return features, label


@pytest.fixture
def dtrain(dataset):
    return matrix(dataset[0], label=dataset[1])


def xgboost_matrix(features, label):
    return xgboost.DMatrix(features, label=label, nthread=1)


# --- lorvane against XGBoost ----------------------------------------------------------


@pytest.mark.parametrize("extra", [
    {},
    {"objective": "binary:logistic", "lambda": 2.0, "min_child_weight": 3},
    {"objective": "multi:softprob", "num_class": 3, "gamma": 0.5},
])
def test_trains_the_model_xgboost_trains(dataset, extra):
    features, label = dataset
    if extra.get("objective") == "binary:logistic":
        label = (label > np.median(label)).astype(np.float32)
    elif extra.get("objective") == "multi:softprob":
        label = np.digitize(label, np.quantile(label, [1 / 3, 2 / 3])).astype(np.float32)
    params = dict(extra, max_depth=4, eta=0.3, tree_method="hist", max_bin=64, base_score=0.5)
    model, best = train({"params": Params(params), "dtrain": matrix(features, label=label), "num_boost_round": 8})
    assert isinstance(model, lorvane.Booster) and best is None
    reference = xgboost.train(dict(params, nthread=1), xgboost_matrix(features, label), 8)
    np.testing.assert_allclose(model.predict(matrix(features), "margin"),
                               reference.predict(xgboost.DMatrix(features), output_margin=True), rtol=1e-5, atol=1e-5)


def test_early_stopping_matches_xgboost(dataset):
    features, label = dataset
    params = {"max_depth": 3, "eta": 0.5, "tree_method": "hist", "max_bin": 64, "base_score": 0.5}
    train_rows, valid_rows = np.arange(200), np.arange(200, 400)
    ours_train = matrix(features[train_rows], label=label[train_rows])
    ours_valid = matrix(features[valid_rows], label=label[valid_rows])
    model, best = train({"params": Params(params), "dtrain": ours_train, "num_boost_round": 100,
                         "evals": [(ours_train, "train"), (ours_valid, "valid")], "early_stopping_rounds": 4})
    reference = xgboost.train(dict(params, nthread=1), xgboost_matrix(features[train_rows], label[train_rows]), 100,
                              evals=[(xgboost_matrix(features[valid_rows], label[valid_rows]), "valid")],
                              early_stopping_rounds=4, verbose_eval=False)
    assert model.best_iteration == reference.best_iteration
    assert type(best) is float and best == pytest.approx(reference.best_score, rel=1e-5)
    assert model.num_boosted_rounds == reference.num_boosted_rounds()


def test_continues_an_init_model(dtrain):
    params = Params({"max_depth": 3})
    whole, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 6})
    first, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 3})
    rest, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 3, "init_model": first})
    assert first.num_boosted_rounds == 3 and rest.num_boosted_rounds == 6
    np.testing.assert_array_equal(rest.predict(dtrain, "margin"), whole.predict(dtrain, "margin"))


def peer_or_own_model(source, features, label, categorical):
    """Three rounds split on feature 0, by category when `categorical`, from lorvane or a peer's export."""
    if source == "lorvane":
        dtrain = matrix(features, label=label, categorical=[0] if categorical else None)
        return train({"params": Params({"max_depth": 3}), "dtrain": dtrain, "num_boost_round": 3})[0]
    if source == "xgboost-json":
        types = ["c" if categorical else "q"] + ["q"] * (features.shape[1] - 1)
        peer = xgboost.train({"max_depth": 3, "tree_method": "hist", "nthread": 1},
                             xgboost.DMatrix(features, label=label, feature_types=types, enable_categorical=True), 3)
        return lorvane.Booster.load(bytes(peer.save_raw("json")), "xgboost-json")
    peer = lightgbm.train({"num_leaves": 8, "min_data_per_group": 5, "verbose": -1, "num_threads": 1},
                          lightgbm.Dataset(features, label, categorical_feature=[0] if categorical else []), 3)
    return lorvane.Booster.load(peer.model_to_string().encode(), "lightgbm")


@pytest.mark.parametrize("categorical", [True, False], ids=["categorical-model", "numeric-model"])
@pytest.mark.parametrize("source", ["lorvane", "xgboost-json", "lightgbm"])
def test_continuation_keeps_the_models_categorical_columns(dataset, source, categorical):
    features, label = dataset
    model = peer_or_own_model(source, features, label, categorical)
    request = {"params": Params({"max_depth": 3}), "num_boost_round": 2, "init_model": model}
    same, other = ([0], None) if categorical else (None, [0])
    with pytest.raises(lorvane.IncompatibleModelError) as refused:
        train(dict(request, dtrain=matrix(features, label=label, categorical=other)))
    side = ("categorical in the model (it has categorical splits) but not in the training matrix" if categorical
            else "categorical in the training matrix but not in the model (it has numeric splits)")
    assert str(refused.value) == (f"incompatible model for `init_model`: feature 0 is {side}; mark the same "
                                  "categorical columns as in training")
    continued, _ = train(dict(request, dtrain=matrix(features, label=label, categorical=same)))
    assert continued.num_boosted_rounds == 5


# --- reading the request ---------------------------------------------------------------


def test_minimal_request(dtrain):
    model, best = train(request={"params": Params({}), "dtrain": dtrain, "num_boost_round": 2,
                                 "early_stopping_rounds": None, "init_model": None, "obj": None,
                                 "custom_metric": None, "on_round": None, "outputs": 7})
    assert model.num_boosted_rounds == 2 and best is None
    # `outputs` without `obj` changes nothing.
    assert model.num_outputs == 1 and model.objective == "reg:squarederror"


def test_zero_rounds_add_nothing(dtrain):
    model, best = train({"params": Params({}), "dtrain": dtrain, "num_boost_round": 0})
    assert model.num_trees == 0 and best is None


def test_early_stopping_rounds_zero_is_refused_before_training(dtrain):
    calls = []
    with pytest.raises(lorvane.LorvaneError) as raised:
        train({"params": Params({}), "dtrain": dtrain, "num_boost_round": 2, "early_stopping_rounds": 0,
               "on_round": lambda *args: calls.append(args)})
    assert str(raised.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"
    assert calls == []


@pytest.mark.parametrize("objective", ["reg:squarederror", "reg:gamma"])
def test_base_score_beyond_the_margins_is_blamed_on_the_parameter(dataset, objective):
    features, label = dataset
    positive = matrix(features, label=np.abs(label) + 1)
    with pytest.raises(lorvane.LorvaneError) as raised:
        train({"params": Params({"objective": objective, "base_score": 1e39}), "dtrain": positive, "num_boost_round": 1})
    assert str(raised.value) == f"invalid parameter `base_score`: 1{'0' * 39} gives a margin that is not finite"


@pytest.mark.parametrize("missing", ["params", "dtrain", "num_boost_round"])
def test_required_keys_raise_the_lookups_error(dtrain, missing):
    request = {"params": Params({}), "dtrain": dtrain, "num_boost_round": 1}
    del request[missing]
    with pytest.raises(KeyError) as raised:
        train(request)
    assert raised.value.args == (missing,)
    assert "while processing 'request'" in raised.value.__notes__


def extraction_error(request):
    with pytest.raises(TypeError) as raised:
        train(request)
    assert "while processing 'request'" in raised.value.__notes__
    return raised.value


@pytest.mark.parametrize("key, value, cause", [
    ("params", {"max_depth": 3}, TypeError),
    ("dtrain", np.zeros((2, 2), np.float32), TypeError),
    ("num_boost_round", -1, OverflowError),
    ("num_boost_round", 2.5, TypeError),
    ("evals", None, TypeError),
    ("evals", "train", TypeError),
    ("evals", [("x", "train")], TypeError),
    ("evals", [(None, "train", 3)], ValueError),
    ("early_stopping_rounds", "3", TypeError),
    ("init_model", "model", TypeError),
    ("outputs", -2, OverflowError),
])
def test_values_of_the_wrong_type(dtrain, key, value, cause):
    request = {"params": Params({}), "dtrain": dtrain, "num_boost_round": 1, key: value}
    error = extraction_error(request)
    assert str(error) == f"failed to extract field TrainRequest.{key}"
    assert type(error.__cause__) is cause


def test_evals_tuple_of_the_wrong_length(dtrain):
    error = extraction_error({"params": Params({}), "dtrain": dtrain, "num_boost_round": 1,
                              "evals": [(dtrain,)]})
    assert str(error.__cause__) == "expected tuple of length 2, but got tuple of length 1"


@pytest.mark.parametrize("metric, cause, inner", [
    ({"name": "m", "maximize": True}, KeyError, None),
    ({"function": len, "name": 3, "maximize": True}, TypeError, "failed to extract field MetricRequest.name"),
    ({"function": len, "name": "m", "maximize": 1}, TypeError, "failed to extract field MetricRequest.maximize"),
])
def test_custom_metric_request_errors(dtrain, metric, cause, inner):
    error = extraction_error({"params": Params({}), "dtrain": dtrain, "num_boost_round": 1,
                              "custom_metric": metric})
    assert str(error) == "failed to extract field TrainRequest.custom_metric"
    assert type(error.__cause__) is cause
    if inner is not None:
        assert str(error.__cause__) == inner and error.__cause__.__cause__ is not None


class Request(collections.abc.Mapping):
    """A mapping whose lookup of one optional key raises `error`."""

    def __init__(self, values, key, error):
        self.values, self.key, self.error = values, key, error

    def __getitem__(self, key):
        if key == self.key:
            raise self.error
        return self.values[key]

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


OPTIONAL_KEYS = ["evals", "early_stopping_rounds", "init_model", "obj", "outputs", "custom_metric", "on_round"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, RuntimeError])
@pytest.mark.parametrize("key", OPTIONAL_KEYS)
def test_failing_optional_lookups_propagate(dtrain, key, error):
    raised = error(f"no {key}")
    request = Request({"params": Params({}), "dtrain": dtrain, "num_boost_round": 2}, key, raised)
    with pytest.raises(error) as caught:
        train(request)
    assert caught.value is raised


@pytest.mark.parametrize("key", OPTIONAL_KEYS)
def test_a_key_error_counts_as_absent(dtrain, key):
    rounds = []
    values = {"params": Params({}), "dtrain": dtrain, "num_boost_round": 2, "evals": [(dtrain, "t")],
              "on_round": lambda i, report: rounds.append(report)}
    model, best = train(Request(values, key, KeyError(key)))
    assert model.num_boosted_rounds == 2 and best is None
    if key == "on_round":
        assert rounds == []
    else:
        assert [[name for name, _, _ in report] for report in rounds] == [[] if key == "evals" else ["t"]] * 2


def test_train_signature():
    signature = inspect.signature(train)
    assert list(signature.parameters) == ["request"]
    assert signature.parameters["request"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    # help(train) names every request key and how the custom metric is called.
    for name in ("params", "dtrain", "num_boost_round", "evals", "early_stopping_rounds", "init_model", "obj",
                 "outputs", "on_round", "custom_metric", "f(predictions, labels, weights)"):
        assert f"`{name}`" in train.__doc__, name
    names = lorvane._lorvane.__all__
    assert names.index("train") == names.index("FittedTargetEncoder") + 1
    assert names.index("train") < names.index("cv") < names.index("k_fold")


def test_core_errors_are_raised_through_the_error_mapping(dataset):
    features, _ = dataset
    unlabelled = matrix(features)
    with pytest.raises(lorvane.LorvaneError):
        train({"params": Params({}), "dtrain": unlabelled, "num_boost_round": 1})


# --- the worker thread --------------------------------------------------------------------


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_training(dtrain):
    rounds = []

    def on_round(iteration, report):
        rounds.append(iteration)
        if iteration == 2:
            _thread.interrupt_main()
        time.sleep(0.01)
        # An unheard interrupt ends in a failed test, not a long run.
        return iteration >= 50

    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        train({"params": Params({"max_depth": 2}), "dtrain": dtrain, "num_boost_round": 100_000,
               "on_round": on_round})
    assert time.monotonic() - started < 5
    # Stopped within a round or so of the interrupt.
    assert 2 <= rounds[-1] <= 12


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_from_another_thread_without_a_hook():
    # Uninterrupted, these rounds take seconds; the interrupt at 0.3 s must end
    # them within a round.
    rng = np.random.default_rng(21)
    features = rng.integers(0, 16, size=(20000, 4)).astype(np.float32)
    label = (features[:, 0] - 0.7 * features[:, 1] + rng.normal(size=20000)).astype(np.float32)
    with interrupt_after(0.3, _thread.interrupt_main) as sent:
        with pytest.raises(KeyboardInterrupt):
            train({"params": Params({"max_depth": 6}), "dtrain": matrix(features, label=label),
                   "num_boost_round": 6000})
        stopped = time.monotonic()
    assert stopped - sent[0] < 1


@pytest.mark.usefixtures("default_sigint")
def test_the_first_recorded_error_wins(dtrain):
    def interrupt_then_fail(iteration, report):
        _thread.interrupt_main()
        # The calling thread records the interrupt while this one sleeps.
        time.sleep(0.5)
        raise ValueError("too late")

    with pytest.raises(KeyboardInterrupt):
        train({"params": Params({}), "dtrain": dtrain, "num_boost_round": 5, "on_round": interrupt_then_fail})


def test_other_threads_run_while_training(dtrain):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    def on_round(iteration, report):
        time.sleep(0.02)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        train({"params": Params({}), "dtrain": dtrain, "num_boost_round": 10, "on_round": on_round})
    finally:
        stop.set()
        thread.join()
    assert len(ticks) >= 5


@pytest.mark.parametrize("nthread", [0, 2])
def test_concurrent_calls_are_independent(dataset, nthread):
    features, label = dataset
    params = Params({"max_depth": 3, "nthread": nthread, "subsample": 0.8})
    dtrain = matrix(features, label=label)
    expected = train({"params": params, "dtrain": dtrain, "num_boost_round": 5})[0].predict(dtrain, "margin")
    results, errors = [None] * 4, []

    def work(slot):
        try:
            reports = []
            model, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 5, "evals": [(dtrain, "t")],
                              "on_round": lambda i, report: reports.append(report)})
            assert len(reports) == 5
            results[slot] = model.predict(dtrain, "margin")
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for result in results:
        np.testing.assert_array_equal(result, expected)
