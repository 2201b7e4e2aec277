"""The WebGPU backend: training and prediction on the GPU equal the processor's
bit for bit. These tests need a WebGPU adapter with 64-bit shader integers
(Mesa's lavapipe here); `-m "not gpu"` deselects them."""

import ast
import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import DMatrix, GpuModel, Params, train

from thread_helpers import in_threads

pytestmark = pytest.mark.gpu

NO_INFO = {"categorical": None}


def dense(features, missing=np.nan, **info):
    return DMatrix.dense(np.ascontiguousarray(features, np.float32), missing, dict(NO_INFO, **info))


def csr(features, **info):
    mask = ~np.isnan(features)
    indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(mask)[1].astype(np.int64)
    values = features[mask].astype(np.float32)
    return DMatrix.csr((indptr, indices, values), features.shape[1], dict(NO_INFO, **info))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    features = rng.integers(0, 40, size=(20_000, 6)).astype(np.float32)
    features[rng.random(features.shape) < 0.05] = np.nan
    signal = np.nan_to_num(features[:, 0]) / 10 - np.nan_to_num(features[:, 1]) / 20 + (features[:, 2] > 20)
    # Labels in [1, 9] keep squared-error gradients inside the exact range.
    label = np.clip(3 + signal + rng.normal(0, 0.3, len(signal)), 1, 9).astype(np.float32)
    return features, label


def fit(params, dtrain, rounds=4, **request):
    reports = []
    model, _ = train(dict({"params": Params(params), "dtrain": dtrain, "num_boost_round": rounds,
                           "evals": [(dtrain, "train")], "on_round": lambda i, r: reports.append(r)}, **request))
    return model, reports


def test_the_adapter_is_lavapipe_and_passed_the_probe():
    assert GpuModel.available(None) and GpuModel.available("webgpu")
    assert "llvmpipe" in GpuModel.device_name(None)
    assert GpuModel.available("metal") is False and GpuModel.device_name("metal") is None


TRAINING = {
    "depthwise": ({"max_depth": 5}, "dense"),
    "lossguide": ({"grow_policy": "lossguide", "max_leaves": 16, "max_depth": 0}, "dense"),
    "csr": ({"max_depth": 4}, "csr"),
    "categorical": ({"max_depth": 4, "max_cat_to_onehot": 4}, "categorical"),
    "weights": ({"max_depth": 4}, "weighted"),
    "binary": ({"objective": "binary:logistic", "max_depth": 4}, "binary"),
    "softprob": ({"objective": "multi:softprob", "num_class": 3, "max_depth": 3}, "classes"),
    "parallel trees, sampling": ({"num_parallel_tree": 2, "subsample": 0.8, "colsample_bynode": 0.8, "seed": 3},
                                 "dense"),
    "dart": ({"booster": "dart", "rate_drop": 0.3, "max_depth": 3, "seed": 5}, "dense"),
    "32-bit bin store": ({"max_depth": 3, "max_bin": 1024}, "wide"),
}


@pytest.fixture(scope="module")
def matrices(data):
    features, label = data
    rng = np.random.default_rng(1)
    categorical = features.copy()
    categorical[:, 0] = rng.integers(0, 12, len(label))
    wide = rng.standard_normal((9000, 80)).astype(np.float32)
    return {
        "dense": dense(features, label=label),
        "csr": csr(features, label=label),
        "categorical": DMatrix.dense(categorical, np.nan, {"categorical": [0], "label": label}),
        "weighted": dense(features, label=label, weight=rng.uniform(0.5, 2, len(label)).astype(np.float32)),
        "binary": dense(features, label=(label > 4).astype(np.float32)),
        "classes": dense(features, label=np.digitize(label, [3.5, 4.5]).astype(np.float32)),
        "wide": dense(wide, label=(wide[:, 0] + wide[:, 1] > 0).astype(np.float32) + 1),
    }


@pytest.mark.parametrize("case", TRAINING)
def test_training_on_the_gpu_gives_the_processors_model(matrices, case):
    params, data = TRAINING[case]
    params = dict({"objective": "reg:squarederror", "eta": 0.3}, **params)
    on_cpu, cpu_reports = fit(dict(params, device="cpu"), matrices[data])
    on_gpu, gpu_reports = fit(dict(params, device="webgpu"), matrices[data])
    assert on_gpu.save("binary") == on_cpu.save("binary")
    assert gpu_reports == cpu_reports


def test_training_matches_xgboost_hist(data):
    features, label = data
    params = {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "base_score": 0.5, "max_bin": 64}
    model, _ = fit(dict(params, device="webgpu"), dense(features, label=label), rounds=5)
    reference = xgboost.train(dict(params, tree_method="hist", nthread=1),
                              xgboost.DMatrix(features, label=label, nthread=1), 5)
    ours = model.predict(dense(features), "margin", None)
    theirs = reference.predict(xgboost.DMatrix(features, nthread=1), output_margin=True)
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5)


@pytest.fixture(scope="module")
def models(matrices):
    base = {"objective": "reg:squarederror", "eta": 0.3, "max_depth": 4}
    return {
        "squared error": fit(base, matrices["dense"])[0],
        "categorical": fit(dict(base, max_cat_to_onehot=4), matrices["categorical"])[0],
        "softprob, parallel trees": fit(dict(base, objective="multi:softprob", num_class=3, num_parallel_tree=2),
                                        matrices["classes"])[0],
        "dart": fit(dict(base, booster="dart", rate_drop=0.5, seed=2), matrices["dense"])[0],
        "shrinkage": fit(dict(base, model_shrink_rate=0.1), matrices["dense"])[0],
        "binary": fit(dict(base, objective="binary:logistic"), matrices["binary"])[0],
    }


def bits(array):
    return np.ascontiguousarray(array, np.float32).view(np.uint32)


@pytest.mark.parametrize("name", ["squared error", "categorical", "softprob, parallel trees", "dart", "shrinkage",
                                  "binary"])
def test_gpu_predictions_equal_the_processors(models, data, name):
    model = models[name]
    gpu = model.to_gpu(None)
    assert gpu.device == "webgpu"
    features, _ = data
    rng = np.random.default_rng(7)
    rows = features[:300].copy()
    if name == "categorical":
        rows[:5, 0] = [-3, 2.7, 2 ** 32, -0.0, np.nan]
    marked = np.where(np.isnan(rows), -999, rows)
    inputs = [dense(rows), dense(marked, missing=-999), csr(rows)]
    for n in (1, 16, 17, 300):
        inputs.append(dense(rows[:n]))
    margins = rng.choice(np.array([0.0, -0.0, 1e-40, -1e-40, 0.5, -2.0], np.float32), size=300)
    inputs.append(dense(rows, base_margin=margins.astype(np.float32)))
    for matrix in inputs:
        for kind in ("margin", "value"):
            expected = model.predict(matrix, kind, (0, 0))
            got = gpu.predict(matrix, kind, None)
            assert got.shape == expected.shape
            np.testing.assert_array_equal(bits(got), bits(expected))
    if name != "shrinkage":
        np.testing.assert_array_equal(bits(gpu.predict(inputs[0], "margin", (1, 3))),
                                      bits(model.predict(inputs[0], "margin", (1, 3))))


def test_two_blocks_of_rows(models):
    model = models["squared error"]
    rng = np.random.default_rng(8)
    rows = rng.integers(0, 40, size=(262_145, 6)).astype(np.float32)
    matrix = dense(rows)
    np.testing.assert_array_equal(bits(model.to_gpu("webgpu").predict(matrix, "margin", None)),
                                  bits(model.predict(matrix, "margin", (0, 0))))


def test_no_range_means_every_iteration(data):
    features, label = data
    dtrain = dense(features, label=label)
    valid = dense(features[:200] + 1, label=label[:200])
    model, best = train({"params": Params({"eta": 1.0, "max_depth": 6}), "dtrain": dtrain, "num_boost_round": 30,
                         "evals": [(valid, "valid")], "early_stopping_rounds": 2})
    assert best is not None and model.best_iteration + 1 < model.num_boosted_rounds
    gpu = model.to_gpu(None)
    np.testing.assert_array_equal(bits(gpu.predict(dtrain, "margin", None)),
                                  bits(model.predict(dtrain, "margin", (0, 0))))


def test_threads_predicting_from_one_model_get_the_serial_result(models, data):
    gpu = models["softprob, parallel trees"].to_gpu(None)
    matrix = dense(data[0][:2000])
    expected = gpu.predict(matrix, "value", None)
    for result in in_threads(4, lambda slot: gpu.predict(matrix, "value", None)):
        np.testing.assert_array_equal(bits(result), bits(expected))


def test_refusals_and_messages(models, matrices):
    model = models["squared error"]
    with pytest.raises(lorvane.LorvaneError, match='^unknown GPU device "Metal"; expected "metal" or "webgpu"$'):
        model.to_gpu("Metal")
    with pytest.raises(lorvane.LorvaneError, match='^Metal GPU prediction is only available on macOS; '
                                                   'device="webgpu" runs on Vulkan, Metal, or DirectX 12$'):
        model.to_gpu("metal")
    with pytest.raises(ValueError, match='^unknown prediction kind "contribs"$'):
        model.to_gpu(None).predict(matrices["dense"], "contribs", None)
    with pytest.raises(TypeError):
        GpuModel()
    linear, _ = train({"params": Params({"booster": "gblinear"}), "dtrain": matrices["dense"], "num_boost_round": 2})
    with pytest.raises(lorvane.IncompatibleModelError, match="gblinear models predict from their linear weights"):
        linear.to_gpu(None)
    with pytest.raises(lorvane.LorvaneError, match="prediction feature count"):
        model.to_gpu(None).predict(dense(np.zeros((3, 2), np.float32)), "margin", None)


def run_isolated(code, **environment):
    """Runs `code` in a fresh interpreter (the GPU context is created once per process)."""
    env = dict(os.environ, **environment)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_without_an_adapter_the_gpu_fails_clearly_and_the_cpu_trains():
    out = run_isolated("""
        import numpy as np
        import lorvane
        from lorvane import DMatrix, GpuModel, Params, train
        x = np.arange(40, dtype=np.float32).reshape(20, 2)
        d = DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        texts = []
        for _ in range(2):
            try:
                train({"params": Params({"device": "webgpu"}), "dtrain": d, "num_boost_round": 1})
            except lorvane.LorvaneError as error:
                texts.append(str(error))
        model, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 1})
        try:
            model.to_gpu(None)
        except lorvane.LorvaneError as error:
            texts.append(str(error))
        print(GpuModel.available(None), GpuModel.device_name(None))
        print(len(set(texts)), len(texts))
        print(texts[0])
    """, VK_ICD_FILENAMES="/nonexistent.json", VK_DRIVER_FILES="/nonexistent.json")
    lines = out.splitlines()
    assert lines[0] == "False None"
    assert lines[1] == "1 3"
    assert lines[2].startswith("GPU backend error: ")
    assert lines[2].endswith("(no Vulkan, Metal, or DirectX 12 driver)")


def test_wide_sparse_data_beyond_the_adapters_limits_is_refused_without_building_the_bin_store():
    # 20,000 rows x 10,000 binary columns, 0.1 % stored (2 MB of CSR), need a
    # feature-major bin store of 400,000,000 bytes, beyond lavapipe's binding
    # limit. The child trains the same data on the processor first, then may
    # grow by 256 MiB only: the refusal must come from the buffer sizes, before
    # a host copy of that store exists.
    out = run_isolated("""
        import resource
        import numpy as np
        import lorvane
        from lorvane import DMatrix, Params, train

        rows, columns, stored = 20_000, 10_000, 10
        rng = np.random.default_rng(0)
        span = columns // stored
        indices = (np.arange(stored) * span + rng.integers(0, span, (rows, stored))).ravel()
        indptr = np.arange(0, rows * stored + 1, stored)
        label = (rng.random(rows) < 0.3).astype(np.float32)
        d = DMatrix.csr((indptr, indices, np.ones(len(indices), np.float32)), columns,
                        {"categorical": None, "label": label})
        params = {"objective": "binary:logistic", "max_depth": 3}
        train({"params": Params(params), "dtrain": d, "num_boost_round": 2})
        x = np.arange(40, dtype=np.float32).reshape(20, 2)
        small = DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        train({"params": Params({"device": "webgpu"}), "dtrain": small, "num_boost_round": 1})

        with open("/proc/self/statm") as statm:
            address_space = int(statm.read().split()[0]) * resource.getpagesize()
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space + (256 << 20), hard))
        try:
            train({"params": Params(dict(params, device="webgpu")), "dtrain": d, "num_boost_round": 2})
            print("trained")
        except (lorvane.LorvaneError, MemoryError) as error:
            print(type(error).__name__, error)
    """)
    assert re.fullmatch('InvalidDataError invalid data: the GPU buffer "feature-major bins" of 400000000 bytes '
                        "exceeds the adapter's storage binding limit of [0-9]+ bytes\n", out), out


def test_without_the_wgpu_package_the_gpu_is_unavailable_and_the_cpu_trains():
    # The client library is looked up in the installed wgpu package at import;
    # a finder that refuses wgpu stands for an environment without it.
    out = run_isolated("""
        import sys

        class WithoutWgpu:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == "wgpu":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, WithoutWgpu())
        import numpy as np
        import lorvane
        from lorvane import DMatrix, GpuModel, Params, train
        x = np.arange(40, dtype=np.float32).reshape(20, 2)
        d = DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        model, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 2})
        print(model.predict(d, "value", None).shape)
        print(GpuModel.available(None), GpuModel.device_name(None))
        for attempt in (lambda: model.to_gpu(None),
                        lambda: train({"params": Params({"device": "webgpu"}), "dtrain": d, "num_boost_round": 1})):
            try:
                attempt()
            except lorvane.LorvaneError as error:
                print(error)
    """)
    reason = "GPU backend error: the WebGPU client was not found (it comes with the Python package wgpu==0.32.0)"
    assert out.splitlines() == ["(20,)", "False None", reason, reason]


@pytest.mark.parametrize("raised, outcome", [
    ("ValueError('wgpu.__spec__ is None')", "imported, GPU available: False"),
    ("PermissionError('wgpu')", "imported, GPU available: False"),
    ("KeyboardInterrupt", "KeyboardInterrupt "),
    ("MemoryError", "MemoryError out of memory"),
    ("RecursionError('maximum recursion depth exceeded')", "RecursionError maximum recursion depth exceeded"),
])
def test_a_lookup_of_wgpu_that_fails_for_another_reason_than_its_absence_fails_the_import(raised, outcome):
    # A package that cannot be located leaves the GPU unavailable; an
    # interrupt, or the interpreter running out of memory or stack, while it is
    # looked up is no answer about the package.
    out = run_isolated(f"""
        import sys

        class Failing:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == "wgpu":
                    raise {raised}

        sys.meta_path.insert(0, Failing())
        try:
            import lorvane
        except BaseException as error:
            print(type(error).__name__, error)
        else:
            print("imported, GPU available:", lorvane.GpuModel.available(None))
    """)
    assert out.strip() == outcome.strip()


@pytest.mark.parametrize("value,expected", [
    ("NoMatch", 'GPU backend error: no GPU adapter matches GPU_ADAPTER_NAME="nomatch"'),
    ("LLVMPIPE", "llvmpipe"),
])
def test_the_adapter_name_variable(value, expected):
    out = run_isolated("""
        from lorvane import GpuModel
        import numpy as np, lorvane
        m = lorvane.train({"params": lorvane.Params({}), "num_boost_round": 1, "dtrain": lorvane.DMatrix.dense(
            np.ones((4, 1), np.float32), np.nan, {"categorical": None, "label": np.ones(4, np.float32)})})[0]
        try:
            m.to_gpu(None)
            print(GpuModel.device_name(None))
        except lorvane.LorvaneError as error:
            print(error)
    """, GPU_ADAPTER_NAME=value)
    assert out.strip().startswith(expected)


# A forked child cannot reach the parent's GPU device (its driver threads are
# not copied). The parent bounds every child's life: a child that hangs is
# killed and the test fails.
FORK_DEADLINE = 120
# Forking from a multi-threaded process is what these tests are about; CPython
# 3.12 and later warn about it.
FORK_FROM_THREADS_MESSAGE = r"This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to deadlocks in the child"
FORK_FROM_THREADS = pytest.mark.filterwarnings(f"ignore:{FORK_FROM_THREADS_MESSAGE}:DeprecationWarning")


def in_forked_child(work):
    """Runs ``work()`` in a child made by os.fork(); returns the child's pid and
    ``work``'s JSON-able result."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                payload = json.dumps(work())
            except BaseException:  # noqa: BLE001 - reported to the parent
                payload = json.dumps({"error": traceback.format_exc()})
            with os.fdopen(write_end, "w") as out:
                out.write(payload)
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + FORK_DEADLINE
    while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail(f"the forked child still ran after {FORK_DEADLINE} s")
        time.sleep(0.05)
    with os.fdopen(read_end) as source:
        payload = source.read()
    assert os.waitstatus_to_exitcode(status[1]) == 0
    return pid, json.loads(payload)


def in_multiprocessing_child(work):
    """The same through multiprocessing's fork start method."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)

    def target():
        try:
            send.send(work())
        except BaseException:  # noqa: BLE001 - reported to the parent
            send.send({"error": traceback.format_exc()})

    process = context.Process(target=target)
    process.start()
    process.join(FORK_DEADLINE)
    if process.is_alive():
        process.kill()
        process.join()
        pytest.fail(f"the forked child still ran after {FORK_DEADLINE} s")
    assert process.exitcode == 0
    return process.pid, receive.recv()


def fork_refusal(child, parent):
    return (f"GPU backend error: the GPU cannot be used after a fork: this process ({child}) was forked after process "
            f"{parent} had used the GPU, and the GPU driver's state does not survive fork(); use the GPU in processes "
            f"started with multiprocessing's \"spawn\" or \"forkserver\" method, or fork before the first GPU use")


@FORK_FROM_THREADS
@pytest.mark.parametrize("start", [in_forked_child, in_multiprocessing_child], ids=["os.fork", "multiprocessing"])
def test_a_child_forked_after_a_gpu_use_refuses_the_gpu_and_trains_on_the_processor(models, matrices, start):
    model = models["squared error"]
    matrix = matrices["dense"]
    expected = bits(model.predict(matrix, "margin", (0, 0)))
    on_cpu, _ = fit({"max_depth": 3, "device": "cpu"}, matrix, rounds=2)
    held = [model.to_gpu(None)]
    # Used before the fork, so that the parent's device has run work and holds
    # an idle buffer set.
    np.testing.assert_array_equal(bits(held[0].predict(matrix, "margin", None)), expected)

    def work():
        gpu = held.pop()
        found = {}
        attempts = {
            "the parent's model": lambda: gpu.predict(matrix, "margin", None),
            "a new model": lambda: model.to_gpu(None),
            "training on the gpu": lambda: fit({"max_depth": 3, "device": "webgpu"}, matrix, rounds=2),
        }
        for name, attempt in attempts.items():
            try:
                attempt()
                found[name] = "no error"
            except lorvane.LorvaneError as error:
                found[name] = str(error)
        found["available"] = [GpuModel.available(None), GpuModel.device_name(None)]
        assert sys.getrefcount(gpu) == 2
        del gpu  # deallocates the parent's model in the child
        trained, _ = fit({"max_depth": 3, "device": "cpu"}, matrix, rounds=2)
        found["training on the processor"] = trained.save("binary") == on_cpu.save("binary")
        return found

    child, found = start(work)
    refusal = fork_refusal(child, os.getpid())
    assert found == {
        "the parent's model": refusal,
        "a new model": refusal,
        "training on the gpu": refusal,
        "available": [False, None],
        "training on the processor": True,
    }
    np.testing.assert_array_equal(bits(held[0].predict(matrix, "margin", None)), expected)


# The first GPU use of a process, in progress on one thread while another
# forks: the child's first `available` must answer, not wait for a lock that
# the parent's builder held at the fork. The delays put the fork at different
# points of the context's creation (loading the client, the device request,
# the kernels, the probe); each attempt is a fresh process. The child ends with
# os._exit, as multiprocessing's children do: the Vulkan loader's exit handler
# waits for its own lock, which the parent's builder may have held at the fork.
FORK_DELAYS_DURING_FIRST_USE = [0.01, 0.02, 0.03, 0.04, 0.05]
ANSWER_DEADLINE = 30


def test_a_child_forked_during_the_first_gpu_use_still_answers():
    refused_during_first_use = []
    for delay in FORK_DELAYS_DURING_FIRST_USE:
        out = run_isolated(f"""
            import os, sys, threading, time, warnings
            import numpy as np
            import lorvane
            warnings.filterwarnings("ignore", message={FORK_FROM_THREADS_MESSAGE!r}, category=DeprecationWarning)
            x = np.random.default_rng(0).normal(size=(200, 3)).astype(np.float32)
            d = lorvane.DMatrix.dense(x, np.nan, {{"categorical": None, "label": x[:, 0].copy()}})
            model, _ = lorvane.train({{"params": lorvane.Params({{}}), "dtrain": d, "num_boost_round": 2}})
            answers = []
            first_use = threading.Thread(target=lambda: answers.append(lorvane.GpuModel.available(None)))
            first_use.start()
            time.sleep({delay})
            in_first_use = first_use.is_alive()
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                answer = [lorvane.GpuModel.available(None), lorvane.GpuModel.device_name(None)]
                try:
                    model.to_gpu(None)
                    answer.append("usable")
                except lorvane.LorvaneError as error:
                    answer.append(str(error))
                os.write(write_end, (repr(answer) + "\\n").encode())
                os._exit(0)
            os.close(write_end)
            deadline = time.monotonic() + {ANSWER_DEADLINE}
            while (status := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            if status[0] == 0:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            with os.fdopen(read_end) as source:
                print(source.read().strip() or "None")
            first_use.join()
            print(pid, os.getpid(), in_first_use, answers)
        """)
        child_answer, pids = out.splitlines()
        child, parent, in_first_use, parent_answers = pids.split(maxsplit=3)
        assert parent_answers == "[True]"
        answer = ast.literal_eval(child_answer)
        assert answer is not None, f"the child forked after {delay} s did not answer within {ANSWER_DEADLINE} s"
        if answer[0]:
            # Forked before the thread reached the library: the child is free to
            # make a device of its own.
            assert in_first_use == "True" and "llvmpipe" in answer[1] and answer[2] == "usable", answer
        else:
            assert answer == [False, None, fork_refusal(child, parent)]
            if in_first_use == "True":
                refused_during_first_use.append(delay)
    # At least one fork must have caught the parent inside its first use.
    assert refused_during_first_use


CHILD_GPU_USES = {
    "the parent's model": (True, "gpu.predict(d, 'margin', None)"),
    "a new model": (True, "model.to_gpu(None).predict(d, 'margin', None)"),
    "a new model, no gpu use before the fork": (False, "model.to_gpu(None).predict(d, 'margin', None)"),
}


@pytest.mark.parametrize("case", CHILD_GPU_USES)
def test_a_forked_child_exits_through_interpreter_shutdown(case):
    # The child keeps whatever the parent made to the end, so that interpreter
    # shutdown and the exit-time destructors drop it there; a parent that never
    # used the GPU leaves its child free to use it.
    gpu_before_fork, use = CHILD_GPU_USES[case]
    out = run_isolated(f"""
        import os, sys, time
        import numpy as np
        import lorvane
        x = np.random.default_rng(0).normal(size=(500, 3)).astype(np.float32)
        d = lorvane.DMatrix.dense(x, np.nan, {{"categorical": None, "label": x[:, 0].copy()}})
        model, _ = lorvane.train({{"params": lorvane.Params({{}}), "dtrain": d, "num_boost_round": 3}})
        if {gpu_before_fork}:
            gpu = model.to_gpu(None)
            gpu.predict(d, "margin", None)
        pid = os.fork()
        if pid == 0:
            print(os.getpid(), os.getppid())
            try:
                {use}
                print("predicted")
            except lorvane.LorvaneError as error:
                print(error)
            sys.exit(7)
        deadline = time.monotonic() + {FORK_DEADLINE}
        while (status := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if status[0] == 0:
            os.kill(pid, 9)
            print("hung")
        else:
            print(os.waitstatus_to_exitcode(status[1]))
    """)
    pids, *lines = out.splitlines()
    outcome = fork_refusal(*pids.split()) if gpu_before_fork else "predicted"
    assert lines == [outcome, "7"]
