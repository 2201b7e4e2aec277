"""Training with quantized gradients (`use_quantized_grad`): its memory.

Each training runs in a child process of its own, which reads its resident
memory before the call, its peak during it (the peak is reset just before the
call, so building the data does not count) and what stays resident once the
model is deleted. Quantized training must not grow with the number of rounds,
must peak near the same training without quantization, and must leave no more
behind than that training does.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED

pytestmark = pytest.mark.skipif(
    SANITIZED or not sys.platform.startswith("linux") or not os.access("/proc/self/clear_refs", os.W_OK),
    reason="reads and resets the peak resident memory of Linux processes, which a sanitizer's allocator distorts")

MIB = 1 << 20

CHILD = textwrap.dedent("""
    import gc, json, sys
    import numpy as np
    import lorvane

    case, quantized, rounds = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    rng = np.random.default_rng(0)
    if case == "dense":
        features = rng.standard_normal((100_000, 10)).astype(np.float32)
        label = (features[:, 0] + features[:, 1] ** 2 + rng.standard_normal(100_000)).astype(np.float32)
        data = lorvane.DMatrix.dense(features, np.nan, {"label": label, "categorical": None})
        params = {"max_depth": 6}
    else:
        # Small counts in 1,000 columns of Zipf-like frequencies, about 30 a row.
        rows, columns = 30_000, 1_000
        frequency = 1.0 / np.arange(1, columns + 1) ** 0.8
        cells = rng.choice(columns, size=(rows, 30), p=frequency / frequency.sum())
        keys, counts = np.unique(np.arange(rows)[:, None] * columns + cells, return_counts=True)
        row_ids, indices = keys // columns, keys % columns
        indptr = np.concatenate([[0], np.cumsum(np.bincount(row_ids, minlength=rows))]).astype(np.int64)
        score = np.bincount(row_ids, counts * rng.standard_normal(columns)[indices], rows) + rng.standard_normal(rows)
        label = (score > np.median(score)).astype(np.float32)
        data = lorvane.DMatrix.csr((indptr, indices, counts.astype(np.float32)), columns,
                                   {"label": label, "categorical": None})
        params = {"objective": "binary:logistic", "max_depth": 6}
    params.update(nthread=4, use_quantized_grad=quantized)
    gc.collect()

    def resident():
        with open("/proc/self/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        return {key: int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")}

    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak starts again from the resident size
    before = resident()["VmRSS"]
    model, _ = lorvane.train({"params": lorvane.Params(params), "dtrain": data, "num_boost_round": rounds})
    peak = resident()["VmHWM"] - before
    assert model.num_boosted_rounds == rounds
    del model
    gc.collect()
    print(json.dumps({"peak": peak, "left": resident()["VmRSS"] - before}))
""")


def measure(case, quantized, rounds):
    child = subprocess.run([sys.executable, "-c", CHILD, case, str(int(quantized)), str(rounds)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize("case", ["dense", "sparse"])
def test_quantized_training_memory_does_not_grow_with_rounds(case):
    short = measure(case, True, 10)
    long = measure(case, True, 40)
    plain = measure(case, False, 40)
    # Thirty more rounds may not hold on to anything more.
    assert long["peak"] <= short["peak"] + 16 * MIB, (short, long)
    assert long["peak"] <= 1.5 * plain["peak"] + 16 * MIB, (long, plain)
    # What the training took is released once it ends.
    assert long["left"] <= plain["left"] + 16 * MIB, (long, plain)
