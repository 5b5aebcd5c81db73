"""Every Python class of the module against the class table: name, doc,
constructor, text form, slots, methods with their signatures and help texts,
attributes with their access and docs, and the members of the enumerations.
Classes other than the module's own reach Python only as results, so one
session against the test trading server makes an object of each. Sets are
exact: a class, method or attribute missing or extra fails its row."""

import re

import pytest

import _orvik_qel
from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import ok_status

PTID = "A123456789"
PASSWORD = "table-secret-1"
BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE
HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE: the module's classes, not the interpreter's

STOCK_DOC = "Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() \u2026etc"
ACCOUNTING_DOC = (
    "Stock account data query\n\nFunction include : inventories(), realized_gains_and_loses(), maintenance().....etc"
)

ORDER_RESULT_DOCS = {
    "date": "日期 v", "branch_no": "帳號", "account": "帳號", "order_no": "委託書號 v", "asset_type": "資產類別",
    "market": "市場 v", "market_type": "市場", "stock_no": "商品代碼 v", "buy_sell": "買賣別  v", "price": "價格 v",
    "time_in_force": "條件別 v", "order_type": "交易別", "is_pre_order": "是否預約單", "status": "狀態",
    "after_price_type": "異動後委託價格別", "after_price": "有效價格", "unit": "交易單位", "after_qty": "有效股數",
    "filled_qty": "成交股/口數 v", "filled_money": "成交價金", "before_qty": "原始有效股數",
    "before_price": "原始有效價格", "last_time": "異動時間",
}
MODIFY_DOCS = {"txse": "委託單號", "order_no": "委託書號", "date": "日期", "asty": "資產類別", "stock_no": "商品代碼"}


def row(key, name=None, *, doc=None, signature=None, constructor="refused", text="yes", attributes=(),
        writable=False, docs=None, methods=(), members=()):
    """One line of the table. `methods`: (name, text signature, takes
    arguments); a method's help text, if it has one, is in HELP."""
    return {"key": key, "name": name or key, "doc": doc, "signature": signature, "constructor": constructor,
            "text": text, "attributes": list(attributes), "writable": writable, "docs": docs or {},
            "methods": list(methods), "members": list(members)}


def arguments(name, signature):
    return (name, f"{name}({signature})", True)


CORE_METHODS = [
    arguments("dma_login", "$self, personal_id, pass"),
    ("logout", "logout($self)", False),
    arguments("login", "$self, personal_id, pass, cert_path, cert_pass"),
    ("exchange_realtime_token", "exchange_realtime_token($self)", False),
    ("recover_event_data", "recover_event_data($self)", False),
    arguments("set_on_order", "$self, callback"),
    arguments("set_on_order_changed", "$self, callback"),
    arguments("set_on_filled", "$self, callback"),
    arguments("set_on_event", "$self, callback"),
]
STOCK_METHODS = [
    arguments("place_order", "$self, account, py_order, unblock=None"),
    arguments("get_order_results", "$self, account"),
    arguments("cancel_order", "$self, account, order_res, unblock=None"),
    arguments("modify_price", "$self, account, order_res, unblock=None"),
    arguments("modify_quantity", "$self, account, order_res, unblock=None"),
    arguments("order_history", "$self, account, start_date, end_date=None"),
    arguments("filled_history", "$self, account, start_date=None, end_date=None"),
    arguments("make_modify_price_obj", "$self, order, price=None, price_type=None"),
    arguments("make_modify_quantity_obj", "$self, order, quantity"),
    arguments("batch_place_order", "$self, account, orders"),
    arguments("batch_modify_quantity", "$self, account, orders"),
    arguments("batch_modify_price", "$self, account, orders"),
    arguments("batch_cancel_order", "$self, account, orders"),
    arguments("batch_order_lists", "$self, account"),
    arguments("batch_order_detail", "$self, account, batch"),
    arguments("margin_quota", "$self, account, symbol"),
    arguments("daytrade_and_stock_info", "$self, account, symbol"),
]
ACCOUNTING_METHODS = [
    arguments("unrealized_gains_and_loses", "$self, account"),
    arguments("realized_gains_and_loses", "$self, account"),
    arguments("realized_gains_and_loses_summary", "$self, account"),
    arguments("query_settlement", "$self, account, range"),
    arguments("maintenance", "$self, account"),
    arguments("inventories", "$self, account"),
    arguments("bank_remain", "$self, account"),
]
# The help texts: summary line, the "Args:" lines (the argument as the help
# names it with its type, and the meaning where it is fixed) and the whole
# "Return:" section. An "Example:" section follows each.
ACCOUNT = ("account ( Account )", None)
UNBLOCK = ("unblock ( bool ) ( optional )", "Using unblock mode ; default : False")
ORDER_LIST = ["A list contains one or more result objects"]
CHANGED = ["An object contains the changed order's information."]
BATCH_CHANGES = ["A list contains one or more result objects, one per change."]
HELP = {
    "login": ("Log in with the user's certificate",
              [("personal_id ( str )", None), ("pass ( str )", None), ("cert_path ( str )", None),
               ("cert_pass ( str )", None)],
              ["A result object: on success its data is the list of the user's Account objects,",
               "on failure its message says why."]),
    "place_order": ("Send in a new order",
                    [("account ( Account )", None), ("py_order ( Order )", None),
                     ("unblock  ( bool ) ( optional )", "Using unblock mode ;   default : False")],
                    ["An object contains order information. ( if using unblock mode, the order result may not "
                     "contain whole information.)"]),
    "get_order_results": ("Get today\u2019s all orders; active, canceled, or filled.", [ACCOUNT], ORDER_LIST),
    "cancel_order": ("Cancel an active order", [ACCOUNT, ("order_res ( OrderResult )", None), UNBLOCK],
                     ["An object contains the cancelled order's information."]),
    "modify_price": ("Modify order price", [ACCOUNT, ("order_res ( ModifyPrice )", None), UNBLOCK], CHANGED),
    "modify_quantity": ("Modify order quantity", [ACCOUNT, ("order_res ( ModifyQuantity )", None), UNBLOCK],
                        CHANGED),
    "order_history": ("Retrieve order in the record",
                      [ACCOUNT, ("start_date ( str )", None), ("end_date ( str ) ( optional )", None)], ORDER_LIST),
    "filled_history": ("Retrieve filled data in the record",
                       [ACCOUNT, ("start_date ( str ) ( optional )", None), ("end_date ( str ) ( optional )", None)],
                       ["A list contains one or more filled data objects"]),
    "make_modify_price_obj": ("Set price change for order",
                              [("target_order ( OrderResult )", None), ("price ( str ) ( optional )", None),
                               ("priceType ( PriceType ) ( optional )", None)],
                              ["A ModifyPrice object to pass to modify_price.",
                               "Raises ValueError when the order cannot be changed."]),
    "make_modify_quantity_obj": ("Set quantity change for order",
                                 [("target_order ( OrderResult )", None), ("quantity ( int )", None)],
                                 ["A ModifyQuantity object to pass to modify_quantity.",
                                  "Raises ValueError when the order cannot be changed."]),
    "batch_place_order": ("Send in a new batch order", [ACCOUNT, ("orders ( list[Order] )", None)],
                          ["A list contains one or more result objects, one per order."]),
    "batch_modify_quantity": ("Batch modify order quantity", [ACCOUNT, ("orders ( list[ModifyQuantity] )", None)],
                              BATCH_CHANGES),
    "batch_modify_price": ("Batch Modify order price", [ACCOUNT, ("orders ( list[ModifyPrice] )", None)],
                           BATCH_CHANGES),
    "batch_cancel_order": ("Batch cancel  active order", [ACCOUNT, ("orders ( list[OrderResult] )", None)],
                           ["A list contains one or more result objects, one per order."]),
    "batch_order_lists": ("Get batch order record list", [ACCOUNT],
                          ["A list contains one or more result objects, one per batch."]),
    "batch_order_detail": ("Check execution status of  batch list",
                           [ACCOUNT, ("Batch order list ( BatchResult )", None)],
                           ["A list contains one or more result objects, the orders of the batch."]),
    "margin_quota": ("Check available margin quota", [ACCOUNT, ("stock_no ( str )", None)],
                     ["An object contains margin and shortsell quota"]),
    "daytrade_and_stock_info": ("Check available day trade quota and pre-collected information",
                                [ACCOUNT, ("stock_no ( str )", None)],
                                ["An object contains day trade quota and pre-collected information"]),
    "unrealized_gains_and_loses": ("Check your unrealized gain and loss detail", [ACCOUNT],
                                   ["A list contains one or more unrealizedData objects"]),
    "realized_gains_and_loses": ("Check account realized gain and loss detail", [ACCOUNT],
                                 ["A list contains one or more Realized objects"]),
    "realized_gains_and_loses_summary": ("Check account realized gain and loss summary", [ACCOUNT],
                                         ["A list contains one or more realizedSummary objects"]),
    "query_settlement": ("Check account\u2019s settlement amount",
                         [ACCOUNT, ("range ( str )", "Time range , valid value `0d` and `3d`")],
                         ["An object contains account settlement data"]),
    "maintenance": ("Check account\u2019s maintenance data", [ACCOUNT],
                    ["An object contains account maintenance information and inventory maintenance data"]),
    "inventories": ("Check your inventories data and transactions record", [ACCOUNT],
                    ["A list contains one or more inventory objects"]),
    "bank_remain": ("Query bank remains balance", [ACCOUNT], ["An object contains bank remains balance  data"]),
}
ODD = ["lastday_qty", "buy_qty", "buy_filled_qty", "buy_value", "today_qty", "tradable_qty", "sell_qty",
       "sell_filled_qty", "sell_value"]

TABLE = [
    row("CoreSDK", doc="", signature="(url=None)", constructor="own", text="default",
        attributes=["stock", "accounting"], methods=CORE_METHODS),
    row("Stock", doc=STOCK_DOC, text="default", methods=STOCK_METHODS),
    row("Accounting", doc=ACCOUNTING_DOC, text="default", methods=ACCOUNTING_METHODS),
    row("CustomReturnType", attributes=["is_success", "data", "message"]),
    row("Order", doc="", constructor="own",
        signature="(buy_sell, symbol, quantity, market_type, price_type, time_in_force, order_type, price=None, "
                  "user_def=None)"),
    row("Account", doc="Account", attributes=["name", "account", "branch_no", "account_type"]),
    row("OrderResult", writable=True, docs=ORDER_RESULT_DOCS, attributes=[
        "function_type", "date", "seq_no", "branch_no", "account", "order_no", "asset_type", "market", "market_type",
        "stock_no", "buy_sell", "price_type", "price", "quantity", "time_in_force", "order_type", "is_pre_order",
        "status", "after_price_type", "after_price", "unit", "after_qty", "filled_qty", "filled_money", "before_qty",
        "before_price", "user_def", "last_time", "error_message"]),
    row("BatchResult", docs={"branch_no": "帳號", "account": "帳號"},
        attributes=["function_type", "date", "branch_no", "account", "batch_seq_no"]),
    row("FilledData", attributes=[
        "date", "branch_no", "account", "order_no", "stock_no", "buy_sell", "order_type", "seq_no", "user_def",
        "filled_no", "filled_avg_price", "filled_qty", "filled_price", "filled_time"]),
    row("UnrealizedData", attributes=[
        "date", "account", "branch_no", "stock_no", "buy_sell", "order_type", "cost_price", "tradable_qty",
        "today_qty", "unrealized_profit", "unrealized_loss"]),
    row("Inventory", attributes=[
        "date", "account", "branch_no", "stock_no", "order_type", *ODD, "odd"]),
    row("InventoryOdd", text="default", attributes=ODD),
    row("Realized", attributes=[
        "date", "branch_no", "account", "stock_no", "buy_sell", "filled_qty", "filled_price", "order_type",
        "realized_profit", "realized_loss"]),
    row("RealizedSummary", attributes=[
        "start_date", "end_date", "branch_no", "account", "stock_no", "buy_sell", "order_type", "filled_qty",
        "filled_avg_price", "realized_profit_and_loss"]),
    row("SettlementData", attributes=["account", "details"]),
    row("SettlementAccount", "Account", text="default", attributes=["branch_no", "account"]),
    row("Settlement", text="default", attributes=[
        "date", "settlement_date", "buy_value", "buy_fee", "buy_settlement", "buy_tax", "sell_value", "sell_fee",
        "sell_settlement", "sell_tax", "total_bs_value", "total_fee", "total_tax", "total_settlement_amount",
        "currency"]),
    row("MaintenanceData", attributes=[
        "date", "branch_no", "account", "maintenance_summary", "maintenance_detail"]),
    row("MaintenanceSummary", text="default", attributes=[
        "margin_value", "shortsell_value", "shortsell_margin", "collateral", "margin_loan_amt", "maintenance_ratio"]),
    row("MaintenanceDetail", text="default", attributes=[
        "stock_no", "order_no", "order_type", "quantity", "price", "cost_price", "shortsell_margin", "collateral",
        "margin_loan_amt", "maintenance_ratio", "collateral_interest", "margin_interest", "shortsell_interest"]),
    row("BankRemain", attributes=["branch_no", "account", "currency", "balance",
                                                       "available_balance"]),
    row("MarginShortQuota", attributes=[
        "stock_no", "date", "shortsell_orig_quota", "shortsell_tradable_quota", "margin_orig_quota",
        "margin_tradable_quota", "margin_ratio", "short_ratio"]),
    row("DayTradeStockInfo", attributes=[
        "stock_no", "date", "daytrade_orig_quota", "daytrade_tradable_quota", "precollect_single",
        "precollect_accumulate", "status"]),
    row("ModifyPrice", text="default", writable=True,
        docs={**MODIFY_DOCS, "new_price": "異動後有效價格", "new_price_type": "價格別異動"},
        attributes=["txse", "order_no", "date", "asty", "price_type", "stock_no", "new_price", "new_price_type"]),
    row("ModifyQuantity", text="default", writable=True, docs={**MODIFY_DOCS, "new_quantity": "異動後有效總量"},
        attributes=["txse", "order_no", "date", "asty", "market_type", "stock_no", "new_quantity"]),
    row("BSAction", text="repr", members=["Buy", "Sell", "UnSupported", "UnDefined"]),
    row("TimeInForce", text="repr", members=["ROD", "FOK", "IOC", "UnSupported", "UnDefined"]),
    row("OrderType", text="repr", members=["Stock", "Margin", "Short", "SBL", "DayTrade", "UnSupported",
                                           "UnDefined"]),
    row("PriceType", text="repr", members=["Limit", "Market", "LimitUp", "LimitDown", "Reference", "UnSupported",
                                           "UnDefined"]),
    row("MarketType", text="repr", members=["Common", "Fixing", "Odd", "IntradayOdd", "Emg", "EmgOdd",
                                            "UnSupported", "UnDefined"]),
]



# ---- one object of every class -----------------------------------------------------

ORDER = dict(buy_sell=BSAction.Buy, symbol="2330", quantity=1000, market_type=MarketType.Common,
             price_type=PriceType.Limit, time_in_force=TimeInForce.ROD, order_type=OrderType.Stock, price="10.5")
FILL = {"date": "20260102", "comp": 6460, "sett": "9809789", "comm": "Z0001", "symb": "2317", "losh": 2, "txtr": 0,
        "fxse": "F1", "agpr": 99.5, "agsh": 1000, "fxpr": 99.5, "fxtm": "093005367"}
AMOUNTS = {"setd": "20260106", "cror1": 300, "crtx10": 12, "cror1000": 312, "crtx20": 0, "dbor1": 200,
           "crmx10": 8, "dbor1000": 190, "crmx20": 2, "curr": "NTD"}
DAY_TRADE = {"ggno": 1, "symb": "0000", "ggdd": "20260102", "ggso": 500, "ggsr": 400, "ggif": 0}
MARGIN = {"ggno": 3, "symb": "2330", "ggdd": "20260102", "ggso": 1000, "gglo": 2000}
INVENTORY_FIGURES = ["fsda", "fsdo", "fsdr", "fsdm", "fsdz", "fsca", "fsco", "fscr", "fscm",
                     "fsde", "fsdb", "fsdv", "fsdn", "fsdw", "fsce", "fscb", "fscv", "fscn"]


def gauges(entries):
    return {"XBIFSINSS": {"XBIFSINSS": [{"symb": "2330", "XPIGAUGES": {"XPIGAUGES": entries}}]}}


# How each account query's objects are made: its scripted reply and the call.
ACCOUNT_QUERIES = {
    "unrealized_gains_and_loses": [
        ("RepXBBASLDR", {"XBBASLDRS": {"XBBASLDRS": [{"XBBASSETS": {"XBBASSETS": [{
            "date": "20260102", "sett": "9809789", "comp": 6460, "symb": "2330", "losh": 1, "astr": 0,
            "aspr": 500.0, "asvs": 1000, "assh": 1000, "jodo30060": 10, "joco30060": 0}]}}]}})],
    "realized_gains_and_loses": [
        ("RepXBIFSINS", gauges([DAY_TRADE])),
        ("RepXBBOPLDR", {"XBBOPACCS": {"XBBOPACCS": [{"XBBOPRNSS": {"XBBOPRNSS": [{
            "date": "20260102", "comp": 6460, "sett": "9809789", "symb": "2330", "losh": 2, "opsh": 1000,
            "oppr": 510.0, "astr": 0, "XBBOPAST": [{"jodo10060": 10, "joco10060": 0}]}]}}]}})],
    "inventories": [
        ("WktXBFTXAcc", {"XBFTXACC": {"XBBACCFSS": {"XBBACCFSS": [{
            "date": "20260102", "ptid": "9809789", "comp": 6460, "symb": "2330", "fsno": 0,
            **{k: 1 for k in INVENTORY_FIGURES}}]}}})],
    "maintenance": [
        ("MTMXPXFIAST", {"XPXFIAST": {"scvd": "20260102", "ptid": "9809789", "comp": 6460, "dbor": 1, "cror": 2,
                                      "crpr": 3, "scrn": 1.5,
                                      "XPXFSINSS": {"XPXFSINSS": [{"symb": "2330", "cixx": "A1", "txtr": 3}]}}})],
    "bank_remain": [
        ("RepXBBASLDR", {"XBBASLDRS": {"XBBASLDRS": [{"XBBASLDRS": {"XBBASLDRS": [{
            "comp": 6460, "sett": "9809789", "curr": "TWD", "dbor": 100, "dbpr": 90}]}}]}})],
}
ACCOUNT_QUERIES["realized_gains_and_loses_summary"] = ACCOUNT_QUERIES["realized_gains_and_loses"]


@pytest.fixture(scope="module")
def objects(trading_server_session, client_env, cert):
    """Python name key of the table -> an object of that class (a class
    itself for the enumerations); also the methods `Accounting` has."""
    server = trading_server_session
    server.reset(drop_connections=True)
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text())
    sdk = CoreSDK(server.wss_url())
    login = sdk.login(PTID, PASSWORD, str(cert.p12_file), cert.password)
    assert login.is_success, login.message
    account = login.data[0]
    stock, accounting = sdk.stock, sdk.accounting
    made = {"CoreSDK": sdk, "Stock": stock, "Accounting": accounting, "CustomReturnType": login,
            "Account": account, "Order": Order(**ORDER)}

    def data(result):
        assert result.is_success, result.message
        return result.data

    made["OrderResult"] = data(stock.place_order(account, Order(**ORDER)))
    made["ModifyPrice"] = stock.make_modify_price_obj(made["OrderResult"], "11")
    made["ModifyQuantity"] = stock.make_modify_quantity_obj(made["OrderResult"], 500)
    server.control.rule("BatXBFTXOrd", {"TAStatus": ok_status(), "TASystem": {"oprn": "BatXBFTXOrd"}, "XBFTXORDS": {
        "XBFTXORDS": [{"_oxtp": 10, "date": "20260102", "comp": 6460, "sett": "9809789", "txse": "B9"}]}}, once=True)
    made["BatchResult"] = data(stock.batch_order_lists(account))[0]
    server.control.rule("GetXBFTXFIL", {"XBFTXFILS": {"XBFTXFILS": [FILL]}}, once=True)
    made["FilledData"] = data(stock.filled_history(account))[0]
    server.control.rule("RepXBBOPLDR", {"XBBOPACCS": {"ptid": "9809789", "comp": 6460, "XBBOPACCS": [
        {"date": "20260102", "XBBOPLDRS": {"XBBOPLDRS": [AMOUNTS]}}]}}, once=True)
    settlement = data(accounting.query_settlement(account, "0d"))
    made["SettlementData"], made["SettlementAccount"] = settlement, settlement.account
    made["Settlement"] = settlement.details[0]
    server.control.rule("RepXBIFSINS", gauges([MARGIN, DAY_TRADE]))
    made["MarginShortQuota"] = data(stock.margin_quota(account, "2330"))
    made["DayTradeStockInfo"] = data(stock.daytrade_and_stock_info(account, "2330"))
    server.control.unrule("RepXBIFSINS")

    for method, replies in ACCOUNT_QUERIES.items():
        for oprn, reply in replies:
            server.control.rule(oprn, reply, once=True)
        got = data(getattr(accounting, method)(account))
        first = got[0] if isinstance(got, list) else got
        made[type(first).__name__] = first
        if method == "inventories":
            made["InventoryOdd"] = first.odd
        if method == "maintenance":
            made["MaintenanceSummary"] = first.maintenance_summary
            made["MaintenanceDetail"] = first.maintenance_detail[0]
    for enum in (BSAction, TimeInForce, OrderType, PriceType, MarketType):
        made[enum.__name__] = enum
    yield made
    server.reset(drop_connections=True)


# ---- text forms -------------------------------------------------------------------------

BLOCK = re.compile(r"(?:(\w+): )?\[?(\w+) \{")
FIELD = re.compile(r"(\w+): .*")


def blocks(text):
    """The records a text form shows: (heading, field names, elided with "...")
    for every "Heading {" block, nested ones included."""
    found, open_blocks = [], []
    for line in text.splitlines():
        line = line.strip()
        if m := BLOCK.fullmatch(line):
            if m[1] and open_blocks:
                open_blocks[-1][1].append(m[1])
            open_blocks.append((m[2], [], [False]))
        elif line.startswith("}") and open_blocks:
            heading, fields, elided = open_blocks.pop()
            found.append((heading, fields, elided[0]))
        elif open_blocks and line == "...":
            open_blocks[-1][2][0] = True
        elif open_blocks and (m := FIELD.fullmatch(line)):
            open_blocks[-1][1].append(m[1])
    assert not open_blocks, text
    return found


@pytest.fixture(scope="module")
def headings(objects):
    """Heading -> the field lists the module's text forms show under it."""
    shown = {}
    for obj in objects.values():
        if not isinstance(obj, type):
            for heading, fields, _ in blocks(repr(obj)):
                shown.setdefault(heading, set()).add(tuple(fields))
    return shown


def reached(obj, seen):
    """The classes of the module met from `obj` through its attributes and lists."""
    cls = type(obj)
    if isinstance(obj, list):
        for item in obj:
            reached(item, seen)
    elif cls.__module__ == "builtins" and cls.__flags__ & HEAPTYPE and cls not in seen:
        seen.add(cls)
        for name, v in vars(cls).items():
            if type(v).__name__ == "getset_descriptor" and not name.startswith("_"):
                reached(getattr(obj, name), seen)
    return seen


def test_no_class_outside_the_table(objects):
    assert set(objects) == {r["key"] for r in TABLE}
    classes = {obj if isinstance(obj, type) else type(obj) for obj in objects.values()}
    seen = set()
    for obj in objects.values():
        if not isinstance(obj, type):
            reached(obj, seen)
    assert seen - classes == set()


# ---- the check ------------------------------------------------------------------------


def check_help(name, doc, signature, headings):
    """A method's help text: the fixed parts exact, and an example that calls
    the method and prints records as their classes print."""
    summary, args, returns = HELP[name]
    lines = doc.split("\n")
    assert lines[:3] == [summary, "", "Args:"]
    given = lines[3:3 + len(args)]
    for line, (argument, meaning) in zip(given, args):
        head, _, rest = line.partition(" : ")
        assert head == "    " + argument and rest
        if meaning is not None:
            assert rest == meaning
    # As many help arguments as parameters.
    assert len(args) == signature.count(",")
    tail = lines[3 + len(args):]
    assert tail[:2] == ["", "Return:"]
    assert tail[2:2 + len(returns)] == ["    " + r for r in returns]
    assert tail[2 + len(returns):4 + len(returns)] == ["", "Example:"]
    example = "\n".join(tail[4 + len(returns):])
    assert f".{name}(" in example
    for heading, fields, elided in blocks(example):
        if heading == "Result":
            assert fields == ["is_success", "message", "data"]
            continue
        assert heading in headings, heading
        if elided:
            assert any(fields == [f for f in shown if f in fields] for shown in headings[heading]), heading
        else:
            assert tuple(fields) in headings[heading], heading


@pytest.mark.parametrize("r", [pytest.param(r, id=r["key"]) for r in TABLE])
def test_class_table_row(objects, headings, r):
    obj = objects[r["key"]]
    cls = obj if isinstance(obj, type) else type(obj)

    # Name, doc, text signature; only CoreSDK may be subclassed; only the
    # module's own classes are named in it.
    assert cls.__name__ == r["name"]
    assert (getattr(_orvik_qel, r["name"], None) is cls) == (r["name"] in _orvik_qel.__all__)
    assert cls.__doc__ == r["doc"]
    assert getattr(cls, "__text_signature__", None) == r["signature"]
    assert bool(cls.__flags__ & BASETYPE) == (r["key"] == "CoreSDK")

    if r["constructor"] == "refused":
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()

    # The class holds exactly its slots, attributes, methods and members.
    slots = {"yes": {"__repr__", "__str__"}, "default": set(),
             "repr": {"__repr__", "__int__", "__hash__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__",
                      "__ge__"}}[r["text"]]
    own = {"__doc__", "__module__", "__new__"} | slots
    methods = [m[0] for m in r["methods"]]
    assert set(vars(cls)) == own | set(r["attributes"]) | set(methods) | set(r["members"])

    # Attributes in table order, with their docs and access; instances keep
    # nothing else.
    attributes = [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert attributes == r["attributes"]
    for name in r["attributes"]:
        assert vars(cls)[name].__doc__ == r["docs"].get(name), name
        value = getattr(obj, name)
        if r["writable"]:
            setattr(obj, name, value)  # its own value is always taken
            assert repr(getattr(obj, name)) == repr(value)
        else:
            with pytest.raises(AttributeError):
                setattr(obj, name, value)
    if not isinstance(obj, type):
        with pytest.raises(AttributeError):
            obj.not_an_attribute = 1

    # Methods in table order, each with its text signature, help text and
    # calling convention.
    assert [n for n, v in vars(cls).items() if not n.startswith("_") and callable(v)] == methods
    for name, signature, takes_arguments in r["methods"]:
        bound = getattr(obj, name)
        assert f"{name}{bound.__text_signature__}" == signature
        if name in HELP:
            check_help(name, bound.__doc__, signature, headings)
        else:
            assert bound.__doc__ is None, name
        if not takes_arguments:
            with pytest.raises(TypeError, match="takes no arguments"):
                bound(1)

    # Enumeration members, in order, each holding its index.
    assert [n for n, v in vars(cls).items() if not n.startswith("_") and type(v) is cls] == r["members"]
    for index, name in enumerate(r["members"]):
        assert int(getattr(cls, name)) == index
