"""The first wss session of a process, made under a limit on the process's
address space, each limit in a fresh process: it ends with its memory error,
or where OpenSSL left no evidence of memory with the TLS error it told
instead, or comes through; whatever it ended with, once
the limit is lifted a new session logs in, and a TLS handshake of Python's
own ssl module with the same server comes through. The library's TLS runs
in an OpenSSL context of its own: a first connect that memory ran short in
must not leave OpenSSL half made, for the library or for the application."""

import json
import os
import resource
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

from helpers import OUTCOME, PROGRAM_PRELUDE, UNDER_A_LIMIT, UNDER_A_LIMIT_MARKS

PTID = "A123456780"
PASSWORD = "memory-tls-secret-1"
KIB = 1024
MIB = 1024 * KIB

pytestmark = UNDER_A_LIMIT_MARKS

# The first session under the limit; then, the limit lifted, a new session
# and its login, and Python's own handshake. Nothing of the ssl module is
# used before: the first TLS of the process is the library's.
FIRST_SESSION = UNDER_A_LIMIT + """
    import socket

    found = {}
    first = None

    def make():
        global first
        first = CoreSDK(URL)
        return first

    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + $limit, resource.RLIM_INFINITY))
    found["first"] = outcome(make)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    found["again"] = outcome(lambda: CoreSDK(URL))
    other = CoreSDK(URL) if found["again"][0] == "made" else None
    found["login"] = outcome(lambda: other.login(PTID, PASSWORD, CERT, CERT_PASS)) if other else None
    if other:
        other.logout()
    import ssl
    try:
        context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
        with socket.create_connection(("127.0.0.1", int(os.environ["T_WSS_PORT"])), timeout=20) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                found["ssl"] = tls.version()
    except Exception as e:
        found["ssl"] = f"{type(e).__name__}: {e}"
    Path("found.json").write_text(json.dumps(found))
"""

# Threads take their stacks' size from the limit on the stack as the
# process starts: kept small, they leave the sweep's room to the session's
# making and its TLS, whatever the machine's default.
THREAD_STACK = 1 * MIB


def small_stacks():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    soft = THREAD_STACK if hard == resource.RLIM_INFINITY else min(THREAD_STACK, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


SWEEP_STEP = 128 * KIB
SWEEP_TOP = 16 * MIB


def test_a_first_wss_session_under_every_limit_leaves_tls_working(server, cert, tmp_path):
    def attempt(limit):
        cwd = tmp_path / str(limit)
        cwd.mkdir()
        script = PROGRAM_PRELUDE + OUTCOME + textwrap.dedent(FIRST_SESSION).replace("$limit", str(limit))
        env = {**os.environ, "SSL_CERT_FILE": server.ca_file, "T_URL": server.wss_url(), "T_PTID": PTID,
               "T_PASSWORD": PASSWORD, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password,
               "T_WSS_PORT": str(server.wss_port)}
        done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                              timeout=120, preexec_fn=small_stacks)
        if done.returncode != 0 or not (cwd / "found.json").exists():
            return limit, {"died": done.returncode, "stderr": done.stderr.strip().splitlines()[-3:]}
        return limit, json.loads((cwd / "found.json").read_text())

    with ThreadPoolExecutor(max_workers=4) as pool:
        found = dict(pool.map(attempt, range(0, SWEEP_TOP + 1, SWEEP_STEP)))
    died = {limit: f for limit, f in found.items() if "died" in f}
    broken = {limit: f for limit, f in found.items()
              if "died" not in f and (f["login"] is None or f["login"][0] is not True or not f["ssl"].startswith("TLS"))}
    made = sorted(limit for limit, f in found.items() if "died" not in f and f["first"][0] == "made")
    failed = {limit: f["first"] for limit, f in found.items() if "died" not in f and f["first"][0] != "made"}
    print(f"{len(found)} limits: the first session made at {len(made)} (from +{made[0] // KIB if made else '-'} KiB), "
          f"failed at {len(failed)}: {sorted(set(map(tuple, failed.values())))}")
    assert not died, died
    assert not broken, broken
    # The sweep reaches from limits that fail the first session to ones that do not.
    assert 0 < len(made) < len(found), found
    # Memory that runs out there ends the first session with its memory error,
    # or, where OpenSSL left no evidence of memory (a certificate's key
    # dropped as it was read, and memory still short when the check is made
    # again), with the TLS error it told instead.
    memory = [limit for limit, outcome in failed.items()
              if outcome[0] == "MemoryError" or outcome == ["ValueError", "memory ran out while connecting"]]
    told_otherwise = {limit: outcome for limit, outcome in failed.items() if limit not in memory}
    print(f"told as memory at {len(memory)} limits, otherwise at {len(told_otherwise)}: "
          f"{sorted((limit // KIB, outcome[1]) for limit, outcome in told_otherwise.items())}")
    wrong = {limit: outcome for limit, outcome in told_otherwise.items()
             if outcome[0] != "ValueError" or not outcome[1].startswith("TLS error: ")}
    assert not wrong, wrong
