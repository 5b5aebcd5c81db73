"""Under a limit on the process's address space (ulimit -v, strict overcommit):
a list that claims more records than it holds sets no room aside for them,
and a reply whose reading runs out of memory ends its own call only, the
session going on; wherever memory runs out while a message is read, the
process lives on, and where it runs out on the reading thread the connection
ends at once."""

import base64
import glob
import json
import re
from pathlib import Path

import pytest

from helpers import (UNDER_A_LIMIT, UNDER_A_LIMIT_MARKS, ok_status, one_malloc_arena, order_record, parse_error,
                     run_program)

PTID = "A123456789"
PASSWORD = "memory-limit-secret-1"
MIB = 1024 * 1024
REPLY_HEADER = '{"_oprn":"GetXBFTXOrd","_requestID":$requestID,"Z":0,"_code":0}'
OUT_OF_MEMORY = parse_error("memory ran out while reading the reply")

pytestmark = UNDER_A_LIMIT_MARKS

# The call twice, then a logout, under a limit of the address space $limit
# bytes above what the process has mapped; with how far above that the
# highest address space (VmPeak) stood after the first call. The first call
# is made on a thread started under the limit when $new_thread.
LIMITED = UNDER_A_LIMIT + """
    def outcome(call):
        try:
            result = call()
            data = result.data if result.is_success else None
            return [result.is_success, result.message, None if data is None else len(getattr(data, "details", data))]
        except BaseException as e:  # the poisoned session's failure is one
            return [type(e).__name__, str(e)]

    def on_new_thread(call):
        # Its stack comes out of the limit too, and so does its own malloc
        # arena where threads have their own.
        found = []
        thread = threading.Thread(target=lambda: found.append(call()))
        thread.start()
        thread.join()
        return found[0]

    before = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (before + $limit, resource.RLIM_INFINITY))
    if $new_thread:
        first = on_new_thread(lambda: outcome(lambda: CALL))
    else:
        first = outcome(lambda: CALL)
    grown = status("VmPeak") - before
    then = outcome(lambda: CALL)
    try:
        logout = sdk.logout()
    except BaseException as e:
        logout = [type(e).__name__, str(e)]
    Path("outcome.json").write_text(json.dumps({"first": first, "grown": grown, "then": then, "logout": logout}))
"""

ORDERS_CALL = "sdk.stock.get_order_results(account)"
SETTLEMENT_CALL = 'sdk.accounting.query_settlement(account, "0d")'
# The fewest members an order record may have: many records, few values.
MINIMAL_ORDER = '{"domn":0,"date":"","lino":0,"sess":0,"txse":"","comp":0,"sett":""}'


def orders(records, zeros):
    """An order list reply: `records` order records, then `zeros` zeros."""
    items = ",".join([MINIMAL_ORDER] * records + ["0"] * zeros)
    return REPLY_HEADER + '{"TAStatus":' + json.dumps(ok_status()) + ',"XBFTXORDS":{"XBFTXORDS":[' + items + "]}}"


def run_limited(server, cert, cwd, oprn, call, frame, limit, new_thread=False, pushed=None, env=None):
    """What LIMITED found, with the lines of the program log that tell of
    memory running out, run in `cwd` with `frame` as the first reply to
    `oprn`, the notice `pushed` just before it, and `env` added to its
    environment; or, when its process did not reach its end, its exit code
    and the end of what it wrote to stderr."""
    cwd.mkdir(exist_ok=True)
    if pushed is None:
        server.control.rule(oprn, raw=frame, once=True)
    else:
        server.control.rule(oprn, frames=[{"raw": pushed}, {"raw": frame}], once=True)
    program = LIMITED.replace("CALL", call).replace("$limit", str(limit)).replace("$new_thread", str(new_thread))
    done = run_program(program, server, cert, PTID, PASSWORD, cwd, **(env or {}))
    if done.returncode != 0 or "end of script" not in done.stdout:
        return {"died": done.returncode, "stderr": done.stderr.strip().splitlines()[-2:]}
    return {**json.loads((cwd / "outcome.json").read_text()), "logged": memory_lines(cwd)}


def limited(server, cert, cwd, oprn, call, frame, limit):
    outcome = run_limited(server, cert, cwd, oprn, call, frame, limit)
    assert "died" not in outcome, outcome
    return outcome


def test_a_list_claiming_more_records_than_it_holds_sets_no_room_aside(server, cert, tmp_path):
    # Nearly two million elements that are no records, after as many records
    # as fit the first megabyte read, then after a few more: what the second
    # sets aside is what it reads.
    unreadable = parse_error("invalid type: integer `0`, expected struct OrderResultHidden")
    grown = {}
    for records in (1_984, 1_990):
        outcome = limited(server, cert, tmp_path / str(records), "GetXBFTXOrd", ORDERS_CALL,
                          orders(records, 1_980_000), 600 * MIB)
        assert (outcome["first"], outcome["then"], outcome["logout"]) == ([False, unreadable, None], [True, None, 0],
                                                                          True), records
        grown[records] = outcome["grown"]
    figures = ", ".join(f"{records} records: highest address space +{g / MIB:.0f} MiB" for records, g in grown.items())
    print(figures)
    assert grown[1_990] - grown[1_984] <= 100 * MIB, figures


# 999,000 settlement days in their array form: some 120 MiB as a tree and
# some 290 MiB as records.
SETTLEMENT_DAYS = ('{"_oprn":"RepXBBOPLDR","_requestID":$requestID,"Z":0,"_code":0}'
                   '{"XBBOPACCS":{"ptid":"9809789","comp":6460,"XBBOPACCS":[' + ",".join(['[""]'] * 999_000) + "]}}")


def test_a_reply_whose_reading_runs_out_of_memory_ends_its_call_alone(server, cert, tmp_path):
    # The limit leaves room for the tree, not for the records.
    outcome = limited(server, cert, tmp_path, "RepXBBOPLDR", SETTLEMENT_CALL, SETTLEMENT_DAYS, 300 * MIB)
    assert outcome["first"][0] == "MemoryError" or outcome["first"] == [False, OUT_OF_MEMORY, None], outcome
    assert (outcome["then"][:2], outcome["logout"]) == ([True, None], True), outcome


# A member no reader reads, as large as the values of a message allow: its
# tree is built and freed all the same.
JUNK = '"junk":[' + ",".join(["0"] * 1_800_000) + "]"
ORDER_NOTICE = ('{"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"' + PTID + '"}'
                + json.dumps(order_record(_oxtp=0), separators=(",", ":"))[:-1] + "," + JUNK + "}")
ORDERS_BESIDE_JUNK = (REPLY_HEADER + '{"TAStatus":' + json.dumps(ok_status()) + "," + JUNK
                      + ',"XBFTXORDS":{"XBFTXORDS":[' + ",".join([MINIMAL_ORDER] * 20_000) + "]}}")
# (operation, call, its first reply, a notice pushed just before that reply)
SWEPT = {
    "settlement days": ("RepXBBOPLDR", SETTLEMENT_CALL, SETTLEMENT_DAYS, None),
    "orders beside an unread member": ("GetXBFTXOrd", ORDERS_CALL, ORDERS_BESIDE_JUNK, None),
    "an order notice with an unread member": ("GetXBFTXOrd", ORDERS_CALL, orders(0, 0), ORDER_NOTICE),
}
# Above the process's address space when the limit is set.
SWEEP_MIB = range(40, 321, 56)
READING_ERROR = parse_error("\n").split("\n")


def ended_its_call(first):
    """Whether the first call of LIMITED ended as it may when memory runs out:
    with its result, a reading error or MemoryError."""
    kind, message = first[:2]
    return (kind is True or kind == "MemoryError"
            or kind is False and str(message).startswith(READING_ERROR[0]) and str(message).endswith(READING_ERROR[1]))


def ran_out(outcome):
    """Whether memory ran out in LIMITED's first call, or while its notice
    was read."""
    kind, message = outcome["first"][:2]
    return (kind == "MemoryError" or "memory ran out" in str(message)
            or any("Memory ran out" in line for line in outcome["logged"]))


@pytest.mark.parametrize("new_thread", [False, True], ids=["main thread", "new thread"])
@pytest.mark.parametrize("shape", list(SWEPT))
def test_memory_running_out_while_reading_never_ends_the_process(server, cert, tmp_path, shape, new_thread):
    # Wherever memory runs out, on a thread that has not thrown before (the
    # library's own reading one for the notice): the throw itself may need
    # memory, as may freeing what was read. One malloc arena for every
    # thread: the reading threads' own, reserved before the limit, would
    # hold what they read under the lower limits.
    oprn, call, frame, pushed = SWEPT[shape]
    found = {mib: run_limited(server, cert, tmp_path / str(mib), oprn, call, frame, mib * MIB, new_thread, pushed,
                              one_malloc_arena())
             for mib in SWEEP_MIB}
    wrong = {mib: outcome for mib, outcome in found.items()
             if "died" in outcome or not ended_its_call(outcome["first"])
             or (outcome["then"][:2], outcome["logout"]) != ([True, None], True)}
    assert not wrong, "\n".join(f"+{mib} MiB: {outcome}" for mib, outcome in wrong.items())
    print(f"{shape}, {'new' if new_thread else 'main'} thread: memory ran out at "
          + ", ".join(f"+{mib} MiB" for mib, outcome in found.items() if ran_out(outcome)))
    assert ran_out(found[SWEEP_MIB[0]]), found[SWEEP_MIB[0]]


def test_memory_running_out_while_records_become_python_objects_raises_memory_error(server, cert, tmp_path):
    # Room for the records, not always for their Python objects: `details`
    # then raises MemoryError, whichever allocation failed.
    found = {mib: run_limited(server, cert, tmp_path / str(mib), "RepXBBOPLDR", SETTLEMENT_CALL, SETTLEMENT_DAYS,
                              mib * MIB)
             for mib in range(400, 1101, 140)}
    wrong = {mib: outcome for mib, outcome in found.items()
             if "died" in outcome or not ended_its_call(outcome["first"])
             or (outcome["then"][:2], outcome["logout"]) != ([True, None], True)}
    assert not wrong, "\n".join(f"+{mib} MiB: {outcome}" for mib, outcome in wrong.items())


# A notice of most of the largest message (16 MiB), pushed just before the
# reply to the call: the reading thread holds it whole, then needs as much
# again for the copy it hands over.
HUGE_NOTICE = ('{"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"' + PTID + '"}'
               + json.dumps(order_record(_oxtp=0), separators=(",", ":"))[:-1] + ',"junk":"' + "x" * (12 * MIB) + '"}')
CLOSED = "Unable to make method calls because underlying connection is closed"

# The order list twice under a limit of the address space $limit bytes above
# what the process has mapped, with the disconnect (300) and pong-missed (301)
# events seen by then: after a first call that found the connection closed,
# once the disconnect has come; and what reached on_order (its error, and
# whether it came with a record), once the notice has come when the
# connection goes on.
READER_LIMITED = UNDER_A_LIMIT + """
    def outcome(call):
        try:
            result = call()
            return [result.is_success, result.message]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    events = []
    told = threading.Condition()
    def on_event(code, message):
        with told:
            events.append(code)
            told.notify_all()
    sdk.set_on_event(on_event)
    notices = []
    def on_order(error, order):
        with told:
            notices.append([error, order is not None])
            told.notify_all()
    sdk.set_on_order(on_order)

    before = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (before + $limit, resource.RLIM_INFINITY))
    first = outcome(lambda: sdk.stock.get_order_results(account))
    with told:
        if first == [False, "$closed"]:
            told.wait_for(lambda: "300" in events, 30)
        else:
            told.wait_for(lambda: notices, 30)
    then = outcome(lambda: sdk.stock.get_order_results(account))
    with told:
        ends = [code for code in events if code in ("300", "301")]
        got = list(notices)
    Path("outcome.json").write_text(json.dumps({"first": first, "then": then, "events": ends, "notices": got}))
"""
# The lines of the program log that tell of memory running out or of the
# reader failing, without their time.
MEMORY_LINE = re.compile(r"\[\S+ \S+ \S+ (.*(?:Memory ran out|failure in the reader).*?)\s*")

# The two ways a step may end. The notice is handed over, as the line of the
# message loop, which has no room to read it, shows, and reaches on_order as
# a notice that cannot be read does, with the error and no record; the
# session goes on. Or the connection ends at once, saying why, and is told as
# ended without a missed pong first, as a connection left unread until the
# heartbeat gave up on it would be.
HANDED_OVER = {"first": [True, None], "then": [True, None], "events": [],
               "notices": [["memory ran out while reading the notice", False]],
               "logged": ["ERROR sdk_core::orvik::ws_connector] Memory ran out while reading an incoming message of "
                          f"{len(HUGE_NOTICE)} bytes"]}
ENDED = {"first": [False, CLOSED], "then": [False, "Not Login Error"], "events": ["300"], "notices": [],
         "logged": ["ERROR sdk_core::transport::websocket_connection] Memory ran out while receiving a message of at "
                    f"least {len(HUGE_NOTICE)} bytes, ending the connection"]}
# Above the process's address space when the limit is set: the lowest leaves
# the reading thread no room for the notice, the highest room enough.
READER_SWEEP_MIB = range(4, 45, 8)


def run_reader_limited(server, cert, cwd, limit):
    cwd.mkdir()
    server.control.rule("GetXBFTXOrd", frames=[{"raw": HUGE_NOTICE}, {"raw": orders(0, 0)}], once=True)
    program = READER_LIMITED.replace("$limit", str(limit)).replace("$closed", CLOSED)
    # One malloc arena for every thread: the reading thread's own, reserved
    # before the limit, would hold the notice under any limit.
    done = run_program(program, server, cert, PTID, PASSWORD, cwd, **one_malloc_arena())
    if done.returncode != 0 or "end of script" not in done.stdout:
        return {"died": done.returncode, "stderr": done.stderr.strip().splitlines()[-2:]}
    return {**json.loads((cwd / "outcome.json").read_text()), "logged": memory_lines(cwd)}


def memory_lines(cwd):
    """The lines of the program log written under `cwd` that tell of memory
    running out or of the reader failing, without their time."""
    [program_log] = glob.glob(str(cwd / "log" / "program.log.*"))
    lines = [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(program_log).read_text().split()]
    return [m.group(1) for m in map(MEMORY_LINE.fullmatch, lines) if m]


def test_memory_running_out_on_the_reading_thread_ends_the_connection_at_once(server, cert, tmp_path):
    found = {mib: run_reader_limited(server, cert, tmp_path / str(mib), mib * MIB) for mib in READER_SWEEP_MIB}
    shown = "\n".join(f"+{mib} MiB: {outcome}" for mib, outcome in found.items())
    assert all(outcome in (HANDED_OVER, ENDED) for outcome in found.values()), shown
    assert (found[READER_SWEEP_MIB[0]], found[READER_SWEEP_MIB[-1]]) == (ENDED, HANDED_OVER), shown
