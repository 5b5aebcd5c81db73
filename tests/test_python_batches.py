"""Batch orders through `Stock` against the test trading server: many orders
placed, changed and cancelled in one request, the day's batches and the
orders of one batch; request bodies, reply shapes, bad input and the wait
without the interpreter lock."""

import base64
import glob
import inspect
import os
import re
import time
from pathlib import Path

import pytest

import _orvik_qel
from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import (Recorder, Runner, cut_off_while_waiting, dma_login, expect_failure, ok_status, order_record,
                     run_logged_in)

PTID = "B223456789"
PASSWORD = "batch-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
BATCH_OPRN = "BatXBFTXOrd"
SIGNATURE_KEYS = {"_sigs", "_sigf", "_sign"}
CLOSED = "Unable to make method calls because underlying connection is closed"
NO_DATA = "查無資料"
PARSE_FAILED = "回傳格式解析失敗, 原因 {} 請洽所屬營業員"

REFUSED_STATUS = ok_status(code=12, count=0, cause="整批失敗", erro="12")
SYSTEM = {"oprn": BATCH_OPRN}
REPLY_HEADER = {"_oprn": BATCH_OPRN, "Z": 0, "_code": 0}


def record(txse):
    return order_record(txse=txse)


def batch_record(txse):
    return {"_oxtp": 10, "date": "20260102", "comp": 6460, "sett": "9809789", "txse": txse}


def order(**changes):
    kw = dict(buy_sell=BSAction.Buy, symbol="2330", quantity=2000, market_type=MarketType.Common,
              price_type=PriceType.Limit, time_in_force=TimeInForce.ROD, order_type=OrderType.Stock, price="10.5")
    return Order(**{**kw, **changes})


def batch_frames(server):
    return server.control.frames(oprn=BATCH_OPRN)


def body_text(frame):
    """The frame's body exactly as the client wrote it."""
    raw = frame["raw"]
    header_end = raw.index("}") + 1  # the header holds no nested object
    return raw[header_end:]


# ---- fixtures ---------------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("client_env")


@pytest.fixture(scope="module", autouse=True)
def service_clock():
    """The client runs on the service's clock (Taipei): its "today" is the day the server books batches under."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = "CST-8"
    time.tzset()
    yield
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()


@pytest.fixture
def dma_account(sdk, server, monkeypatch, tmp_path):
    """Unsigned requests: their bodies can be compared byte for byte."""
    result = dma_login(sdk, PTID, PASSWORD, monkeypatch, tmp_path)
    assert result.is_success, result.message
    return result.data[0]


@pytest.fixture
def placed(stock, account):
    """A working order of 2000 shares at 10.5, placed alone: "00000001"."""
    result = stock.place_order(account, order())
    assert result.is_success, result.message
    return result.data


def scripted_batch(server, stock, account):
    """A `BatchResult` as the batch list gives it."""
    server.control.rule(BATCH_OPRN, {"TAStatus": ok_status(), "TASystem": SYSTEM,
                                     "XBFTXORDS": {"XBFTXORDS": [batch_record("B9")]}}, once=True)
    result = stock.batch_order_lists(account)
    assert result.is_success, result.message
    return result.data[0]


@pytest.fixture
def batch(server, stock, account):
    return scripted_batch(server, stock, account)


# ---- a whole round trip -------------------------------------------------------------


def test_batch_round_trip(server, sdk, logged_in):
    kind, account = logged_in
    stock = sdk.stock

    placed = stock.batch_place_order(account, [order(user_def="one"), order(symbol="2317", quantity=3000)])
    assert (placed.is_success, placed.message) == (True, None)
    assert [type(r).__name__ for r in placed.data] == ["OrderResult"] * 2
    assert [(r.seq_no, r.stock_no, r.quantity, r.user_def, r.status) for r in placed.data] == [
        ("00000001", "2330", 2000, "one", 10), ("00000002", "2317", 3000, None, 10)]

    reduced = stock.batch_modify_quantity(account, [stock.make_modify_quantity_obj(r, 1000) for r in placed.data])
    assert reduced.is_success, reduced.message
    assert [(r.function_type, r.quantity, r.before_qty) for r in reduced.data] == [(20, 1000, 2000), (20, 1000, 3000)]

    repriced = stock.batch_modify_price(account, [stock.make_modify_price_obj(placed.data[0], "11"),
                                                  stock.make_modify_price_obj(placed.data[1], price_type=PriceType.LimitUp)])
    assert repriced.is_success, repriced.message
    assert [(r.function_type, r.after_price_type, r.after_price) for r in repriced.data] == [
        (15, PriceType.Limit, 11.0), (15, PriceType.LimitUp, None)]

    cancelled = stock.batch_cancel_order(account, placed.data)
    assert cancelled.is_success, cancelled.message
    assert [(r.seq_no, r.status) for r in cancelled.data] == [("00000001", 30), ("00000002", 30)]

    # The same orders again: each item is refused on its own, with its cause.
    again = stock.batch_cancel_order(account, placed.data)
    assert [(r.seq_no, r.error_message) for r in again.data] == [("00000001", "委託已無法刪改"),
                                                                 ("00000002", "委託已無法刪改")]

    batches = stock.batch_order_lists(account)
    assert batches.is_success, batches.message
    assert [type(b).__name__ for b in batches.data] == ["BatchResult"] * 5
    assert [(b.function_type, b.batch_seq_no, b.branch_no, b.account) for b in batches.data] == [
        (10, "B0000001", "6460", "9809789"), (20, "B0000002", "6460", "9809789"), (15, "B0000003", "6460", "9809789"),
        (30, "B0000004", "6460", "9809789"), (30, "B0000005", "6460", "9809789")]
    assert {b.date for b in batches.data} == {time.strftime("%Y%m%d")}

    detail = stock.batch_order_detail(account, batches.data[0])
    assert detail.is_success, detail.message
    assert [(r.seq_no, r.status, r.quantity) for r in detail.data] == [("00000001", 30, 0), ("00000002", 30, 0)]  # what is filled stays

    frames = batch_frames(server)
    assert [f["body"]["_oxtp"] for f in frames] == ["10", "20", "15", "30", "30", "120", "100"]
    for frame in frames:
        assert frame["header"]["_intf"] == "ICPXBF"
        assert "_asyn" not in frame["body"]
        # The changes are signed after a certificate login and verified by the
        # server (they succeeded); the two queries never are.
        signed = kind == "certificate" and frame["body"]["_oxtp"] in ("10", "20", "15", "30")
        assert (SIGNATURE_KEYS <= frame["body"].keys()) == signed
        assert signed or not SIGNATURE_KEYS & frame["body"].keys()
    assert [o["record"]["txst"] for o in server.control.orders()] == [30, 30]


# ---- request bodies ------------------------------------------------------------------

FIXED = '"_json":1,"_oxtp":"{}","clerk":"36861","comp":"6460","domn":"1"{},"sbdm":"0"{},"sett":"9809789"'


def fixed(oxtp, change=True):
    """The body of a batch of no items."""
    return "{" + FIXED.format(oxtp, ',"lino":"0"' if change else "", ',"sess":"0"' if change else "") + "}"


def place_two(st, acc, orders):
    return st.batch_place_order(acc, [
        order(quantity=1000, user_def=None),
        order(buy_sell=BSAction.Sell, symbol="2317", quantity=500, market_type=MarketType.Odd,
              price_type=PriceType.Market, price=None, time_in_force=TimeInForce.IOC,
              order_type=OrderType.DayTrade, user_def="note")])


BODIES = [
    ("place", place_two,
     '{"_json":1,"_oxtp":"10","clerk":"36861","clor2":"note","comp":"6460","domn":"1","lino1":"0","lino2":"20",'
     '"losh1":"1","losh2":"2","sbdm":"0","sess1":"0","sess2":"1","sett":"9809789","symb1":"2330","symb2":"2317",'
     '"txcn1":"0","txcn2":"20","txpr1":"10.5","txpr2":null,"txpt1":"0","txpt2":"10","txsh1":1000,"txsh2":500,'
     '"txtr1":"0","txtr2":"10"}'),
    ("modify quantity",
     lambda st, acc, orders: st.batch_modify_quantity(acc, [st.make_modify_quantity_obj(o, 1000) for o in orders]),
     "{" + FIXED.format("20", ',"lino":"0"', ',"sess":"0"') + ',"ttva1":1000,"ttva2":1000,"txse1":"00000001",'
     '"txse2":"00000002"}'),
    ("modify price",
     lambda st, acc, orders: st.batch_modify_price(acc, [
         st.make_modify_price_obj(orders[0], "11"), st.make_modify_price_obj(orders[1], price_type=PriceType.LimitDown),
         st.make_modify_price_obj(orders[0], "12", PriceType.Limit)]),
     "{" + FIXED.format("15", ',"lino":"0"', ',"sess":"0"') + ',"ttpt1":"0","ttpt2":"2","ttpt3":"0","ttra1":"11",'
     '"ttra3":"12","txse1":"00000001","txse2":"00000002","txse3":"00000001"}'),
    ("cancel", lambda st, acc, orders: st.batch_cancel_order(acc, orders),
     "{" + FIXED.format("30", ',"lino":"0"', ',"sess":"0"') + ',"txse1":"00000001","txse2":"00000002"}'),
    ("empty place", lambda st, acc, orders: st.batch_place_order(acc, []), fixed("10", change=False)),
    ("empty quantity", lambda st, acc, orders: st.batch_modify_quantity(acc, ()), fixed("20")),
    ("empty price", lambda st, acc, orders: st.batch_modify_price(acc, []), fixed("15")),
    ("empty cancel", lambda st, acc, orders: st.batch_cancel_order(acc, []), fixed("30")),
    ("list", lambda st, acc, orders: st.batch_order_lists(acc),
     '{"_json":1,"_oxtp":"120","clerk":"36861","comp":"6460","date":"TODAY","domn":"1","sbdm":"0",'
     '"sett":"9809789"}'),
]


@pytest.mark.parametrize("name,call,expected", BODIES, ids=[b[0] for b in BODIES])
def test_request_bodies(server, stock, dma_account, name, call, expected):
    orders = [stock.place_order(dma_account, order(quantity=q)).data for q in (2000, 3000)]
    result = call(stock, dma_account, orders)
    assert result.is_success, result.message
    [frame] = batch_frames(server)
    assert body_text(frame) == expected.replace("TODAY", time.strftime("%Y%m%d"))


def test_detail_request_names_the_batch(server, stock, dma_account):
    batch = scripted_batch(server, stock, dma_account)
    assert stock.batch_order_detail(dma_account, batch=batch).is_success
    frame = batch_frames(server)[-1]
    assert body_text(frame) == ('{"_json":1,"_oxtp":"100","clerk":"36861","comp":"6460","date":"20260102",'
                                '"domn":"1","sbdm":"0","sett":"9809789","txse":"B9"}')


def test_ten_or_more_items_number_as_text(server, stock, dma_account):
    result = stock.batch_place_order(dma_account, [order(symbol=f"{1000 + i}") for i in range(1, 13)])
    assert result.is_success, result.message
    assert [r.stock_no for r in result.data] == [f"{1000 + i}" for i in range(1, 13)]
    text = body_text(batch_frames(server)[0])
    symbols = re.findall(r'"symb(\d+)":"(\d+)"', text)
    assert symbols == [("1", "1001"), ("10", "1010"), ("11", "1011"), ("12", "1012"), ("2", "1002"),
                       ("3", "1003"), ("4", "1004"), ("5", "1005"), ("6", "1006"), ("7", "1007"), ("8", "1008"),
                       ("9", "1009")]
    assert '"lino1":"0","lino10":"0","lino11":"0","lino12":"0","lino2":"0"' in text


def test_long_user_texts_are_cut_and_reported(server, sdk, stock, account):
    events = Recorder()
    sdk.set_on_event(events)
    result = stock.batch_place_order(account, [order(user_def="0123456789AB"), order(user_def="短短短短")])
    assert result.is_success, result.message
    body = batch_frames(server)[0]["body"]
    assert (body["clor1"], body["clor2"]) == ("0123456789", "短短短\ufffd")
    calls = events.wait_calls(lambda calls: len([c for c in calls if c[0] == "400"]) >= 2)
    assert [message for code, message in calls if code == "400"] == [
        "[委託單資訊] 自訂欄位長度超過10位元，您的文字[0123456789AB]，系統將進行自動截取；請檢視自訂欄位的長度。",
        "[委託單資訊] 自訂欄位長度超過10位元，您的文字[短短短短]，系統將進行自動截取；請檢視自訂欄位的長度。"]


def test_caller_objects_are_copied_not_consumed(server, stock, account, placed):
    orders = [order(user_def="x" * 12)]
    changes = [stock.make_modify_quantity_obj(placed, 1000)]
    texts = [repr(o) for o in orders]
    for _ in range(2):
        assert stock.batch_place_order(account, orders).is_success
        assert stock.batch_modify_quantity(account, changes).is_success
    assert [repr(o) for o in orders] == texts and len(orders) == 1
    assert changes[0].new_quantity == 1000 and changes[0].txse == "00000001"


# ---- reply shapes ----------------------------------------------------------------------

SENDS = {
    "batch_place_order": lambda st, acc, p, b: st.batch_place_order(acc, [order()]),
    "batch_modify_quantity": lambda st, acc, p, b: st.batch_modify_quantity(acc, [st.make_modify_quantity_obj(p, 1000)]),
    "batch_modify_price": lambda st, acc, p, b: st.batch_modify_price(acc, [st.make_modify_price_obj(p, "11")]),
    "batch_cancel_order": lambda st, acc, p, b: st.batch_cancel_order(acc, [p]),
}
DETAIL = {"batch_order_detail": lambda st, acc, p, b: st.batch_order_detail(acc, b)}
LIST = {"batch_order_lists": lambda st, acc, p, b: st.batch_order_lists(acc)}
ALL = {**SENDS, **DETAIL, **LIST}


def orders_body(elements, status=None, system=True):
    body = {"TAStatus": ok_status() if status is None else status}
    if system:
        body["TASystem"] = SYSTEM
    if elements is not None:
        body["XBFTXORDS"] = {"XBFTXORDS": elements}
    return body


# (shape, reply body, its element maker) -> result: a list of sequence numbers, or a failure text.
# "NO_LIST" is "查無資料" for the four changes and an empty list for the two queries.
SHAPES = [
    ("two", lambda rec: orders_body([rec("X1"), rec("X2")]), ["X1", "X2"]),
    ("empty", lambda rec: orders_body([]), []),
    ("absent", lambda rec: orders_body(None), "NO_LIST"),
    ("no inner list", lambda rec: {"TAStatus": ok_status(), "TASystem": SYSTEM, "XBFTXORDS": {}}, "NO_LIST"),
    ("refused batch, list kept", lambda rec: orders_body([rec("X1")], REFUSED_STATUS), ["X1"]),
    ("refused batch, no list", lambda rec: orders_body(None, REFUSED_STATUS), "NO_LIST"),
    ("refused, no batch system block", lambda rec: orders_body([rec("X1")], REFUSED_STATUS, system=False), "整批失敗"),
    ("list is null", lambda rec: orders_body(None) | {"XBFTXORDS": {"XBFTXORDS": None}},
     PARSE_FAILED.format("invalid type: null, expected a sequence")),
    ("element not an object", lambda rec: orders_body([rec("X1"), "X2"]), "NOT_A_RECORD"),
    ("element incomplete", lambda rec: orders_body([rec("X1"), {k: v for k, v in rec("X2").items() if k != "txse"}]),
     PARSE_FAILED.format("missing field `txse`")),
]


@pytest.mark.parametrize("shape,reply,expected", SHAPES, ids=[s[0] for s in SHAPES])
def test_reply_shapes(server, stock, account, placed, batch, shape, reply, expected):
    got, wanted = {}, {}
    for method, call in ALL.items():
        is_list = method in LIST
        element = batch_record if is_list else record
        want = expected
        if want == "NO_LIST":
            want = NO_DATA if method in SENDS else []
        elif want == "NOT_A_RECORD":
            struct = "BatchResult" if is_list else "OrderResultHidden"
            want = PARSE_FAILED.format(f'invalid type: string "X2", expected struct {struct}')
        server.control.rule(BATCH_OPRN, reply(element), once=True)
        result = call(stock, account, placed, batch)
        if result.is_success:
            assert result.message is None
            kinds = {type(r).__name__ for r in result.data}
            assert kinds <= {"BatchResult" if is_list else "OrderResult"}
            got[method] = [r.batch_seq_no if is_list else r.seq_no for r in result.data]
        else:
            assert result.data is None
            got[method] = result.message
        wanted[method] = want
    assert got == wanted


# ---- bad input -----------------------------------------------------------------------


class Orders:
    """A sequence of its own, not a list."""

    def __init__(self, items, fail=None):
        self.items, self.fail = items, fail

    def __len__(self):
        return 10**18  # only a hint: the items are what counts

    def __getitem__(self, i):
        if self.fail is not None and i == 1:
            raise self.fail
        return self.items[i]


class Text(str):
    pass


ARGUMENT_ERRORS = [
    (lambda st, acc, p, b: st.batch_place_order(acc, "abc"), TypeError,
     "argument 'orders': Can't extract `str` to `Vec`"),
    (lambda st, acc, p, b: st.batch_cancel_order(acc, Text("abc")), TypeError,
     "argument 'orders': Can't extract `str` to `Vec`"),
    (lambda st, acc, p, b: st.batch_place_order(acc, (o for o in [order()])), TypeError,
     "argument 'orders': 'generator' object cannot be converted to 'Sequence'"),
    (lambda st, acc, p, b: st.batch_modify_quantity(acc, {1: st.make_modify_quantity_obj(p, 1000)}), TypeError,
     "argument 'orders': 'dict' object cannot be converted to 'Sequence'"),
    (lambda st, acc, p, b: st.batch_modify_price(acc, {st.make_modify_price_obj(p, "1")}), TypeError,
     "argument 'orders': 'set' object cannot be converted to 'Sequence'"),
    (lambda st, acc, p, b: st.batch_cancel_order(acc, None), TypeError,
     "argument 'orders': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda st, acc, p, b: st.batch_place_order(acc, [order(), p]), TypeError,
     "argument 'orders': 'OrderResult' object cannot be converted to 'Order'"),
    (lambda st, acc, p, b: st.batch_cancel_order(acc, [p, p, 3]), TypeError,
     "argument 'orders': 'int' object cannot be converted to 'OrderResult'"),
    (lambda st, acc, p, b: st.batch_modify_price(acc, [st.make_modify_quantity_obj(p, 1000)]), TypeError,
     "argument 'orders': 'ModifyQuantity' object cannot be converted to 'ModifyPrice'"),
    (lambda st, acc, p, b: st.batch_modify_quantity(acc, [st.make_modify_price_obj(p, "1")]), TypeError,
     "argument 'orders': 'ModifyPrice' object cannot be converted to 'ModifyQuantity'"),
    (lambda st, acc, p, b: st.batch_cancel_order(acc, Orders([p, p], TypeError("bad item"))), TypeError,
     "argument 'orders': bad item"),
    (lambda st, acc, p, b: st.batch_cancel_order(acc, Orders([p, p], ValueError("bad item"))), ValueError,
     "bad item"),
    (lambda st, acc, p, b: st.batch_cancel_order(p, [p]), TypeError,
     "argument 'account': 'OrderResult' object cannot be converted to 'Account'"),
    (lambda st, acc, p, b: st.batch_place_order(acc), TypeError,
     "Stock.batch_place_order() missing 1 required positional argument: 'orders'"),
    (lambda st, acc, p, b: st.batch_cancel_order(account=acc, order=[p]), TypeError,
     "Stock.batch_cancel_order() got an unexpected keyword argument 'order'"),
    (lambda st, acc, p, b: st.batch_modify_price(acc, [], orders=[]), TypeError,
     "Stock.batch_modify_price() got multiple values for argument 'orders'"),
    (lambda st, acc, p, b: st.batch_order_lists(acc, acc), TypeError,
     "Stock.batch_order_lists() takes 1 positional arguments but 2 were given"),
    (lambda st, acc, p, b: st.batch_order_lists(None), TypeError,
     "argument 'account': 'NoneType' object cannot be converted to 'Account'"),
    (lambda st, acc, p, b: st.batch_order_detail(acc), TypeError,
     "Stock.batch_order_detail() missing 1 required positional argument: 'batch'"),
    (lambda st, acc, p, b: st.batch_order_detail(acc, p), TypeError,
     "argument 'batch': 'OrderResult' object cannot be converted to 'BatchResult'"),
    (lambda st, acc, p, b: st.batch_order_detail(acc, [b]), TypeError,
     "argument 'batch': 'list' object cannot be converted to 'BatchResult'"),
]


@pytest.mark.parametrize("call,exc,text", ARGUMENT_ERRORS)
def test_argument_errors_raise_and_send_nothing(server, stock, account, placed, batch, call, exc, text):
    sent = len(batch_frames(server))
    with pytest.raises(exc) as raised:
        call(stock, account, placed, batch)
    assert str(raised.value) == text
    assert len(batch_frames(server)) == sent


def test_sequences_of_other_kinds_are_taken(server, stock, account, placed):
    for orders in ((placed,), Orders([placed]), [placed, placed]):
        result = stock.batch_cancel_order(account, orders)
        assert result.is_success, result.message
    assert [len([k for k in f["body"] if k.startswith("txse")]) for f in batch_frames(server)] == [1, 1, 2]


def emg(st, p, quantity):
    change = st.make_modify_quantity_obj(p, quantity)
    change.market_type = MarketType.Emg
    return change


ITEM_CHECKS = [
    (lambda st, acc, p: st.batch_place_order(acc, [order(), order(quantity=0)]), "Quantity must >= 1, input is 0"),
    (lambda st, acc, p: st.batch_place_order(acc, [order(price="1,5"), order(quantity=0)]),
     "Price should be numbers, input is 1,5"),
    (lambda st, acc, p: st.batch_place_order(acc, [order(price_type=PriceType.Market)]), "Price should be empty"),
    (lambda st, acc, p: st.batch_place_order(acc, [order(market_type=MarketType.Odd, quantity=1000)]),
     "Quantity must < 1000, input is 1000"),
    (lambda st, acc, p: st.batch_modify_quantity(acc, [emg(st, p, 2000), emg(st, p, 1500)]),
     "Quantity must < 1000, input is 1500"),
    (lambda st, acc, p: st.batch_modify_quantity(acc, [st.make_modify_quantity_obj(p, 1500)]),
     "Quantity must be multiply of 1000, input is 1500"),
    (lambda st, acc, p: st.batch_modify_price(acc, [st.make_modify_price_obj(p, "11"), st.make_modify_price_obj(p)]),
     "Not enough parameter to modify price"),
    (lambda st, acc, p: st.batch_modify_price(acc, [st.make_modify_price_obj(p, "11", PriceType.Market)]),
     "Price should be empty"),
    (lambda st, acc, p: st.batch_modify_price(acc, [st.make_modify_price_obj(p, "1.2.3")]),
     "Price should be numbers, input is 1.2.3"),
]


@pytest.mark.parametrize("call,message", ITEM_CHECKS)
def test_item_checks_refuse_the_batch_before_sending(server, stock, account, placed, call, message):
    expect_failure(call(stock, account, placed), message)
    assert batch_frames(server) == []


def test_events_of_items_checked_before_a_failing_one_stay_raised(server, sdk, stock, account):
    events = Recorder()
    sdk.set_on_event(events)
    result = stock.batch_place_order(account, [order(user_def="あいうえ"), order(), order(quantity=0),
                                               order(user_def="never checked")])
    expect_failure(result, "Quantity must >= 1, input is 0")
    assert batch_frames(server) == []
    # Events keep their order: one more, raised later, comes after the first.
    assert stock.batch_place_order(account, [order(user_def="later text!")]).is_success
    calls = events.wait_calls(lambda calls: len([c for c in calls if c[0] == "400"]) >= 2)
    texts = [message for code, message in calls if code == "400"]
    assert ["[あいうえ]" in texts[0], "[later text!]" in texts[1], len(texts)] == [True, True, 2]


def test_batches_before_login(server, stock, placed, account, batch):
    other = CoreSDK(server.wss_url()).stock
    for method, call in ALL.items():
        expect_failure(call(other, account, placed, batch), "Not Login Error")
    # Not logged in comes before every check.
    expect_failure(other.batch_place_order(account, [order(quantity=0)]), "Not Login Error")
    expect_failure(other.batch_modify_price(account, [other.make_modify_price_obj(placed)]), "Not Login Error")
    assert len(batch_frames(server)) == 1  # the batch fixture's list query only


# ---- waiting ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", list(ALL))
def test_connection_lost_while_waiting(server, stock, account, placed, batch, method):
    result = cut_off_while_waiting(server, BATCH_OPRN, lambda: ALL[method](stock, account, placed, batch))
    expect_failure(result, CLOSED)


@pytest.mark.parametrize("method", ["batch_order_lists", "batch_order_detail", "batch_place_order"])
def test_notice_arrives_while_a_batch_call_waits(server, sdk, stock, account, placed, batch, method):
    # The reply is held back; a notice pushed meanwhile reaches its callback,
    # whose thread needs the interpreter lock, and this thread sends the reply.
    notices = Recorder()
    sdk.set_on_order(notices)
    sent_before = len(batch_frames(server))
    server.control.rule(BATCH_OPRN, none=True, once=True)
    waiting = Runner(lambda: ALL[method](stock, account, placed, batch))
    waiting.start()
    frame = server.control.wait_frames(sent_before + 1, oprn=BATCH_OPRN, timeout=WAIT)[-1]
    server.control.push_order(record={**record("N1")})
    # The placed fixture's own notice may reach the recorder too, late on a
    # busy machine: only the one pushed here counts.
    ours = lambda calls: [(error, notice.seq_no) for error, notice in calls if notice and notice.seq_no == "N1"]
    calls = notices.wait_calls(lambda calls: ours(calls))
    assert ours(calls) == [(None, "N1")]
    assert waiting.is_alive()  # it cannot have an answer yet
    element = batch_record if method == "batch_order_lists" else record
    header = {**REPLY_HEADER, "_requestID": frame["header"]["_requestID"]}
    server.control.send_json(header, orders_body([element("R1")]))
    result = waiting.outcome()
    assert result.is_success, result.message
    assert [getattr(r, "batch_seq_no", None) or r.seq_no for r in result.data] == ["R1"]


# ---- the classes -----------------------------------------------------------------------

HELP = {
    "batch_place_order": ("($self, account, orders)", "Send in a new batch order"),
    "batch_modify_quantity": ("($self, account, orders)", "Batch modify order quantity"),
    "batch_modify_price": ("($self, account, orders)", "Batch Modify order price"),
    "batch_cancel_order": ("($self, account, orders)", "Batch cancel  active order"),
    "batch_order_lists": ("($self, account)", "Get batch order record list"),
    "batch_order_detail": ("($self, account, batch)", "Check execution status of  batch list"),
}


@pytest.mark.parametrize("name", list(HELP))
def test_help_texts(sdk, name):
    signature, summary = HELP[name]
    method = getattr(type(sdk.stock), name)
    assert method.__text_signature__ == signature
    lines = method.__doc__.split("\n")
    assert lines[0] == summary
    assert "Args:" in lines and "Return:" in lines and "Example:" in lines
    assert str(inspect.signature(method)) == signature.replace("$self,", "self, /,")


def test_batch_methods_in_the_class_order(sdk):
    names = [n for n in vars(type(sdk.stock)) if not n.startswith("_")]
    batch_names = [n for n in names if n.startswith("batch_")]
    assert batch_names == list(HELP)
    assert names.index("make_modify_quantity_obj") < names.index("batch_place_order")


BATCH_TEXT = """BatchResult {
    function_type: 10,
    date: "20260102",
    branch_no: "6460",
    account: "9809789",
    batch_seq_no: "B9",
}"""


def test_batch_result_class(batch):
    cls = type(batch)
    assert cls.__name__ == "BatchResult" and cls.__doc__ is None
    assert repr(batch) == BATCH_TEXT and str(batch) == BATCH_TEXT
    names = ["function_type", "date", "branch_no", "account", "batch_seq_no"]
    assert [n for n in vars(cls) if not n.startswith("_")] == names
    assert {n: getattr(cls, n).__doc__ for n in names} == {
        "function_type": None, "date": None, "branch_no": "帳號", "account": "帳號", "batch_seq_no": None}
    assert batch.date == "20260102" and batch.date is not batch.date
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(AttributeError):
        batch.batch_seq_no = "B1"
    assert batch.batch_seq_no == "B9"


# ---- log lines -------------------------------------------------------------------------


def test_log_lines(server, cert, tmp_path):
    # The child runs elsewhere: a relative module path must still find the module.
    module_path = os.pathsep.join([os.path.dirname(_orvik_qel.__file__), os.environ.get("PYTHONPATH", "")])
    lines = run_logged_in("""
        from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
        order = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                      OrderType.Stock, price="10.5")
        stock = sdk.stock
        placed = stock.batch_place_order(account, [order, order])
        assert placed.is_success, placed.message
        assert stock.batch_modify_quantity(account, [stock.make_modify_quantity_obj(placed.data[0], 1000)]).is_success
        assert stock.batch_modify_price(account, [stock.make_modify_price_obj(placed.data[0], "11")]).is_success
        assert stock.batch_cancel_order(account, placed.data).is_success
        batches = stock.batch_order_lists(account)
        assert batches.is_success and len(batches.data) == 4, batches
        assert stock.batch_order_detail(account, batches.data[0]).is_success
        assert not stock.batch_place_order(account, [order, Order(BSAction.Buy, "2330", 0, MarketType.Common,
            PriceType.Limit, TimeInForce.ROD, OrderType.Stock, price="1")]).is_success
    """, server, cert, PTID, PASSWORD, tmp_path, PYTHONPATH=module_path)

    def count(pattern):
        return len([line for line in lines if re.search(pattern, line)])

    duration = r"\d+(\.\d+)?(s|ms|µs|ns)$"
    assert count(r"\] \[batch_place_order\]: " + duration) == 1  # the refused batch writes none
    assert count(r"\] \[batch_modify_quantity\]: " + duration) == 1
    assert count(r"\] \[modify_price\]: " + duration) == 1
    assert count(r"\] \[batch_cancel_order\]: " + duration) == 1
    assert count(r"\] \[batch_order_list\]: " + duration) == 1
    assert count(r"\] \[batch_order_result\]: " + duration) == 1
    assert count(r"\] \[batch place order\] account=Account \{ .*\}, order_array=\[Order \{ .*\}, Order \{ .*\}\]$") == 2
    assert count(r"\] \[batch modify volume\] account=Account \{ .*\}, order_array=\[ModifyQuantity \{ .*\}\]$") == 1
    assert count(r"\] \[batch modify price\] account=Account \{ .*\}, order_array=\[ModifyPrice \{ .*\}\]$") == 1
    assert count(r"\] \[batch cancel order\] account=Account \{ .*\}, order_array=\[OrderResult \{ .*\}, "
                 r"OrderResult \{ .*\}\]$") == 1
    assert count(r"\] \[batch order list\] account=Account \{ .*\}$") == 1
    assert count(r"\] \[batch order detail\] account=Account \{ .*\}$") == 1

    [program] = glob.glob(str(tmp_path / "log" / "program.log.*"))
    texts = [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(program).read_text().split()]
    conditions = [t for t in texts if "[batch order] condition=" in t]
    assert len(conditions) == 3  # two placements, one quantity change
    assert all("sdk_core::orvik::orvik_sdk::batch" in t for t in conditions)
