"""Writes the seed inputs of model_decoders_fuzz into a corpus directory.

Each input is one selector byte (which decoder, see model_decoders_fuzz.cpp)
followed by that decoder's bytes, taken from tiny models trained with lorvane
(native frames sealed and raw, JSON documents, bare section tables, packed model
lists, diffusion and forest files, frames without their digest) and from XGBoost's
JSON and UBJSON and LightGBM's text output, and parameter texts. Run by `scripts/fuzz.sh --seed`:

    python3 tests/fuzz/make_corpus.py tests/fuzz/corpus/model_decoders

With the argument `compact` it writes the seeds of compact_decoder_fuzz instead:
compact files (no selector byte) of trained models of the shapes the compact
format distinguishes.

    python3 tests/fuzz/make_corpus.py tests/fuzz/corpus/compact_decoder compact
"""

import ctypes
import ctypes.util
import hashlib
import pathlib
import struct
import sys

import numpy as np

from lorvane._lorvane import DiffusionModel, DiffusionParams, DMatrix, ForestModel, ForestParams, Params, train

NATIVE, JSON, UBJSON, TABLE, CONTAINER, PACKED, DETECT, UNDIGESTED, MODEL_LIST = range(9)
XGBOOST_JSON, XGBOOST_UBJSON, LIGHTGBM = range(9, 12)
DIFFUSION_BINARY, DIFFUSION_JSON, METHOD_TEXT = range(12, 15)
FOREST_BINARY, FOREST_JSON, FOREST_METHOD_TEXT = range(15, 18)
UNDIGESTED_DIFFUSION, UNDIGESTED_FOREST, PARAMETER_TEXT = range(18, 21)
FOREST_METHODS = ['"flow"', '{"flow":null}', '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}', '{"diffusion":[0.1,8]}']

# Every variant of every part of a diffusion method, in object and array forms.
METHODS = [
    '{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":"noise",'
    '"noise_level_feature":false,"time_sampling":"uniform"}}',
    '{"score":[{"variance_preserving":[0.1,20]},{"edm":{"sigma_data":1.0}},true,'
    '{"log_noise_normal":{"mean":-1.2,"std":1.2}}]}',
    '{"score":{"sde":{"sub_variance_preserving":{"beta_min":0.1,"beta_max":20}},"parameterization":{"noise":null},'
    '"noise_level_feature":true,"time_sampling":{"uniform":null}}}',
    '{"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"euler"}}',
    '{"flow_matching":["trigonometric",{"log_noise_normal":[0,1]},{"heun":null}]}',
    '{"flow_matching":{"path":{"variance_preserving":{"beta_min":0.1,"beta_max":20}},"time_sampling":"uniform",'
    '"solver":"heun"}}',
]


def decompress(sealed):
    zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    zstd.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
    zstd.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    zstd.ZSTD_decompress.restype = ctypes.c_size_t
    zstd.ZSTD_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    size = zstd.ZSTD_getFrameContentSize(sealed, len(sealed))
    out = ctypes.create_string_buffer(size)
    written = zstd.ZSTD_decompress(out, size, sealed, len(sealed))
    return out.raw[:written]


def models():
    """Small models covering the optional records and tree features."""
    rng = np.random.default_rng(7)
    values = rng.normal(size=(60, 3)).astype(np.float32)
    values[:, 2] = rng.integers(0, 4, 60)
    values[rng.random(values.shape) < 0.1] = np.nan
    label = (np.nan_to_num(values[:, 0]) > 0).astype(np.float32) + (values[:, 2] > 1)
    matrix = DMatrix.dense(values, np.nan, {"label": label, "categorical": [2]})
    settings = [
        {"objective": "multi:softprob", "num_class": 3, "max_depth": 1},
        {"booster": "dart", "rate_drop": 0.5, "max_depth": 2},
        {"linear_tree": True, "max_depth": 1},
        {"model_shrink_rate": 0.1, "max_depth": 1},
        {"booster": "gblinear"},
        {"objective": "dist:normal", "max_depth": 1},
        {"objective": "count:poisson", "max_depth": 2, "num_parallel_tree": 2},
    ]
    for params in settings:
        request = {"params": Params(params), "dtrain": matrix, "num_boost_round": 1}
        if params.get("booster") != "gblinear":
            request.update(evals=[(matrix, "train")], early_stopping_rounds=1)
        yield train(request)[0]


def ubjson_documents():
    import xgboost

    rng = np.random.default_rng(3)
    values = rng.normal(size=(40, 3)).astype(np.float32)
    for params in [{"objective": "reg:squarederror", "max_depth": 2},
                   {"objective": "multi:softprob", "num_class": 3, "max_depth": 1}]:
        label = rng.integers(0, params.get("num_class", 2), 40).astype(np.float32)
        booster = xgboost.train(params, xgboost.DMatrix(values, label=label), num_boost_round=1)
        yield bytes(booster.save_raw("ubj"))


def foreign_documents():
    """XGBoost documents (categorical, multi-class, vector leaves) and LightGBM text models."""
    import lightgbm
    import xgboost

    rng = np.random.default_rng(5)
    values = rng.normal(size=(60, 3)).astype(np.float32)
    values[:, 2] = rng.integers(0, 5, 60)
    values[rng.random(values.shape) < 0.1] = np.nan
    label = np.nan_to_num(values[:, 0]) + np.isin(values[:, 2], [0, 3])
    xgboost_settings = [
        ({"max_depth": 2, "max_cat_to_onehot": 1}, label),
        ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "max_depth": 1},
         rng.integers(0, 3, 60)),
        ({"objective": "binary:logistic", "max_depth": 2, "max_cat_to_onehot": 8}, label > 0.5),
        ({"multi_strategy": "multi_output_tree", "max_depth": 2}, np.stack([label, -label], axis=1)),
    ]
    for params, target in xgboost_settings:
        categorical = "multi_strategy" not in params  # vector-leaf trees split numerically only
        dmatrix = xgboost.DMatrix(values, label=target, feature_types=["q", "q", "c" if categorical else "q"],
                                  enable_categorical=categorical)
        booster = xgboost.train(dict(params, tree_method="hist", nthread=1), dmatrix, num_boost_round=2)
        yield XGBOOST_JSON, bytes(booster.save_raw("json"))
        yield XGBOOST_UBJSON, bytes(booster.save_raw("ubj"))
    lightgbm_settings = [
        {"objective": "regression"},
        {"objective": "multiclass", "num_class": 3},
        {"objective": "binary", "linear_tree": True},
        {"objective": "regression", "boosting": "dart", "use_missing": False},
    ]
    for params in lightgbm_settings:
        target = rng.integers(0, 3, 60) if params["objective"] == "multiclass" else label
        if params["objective"] == "binary":
            target = label > 0.5
        dataset = lightgbm.Dataset(values, target, categorical_feature=[2])
        booster = lightgbm.train(dict(params, num_leaves=4, min_data_per_group=5, cat_smooth=1, verbose=-1,
                                      num_threads=1), dataset, 2)
        text = booster.model_to_string()
        # The long parameters block adds nothing the fuzzer needs.
        yield LIGHTGBM, (text[:text.index("parameters:")] + "parameters:\n[alpha: 0.9]\nend of parameters\n").encode()


def diffusion_models():
    """A tiny model per method (the first one residualized)."""
    rng = np.random.default_rng(11)
    values = rng.uniform(size=(80, 2)).astype(np.float32)
    label = np.column_stack([values[:, 0] + rng.normal(size=80), values[:, 1]]).astype(np.float32)
    matrix = DMatrix.dense(values, np.nan, {"label": label, "categorical": None})
    for k, method in enumerate(METHODS):
        request = DiffusionParams.preset("treeffuser")
        request.update(method=method, n_repeats=1, n_steps=2, num_boost_round=2, early_stopping=None,
                       training=Params({"max_depth": 2}),
                       residualizer=(2, Params({"max_depth": 1}), 1) if k == 0 else None)
        yield DiffusionModel.fit(DiffusionParams(request), matrix)


def forest_models():
    """Tiny forests: joint and per-output, with and without classes, of every column kind."""
    rng = np.random.default_rng(13)
    values = np.column_stack([rng.normal(size=40), rng.integers(0, 5, 40), rng.integers(0, 3, 40)]).astype(np.float32)
    label = rng.integers(0, 2, 40).astype(np.float32)
    holes = values.copy()
    holes[rng.random(40) < 0.2, 0] = np.nan
    for k, (method, cells, info) in enumerate([(FOREST_METHODS[2], values, {"label": label}),
                                                (FOREST_METHODS[0], values, {}),
                                                (FOREST_METHODS[2], holes, {})]):
        request = ForestParams.preset("forest_flow")
        request.update(method=method, n_t=3, duplicate_k=2, num_boost_round=2, training=Params({"max_depth": 2}),
                       column_kinds=["continuous", "integer", "categorical"] if k != 1 else None)
        matrix = DMatrix.dense(cells, np.nan, dict({"categorical": None}, **info))
        yield ForestModel.fit(ForestParams(request), matrix)


# Parameter texts: the byte after the selector picks the key (its value mod 4:
# metric name, monotone constraints, interaction constraints, a whole
# dictionary) and, for metric names, the objective giving them context (its
# value div 4, an index into the target's list of objectives).
METRIC_NAMES = [(0, "rmse"), (4, "ndcg@5"), (4, "map@3-"), (4, "pre@01"), (4, "ndcg-"), (0, "error@0.7"),
                (12, "tweedie-nloglik@1.3"), (8, "quantile"), (20, "crps"), (20, "nll"), (24, "aft-nloglik"),
                (24, "interval-regression-accuracy"), (28, "expectile"), (32, "mlogloss"), (16, "auc"),
                (16, "aucpr"), (0, "mphe")]
CONSTRAINT_TEXTS = [(1, "(1,0,-1)"), (1, "(-1, 1)"), (1, "1,0"), (2, "[[0, 1], [2]]"), (2, "[[0],[1,2],[]]")]
DICTIONARIES = ['{"objective":"rank:map","eval_metric":["map@2","ndcg@4-"],"max_depth":2}',
                '{"monotone_constraints":[1,-1,0],"interaction_constraints":[[0,2]],"tree_method":"hist"}',
                '{"objective":"reg:quantileerror","quantile_alpha":[0.2,0.5],"eval_metric":"quantile"}']


def parameter_texts():
    for choice, text in METRIC_NAMES + CONSTRAINT_TEXTS:
        yield bytes([choice]) + text.encode()
    for text in DICTIONARIES:
        yield bytes([3]) + text.encode()


def seeds():
    for text in parameter_texts():
        yield PARAMETER_TEXT, text
    for method in FOREST_METHODS:
        yield FOREST_METHOD_TEXT, method.encode()
    for model in forest_models():
        yield FOREST_BINARY, model.encode("binary")
        yield FOREST_BINARY, decompress(model.encode("binary"))
        yield UNDIGESTED_FOREST, decompress(model.encode("binary"))[:-8]
        yield FOREST_JSON, model.encode("json")
    for method in METHODS:
        yield METHOD_TEXT, method.encode()
    for model in diffusion_models():
        yield DIFFUSION_BINARY, model.encode("binary")
        yield DIFFUSION_BINARY, decompress(model.encode("binary"))
        yield UNDIGESTED_DIFFUSION, decompress(model.encode("binary"))[:-8]
        yield DIFFUSION_JSON, model.encode("json")
    frames, documents = [], []
    for booster in models():
        sealed = booster.save("binary")
        frame = decompress(sealed)
        document = booster.save("json")
        frames.append(frame)
        documents.append(document)
        yield NATIVE, sealed
        yield NATIVE, frame
        yield JSON, document
        yield CONTAINER, sealed
        yield TABLE, frame[5:-8]
        yield UNDIGESTED, frame[:-8]
        yield DETECT, sealed
    yield DETECT, documents[0]
    for document in ubjson_documents():
        yield UBJSON, document
        yield DETECT, document
    yield PACKED, bytes([2]) + struct.pack("<QQ", len(frames[0]), len(frames[1])) + frames[0] + frames[1]
    yield MODEL_LIST, b"[" + documents[1] + b"," + documents[3] + b"]"
    yield MODEL_LIST, b"[]"
    yield DETECT, b"tree\nversion=v4\n"
    for selector, document in foreign_documents():
        yield selector, document
        yield DETECT, document


def compact_seeds():
    """Compact files: objectives, parallel trees, categories, weights, shrinkage, early stopping, preorder trees."""
    rng = np.random.default_rng(5)
    values = rng.normal(size=(80, 4)).astype(np.float32)
    values[:, 2] = rng.integers(0, 6, 80)
    values[:, 3] = rng.integers(-2, 9, 80)
    values[rng.random(values.shape) < 0.1] = np.nan
    label = (np.nan_to_num(values[:, 0]) > 0).astype(np.float32) + (np.nan_to_num(values[:, 2]) > 2)
    matrix = DMatrix.dense(values, np.nan, {"label": label, "categorical": None})
    categorical = DMatrix.dense(values, np.nan, {"label": label, "categorical": [2]})
    settings = [
        ({"max_depth": 3}, matrix, 2),
        ({"objective": "binary:logistic", "max_depth": 2}, DMatrix.dense(values, np.nan, {
            "label": (label > 0).astype(np.float32), "categorical": None}), 2),
        ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "max_depth": 2}, matrix, 1),
        ({"objective": "multi:softmax", "num_class": 3, "max_depth": 1}, matrix, 2),
        ({"max_depth": 2}, categorical, 2),
        ({"booster": "dart", "rate_drop": 0.5, "max_depth": 2}, matrix, 3),
        ({"model_shrink_rate": 0.2, "max_depth": 2}, matrix, 3),
        ({"gamma": 1e12}, matrix, 2),
        ({"max_depth": 2}, matrix, 0),
        ({"max_depth": 2, "eta": 1.0}, matrix, 6, True),
    ]
    for params, dtrain, rounds, *early in settings:
        request = {"params": Params(params), "dtrain": dtrain, "num_boost_round": rounds}
        if early:
            noise = DMatrix.dense(values, np.nan, {"label": rng.normal(size=80).astype(np.float32),
                                                   "categorical": None})
            request.update(evals=[(noise, "noise")], early_stopping_rounds=1)
        yield train(request)[0].to_compact().save()
    # Labels growing by a factor 3 give loss-guided growth a chain of depth 39:
    # a preorder tree.
    chain = DMatrix.dense(np.arange(40, dtype=np.float32).reshape(-1, 1), np.nan,
                          {"label": (3.0 ** np.arange(40)).astype(np.float32), "categorical": None})
    deep = {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 64, "max_bin": 256, "min_child_weight": 0,
            "eta": 1.0, "lambda": 0.0, "base_score": 0.0}
    yield train({"params": Params(deep), "dtrain": chain, "num_boost_round": 1})[0].to_compact().save()


def main(directory, target="model_decoders"):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    if target == "compact":
        for data in compact_seeds():
            (out / f"seed-{hashlib.sha1(data).hexdigest()}").write_bytes(data)
        return
    for selector, data in seeds():
        entry = bytes([selector]) + data
        # The prefix keeps seeds apart from the inputs the fuzzer found, which
        # `scripts/fuzz.sh --merge` replaces.
        (out / f"seed-{hashlib.sha1(entry).hexdigest()}").write_bytes(entry)


if __name__ == "__main__":
    main(*sys.argv[1:]) if len(sys.argv) > 1 else main("tests/fuzz/corpus/model_decoders")
