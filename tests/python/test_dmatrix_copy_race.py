"""A matrix keeps what its checks saw.

A caller that rewrites its own arrays on another thread while a DMatrix is
built gets either a refusal or a matrix holding one of the values it wrote:
never a matrix holding a value the checks refuse. The writer flips one cell of
every array between an accepted and a refused value while the main thread
builds matrices from them for a bounded time, then every accepted matrix is
read back.
"""

import os
import sys
import threading
import time

import numpy as np
import pytest

import lorvane
from lorvane._lorvane import DMatrix, OrderedTargetEncoder

# Long arrays, so that checking one takes long enough for writes to land in it.
ROWS, COLS = 2000, 400
SECONDS = 1.5
NO_INFO = {"categorical": None}

pytestmark = pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the caller's writes race with the copy on purpose")


def _holds_invalid_code(matrix):
    """Whether column 0 holds a cell that is no category code: the matrix
    exposes no feature cells, but marking the column categorical checks them."""
    try:
        matrix.with_info({"categorical": [0]})
    except lorvane.InvalidDataError:
        return True
    return False


class Raced:
    """Arrays whose cell 0 the writer flips, and the builds that read them."""

    def __init__(self):
        self.data = np.ones((ROWS, COLS), np.float32)  # 1 is a category code, so column 0 can be read back
        self.clean = np.ones((ROWS, COLS), np.float32)
        self.plain = DMatrix.dense(self.clean, np.nan, NO_INFO)
        self.label = np.zeros(ROWS, np.float32)
        self.weight = np.ones(ROWS, np.float32)
        self.group_weight = np.ones(ROWS // 2, np.float32)
        self.base_margin = np.zeros(ROWS, np.float32)
        self.lower = np.zeros(ROWS, np.float32)
        self.upper = np.ones(ROWS, np.float32)
        self.feature_weights = np.ones(COLS, np.float32)
        self.csr_values = np.ones(ROWS, np.float32)
        self.csr = (np.arange(ROWS + 1, dtype=np.int64), np.zeros(ROWS, np.int64), self.csr_values)
        self.groups = [2] * (ROWS // 2)
        self.codes = DMatrix.dense(self.clean, np.nan, {"categorical": [0]})
        self.encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=0, target="regression")
        self.encoder_label = np.zeros(ROWS, np.float32)

    def info(self, **fields):
        return DMatrix.dense(self.clean, np.nan, {**NO_INFO, **fields})

    def cases(self):
        """name: (array, accepted value, refused value, build, whether what it built holds a refused value)"""
        return {
            "feature": (self.data.reshape(-1), 1.0, np.inf, lambda: DMatrix.dense(self.data, np.nan, NO_INFO),
                        _holds_invalid_code),
            "csr value": (self.csr_values, 1.0, np.inf, lambda: DMatrix.csr(self.csr, COLS, NO_INFO),
                          _holds_invalid_code),
            "label": (self.label, 0.5, np.nan, lambda: self.info(label=self.label),
                      lambda m: not np.isfinite(m.label[0])),
            "with_info label": (self.label, 0.5, np.nan, lambda: self.plain.with_info({**NO_INFO, "label": self.label}),
                                lambda m: not np.isfinite(m.label[0])),
            "weight": (self.weight, 1.0, -1.0, lambda: self.info(weight=self.weight), lambda m: not m.weight[0] >= 0),
            "group weight": (self.group_weight, 1.0, np.nan,
                             lambda: self.info(group=self.groups, weight=self.group_weight),
                             lambda m: not np.isfinite(m.weight[:2]).all()),
            "base_margin": (self.base_margin, 0.0, np.inf, lambda: self.info(base_margin=self.base_margin),
                            lambda m: not np.isfinite(m.base_margin[0])),
            "label_lower_bound": (self.lower, 0.0, np.nan, lambda: self.info(label_bounds=(self.lower, self.upper)),
                                  lambda m: np.isnan(m.label_lower_bound[0])),
            "feature_weights": (self.feature_weights, 1.0, -1.0,
                                lambda: self.info(feature_weights=self.feature_weights),
                                lambda m: not m.feature_weights[0] >= 0),
            # The fit's prior is the label mean.
            "encoder label": (self.encoder_label, 0.5, np.nan,
                              lambda: self.encoder.fit_transform(self.codes, [0], self.encoder_label),
                              lambda fit: not np.isfinite(fit[1].prior)),
        }


def test_accepted_matrices_hold_no_value_the_checks_refuse():
    cases = Raced().cases()
    # Each array once, even when two cases share it.
    cells = list({id(array): (array, valid, refused) for array, valid, refused, _, _ in cases.values()}.values())
    stop = threading.Event()

    def flip():
        # Element writes run Python code between them: on a build with the GIL
        # the writer gets to run while a build has released it.
        while not stop.is_set():
            for array, _, refused in cells:
                array[0] = refused
            for array, valid, _ in cells:
                array[0] = valid

    counts = {name: {"accepted": 0, "refused": 0, "bad": 0} for name in cases}
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    writer = threading.Thread(target=flip, daemon=True)
    writer.start()
    try:
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            for name, (_, _, _, build, holds_refused) in cases.items():
                try:
                    built = build()
                except lorvane.InvalidDataError:  # what the checks raise
                    counts[name]["refused"] += 1
                    continue
                except lorvane.LorvaneError:  # a refused value got past the checks and failed later
                    counts[name]["bad"] += 1
                    continue
                counts[name]["accepted"] += 1
                counts[name]["bad"] += bool(holds_refused(built))
    finally:
        stop.set()
        writer.join()
        sys.setswitchinterval(interval)
    print(counts)
    assert {name: count["bad"] for name, count in counts.items() if count["bad"]} == {}
