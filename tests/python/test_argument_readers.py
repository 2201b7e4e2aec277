"""Arguments read item by item: an item whose conversion (`__float__`,
`__index__`, `tolist`) empties the list holding it frees the list's other
items. Every reader must still give the result of the same call on an
untouched list: it reads from a snapshot it owns, never from the list."""

import collections.abc
import os
import subprocess
import sys

import numpy as np
import pytest

from lorvane import (DMatrix, OrderedTargetEncoder, Params, cv, k_fold, samples_quantiles, shape_functions,
                     train)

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
