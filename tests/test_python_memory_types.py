"""Memory that runs out while the module's classes are made, as it is
imported and as a result's class is made at its first use, raises
MemoryError and keeps nothing half made: with memory back the same process
makes the class whole and uses it.

Each start point runs in a process of its own, with Python's allocation
from that point refused and memory back at the next one, as under an
address-space limit where a large request fails and the small ones after it
pass: the class is made in that process for the first time, and what was
refused must not be taken for a failure of the library."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import _orvik_qel
from helpers import PROGRAM_PRELUDE

pytest.importorskip("_testcapi")

PTID = "A123456789"
PASSWORD = "memory-types-secret-1"
# Far more allocations than making the module or a login's result asks for.
MOST_STARTS = 3000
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


def run(script, cwd, env=None):
    """What `script` printed last (JSON), or how it ended."""
    cwd.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0 or not done.stdout.strip():
        return {"died": done.returncode, "stderr": done.stderr.strip().splitlines()[-5:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def sweep(attempt):
    """attempt(start) for start = 0, 1, ... up to the first whose attempt
    made no more than `start` allocations, a few at a time; all it gave."""
    found = []
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        for base in range(0, MOST_STARTS, WORKERS):
            for f in pool.map(attempt, range(base, base + WORKERS)):
                found.append(f)
                if "died" in f or not f["reached"]:
                    return found
    pytest.fail(f"every one of {MOST_STARTS} allocations was reached")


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


def test_memory_running_out_as_the_module_loads_raises_memory_error(tmp_path):
    expected = json.loads(json.dumps(describe(_orvik_qel)))

    def attempt(start):
        return run(IMPORT.replace("$start", str(start)), tmp_path / str(start))

    found = sweep(attempt)
    for start, f in enumerate(found):
        assert "died" not in f, (start, f)
        assert f["first"] in ("came through", ["MemoryError", ""]), (start, f["first"])
        # Made again with memory back, or as it came through: whole.
        assert f["module"] == expected, (start, f["first"])
    assert any(f["first"] != "came through" for f in found)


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
def test_memory_running_out_as_a_results_class_is_made_raises_memory_error(server, cert, tmp_path):
    env = {**os.environ, "SSL_CERT_FILE": server.ca_file, "T_URL": server.wss_url(), "T_PTID": PTID,
           "T_PASSWORD": PASSWORD, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password}

    def attempt(start):
        return run(LOGIN.replace("$start", str(start)), tmp_path / str(start), env)

    found = sweep(attempt)
    for start, f in enumerate(found):
        assert "died" not in f, (start, f)
        assert f["first"] in ([True, None], ["MemoryError", ""]), (start, f["first"])
        assert f["again"] == ["CustomReturnType", True, None, "Account", "6460", "9809789", "Account {", True], (
            start, f)
    assert any(f["first"] != [True, None] for f in found)
