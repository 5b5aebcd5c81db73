"""Memory that runs short as a session and its threads start. A thread the
library starts makes sure of the memory its thread-local storage needs
before it touches any (glibc ends the process when it cannot make it), and a
thread that cannot have it ends its session's start or its connect with a
memory error; the process lives, and with memory back the same session and
a new one log in. Beside it, a sweep of first logins in processes that
have run out of memory but for a little, more at each step, each in a fresh
process."""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import OUTCOME, PROGRAM_PRELUDE, UNDER_A_LIMIT, UNDER_A_LIMIT_MARKS, WAIT, one_malloc_arena

PTID = "A123456789"
PASSWORD = "memory-start-secret-1"
MIB = 1024 * 1024

pytestmark = UNDER_A_LIMIT_MARKS

# A login, and logins with memory back, which are kept with what was found.
LOGINS = OUTCOME + """
import json
from pathlib import Path

def cert_login(session):
    return session.login(PTID, PASSWORD, CERT, CERT_PASS)

def logins_with_memory_back(sdk, found):
    # The same session and a new one log in; what was found is kept.
    found["again"] = outcome(lambda: cert_login(sdk))
    other = CoreSDK(URL)
    found["new"] = outcome(lambda: cert_login(other))
    sdk.logout()
    other.logout()
    Path("found.json").write_text(json.dumps(found))
"""


def run(script, server, cert, cwd, **env):
    """Runs `script` after PROGRAM_PRELUDE and LOGINS in a process of its own
    in `cwd`; its findings, or how it ended when it did not reach its end."""
    cwd.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, "SSL_CERT_FILE": server.ca_file, "T_URL": server.wss_url(), "T_PTID": PTID,
           "T_PASSWORD": PASSWORD, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password, **env}
    program = PROGRAM_PRELUDE + LOGINS + textwrap.dedent(script) + '\nprint("end of script")\n'
    done = subprocess.run([sys.executable, "-c", program], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0 or "end of script" not in done.stdout:
        return {"died": done.returncode, "stderr": done.stderr.strip().splitlines()[-3:]}
    return json.loads((cwd / "found.json").read_text())


# Memory runs out for every thread started after the first $skip from the
# moment the shim is armed: before the session is made, or once it is. Then
# it comes back, and the same session (made anew if it could not be) and a
# new one log in.
NEW_THREADS = """
import ctypes, os
shim = ctypes.CDLL(os.environ["T_SHIM"])
shim.orvik_shim_disarm.restype = ctypes.c_long
found = {}
sdk = None

def make():
    global sdk
    sdk = CoreSDK(URL)
    return sdk

if $before_session:
    shim.orvik_shim_arm($skip)
found["session"] = outcome(make)
if not $before_session:
    # The login connects afresh: its connect starts the threads.
    sdk.logout()
    shim.orvik_shim_arm($skip)
if sdk is not None:
    found["login"] = outcome(lambda: cert_login(sdk))
found["threads"] = shim.orvik_shim_disarm()
if sdk is None:
    make()
logins_with_memory_back(sdk, found)
"""


@pytest.mark.parametrize("before_session", [True, False], ids=["session and login", "login"])
def test_threads_that_start_with_memory_out_end_their_start_and_the_process_lives(server, cert, memory_shim, tmp_path,
                                                                                    before_session):
    # Each thread started in turn is the first whose memory runs out, until
    # no thread starts past the ones let through.
    for skip in range(40):
        script = NEW_THREADS.replace("$before_session", str(before_session)).replace("$skip", str(skip))
        found = run(script, server, cert, tmp_path / str(skip), LD_PRELOAD=str(memory_shim), T_SHIM=str(memory_shim))
        assert "died" not in found, (skip, found)
        assert (found["again"][0], found["new"][0]) == (True, True), (skip, found)
        if found["threads"] == 0:
            assert found.get("login", [True])[0] is True and found["session"][0] == "made", found
            break
        # A start that memory failed ends with an error, CoreSDK's a ValueError
        # that tells why it could not connect: none goes on as if memory had
        # not run out.
        ended = found.get("login") if found["session"][0] == "made" else found["session"]
        assert ended[0] in (False, "MemoryError", "ValueError"), (skip, found)
    else:
        pytest.fail("threads kept starting")
    assert skip > 2, "the sessions started fewer threads than a login needs"


# The callback thread runs out of memory as a session starts, from the moment
# it is named, which is before it makes its interpreter state: that state
# cannot be made. A session made first, with memory to spare, tells whether
# the shim stands in for the interpreter's making of states (see
# shims/refuse_memory.c); it stays, its callback thread idle, while the next
# one is made. With memory back a new session logs in and delivers its event.
CALLBACK_THREAD_WITHOUT_STATE = """
import ctypes, threading
shim = ctypes.CDLL(os.environ["T_SHIM"])
shim.orvik_shim_states_asked.restype = ctypes.c_long
found = {}
spare = CoreSDK(URL)
found["stood_in"] = shim.orvik_shim_states_asked() > 0
if found["stood_in"]:
    shim.orvik_shim_refuse_callbacks(1)
    found["session"] = outcome(lambda: CoreSDK(URL))
    shim.orvik_shim_refuse_callbacks(0)
    sdk = CoreSDK(URL)
    logged_in = threading.Event()
    sdk.set_on_event(lambda code, message: code == "200" and logged_in.set())
    found["login"] = outcome(lambda: cert_login(sdk))
    found["event"] = logged_in.wait($wait)
    sdk.logout()
Path("found.json").write_text(json.dumps(found))
"""


def test_a_callback_thread_that_cannot_make_its_interpreter_state_fails_the_session_with_memory_error(
        server, cert, memory_shim, tmp_path):
    script = CALLBACK_THREAD_WITHOUT_STATE.replace("$wait", str(WAIT))
    found = run(script, server, cert, tmp_path, LD_PRELOAD=str(memory_shim), T_SHIM=str(memory_shim))
    assert "died" not in found, found
    if not found["stood_in"]:
        pytest.skip("the interpreter is linked into its program: the shim cannot stand in for its states")
    # Never "the interpreter is exiting: no new session": it is not.
    assert found["session"] == ["MemoryError", ""], found
    assert found["login"] == [True, None] and found["event"] is True, found


# A first login in a process that has run out of memory but for $freed
# bytes, as one that has really run out would have: every thread's memory
# from one malloc arena, a limit on the address space set once the session
# is made, and everything the limit leaves taken, the room the heap held
# already included (freed blocks, the arena's top, Python's own pools), so
# that what the login finds is what was freed for it whatever the machine.
# Once the limit is lifted and the filler dropped, the same session and a
# new one log in.
SWEPT_LOGIN = UNDER_A_LIMIT + """
    import ctypes
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    # Room for the filler's references, set aside before the limit.
    blocks = (ctypes.c_void_p * (1 << 16))()
    objects = [None] * (1 << 17)
    # Blocks down to each of malloc's sizes that a thread's cache holds
    # apart, then Python objects of each size of its own pools: bytes from
    # 512 bytes down, floats (32) and bare objects (16).
    BLOCK_SIZES = [1 << bits for bits in range(20, 10, -1)] + list(range(1032, 0, -16))
    OBJECT_MAKERS = [lambda n=n: bytes(n) for n in range(512 - 33, 0, -16)] + [float, object]
    UNLIMITED = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)

    # Takes all the memory there is; the number of blocks taken.
    def fill():
        taken = 0
        for size in BLOCK_SIZES:
            try:
                while block := libc.malloc(size):
                    blocks[taken] = block
                    taken += 1
            except MemoryError:  # no room left for the block's address
                pass
        made = 0
        for make in OBJECT_MAKERS:
            try:
                while True:
                    objects[made] = make()
                    made += 1
            except MemoryError:
                pass
        return taken

    found = {}
    got = error = None
    sdk = CoreSDK(URL)
    # Room for what is freed; the filler takes the rest.
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 16 * 1024 * 1024, resource.RLIM_INFINITY))
    freed = bytearray($freed)
    taken = fill()
    freed = None
    # Nothing is asked of memory here but by the login itself.
    try:
        got = cert_login(sdk)
    except BaseException as e:
        error = e
    resource.setrlimit(resource.RLIMIT_AS, UNLIMITED)
    for i in range(taken):
        libc.free(blocks[i])
    objects = None
    found["login"] = outcome(lambda: got) if error is None else [type(error).__name__, str(error)[:300]]
    error = None
    logins_with_memory_back(sdk, found)
"""

# Freed for the login: from none, which no login can do with, to more than
# one needs.
SWEEP_STEP = 8 * 1024
SWEEP_TOP = 512 * 1024


def test_a_first_login_short_of_memory_by_every_amount_lives_and_leaves_logins_working(server, cert, tmp_path):
    def attempt(freed):
        script = textwrap.dedent(SWEPT_LOGIN).replace("$freed", str(freed))
        return freed, run(script, server, cert, tmp_path / str(freed), **one_malloc_arena())

    amounts = range(0, SWEEP_TOP + 1, SWEEP_STEP)
    # Each process mostly waits, on the server and on its own threads, not
    # for a core: four side by side suit any machine.
    with ThreadPoolExecutor(max_workers=4) as pool:
        found = dict(pool.map(attempt, amounts))
    died = {freed: f for freed, f in found.items() if "died" in f}
    later = {freed: f for freed, f in found.items() if "died" not in f and (f["again"][0], f["new"][0]) != (True, True)}
    through = [freed for freed, f in found.items() if "died" not in f and f["login"][0] is True]
    failed = {}
    for freed, f in found.items():
        if "died" not in f and f["login"][0] is not True:
            failed.setdefault(tuple(f["login"]), []).append(freed)
    print(f"{len(found)} amounts freed: {len(died)} processes died, {len(later)} with a later login failing; "
          f"first logins through with {in_kib(through)}")
    for (kind, message), amounts_failed in failed.items():
        print(f"  failed ({kind}: {message}) with {in_kib(amounts_failed)}")
    assert not died, died
    assert not later, later
    # The sweep reaches from amounts that fail the login to ones that do not.
    assert 0 < len(through) < len(found), found


def in_kib(amounts):
    """Amounts freed, in KiB, runs of steps as ranges."""
    runs = []
    for freed in amounts:
        if runs and freed == runs[-1][1] + SWEEP_STEP:
            runs[-1][1] = freed
        else:
            runs.append([freed, freed])
    return ", ".join(f"{a // 1024}" if a == b else f"{a // 1024}-{b // 1024}" for a, b in runs) + " KiB" if runs else "none"
