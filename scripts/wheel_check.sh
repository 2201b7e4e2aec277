#!/usr/bin/env bash
# Checks that `pip install .` works in a clean environment: builds the wheel
# with pip's build isolation (only the build requirements of pyproject.toml),
# installs it into a fresh virtual environment that does not see the system's
# packages, and trains and predicts there; first without the wgpu package (the
# processor works, the GPU reports why it is unavailable), then with it (the
# GPU finds its client in that environment and trains like the processor).
# Its pip and venv are those of the Python the other scripts choose: the
# clone's .venv for an externally managed one (scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

choose_python
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# A build directory of its own: build/python belongs to the development
# install, whose CMake cache names that environment's paths. The long option:
# pip before 23.1 (Debian bookworm's 23.0.1, also in the .venv made from its
# python3) has no -C.
"$python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/wheels" --config-settings build-dir=build/wheel-check .
built=$SECONDS

"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install -q --disable-pip-version-check "$work"/wheels/lorvane-*.whl

cd "$work"  # away from the source tree, so `import lorvane` is the installed wheel
"$venv_python" - <<'PY'
import numpy as np

import lorvane
from lorvane import DMatrix, GpuModel, Params, train

assert lorvane.__file__.startswith(__import__("sys").prefix), lorvane.__file__
rng = np.random.default_rng(0)
x = rng.standard_normal((500, 4)).astype(np.float32)
y = (x[:, 0] - 2 * x[:, 1] + rng.normal(0, 0.1, 500)).astype(np.float32)
d = DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
model, _ = train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 20})
rmse = float(np.sqrt(np.mean((model.predict(d, "value", None) - y) ** 2)))
assert rmse < 0.5, rmse
assert GpuModel.available(None) is False and GpuModel.device_name(None) is None
try:
    model.to_gpu(None)
    raise AssertionError("to_gpu worked without the wgpu package")
except lorvane.LorvaneError as error:
    reason = str(error)
assert "wgpu==0.32.0" in reason, reason
print(f"without wgpu: trained (rmse {rmse:.3f}); GPU unavailable: {reason}")
PY

"$venv_python" -m pip install -q --disable-pip-version-check "wgpu==0.32.0"
"$venv_python" - <<'PY'
import numpy as np

from lorvane import DMatrix, GpuModel, Params, train

rng = np.random.default_rng(1)
x = rng.integers(0, 30, size=(20_000, 4)).astype(np.float32)
y = (x[:, 0] / 10 - x[:, 1] / 20 + 3).astype(np.float32)
d = DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
assert GpuModel.available(None), "the GPU client of the fresh environment was not found"
models = [train({"params": Params({"max_depth": 4, "device": device}), "dtrain": d, "num_boost_round": 3})[0]
          for device in ("cpu", "webgpu")]
assert models[0].save("binary") == models[1].save("binary")
margins = models[1].predict(d, "margin", None)
assert np.array_equal(models[1].to_gpu(None).predict(d, "margin", None), margins)
print(f"with wgpu: GPU {GpuModel.device_name(None)} trains and predicts like the processor")
PY

echo "wheel check passed: built in $((built - start)) s, whole check $((SECONDS - start)) s"
