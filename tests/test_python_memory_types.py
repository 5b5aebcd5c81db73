"""Memory that runs out while the module's classes are made, as it is
imported and as a result's class is made at its first use, raises
MemoryError and keeps nothing half made: with memory back the same process
makes the class whole and uses it.

Each start point runs in a process of its own, with Python's allocation
from that point refused and memory back at the next one, as under an
address-space limit where a large request fails and the small ones after it
pass: the class is made in that process for the first time, and what was
refused must not be taken for a failure of the library.

CPython 3.13.0 itself crashes under these refusals: a new class's dict that
could not grow as PyType_FromSpec fills it counts the entry as made all the
same, and the process dies later on the entry that is not there (as the
dict grows again, or in the garbage collector at exit); its import also
dies where its cache of single-phase modules could not grow. A process that
died is therefore run again with its crash site told, and a bare extension
that only makes classes (controls/bare_types.c) is swept the same way in the
same interpreter: only a crash at an instruction where the bare extension's
process dies too is the interpreter's, and skips the test. Under an
interpreter where the bare extension never dies, every death fails."""

import inspect
import json
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _orvik_qel
from helpers import PROGRAM_PRELUDE

pytest.importorskip("_testcapi")

PTID = "A123456789"
PASSWORD = "memory-types-secret-1"
# Far more allocations than making the module or a login's result asks for.
MOST_STARTS = 3000
# A sweep goes on past processes that died, so that the starts after them
# are tried too, up to this many.
MOST_DEATHS = 32
WORKERS = max(1, min(4, (os.cpu_count() or 2) // 2))

# Runs `$attempt` with Python's allocation number $start + 1 refused, and
# then whether the attempt reached it: one that did not meets it in the
# next $start + 2 allocations. Keeps `got`, the attempt's value or exception.
ATTEMPT = """
import _testcapi
_testcapi.set_nomemory($start, $start + 1)
try:
    got = $attempt
except BaseException as e:
    got = e
reached = True
try:
    probe = [object() for _ in range($start + 2)]
except MemoryError:
    reached = False
_testcapi.remove_mem_hooks()
first = [type(got).__name__, str(got)[:300]] if isinstance(got, BaseException) else "came through"
"""


def run(script, cwd, env=None, preload=None):
    """What `script` printed last (JSON); for a process that died also "died",
    its return code, the last lines of its standard error and, with the
    crash-site shim as `preload`, "site": where it crashed."""
    cwd.mkdir(parents=True, exist_ok=True)
    if preload is not None:
        env = dict(os.environ if env is None else env)
        env["LD_PRELOAD"] = f"{env.get('LD_PRELOAD', '')} {preload}".strip()
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    lines = done.stdout.strip().splitlines()
    try:
        got = json.loads(lines[-1]) if lines else {}
    except ValueError:
        got = {}
    if done.returncode != 0 or not got:
        errors = done.stderr.strip().splitlines()
        got.update(died=done.returncode, stderr=errors[-5:])
        sites = [e.removeprefix("crash-site: signal ") for e in errors if e.startswith("crash-site: signal ")]
        if sites:
            got["site"] = f"signal {sites[-1]}"
    return got


def sweep(attempt):
    """attempt(start) for start = 0, 1, ... up to the first whose attempt
    made no more than `start` allocations, a few at a time; all it gave.
    Past a process that died, whose reach is unknown, it goes on."""
    found = []
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        for base in range(0, MOST_STARTS, WORKERS):
            for f in pool.map(attempt, range(base, base + WORKERS)):
                found.append(f)
                if f.get("reached") is False or sum("died" in g for g in found) >= MOST_DEATHS:
                    return found
    pytest.fail(f"every one of {MOST_STARTS} allocations was reached")


HERE = Path(__file__).parent


def build(source, out, *flags):
    """`source` built as a shared library at `out`: None, or why it was not."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return "no C compiler"
    done = subprocess.run([compiler, "-O2", "-shared", "-fPIC", *flags, "-o", str(out), str(source), "-ldl"],
                          capture_output=True, text=True)
    return None if done.returncode == 0 else done.stderr.strip()[-500:]


# The bare extension swept as the module is: made under the refusal, made
# again with memory back where that failed, and the process left to exit.
CONTROL = """
import atexit, gc, json, threading, _imp, importlib.util
spec = importlib.util.spec_from_file_location("bare_types", $path)
""" + ATTEMPT.replace("$attempt", "_imp.create_dynamic(spec)") + """
if first != "came through":
    _imp.create_dynamic(spec)
print(json.dumps({"reached": reached, "first": first}))
"""


@pytest.fixture(scope="module")
def interpreter_crashes(tmp_path_factory):
    """(the crash-site shim, {site: starts} where this interpreter kills the
    bare extension's process under the sweep), or (None, why there is none).
    Made only for a test whose processes died."""
    out = tmp_path_factory.mktemp("interpreter-crashes")
    shim, bare = out / "crash_site.so", out / "bare_types.so"
    paths = sysconfig.get_paths()
    why = build(HERE / "shims" / "crash_site.c", shim) or build(
        HERE / "controls" / "bare_types.c", bare, f"-I{paths['include']}", f"-I{paths['platinclude']}")
    if why:
        return None, why
    script = CONTROL.replace("$path", repr(str(bare)))
    found = sweep(lambda start: run(script.replace("$start", str(start)), out / str(start), preload=shim))
    sites = {}
    for start, f in enumerate(found):
        if "site" in f:
            sites.setdefault(f["site"], []).append(start)
    return shim, sites


def judge_deaths(found, attempt, request):
    """Every process of `found` that died fails the test, unless each crashed
    where the bare extension's process crashes too: then the test is
    skipped, as CPython's."""
    died = [start for start, f in enumerate(found) if "died" in f]
    if not died:
        return
    shim, sites = request.getfixturevalue("interpreter_crashes")
    if shim is None:
        pytest.fail(f"processes died at starts {died}: {[found[s] for s in died]}; no crash site to tell "
                    f"the interpreter's crash from the library's: {sites}")
    again = {start: attempt(start, preload=shim) for start in died}
    own = {start: f.get("site") or (f"died ({f['died']}) with no crash site: {f['stderr']}" if "died" in f else
                                    f"did not die again: {found[start]}")
           for start, f in again.items() if f.get("site") not in sites}
    if own:
        pytest.fail(f"processes died at starts {sorted(own)}: {own}; where this interpreter crashes a bare "
                    f"extension making its classes with PyType_FromSpec: {sites or 'nowhere'}")
    told = sorted({again[start]["site"] for start in died})
    pytest.skip(f"CPython {platform.python_version()}'s own crash, not the library's: with an allocation refused "
                f"at start {', '.join(map(str, died))} the process died ({'; '.join(told)}), where a bare extension "
                f"making its classes with PyType_FromSpec dies too (its starts "
                f"{', '.join(str(sites[t]) for t in told)})")


def describe(module):
    """The module's names, and each class's public attributes with their reprs."""
    out = {"__all__": list(module.__all__)}
    for name in dir(module):
        if name.startswith("__"):
            continue
        obj = getattr(module, name)
        out[name] = ([[a, repr(getattr(obj, a))] for a in dir(obj) if not a.startswith("__")]
                     if isinstance(obj, type) else repr(obj))
    return out


# importlib's own module lock spins when memory runs out inside it: the
# modules the library imports as it loads are imported ahead, and the
# extension is made without the import machinery.
IMPORT = """
import atexit, gc, json, threading, _imp, importlib.util
spec = importlib.util.find_spec("_orvik_qel")
""" + ATTEMPT.replace("$attempt", "_imp.create_dynamic(spec)") + """
module = got if first == "came through" else _imp.create_dynamic(spec)
""" + textwrap.dedent(inspect.getsource(describe)) + """
print(json.dumps({"reached": reached, "first": first, "module": describe(module)}))
"""


def test_memory_running_out_as_the_module_loads_raises_memory_error(tmp_path, request):
    expected = json.loads(json.dumps(describe(_orvik_qel)))

    def attempt(start, preload=None):
        return run(IMPORT.replace("$start", str(start)), tmp_path / f"{start}{'-again' if preload else ''}",
                   preload=preload)

    found = sweep(attempt)
    printed = [(start, f) for start, f in enumerate(found) if "first" in f]
    for start, f in printed:
        assert f["first"] in ("came through", ["MemoryError", ""]), (start, f["first"])
        # Made again with memory back, or as it came through: whole.
        assert f["module"] == expected, (start, f["first"])
    assert any(f["first"] != "came through" for _, f in printed)
    judge_deaths(found, attempt, request)


# A session made with memory to spare logs in for the first time in the
# process, which makes the classes of its result (CustomReturnType and
# Account); then the same session logs in again and places an order.
LOGIN = PROGRAM_PRELUDE + """
import json
sdk = CoreSDK(URL)
""" + ATTEMPT.replace("$attempt", "sdk.login(PTID, PASSWORD, CERT, CERT_PASS)") + """
if first == "came through":
    first = [got.is_success, got.message]
again = sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
account = again.data[0]
placed = sdk.stock.place_order(account, ORDER)
print(json.dumps({"reached": reached, "first": first, "again": [
    type(again).__name__, again.is_success, again.message, type(account).__name__, account.branch_no,
    account.account, repr(account).splitlines()[0], placed.is_success]}))
"""


@pytest.mark.usefixtures("client_env")
def test_memory_running_out_as_a_results_class_is_made_raises_memory_error(server, cert, tmp_path, request):
    env = {**os.environ, "SSL_CERT_FILE": server.ca_file, "T_URL": server.wss_url(), "T_PTID": PTID,
           "T_PASSWORD": PASSWORD, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password}

    def attempt(start, preload=None):
        return run(LOGIN.replace("$start", str(start)), tmp_path / f"{start}{'-again' if preload else ''}", env,
                   preload)

    found = sweep(attempt)
    printed = [(start, f) for start, f in enumerate(found) if "first" in f]
    for start, f in printed:
        assert f["first"] in ([True, None], ["MemoryError", ""]), (start, f["first"])
        assert f["again"] == ["CustomReturnType", True, None, "Account", "6460", "9809789", "Account {", True], (
            start, f)
    assert any(f["first"] != [True, None] for _, f in printed)
    judge_deaths(found, attempt, request)
