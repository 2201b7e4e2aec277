import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xxhash
from scipy import stats

import lorvane
from lorvane import (
    DiffusionModel,
    DiffusionParams,
    DMatrix,
    InvalidDataError,
    LorvaneError,
    ModelFormatError,
    Params,
    samples_crps,
    samples_mean,
    samples_quantiles,
)

NO_INFO = {"categorical": None}
LINEAR_EULER = '{"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"euler"}}'
TREEFFUSER_TEXT = (
    '{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":"noise",'
    '"noise_level_feature":false,"time_sampling":"uniform"}}'
)
UNRECOGNIZED = (
    "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and forest "
    "models; pass an explicit format to decode them as one"
)


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, dict(NO_INFO, **info))


def make_request(preset="treeffuser", **changes):
    request = DiffusionParams.preset(preset)
    request["training"] = Params(request["training"])
    if request["residualizer"] is not None:
        folds, settings, rounds = request["residualizer"]
        request["residualizer"] = (folds, Params(settings), rounds)
    request.update(changes)
    return request


def fit(features, labels, preset="treeffuser", **changes):
    return DiffusionModel.fit(DiffusionParams(make_request(preset, **changes)), matrix(features, label=labels))


def heteroscedastic_data(n=1000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 1)).astype(np.float32)
    y = (3 * x[:, 0] + (0.2 + 0.5 * x[:, 0]) * rng.normal(size=n)).astype(np.float32)
    return x, y


TINY = dict(n_repeats=3, num_boost_round=20, early_stopping=None, n_steps=5)


def tiny_model():
    """A small model whose bytes and draws the single-CPU subprocess reproduces."""
    x, y = heteroscedastic_data(200, seed=1)
    return fit(x, y, **TINY)


def tiny_draws(model):
    return model.sample(matrix(np.linspace(0, 1, 7)[:, None]), 50, 11)


# --- Accuracy ---------------------------------------------------------------------------

METHODS = {
    "treeffuser": ("treeffuser", {}),
    "default": ("default", {}),
    "flow_matching": ("flow_matching", {}),
    "linear_euler": ("treeffuser", {"method": LINEAR_EULER}),
}
SMALL = dict(n_repeats=10, num_boost_round=300, early_stopping=None)
TEST_POINTS = np.linspace(0.025, 0.975, 40, dtype=np.float32)[:, None]


@pytest.fixture(scope="module")
def heteroscedastic():
    return heteroscedastic_data()


@pytest.fixture(scope="module", params=list(METHODS))
def fitted(request, heteroscedastic):
    preset, changes = METHODS[request.param]
    return fit(*heteroscedastic, preset, **SMALL, **changes)


def normal_crps(labels, mean, std):
    z = (labels - mean) / std
    return std * (z * (2 * stats.norm.cdf(z) - 1) + 2 * stats.norm.pdf(z) - 1 / np.sqrt(np.pi))


def test_heteroscedastic_mean_spread_and_crps(fitted):
    draws = fitted.sample(matrix(TEST_POINTS), 200, 3)
    assert draws.shape == (40, 200, 1) and draws.dtype == np.float32
    true_mean = 3 * TEST_POINTS[:, 0].astype(np.float64)
    true_std = 0.2 + 0.5 * TEST_POINTS[:, 0].astype(np.float64)
    mean = samples_mean(draws)[:, 0]
    assert np.sqrt(np.mean((mean - true_mean) ** 2)) <= 0.3
    assert np.mean(np.abs(draws[:, :, 0].std(axis=1) / true_std - 1)) <= 0.35
    labels = (true_mean + true_std * np.random.default_rng(4).normal(size=40)).astype(np.float32)
    crps = samples_crps(draws, labels)[:, 0]
    assert crps.mean() <= 1.25 * normal_crps(labels.astype(np.float64), true_mean, true_std).mean()


def test_bimodal_labels_are_reproduced():
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 1, (1000, 1)).astype(np.float32)
    y = (np.where(rng.uniform(size=1000) < 0.5, -2.0, 2.0) + 0.5 * rng.normal(size=1000)).astype(np.float32)
    model = fit(x, y, **SMALL)
    pooled = model.sample(matrix(TEST_POINTS), 200, 5).ravel()
    assert stats.ks_2samp(pooled, y).statistic <= 0.1
    assert stats.wasserstein_distance(pooled, y) <= 0.2


def test_correlated_outputs_keep_their_correlation():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, (1000, 1)).astype(np.float32)
    noise = rng.multivariate_normal([0, 0], [[1, 0.8], [0.8, 1]], size=1000)
    y = np.column_stack([2 * x[:, 0] + 0.5 * noise[:, 0], -x[:, 0] + 0.5 * noise[:, 1]]).astype(np.float32)
    model = fit(x, y, **SMALL)
    assert model.n_outputs == 2
    draws = model.sample(matrix(TEST_POINTS), 200, 6)
    correlations = [np.corrcoef(draws[i, :, 0], draws[i, :, 1])[0, 1] for i in range(len(TEST_POINTS))]
    assert abs(np.mean(correlations) - 0.8) <= 0.15


# --- Determinism ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tiny():
    return tiny_model()


def test_same_request_and_seed_reproduce_bits(tiny):
    again = tiny_model()
    assert tiny.encode("binary") == again.encode("binary")
    assert tiny_draws(tiny).tobytes() == tiny_draws(again).tobytes()
    assert tiny_draws(tiny).tobytes() != tiny.sample(matrix(np.linspace(0, 1, 7)[:, None]), 50, 12).tobytes()
    data = matrix(np.linspace(0, 1, 7)[:, None])
    np.testing.assert_array_equal(tiny.sample(data, 3, 7), tiny.sample(data, 3, 7, n_steps=None))
    np.testing.assert_array_equal(tiny.sample(data, 3, 7), tiny.sample(data, 3, 7, n_steps=tiny.n_steps))


def test_draws_do_not_depend_on_sample_count_later_rows_or_chunks(tiny):
    x = np.array([[0.1], [0.5], [0.9]], dtype=np.float32)
    everything = tiny.sample(matrix(x), 6000, 21)  # 18,000 pairs: row 2 crosses the 16,384-pair chunk
    np.testing.assert_array_equal(tiny.sample(matrix(x), 4400, 21), everything[:, :4400])
    np.testing.assert_array_equal(tiny.sample(matrix(x[:1]), 10, 21), everything[:1, :10])
    # A row's draws follow its index: the same features at index 0 draw differently.
    assert not np.array_equal(tiny.sample(matrix(x[2:]), 10, 21)[0], everything[2, :10])


def test_one_cpu_subprocess_gives_the_same_bytes_and_draws(tiny):
    script = textwrap.dedent(
        f"""
        import hashlib, os, sys
        os.sched_setaffinity(0, {{0}})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_diffusion as t
        model = t.tiny_model()
        draws = t.tiny_draws(model).tobytes()
        print(hashlib.sha256(model.encode("binary")).hexdigest(), hashlib.sha256(draws).hexdigest())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split()
    assert out == [
        hashlib.sha256(tiny.encode("binary")).hexdigest(),
        hashlib.sha256(tiny_draws(tiny).tobytes()).hexdigest(),
    ]


# --- Sample statistics ------------------------------------------------------------------------


def test_statistics_match_numpy():
    rng = np.random.default_rng(9)
    draws = rng.normal(size=(5, 33, 3)).astype(np.float32)
    wide = draws.astype(np.float64)
    np.testing.assert_allclose(samples_mean(draws), wide.mean(axis=1), rtol=0, atol=1e-12)
    levels = [0.9, 0.1, 0.5, 0.5, 0.0, 1.0, 0.25, -0.0]
    expected = np.quantile(wide, levels, axis=1, method="linear").transpose(1, 0, 2)
    np.testing.assert_allclose(samples_quantiles(draws, np.array(levels)), expected, rtol=0, atol=1e-12)
    many = list(np.linspace(1, 0, 21))  # enough order statistics to sort rather than select
    expected = np.quantile(wide, many, axis=1, method="linear").transpose(1, 0, 2)
    np.testing.assert_allclose(samples_quantiles(draws, many), expected, rtol=0, atol=1e-12)
    labels = rng.normal(size=(5, 3)).astype(np.float32)
    brute = np.abs(wide - labels[:, None, :]).mean(axis=1) - 0.5 * np.abs(
        wide[:, :, None, :] - wide[:, None, :, :]
    ).mean(axis=(1, 2))
    np.testing.assert_allclose(samples_crps(draws, labels), brute, rtol=0, atol=1e-12)


def test_statistics_small_cases():
    pair = np.array([[[0.0], [2.0]]], dtype=np.float32)
    assert samples_crps(pair, np.array([1.0], dtype=np.float32)).tolist() == [[0.5]]
    four = np.array([[[3.0], [1.0], [4.0], [2.0]]], dtype=np.float32)
    assert samples_quantiles(four, (0, 0.5, 1, 0.25)).ravel().tolist() == [1, 2.5, 4, 1.75]
    assert samples_quantiles(four, []).shape == (1, 0, 1)
    one = np.array([[[1.5, -2.0]]], dtype=np.float32)
    assert samples_crps(one, np.array([[0.5, 1.0]], dtype=np.float32)).tolist() == [[1.0, 3.0]]
    empty = np.zeros((0, 4, 2), dtype=np.float32)
    assert samples_mean(empty).shape == (0, 2)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: samples_mean(s[:, :, 0]), LorvaneError,
         "samples must be a (rows, samples, outputs) array, got shape [4, 10]"),
        (lambda s: samples_mean(s.transpose(0, 2, 1)), TypeError, "samples must be a C-contiguous array"),
        (lambda s: samples_mean(s.astype(np.float64)), TypeError, "float32"),
        (lambda s: samples_quantiles(s, [1.5]), LorvaneError,
         "invalid parameter `levels`: quantile levels must be in [0, 1], got 1.5"),
        (lambda s: samples_quantiles(s, [float("nan")]), LorvaneError, "got NaN"),
        (lambda s: samples_quantiles(s, "0.5"), TypeError, None),
        (lambda s: samples_crps(s, np.zeros(9, dtype=np.float32)), LorvaneError,
         "dimension mismatch: crps labels (expected 8, got 9)"),
        (lambda s: samples_crps(s, np.full(8, np.nan, dtype=np.float32)), InvalidDataError,
         "invalid labels: all labels must be finite"),
        (lambda s: samples_crps(s, np.zeros(8)), TypeError, None),
        (lambda s: samples_mean(np.where(s > 1, np.nan, s).astype(np.float32)), InvalidDataError,
         "invalid samples: all draws must be finite"),
        (lambda s: samples_mean(np.zeros((1, 0, 2), dtype=np.float32)), InvalidDataError,
         "needs at least one sample and one output, got 0 and 2"),
    ],
)
def test_statistics_refusals(call, error, message):
    draws = np.random.default_rng(1).normal(size=(4, 10, 2)).astype(np.float32)
    with pytest.raises(error) as caught:
        call(draws)
    if message is not None:
        assert message in str(caught.value)
    if error is LorvaneError:
        assert not isinstance(caught.value, InvalidDataError)


def test_crps_of_one_output_takes_flat_labels():
    draws = np.random.default_rng(1).normal(size=(3, 10, 1)).astype(np.float32)
    labels = np.array([0.0, 1.0, -1.0], dtype=np.float32)
    np.testing.assert_array_equal(samples_crps(draws, labels), samples_crps(draws, labels[:, None]))


# --- Parameters ----------------------------------------------------------------------------


def test_presets():
    treeffuser = DiffusionParams.preset("treeffuser")
    assert list(treeffuser) == [
        "method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping", "residualizer", "seed",
    ]
    assert treeffuser["method"] == TREEFFUSER_TEXT
    assert (treeffuser["n_repeats"], treeffuser["n_steps"], treeffuser["num_boost_round"]) == (30, 50, 3000)
    assert treeffuser["early_stopping"] == (50, 0.1) and treeffuser["residualizer"] is None
    assert treeffuser["training"]["max_leaves"] == 31 and treeffuser["training"]["grow_policy"] == "lossguide"
    folds, settings, rounds = DiffusionParams.preset("default")["residualizer"]
    assert (folds, rounds, settings["eta"], settings["max_depth"]) == (5, 100, 0.05, 6)
    assert DiffusionParams.preset("flow_matching")["n_steps"] == 5
    for name in ("default", "treeffuser", "flow_matching"):
        DiffusionParams(make_request(name))
    with pytest.raises(TypeError, match="failed to extract field ParamsRequest.training"):
        DiffusionParams(treeffuser)
    with pytest.raises(ValueError) as caught:
        DiffusionParams.preset("Default")
    assert str(caught.value) == (
        'unknown diffusion preset "Default"; expected "default", "treeffuser" or "flow_matching"')


def absolute_error():
    return Params({"objective": "reg:absoluteerror"})


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"residualizer": [5, None, 100]}, TypeError, "failed to extract field ParamsRequest.residualizer"),
        ({"residualizer": (5, "params", 0)}, TypeError, "failed to extract field ParamsRequest.residualizer"),
        ({"residualizer": "fold models"}, TypeError, "failed to extract field ParamsRequest.residualizer"),
        ({"n_repeats": -1}, TypeError, "failed to extract field ParamsRequest.n_repeats"),
        ({"n_repeats": 0, "method": "{"}, LorvaneError, "invalid diffusion method {: "),
        ({"n_repeats": 0}, LorvaneError, "n_repeats must be at least 1, got 0"),
        ({"n_steps": 0}, LorvaneError, "n_steps must be at least 1, got 0"),
        ({"early_stopping": (0, 0.1)}, LorvaneError, "early_stopping.rounds must be at least 1, got 0"),
        ({"early_stopping": (5, 1.0)}, LorvaneError,
         "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1"),
        ({"method": '"score"'}, LorvaneError, 'invalid diffusion method "score": invalid type: unit variant'),
        ({"method": TREEFFUSER_TEXT.replace("0.01", "0")}, LorvaneError, "invalid parameter `sde`: must be > 0, got 0"),
        ({"training": "absolute_error"}, LorvaneError,
         "invalid parameter `training`: the diffusion targets are regressed with squared error: objective must be "
         "`reg:squarederror` with `scale_pos_weight = 1`, got `reg:absoluteerror`"),
        ({"training": "weighted"}, LorvaneError, "got `reg:squarederror` with `scale_pos_weight = 2`"),
    ],
)
def test_request_refusals(changes, error, message):
    special = {"absolute_error": absolute_error, "weighted": lambda: Params({"scale_pos_weight": 2.0})}
    if changes.get("training") in special:
        changes = dict(changes, training=special[changes["training"]]())
    with pytest.raises(error) as caught:
        DiffusionParams(make_request(**changes))
    assert message in str(caught.value) or message in str(caught.value.__cause__)


def test_residualizer_counts():
    params = Params({})
    with pytest.raises(LorvaneError, match=r"residualizer.num_boost_round must be at least 1, got 0"):
        DiffusionParams(make_request(residualizer=(5, params, 0)))
    with pytest.raises(LorvaneError, match=r"invalid parameter `residualizer.folds`: must be at least 2, got 1"):
        DiffusionParams(make_request(residualizer=(1, params, 100)))
    with pytest.raises(KeyError):
        DiffusionParams({"method": TREEFFUSER_TEXT})


# --- Fit and sample errors ---------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, info, changes, error, message",
    [
        (1, {}, {}, InvalidDataError, "invalid data: fitting a diffusion model needs at least 2 rows"),
        (10, {"weight": True, "base_margin": True}, {}, InvalidDataError,
         "invalid weights: diffusion models do not support instance weights"),
        (10, {"base_margin": True}, {}, InvalidDataError,
         "invalid base_margin: diffusion models do not support base margins"),
        (10, {"no_label": True}, {}, InvalidDataError, "invalid labels: fitting a diffusion model needs labels"),
        (10, {}, {"early_stopping": (5, 0.95)}, InvalidDataError,
         "invalid data: `early_stopping.eval_fraction` holds out 10 of 10 rows, leaving none to train on"),
        (79, {}, {"residualizer": (5, Params({}), 3)}, InvalidDataError,
         "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to `None`"),
    ],
)
def test_fit_refusals(rows, info, changes, error, message):
    x, y = heteroscedastic_data(rows)
    extra = {}
    if info.get("weight"):
        extra["weight"] = np.ones(rows, dtype=np.float32)
    if info.get("base_margin"):
        extra["base_margin"] = np.zeros(rows, dtype=np.float32)
    data = matrix(x, **extra) if info.get("no_label") else matrix(x, label=y, **extra)
    with pytest.raises(error) as caught:
        DiffusionModel.fit(DiffusionParams(make_request(**dict(TINY, **changes))), data)
    assert str(caught.value) == message


def test_two_rows_with_half_held_out_fit():
    x, y = heteroscedastic_data(2)
    model = fit(x, y, **dict(TINY, early_stopping=(5, 0.5)))
    assert (model.n_features, model.n_outputs, model.is_residualized) == (1, 1, False)


def test_sample_refusals_and_shapes(tiny):
    assert (tiny.n_steps, tiny.n_features, tiny.n_outputs, tiny.method) == (5, 1, 1, TREEFFUSER_TEXT)
    one = matrix(np.zeros((1, 1)))
    with pytest.raises(LorvaneError, match=r"^invalid parameter `n_samples`: must be at least 1$"):
        tiny.sample(one, 0, 1)
    with pytest.raises(LorvaneError) as caught:
        tiny.sample(matrix(np.zeros((1, 2))), 1, 1)
    assert str(caught.value) == "dimension mismatch: sampling feature count (expected 1, got 2)"
    with pytest.raises(LorvaneError, match=r"^n_steps must be at least 1, got 0$"):
        tiny.sample(one, 1, 1, n_steps=0)
    with pytest.raises(InvalidDataError, match="diffusion models do not support base margins"):
        tiny.sample(matrix(np.zeros((1, 1)), base_margin=np.zeros(1, dtype=np.float32)), 1, 1)
    with pytest.raises(TypeError):
        tiny.sample(np.zeros((1, 1), dtype=np.float32), 1, 1)
    with pytest.raises(TypeError):
        DiffusionModel()


def test_diverging_regressor_is_reported(tiny):
    document = json.loads(tiny.encode("json"))
    document["regressor"]["base_score"] = [3e38]
    huge = DiffusionModel.decode(json.dumps(document).encode(), "json")
    with pytest.raises(LorvaneError) as caught:
        huge.sample(matrix(np.zeros((2, 1))), 3, 1)
    assert str(caught.value) == "invalid parameter `n_steps`: sampling diverged to non-finite values; use more steps"


# --- Formats ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def residualized():
    x, y = heteroscedastic_data(200, seed=3)
    return fit(x, y, "default", n_repeats=2, num_boost_round=10, early_stopping=(3, 0.2), n_steps=4,
               residualizer=(3, Params({"max_depth": 3}), 5))


def unpack(sealed):
    return subprocess.run(["zstd", "-d", "-c"], input=sealed, capture_output=True, check=True).stdout


def hostile_inputs(sealed, text):
    """Truncations of a sealed container, of its unpacked frame and of a JSON
    document, and single-bit flips of the frame with the digest fixed up."""
    frame = unpack(sealed)
    rng = np.random.default_rng(17)
    candidates = [sealed[:n] for n in rng.integers(0, len(sealed), 40)]
    candidates += [frame[:n] for n in rng.integers(0, len(frame), 40)]
    for position in rng.integers(5, len(frame) - 8, 300):
        body = bytearray(frame[:-8])
        body[position] ^= 1 << int(rng.integers(0, 8))
        candidates.append(bytes(body) + struct.pack("<Q", xxhash.xxh64_intdigest(bytes(body))))
    return candidates + [text[:n] for n in rng.integers(0, len(text), 40)]


def parse_frame(frame):
    """(header, [[name, flag, payload], ...], bytes after the payloads) of an uncompressed container frame."""
    body = frame[5:-8]
    (count,) = struct.unpack_from("<I", body)
    at, entries = 4, []
    for _ in range(count):
        length = body[at]
        name = body[at + 1 : at + 1 + length].decode()
        flag, size = struct.unpack_from("<BQ", body, at + 1 + length)
        entries.append([name, flag, size])
        at += 10 + length
    for entry in entries:
        size = entry[2]
        entry[2] = body[at : at + size]
        at += size
    return frame[:5], entries, body[at:]


def build_frame(header, entries, rest=b""):
    table = struct.pack("<I", len(entries))
    for name, flag, payload in entries:
        table += bytes([len(name)]) + name.encode() + struct.pack("<BQ", flag, len(payload))
    body = header + table + b"".join(payload for _, _, payload in entries) + rest
    return body + struct.pack("<Q", xxhash.xxh64_intdigest(body))


def edited(model, edit):
    header, entries, rest = parse_frame(unpack(model.encode("binary")))
    entries = edit({name: [name, flag, payload] for name, flag, payload in entries}, entries)
    return build_frame(header, entries, rest)


def test_round_trips_are_exact(tiny, residualized):
    data = matrix(np.linspace(-0.2, 1.2, 5)[:, None])
    for model in (tiny, residualized):
        draws = model.sample(data, 20, 8)
        for name in ("binary", "json"):
            encoded = model.encode(name)
            for way in (name, "auto"):
                back = DiffusionModel.decode(encoded, way)
                assert back.encode(name) == encoded
                assert back.sample(data, 20, 8).tobytes() == draws.tobytes()
                assert (back.method, back.n_steps, back.is_residualized) == (
                    model.method, model.n_steps, model.is_residualized)
    assert residualized.is_residualized
    assert json.loads(tiny.encode("json"))["residualizer"] is None
    assert list(json.loads(residualized.encode("json"))) == [
        "method", "n_steps", "n_features", "n_outputs", "target_mean", "target_scale", "residualizer", "regressor"]


def test_binary_file_is_zstd_with_an_xxh64_trailer(residualized):
    frame = unpack(residualized.encode("binary"))
    assert frame[:5] == b"LVDM\x01"
    assert struct.unpack("<Q", frame[-8:])[0] == xxhash.xxh64_intdigest(frame[:-8])
    assert DiffusionModel.decode(frame, "auto").encode("binary") == residualized.encode("binary")
    names = [name for name, _, _ in parse_frame(frame)[1]]
    assert names[:2] == ["diffusion.writer", "diffusion.method"] and names[-1] == "regressor.model"
    assert "residual.models" in names and "score.sigma_data" in names and "flow.path" not in names


@pytest.mark.parametrize(
    "data, outcome",
    [
        (b"", UNRECOGNIZED),
        (b" \t\r\n", UNRECOGNIZED),
        (b"{a", UNRECOGNIZED),
        (b'[{"method"', UNRECOGNIZED),
        (b"LVM\x00\x03rest", UNRECOGNIZED),
        (b"{}", "missing field `method`"),
        (b'\x0c {  \n"x": 1}', "expected value at line 1 column 1"),
        (b"LVFF\x01rest", "model format error: invalid diffusion model header"),
        (b"\x28\xb5\x2f\xfdjunk", "model format error: zstd"),
    ],
)
def test_auto_detection(data, outcome):
    with pytest.raises(ModelFormatError) as caught:
        DiffusionModel.decode(data, "auto")
    assert str(caught.value).startswith(outcome)


def test_format_arguments(tiny):
    for name in ("auto", "JSON"):
        with pytest.raises(ValueError) as caught:
            tiny.encode(name)
        assert str(caught.value) == f'unknown model format "{name}"; expected "binary" or "json"'
    with pytest.raises(TypeError):
        DiffusionModel.decode(bytearray(tiny.encode("binary")), "binary")
    with pytest.raises(ModelFormatError, match=r"^model format error: invalid diffusion model header$"):
        DiffusionModel.decode(b"", "binary")
    with pytest.raises(ModelFormatError):
        DiffusionModel.decode(b"", "json")


def json_edited(model, edit):
    document = json.loads(model.encode("json"))
    edit(document)
    return json.dumps(document).encode()


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda d: d.pop("residualizer"), "missing field `residualizer`"),
        (lambda d: d.update(n_steps=0), "expected a nonzero usize"),
        (lambda d: d.update(target_scale=[0.0]), "the label standardization needs 1 finite means and positive scales"),
        (lambda d: d.update(target_mean=[None]), "invalid type: null"),
        (lambda d: d.update(n_features=2), "the regressor must be a reg:squarederror model (scale_pos_weight 1) "
                                             "with 4 features and 1 outputs, got `reg:squarederror` with 3 and 1"),
        (lambda d: d.update(ninth={"any": [1, 2]}), None),
    ],
)
def test_json_document_fields(tiny, edit, message):
    data = json_edited(tiny, edit)
    if message is None:
        assert DiffusionModel.decode(data, "json").encode("json") == tiny.encode("json")
        return
    with pytest.raises(ModelFormatError) as caught:
        DiffusionModel.decode(data, "json")
    assert message in str(caught.value)


def set_payload(name, payload):
    def edit(by_name, entries):
        by_name[name][2] = payload
        return [by_name[n] for n, _, _ in entries]
    return edit


def drop(name):
    return lambda by_name, entries: [e for e in entries if e[0] != name]


def add(name, flag):
    return lambda by_name, entries: entries + [[name, flag, b"x"]]


@pytest.mark.parametrize(
    "edit, message",
    [
        (set_payload("diffusion.n_steps", struct.pack("<Q", 0)), "section `diffusion.n_steps` must be at least 1"),
        (set_payload("score.noise_level_feature", struct.pack("<Q", 2)),
         "unknown `score.noise_level_feature` value `2`"),
        (set_payload("target.mean", struct.pack("<dd", 0.0, 0.0)), "section `target.mean` has the wrong length"),
        (set_payload("diffusion.method", b"diffusion"), "unknown `diffusion.method` value `diffusion`"),
        (drop("residual.center"), "missing section `residual.center`"),
        (drop("residual.models"), None),
        (add("future.extra", 0), None),
        (add("future.extra", 1), "the data needs section `future.extra`, which this version cannot read"),
        (set_payload("residual.model_lengths", struct.pack("<QQQ", 1 << 40, 0, 0)),
         "section `residual.model_lengths` is out of range"),
    ],
)
def test_binary_sections(residualized, edit, message):
    data = edited(residualized, edit)
    if message is None:
        DiffusionModel.decode(data, "binary")
        return
    with pytest.raises(ModelFormatError) as caught:
        DiffusionModel.decode(data, "binary")
    assert str(caught.value) == "model format error: " + message


def test_frame_trailers(tiny):
    frame = unpack(tiny.encode("binary"))
    with pytest.raises(ModelFormatError, match="^model format error: diffusion model checksum mismatch$"):
        DiffusionModel.decode(frame + b"\x00", "binary")
    header, entries, _ = parse_frame(frame)
    with pytest.raises(ModelFormatError, match="^model format error: 3 unexpected bytes after the last section$"):
        DiffusionModel.decode(build_frame(header, entries, b"abc"), "binary")


def test_compressed_nested_regressor_is_refused(tiny):
    """A nested model frame is stored raw; a compressed one would get its own decompression allowance."""
    def compress(by_name, entries):
        raw = by_name["regressor.model"][2]
        by_name["regressor.model"][2] = subprocess.run(
            ["zstd", "-c"], input=raw, capture_output=True, check=True).stdout
        return [by_name[n] for n, _, _ in entries]

    with pytest.raises(ModelFormatError) as caught:
        DiffusionModel.decode(edited(tiny, compress), "binary")
    assert "`regressor.model` holds a compressed model frame" in str(caught.value)


def test_truncations_and_bit_flips_fail_cleanly(residualized):
    for data in hostile_inputs(residualized.encode("binary"), residualized.encode("json")):
        for way in ("auto", "binary", "json"):
            try:
                DiffusionModel.decode(data, way)
            except ModelFormatError:
                pass


def test_json_array_forms(tiny):
    values = list(json.loads(tiny.encode("json")).values())
    assert DiffusionModel.decode(json.dumps(values).encode(), "json").encode("json") == tiny.encode("json")
    for bad, message in [(values[:7], "invalid length 7, expected struct UncheckedDiffusionModel with 8 elements"),
                         (values + [1], "trailing characters"),
                         (values[:6] + [[[], [0.0]]] + values[7:],
                          "invalid length 2, expected struct UncheckedResidualizer with 3 elements")]:
        with pytest.raises(ModelFormatError, match=message):
            DiffusionModel.decode(json.dumps(bad).encode(), "json")


def test_registration_and_signatures():
    names = lorvane._lorvane.__all__
    assert names.index("Booster") < names.index("DiffusionParams") < names.index("OrderedTargetEncoder")
    assert names.index("DiffusionModel") == names.index("DiffusionParams") + 1
    assert names.index("train") < names.index("samples_mean") < names.index("samples_quantiles") < names.index(
        "samples_crps")
    import inspect

    assert str(inspect.signature(DiffusionModel.sample)) == "(self, /, data, n_samples, seed, n_steps=None)"
    assert str(inspect.signature(DiffusionModel.decode)) == "(data, format)"
    assert str(inspect.signature(samples_quantiles)) == "(samples, levels)"
    assert DiffusionParams.__doc__ == "A validated fit configuration."
