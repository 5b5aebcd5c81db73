"""Queries through `Stock` and `Accounting` against the test trading server:
what each one sends, what it makes of each shape of reply, the refusal
before login, and that other threads and callbacks go on while a query
waits for its reply."""

import base64
import glob
import inspect
import re
import threading
from pathlib import Path

import pytest

from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import Runner, check_list_reply, expect_failure, order_record, parse_error, run_logged_in, today_texts

PTID = "A123456789"
PASSWORD = "query-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
NO_DATA = "查無資料"
NO_ENTRY = "無資料"
CLOSED = "Unable to make method calls because underlying connection is closed"


RECORD = order_record(txse="X0000001", symb="2317", losh=2, txsh=3000)
FILL = {
    "date": "20260102", "comp": 6460, "sett": "9809789", "comm": "Z0001", "symb": "2317", "losh": 2, "txtr": 0,
    "fxse": "F1", "agpr": 99.5, "agsh": 1000, "fxpr": 99.5, "fxtm": "093005367",
}
# The worked example: buy 300 (fee 12, settles 312), sell 200 (fee 8, tax 2, settles 190).
AMOUNTS = {"setd": "20260106", "cror1": 300, "crtx10": 12, "cror1000": 312, "crtx20": 0, "dbor1": 200,
           "crmx10": 8, "dbor1000": 190, "crmx20": 2, "curr": "NTD"}
DAY_TRADE = {"ggno": 1, "symb": "2330", "ggdd": "20260102", "ggso": 500, "ggsr": 400, "ggif": 0, "gglx": 7}
MARGIN = {"ggno": 3, "symb": "2330", "ggdd": "20260102", "ggso": 1000, "ggsr": None, "gglo": 2000, "gglx": 60,
          "ggif": 9}
I64_MAX = 2**63 - 1


def orders_body(records):
    return {"XBFTXORDS": {"XBFTXORDS": records}}


def fills_body(fills):
    return {"XBFTXFILS": {"XBFTXFILS": fills}}


def settlement_body(days, **block):
    return {"XBBOPACCS": {"ptid": "9809789", "comp": 6460, "XBBOPACCS": days, **block}}


def day(amounts=None, **extra):
    d = {"date": "20260102", **extra}
    if amounts is not None:
        d["XBBOPLDRS"] = {"XBBOPLDRS": amounts}
    return d


def gauges_body(entries):
    return {"XBIFSINSS": {"XBIFSINSS": [{"symb": "2330", "XPIGAUGES": {"XPIGAUGES": entries}}]}}


pytestmark = pytest.mark.usefixtures("client_env")


# The queries, each with its oprn, interface and a call with typical arguments.
QUERIES = {
    "get_order_results": ("GetXBFTXOrd", lambda sdk, a: sdk.stock.get_order_results(a)),
    "order_history": ("GetXBFTXOrd", lambda sdk, a: sdk.stock.order_history(a, "20260101")),
    "filled_history": ("GetXBFTXFIL", lambda sdk, a: sdk.stock.filled_history(a)),
    "query_settlement": ("RepXBBOPLDR", lambda sdk, a: sdk.accounting.query_settlement(a, "0d")),
    "margin_quota": ("RepXBIFSINS", lambda sdk, a: sdk.stock.margin_quota(a, "2330")),
    "daytrade_and_stock_info": ("RepXBIFSINS", lambda sdk, a: sdk.stock.daytrade_and_stock_info(a, "2330")),
}
INTF = {"GetXBFTXOrd": "ICPXBF", "GetXBFTXFIL": "ICPXBF", "RepXBBOPLDR": "ICPXBB", "RepXBIFSINS": "ICPXBI"}
COMMON = {"_json": 1, "clerk": "36860", "comp": "6460", "domn": "1", "sbdm": "0", "sett": "9809789"}
TODAY = "<today>"


# ---- what each query sends ---------------------------------------------------------


@pytest.mark.parametrize(
    "call,oprn,payload",
    [
        (lambda s, a: s.stock.get_order_results(a), "GetXBFTXOrd", {"date": TODAY, "_zero": 0}),
        (lambda s, a: s.stock.order_history(a, "20240301"), "GetXBFTXOrd",
         {"date": "20240301", "_verb": 1, "_zero": 0}),
        (lambda s, a: s.stock.order_history(a, "20240301", "20240308"), "GetXBFTXOrd",
         {"date": "20240301", "date1": "20240308", "_verb": 1, "_zero": 0}),
        # Dates go out as given: no check of form or order.
        (lambda s, a: s.stock.order_history(account=a, end_date="20240301", start_date="2024-03-08"), "GetXBFTXOrd",
         {"date": "2024-03-08", "date1": "20240301", "_verb": 1, "_zero": 0}),
        (lambda s, a: s.stock.filled_history(a), "GetXBFTXFIL", {"date": TODAY, "_zero": 0}),
        (lambda s, a: s.stock.filled_history(a, None, "20240308"), "GetXBFTXFIL",
         {"date": TODAY, "date1": "20240308", "_zero": 0}),
        (lambda s, a: s.stock.filled_history(a, "20240301"), "GetXBFTXFIL", {"date": "20240301", "_zero": 0}),
        (lambda s, a: s.accounting.query_settlement(a, "3d"), "RepXBBOPLDR",
         {"_oxtp": "300", "asac": "0", "peri": "5"}),
        (lambda s, a: s.accounting.query_settlement(a, "0d"), "RepXBBOPLDR",
         {"_oxtp": "300", "asac": "0", "peri": "0"}),
        (lambda s, a: s.accounting.query_settlement(a, "3D"), "RepXBBOPLDR",
         {"_oxtp": "300", "asac": "0", "peri": "0"}),
        (lambda s, a: s.accounting.query_settlement(account=a, range=""), "RepXBBOPLDR",
         {"_oxtp": "300", "asac": "0", "peri": "0"}),
        (lambda s, a: s.stock.margin_quota(a, "2330"), "RepXBIFSINS",
         {"lino": "0", "symb": "2330", "mark": "TAIEX", "_mref": "2"}),
        (lambda s, a: s.stock.daytrade_and_stock_info(a, symbol="0000"), "RepXBIFSINS",
         {"lino": "0", "symb": "0000", "mark": "TAIEX", "_mref": "2"}),
    ],
)
def test_request_bodies(server, sdk, account, call, oprn, payload):
    result = call(sdk, account)
    assert result.is_success is True, result.message
    [frame] = server.control.frames(oprn=oprn)
    assert frame["header"]["_intf"] == INTF[oprn]
    body = frame["body"]
    if payload.get("date") == TODAY:
        assert body["date"] in today_texts()
        payload = {**payload, "date": body["date"]}
    assert body == {**COMMON, **payload}
    # Keys go out in byte order.
    assert list(body) == sorted(body)


# ---- what each query makes of its reply -----------------------------------------------


def order_of(o):
    return (o.seq_no, o.stock_no, o.buy_sell, o.quantity)


ORDER_CASES = [
    (orders_body([RECORD, order_record(txse="X2", symb="2317", losh=2, txsh=1000)]),
     [("X0000001", "2317", BSAction.Sell, 3000), ("X2", "2317", BSAction.Sell, 1000)]),
    (orders_body([]), []),
    ({}, NO_DATA),
    ({"XBFTXORDS": {}}, NO_DATA),
    (orders_body([RECORD, {k: v for k, v in RECORD.items() if k != "sett"}]), parse_error("missing field `sett`")),
    (orders_body([None]), parse_error("invalid type: null, expected struct OrderResultHidden")),
    (orders_body({"0": RECORD}), parse_error("invalid type: map, expected a sequence")),
]


@pytest.mark.parametrize("method", ["get_order_results", "order_history"])
@pytest.mark.parametrize("reply,expected", ORDER_CASES)
def test_order_list_replies(server, sdk, account, method, reply, expected):
    server.control.rule("GetXBFTXOrd", reply, once=True)
    result = QUERIES[method][1](sdk, account)
    check_list_reply(result, expected, order_of)


@pytest.mark.parametrize(
    "reply,expected",
    [
        (fills_body([FILL, {**FILL, "fxse": "F2", "txse": "X1", "clor": "tag"}]),
         [("F1", None, None, 1000, 99.5), ("F2", "X1", "tag", 1000, 99.5)]),
        (fills_body([]), []),
        # A body that is no fill reply at all holds no fills.
        ("not a fill reply", []),
        ({}, NO_DATA),
        ({"XBFTXFILS": None}, NO_DATA),
        ({"XBFTXFILS": {}}, NO_DATA),
        (fills_body([FILL, {k: v for k, v in FILL.items() if k != "fxtm"}]), parse_error("missing field `fxtm`")),
        (fills_body([None]), parse_error("invalid type: null, expected struct FilledData")),
        (fills_body([{**FILL, "agsh": 10.0}]), parse_error("invalid type: floating point `10`, expected i32")),
        (fills_body("F1"), parse_error('invalid type: string "F1", expected a sequence')),
    ],
)
def test_fill_list_replies(server, sdk, account, reply, expected):
    server.control.rule("GetXBFTXFIL", reply, once=True)
    result = sdk.stock.filled_history(account)
    if isinstance(expected, str):
        assert (result.is_success, result.data, result.message) == (False, None, expected)
    else:
        assert result.is_success is True
        assert [(f.filled_no, f.seq_no, f.user_def, f.filled_qty, f.filled_price) for f in result.data] == expected


def amounts_of(s):
    return (s.date, s.settlement_date, s.buy_value, s.buy_fee, s.buy_settlement, s.buy_tax, s.sell_value, s.sell_fee,
            s.sell_settlement, s.sell_tax, s.total_bs_value, s.total_fee, s.total_tax, s.total_settlement_amount,
            s.currency)


EXAMPLE = ("20260102", "20260106", 300, 12, -312, 0, 200, 8, 190, 2, 500, 20, 2, -122, "NTD")
ONLY_DATE = ("20260102",) + (None,) * 14
ONLY_SETD = ("20260102", "20260106") + (None,) * 8 + (0, 0, 0, 0) + (None,)


@pytest.mark.parametrize(
    "reply,expected",
    [
        (settlement_body([day([AMOUNTS, {"setd": "x", "cror1": 1}])]), [EXAMPLE]),
        (settlement_body([day([{"setd": "20260106"}]), day()]), [ONLY_SETD, ONLY_DATE]),
        (settlement_body([]), []),
        ({}, NO_DATA),
        ({"XBBOPACCS": None}, NO_DATA),
        ({"XBBOPACCS": {"ptid": "9809789", "XBBOPACCS": []}}, NO_DATA),
        ({"XBBOPACCS": {"comp": 6460, "XBBOPACCS": []}}, NO_DATA),
        ({"XBBOPACCS": {"ptid": "9809789", "comp": 6460}}, NO_DATA),
        # No amount list, a null or an empty one: the day shows its date only.
        (settlement_body([day(XBBOPLDRS={})]), [ONLY_DATE]),
        (settlement_body([day(XBBOPLDRS={"XBBOPLDRS": None})]), [ONLY_DATE]),
        (settlement_body([day([]), day([AMOUNTS])]), [ONLY_DATE, EXAMPLE]),
        # The holder of the list must be there, with its one element.
        (settlement_body([day(XBBOPLDRS=None)]), parse_error("invalid type: null, expected struct Wrapper")),
        (settlement_body([day(XBBOPLDRS=[])]), parse_error("invalid length 0, expected struct Wrapper with 1 element")),
        (settlement_body([day(XBBOPLDRS="none")]), parse_error('invalid type: string "none", expected struct Wrapper')),
        (settlement_body([day([{"cror1": 1}])]), parse_error("missing field `setd`")),
        (settlement_body([day([AMOUNTS]), {"XBBOPLDRS": {"XBBOPLDRS": [AMOUNTS]}}]), parse_error("missing field `date`")),
        (settlement_body([day([{**AMOUNTS, "cror1": 1.5}])]), parse_error("invalid type: floating point `1.5`, expected i64")),
        (settlement_body([], comp="6460"), parse_error('invalid type: string "6460", expected i64')),
        (settlement_body([], ptid=9809789), parse_error("invalid type: integer `9809789`, expected a string")),
        (settlement_body({}), parse_error("invalid type: map, expected a sequence")),
        (settlement_body([day([{**AMOUNTS, "cror1": I64_MAX, "dbor1": 1}])]),
         parse_error("settlement amounts of 20260102 out of the 64-bit range: cror1 + dbor1")),
        (settlement_body([day([{**AMOUNTS, "cror1000": -(2**63)}])]),
         parse_error("settlement amounts of 20260102 out of the 64-bit range: -cror1000")),
        # The envelope itself unreadable: the reader's words alone.
        ("no settlement", 'invalid type: string "no settlement", expected struct SettlementResponse'),
    ],
)
def test_settlement_replies(server, sdk, account, reply, expected):
    server.control.rule("RepXBBOPLDR", reply, once=True)
    result = sdk.accounting.query_settlement(account, "0d")
    if isinstance(expected, str):
        assert (result.is_success, result.data, result.message) == (False, None, expected)
        return
    assert result.is_success is True, result.message
    data = result.data
    assert (type(data.account).__name__, data.account.branch_no, data.account.account) == ("Account", "6460", "9809789")
    assert [amounts_of(s) for s in data.details] == expected


SETTLEMENT_FIELDS = ("date", "settlement_date", "buy_value", "buy_fee", "buy_settlement", "buy_tax", "sell_value",
                     "sell_fee", "sell_settlement", "sell_tax", "total_bs_value", "total_fee", "total_tax",
                     "total_settlement_amount", "currency")


def settlement_text(values):
    shown = ('"%s"' % v if isinstance(v, str) else "None" if v is None else str(v) for v in values)
    lines = "".join(f"            {name}: {v},\n" for name, v in zip(SETTLEMENT_FIELDS, shown))
    return f"        Settlement {{\n{lines}        }},\n"


@pytest.mark.parametrize(
    "days,details",
    [
        ([day([AMOUNTS]), day()], "[\n" + settlement_text(EXAMPLE) + settlement_text(ONLY_DATE) + "    ]"),
        ([], "[]"),
    ],
    ids=["days", "no-days"],
)
def test_settlement_text_and_copies(server, sdk, account, days, details):
    server.control.rule("RepXBBOPLDR", settlement_body(days), once=True)
    data = sdk.accounting.query_settlement(account, "0d").data
    # The account prints under its own heading; the days under "Settlement".
    assert repr(data) == str(data) == (
        'SettlementData {\n    account: AccountRes {\n        branch_no: "6460",\n        account: "9809789",\n'
        f"    }},\n    details: {details},\n}}"
    )
    # Every read is a new list of new objects: deleting from one changes no other.
    first, second = data.details, data.details
    assert first is not second and all(a is not b for a, b in zip(first, second))
    if first:
        del first[0]
    assert [amounts_of(s) for s in second] == [amounts_of(s) for s in data.details] == [EXAMPLE, ONLY_DATE][:len(days)]


@pytest.mark.parametrize(
    "entries,margin,day_trade",
    [
        ([DAY_TRADE, MARGIN], ("2330", "20260102", 1000, None, 2000, None, 60, None), ("2330", "20260102", 500, 400,
                                                                                      None, None, 0)),
        ([{"ggno": 3, "ggdd": "d"}, {"ggno": 3, "ggdd": "e"}, {"ggno": 7, "ggdd": "f", "symb": None}],
         (None, "d") + (None,) * 6, (None, "f") + (None,) * 5),
        ([MARGIN], ("2330", "20260102", 1000, None, 2000, None, 60, None), NO_ENTRY),
        ([], NO_ENTRY, NO_ENTRY),
        (None, NO_DATA, NO_DATA),
        # Every entry of the kind is read, also after the first good one.
        ([MARGIN, {"ggno": 3, "symb": "2330"}, DAY_TRADE], "missing field `ggdd`", ("2330", "20260102", 500, 400,
                                                                                   None, None, 0)),
        ([DAY_TRADE, {"ggno": 1, "ggdd": "d", "ggif": 2**31}, MARGIN], ("2330", "20260102", 1000, None, 2000, None,
                                                                        60, None),
         "invalid value: integer `2147483648`, expected i32"),
        ([DAY_TRADE, {"ggdd": "d"}], "missing field `ggno`", "missing field `ggno`"),
        ([{"ggno": "3", "ggdd": "d"}], 'invalid type: string "3", expected i64', 'invalid type: string "3", expected i64'),
        ([None], "invalid type: null, expected a quota entry with `ggno`",
         "invalid type: null, expected a quota entry with `ggno`"),
    ],
)
def test_quota_replies(server, sdk, account, entries, margin, day_trade):
    reply = {} if entries is None else gauges_body(entries)
    server.control.rule("RepXBIFSINS", reply)
    got = sdk.stock.margin_quota(account, "2330")
    if isinstance(margin, str):
        assert (got.is_success, got.data, got.message) == (False, None, margin)
    else:
        q = got.data
        assert type(q).__name__ == "MarginShortQuota"
        assert (q.stock_no, q.date, q.shortsell_orig_quota, q.shortsell_tradable_quota, q.margin_orig_quota,
                q.margin_tradable_quota, q.margin_ratio, q.short_ratio) == margin
    got = sdk.stock.daytrade_and_stock_info(account, "2330")
    if isinstance(day_trade, str):
        assert (got.is_success, got.data, got.message) == (False, None, day_trade)
    else:
        q = got.data
        assert type(q).__name__ == "DayTradeStockInfo"
        assert (q.stock_no, q.date, q.daytrade_orig_quota, q.daytrade_tradable_quota, q.precollect_single,
                q.precollect_accumulate, q.status) == day_trade


@pytest.mark.parametrize(
    "entries,margin,day_trade",
    [
        ([DAY_TRADE, MARGIN],
         'MarginShortQuota {\n    stock_no: "2330",\n    date: "20260102",\n    shortsell_orig_quota: 1000,\n'
         "    shortsell_tradable_quota: None,\n    margin_orig_quota: 2000,\n    margin_tradable_quota: None,\n"
         "    margin_ratio: 60,\n    short_ratio: None,\n}",
         'DayTradeStockInfo {\n    stock_no: "2330",\n    date: "20260102",\n    daytrade_orig_quota: 500,\n'
         "    daytrade_tradable_quota: 400,\n    precollect_single: None,\n    precollect_accumulate: None,\n"
         "    status: 0,\n}"),
        # An entry without "symb": the stock shows as None.
        ([{"ggno": 3, "ggdd": "d", "ggsx": -1}, {"ggno": 2, "ggdd": "e", "gglr": 0}],
         'MarginShortQuota {\n    stock_no: None,\n    date: "d",\n    shortsell_orig_quota: None,\n'
         "    shortsell_tradable_quota: None,\n    margin_orig_quota: None,\n    margin_tradable_quota: None,\n"
         "    margin_ratio: None,\n    short_ratio: -1,\n}",
         'DayTradeStockInfo {\n    stock_no: None,\n    date: "e",\n    daytrade_orig_quota: None,\n'
         "    daytrade_tradable_quota: None,\n    precollect_single: None,\n    precollect_accumulate: 0,\n"
         "    status: None,\n}"),
    ],
    ids=["full", "sparse"],
)
def test_quota_text_forms(server, sdk, account, entries, margin, day_trade):
    server.control.rule("RepXBIFSINS", gauges_body(entries))
    for got, text in ((sdk.stock.margin_quota(account, "2330").data, margin),
                      (sdk.stock.daytrade_and_stock_info(account, "2330").data, day_trade)):
        assert repr(got) == str(got) == text


# ---- answers the server derives from its book ----------------------------------------


def test_queries_report_the_booked_orders_and_fills(server, sdk, account):
    stock = sdk.stock
    server.control.set(auto_fill=True)
    buy = Order(BSAction.Buy, "2330", 2000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                price="10.5")
    assert stock.place_order(account, buy).is_success
    server.control.set(auto_fill=False)
    margin = Order(BSAction.Buy, "2330", 3000, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                   OrderType.Margin, price="10")
    assert stock.place_order(account, margin).is_success

    today = stock.get_order_results(account).data
    assert [(o.seq_no, o.status, o.filled_qty) for o in today] == [("00000001", 50, 2000), ("00000002", 10, 0)]
    history = stock.order_history(account, today[0].date).data
    assert [o.seq_no for o in history] == ["00000001", "00000002"]
    assert stock.order_history(account, "19990101", "19991231").data == []

    [fill] = stock.filled_history(account, today[0].date).data
    assert (fill.seq_no, fill.filled_no, fill.filled_qty, fill.filled_price) == ("00000001", "00000001", 2000, 10.5)

    [settled] = sdk.accounting.query_settlement(account, "0d").data.details
    assert (settled.buy_value, settled.buy_fee, settled.buy_settlement, settled.total_settlement_amount) == (
        21000, 29, -21029, -21029)
    assert len(sdk.accounting.query_settlement(account, "3d").data.details) == 3

    quota = stock.margin_quota(account, "2330").data
    assert quota.margin_orig_quota - quota.margin_tradable_quota == 3000


# ---- before login, and the arguments --------------------------------------------------


@pytest.mark.parametrize("query", list(QUERIES))
def test_query_after_logout_is_refused_and_sends_nothing(server, sdk, stale_account, query):
    oprn, call = QUERIES[query]
    result = call(sdk, stale_account)
    assert (result.is_success, result.data, result.message) == (False, None, "Not Login Error")
    assert server.control.frames(oprn=oprn) == []


def test_arguments(sdk, account):
    stock, accounting = sdk.stock, sdk.accounting
    with pytest.raises(TypeError, match="'account'"):
        stock.get_order_results()
    with pytest.raises(TypeError, match=r"^argument 'account': 'NoneType' object cannot be converted to 'Account'$"):
        stock.get_order_results(None)
    with pytest.raises(TypeError, match="^argument 'start_date': "):
        stock.order_history(account, None)
    with pytest.raises(TypeError, match="stock_no"):
        stock.margin_quota(account, stock_no="2330")
    with pytest.raises(TypeError, match="'range'"):
        accounting.query_settlement(account)
    with pytest.raises(TypeError, match="^argument 'range': "):
        accounting.query_settlement(account, 3)
    # The account of a settlement is another class, also shown as "Account".
    settlement_account = accounting.query_settlement(account, "0d").data.account
    with pytest.raises(TypeError, match=r"^argument 'account': 'Account' object cannot be converted to 'Account'$"):
        stock.get_order_results(settlement_account)


@pytest.mark.parametrize(
    "owner,method,signature,summary",
    [
        ("stock", "get_order_results", "(account)", "Get today\u2019s all orders; active, canceled, or filled."),
        ("stock", "order_history", "(account, start_date, end_date=None)", "Retrieve order in the record"),
        ("stock", "filled_history", "(account, start_date=None, end_date=None)", "Retrieve filled data in the record"),
        ("stock", "margin_quota", "(account, symbol)", "Check available margin quota"),
        ("stock", "daytrade_and_stock_info", "(account, symbol)",
         "Check available day trade quota and pre-collected information"),
        ("accounting", "query_settlement", "(account, range)", "Check account\u2019s settlement amount"),
    ],
)
def test_method_signatures_and_summaries(sdk, owner, method, signature, summary):
    bound = getattr(getattr(sdk, owner), method)
    assert str(inspect.signature(bound)) == signature
    assert bound.__doc__.splitlines()[0] == summary


# ---- waiting for a reply ------------------------------------------------------------


def test_a_query_waits_without_holding_up_other_threads_or_callbacks(server, sdk, account):
    """The server holds the reply back; the test thread answers it itself,
    which it can only do while the query waits."""
    late = orders_body([order_record(txse="LATE")])
    server.control.rule("GetXBFTXOrd", late, delay=WAIT, once=True)
    notices = []
    noticed = threading.Event()
    sdk.set_on_order(lambda error, order: (notices.append(order.seq_no), noticed.set()))

    done = {}
    query = threading.Thread(target=lambda: done.setdefault("result", sdk.stock.get_order_results(account)),
                             daemon=True)
    query.start()
    [frame] = server.control.wait_frames(1, timeout=WAIT, oprn="GetXBFTXOrd")
    assert not done, "the query returned before its reply"
    # A pushed notice reaches its callback meanwhile.
    server.control.push_order(record=RECORD)
    assert noticed.wait(WAIT) and notices == ["X0000001"]
    # And this thread answers in place of the server.
    header = {"_oprn": "GetXBFTXOrd", "_requestID": frame["header"]["_requestID"], "Z": 0, "_code": 0}
    server.control.send_json(header, orders_body([order_record(txse="EARLY")]))
    query.join(WAIT)
    assert not query.is_alive()
    assert [o.seq_no for o in done["result"].data] == ["EARLY"]


def test_logout_from_another_thread_ends_the_waiting_calls(server, sdk, account, cert):
    """Neither the query nor the order is answered; meanwhile another query
    goes on, and a logout from another thread ends both at once."""
    order = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                  "580")
    waiting = []
    for oprn, call in (("GetXBFTXOrd", lambda: sdk.stock.get_order_results(account)),
                       ("SetXBFTXOrd", lambda: sdk.stock.place_order(account, order))):
        server.control.rule(oprn, none=True, once=True)
        waiting.append(Runner(call))
        waiting[-1].start()
        server.control.wait_frames(1, oprn=oprn, timeout=WAIT)
    other = Runner(lambda: sdk.accounting.bank_remain(account))
    other.start()
    assert other.outcome().is_success
    logout = Runner(sdk.logout)
    logout.start()
    assert logout.outcome() is True
    for call in waiting:
        expect_failure(call.outcome(), CLOSED)
    assert sdk.login(PTID, PASSWORD, str(cert.p12_file), cert.password).is_success
    assert sdk.stock.get_order_results(account).is_success


# A reply that reaches the library but cannot be read ends its call at once
# with the reason, whatever is wrong with it, and the session goes on.
REPLY_HEADER = '{"_oprn":$oprn,"_requestID":$requestID,"Z":0,"_code":0}'
UNREADABLE = {
    "body nested too deep": (REPLY_HEADER + "[" * 257 + "]" * 257, "nesting deeper than 256 levels"),
    "raw NaN": (REPLY_HEADER + '{"TAStatus":NaN}', "parse error"),
    "raw NUL in a text": (REPLY_HEADER + '{"XBFTXORDS":"a\u0000b"}', "NUL byte"),
    "body cut short": (REPLY_HEADER + '{"TAStatus":{"date":"20260102","ti', "parse error"),
    "header without Z and _code": ('{"_oprn":$oprn,"_requestID":$requestID}{"XBFTXORDS":{}}', "missing field `Z`"),
    # The header unreadable before its id: it still names the call.
    "raw NaN before the id": ('{"_oprn":$oprn,"Z":NaN,"_requestID":$requestID,"_code":0}{}', "parse error"),
    "bad escape before the id": ('{"_oprn":$oprn,"_mesg":"\\q","_requestID":$requestID,"Z":0,"_code":0}{}',
                                 "parse error"),
    "number out of range before the id": ('{"_oprn":$oprn,"Z":1e99999,"_requestID":$requestID,"_code":0}{}',
                                          "number overflow"),
    # The last of two ids names the call, in a header that would otherwise read.
    "id given twice": ('{"_oprn":$oprn,"_requestID":"0","_requestID":$requestID,"Z":0,"_code":0}'
                       '{"XBFTXORDS":{"XBFTXORDS":[]}}', "duplicate field `_requestID`"),
    # So too when the header would also read as a system message.
    "id given twice beside a system message's members": (
        '{"_oprn":$oprn,"_requestID":$requestID,"_requestID":$requestID,"Z":0,"_code":0,"_c":"c","_t":"a.b",'
        '"_time":"t"}{"XBFTXORDS":{"XBFTXORDS":[]}}', "duplicate field `_requestID`"),
}


@pytest.mark.parametrize("raw,why", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_reply_ends_its_call(server, sdk, account, raw, why):
    order = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                  "580")
    for oprn, call in (("GetXBFTXOrd", lambda: sdk.stock.get_order_results(account)),
                       ("SetXBFTXOrd", lambda: sdk.stock.place_order(account, order))):
        server.control.rule(oprn, raw=raw, once=True)
        failed = Runner(call)
        failed.start()
        result = failed.outcome()
        assert (result.is_success, result.data) == (False, None)
        assert result.message.startswith(parse_error("").split("  ")[0]) and why in result.message, result.message
    assert sdk.stock.get_order_results(account).is_success


# ---- log lines ------------------------------------------------------------------------


def test_log_lines(server, cert, tmp_path):
    client = run_logged_in("""
        stock = sdk.stock
        assert stock.get_order_results(account).is_success
        assert stock.order_history(account, "20240301").is_success
        assert stock.filled_history(account, None, "20240308").is_success
        assert sdk.accounting.query_settlement(account, "3d").is_success
        assert stock.margin_quota(account, "2330").is_success
        assert stock.daytrade_and_stock_info(account, "2330").is_success
    """, server, cert, PTID, PASSWORD, tmp_path)
    lines = [line.split(" INFO] ", 1)[1] for line in client]
    account = next(line for line in lines if line.startswith("[get_order_results] account=")).split("=", 1)[1]
    assert "9809789" in account
    duration = r"\d+(\.\d+)?(s|ms|µs|ns)"
    expected = [
        re.escape(f"[get_order_results] account={account}"),
        rf"\[order_result\]: {duration}",
        re.escape(f'[order_history] account={account}, date=20240301, date1=None'),
        re.escape(f'[filled] account={account}, date=None, date1=Some("20240308")'),
        re.escape(f'[query_settlement] account={account}, range="3d"'),
        rf"\[margin loan quota\]: {duration}",
        rf"\[daytrade_and_stock_info\]: {duration}",
    ]
    first = lines.index(f"[get_order_results] account={account}")
    queries = lines[first:first + len(expected)]
    assert lines[first + len(expected):] == ["[logout] user manually logout"]
    for pattern, line in zip(expected, queries):
        assert re.fullmatch(pattern, line), (pattern, line)

    [program] = glob.glob(str(tmp_path / "log" / "program.log.*"))
    texts = [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(program).read_text().split()]
    today = [t for t in texts if "[dealt history] date=" in t]
    assert len(today) == 1 and today[0].rstrip().split("date=")[1] in today_texts()
    for line in ("[margin_quota]", "[daytrade_and_stock_info]"):
        assert any(t.rstrip().endswith("] " + line) for t in texts), line
