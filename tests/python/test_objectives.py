"""Objective behaviour seen from Python: initial margins against NumPy and the
bounds of objective parameters."""

import numpy as np
import pytest

import lorvane
from lorvane import DMatrix, Params, train


def weighted_quantile(labels, weights, level):
    """The first label, in stable sorted order, whose running weight reaches
    `level` of the total; sums in 64 bits."""
    order = np.argsort(labels, kind="stable")
    running = np.cumsum(weights[order].astype(np.float64))
    target = float(np.float32(level)) * running[-1]
    return labels[order[min(np.searchsorted(running, target, side="left"), len(labels) - 1)]]


def test_weighted_quantile_initial_margins_sum_weights_in_64_bits():
    # A weight of 2^25 on the smallest label, then unit weights: a 32-bit running
    # sum stays at 2^25 and every level lands on the smallest label.
    n = 3000
    labels = np.random.default_rng(4).permutation(n).astype(np.float32)
    weights = np.ones(n, np.float32)
    weights[np.argmin(labels)] = 2.0**25
    levels = [0.1, 0.5, 0.9999999, 1.0]
    matrix = DMatrix.dense(np.zeros((n, 1), np.float32), np.nan,
                           {"label": labels, "weight": weights, "categorical": None})
    booster, _ = train({"params": Params({"objective": "reg:quantileerror", "quantile_alpha": levels}),
                        "dtrain": matrix, "num_boost_round": 0})
    expected = [weighted_quantile(labels, weights, level) for level in levels]
    assert expected[2:] == [2995.0, 2999.0]
    assert list(booster.base_margins) == expected


@pytest.mark.parametrize("num_class, message", [
    (65536, None),
    (65537, "invalid parameter `num_class`: must be in [2, 65536], got 65537"),
    (2**40, "invalid parameter `num_class`: must be in [2, 65536], got 1099511627776"),
])
def test_num_class_is_bounded(num_class, message):
    params = {"objective": "multi:softprob", "num_class": num_class}
    if message is None:
        assert Params(params).to_dict()["num_class"] == num_class
        return
    with pytest.raises(lorvane.LorvaneError) as raised:
        Params(params)
    assert str(raised.value) == message
