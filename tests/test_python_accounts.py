"""Holdings and money through `Accounting` against the test trading server:
inventories, the bank balance and the maintenance ratio. What each query
sends, what it makes of each shape of reply, the records as Python sees
them, what the server derives from its book, and the refusal before login."""

import inspect
import re

import pytest

from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import check_list_reply, parse_error, run_logged_in, today_texts

PTID = "A123456789"
PASSWORD = "accounts-secret-1"
NO_DATA = "查無資料"
COMMON = {"_json": 1, "clerk": "36860", "comp": "6460", "domn": "1", "sbdm": "0", "sett": "9809789"}

pytestmark = pytest.mark.usefixtures("client_env")


QUERIES = {
    "inventories": ("WktXBFTXAcc", "ICPXBF", {"lino": "0", "sess": "0", "txcp": "IK1SBB"}),
    "bank_remain": ("RepXBBASLDR", "ICPXBB", {"asac": "0", "txcp": "-"}),
    # The account number goes out twice: as "sett" and as "ptid".
    "maintenance": ("MTMXPXFIAST", "XCPRAL", {"mode": "0", "txcp": "1001", "asac": "0", "ptid": "9809789"}),
}


@pytest.mark.parametrize("method", list(QUERIES))
def test_request_bodies(server, sdk, account, method):
    oprn, intf, payload = QUERIES[method]
    result = getattr(sdk.accounting, method)(account)
    assert result.is_success is True, result.message
    [frame] = server.control.frames(oprn=oprn)
    assert frame["header"]["_intf"] == intf
    body = frame["body"]
    assert body == {**COMMON, **payload}
    assert list(body) == sorted(body)


# ---- inventories --------------------------------------------------------------------

BOARD = dict(zip(("fsda", "fsdo", "fsdr", "fsdm", "fsdz", "fsca", "fsco", "fscr", "fscm"), range(1, 10)))
ODD = dict(zip(("fsde", "fsdb", "fsdv", "fsdn", "fsdw", "fsce", "fscb", "fscv", "fscn"), range(11, 20)))
LINE = {"date": "20260102", "ptid": "9809789", "comp": 6460, "symb": "2330", "fsno": 0, **BOARD, **ODD}
FIGURES = ("lastday_qty", "buy_qty", "buy_filled_qty", "buy_value", "today_qty", "tradable_qty", "sell_qty",
           "sell_filled_qty", "sell_value")
ZERO = (0,) * 9


def inventory_body(lines):
    return {"XBFTXACC": {"XBBACCFSS": {"XBBACCFSS": lines}}}


def without(record, key):
    return {k: v for k, v in record.items() if k != key}


def line_of(i):
    return (i.stock_no, i.order_type, tuple(getattr(i, f) for f in FIGURES), tuple(getattr(i.odd, f) for f in FIGURES))


@pytest.mark.parametrize(
    "reply,expected",
    [
        (inventory_body([LINE, {**LINE, "symb": "2317", "extra": [1, {"x": None}], "FSDA": "x"}]),
         [("2330", OrderType.Stock, tuple(range(1, 10)), tuple(range(11, 20))),
          ("2317", OrderType.Stock, tuple(range(1, 10)), tuple(range(11, 20)))]),
        # Odd lots count only on a plain stock line.
        (inventory_body([{**LINE, "fsno": 3}, {**LINE, "fsno": 10}, {**LINE, "fsno": 99}]),
         [("2330", OrderType.Margin, tuple(range(1, 10)), ZERO), ("2330", OrderType.DayTrade, tuple(range(1, 10)), ZERO),
          ("2330", OrderType.UnDefined, tuple(range(1, 10)), ZERO)]),
        (inventory_body([]), []),
        ({}, []),
        ({"XBFTXACC": None}, []),
        ({"XBFTXACC": {}}, []),
        ({"XBFTXACC": {"XBBACCFSS": {}}}, []),
        (inventory_body([LINE, without(LINE, "symb")]), parse_error("missing field `symb`")),
        (inventory_body([without(LINE, "fsde")]), parse_error("missing field `fsde`")),
        (inventory_body([{**LINE, "fsda": 2**31}]), parse_error("invalid value: integer `2147483648`, expected i32")),
        (inventory_body([{**LINE, "fsda": 1.0}]), parse_error("invalid type: floating point `1`, expected i32")),
        (inventory_body([list(LINE.values())]), parse_error("invalid type: sequence, expected struct InventoryInner")),
        # No list where the lines must be, or a body that is no inventory reply.
        (inventory_body({}), parse_error("invalid type: map, expected a sequence")),
        (inventory_body(None), parse_error("invalid type: null, expected a sequence")),
        ("lines", parse_error('invalid type: string "lines", expected struct InventoryResponse')),
        ([], parse_error("invalid length 0, expected struct InventoryResponse with 1 element")),
    ],
)
def test_inventory_replies(server, sdk, account, reply, expected):
    server.control.rule("WktXBFTXAcc", reply, once=True)
    result = sdk.accounting.inventories(account)
    check_list_reply(result, expected, line_of)


def test_inventory_records(server, sdk, account):
    server.control.rule("WktXBFTXAcc", inventory_body([LINE]), once=True)
    [line] = sdk.accounting.inventories(account).data
    assert (line.date, line.account, line.branch_no) == ("20260102", "9809789", "6460")
    # The odd lots are a copy on every read.
    first, second = line.odd, line.odd
    assert first is not second and first.sell_value == second.sell_value == 19
    for target, name in ((line, "today_qty"), (first, "today_qty"), (line, "odd")):
        with pytest.raises(AttributeError):
            setattr(target, name, 1)
    assert type(first).__name__ == "InventoryOdd" and repr(first).startswith("<")
    for cls in (type(line), type(first)):
        assert cls.__doc__ is None
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    board = "".join(f"    {f}: {n},\n" for f, n in zip(FIGURES, range(1, 10)))
    odd = "".join(f"        {f}: {n},\n" for f, n in zip(FIGURES, range(11, 20)))
    assert repr(line) == str(line) == (
        'Inventory {\n    date: "20260102",\n    account: "9809789",\n    branch_no: "6460",\n'
        f'    stock_no: "2330",\n    order_type: Stock,\n{board}    odd: InventoryOdd {{\n{odd}    }},\n}}'
    )
    assert [n for n in dir(line) if not n.startswith("_")] == sorted(
        ["date", "account", "branch_no", "stock_no", "order_type", *FIGURES, "odd"])


# ---- bank balance -----------------------------------------------------------------------

USD = {"comp": 6460, "sett": "9809789", "curr": "USD", "dbor": 5, "dbpr": 4}
TWD = {"comp": 7000, "sett": "9809789", "curr": "TWD", "dbor": -15, "dbpr": 3}


def bank_body(balances):
    return {"XBBASLDRS": {"XBBASLDRS": [{"XBBASLDRS": {"XBBASLDRS": balances}}]}}


@pytest.mark.parametrize(
    "reply,expected",
    [
        (bank_body([USD, TWD]), ("7000", "9809789", "TWD", -15, 3)),
        (bank_body([TWD, {**TWD, "dbor": 1}]), ("7000", "9809789", "TWD", -15, 3)),
        # Balances in another currency are never read.
        (bank_body([without(USD, "dbor"), TWD]), ("7000", "9809789", "TWD", -15, 3)),
        # "TWD" byte for byte only.
        (bank_body([{**TWD, "curr": "twd"}, {**TWD, "curr": "TWD "}, USD]), NO_DATA),
        (bank_body([]), NO_DATA),
        ({}, NO_DATA),
        ({"XBBASLDRS": {"XBBASLDRS": []}}, NO_DATA),
        # Every balance in TWD is read, also after the first good one.
        (bank_body([TWD, without(TWD, "dbor")]), "missing field `dbor`"),
        (bank_body([{**TWD, "dbor": 1000.0}]), "invalid type: floating point `1000`, expected i64"),
        (bank_body([{**TWD, "comp": "7000"}]), 'invalid type: string "7000", expected f64'),
        # A balance whose currency cannot be told, or no list of balances.
        (bank_body([without(USD, "curr"), TWD]), "missing field `curr`"),
        (bank_body([None]), "invalid type: null, expected a balance entry with `curr`"),
        (bank_body({}), "invalid type: map, expected a sequence"),
    ],
)
def test_bank_balance_replies(server, sdk, account, reply, expected):
    server.control.rule("RepXBBASLDR", reply, once=True)
    result = sdk.accounting.bank_remain(account)
    if isinstance(expected, str):
        assert (result.is_success, result.data, result.message) == (False, None, expected)
        return
    assert result.is_success is True, result.message
    b = result.data
    assert (b.branch_no, b.account, b.currency, b.balance, b.available_balance) == expected
    assert repr(b) == str(b) == (
        'BankRemain {\n    branch_no: "7000",\n    account: "9809789",\n    currency: "TWD",\n'
        "    balance: -15,\n    available_balance: 3,\n}"
    )
    assert type(b).__doc__ is None


# ---- maintenance ---------------------------------------------------------------------------

SUMMARY = {"dbor": 100000, "cror": 0, "dbpr": None, "crpr": 60000, "scrn": 166.67}
DETAIL = {"symb": "2317", "cixx": "A0002", "txtr": 3, "txsh": 1000, "m2mp": 100, "txpr": 99.5, "crpr": 60000,
          "m2tp": 166.67, "crif": 1.5}


def maintenance_body(**block):
    return {"XPXFIAST": block}


def summary_of(s):
    return (s.margin_value, s.shortsell_value, s.shortsell_margin, s.collateral, s.margin_loan_amt,
            s.maintenance_ratio)


def detail_of(d):
    return (d.stock_no, d.order_no, d.order_type, d.quantity, d.price, d.cost_price, d.shortsell_margin, d.collateral,
            d.margin_loan_amt, d.maintenance_ratio, d.collateral_interest, d.margin_interest, d.shortsell_interest)


FULL = ("20260102", "6460", "P1", (100000, 0, None, None, 60000, 166.67),
        [("2317", "A0002", OrderType.Margin, 1000, 100.0, 99.5, None, None, 60000, 166.67, None, 1.5, None),
         ("2330", "A9", None) + (None,) * 10])
TODAY = "<today>"


@pytest.mark.parametrize(
    "reply,expected",
    [
        (maintenance_body(**SUMMARY, scvd="20260102", comp=6460, ptid="P1",
                          XPXFSINSS={"XPXFSINSS": [DETAIL, {"symb": "2330", "cixx": "A9", "txtr": None}]}), FULL),
        # Without date, branch or account: today and the account asked about.
        (maintenance_body(**SUMMARY), (TODAY, "6460", "9809789", (100000, 0, None, None, 60000, 166.67), [])),
        (maintenance_body(**SUMMARY, XPXFSINSS={}), (TODAY, "6460", "9809789",
                                                    (100000, 0, None, None, 60000, 166.67), [])),
        ({}, NO_DATA),
        ({"XPXFIAST": None}, NO_DATA),
        (5, "Empty response"),
        # A summary that cannot be read is no ratio of 0.
        (maintenance_body(**without(SUMMARY, "scrn")), "Maintenance Data Format Error"),
        (maintenance_body(**{**SUMMARY, "dbor": 1.5}), "Maintenance Data Format Error"),
        ({"XPXFIAST": 5}, "Maintenance Data Format Error"),
        # Lines that cannot be read fail whatever the summary holds.
        (maintenance_body(XPXFSINSS={"XPXFSINSS": {}}), parse_error("invalid type: map, expected a sequence")),
        (maintenance_body(**SUMMARY, XPXFSINSS={"XPXFSINSS": [DETAIL, without(DETAIL, "cixx")]}),
         parse_error("missing field `cixx`")),
        (maintenance_body(**SUMMARY, XPXFSINSS={"XPXFSINSS": [without(DETAIL, "txtr")]}),
         parse_error("missing field `txtr`")),
        (maintenance_body(**SUMMARY, comp="6460"), parse_error('invalid type: string "6460", expected i64')),
        (maintenance_body(**SUMMARY, scvd=20260102), parse_error("invalid type: integer `20260102`, expected a string")),
    ],
)
def test_maintenance_replies(server, sdk, account, reply, expected):
    server.control.rule("MTMXPXFIAST", reply, once=True)
    result = sdk.accounting.maintenance(account)
    if isinstance(expected, str):
        assert (result.is_success, result.data, result.message) == (False, None, expected)
        return
    assert result.is_success is True, result.message
    m = result.data
    date, branch, number, summary, details = expected
    assert m.date in today_texts() if date == TODAY else m.date == date
    assert (m.branch_no, m.account) == (branch, number)
    assert summary_of(m.maintenance_summary) == summary
    assert [detail_of(d) for d in m.maintenance_detail] == details


def test_maintenance_records(server, sdk, account):
    server.control.rule("MTMXPXFIAST", maintenance_body(**SUMMARY, scvd="20260102", XPXFSINSS={"XPXFSINSS": [DETAIL]}),
                        once=True)
    m = sdk.accounting.maintenance(account).data
    # Copies on every read: deleting from one list changes no other read.
    assert m.maintenance_summary is not m.maintenance_summary
    first, second = m.maintenance_detail, m.maintenance_detail
    assert first is not second and first[0] is not second[0]
    del first[0]
    assert [d.order_no for d in second] == [d.order_no for d in m.maintenance_detail] == ["A0002"]
    with pytest.raises(AttributeError):
        m.maintenance_summary.maintenance_ratio = 0.0
    text = repr(m)
    assert text == str(m)
    assert text.startswith('MaintenanceData {\n    date: "20260102",\n    branch_no: "6460",\n    account: "9809789",\n'
                           "    maintenance_summary: MaintenanceSummary {\n        margin_value: 100000,\n")
    # The lines print under the summary's heading.
    assert text.count("MaintenanceSummary {") == 2 and "MaintenanceDetail" not in text
    assert "            order_type: Margin,\n" in text and "            shortsell_interest: None,\n" in text
    for cls in (type(m), type(m.maintenance_summary), type(m.maintenance_detail[0])):
        assert cls.__doc__ is None
    for obj in (m.maintenance_summary, m.maintenance_detail[0]):
        assert repr(obj).startswith("<")


# ---- answers the server derives from its book ---------------------------------------------


def test_holdings_after_fills(server, sdk, account):
    stock, accounting = sdk.stock, sdk.accounting
    assert accounting.inventories(account).data == []
    server.control.set(auto_fill=True)
    for symbol, quantity, price, kind in (("2330", 2000, "580", OrderType.Stock), ("2317", 1000, "100", OrderType.Margin)):
        order = Order(BSAction.Buy, symbol, quantity, MarketType.Common, PriceType.Limit, TimeInForce.ROD, kind,
                      price=price)
        assert stock.place_order(account, order).is_success
    server.control.set(auto_fill=False)
    working = Order(BSAction.Sell, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                    price="600")
    assert stock.place_order(account, working).is_success

    lines = {(i.stock_no, int(i.order_type)): i for i in accounting.inventories(account).data}
    held = lines[("2330", int(OrderType.Stock))]
    assert (held.buy_qty, held.buy_filled_qty, held.buy_value, held.today_qty, held.sell_qty, held.tradable_qty) == (
        2000, 2000, 1160000, 2000, 1000, 1000)
    margin = lines[("2317", int(OrderType.Margin))]
    assert (margin.today_qty, margin.odd.today_qty) == (1000, 0)

    balance = accounting.bank_remain(account).data
    # The stock buy in full with its fee; the margin buy what is not lent, with its fee.
    assert (balance.currency, balance.balance, balance.available_balance) == (
        "TWD", 10_000_000, 10_000_000 - 1_160_000 - 1653 - 40_000 - 142)

    m = accounting.maintenance(account).data
    assert summary_of(m.maintenance_summary) == (100000, 0, None, None, 60000, 166.67)
    [line] = m.maintenance_detail
    assert (line.stock_no, line.order_type, line.quantity, line.margin_loan_amt) == ("2317", OrderType.Margin, 1000,
                                                                                     60000)


# ---- before login, the arguments and the help ----------------------------------------------


@pytest.mark.parametrize("method", list(QUERIES))
def test_query_after_logout_is_refused_and_sends_nothing(server, sdk, stale_account, method):
    result = getattr(sdk.accounting, method)(stale_account)
    assert (result.is_success, result.data, result.message) == (False, None, "Not Login Error")
    assert server.control.frames(oprn=QUERIES[method][0]) == []


@pytest.mark.parametrize(
    "method,summary,returns",
    [
        ("maintenance", "Check account\u2019s maintenance data",
         "An object contains account maintenance information and inventory maintenance data"),
        ("inventories", "Check your inventories data and transactions record",
         "A list contains one or more inventory objects"),
        ("bank_remain", "Query bank remains balance", "An object contains bank remains balance  data"),
    ],
)
def test_arguments_and_help(sdk, method, summary, returns):
    bound = getattr(sdk.accounting, method)
    assert str(inspect.signature(bound)) == "(account)"
    assert bound.__doc__.splitlines()[0] == summary
    assert "    " + returns in bound.__doc__.splitlines()
    with pytest.raises(TypeError, match="'account'"):
        bound()
    with pytest.raises(TypeError, match=r"^argument 'account': 'str' object cannot be converted to 'Account'$"):
        bound("9809789")
    with pytest.raises(TypeError):
        bound(None, account=None)


def test_log_lines(server, cert, tmp_path):
    client = run_logged_in("""
        accounting = sdk.accounting
        assert accounting.inventories(account).is_success
        assert accounting.bank_remain(account).is_success
        assert accounting.maintenance(account).is_success
    """, server, cert, PTID, PASSWORD, tmp_path)
    lines = [line.split(" INFO] ", 1)[1] for line in client]
    first = next(i for i, line in enumerate(lines) if line.startswith("[get inventories] account="))
    account = lines[first].split("=", 1)[1]
    assert "9809789" in account
    duration = r"\d+(\.\d+)?(s|ms|µs|ns)"
    expected = [
        re.escape(f"[get inventories] account={account}"), rf"\[inventory_result\]: {duration}",
        re.escape(f"[bank remain] account={account}"), rf"\[bank remain\]: {duration}",
        re.escape(f"[maintenance] account={account}"), rf"\[maintenance\]: {duration}",
        re.escape("[logout] user manually logout"),
    ]
    assert len(lines) - first == len(expected), lines[first:]
    for pattern, line in zip(expected, lines[first:]):
        assert re.fullmatch(pattern, line), (pattern, line)
