import numpy as np
import pytest

import lorvane
from lorvane._lorvane import DMatrix, FittedTargetEncoder, OrderedTargetEncoder

SETTINGS = dict(prior_weight=2.0, prior=None, permutations=4, seed=7, target="regression")


@pytest.fixture
def training():
    rng = np.random.default_rng(11)
    codes = rng.integers(0, 5, 100).astype(np.float32)
    features = np.column_stack([codes, rng.normal(size=100)]).astype(np.float32)
    label = (codes + rng.normal(size=100)).astype(np.float32)
    return features, label, DMatrix.dense(features, np.nan, {"label": label, "categorical": [0]})


@pytest.mark.parametrize(
    "change, message",
    [
        ({"target": "Binary"}, 'target must be "regression" or "binary", got "Binary"'),
        ({"prior_weight": 0}, "invalid parameter `prior_weight`: must be > 0, got 0"),
        ({"prior_weight": -1.0}, "invalid parameter `prior_weight`: must be > 0, got -1"),
        ({"permutations": 0}, "invalid parameter `permutations`: must be >= 1, got 0"),
        ({"prior": 1e39}, "invalid parameter `prior`: must be finite and within the f32 range, got "
                          "1000000000000000000000000000000000000000"),
    ],
)
def test_construction_refusals(change, message):
    with pytest.raises(lorvane.LorvaneError) as error:
        OrderedTargetEncoder(**{**SETTINGS, **change})
    assert str(error.value) == message


def test_construction_arguments():
    without_prior = {key: value for key, value in SETTINGS.items() if key != "prior"}
    with pytest.raises(TypeError, match="missing required keyword-only argument 'prior'"):
        OrderedTargetEncoder(**without_prior)
    with pytest.raises(TypeError):
        OrderedTargetEncoder(*SETTINGS.values())
    with pytest.raises(OverflowError) as error:
        OrderedTargetEncoder(**{**SETTINGS, "seed": -1})
    assert error.value.__notes__ == ["while processing 'seed'"]
    with pytest.raises(TypeError):
        FittedTargetEncoder()


def test_fit_transform_and_fitted_statistics(training):
    features, label, matrix = training
    encoded, fitted = OrderedTargetEncoder(**SETTINGS).fit_transform(matrix, [0])
    assert isinstance(encoded, DMatrix) and isinstance(fitted, FittedTargetEncoder)
    assert encoded.categorical == [] and matrix.categorical == [0]
    assert fitted.columns == [0]
    prior = np.float32(label.astype(np.float64).mean())
    assert fitted.prior == prior
    # Whole-data statistic: the category's label sum smoothed toward the prior.
    weight = SETTINGS["prior_weight"]
    for code in range(5):
        rows = features[:, 0] == code
        expected = weight / (rows.sum() + weight) * label.astype(np.float64).mean() + \
            label[rows].astype(np.float64).sum() / (rows.sum() + weight)
        assert fitted.encode(0, code) == np.float32(expected)
    assert fitted.encode(0, 99) == fitted.prior
    assert fitted.encode(1, 0) is None
    assert fitted.transform(matrix).num_col == 2
    with pytest.raises(lorvane.LorvaneError, match="target encoder feature count"):
        fitted.transform(DMatrix.dense(features[:, :1].copy(), np.nan, {"categorical": [0]}))
    with pytest.raises(OverflowError):
        fitted.encode(0, 2**32)


def test_separate_labels(training):
    features, label, matrix = training
    encoder = OrderedTargetEncoder(**SETTINGS)
    # Read flat: a (rows, 1) array is one label per row.
    _, fitted = encoder.fit_transform(matrix, [0], label.reshape(100, 1))
    assert fitted.encode(0, 1) == encoder.fit_transform(matrix, [0])[1].encode(0, 1)
    with pytest.raises(lorvane.LorvaneError) as short:
        encoder.fit_transform(matrix, [0], label[:99].copy())
    assert str(short.value) == "dimension mismatch: target statistics labels (expected 100, got 99)"
    with_nan = label.copy()
    with_nan[5] = np.nan
    with pytest.raises(lorvane.InvalidDataError, match="ordered target statistics need finite labels"):
        encoder.fit_transform(matrix, [0], with_nan)
    with pytest.raises(TypeError, match="label must be a C-contiguous array"):
        encoder.fit_transform(matrix, [0], np.repeat(label, 2)[::2])
