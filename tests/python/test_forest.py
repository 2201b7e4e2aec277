import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats
from sklearn.impute import SimpleImputer

import lorvane
from lorvane import (
    DiffusionModel,
    DMatrix,
    ForestModel,
    ForestParams,
    IncompatibleModelError,
    InvalidDataError,
    LorvaneError,
    ModelFormatError,
    Params,
)
from test_diffusion import build_frame, hostile_inputs, parse_frame, unpack

NO_INFO = {"categorical": None}
SETTINGS = dict(n_t=20, duplicate_k=20, num_boost_round=50)
TINY = dict(n_t=3, duplicate_k=3, num_boost_round=4)


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, dict(NO_INFO, **info))


def make_request(preset="forest_diffusion", **changes):
    request = ForestParams.preset(preset)
    request["training"] = Params(request["training"])
    request.update(changes)
    return request


def fit(features, labels=None, preset="forest_diffusion", **changes):
    info = {} if labels is None else {"label": np.asarray(labels, dtype=np.float32)}
    return ForestModel.fit(ForestParams(make_request(preset, **changes)), matrix(features, **info))


MEANS = np.array([[-2.0, 0.0], [0.0, 2.0], [2.0, -1.0]])
SDS = np.array([0.5, 0.8])


def mixture(n=600, seed=0):
    rng = np.random.default_rng(seed)
    labels = np.repeat(np.arange(3), n // 3)
    x = MEANS[labels] + rng.normal(size=(n, 2)) * SDS
    return x.astype(np.float32), labels.astype(np.float32)


@pytest.fixture(scope="module")
def mixture_data():
    return mixture()


@pytest.fixture(scope="module", params=["forest_flow", "forest_diffusion"])
def mixture_model(request, mixture_data):
    x, labels = mixture_data
    return request.param, fit(x, labels, request.param, **SETTINGS)


def correlated(n=600, seed=1):
    rng = np.random.default_rng(seed)
    full = rng.multivariate_normal([0.0, 0.0], [[1.0, 0.9], [0.9, 1.0]], size=n).astype(np.float32)
    holes = full.copy()
    missing = rng.random(n) < 0.2
    holes[missing, 1] = np.nan
    return full, holes, missing


@pytest.fixture(scope="module")
def imputation_case():
    full, holes, missing = correlated()
    return full, holes, missing, fit(holes, None, "forest_diffusion", **SETTINGS)


def tiny_model():
    """A small class-conditional diffusion forest that the single-CPU subprocess reproduces."""
    x, labels = mixture(60, seed=5)
    return fit(x, labels, "forest_diffusion", **TINY)


@pytest.fixture(scope="module")
def tiny():
    return tiny_model()


def tiny_draws(model):
    return model.sample(40, 3)[0]


# --- Statistics ------------------------------------------------------------------------------


def test_class_samples_match_their_training_rows(mixture_model, mixture_data):
    preset, model = mixture_model
    x, labels = mixture_data
    bound = 0.15 if preset == "forest_flow" else 0.2
    for c in range(3):
        rows, got_labels = model.sample_for_labels(np.full(600, c, np.float32), 10 + c)
        np.testing.assert_array_equal(got_labels, np.full(600, c, np.float32))
        train = x[labels == c]
        assert np.all(np.abs(rows.mean(0) - train.mean(0)) <= 0.25), (c, rows.mean(0), train.mean(0))
        assert np.all(np.abs(rows.std(0) / train.std(0) - 1) <= 0.5), (c, rows.std(0), train.std(0))
        for j in range(2):
            assert stats.ks_2samp(rows[:, j], train[:, j]).statistic <= bound, (c, j)


def test_sampled_classes_follow_the_training_shares(mixture_model, mixture_data):
    _, model = mixture_model
    x, _ = mixture_data
    rows, labels = model.sample(3000, 4)
    assert rows.shape == (3000, 2) and rows.dtype == np.float32 and labels.dtype == np.float32
    np.testing.assert_array_equal(model.classes, [0.0, 1.0, 2.0])
    shares = np.array([np.mean(labels == c) for c in range(3)])
    np.testing.assert_allclose(shares, [1 / 3] * 3, atol=0.035)
    assert np.all(rows >= x.min(0)) and np.all(rows <= x.max(0))


# --- Imputation ------------------------------------------------------------------------------


@pytest.mark.parametrize("repaint", [None, (3, 0.5)])
def test_imputation_beats_the_column_mean(imputation_case, repaint):
    full, holes, missing, model = imputation_case
    imputed = model.impute(matrix(holes), 5, repaint, 8)
    assert imputed.shape == (5, 600, 2) and imputed.dtype == np.float32
    ours = imputed.mean(0)[missing, 1]
    baseline = SimpleImputer(strategy="mean").fit_transform(holes)[missing, 1]
    truth = full[missing, 1]
    rmse = np.sqrt(np.mean((ours - truth) ** 2))
    assert rmse <= 0.75 * np.sqrt(np.mean((baseline - truth) ** 2))
    observed = ~np.isnan(holes)
    for draw in imputed:
        np.testing.assert_allclose(draw[observed], holes[observed], rtol=1e-5, atol=1e-6)
    changed = imputed[0] != imputed[1]
    assert not np.any(changed & observed) and np.mean(changed[missing, 1]) > 0.9


def test_same_seed_repeats_and_another_seed_changes(imputation_case, tiny):
    _, holes, _, model = imputation_case
    data = matrix(holes[:50])
    first = model.impute(data, 2, (2, 0.3), 5)
    np.testing.assert_array_equal(first, model.impute(data, 2, (2, 0.3), 5))
    assert not np.array_equal(first, model.impute(data, 2, (2, 0.3), 6))
    # A row without any observed cell is imputed like a fresh draw.
    assert np.all(np.isfinite(model.impute(matrix([[np.nan, np.nan]]), 1, None, 0)))
    np.testing.assert_array_equal(tiny.sample(5, 1)[0], tiny.sample(5, 1)[0])
    assert not np.array_equal(tiny.sample(5, 1)[0], tiny.sample(5, 2)[0])


# --- Fit structure ------------------------------------------------------------------------------


def document(model):
    return json.loads(model.encode("json"))


def test_layouts_classes_and_model_counts():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(8, 3)).astype(np.float32)
    joint = document(fit(x, None, **TINY))
    assert joint["per_output"] is False and len(joint["models"]) == 3
    assert {m["n_outputs"] for m in joint["models"]} == {3}
    x[4, 1] = np.nan
    labels = [0, 1, 1, 2, 0, 1, 1, 2]
    split = document(fit(x, labels, **TINY))
    assert split["per_output"] is True and len(split["models"]) == 3 * 3 * 3
    assert {m["n_outputs"] for m in split["models"]} == {1}
    four = document(fit(x[:4], labels[:4], **TINY))
    assert four["classes"] == [0.0, 1.0, 2.0] and four["class_probs"] == [0.25, 0.5, 0.25]
    # An entirely missing row is dropped before the class shares; a constant column gets the range 1.
    five = np.vstack([x[:4], np.full((1, 3), np.nan, np.float32)])
    five[:, 2] = [3.0, 3.0, 3.0, 3.0, np.nan]
    dropped = document(fit(five, labels[:4] + [7], **TINY))
    assert dropped["classes"] == [0.0, 1.0, 2.0] and dropped["class_probs"] == [0.25, 0.5, 0.25]
    assert dropped["scales"][2] == {"min": 3.0, "range": 1.0}


def test_column_kinds_encode_decode_and_clamp():
    rng = np.random.default_rng(3)
    n = 300
    kind = rng.integers(0, 3, n).astype(np.float32) * 2 + 1  # categories 1, 3, 5
    count = rng.integers(0, 10, n).astype(np.float32)
    value = rng.normal(size=n).astype(np.float32)
    single = np.full(n, 7.0, np.float32)  # one category: width 0
    x = np.column_stack([kind, count, value, single])
    model = fit(x, None, "forest_flow", column_kinds=["categorical", "integer", "continuous", "categorical"], **TINY)
    doc = document(model)
    assert [c["kind"] for c in doc["columns"]] == ["categorical", "integer", "continuous", "categorical"]
    assert doc["columns"][0]["categories"] == [1.0, 3.0, 5.0] and len(doc["scales"]) == 4
    rows, labels = model.sample(400, 1)
    assert labels is None and model.classes.dtype == np.float64 and model.classes.shape == (0,)
    assert set(np.unique(rows[:, 0])) <= {1.0, 3.0, 5.0}
    assert np.all(rows[:, 1] == np.round(rows[:, 1])) and rows[:, 1].min() >= 0 and rows[:, 1].max() <= 9
    assert np.all(rows[:, 3] == 7.0)
    assert value.min() <= rows[:, 2].min() and rows[:, 2].max() <= value.max()


def test_negative_zero_is_the_same_class_and_category():
    """Labels and categories -0.0 and 0.0 are one value: lookups by either succeed."""
    rng = np.random.default_rng(4)
    cat = np.where(rng.random(40) < 0.5, -0.0, 1.0).astype(np.float32)
    cat[1] = 0.0
    x = np.column_stack([cat, rng.normal(size=40)]).astype(np.float32)
    labels = np.where(np.arange(40) % 2 == 0, -0.0, 1.0).astype(np.float32)
    labels[3] = 0.0
    model = fit(x, labels, column_kinds=["categorical", "continuous"], **TINY)
    assert model.classes.tolist() == [0.0, 1.0]
    rows, got = model.sample_for_labels(np.array([0.0, -0.0, 1.0], np.float32), 0)
    assert got.tolist() == [0.0, 0.0, 1.0]
    holes = np.array([[0.0, np.nan], [-0.0, np.nan]], np.float32)
    imputed = model.impute(matrix(holes, label=np.array([0.0, 1.0], np.float32)), 1, None, 0)
    assert np.all(imputed[0, :, 0] == 0.0)


# --- Determinism ------------------------------------------------------------------------------


def test_one_cpu_subprocess_gives_the_same_bytes_and_draws(tiny):
    script = textwrap.dedent(
        f"""
        import hashlib, os, sys
        os.sched_setaffinity(0, {{0}})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_forest as t
        model = t.tiny_model()
        print(hashlib.sha256(model.encode("binary")).hexdigest(),
              hashlib.sha256(t.tiny_draws(model).tobytes()).hexdigest())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split()
    assert out == [
        hashlib.sha256(tiny.encode("binary")).hexdigest(),
        hashlib.sha256(tiny_draws(tiny).tobytes()).hexdigest(),
    ]
    assert tiny_model().encode("binary") == tiny.encode("binary")
    x, labels = mixture(60, seed=5)
    assert fit(x, labels, "forest_diffusion", seed=1, **TINY).encode("binary") != tiny.encode("binary")


# --- Requests and refusals ------------------------------------------------------------------------------


def test_presets():
    flow = ForestParams.preset("forest_flow")
    assert list(flow) == ["method", "n_t", "duplicate_k", "column_kinds", "training", "num_boost_round", "seed"]
    assert flow["method"] == '"flow"' and flow["n_t"] == 50 and flow["duplicate_k"] == 100
    assert flow["num_boost_round"] == 100 and flow["seed"] == 0 and flow["column_kinds"] is None
    assert flow["training"]["max_depth"] == 7 and flow["training"]["lambda"] == 0.0
    assert flow["training"]["tree_method"] == "hist"
    assert json.loads(ForestParams.preset("forest_diffusion")["method"]) == {
        "diffusion": {"beta_min": 0.1, "beta_max": 8.0}}
    unknown = '^unknown forest preset "x\\\\"y"; expected "forest_flow" or "forest_diffusion"$'
    with pytest.raises(ValueError, match=unknown):
        ForestParams.preset('x"y')
    with pytest.raises(TypeError):
        ForestParams(ForestParams.preset("forest_flow"))
    for text in ['{"flow": null}', '{"diffusion": [0.1, 8.0]}', ' "flow" ']:
        ForestParams(make_request(method=text))


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(n_t=1), LorvaneError, "invalid parameter `n_t`: needs at least 2 noise levels, got 1"),
        (dict(duplicate_k=0), LorvaneError, "duplicate_k must be at least 1, got 0"),
        (dict(num_boost_round=0), LorvaneError, "num_boost_round must be at least 1, got 0"),
        (dict(column_kinds=["continuous", "x"]), LorvaneError,
         'invalid column kind "x"; expected "continuous", "integer" or "categorical"'),
        (dict(column_kinds="continuous"), TypeError, "failed to extract field ForestRequest.column_kinds"),
        (dict(method='"diffusion"'), LorvaneError, 'invalid forest method "diffusion": '),
        (dict(method='{"diffusion": {"beta_min": 0.1}}'), LorvaneError, "missing field `beta_max`"),
        (dict(method='"score"'), LorvaneError, "unknown variant `score`, expected `diffusion` or `flow`"),
        (dict(method='{"diffusion": [8.0, 0.1]}'), LorvaneError,
         "invalid parameter `method`: the minimum (8) must be below the maximum (0.1)"),
        (dict(training=Params({"objective": "reg:absoluteerror"})), LorvaneError, "invalid parameter `training`"),
        (dict(seed=-1), TypeError, "failed to extract field ForestRequest.seed"),
    ],
)
def test_request_refusals(changes, error, message):
    with pytest.raises(error) as caught:
        ForestParams(make_request(**changes))
    assert message in str(caught.value)


def test_call_refusals(mixture_data, tiny, imputation_case):
    x, labels = mixture_data
    flow = fit(x[:30], None, "forest_flow", **TINY)
    cases = [
        (lambda: tiny.sample(0, 1), LorvaneError, "invalid parameter `n_rows`: must be at least 1"),
        (lambda: tiny.sample_for_labels(np.array([5.0], np.float32), 1), InvalidDataError,
         "invalid labels: label 5 was not a training class"),
        (lambda: tiny.sample_for_labels(np.array([1.0]), 1), TypeError, None),
        (lambda: tiny.sample_for_labels(np.zeros(0, np.float32), 1), LorvaneError,
         "invalid parameter `labels`: must be at least 1"),
        (lambda: flow.sample_for_labels(np.zeros(1, np.float32), 1), IncompatibleModelError,
         "the model was fitted without class labels"),
        (lambda: flow.impute(matrix(x[:3]), 1, None, 0), IncompatibleModelError,
         "incompatible model for `impute`: imputation needs ForestMethod::Diffusion "
         "(flow matching cannot condition on the observed entries)"),
        (lambda: tiny.impute(matrix(x[:3]), 1, None, 0), InvalidDataError,
         "a class-conditional model imputes rows of known class: attach labels"),
        (lambda: tiny.impute(matrix(x[:3], label=labels[:3]), 1, (0, 0.5), 0), LorvaneError,
         "repaint.resample must be at least 1, got 0"),
        (lambda: tiny.impute(matrix(x[:3], label=labels[:3]), 1, (2, 1.5), 0), LorvaneError,
         "invalid parameter `repaint.jump`: must be in (0, 1], got 1.5"),
        (lambda: tiny.impute(matrix(x[:3], label=labels[:3]), 0, None, 0), LorvaneError,
         "invalid parameter `n_imputations`: must be at least 1"),
        (lambda: tiny.impute(matrix(x[:3, :1], label=labels[:3]), 1, None, 0), LorvaneError,
         "imputation column count"),
        (lambda: tiny.impute(matrix(x[:3], label=labels[:3], weight=np.ones(3, np.float32)), 1, None, 0),
         InvalidDataError, "invalid weights: forest models do not support instance weights"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as caught:
            call()
        if message is not None:
            assert message in str(caught.value)


def test_fit_refusals():
    x = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], np.float32)
    cases = [
        (dict(features=np.full((3, 2), np.nan)), {}, InvalidDataError, "every row is entirely missing"),
        (dict(features=np.array([[1.0, np.nan], [2.0, np.nan]])), {}, InvalidDataError,
         "column 1 has no observed value"),
        (dict(features=np.ones((3, 1)), column_kinds=["categorical"]), {}, InvalidDataError,
         "every column is a single-category categorical: nothing to model"),
        (dict(features=x, column_kinds=["continuous"]), {}, LorvaneError,
         "dimension mismatch: column_kinds (expected 2, got 1)"),
        (dict(features=x), {"label": np.ones((3, 2), np.float32)}, InvalidDataError,
         "forest models do not support label matrices (labels are class labels)"),
        (dict(features=np.array([[1.0, np.nan], [2.0, 3.0], [4.0, 5.0]])),
         {"label": np.array([0, 1, 1], np.float32)}, InvalidDataError,
         "class 0 has no observed value in encoded column 1"),
    ]
    for changes, info, error, message in cases:
        features = changes.pop("features")
        with pytest.raises(error) as caught:
            ForestModel.fit(ForestParams(make_request(**dict(TINY, **changes))), matrix(features, **info))
        assert message in str(caught.value)


def test_impute_refuses_an_unseen_category():
    rng = np.random.default_rng(6)
    x = np.column_stack([rng.integers(0, 3, 50), rng.normal(size=50)]).astype(np.float32)
    model = fit(x, None, column_kinds=["categorical", "continuous"], **TINY)
    with pytest.raises(InvalidDataError, match="^invalid data: column 0 has category 9, unseen in training$"):
        model.impute(matrix([[9.0, np.nan]]), 1, None, 0)


# --- Formats ------------------------------------------------------------------------------


def test_round_trips_are_exact(tiny):
    _, holes, _ = correlated(80)
    split = fit(holes, None, **TINY)
    data = matrix(holes[:20])
    for model in (tiny, split):
        for way in ("binary", "json"):
            for mode in (way, "auto"):
                back = ForestModel.decode(model.encode(way), mode)
                assert back.encode("binary") == model.encode("binary")
                assert back.encode("json") == model.encode("json")
                assert (back.method, back.n_t, back.n_columns) == (model.method, model.n_t, model.n_columns)
                np.testing.assert_array_equal(back.classes, model.classes)
                np.testing.assert_array_equal(back.sample(30, 2)[0], model.sample(30, 2)[0])
    back = ForestModel.decode(split.encode("json"), "json")
    np.testing.assert_array_equal(back.impute(data, 2, (2, 0.5), 1), split.impute(data, 2, (2, 0.5), 1))
    flow_doc = document(fit(holes[:30], None, "forest_flow", **TINY))
    assert flow_doc["method"] == "flow"


def test_format_arguments_and_detection(tiny):
    for way, error in [("auto", ValueError), ("JSON", ValueError)]:
        with pytest.raises(error):
            tiny.encode(way)
    with pytest.raises(TypeError):
        ForestModel.decode(bytearray(tiny.encode("binary")), "binary")
    with pytest.raises(ModelFormatError, match="^unrecognized model format"):
        ForestModel.decode(b"", "auto")
    with pytest.raises(ModelFormatError, match="^model format error: invalid forest model header$"):
        ForestModel.decode(b"", "binary")
    diffusion_bytes = unpack(tiny.encode("binary"))
    diffusion_bytes = b"LVDM" + diffusion_bytes[4:]
    with pytest.raises(ModelFormatError, match="^model format error: invalid forest model header$"):
        ForestModel.decode(diffusion_bytes, "auto")
    with pytest.raises(ModelFormatError, match="^model format error: invalid diffusion model header$"):
        DiffusionModel.decode(tiny.encode("binary"), "auto")


def edited(model, edit):
    header, entries, rest = parse_frame(unpack(model.encode("binary")))
    by_name = {name: [name, flag, payload] for name, flag, payload in entries}
    edit(by_name)
    return build_frame(header, [by_name[name] for name, _, _ in entries if name in by_name], rest)


def payload(name, data):
    return lambda by_name: by_name[name].__setitem__(2, data)


@pytest.mark.parametrize(
    "edit, message",
    [
        (payload("columns.kind", bytes([3, 0])), "unknown `columns.kind` value `3`"),
        (payload("forest.per_output", struct.pack("<Q", 2)), "unknown `forest.per_output` value `2`"),
        (payload("forest.n_t", struct.pack("<Q", 1)), "section `forest.n_t` must be at least 2"),
        (payload("forest.method", b"score"), "unknown `forest.method` value `score`"),
        (payload("columns.category_counts", struct.pack("<QQ", 1, 0)),
         "section `columns.categories` has the wrong length"),
        (payload("columns.kind", bytes([2, 0])), "2 scales for 1 encoded columns"),
        (payload("columns.min", struct.pack("<dd", 1e300, 0.0)), "a column's range or categories are invalid"),
        (payload("scales.range", struct.pack("<d", 1.0)), "section `scales.range` has the wrong length"),
        (payload("classes.probs", struct.pack("<ddd", 0.5, -0.1, 0.5)), "the classes are invalid"),
        (payload("classes.values", struct.pack("<ddd", 2.0, 1.0, 3.0)), "the classes are invalid"),
        (payload("models.lengths", struct.pack("<Q", 1 << 40)), "section `models.lengths` is out of range"),
        (lambda by_name: by_name.pop("forest.beta_max"), "missing section `forest.beta_max`"),
        (lambda by_name: by_name.pop("forest.writer"), None),
    ],
)
def test_binary_sections(tiny, edit, message):
    data = edited(tiny, edit)
    if message is None:
        ForestModel.decode(data, "binary")
        return
    with pytest.raises(ModelFormatError) as caught:
        ForestModel.decode(data, "binary")
    assert str(caught.value) == "model format error: " + message


def test_json_refusals(tiny):
    doc = document(tiny)
    values = list(doc.values())
    assert ForestModel.decode(json.dumps(values).encode(), "json").encode("json") == tiny.encode("json")
    cases = [
        (dict(doc, n_t=1), "invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 1"),
        ({k: v for k, v in doc.items() if k != "per_output"}, "missing field `per_output`"),
        (values[:7], "invalid length 7, expected struct UncheckedForestModel with 8 elements"),
        (dict(doc, columns=[[c["kind"], c["min"], c["max"]] for c in doc["columns"]]),
         "invalid length 3, expected struct Column with 4 elements"),
        (dict(doc, scales=[{"min": 0.0}] * len(doc["scales"])), "missing field `range`"),
        (dict(doc, columns=[dict(c, kind="x") for c in doc["columns"]]),
         "unknown variant `x`, expected one of `continuous`, `integer`, `categorical`"),
        (dict(doc, models=doc["models"][:-1]), "8 GBDTs, expected one per class, level"),
        (dict(doc, classes=[0.0, 1.0, None]), "invalid type: null"),
    ]
    for bad, message in cases:
        with pytest.raises(ModelFormatError) as caught:
            ForestModel.decode(json.dumps(bad).encode(), "json")
        assert message in str(caught.value), str(caught.value)
    text = tiny.encode("json").decode()
    with pytest.raises(ModelFormatError, match="duplicate field `n_t`"):
        ForestModel.decode(text.replace('"n_t": 3,', '"n_t": 3, "n_t": 3,').encode(), "json")


def test_truncations_and_bit_flips_fail_cleanly(tiny):
    for data in hostile_inputs(tiny.encode("binary"), tiny.encode("json")):
        for way in ("auto", "binary", "json"):
            try:
                ForestModel.decode(data, way)
            except ModelFormatError:
                pass


def test_registration_and_signatures():
    names = lorvane._lorvane.__all__
    assert names.index("ForestParams") == names.index("DiffusionModel") + 1
    assert names.index("ForestModel") == names.index("ForestParams") + 1
    assert lorvane.ForestModel is ForestModel and "ForestParams" in lorvane.__all__
    import inspect

    assert str(inspect.signature(ForestModel.impute)) == "(self, /, data, n_imputations, repaint, seed)"
    assert str(inspect.signature(ForestModel.decode)) == "(data, format)"
    assert ForestParams.__doc__ == "A validated fit configuration."
    assert ForestModel.__doc__ == "A fitted ForestFlow / ForestDiffusion model."
    with pytest.raises(TypeError):
        ForestModel()
