"""The example job: train a gradient-boosted model on a generated Higgs-like
binary task, watch the validation metrics, and evaluate on a held-out test set."""

import time

import numpy as np

import lorvane
from lorvane import DMatrix, Params


def make_dataset(rows, seed):
    """28 physics-like features; the label follows a noisy nonlinear logistic model."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 28), dtype=np.float32)
    x[:, 21:] = np.abs(x[:, 21:] * x[:, :7]) + 0.1 * x[:, 14:21]
    logit = (x[:, 0] - 0.8 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 21]
             - 0.4 * np.abs(x[:, 4]) + 0.3 * x[:, 5] * (x[:, 6] > 0))
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    x[rng.random(x.shape) < 0.01] = np.nan  # some missing values
    return x, y


def auc(labels, scores):
    """Area under the ROC curve from ranks (ties share their mean rank)."""
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(len(scores))
    sorted_scores = scores[order]
    boundaries = np.flatnonzero(np.diff(sorted_scores)) + 1
    starts = np.concatenate(([0], boundaries))
    ends = np.concatenate((boundaries, [len(scores)]))
    for start, end in zip(starts, ends):
        ranks[order[start:end]] = (start + end + 1) / 2
    positives = labels.sum()
    negatives = len(labels) - positives
    return (ranks[labels == 1].sum() - positives * (positives + 1) / 2) / (positives * negatives)


def main():
    x, y = make_dataset(300_000, seed=7)
    n_test, n_valid = 60_000, 40_000
    x_test, y_test = x[:n_test], y[:n_test]
    x_valid, y_valid = x[n_test:n_test + n_valid], y[n_test:n_test + n_valid]
    x_train, y_train = x[n_test + n_valid:], y[n_test + n_valid:]

    def matrix(features, labels):
        return DMatrix.dense(features, float("nan"), {"label": labels, "categorical": None})

    dtrain, dvalid, dtest = matrix(x_train, y_train), matrix(x_valid, y_valid), matrix(x_test, y_test)
    params = Params({
        "objective": "binary:logistic",
        "eval_metric": ["logloss", "auc"],
        "tree_method": "hist",
        "max_depth": 6,
        "eta": 0.1,
        "subsample": 0.8,
        "colsample_bytree": 0.8,
        "seed": 1,
    })

    def on_round(iteration, scores):
        if iteration % 50 == 0:
            shown = ", ".join(f"{data}-{metric} {value:.5f}" for data, metric, value in scores)
            print(f"[{iteration:4d}] {shown}")
        return False

    print(f"lorvane {lorvane.__version__}: training on {len(y_train):,} rows x {x.shape[1]} features")
    start = time.perf_counter()
    booster, best_score = lorvane.train({
        "params": params,
        "dtrain": dtrain,
        "num_boost_round": 500,
        "evals": [(dvalid, "valid")],
        "early_stopping_rounds": 25,
        "on_round": on_round,
    })
    elapsed = time.perf_counter() - start
    print(f"trained {booster.num_boosted_rounds} rounds in {elapsed:.2f} s; best validation auc {best_score:.5f}")

    probabilities = booster.predict(dtest, "value")
    clipped = np.clip(probabilities, 1e-7, 1 - 1e-7)
    logloss = -np.mean(y_test * np.log(clipped) + (1 - y_test) * np.log(1 - clipped))
    accuracy = np.mean((probabilities > 0.5) == y_test)
    print(f"test: auc {auc(y_test, probabilities):.5f}, logloss {logloss:.5f}, accuracy {accuracy:.4f}")


if __name__ == "__main__":
    main()
