"""Arguments read item by item: an item whose conversion (`__float__`,
`__index__`, `tolist`) empties the list holding it frees the list's other
items. Every reader must still give the result of the same call on an
untouched list: it reads from a snapshot it owns, never from the list.

Mappings read key by key: a key outside the reader's table is refused, naming
the nearest key, wherever the mapping can list its keys."""

import collections.abc
import os
import subprocess
import sys
import types

import numpy as np
import pytest

from lorvane import (DiffusionParams, DMatrix, ForestParams, OrderedTargetEncoder, Params, cv, k_fold,
                     samples_quantiles, shape_functions, train)

HERE = os.path.dirname(os.path.abspath(__file__))


class Emptying:
    """A number that empties `holder` when converted. The rest of the list is
    made of objects that nothing else references, so emptying the list frees
    them."""

    def __init__(self, value, holder):
        self.value, self.holder = value, holder

    def _empty(self):
        del self.holder[:]

    def __float__(self):
        self._empty()
        return float(self.value)

    def __index__(self):
        self._empty()
        return int(self.value)

    def tolist(self):
        self._empty()
        return self.value


def emptying_list(values, make_rest):
    """`values` as a list whose first item empties it; the other items are
    fresh objects from `make_rest` (boxed floats, or ints beyond the cached
    small ones)."""
    items = []
    items.append(Emptying(values[0], items))
    items.extend(make_rest(value) for value in values[1:])
    return items


def fresh_float(value):
    return float(str(float(value)))


def number_or_text(value):
    return value if isinstance(value, str) else fresh_float(value)


def fresh_int(value):
    return int(str(int(value)))


def dense(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan,
                         dict({"categorical": None}, **info))


class Fixtures:
    def __init__(self):
        rng = np.random.default_rng(41)
        self.features = rng.normal(size=(120, 3)).astype(np.float32)
        self.features[:, 2] = rng.integers(0, 4, size=120)
        self.label = (self.features[:, 0] + 0.5 * self.features[:, 1] * self.features[:, 2]).astype(np.float32)
        self.draws = rng.normal(size=(4, 9, 2)).astype(np.float32)
        booster, _ = train({"params": Params({"objective": "dist:normal", "max_depth": 2}),
                            "dtrain": dense(self.features, label=self.label), "num_boost_round": 3})
        self.distributions = booster.predict_distribution(dense(self.features[:6]))
        ebm, _ = train({"params": Params({"booster": "ebm", "max_depth": 2, "ebm_interactions": 1,
                                          "ebm_outer_bags": 1}),
                        "dtrain": dense(self.features, label=self.label), "num_boost_round": 4})
        self.pair = next(shape for shape in shape_functions(ebm)[1] if len(shape.features) == 2)
        self.encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=2,
                                            target="regression")
        self.folds = k_fold(120, 2, 3)


def encoded_shape(matrix):
    return matrix.num_row, matrix.num_col, matrix.categorical


def cv_with_rows(fixtures, train_rows):
    test_rows = fixtures.folds[0][1]
    return cv(Params({"max_depth": 2}), dense(fixtures.features, label=fixtures.label), 2,
              [(train_rows, test_rows), fixtures.folds[1]])


class CustomMapping(collections.abc.Mapping):
    """A mapping whose `items()` hands out a list it keeps, so converting a
    value can empty that very list."""

    def __init__(self, items):
        self.items_list = items

    def __getitem__(self, key):
        return dict(self.items_list)[key]

    def __iter__(self):
        return iter(dict(self.items_list))

    def __len__(self):
        return len(self.items_list)

    def items(self):
        return self.items_list


def params_from_mapping(values):
    items = list(zip(["max_depth", "eta", "seed"], values))
    # An emptying value empties the list `items()` returns.
    for value in values:
        if isinstance(value, Emptying):
            value.holder = items
    return Params(CustomMapping(items)).to_dict()


# reader: (values, maker of the items after the first, call given the list)
READERS = {
    "samples_quantiles levels": ([0.1, 0.5, 0.9, 0.25], fresh_float,
                                 lambda f, values: samples_quantiles(f.draws, values)),
    "Distributions.cdf y": ([0.3, -1.0, 0.5, 2.0, -0.2, 0.1], fresh_float, lambda f, y: f.distributions.cdf(y)),
    "Distributions.log_prob y": ([0.3, -1.0, 0.5, 2.0, -0.2, 0.1], fresh_float,
                                 lambda f, y: f.distributions.log_prob(y)),
    # A text item is no number to the item reader, so the list goes to NumPy.
    "Distributions.cdf y through NumPy": ([0.3, "-1.0", 0.5, 2.0, -0.2, 0.1], number_or_text,
                                          lambda f, y: f.distributions.cdf(y)),
    "Distributions.crps y": ([0.3, -1.0, 0.5, 2.0, -0.2, 0.1], fresh_float, lambda f, y: f.distributions.crps(y)),
    "TermShape.cell x": ([0.25, 2.0], fresh_float, lambda f, x: f.pair.cell(x)),
    "TermShape.value x": ([0.25, 2.0], fresh_float, lambda f, x: f.pair.value(x)),
    "DMatrix info categorical": ([2, 1000, 1001], fresh_int,
                                 lambda f, columns: dense(np.zeros((3, 1002)), categorical=columns).categorical),
    "DMatrix info group": ([1000, 1001, 999], fresh_int,
                           lambda f, group: dense(np.zeros((3000, 1)), group=group).group),
    "OrderedTargetEncoder columns": ([2, 1002], fresh_int, lambda f, columns: encoded_shape(f.encoder.fit_transform(
        dense(np.hstack([f.features, np.zeros((120, 1000))]), label=f.label, categorical=[2, 1002]),
        columns)[0])),
    "cv fold rows": (list(range(60, 120)), fresh_int, cv_with_rows),
    "Params list value": (["rmse", "mae", "logloss"], str,
                          lambda f, metrics: Params({"eval_metric": metrics}).to_dict()),
    "Params mapping items": ([3, 0.25, 7], lambda value: value, lambda f, values: params_from_mapping(values)),
}


def check_reader(reader):
    """Compares the hostile call with the plain one; run in a child process,
    where a crash is reported as the child's death rather than the suite's."""
    fixtures = Fixtures()
    values, make_rest, call = READERS[reader]
    expected = call(fixtures, [make_rest(value) for value in values])
    result = call(fixtures, emptying_list(values, make_rest))
    if isinstance(expected, np.ndarray):
        np.testing.assert_array_equal(result, expected)
    else:
        assert repr(result) == repr(expected), (result, expected)


@pytest.mark.parametrize("reader", READERS)
def test_an_item_emptying_its_list_leaves_the_result_unchanged(reader):
    script = f"import sys; sys.path.insert(0, {HERE!r}); import {__name__} as t; t.check_reader({reader!r})"
    child = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, f"exit status {child.returncode}\n{child.stderr[-3000:]}"


class Interrupting:
    """A number whose conversion is interrupted, as by Ctrl-C."""

    def __float__(self):
        raise KeyboardInterrupt


def test_an_interrupted_conversion_propagates():
    # Only a value that is no number may fall back to NumPy's conversion; an
    # interruption (or any other error) while converting must reach the caller.
    distributions = Fixtures().distributions
    with pytest.raises(KeyboardInterrupt):
        distributions.cdf([1.0, Interrupting(), 2.0, 0.5, 0.0, 3.0])


# --- keys outside a mapping's table ---------------------------------------------------

ROWS = np.arange(12, dtype=np.float32).reshape(6, 2)
LABEL = np.arange(6, dtype=np.float32)
WEIGHT = np.full(6, 2.0, np.float32)


def train_request(**extra):
    return dict({"params": Params({"max_depth": 2}), "dtrain": dense(ROWS, label=LABEL), "num_boost_round": 2},
                **extra)


def metric_request(**extra):
    return dict({"function": lambda predictions, labels, weights: 0.0, "name": "zero", "maximize": False}, **extra)


def diffusion_request(**extra):
    request = DiffusionParams.preset("default")
    request["training"] = Params(request["training"])
    folds, settings, rounds = request["residualizer"]
    request["residualizer"] = (folds, Params(settings), rounds)
    return dict(request, **extra)


def forest_request(**extra):
    request = ForestParams.preset("forest_flow")
    request["training"] = Params(request["training"])
    return dict(request, **extra)


def csr_rows(info):
    indptr = np.array([0, 1, 2], np.int64)
    return DMatrix.csr((indptr, np.array([0, 1], np.int64), np.ones(2, np.float32)), 2, info)


# case: (call, the refusal's message, the note naming the argument or None). Each
# misspelt key was ignored before, leaving its setting at the default.
UNKNOWN_KEYS = {
    "DMatrix.dense info": (
        lambda: DMatrix.dense(ROWS, np.nan, {"label": LABEL, "wieght": WEIGHT, "categorical": None}),
        "unknown Info field `wieght` (did you mean `weight`?)", "while processing 'info'"),
    "DMatrix.csr info": (
        lambda: csr_rows({"label": LABEL[:2], "base_marign": LABEL[:2], "categorical": None}),
        "unknown Info field `base_marign` (did you mean `base_margin`?)", "while processing 'info'"),
    "DMatrix.with_info info": (
        lambda: dense(ROWS).with_info({"feature_wieghts": WEIGHT[:2]}),
        "unknown Info field `feature_wieghts` (did you mean `feature_weights`?)", "while processing 'info'"),
    # Two adjacent letters swapped are one edit, not two.
    "info key with two letters swapped": (
        lambda: DMatrix.dense(ROWS, np.nan, {"lable": LABEL, "categorical": None}),
        "unknown Info field `lable` (did you mean `label`?)", "while processing 'info'"),
    "info key with two letters swapped, with_info": (
        lambda: dense(ROWS).with_info({"gorup": [6]}),
        "unknown Info field `gorup` (did you mean `group`?)", "while processing 'info'"),
    # The matrix's attributes that the info mapping sets under another key.
    "info key named after the lower bound attribute": (
        lambda: DMatrix.dense(ROWS, np.nan, {"label_lower_bound": LABEL, "categorical": None}),
        "unknown Info field `label_lower_bound` (did you mean `label_bounds`?)", "while processing 'info'"),
    "info key named after the upper bound attribute": (
        lambda: csr_rows({"label_upper_bound": LABEL[:2], "categorical": None}),
        "unknown Info field `label_upper_bound` (did you mean `label_bounds`?)", "while processing 'info'"),
    "info key near an attribute name": (
        lambda: dense(ROWS).with_info({"label_uper_bound": LABEL}),
        "unknown Info field `label_uper_bound` (did you mean `label_bounds`?)", "while processing 'info'"),
    "info key that is no str": (
        lambda: DMatrix.dense(ROWS, np.nan, {"label": LABEL, 1: WEIGHT, "categorical": None}),
        "unknown Info field 1 (field names are str)", "while processing 'info'"),
    "train request": (
        lambda: train(train_request(early_stoping_rounds=5, evals=[(dense(ROWS, label=LABEL), "train")])),
        "unknown TrainRequest field `early_stoping_rounds` (did you mean `early_stopping_rounds`?)",
        "while processing 'request'"),
    "train request custom_metric key": (
        lambda: train(train_request(custom_metrc=metric_request())),
        "unknown TrainRequest field `custom_metrc` (did you mean `custom_metric`?)", "while processing 'request'"),
    "train request key with two letters swapped": (
        lambda: train(train_request(evlas=[(dense(ROWS, label=LABEL), "train")])),
        "unknown TrainRequest field `evlas` (did you mean `evals`?)", "while processing 'request'"),
    # Nothing in the table is near enough to suggest.
    "train request key of another library": (
        lambda: train(train_request(verbose_eval=True)),
        "unknown TrainRequest field `verbose_eval`", "while processing 'request'"),
    "train request as a read-only mapping": (
        lambda: train(types.MappingProxyType(train_request(num_boost_rounds=3))),
        "unknown TrainRequest field `num_boost_rounds` (did you mean `num_boost_round`?)",
        "while processing 'request'"),
    "custom_metric": (
        lambda: train(train_request(custom_metric=metric_request(maximise=True))),
        "unknown MetricRequest field `maximise` (did you mean `maximize`?)", "while processing 'request'"),
    "custom_metric with two letters swapped": (
        lambda: train(train_request(custom_metric={"function": lambda predictions, labels, weights: 0.0,
                                                   "nmae": "zero", "maximize": False})),
        "unknown MetricRequest field `nmae` (did you mean `name`?)", "while processing 'request'"),
    "DiffusionParams request": (
        lambda: DiffusionParams(diffusion_request(n_repeat=3)),
        "unknown ParamsRequest field `n_repeat` (did you mean `n_repeats`?)", None),
    "ForestParams request": (
        lambda: ForestParams(forest_request(n_tt=10)),
        "unknown ForestRequest field `n_tt` (did you mean `n_t`?)", None),
}


@pytest.mark.parametrize("case", UNKNOWN_KEYS)
def test_a_key_outside_the_table_is_refused_naming_the_nearest(case):
    call, message, note = UNKNOWN_KEYS[case]
    # `TypeError`: the class of the same mapping's values of a wrong type.
    with pytest.raises(TypeError) as raised:
        call()
    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([note] if note else [])


class Lookup:
    """A mapping with item lookup alone: it cannot list its keys."""

    keys = None  # not callable: no listing either

    def __init__(self, values):
        self.values = values

    def __getitem__(self, key):
        return self.values[key]


def test_a_mapping_with_item_lookup_alone_is_read_key_by_key():
    matrix = DMatrix.dense(ROWS, np.nan, Lookup({"label": LABEL, "wieght": WEIGHT, "categorical": None}))
    np.testing.assert_array_equal(matrix.label, LABEL)
    assert matrix.weight is None
    request = Lookup(train_request(early_stoping_rounds=1, evals=[(dense(ROWS, label=LABEL), "train")]))
    booster, best = train(request)
    assert best is None and booster.num_boosted_rounds == 2


def test_right_keys_are_read_from_a_mapping_that_lists_them():
    # Every key of each table, given through `keys()` rather than as a dict.
    DiffusionParams(types.MappingProxyType(diffusion_request()))
    ForestParams(types.MappingProxyType(forest_request()))
    info = {"label": LABEL, "weight": WEIGHT, "base_margin": LABEL, "group": [6], "label_bounds": (LABEL, LABEL),
            "feature_weights": WEIGHT[:2], "categorical": None}
    matrix = DMatrix.dense(ROWS, np.nan, types.MappingProxyType(info))
    np.testing.assert_array_equal(matrix.weight, WEIGHT)
    evals = [(dense(ROWS, label=LABEL), "train")]
    _, best = train(types.MappingProxyType(train_request(
        evals=evals, early_stopping_rounds=1, init_model=None, obj=None, outputs=None, on_round=None,
        custom_metric=types.MappingProxyType(metric_request()))))
    assert best is not None
