"""Explainable boosting machines: `booster = ebm` through `train`, shape functions, FAST pair selection."""

import itertools
import json

import numpy as np
import pytest

import lorvane
from lorvane import DMatrix, Params, shape_functions, train


def matrix(features, categorical=None, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan,
                         dict({"categorical": categorical}, **info))


def fit(params, dtrain, rounds, **extra):
    model, _ = train(dict({"params": Params(dict({"booster": "ebm"}, **params)), "dtrain": dtrain,
                           "num_boost_round": rounds}, **extra))
    return model


@pytest.fixture(scope="module")
def mixed():
    """Numeric features with missing cells and one categorical feature (column 3, codes 0-4)."""
    rng = np.random.default_rng(25)
    n = 400
    features = rng.normal(size=(n, 4)).astype(np.float32)
    features[:, 3] = rng.integers(0, 5, size=n)
    features[rng.random(n) < 0.1, 0] = np.nan
    features[rng.random(n) < 0.1, 3] = np.nan
    label = (np.nan_to_num(features[:, 0]) + features[:, 1] * features[:, 2] + (features[:, 3] == 2)
             + rng.normal(scale=0.1, size=n)).astype(np.float32)
    return features, label


MIXED = {"max_depth": 2, "eta": 0.3, "ebm_interactions": 2, "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8}


@pytest.fixture(scope="module")
def mixed_model(mixed):
    features, label = mixed
    return fit(MIXED, matrix(features, [3], label=label), 12)


def walk(tree, row):
    """A tree's value at a row, in float64, routed as the trees route (32-bit comparisons)."""
    nodes, categories = tree["nodes"], tree["categories"]
    node = nodes[0]
    while node["left"] != -1:
        value = row[node["split_feature"]]
        if np.isnan(value):
            left = node["default_left"]
        elif node["is_categorical"]:
            left = value >= 0 and int(value) in categories[node["cat_begin"]:node["cat_end"]]
        else:
            left = np.float32(value) < np.float32(node["split_cond"])
        node = nodes[node["left"] if left else node["right"]]
    return float(np.float32(node["leaf_value"]))


def shape_margins(model, features):
    intercept, shapes = shape_functions(model)
    return np.array([intercept + sum(shape.value([row[f] for f in shape.features]) for shape in shapes)
                     for row in features])


def test_shapes_add_up_to_the_margin_on_missing_cells_and_unseen_categories(mixed, mixed_model):
    features, _ = mixed
    rng = np.random.default_rng(1)
    probe = features[:60].copy()
    probe[::3, 3] = 7  # categories no split has seen
    probe[1::3, 3] = 12
    probe[::4, 1] = np.nan
    ours = shape_margins(mixed_model, probe)
    np.testing.assert_allclose(ours, mixed_model.predict(matrix(probe, [3]), "margin"), rtol=1e-5, atol=1e-6)
    document = json.loads(mixed_model.save("json"))
    walked = np.array([float(np.float32(document["base_score"][0])) + sum(walk(tree, row) for tree in document["trees"])
                       for row in probe.astype(np.float64)])
    np.testing.assert_allclose(ours, walked, rtol=1e-9, atol=1e-9)
    # The stored means centre every shape over the training rows.
    _, shapes = shape_functions(mixed_model)
    for shape in shapes:
        mean = np.mean([shape.value([row[f] for f in shape.features]) for row in features])
        assert abs(mean) < 1e-9


def test_trees_split_only_on_their_terms_in_stage_bag_round_order(mixed, mixed_model):
    features, _ = mixed
    info = mixed_model.ebm
    assert info["terms"][:4] == [[0], [1], [2], [3]] and len(info["terms"]) == 6 and info["boulevard"] is None
    rounds, bags = 12, 3
    main = [t for t in range(4)] * rounds
    pairs = [4, 5] * rounds
    assert info["tree_terms"] == main * bags + pairs * bags
    document = json.loads(mixed_model.save("json"))
    for tree, term in zip(document["trees"], info["tree_terms"]):
        split = {node["split_feature"] for node in tree["nodes"] if node["left"] != -1}
        assert split <= set(info["terms"][term])


def test_term_shape_members(mixed_model):
    intercept, shapes = shape_functions(mixed_model)
    assert isinstance(intercept, float) and all(type(shape) is lorvane.TermShape for shape in shapes)
    numeric, categorical, pair = shapes[0], shapes[3], shapes[4]
    kind, edges = numeric.axes[0]
    assert kind == "numeric" and edges.dtype == np.float32 and numeric.values.shape == (len(edges) + 2,)
    kind, codes = categorical.axes[0]
    assert kind == "categorical" and all(type(code) is int for code in codes)
    assert categorical.values.shape == (len(codes) + 2,)
    assert pair.values.ndim == 2 and len(pair.features) == 2
    # Missing values sit in the last cell; a value equal to an edge in the cell above it.
    assert numeric.cell([np.nan]) == len(edges) + 1
    assert numeric.value([np.nan]) == numeric.values[-1]
    assert numeric.cell([float(edges[0])]) == 1 and numeric.cell([-np.inf]) == 0
    assert categorical.cell([-1.0]) == len(codes) and categorical.cell([1e9]) == len(codes)
    with pytest.raises(lorvane.LorvaneError, match=r"^dimension mismatch: term feature values \(expected 2, got 3\)$"):
        pair.cell([0.0, 1.0, 2.0])
    with pytest.raises(TypeError):
        numeric.cell("0")


def test_shape_functions_of_a_gbtree_model_is_refused(mixed):
    features, label = mixed
    model, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(features, [3], label=label),
                      "num_boost_round": 1})
    with pytest.raises(lorvane.IncompatibleModelError,
                       match=r"^incompatible model for `model`: not an EBM: train it with `booster = ebm`$"):
        shape_functions(model)


def test_more_interactions_than_pairs_is_refused():
    features = np.random.default_rng(0).normal(size=(20, 4))
    data = matrix(features, label=features[:, 0].astype(np.float32).copy())
    assert len(fit({"ebm_interactions": 6}, data, 1).ebm["terms"]) == 10
    with pytest.raises(lorvane.LorvaneError,
                       match=r"^invalid parameter `ebm_interactions`: 4 features have 6 pairs, got 7$"):
        fit({"ebm_interactions": 7}, data, 1)


def test_refusals_before_training():
    features = np.random.default_rng(0).normal(size=(30, 3))
    label = features[:, 0].astype(np.float32).copy()
    with pytest.raises(lorvane.LorvaneError, match="invalid parameter `bagging_by_query`"):
        fit({"objective": "rank:pairwise", "bagging_by_query": 0.5}, matrix(features, label=label), 2)
    with pytest.raises(lorvane.LorvaneError, match="outer bag 0 holds out no rows to stop on; lower `ebm_bag_fraction`"):
        fit({"ebm_bag_fraction": 0.99, "ebm_early_stopping_rounds": 2}, matrix(features[:1], label=label[:1]), 2)


def test_large_patience_and_round_counts_grow_as_trees_are_grown(mixed):
    features, label = mixed
    data = matrix(features, [3], label=label)
    patient = fit({"ebm_bag_fraction": 0.7, "ebm_early_stopping_rounds": 2**63, "max_depth": 2}, data, 3)
    assert 0 < len(patient.ebm["tree_terms"]) <= 3 * 4
    stopped = fit({"ebm_boulevard": True, "max_depth": 2}, matrix(features[:, :3], label=label), 2**40,
                  on_round=lambda i, report: i == 1)
    assert len(stopped.ebm["tree_terms"]) == 2 * 3


def test_on_round_sees_every_round_of_both_stages(mixed):
    features, label = mixed
    data = matrix(features, [3], label=label)
    calls = []
    params = {"max_depth": 2, "ebm_interactions": 1, "ebm_outer_bags": 2}
    model = fit(params, data, 4, on_round=lambda i, report: calls.append((i, report)))
    assert calls == [(i, []) for i in range(8)] and len(model.ebm["terms"]) == 5
    # Stopping in main round 1 leaves two main rounds per bag and no pairs.
    stopped = fit(params, data, 4, on_round=lambda i, report: i == 1)
    assert stopped.ebm["terms"] == [[0], [1], [2], [3]]
    assert stopped.ebm["tree_terms"] == [0, 1, 2, 3] * 2 * 2


@pytest.mark.parametrize("params", [
    {"ebm_outer_bags": 4, "ebm_bag_fraction": 0.7, "ebm_early_stopping_rounds": 2, "subsample": 0.8,
     "ebm_interactions": 2},
    {"ebm_boulevard": True, "subsample": 0.8, "ebm_interactions": 2},
], ids=["classic", "boulevard"])
def test_thread_count_does_not_change_the_model(mixed, params):
    features, label = mixed
    data = matrix(features[:, :3], label=label)
    models = [fit(dict(params, max_depth=2, nthread=threads), data, 8).save("binary") for threads in (1, 4)]
    assert models[0] == models[1]


def test_bags_average_their_trees(mixed):
    features, label = mixed
    data = matrix(features[:, :3], label=label)
    one = json.loads(fit({"max_depth": 2}, data, 2).save("json"))["trees"]
    three = json.loads(fit({"max_depth": 2, "ebm_outer_bags": 3}, data, 2).save("json"))["trees"]
    # Every bag trains on all rows without row sampling, so the bags' trees are the same, each scaled by 1/3.
    leaves = lambda tree: np.array([node["leaf_value"] for node in tree["nodes"] if node["left"] == -1], np.float32)
    for k, tree in enumerate(three):
        np.testing.assert_array_equal(leaves(tree), leaves(one[k % len(one)]) * np.float32(1 / 3))


# --- Boulevard mode ---------------------------------------------------------------------


def tree_outputs(tree, features):
    return np.array([walk(tree, row) for row in features.astype(np.float64)])


def test_boulevard_trees_are_centred_and_scaled_by_the_rounds_done(mixed):
    features, label = mixed
    data = matrix(features[:, :3], label=label)
    params = {"ebm_boulevard": True, "max_depth": 2, "eta": 0.5, "ebm_interactions": 1}
    model = fit(params, data, 4)
    assert model.ebm["boulevard"] == {"learning_rate": 0.5, "subsample": 1.0, "reg_lambda": 1.0}
    document = json.loads(model.save("json"))
    for tree in document["trees"]:
        assert abs(tree_outputs(tree, features).sum()) < 1e-3
    assert model.ebm["tree_terms"] == [0, 1, 2] * 4 + [3] * 4
    # A stop after 3 of 10 rounds scales by (1 + eta) / 3: the model of 3 rounds, whose
    # first trees are those of one round scaled by 1/3.
    stopped = fit(params, data, 10, on_round=lambda i, report: i == 2)
    assert stopped.save("binary") == fit(dict(params, ebm_interactions=0), data, 3).save("binary")
    assert stopped.ebm["terms"] == [[0], [1], [2]]
    first = json.loads(stopped.save("json"))["trees"][:3]
    single = json.loads(fit(params, data, 1).save("json"))["trees"][:3]
    for a, b in zip(first, single):
        np.testing.assert_allclose(tree_outputs(a, features), tree_outputs(b, features) / 3, rtol=1e-5, atol=1e-6)


# --- FAST pair selection against brute force -------------------------------------------


def brute_force_pair_scores(columns, categorical, gradients, hessians, lam):
    """Every quadrant cut of every pair scored by row masks."""
    def ordered_levels(column, is_categorical):
        levels = np.unique(column)
        if not is_categorical:
            return levels
        ratios = [gradients[column == v].sum() / (hessians[column == v].sum() + lam) for v in levels]
        return levels[np.argsort(ratios, kind="stable")]

    def term(mask):
        g, h = gradients[mask].sum(), hessians[mask].sum()
        return g * g / (h + lam)

    scores = {}
    everything = np.ones(len(gradients), bool)
    for i, j in itertools.combinations(range(len(columns)), 2):
        parent = term(everything)
        best = parent
        levels_i = ordered_levels(columns[i], categorical[i])
        levels_j = ordered_levels(columns[j], categorical[j])
        for a in range(1, len(levels_i)):
            first_i = np.isin(columns[i], levels_i[:a])
            for b in range(1, len(levels_j)):
                first_j = np.isin(columns[j], levels_j[:b])
                value = (term(first_i & first_j) + term(first_i & ~first_j) + term(~first_i & first_j)
                         + term(~first_i & ~first_j))
                best = max(best, value)
        scores[(i, j)] = best - parent
    return scores


def test_fast_pairs_match_brute_force():
    rng = np.random.default_rng(7)
    n = 600
    features = np.column_stack([rng.integers(0, 6, n), rng.integers(0, 4, n), rng.integers(0, 8, n),
                                rng.integers(0, 5, n), rng.integers(0, 3, n)]).astype(np.float32)
    label = (features[:, 0] * features[:, 1] - 2 * (features[:, 3] == 1) * features[:, 2]
             + np.sin(features[:, 4] * features[:, 0]) + rng.normal(size=n)).astype(np.float32)
    data = matrix(features, [3], label=label)
    params = {"max_depth": 2, "eta": 0.3, "lambda": 2.0}
    margins = fit(params, data, 5).predict(data, "margin").astype(np.float32)
    gradients = (margins - label).astype(np.float32).astype(np.float64)
    hessians = np.ones(n)
    scores = brute_force_pair_scores([features[:, f] for f in range(5)], [False, False, False, True, False],
                                     gradients, hessians, 2.0)
    ranked = sorted(scores, key=lambda pair: -scores[pair])
    values = sorted(scores.values(), reverse=True)
    assert all(a - b > 1e-6 * a for a, b in zip(values, values[1:]))  # no near ties to blur the order
    model = fit(dict(params, ebm_interactions=4), data, 5)
    assert [tuple(term) for term in model.ebm["terms"][5:]] == ranked[:4]


# --- InterpretML outcomes --------------------------------------------------------------


def additive_data(n, rng):
    features = rng.uniform(-1, 1, size=(n, 6))
    signal = np.sin(3 * features[:, 0]) + features[:, 1] ** 2 + 2 * features[:, 2] * features[:, 3] + 0.5 * features[:, 4]
    return features, signal


OURS = {"ebm_outer_bags": 8, "eta": 0.05, "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0,
        "ebm_interactions": 1, "ebm_bag_fraction": 0.85, "ebm_early_stopping_rounds": 50}


@pytest.fixture(scope="module")
def regression():
    interpret = pytest.importorskip("interpret.glassbox")
    rng = np.random.default_rng(0)
    features, signal = additive_data(5000, rng)
    label = signal + rng.normal(scale=0.3, size=5000)
    test_features, test_signal = additive_data(1000, rng)
    test_label = test_signal + rng.normal(scale=0.3, size=1000)
    theirs = interpret.ExplainableBoostingRegressor(interactions=1, random_state=0).fit(features, label)
    ours = fit(dict(OURS, min_child_weight=200), matrix(features, label=label.astype(np.float32)), 2000)
    return ours, theirs, test_features, test_label


def test_interpret_regression_outcomes(regression):
    ours, theirs, features, label = regression
    assert ours.ebm["terms"][6:] == [[2, 3]]
    assert [int(i) for i in theirs.term_features_[6]] == [2, 3]
    rmse = lambda predicted: np.sqrt(np.mean((predicted - label) ** 2))
    their_rmse = rmse(theirs.predict(features))
    assert rmse(ours.predict(matrix(features), "margin")) < 1.05 * their_rmse
    _, shapes = shape_functions(ours)
    their_terms = theirs.eval_terms(features)
    for f in (0, 1, 4):
        our_values = [shapes[f].value([v]) for v in features[:, f]]
        assert np.corrcoef(our_values, their_terms[:, f])[0, 1] > 0.95


def test_interpret_classification_auc():
    interpret = pytest.importorskip("interpret.glassbox")
    from sklearn.metrics import roc_auc_score
    rng = np.random.default_rng(1)
    features, signal = additive_data(5000, rng)
    label = (rng.random(5000) < 1 / (1 + np.exp(-2 * signal))).astype(np.float32)
    test_features, test_signal = additive_data(1000, rng)
    test_label = rng.random(1000) < 1 / (1 + np.exp(-2 * test_signal))
    theirs = interpret.ExplainableBoostingClassifier(interactions=1, random_state=0).fit(features, label)
    ours = fit(dict(OURS, objective="binary:logistic", min_child_weight=20), matrix(features, label=label), 2000)
    their_auc = roc_auc_score(test_label, theirs.predict_proba(test_features)[:, 1])
    our_auc = roc_auc_score(test_label, ours.predict(matrix(test_features), "margin"))
    assert our_auc > their_auc - 0.01
