"""Replies near and far beyond what one received message may be: reading one
costs the session a bounded amount of memory, one over the size limit ends
the connection with a line that says so, and the largest real replies still
come back whole."""

import base64
import glob
import json
import os
import re
from pathlib import Path

import pytest

from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import Runner, ok_status, order_record, run_logged_in

PTID = "A123456789"
PASSWORD = "big-reply-secret-1"
MIB = 1024 * 1024
MESSAGE_LIMIT = 16 * MIB  # the transport's limit of a received message
PEAK_BOUND = 512 * MIB
CLOSED = "Unable to make method calls because underlying connection is closed"
REPLY_HEADER = '{"_oprn":"GetXBFTXOrd","_requestID":$requestID,"Z":0,"_code":0}'

pytestmark = pytest.mark.usefixtures("client_env")


def empty_objects(header, size):
    """`header` and a list of empty objects, `size` bytes in all."""
    count = (size - len(header) - 1) // 3
    text = header + "[" + ",".join(["{}"] * count) + "]"
    return text + " " * (size - len(text))


# What the session does, with the peak of its resident memory (VmHWM) before
# and after each reply; in a process of its own, so that the peak is its own.
PEAKS = """
    import json, re, threading
    from pathlib import Path

    def peak():
        return int(re.search(r"VmHWM:\\s+(\\d+) kB", Path("/proc/self/status").read_text()).group(1)) * 1024

    ended = threading.Event()
    sdk.set_on_event(lambda code, text: ended.set() if code == "300" else None)
    peaks = [peak()]
    under = sdk.stock.get_order_results(account)
    peaks.append(peak())
    over = sdk.stock.get_order_results(account)
    peaks.append(peak())
    told = ended.wait(15)
    again = sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
    Path("outcome.json").write_text(json.dumps({
        "peaks": peaks, "told": told, "again": again.is_success,
        "under": [under.is_success, under.message, [r.seq_no for r in under.data or []]],
        "over": [over.is_success, over.message],
    }))
"""


def test_reading_one_message_raises_the_peak_by_less_than_512_mib(server, cert, tmp_path):
    # A message right at the size limit holding as many values as it can: it
    # is read, its tree is refused, and the reply behind it still comes.
    at_limit = empty_objects('{"_oprn":"GetXBFTXOrd","_requestID":"999999","Z":0,"_code":0}', MESSAGE_LIMIT)
    reply = {"TAStatus": ok_status(), "XBFTXORDS": {"XBFTXORDS": [order_record(txse="00000042")]}}
    server.control.rule("GetXBFTXOrd", frames=[{"raw": at_limit}, {"body": reply}], once=True)
    # About 60 MiB of empty objects as the reply to the next call: its tree
    # would take some 1.9 GiB.
    over_limit = empty_objects(REPLY_HEADER, 60 * 1000 * 1000)
    server.control.rule("GetXBFTXOrd", raw=over_limit, once=True)

    run_logged_in(PEAKS, server, cert, PTID, PASSWORD, tmp_path)
    outcome = json.loads((tmp_path / "outcome.json").read_text())

    before, after_under, after_over = outcome["peaks"]
    grown = [f"{(b - a) / MIB:.0f} MiB" for a, b in ((before, after_under), (after_under, after_over))]
    assert after_under - before < PEAK_BOUND and after_over - after_under < PEAK_BOUND, grown
    assert outcome["under"] == [True, None, ["00000042"]]
    # The larger one ends the connection: the call is told, then the session,
    # which logs in again.
    assert (outcome["over"], outcome["told"], outcome["again"]) == ([False, CLOSED], True, True)

    request_id = server.control.frames(oprn="GetXBFTXOrd")[-1]["header"]["_requestID"]
    size = len(over_limit.replace("$requestID", json.dumps(request_id)))
    [program] = glob.glob(str(tmp_path / "log" / "program.log.*"))
    texts = [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(program).read_text().split()]
    refused = [t for t in texts if "Received message of at least" in t]
    assert len(refused) == 1, refused
    assert re.fullmatch(r"\[[^\]]* ERROR sdk_core::transport::websocket_connection\] Received message of at least "
                        rf"{size} bytes is over the limit of {MESSAGE_LIMIT} bytes, ending the connection\s*",
                        refused[0]), refused[0]


def flood(header, unit, size, opening="[", closing="]"):
    """`header`, then `opening`, `unit`s and `closing`: `size` bytes at most."""
    count = (size - len(header) - len(opening) - len(closing)) // (len(unit) + 1)
    return header + opening + ",".join([unit] * count) + closing


def nested(depth):
    return '{"a":' * depth + "{}" + "}" * depth


def header_of(oprn):
    return REPLY_HEADER.replace("GetXBFTXOrd", oprn)


NEAR_LIMIT = MESSAGE_LIMIT - 1000
ORDERS_CALL = "sdk.stock.get_order_results(account)"
REALIZED_CALL = "sdk.accounting.realized_gains_and_loses(account)"
SETTLEMENT_CALL = 'sdk.accounting.query_settlement(account, "0d")'
ORDERS_AT = REPLY_HEADER + '{"XBFTXORDS":{"XBFTXORDS":'
DAYS_AT = header_of("RepXBBOPLDR") + '{"XBBOPACCS":{"ptid":"9809789","comp":6460,"XBBOPACCS":'
# The fewest members an order record may have.
MINIMAL_ORDER = '{"domn":0,"date":"","lino":0,"sess":0,"txse":"","comp":0,"sett":""}'
# Every shape of message within the size limit costs the session at most
# PEAK_BOUND beyond what its result holds, whatever it holds and wherever it
# holds it: (operation, call, frame).
SHAPES = {
    "empty objects": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, "{}", NEAR_LIMIT)),
    "empty arrays": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, "[]", NEAR_LIMIT)),
    "small numbers": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, "0", NEAR_LIMIT)),
    "short texts": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, '"a"', NEAR_LIMIT)),
    "one-letter keys": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, '{"a":{}}', NEAR_LIMIT)),
    "nested objects": ("GetXBFTXOrd", ORDERS_CALL, flood(REPLY_HEADER, nested(200), NEAR_LIMIT)),
    # As many values as a message may hold in its header, and more in its body.
    "header and body": ("GetXBFTXOrd", ORDERS_CALL,
                        flood(REPLY_HEADER[:-1] + ',"x":', nested(200), 11_900_000, closing="]}")
                        + flood("", "{}", 4_000_000)),
    # Where the status block is read, and where a reply's list is taken out.
    "status block": ("GetXBFTXOrd", ORDERS_CALL,
                     flood(REPLY_HEADER + '{"TAStatus":{"x":', nested(200), 11_900_000, closing="]}}")),
    "realized list": ("RepXBBOPLDR", REALIZED_CALL,
                      flood(header_of("RepXBBOPLDR") + '{"XBBOPACCS":{"XBBOPACCS":[{"XBBOPRNSS":{"XBBOPRNSS":',
                            nested(200), 11_900_000, closing="]}}]}}")),
    "46,000 orders": ("GetXBFTXOrd", ORDERS_CALL, REPLY_HEADER + "$orders"),
    # As many records as the values allow, each as small as it may be.
    "minimal orders": ("GetXBFTXOrd", ORDERS_CALL, ORDERS_AT + "[" + ",".join([MINIMAL_ORDER] * 246_000) + "]}}"),
    "settlement days": ("RepXBBOPLDR", SETTLEMENT_CALL, DAYS_AT + "[" + ",".join(['{"date":""}'] * 999_000) + "]}}"),
    # The last day unreadable: all read before it goes for nothing.
    "settlement days, the last unreadable": ("RepXBBOPLDR", SETTLEMENT_CALL,
                                             DAYS_AT + "[" + ",".join(['{"date":""}'] * 998_999) + ",{}]}}"),
    "settlement amounts": ("RepXBBOPLDR", SETTLEMENT_CALL,
                           DAYS_AT + '[{"date":"","XBBOPLDRS":{"XBBOPLDRS":['
                           + ",".join(['{"setd":""}'] * 999_000) + "]}}]}}"),
}
# Messages of characters that every log line escapes, each to six bytes
# (`\u007f`), and of plain letters to compare with: a reply's text that
# nothing reads, a body that is no JSON, and an error's cause, which the
# result holds. Each logged frame is held escaped once, 96 MiB for 16 MiB of
# DEL, beside what a message of letters costs (about 100 MiB); once more
# (about 260 MiB), or its Base64 held whole, and it is over. (operation,
# call, frame)
ESCAPED_BOUND = 224 * MIB
TEXT_AT = REPLY_HEADER + '{"x":"'
ESCAPED_SHAPES = {
    "a JSON text of letters": ("GetXBFTXOrd", ORDERS_CALL, TEXT_AT + "a" * (NEAR_LIMIT - len(TEXT_AT) - 2) + '"}'),
    "a JSON text of DEL": ("GetXBFTXOrd", ORDERS_CALL, TEXT_AT + "\x7f" * (NEAR_LIMIT - len(TEXT_AT) - 2) + '"}'),
    "a JSON text of U+0085": ("GetXBFTXOrd", ORDERS_CALL,
                              TEXT_AT + "\x85" * ((NEAR_LIMIT - len(TEXT_AT) - 2) // 2) + '"}'),
    "a body of NUL that is no JSON": ("GetXBFTXOrd", ORDERS_CALL, REPLY_HEADER + "\0" * (NEAR_LIMIT - len(REPLY_HEADER))),
    "an error cause of DEL": ("GetXBFTXOrd", ORDERS_CALL, REPLY_HEADER + json.dumps(
        {"TAStatus": ok_status(code=8, erro="8", cause="\x7f" * (NEAR_LIMIT - len(REPLY_HEADER) - 200))},
        ensure_ascii=False)),
}
SHAPES.update(ESCAPED_SHAPES)
# Messages just under the limit of values (1.95 million of them, in nested
# one-member objects) and then a text of controls, which the log line
# escapes, of every kind the call does not wait for: a notice of a topic the
# library does not know, a system message, a reply that no call waits for,
# order and fill notices with a member they do not read and a text of DEL,
# a calendar notice, which cannot be read, and a message of no known form.
# Each comes before the reply to the call that is measured. The tree is
# freed before the log line is made: tree and line together (about 440 MiB)
# are over. (header, body)
UNDER_VALUES = "[" + ",".join([nested(200)] * 9_700) + "]"
CONTROLS = "\x7f" * (NEAR_LIMIT - len(UNDER_VALUES) - 600)
VALUES_THEN_CONTROLS = '{"x":' + UNDER_VALUES + ',"y":"' + CONTROLS + '"}'


def with_values_and_controls(record, text_member):
    """`record` with `text_member` a text of controls, then the values."""
    text = json.dumps({**record, text_member: "TEXT"}, separators=(",", ":"))
    return text[:-1].replace('"TEXT"', '"' + CONTROLS + '"') + ',"x":' + UNDER_VALUES + "}"


FILL_NOTICE = {"date": "20260102", "comp": 6460, "sett": "9809789", "comm": "A0001", "symb": "2330", "losh": 2,
               "txtr": 3, "fxse": "F1", "agpr": 66.0, "agsh": 1000, "fxpr": 66.5, "fxtm": "093001"}
PUSHES = {
    "a notice of an unknown topic": ('{"_c":"c","_t":"notice.XBFTXUNK","U":"u"}', VALUES_THEN_CONTROLS),
    "a system message": ('{"_c":"c","_t":"system","Z":0,"_code":0,"_time":"t"}', VALUES_THEN_CONTROLS),
    "a reply that no call waits for": ('{"_oprn":"GetXBFTXOrd","_requestID":"nobody-waits","Z":0,"_code":0}',
                                       VALUES_THEN_CONTROLS),
    "an order notice": ('{"_c":"c","_t":"notice.XBFTXORD","U":"u"}',
                        with_values_and_controls(order_record(_oxtp=0), "clor")),
    "an order-changed notice": ('{"_c":"c","_t":"notice.XBFTXORD","U":"u"}',
                                with_values_and_controls(order_record(_oxtp=20), "clor")),
    "a fill notice": ('{"_c":"c","_t":"notice.XBFTXFIL","U":"u"}', with_values_and_controls(FILL_NOTICE, "comm")),
    "a calendar notice": ('{"_c":"c","_t":"notice.NGCCALND","U":"u"}', VALUES_THEN_CONTROLS),
    "a message of no known form": ('{"_intf":"i"}', VALUES_THEN_CONTROLS),
}
PUSHES = {f"{kind}, near the limit of values, then controls": message for kind, message in PUSHES.items()}
PUSHED_BOUND = 384 * MIB
# How many records the shapes that are read give back (the amounts make one
# day); every other shape is refused.
READ_WHOLE = {"46,000 orders": 46_000, "minimal orders": 246_000, "settlement days": 999_000,
              "settlement amounts": 1}
PEAK = """
    import ctypes, gc, json, re
    from pathlib import Path

    def status(name):
        return int(re.search(name + r":\\s+(\\d+) kB", Path("/proc/self/status").read_text()).group(1)) * 1024

    def settled():
        # What the process holds once what it freed is handed back.
        gc.collect()
        ctypes.CDLL(None).malloc_trim(0)
        return status("VmRSS")

    before = settled()
    Path("/proc/self/clear_refs").write_text("5")  # the peak starts here
    result = CALL
    grown = status("VmHWM") - before
    held = settled()
    message = result.message
    data = result.data if result.is_success else None
    count = None if data is None else len(data.details if hasattr(data, "details") else data)
    del result, data
    held -= settled()
    Path("outcome.json").write_text(json.dumps({"grown": grown, "held": held, "message": message, "count": count}))
"""


@pytest.mark.parametrize("shape", list(SHAPES) + list(PUSHES))
def test_no_message_raises_the_peak_beyond_its_bound_and_its_result(server, cert, tmp_path, shape):
    if shape in PUSHES:
        header, body = PUSHES[shape]
        oprn, call, frame = "GetXBFTXOrd", ORDERS_CALL, header + body
        assert len(frame) < MESSAGE_LIMIT
        no_orders = {"TAStatus": ok_status(), "XBFTXORDS": {"XBFTXORDS": []}}
        server.control.rule(oprn, frames=[{"raw": frame}, {"body": no_orders}], once=True)
    else:
        oprn, call, frame = SHAPES[shape]
        frame = frame.replace("$orders", json.dumps(numbered_orders(46_000), separators=(",", ":")))
        assert len(frame) < MESSAGE_LIMIT
        server.control.rule(oprn, raw=frame, once=True)
    run_logged_in(PEAK.replace("CALL", call), server, cert, PTID, PASSWORD, tmp_path)
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    grown, held = outcome["grown"], outcome["held"]
    figures = (f"frame {len(frame) / MIB:.1f} MiB, peak +{grown / MIB:.0f} MiB, result {held / MIB:.0f} MiB, "
               f"beyond {(grown - held) / MIB:.0f} MiB", (outcome["message"] or "")[:200])
    # AddressSanitizer's allocator pads and holds back what is freed: there the
    # frame is still read, but the peak says nothing of the library's.
    if "libclang_rt.asan" not in os.environ.get("LD_PRELOAD", ""):
        bound = ESCAPED_BOUND if shape in ESCAPED_SHAPES else PUSHED_BOUND if shape in PUSHES else PEAK_BOUND
        assert grown - held <= bound, figures
    assert outcome["count"] == READ_WHOLE.get(shape, 0 if shape in PUSHES else None), figures


# The replies of a busy account's history at the message limit, of each kind
# of record: (operation, call, body, record count, what each record shows).
FILL = {"date": "20260102", "comp": 6460, "sett": "9809789", "comm": "Z0001", "symb": "2317", "losh": 2, "txtr": 0,
        "txse": "00000001", "clor": None, "fxse": "F1", "agpr": 99.5, "agsh": 1000, "fxpr": 99.5, "fxtm": "093005367"}
REALIZED = {"date": "20260102", "comp": 6460, "sett": "9809789", "symb": "2330", "losh": 2, "opsh": 1000,
            "oppr": 590.5, "astr": 0, "XBBOPAST": [{"jodo10060": 1200, "joco10060": 0}]}


def numbered_orders(count):
    # The members a server may leave out are left out: about 15.3 MiB for 46,000.
    plain = {k: v for k, v in order_record(clor=None).items() if k not in ("txun", "ttec", "txec")}
    return {"TAStatus": ok_status(), "XBFTXORDS": {"XBFTXORDS": [{**plain, "txse": f"{n:08d}"} for n in range(count)]}}


def numbered_fills(count):
    return {"TAStatus": ok_status(), "XBFTXFILS": {"XBFTXFILS": [{**FILL, "fxse": f"{n:08d}"} for n in range(count)]}}



def numbered_realized(count):
    lines = [{**REALIZED, "opsh": n + 1} for n in range(count)]
    return {"TAStatus": ok_status(),
            "XBBOPACCS": {"ptid": "9809789", "comp": 6460, "XBBOPACCS": [{"XBBOPRNSS": {"XBBOPRNSS": lines}}]}}


NUMBERS = [f"{n:08d}" for n in range(105_000)]


@pytest.mark.parametrize(
    "oprn,call,body,shown,expected",
    [
        pytest.param("GetXBFTXOrd", lambda sdk, a: sdk.stock.get_order_results(a), numbered_orders(46_000),
                     lambda r: r.seq_no, NUMBERS[:46_000], id="46,000 orders"),
        pytest.param("GetXBFTXFIL", lambda sdk, a: sdk.stock.filled_history(a), numbered_fills(84_000),
                     lambda r: r.filled_no, NUMBERS[:84_000], id="84,000 fills"),
        pytest.param("RepXBBOPLDR", lambda sdk, a: sdk.accounting.realized_gains_and_loses(a),
                     numbered_realized(105_000), lambda r: r.filled_qty, list(range(1, 105_001)),
                     id="105,000 realized lines"),
    ],
)
def test_replies_of_records_up_to_the_message_limit_come_back_whole(server, sdk, account, oprn, call, body, shown,
                                                                    expected):
    size = len(json.dumps(body, separators=(",", ":")))
    assert 15 * MIB < size < MESSAGE_LIMIT - 1000, size
    server.control.rule(oprn, body, once=True)

    # A call whose reply cannot be read would wait for good: it runs aside.
    runner = Runner(lambda: call(sdk, account))
    runner.start()
    result = runner.outcome(timeout=60)
    assert (result.is_success, result.message) == (True, None)
    assert [shown(r) for r in result.data] == expected


ORDERS = 13_000  # the largest real reply: about 4.5 MiB


def test_a_reply_of_thirteen_thousand_orders_comes_back_whole(server, sdk, account):
    order = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                  "580.5", "largest")
    assert sdk.stock.place_order(account, order).is_success
    [booked] = server.control.orders()
    records = [{**booked["record"], "txse": f"{n:08d}", "comm": f"A{n:07d}"} for n in range(1, ORDERS + 1)]
    reply = {"TAStatus": ok_status(), "XBFTXORDS": {"XBFTXORDS": records}}
    assert len(json.dumps(reply, separators=(",", ":"))) > 4 * MIB
    server.control.rule("GetXBFTXOrd", reply, once=True)

    # A call whose reply cannot be read would wait for good: it runs aside.
    call = Runner(lambda: sdk.stock.get_order_results(account))
    call.start()
    result = call.outcome(timeout=60)
    assert (result.is_success, result.message) == (True, None)
    assert [r.seq_no for r in result.data] == [r["txse"] for r in records]
    assert {(r.stock_no, r.price, r.user_def) for r in result.data} == {("2330", 580.5, "largest")}
