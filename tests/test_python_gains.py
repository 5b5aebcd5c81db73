"""Unrealized and realized gains and losses through `Accounting` against the
test trading server: what each query sends (the realized ones after asking
for the trading date), what it makes of each shape of reply, the summary's
groups, the refusal before login, the log lines and the wait for a reply."""

import inspect
import math
import re
import textwrap
import threading

import pytest

from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import check_list_reply, parse_error, run_logged_in

PTID = "A123456789"
PASSWORD = "gains-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
NO_DATA = "查無資料"
NO_ENTRY = "無資料"
TRADING_DATE = "20240308"  # what the day-trade query for "0000" reports below
COMMON = {"_json": 1, "clerk": "36860", "comp": "6460", "domn": "1", "sbdm": "0", "sett": "9809789"}
INFO_OPRN, UNREALIZED_OPRN, REALIZED_OPRN = "RepXBIFSINS", "RepXBBASLDR", "RepXBBOPLDR"
I32_MAX = 2**31 - 1


UNREALIZED = {"date": "20240308", "sett": "9809789", "comp": 6460, "symb": "2330", "losh": 1, "astr": 0,
              "aspr": 580, "asvs": 2000, "assh": 1000, "jodo30060": 5000, "joco30060": 0}
REALIZED = {"date": "20240308", "comp": 6460, "sett": "9809789", "symb": "2330", "losh": 2, "opsh": 1000,
            "oppr": 590.5, "astr": 0, "XBBOPAST": [{"jodo10060": 1200}]}


def unrealized_body(lines, *more):
    return {"XBBASLDRS": {"XBBASLDRS": [{"XBBASSETS": {"XBBASSETS": lines}}, *more]}}


def realized_body(lines):
    return {"XBBOPACCS": {"ptid": "9809789", "comp": 6460, "XBBOPACCS": [{"XBBOPRNSS": {"XBBOPRNSS": lines}}]}}


def realized(**changes):
    return {**REALIZED, **changes}


def info_body(entries):
    return {"XBIFSINSS": {"XBIFSINSS": [{"symb": "0000", "XPIGAUGES": {"XPIGAUGES": entries}}]}}


DAY_TRADE = {"ggno": 1, "symb": "0000", "ggdd": TRADING_DATE, "ggso": 0, "ggsr": 0, "ggif": 0}

pytestmark = pytest.mark.usefixtures("client_env")


@pytest.fixture
def account(server, account):
    # The trading date, as the service would tell it.
    server.control.rule(INFO_OPRN, info_body([DAY_TRADE]))
    return account


QUERIES = {
    "unrealized": lambda sdk, a: sdk.accounting.unrealized_gains_and_loses(a),
    "realized": lambda sdk, a: sdk.accounting.realized_gains_and_loses(a),
    "summary": lambda sdk, a: sdk.accounting.realized_gains_and_loses_summary(a),
}


def failed(result, message):
    return (result.is_success, result.data, result.message) == (False, None, message)


# ---- what each query sends ---------------------------------------------------------


def test_unrealized_request(server, sdk, account):
    assert sdk.accounting.unrealized_gains_and_loses(account).is_success
    [frame] = server.control.frames(oprn=UNREALIZED_OPRN)
    assert frame["header"]["_intf"] == "ICPXBB"
    assert frame["body"] == {**COMMON, "_oxtp": "301", "asac": "0"}
    assert server.control.frames(oprn=INFO_OPRN) == []


@pytest.mark.parametrize("query", ["realized", "summary"])
def test_realized_asks_for_the_trading_date_first(server, sdk, account, query):
    result = QUERIES[query](sdk, account)
    assert result.is_success, result.message
    frames = [f for f in server.control.frames() if f["header"]["_oprn"] in (INFO_OPRN, REALIZED_OPRN)]
    assert [f["header"]["_oprn"] for f in frames] == [INFO_OPRN, REALIZED_OPRN]
    info, report = frames
    assert info["body"] == {**COMMON, "lino": "0", "symb": "0000", "mark": "TAIEX", "_mref": "2"}
    assert report["header"]["_intf"] == "ICPXBB"
    # The service's date, not the local one, and the same date twice.
    assert report["body"] == {**COMMON, "_oxtp": "301", "asac": "0", "peri": "9", "agld": TRADING_DATE,
                              "date": TRADING_DATE}


@pytest.mark.parametrize("query", ["realized", "summary"])
@pytest.mark.parametrize(
    "info,message",
    [
        ({}, NO_DATA),
        (info_body([{**DAY_TRADE, "ggno": 3}]), NO_ENTRY),
        (info_body([{**DAY_TRADE, "ggdd": None}]), "invalid type: null, expected a string"),
        ({"TAStatus": {"code": 12, "erro": "12", "cause": "系統忙碌", "count": 0, "date": "", "time": ""}},
         "系統忙碌"),
    ],
)
def test_a_failed_trading_date_fails_the_query(server, sdk, account, query, info, message):
    server.control.rule(INFO_OPRN, info)
    assert failed(QUERIES[query](sdk, account), message)
    assert len(server.control.frames(oprn=INFO_OPRN)) == 1
    assert server.control.frames(oprn=REALIZED_OPRN) == []


@pytest.mark.parametrize("query", list(QUERIES))
def test_before_login_nothing_is_sent(server, sdk, stale_account, query):
    assert failed(QUERIES[query](sdk, stale_account), "Not Login Error")
    assert [f for f in server.control.frames() if f["header"] and f["header"].get("_oprn") != "AthMFAAUTHN"] == []


# ---- unrealized gains ---------------------------------------------------------------


def unrealized_of(u):
    return (u.date, u.account, u.branch_no, u.stock_no, u.buy_sell, u.order_type, u.cost_price, u.tradable_qty,
            u.today_qty, u.unrealized_profit, u.unrealized_loss)


FIRST = ("20240308", "9809789", "6460", "2330", BSAction.Buy, OrderType.Stock, 580.0, 2000, 1000, 5000, 0)
SECOND = ("20240308", "9809789", "6460", "2317", BSAction.Sell, OrderType.DayTrade, 99.5, 2**40, -1, 0, -300)


@pytest.mark.parametrize(
    "reply,expected",
    [
        (unrealized_body([UNREALIZED, {**UNREALIZED, "symb": "2317", "losh": 2, "astr": 10, "aspr": 99.5,
                                       "asvs": 2**40, "assh": -1, "jodo30060": 0, "joco30060": -300}]),
         [FIRST, SECOND]),
        # Only the first account's list counts.
        (unrealized_body([UNREALIZED], {"XBBASSETS": {"XBBASSETS": [None]}}), [FIRST]),
        (unrealized_body([]), []),
        # Nothing where the list would stand: no positions.
        ({}, []),
        ({"XBBASLDRS": None}, []),
        ({"XBBASLDRS": {}}, []),
        ({"XBBASLDRS": {"XBBASLDRS": []}}, []),
        ({"XBBASLDRS": {"XBBASLDRS": [{"XBBASSETS": {}}]}}, []),
        (unrealized_body([UNREALIZED, {k: v for k, v in UNREALIZED.items() if k != "jodo30060"}]),
         parse_error("missing field `jodo30060`")),
        (unrealized_body([{**UNREALIZED, "asvs": 12.0}]), parse_error("invalid type: floating point `12`, expected i64")),
        (unrealized_body([{**UNREALIZED, "jodo30060": 2**31}]),
         parse_error("invalid value: integer `2147483648`, expected i32")),
        (unrealized_body([None]), parse_error("invalid type: null, expected struct Unrealized")),
        (unrealized_body({"0": UNREALIZED}), parse_error("invalid type: map, expected a sequence")),
        ("positions", 'invalid type: string "positions", expected struct UnrealizedResponse'),
    ],
)
def test_unrealized_replies(server, sdk, account, reply, expected):
    server.control.rule(UNREALIZED_OPRN, reply, once=True)
    result = sdk.accounting.unrealized_gains_and_loses(account)
    check_list_reply(result, expected, unrealized_of)


# ---- realized gains -------------------------------------------------------------------


def realized_of(r):
    return (r.date, r.branch_no, r.account, r.stock_no, r.buy_sell, r.filled_qty, r.filled_price, r.order_type,
            r.realized_profit, r.realized_loss)


LINE = ("20240308", "6460", "9809789", "2330", BSAction.Sell, 1000, 590.5, OrderType.Stock, 1200, 0)
EMPTY_DETAILS = parse_error('realized line of "2330" on "20240308" without profit and loss (empty XBBOPAST)')


@pytest.mark.parametrize(
    "reply,expected",
    [
        (realized_body([REALIZED, realized(losh=1, astr=10, oppr=12, XBBOPAST=[[None, 5], {"jodo10060": 9}])]),
         [LINE, LINE[:4] + (BSAction.Buy, 1000, 12.0, OrderType.DayTrade, 0, 5)]),
        (realized_body([realized(XBBOPAST=[{}])]), [LINE[:8] + (0, 0)]),
        (realized_body([]), []),
        ({}, []),
        ({"XBBOPACCS": None}, []),
        ({"XBBOPACCS": {"XBBOPACCS": []}}, []),
        ({"XBBOPACCS": {"XBBOPACCS": [{"XBBOPRNSS": {}}]}}, []),
        (realized_body([realized(XBBOPAST=[])]), EMPTY_DETAILS),
        (realized_body([realized(XBBOPAST=None)]), parse_error("invalid type: null, expected a sequence")),
        (realized_body([{k: v for k, v in REALIZED.items() if k != "XBBOPAST"}]),
         parse_error("missing field `XBBOPAST`")),
        (realized_body([realized(XBBOPAST=[{"jodo10060": 1.5}])]),
         parse_error("invalid type: floating point `1.5`, expected i32")),
        (realized_body([realized(XBBOPAST=[[5]])]),
         parse_error("invalid length 1, expected struct DetailInner with 2 elements")),
        (realized_body([REALIZED, 7]), parse_error("invalid type: integer `7`, expected struct RealizedInner")),
        (realized_body("lines"), parse_error('invalid type: string "lines", expected a sequence')),
        ([], "invalid length 0, expected struct RealizedResponse with 1 element"),
    ],
)
def test_realized_replies(server, sdk, account, reply, expected):
    server.control.rule(REALIZED_OPRN, reply, once=True)
    result = sdk.accounting.realized_gains_and_loses(account)
    check_list_reply(result, expected, realized_of)


# ---- the realized summary ---------------------------------------------------------------


def summary_of(s):
    assert (s.start_date, s.end_date) == (TRADING_DATE, TRADING_DATE)
    return (s.branch_no, s.account, s.stock_no, s.buy_sell, s.order_type, s.filled_qty, s.filled_avg_price,
            s.realized_profit_and_loss)


def buy(qty, price, profit=0, loss=0, **changes):
    return realized(losh=1, opsh=qty, oppr=price, XBBOPAST=[{"jodo10060": profit, "joco10060": loss}], **changes)


@pytest.mark.parametrize(
    "lines,expected",
    [
        # The worked example: one group, the average weighted by quantity.
        ([buy(1000, 500.0, 2000), buy(3000, 520.0, 0, 1500)],
         [("6460", "9809789", "2330", BSAction.Buy, OrderType.Stock, 4000, 515.0, 500)]),
        # Groups in the order of their first line; branch, account and date are no part of the key.
        ([realized(), buy(1, 10.0, comp=7000, sett="1111111", date="20240307"), buy(1, 10.0, astr=10),
          buy(2, 13.0, 1, 2), buy(1, 1.0, symb="2330 "), realized(astr=99), realized(astr=98)],
         [("6460", "9809789", "2330", BSAction.Sell, OrderType.Stock, 1000, 590.5, 1200),
          ("7000", "1111111", "2330", BSAction.Buy, OrderType.Stock, 3, 12.0, -1),
          ("6460", "9809789", "2330", BSAction.Buy, OrderType.DayTrade, 1, 10.0, 0),
          ("6460", "9809789", "2330 ", BSAction.Buy, OrderType.Stock, 1, 1.0, 0),
          ("6460", "9809789", "2330", BSAction.Sell, OrderType.UnDefined, 2000, 590.5, 2400)]),
        # The quantity wraps around in 32 bits; the average follows it.
        ([buy(I32_MAX, 10.0), buy(1, 10.0)],
         [("6460", "9809789", "2330", BSAction.Buy, OrderType.Stock, -(2**31), -10.0, 0)]),
        # Profit and loss add up beyond 32 bits.
        ([buy(1, 1.0, 2_000_000_000), buy(1, 1.0, 2_000_000_000)],
         [("6460", "9809789", "2330", BSAction.Buy, OrderType.Stock, 2, 1.0, 4_000_000_000)]),
        ([], []),
    ],
)
def test_summary_groups(server, sdk, account, lines, expected):
    server.control.rule(REALIZED_OPRN, realized_body(lines), once=True)
    result = sdk.accounting.realized_gains_and_loses_summary(account)
    assert result.is_success is True, result.message
    assert [summary_of(s) for s in result.data] == expected


def test_summary_average_of_no_quantity(server, sdk, account):
    server.control.rule(REALIZED_OPRN, realized_body([buy(0, 10.0), buy(1000, 10.0, symb="1101"),
                                                      buy(-1000, 5.0, symb="1101")]), once=True)
    nothing, netted = sdk.accounting.realized_gains_and_loses_summary(account).data
    assert nothing.filled_qty == 0 and math.isnan(nothing.filled_avg_price)
    assert netted.filled_qty == 0 and netted.filled_avg_price == math.inf
    # The text form names the special values.
    assert "    filled_avg_price: NaN," in repr(nothing).split("\n")
    assert "    filled_avg_price: inf," in repr(netted).split("\n")


@pytest.mark.parametrize(
    "reply,expected",
    [
        ({}, []),
        ({"XBBOPACCS": {"XBBOPACCS": []}}, []),
        (realized_body([REALIZED, realized(XBBOPAST=[])]), EMPTY_DETAILS),
        (realized_body([REALIZED, {"date": "d"}]), parse_error("missing field `comp`")),
        (realized_body({}), parse_error("invalid type: map, expected a sequence")),
        ("report", 'invalid type: string "report", expected struct RealizedResponse'),
    ],
)
def test_summary_replies(server, sdk, account, reply, expected):
    server.control.rule(REALIZED_OPRN, reply, once=True)
    result = sdk.accounting.realized_gains_and_loses_summary(account)
    if isinstance(expected, str):
        assert failed(result, expected)
    else:
        assert result.is_success is True and result.data == expected


# ---- the classes ------------------------------------------------------------------------


def test_record_classes(server, sdk, account):
    server.control.rule(UNREALIZED_OPRN, unrealized_body([UNREALIZED]), once=True)
    server.control.rule(REALIZED_OPRN, realized_body([REALIZED]))
    [u] = sdk.accounting.unrealized_gains_and_loses(account).data
    [r] = sdk.accounting.realized_gains_and_loses(account).data
    [s] = sdk.accounting.realized_gains_and_loses_summary(account).data
    attributes = {
        "UnrealizedData": ["date", "account", "branch_no", "stock_no", "buy_sell", "order_type", "cost_price",
                           "tradable_qty", "today_qty", "unrealized_profit", "unrealized_loss"],
        "Realized": ["date", "branch_no", "account", "stock_no", "buy_sell", "filled_qty", "filled_price",
                     "order_type", "realized_profit", "realized_loss"],
        "RealizedSummary": ["start_date", "end_date", "branch_no", "account", "stock_no", "buy_sell", "order_type",
                            "filled_qty", "filled_avg_price", "realized_profit_and_loss"],
    }
    for obj in (u, r, s):
        cls = type(obj)
        assert [k for k in vars(cls) if not k.startswith("_")] == attributes[cls.__name__]
        assert repr(obj) == str(obj)
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
        with pytest.raises(AttributeError):
            obj.date = "x"
    # The unrealized text shows the branch before the account; a realized line prints as "RealizedData".
    assert str(u) == textwrap.dedent("""\
        UnrealizedData {
            date: "20240308",
            branch_no: "6460",
            account: "9809789",
            stock_no: "2330",
            buy_sell: Buy,
            order_type: Stock,
            cost_price: 580.0,
            tradable_qty: 2000,
            today_qty: 1000,
            unrealized_profit: 5000,
            unrealized_loss: 0,
        }""")
    assert str(r) == textwrap.dedent("""\
        RealizedData {
            date: "20240308",
            branch_no: "6460",
            account: "9809789",
            stock_no: "2330",
            buy_sell: Sell,
            filled_qty: 1000,
            filled_price: 590.5,
            order_type: Stock,
            realized_profit: 1200,
            realized_loss: 0,
        }""")
    assert str(s) == textwrap.dedent("""\
        RealizedSummary {
            start_date: "20240308",
            end_date: "20240308",
            branch_no: "6460",
            account: "9809789",
            stock_no: "2330",
            buy_sell: Sell,
            order_type: Stock,
            filled_qty: 1000,
            filled_avg_price: 590.5,
            realized_profit_and_loss: 1200,
        }""")
    # Enumeration attributes are fresh copies.
    assert u.buy_sell is not u.buy_sell and u.buy_sell == BSAction.Buy


@pytest.mark.parametrize(
    "method,summary,returns",
    [
        ("unrealized_gains_and_loses", "Check your unrealized gain and loss detail",
         "A list contains one or more unrealizedData objects"),
        ("realized_gains_and_loses", "Check account realized gain and loss detail",
         "A list contains one or more Realized objects"),
        ("realized_gains_and_loses_summary", "Check account realized gain and loss summary",
         "A list contains one or more realizedSummary objects"),
    ],
)
def test_methods(sdk, account, method, summary, returns):
    bound = getattr(sdk.accounting, method)
    assert str(inspect.signature(bound)) == "(account)"
    doc = bound.__doc__.splitlines()
    assert doc[0] == summary and returns in [line.strip() for line in doc]
    assert bound(account=account).is_success
    with pytest.raises(TypeError, match="'account'"):
        bound()
    with pytest.raises(TypeError, match=r"^argument 'account': 'str' object cannot be converted to 'Account'$"):
        bound("9809789")


# ---- answers the server derives from its fills ----------------------------------------------


def test_gains_from_the_booked_fills(server, sdk, account):
    server.control.unrule(INFO_OPRN)
    server.control.set(auto_fill=True)
    for side, qty, price in [(BSAction.Buy, 2000, "10"), (BSAction.Buy, 2000, "11"), (BSAction.Sell, 3000, "12")]:
        order = Order(side, "2330", qty, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                      price=price)
        assert sdk.stock.place_order(account, order).is_success
    today = sdk.stock.daytrade_and_stock_info(account, "0000").data.date

    [position] = sdk.accounting.unrealized_gains_and_loses(account).data
    # 1000 left at the average cost of 10.5, marked at the last price of 12.
    assert unrealized_of(position) == (today, "9809789", "6460", "2330", BSAction.Buy, OrderType.Stock, 10.5, 1000,
                                       1000, 1500, 0)
    [line] = sdk.accounting.realized_gains_and_loses(account).data
    assert realized_of(line) == (today, "6460", "9809789", "2330", BSAction.Sell, 3000, 12.0, OrderType.Stock, 4500, 0)
    [group] = sdk.accounting.realized_gains_and_loses_summary(account).data
    assert (group.start_date, group.end_date, group.filled_qty, group.filled_avg_price,
            group.realized_profit_and_loss) == (today, today, 3000, 12.0, 4500)


# ---- waiting for a reply -----------------------------------------------------------------


@pytest.mark.parametrize("query,oprn", [("unrealized", UNREALIZED_OPRN), ("summary", REALIZED_OPRN)])
def test_a_query_waits_without_holding_up_other_threads(server, sdk, account, query, oprn):
    """The server holds the reply back; this thread answers it itself,
    which it can only do while the query waits."""
    server.control.rule(oprn, {}, delay=WAIT, once=True)
    done = {}
    thread = threading.Thread(target=lambda: done.setdefault("result", QUERIES[query](sdk, account)), daemon=True)
    thread.start()
    [frame] = server.control.wait_frames(1, timeout=WAIT, oprn=oprn)
    assert not done, "the query returned before its reply"
    header = {"_oprn": oprn, "_requestID": frame["header"]["_requestID"], "Z": 0, "_code": 0}
    body = unrealized_body([UNREALIZED]) if query == "unrealized" else realized_body([REALIZED])
    server.control.send_json(header, body)
    thread.join(WAIT)
    assert not thread.is_alive()
    assert len(done["result"].data) == 1


# ---- log lines ------------------------------------------------------------------------------


def test_log_lines(server, cert, tmp_path):
    server.control.rule(INFO_OPRN, {}, once=True)
    client = run_logged_in("""
        accounting = sdk.accounting
        assert not accounting.realized_gains_and_loses(account).is_success  # no trading date
        assert accounting.unrealized_gains_and_loses(account).is_success
        assert accounting.realized_gains_and_loses(account).is_success
        assert accounting.realized_gains_and_loses_summary(account).is_success
    """, server, cert, PTID, PASSWORD, tmp_path)
    lines = [line.split(" INFO] ", 1)[1] for line in client]
    first = next(i for i, line in enumerate(lines) if line.startswith("[daytrade_and_stock_info]: "))
    account = next(line for line in lines if line.startswith("[unrealized gains and loses] account=")).split("=", 1)[1]
    assert "9809789" in account
    duration = r"\d+(\.\d+)?(s|ms|µs|ns)"
    info = rf"\[daytrade_and_stock_info\]: {duration}"
    detail = rf"\[inventory_stock_detail_result\]: {duration}"
    entry = re.escape(f"[realized gains and loses] account={account}")
    expected = [
        info,  # the failed date: no line of the realized query follows
        re.escape(f"[unrealized gains and loses] account={account}"), detail,
        info, entry, detail,
        info, entry, detail,
    ]
    got = lines[first:first + len(expected)]
    assert lines[first + len(expected):] == ["[logout] user manually logout"]
    for pattern, line in zip(expected, got):
        assert re.fullmatch(pattern, line), (pattern, line)
