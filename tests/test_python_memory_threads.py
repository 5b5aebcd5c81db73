"""Memory that runs out for the whole process while the server ends the
connection or pushes notices, and comes back a while later: the library's
threads live through it, the disconnect event reaches on_event once, and no
notice vanishes: each reaches on_order (its record, or the error that memory
ran out) or the connection ends with its disconnect event."""

import json
import subprocess
import time

import pytest

from helpers import UNDER_A_LIMIT, UNDER_A_LIMIT_MARKS, WAIT, one_malloc_arena, order_record, program

PTID = "A123456789"
PASSWORD = "memory-threads-secret-1"
MIB = 1024 * 1024
NOTICE_OUT_OF_MEMORY = "memory ran out while reading the notice"

pytestmark = UNDER_A_LIMIT_MARKS

# Takes all the memory a limit leaves but $left bytes, says so on standard
# output, waits for the test to have acted (a byte on standard input), then
# gives it back and waits for what the callbacks get: the disconnect event,
# or (`$until_fill`) a fill notice. The callbacks keep what they get in room
# set aside before: with no memory, a callback that asks for some raises
# MemoryError itself.
OUT_OF_MEMORY_A_WHILE = UNDER_A_LIMIT + """
    import os
    ROOM = 10_000
    events, orders, nexts = [None] * ROOM, [None] * ROOM, list(range(1, ROOM + 1))
    counts = [0, 0]
    done = threading.Event()

    def on_event(code, message):
        events[counts[0]] = code
        counts[0] = nexts[counts[0]]
        if code == "300":
            done.set()

    def on_order(error, order):
        orders[counts[1]] = (error, order)
        counts[1] = nexts[counts[1]]

    def on_filled(error, fill):
        if $until_fill:
            done.set()

    sdk.set_on_event(on_event)
    sdk.set_on_order(on_order)
    sdk.set_on_filled(on_filled)
    told = open(0, "rb", buffering=0, closefd=False)
    byte = bytearray(1)
    big, mid, small, tiny = [], [], [], []
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 64 * 1024 * 1024, resource.RLIM_INFINITY))
    # What is left to the library's threads, set aside first and let go of
    # once everything else is taken.
    keep = bytearray($left) if $left else None
    for hog, size in ((big, 1 << 20), (mid, 1 << 16), (small, 1 << 12), (tiny, 1 << 8)):
        try:
            while True:
                hog.append(bytearray(size))
        except MemoryError:
            pass
    del keep
    os.write(1, b"out of memory\\n")
    told.readinto(byte)
    big, mid, small, tiny = [], [], [], []
    os.write(1, b"memory back\\n")
    done.wait(30)
    Path("outcome.json").write_text(json.dumps({
        "events": events[:counts[0]],
        "orders": [[error, None if order is None else order.seq_no] for error, order in orders[:counts[1]]],
    }))
"""


def out_of_memory_while(server, cert, cwd, left, act, until_fill=False):
    """Runs OUT_OF_MEMORY_A_WHILE; `act()` runs while the program's memory
    is out, and what it returns, if anything, once it is back. Returns what
    the callbacks got."""
    cwd.mkdir(exist_ok=True)
    body = OUT_OF_MEMORY_A_WHILE.replace("$left", str(left)).replace("$until_fill", str(until_fill))
    # One malloc arena for every thread: the library's threads would
    # otherwise take memory from arenas of their own.
    args, env = program(body, server, cert, PTID, PASSWORD, **one_malloc_arena())
    # Unbuffered: what the lines read leave in the pipe is the outcome's.
    with subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, bufsize=0) as child:
        try:
            assert child.stdout.readline() == b"out of memory\n", child.stderr.read()
            after = act()
            child.stdin.write(b"x")
            assert child.stdout.readline() == b"memory back\n", child.stderr.read()
            if after:
                after()
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
    assert child.returncode == 0 and b"end of script" in out, err.decode()[-2000:]
    return json.loads((cwd / "outcome.json").read_text())


# Memory left to the library: none, some notices' worth, many.
LEFT = (0, 256 * 1024, 4 * MIB)


@pytest.mark.parametrize("left", LEFT)
def test_the_disconnect_event_comes_once_memory_is_back(server, cert, tmp_path, left):
    def act():
        server.control.close()
        # Left a moment to the library's threads, with no memory to spare.
        time.sleep(0.3)

    outcome = out_of_memory_while(server, cert, tmp_path, left, act)
    assert outcome["events"].count("300") == 1, outcome


@pytest.mark.parametrize("left", LEFT)
def test_no_notice_vanishes_while_memory_is_out(server, cert, tmp_path, left):
    count = 2_000

    def act():
        for i in range(count):
            server.control.push_order(record=order_record(txse=f"P{i:07d}"))
        time.sleep(0.3)
        # A fill, once memory is back: the notices before it have been handed on.
        return lambda: server.control.send_json({"_c": "c", "_t": "notice.XBFTXFIL", "U": PTID}, {})

    outcome = out_of_memory_while(server, cert, tmp_path, left, act, until_fill=True)
    orders = outcome["orders"]
    print(f"{left} bytes left: {len(orders)} of {count} notices reached on_order, events {outcome['events']}")
    errors = [error for error, seq in orders if seq is None]
    assert set(errors) <= {NOTICE_OUT_OF_MEMORY}, errors[:3]
    seqs = [seq for _, seq in orders if seq is not None]
    assert len(set(seqs)) == len(seqs)
    if "300" not in outcome["events"]:
        assert len(orders) == count, (len(orders), outcome["events"])


# The callback thread alone runs out of memory (shims/refuse_memory.c,
# preloaded; Python's objects come from malloc too) while two order notices
# and the disconnect event wait for it, and gets it back once it has gone to
# sleep waiting for memory: each notice reaches on_order, with its record or
# the error that memory ran out, before the event.
CALLBACK_THREAD_OUT_OF_MEMORY = """
    import ctypes, json, sys, threading
    from pathlib import Path

    shim = ctypes.CDLL(None)
    shim.orvik_shim_wait_refused_sleep.argtypes = [ctypes.c_double]
    calls, logged_in, done = [], threading.Event(), threading.Event()

    def on_event(code, message):
        calls.append(["event", code])
        if code == "200":
            logged_in.set()
        if code == "300":
            done.set()

    def on_order(error, order):
        calls.append(["order", error, None if order is None else order.seq_no])

    sdk.set_on_event(on_event)
    sdk.set_on_order(on_order)
    # Logged in afresh, so that the callback thread has nothing left once
    # on_event has the new login's event.
    sdk.logout()
    login(sdk)
    assert logged_in.wait($wait)
    shim.orvik_shim_refuse_callbacks(1)
    print("refusing", flush=True)
    slept = shim.orvik_shim_wait_refused_sleep($wait)
    shim.orvik_shim_refuse_callbacks(0)
    done.wait($wait)
    Path("outcome.json").write_text(json.dumps({"slept": slept, "calls": calls}))
"""


def test_a_notice_waits_for_the_callback_threads_memory(server, cert, tmp_path, memory_shim):
    body = CALLBACK_THREAD_OUT_OF_MEMORY.replace("$wait", str(WAIT))
    args, env = program(body, server, cert, PTID, PASSWORD, LD_PRELOAD=str(memory_shim), PYTHONMALLOC="malloc")
    with subprocess.Popen(args, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        try:
            assert child.stdout.readline() == b"refusing\n", child.stderr.read()
            for seq in ("P0000001", "P0000002"):
                server.control.push_order(record=order_record(txse=seq))
            server.control.close()
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
    assert child.returncode == 0 and b"end of script" in out, err.decode()[-2000:]
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    assert outcome["slept"] == 1, outcome
    # What came after the last login's event (that of the first may come too).
    calls = outcome["calls"]
    calls = calls[len(calls) - calls[::-1].index(["event", "200"]):]
    orders = calls[:-1]
    assert len(orders) == 2 and calls[-1] == ["event", "300"], calls
    for (kind, error, seq), sent in zip(orders, ("P0000001", "P0000002")):
        assert kind == "order" and (error, seq) in ((NOTICE_OUT_OF_MEMORY, None), (None, sent)), orders
