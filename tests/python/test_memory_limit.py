"""Calls under an address-space limit (`RLIMIT_AS`).

A batch scheduler or `ulimit -v` makes every allocation fallible. Each load,
save and prediction runs in a child forked for it, whose limit is its address
space just before the call plus a headroom; the headrooms climb from nothing
until the call fits and then fill the last step finely, so that allocations
fail at many points inside the codecs and the prediction walks. Every child
must end with the call's result, or with `MemoryError` saying what ran out, or
with the thread-start `OSError`; after the limit is lifted the same call on the
same object must give the very result of an unlimited run. A child that dies
(std::terminate from a `bad_alloc` in a frame that may not throw) or a bare
`MemoryError()` fails.

The sweep runs in a process of its own. glibc gives each thread its own
malloc arena, reserved ahead, whose unused part would serve allocations past
the limit; `MALLOC_ARENA_MAX=1` keeps one, and each child takes up the free
chunks of its heap before the call, so that what the call allocates must grow
the address space.
"""

import json
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lorvane

pytestmark = [
    pytest.mark.real_allocator,
    pytest.mark.skipif(not hasattr(resource, "RLIMIT_AS") or not sys.platform.startswith("linux"),
                       reason="needs RLIMIT_AS and /proc"),
]

# (call, what its MemoryError says ran out)
CALLS = (
    [(f"load {form}", "loading a model")
     for form in ("binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm", "auto")]
    + [(f"save {form}", "saving a model") for form in ("binary", "json", "xgboost-json", "xgboost-ubjson")]
    + [(f"predict {kind}", "predicting") for kind in ("value", "margin", "contribs", "interactions", "leaf")]
    + [(f"distributions {method}", f"computing the distributions' {what}") for method, what in (
        ("mean", "means"), ("variance", "variances"), ("std", "standard deviations"), ("quantile", "quantiles"),
        ("interval", "intervals"), ("cdf", "CDFs"), ("log_prob", "log probabilities"), ("crps", "CRPS"))]
    + [("distributions params", "copying the distributions' parameters"), ("DMatrix label", "copying the labels")]
)

# The children's tools: taking the heap's free chunks, and the address space.
ALLOCATOR = textwrap.dedent("""
    import ctypes, resource

    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.sbrk.restype, libc.sbrk.argtypes = ctypes.c_void_p, [ctypes.c_ssize_t]

    def take_free_chunks():
        # Allocates the heap's free chunks, largest first, and keeps them; a
        # block that grew the heap or is a mapping of its own goes back.
        size, top = 1 << 22, libc.sbrk(0)
        while size >= 16:
            block = libc.malloc(size)
            if block is not None and block < top and libc.sbrk(0) == top:
                continue
            libc.free(block)
            size, top = size // 2, libc.sbrk(0)

    def address_space():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def limit_address_space(headroom):
        # Taken under a limit at the current size, the free chunks cannot
        # become more: what comes next allocating beyond the headroom fails.
        # Returns the hard limit, which lifts it again.
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        start = address_space()
        resource.setrlimit(resource.RLIMIT_AS, (start, hard))
        try:
            take_free_chunks()
        except MemoryError:
            pass
        resource.setrlimit(resource.RLIMIT_AS, (start + headroom, hard))
        return hard
""")

# The children's record of a result: what it holds, to the bit.
DIGEST = textwrap.dedent("""
    import hashlib
    import numpy as np
    from lorvane import Booster

    def digest(value):
        if isinstance(value, Booster):
            value = value.save("binary")
        if isinstance(value, np.ndarray):
            value = repr((value.dtype.str, value.shape)).encode() + value.tobytes()
        return hashlib.sha256(value).hexdigest()
""")

SWEEP = ALLOCATOR + DIGEST + textwrap.dedent("""
    import hashlib, json, os, sys, tempfile, warnings
    import numpy as np
    from lorvane import Booster, DMatrix

    warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
    folder = sys.argv[1]
    with open(os.path.join(folder, "features.npy"), "rb") as file:
        X = np.load(file)
    encoded = {}
    for form in ("binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"):
        with open(os.path.join(folder, form), "rb") as file:
            encoded[form] = file.read()
    encoded["auto"] = encoded["xgboost-json"]
    model = Booster.load(encoded["binary"], "binary")
    many, some, few = (DMatrix.dense(np.ascontiguousarray(X[:n]), np.nan, {"categorical": [0]})
                       for n in (len(X), 300, 50))

    calls = {f"load {form}": lambda form=form: Booster.load(encoded[form], form) for form in encoded}
    calls.update({f"save {form}": lambda form=form: model.save(form)
                  for form in ("binary", "json", "xgboost-json", "xgboost-ubjson")})
    for kind, rows in (("value", many), ("margin", many), ("contribs", some), ("interactions", few)):
        calls[f"predict {kind}"] = lambda kind=kind, rows=rows: model.predict(rows, kind)
    calls["predict leaf"] = lambda: model.predict_leaf(many)
    # The distributions of 250,000 rows, scored at float32 values that NumPy
    # converts; a label of 200,000 rows and three targets.
    with open(os.path.join(folder, "distributional"), "rb") as file:
        distributional = Booster.load(file.read(), "binary")
    tiled = np.tile(X, (5, 1))
    predicted = distributional.predict_distribution(DMatrix.dense(tiled, np.nan, {"categorical": [0]}))
    y = tiled[:, 2].copy()
    for method in ("mean", "variance", "std"):
        calls[f"distributions {method}"] = getattr(predicted, method)
    calls["distributions quantile"] = lambda: predicted.quantile(0.9)
    calls["distributions interval"] = lambda: predicted.interval(0.9)
    for method in ("cdf", "log_prob", "crps"):
        calls[f"distributions {method}"] = lambda method=method: getattr(predicted, method)(y)
    calls["distributions params"] = lambda: predicted.params
    labelled = DMatrix.dense(tiled[:200_000], np.nan, {"categorical": [0], "label": tiled[:200_000, 2:5].copy()})
    calls["DMatrix label"] = lambda: labelled.label

    expected = {name: digest(call()) for name, call in calls.items()}

    def in_child(name, headroom, out):
        call = calls[name]
        hard = limit_address_space(headroom)
        try:
            result, error = call(), None
        except BaseException as raised:
            result, error = None, raised
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if error is None:
            outcome, message = "ok", ""
        else:
            outcome, message = type(error).__name__, str(error)
            result = call()  # the same call on the same object, with memory
        os.write(out, json.dumps([outcome, message, digest(result) == expected[name]]).encode())

    def launch(name, headroom):
        read, write = os.pipe()
        errors = tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.dup2(errors.fileno(), 2)
                in_child(name, headroom, write)
            finally:
                os._exit(0)
        os.close(write)
        return pid, read, errors

    def finish(pid, read, errors):
        answer = b""
        while chunk := os.read(read, 1 << 16):
            answer += chunk
        os.close(read)
        _, status = os.waitpid(pid, 0)
        errors.seek(0)
        stderr = errors.read().decode(errors="replace")[-1500:]
        if not answer:
            ended = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"status {os.waitstatus_to_exitcode(status)}"
            return {"outcome": "died", "message": ended, "same result": False, "stderr": stderr}
        outcome, message, same = json.loads(answer)
        return {"outcome": outcome, "message": message, "same result": same, "stderr": stderr}

    def sweep(jobs, parallel=4):
        take_free_chunks()  # once here, so that each child has few to take
        jobs, running, done = list(jobs), [], {}
        while jobs or running:
            while jobs and len(running) < parallel:
                running.append((jobs[0], launch(*jobs.pop(0))))
            job, handle = running.pop(0)
            done[job] = finish(*handle)
        return done

    ladder = [0] + [1 << k for k in range(16, 26)]
    first = sweep((name, headroom) for name in calls for headroom in ladder)
    fine = []
    for name in calls:
        fits = [headroom for headroom in ladder if first[name, headroom]["outcome"] == "ok"]
        if fits:
            high = fits[0]
            low = max([headroom for headroom in ladder if headroom < high], default=0)
            fine += [(name, low + k * (high - low) // 8) for k in range(1, 8)]
    second = sweep(fine)
    print(json.dumps([dict(call=name, headroom=headroom, **ended)
                      for (name, headroom), ended in {**first, **second}.items()]))
""")


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    lightgbm = pytest.importorskip("lightgbm")
    folder = tmp_path_factory.mktemp("memory_limit")
    rng = np.random.default_rng(64)
    X = rng.normal(size=(50_000, 6)).astype(np.float32)
    X[:, 0] = rng.integers(0, 40, size=len(X))
    X[rng.random(len(X)) < 0.05, 1] = np.nan
    y = (np.sin(X[:, 0]) + X[:, 2] * X[:, 3] + rng.normal(size=len(X))).astype(np.float32)
    train_rows = lorvane.DMatrix.dense(X[:3000], np.nan, {"label": y[:3000], "categorical": [0]})
    model, _ = lorvane.train({"params": lorvane.Params({"max_depth": 6, "eta": 0.2}), "dtrain": train_rows,
                              "num_boost_round": 40})
    for form in ("binary", "json", "xgboost-json", "xgboost-ubjson"):
        (folder / form).write_bytes(model.save(form))
    theirs = lightgbm.train({"num_leaves": 63, "verbose": -1, "num_threads": 1},
                            lightgbm.Dataset(X[:3000, 1:], label=y[:3000]), 40)
    (folder / "lightgbm").write_bytes(theirs.model_to_string().encode())
    distributional, _ = lorvane.train({"params": lorvane.Params({"objective": "dist:normal", "max_depth": 4}),
                                       "dtrain": train_rows, "num_boost_round": 10})
    (folder / "distributional").write_bytes(distributional.save("binary"))
    np.save(folder / "features.npy", X)
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    ran = subprocess.run([sys.executable, "-c", SWEEP, str(folder)], capture_output=True, text=True, env=env,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr[-3000:]
    ended = {}
    for child in json.loads(ran.stdout):
        ended.setdefault(child["call"], []).append(child)
    return ended


@pytest.mark.parametrize("call, doing", CALLS, ids=[call for call, _ in CALLS])
def test_out_of_memory_raises_memory_error_and_the_object_stays_usable(children, call, doing):
    ended = sorted(children[call], key=lambda child: child["headroom"])
    wrong = []
    for child in ended:
        accepted = (child["outcome"] == "ok"
                    or (child["outcome"] == "MemoryError" and child["message"] == f"out of memory while {doing}")
                    or (child["outcome"] == "OSError" and child["message"].startswith(
                        f"failed to spawn thread while {doing}: ")))
        if not accepted or not child["same result"]:
            wrong.append(child)
    assert not wrong, "\n".join(f"headroom {child['headroom']}: {child['outcome']} {child['message']!r}, "
                                f"same result after: {child['same result']}, stderr {child['stderr']!r}"
                                for child in wrong)
    # The sweep reached both ends: the call ran out of memory, and it fitted.
    outcomes = {child["outcome"] for child in ended}
    assert "ok" in outcomes and outcomes - {"ok"}, [(child["headroom"], child["outcome"]) for child in ended]


# Parameter calls on long lists, each in a child forked for one headroom: values
# converted from lists and refused by name, lists read and normalised (integer
# directions into names, nested index lists), and a set holding long lists
# listed back as a dictionary. After the limit is lifted, the same call must
# end as it does unhindered.
PARAMETERS = ALLOCATOR + textwrap.dedent("""
    import hashlib, json, os
    from lorvane import Params

    first, second = [0] * 500_000, [0] * 2_000_000
    directions, group = [(-1, 0, 1)[i % 3] for i in range(100_000)], list(range(25_000))
    listed = Params({"max_depth": 6, "monotone_constraints": directions})
    # Each call with its headrooms in bytes, from where it runs out of memory
    # to where it fits.
    calls = {
        "unknown keys": (lambda: Params({"not_a_parameter": first, "nor_this": second}),
                         range(4 << 20, 132 << 20, 4 << 20)),
        "long lists read": (lambda: Params({"max_depth": 6, "monotone_constraints": directions,
                                            "interaction_constraints": [group] * 4}),
                            range(1 << 19, 24 << 20, 1 << 19)),
        "long lists listed": (lambda: listed.to_dict(), range(1 << 18, 8 << 20, 1 << 18)),
    }

    def run(call):
        result = error = None
        try:
            result = call()
        except BaseException as raised:
            error = raised
        return result, error

    def described(result, error):
        # Made once the limit is lifted: the text needs memory too.
        if error is not None:
            return type(error).__name__ + ": " + str(error)
        if isinstance(result, Params):
            result = result.to_dict()
        return "result " + hashlib.sha256(repr(sorted(result.items())).encode()).hexdigest()

    def in_child(name, headroom, out):
        call, _ = calls[name]
        hard = limit_address_space(headroom)
        limited = run(call)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        os.write(out, json.dumps([described(*limited), described(*run(call))]).encode())

    def launch(name, headroom):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                in_child(name, headroom, write)
            finally:
                os._exit(0)
        os.close(write)
        return name, headroom, pid, read

    def finish(name, headroom, pid, read):
        answer = b""
        while chunk := os.read(read, 4096):
            answer += chunk
        os.close(read)
        _, status = os.waitpid(pid, 0)
        limited, after = json.loads(answer) if answer else (f"died, wait status {status}", "")
        return dict(call=name, headroom=headroom / (1 << 20), limited=limited, after=after)

    unhindered = {name: described(*run(call)) for name, (call, _) in calls.items()}
    take_free_chunks()
    running, ended = [], []
    for name, (_, headrooms) in calls.items():
        for headroom in headrooms:
            running.append(launch(name, headroom))
            if len(running) == 4:
                ended.append(finish(*running.pop(0)))
    ended += [finish(*child) for child in running]
    print(json.dumps(dict(unhindered=unhindered, ended=ended)))
""")


@pytest.fixture(scope="module")
def parameter_children():
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    ran = subprocess.run([sys.executable, "-c", PARAMETERS], capture_output=True, text=True, env=env, timeout=120)
    assert ran.returncode == 0, ran.stderr[-3000:]
    return json.loads(ran.stdout)


# (call, its outcome without a limit, what its MemoryError says ran out)
PARAMETER_CALLS = (
    ("unknown keys", "LorvaneError: unknown parameter `not_a_parameter`", "reading parameters"),
    ("long lists read", "result", "reading parameters"),
    ("long lists listed", "result", "listing parameters"),
)


@pytest.mark.parametrize("call, unhindered, doing", PARAMETER_CALLS, ids=[call for call, _, _ in PARAMETER_CALLS])
def test_parameters_refused_or_out_of_memory_never_end_the_process(parameter_children, call, unhindered, doing):
    """Converted, normalised and listed values that a failed allocation or a
    refusal leaves behind are taken apart without allocating: dropped whole,
    a long list needs a work list as long as itself just when memory has run
    out."""
    expected = parameter_children["unhindered"][call]
    assert expected.startswith(unhindered), expected
    ended = [child for child in parameter_children["ended"] if child["call"] == call]
    out_of_memory = f"MemoryError: out of memory while {doing}"
    wrong = [child for child in ended
             if child["limited"] not in (expected, out_of_memory) or child["after"] != expected]
    assert not wrong, wrong
    # The sweep reached both ends: the call ran out of memory, and it fitted.
    assert {child["limited"] for child in ended} == {expected, out_of_memory}, ended


# Float32 values of a million rows scored with 1 MB of address space above the
# process's size: too little for them as float64, wherever the copy is made.
FLOAT32_Y = ALLOCATOR + textwrap.dedent("""
    import numpy as np
    from lorvane import DMatrix, Params, train

    features = np.random.default_rng(7).normal(size=(1_000_000, 2)).astype(np.float32)
    some = DMatrix.dense(features[:2000], np.nan, {"categorical": None, "label": features[:2000, 0].copy()})
    model, _ = train({"params": Params({"objective": "dist:normal"}), "dtrain": some, "num_boost_round": 3})
    predicted = model.predict_distribution(DMatrix.dense(features, np.nan, {"categorical": None}))
    y = features[:, 1].copy()
    methods = ("cdf", "log_prob", "crps")
    raised = [None] * len(methods)
    hard = limit_address_space(1 << 20)
    for at, method in enumerate(methods):
        try:
            getattr(predicted, method)(y)
        except BaseException as error:
            raised[at] = error
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    for method, error in zip(methods, raised):
        print(method, "ok" if error is None else f"{type(error).__name__}: {error}")
    print("unlimited", all(np.isfinite(getattr(predicted, method)(y)).all() for method in methods))
""")


def test_float32_labels_scored_out_of_memory_raise_memory_error_not_type_error():
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    ran = subprocess.run([sys.executable, "-c", FLOAT32_Y], capture_output=True, text=True, env=env, timeout=120)
    assert ran.returncode == 0, ran.stderr[-3000:]
    assert ran.stdout.splitlines() == [
        "cdf MemoryError: out of memory while computing the distributions' CDFs",
        "log_prob MemoryError: out of memory while computing the distributions' log probabilities",
        "crps MemoryError: out of memory while computing the distributions' CRPS",
        "unlimited True",
    ]


# Calls running at once under the limit. Each child is forked before anything
# has started the thread pool, so that it starts its own with all its threads.
# It builds its data and objects, then two Python threads, started before the
# limit, make one call each at the same moment. Every call must end with its
# result, with `MemoryError` saying what ran out or with the thread-start
# `OSError`; no thread of the pool may be started meanwhile (the process has
# the threads it had once the two have ended); after the limit is lifted, the
# objects give the results of an unlimited run, and a failed online update has
# changed nothing.
CONCURRENT = ALLOCATOR + DIGEST + textwrap.dedent("""
    import hashlib, json, os, sys, threading, time, warnings
    import numpy as np
    import lorvane
    from lorvane import Booster, DMatrix, OnlineModel, OnlineParams, Params

    warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
    rng = np.random.default_rng(68)
    X = rng.normal(size=(100_000, 16)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=len(X))).astype(np.float32)
    added = rng.normal(size=(2_000, 16)).astype(np.float32)

    def process_threads():
        return len(os.listdir("/proc/self/task"))

    def objects():
        data = DMatrix.dense(X, np.nan, {"label": y, "categorical": []})
        model, _ = lorvane.train({"params": Params({"max_depth": 6}), "dtrain": data, "num_boost_round": 5})
        few = DMatrix.dense(X[:20_000], np.nan, {"label": y[:20_000], "categorical": []})
        online = OnlineModel.train(Params({"max_depth": 6}), few, 5, OnlineParams.approximate(0.5))
        additions = DMatrix.dense(added, np.nan, {"label": np.ascontiguousarray(added[:, 0]), "categorical": []})
        deletions = np.arange(0, 2_000, 7, dtype=np.int64)
        # Everything a call takes is made before the limit: the call is the
        # module's alone.
        depth_wise = {"params": Params({"max_depth": 8}), "dtrain": data, "num_boost_round": 8}
        loss_guided = {"params": Params({"grow_policy": "lossguide", "max_leaves": 255, "max_depth": 0}),
                       "dtrain": data, "num_boost_round": 8}
        calls = {
            "train depth": lambda: lorvane.train(depth_wise),
            "train loss": lambda: lorvane.train(loss_guided),
            "predict": lambda: model.predict(data, "value"),
            "update": lambda: online.update(additions, deletions),
        }
        return calls, online

    def result_of(name, answer, online):
        # What each call gave, as it can be compared: the trained model, the
        # predictions, the updated model.
        return digest(online.model if name == "update" else answer[0] if name.startswith("train") else answer)

    def unlimited():
        calls, online = objects()
        before = digest(online.model)
        return dict({name: result_of(name, call(), online) for name, call in calls.items()}, unchanged=before)

    def in_child(pair, headroom, expected):
        calls, online = objects()
        baseline = process_threads()
        start = threading.Barrier(3)
        ended = [None, None]

        def run(slot, name):
            start.wait()
            try:
                ended[slot] = calls[name](), None
            except BaseException as raised:
                ended[slot] = None, raised

        callers = [threading.Thread(target=run, args=(slot, name)) for slot, name in enumerate(pair)]
        for caller in callers:
            caller.start()
        hard = limit_address_space(headroom)
        start.wait()
        for caller in callers:
            caller.join()
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        # A Python thread that has ended may take a moment to leave the process.
        deadline = time.monotonic() + 5
        while process_threads() > baseline and time.monotonic() < deadline:
            time.sleep(0.01)
        started = process_threads() - baseline
        outcomes, messages, right = [], [], []
        for name, (answer, raised) in zip(pair, ended):
            outcomes.append("ok" if raised is None else type(raised).__name__)
            messages.append("" if raised is None else str(raised))
            if raised is None:
                right.append(result_of(name, answer, online) == expected[name])
            elif name == "update":
                # A failed update keeps the model; the same update then succeeds.
                kept = digest(online.model) == expected["unchanged"]
                right.append(kept and result_of(name, calls[name](), online) == expected[name])
            else:
                right.append(result_of(name, calls[name](), online) == expected[name])
        return dict(pair=pair, headroom=headroom, ended=outcomes, messages=messages, right=right,
                    threads_started=started)

    def forked(work):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.write(write, json.dumps(work()).encode())
            finally:
                os._exit(0)
        os.close(write)
        return pid, read

    def finish(pid, read):
        answer = b""
        while chunk := os.read(read, 1 << 16):
            answer += chunk
        os.close(read)
        _, status = os.waitpid(pid, 0)
        if not answer:
            ended = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"status {os.waitstatus_to_exitcode(status)}"
            return {"died": ended}
        return json.loads(answer)

    expected = finish(*forked(unlimited))
    pairs = json.loads(sys.argv[1])
    headrooms = [megabytes << 20 for megabytes in (0, 8, 16, 24, 32, 48, 64, 96, 160, 256)]
    jobs, running, done = [(pair, headroom) for pair in pairs for headroom in headrooms], [], []
    while jobs or running:
        while jobs and len(running) < 4:
            pair, headroom = jobs.pop(0)
            running.append(((pair, headroom), forked(lambda: in_child(pair, headroom, expected))))
        (pair, headroom), handle = running.pop(0)
        done.append(dict(finish(*handle), pair=pair, headroom=headroom))
    print(json.dumps(done))
""")

# (first call, second call) of each pair, and what each says it was doing.
PAIRS = (("train depth", "train loss"), ("train depth", "predict"), ("predict", "predict"), ("update", "predict"))
DOING = {"train depth": "training", "train loss": "training", "predict": "predicting",
         "update": "updating an online model"}


@pytest.fixture(scope="module")
def concurrent_children():
    # One malloc arena, and no threads of NumPy's own in the count of threads.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    ran = subprocess.run([sys.executable, "-c", CONCURRENT, json.dumps(PAIRS)], capture_output=True, text=True,
                         env=env, timeout=300)
    assert ran.returncode == 0, ran.stderr[-3000:]
    return json.loads(ran.stdout)


@pytest.mark.parametrize("pair", PAIRS, ids=[" + ".join(pair) for pair in PAIRS])
def test_calls_at_once_end_with_their_result_or_memory_error_and_start_no_thread(concurrent_children, pair):
    children = [child for child in concurrent_children if tuple(child["pair"]) == pair]
    wrong = []
    for child in children:
        if "died" in child:
            wrong.append(child)
            continue
        for name, outcome, message, right in zip(pair, child["ended"], child["messages"], child["right"]):
            accepted = (outcome == "ok"
                        or (outcome == "MemoryError" and message == f"out of memory while {DOING[name]}")
                        or (outcome == "OSError" and message.startswith(f"failed to spawn thread while {DOING[name]}: ")))
            if not accepted or not right:
                wrong.append(child)
        if child["threads_started"] != 0:
            wrong.append(child)
    assert not wrong, wrong
    # The sweep reached both ends: calls ran out of memory, and both fitted.
    outcomes = [tuple(child["ended"]) for child in children]
    assert ("ok", "ok") in outcomes and any(outcome != ("ok", "ok") for outcome in outcomes), outcomes
