"""Under a limit on the process's address space (ulimit -v, strict overcommit):
a list that claims more records than it holds sets no room aside for them,
and a reply whose reading runs out of memory ends its own call only, the
session going on."""

import json
import os

import pytest

from helpers import ok_status, parse_error, run_logged_in

PTID = "A123456789"
PASSWORD = "memory-limit-secret-1"
MIB = 1024 * 1024
REPLY_HEADER = '{"_oprn":"GetXBFTXOrd","_requestID":$requestID,"Z":0,"_code":0}'
OUT_OF_MEMORY = parse_error("memory ran out while reading the reply")

pytestmark = [
    pytest.mark.usefixtures("client_env"),
    # Its runtime sets aside terabytes of address space of its own.
    pytest.mark.skipif("libclang_rt.asan" in os.environ.get("LD_PRELOAD", ""),
                       reason="AddressSanitizer's shadow memory takes the address space"),
]

# The call twice, then a logout, under a limit of the address space $limit
# bytes above what the process has mapped; with how far above that the
# highest address space (VmPeak) stood after the first call.
LIMITED = """
    import json, re, resource
    from pathlib import Path

    def status(name):
        return int(re.search(name + r":\\s+(\\d+) kB", Path("/proc/self/status").read_text()).group(1)) * 1024

    def outcome(call):
        try:
            result = call()
        except BaseException as e:  # the poisoned session's failure is one
            return [type(e).__name__, str(e)]
        data = result.data if result.is_success else None
        return [result.is_success, result.message, None if data is None else len(getattr(data, "details", data))]

    before = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (before + $limit, resource.RLIM_INFINITY))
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


def limited(server, cert, cwd, oprn, call, frame, limit):
    """What LIMITED found, run in `cwd` with `frame` as the first reply to `oprn`."""
    cwd.mkdir(exist_ok=True)
    server.control.rule(oprn, raw=frame, once=True)
    program = LIMITED.replace("CALL", call).replace("$limit", str(limit))
    run_logged_in(program, server, cert, PTID, PASSWORD, cwd)
    return json.loads((cwd / "outcome.json").read_text())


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


def test_a_reply_whose_reading_runs_out_of_memory_ends_its_call_alone(server, cert, tmp_path):
    # 999,000 settlement days in their array form: some 120 MiB as a tree,
    # which the limit leaves room for, and some 290 MiB as records, which it
    # does not.
    frame = ('{"_oprn":"RepXBBOPLDR","_requestID":$requestID,"Z":0,"_code":0}'
             '{"XBBOPACCS":{"ptid":"9809789","comp":6460,"XBBOPACCS":[' + ",".join(['[""]'] * 999_000) + "]}}")
    outcome = limited(server, cert, tmp_path, "RepXBBOPLDR", SETTLEMENT_CALL, frame, 300 * MIB)
    assert outcome["first"][0] == "MemoryError" or outcome["first"] == [False, OUT_OF_MEMORY, None], outcome
    assert (outcome["then"][:2], outcome["logout"]) == ([True, None], True), outcome
