"""Single-order trading through `Stock` against the test trading server:
placing, changing and cancelling orders, their checks and failures, the
modification objects, pushed order and fill notices, and orders from several
threads at once."""

import base64
import inspect
import re
from pathlib import Path

import pytest

from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import Recorder, Runner, cut_off_while_waiting, expect_failure, ok_status, order_record, run_logged_in
from market_data import MarketDataServer

PTID = "A123456789"
PASSWORD = "order-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
ORDER_OPRN = "SetXBFTXOrd"
SIGNATURE_KEYS = {"_sigs", "_sigf", "_sign"}
CLOSED = "Unable to make method calls because underlying connection is closed"
CAN_NOT_MODIFY = "此單無法進行刪改，請使用委託查詢此單狀態"

REPLY_HEADER = {"_oprn": ORDER_OPRN, "Z": 0, "_code": 0}
RECORD = order_record(txse="X0000001", clor="scripted")
NOTICE_HEADER = {"_c": "TWSE", "_t": "orvik.push.XBFTXORD", "U": PTID}

ORDER_KW = dict(buy_sell=BSAction.Buy, symbol="2330", quantity=2000, market_type=MarketType.Common,
                price_type=PriceType.Limit, time_in_force=TimeInForce.ROD, order_type=OrderType.Stock, price="10.5")


def order(**changes):
    return Order(**{**ORDER_KW, **changes})


# ---- helpers ----------------------------------------------------------------------


def order_frames(server):
    return server.control.frames(oprn=ORDER_OPRN)


# ---- fixtures ---------------------------------------------------------------------


pytestmark = pytest.mark.usefixtures("client_env")


@pytest.fixture
def placed(stock, account):
    """A working order of 2000 shares at 10.5, booked as "00000001"."""
    result = stock.place_order(account, order(user_def="mine"))
    assert result.is_success, result.message
    return result.data


# ---- the four operations ----------------------------------------------------------


def test_place_modify_and_cancel(server, sdk, logged_in):
    kind, account = logged_in
    stock = sdk.stock

    placed = stock.place_order(account, order(user_def="mine"))
    assert placed.is_success is True and placed.message is None
    p = placed.data
    assert type(p).__name__ == "OrderResult"
    assert (p.function_type, p.seq_no, p.order_no, p.branch_no, p.account, p.stock_no) == (
        0, "00000001", "A0001", "6460", "9809789", "2330")
    assert (p.price, p.quantity, p.status, p.user_def, p.filled_qty, p.is_pre_order) == (
        10.5, 2000, 10, "mine", 0, False)
    assert (p.buy_sell, p.price_type, p.time_in_force, p.order_type, p.market_type) == (
        BSAction.Buy, PriceType.Limit, TimeInForce.ROD, OrderType.Stock, MarketType.Common)

    repriced = stock.modify_price(account, stock.make_modify_price_obj(p, "11.5"))
    assert repriced.is_success is True, repriced.message
    r = repriced.data
    assert (r.function_type, r.seq_no, r.after_price_type, r.after_price, r.before_price) == (
        15, "00000001", PriceType.Limit, 11.5, 10.5)

    reduced = stock.modify_quantity(account, stock.make_modify_quantity_obj(p, 1000))
    assert reduced.is_success is True, reduced.message
    q = reduced.data
    assert (q.function_type, q.quantity, q.before_qty, q.after_qty) == (20, 1000, 2000, 1000)

    cancelled = stock.cancel_order(account, p)
    assert cancelled.is_success is True, cancelled.message
    assert (cancelled.data.function_type, cancelled.data.status) == (30, 30)

    [booked] = server.control.orders()
    assert booked["record"]["txst"] == 30
    frames = order_frames(server)
    assert [f["body"]["_oxtp"] for f in frames] == ["0", "15", "20", "30"]
    for frame in frames:
        assert frame["header"]["_intf"] == "ICPXBF"
        assert "_asyn" not in frame["body"]
        if kind == "certificate":
            # The server has verified them: the operations succeeded.
            assert SIGNATURE_KEYS <= frame["body"].keys()
        else:
            assert not SIGNATURE_KEYS & frame["body"].keys()


def test_place_order_sends_the_order_as_given(server, stock, account):
    sent = order(buy_sell=BSAction.Sell, symbol="2317", quantity=3000, price="99.5",
                 time_in_force=TimeInForce.IOC, order_type=OrderType.DayTrade, user_def="tag")
    assert stock.place_order(account, sent).is_success
    [frame] = order_frames(server)
    body = frame["body"]
    assert (body["comp"], body["sett"], body["losh"], body["symb"], body["txsh"], body["txpr"]) == (
        "6460", "9809789", "2", "2317", 3000, "99.5")
    assert (body["txpt"], body["txcn"], body["txtr"], body["clor"], body["lino"]) == ("0", "20", "10", "tag", "0")


OPERATIONS = {
    "place_order": lambda stock, account, placed, *a, **kw: stock.place_order(account, order(), *a, **kw),
    "modify_price": lambda stock, account, placed, *a, **kw: stock.modify_price(
        account, stock.make_modify_price_obj(placed, "11"), *a, **kw),
    "modify_quantity": lambda stock, account, placed, *a, **kw: stock.modify_quantity(
        account, stock.make_modify_quantity_obj(placed, 1000), *a, **kw),
    "cancel_order": lambda stock, account, placed, *a, **kw: stock.cancel_order(account, placed, *a, **kw),
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize(
    "args,kwargs,asyn",
    [
        ((), {}, None),
        ((), {"unblock": None}, None),
        ((), {"unblock": False}, None),
        ((), {"unblock": True}, 2),
        ((True,), {}, 2),
        ((False,), {}, None),
    ],
)
def test_unblock_marks_the_request_and_still_reads_the_reply(server, stock, account, placed, operation, args, kwargs,
                                                             asyn):
    result = OPERATIONS[operation](stock, account, placed, *args, **kwargs)
    assert result.is_success is True, result.message
    assert type(result.data).__name__ == "OrderResult" and result.data.seq_no
    body = order_frames(server)[-1]["body"]
    assert body.get("_asyn") == asyn


def test_arguments_by_keyword_and_objects_not_consumed(server, stock, account):
    sent = order()
    text = repr(sent)
    first = stock.place_order(account=account, py_order=sent, unblock=False)
    second = stock.place_order(py_order=sent, account=account)
    assert (first.data.seq_no, second.data.seq_no) == ("00000001", "00000002")
    assert repr(sent) == text
    change = stock.make_modify_price_obj(order=first.data, price="11", price_type=PriceType.Limit)
    assert stock.modify_price(order_res=change, account=account).is_success
    assert stock.modify_price(account, change).is_success  # sent again, same object
    assert change.new_price == "11"
    quantity = stock.make_modify_quantity_obj(order=first.data, quantity=1000)
    assert stock.modify_quantity(account=account, order_res=quantity).is_success
    assert stock.cancel_order(order_res=first.data, account=account, unblock=None).is_success
    assert len(order_frames(server)) == 6


def test_edited_modification_objects_are_sent_as_edited(server, stock, account, placed):
    change = stock.make_modify_price_obj(placed, "11")
    change.new_price_type = None  # the server takes a bare price as a limit price
    assert stock.modify_price(account, change).is_success
    body = order_frames(server)[-1]["body"]
    assert body["ttra"] == "11" and "ttpt" not in body

    change = stock.make_modify_price_obj(placed, price_type=PriceType.LimitUp)
    assert stock.modify_price(account, change).is_success
    body = order_frames(server)[-1]["body"]
    assert body["ttpt"] == "1" and "ttra" not in body

    quantity = stock.make_modify_quantity_obj(placed, 1000)
    quantity.market_type = MarketType.Odd  # checked, never sent
    quantity.new_quantity = 500
    assert stock.modify_quantity(account, quantity).is_success
    body = order_frames(server)[-1]["body"]
    assert body["ttva"] == 500
    assert not {"market_type", "lino", "sess"} & body.keys()


# ---- arguments --------------------------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda st, acc, p: st.place_order(),
     "Stock.place_order() missing 2 required positional arguments: 'account' and 'py_order'"),
    (lambda st, acc, p: st.place_order(acc, order(), None, 1),
     "Stock.place_order() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda st, acc, p: st.place_order(acc, order(), block=True),
     "Stock.place_order() got an unexpected keyword argument 'block'"),
    (lambda st, acc, p: st.place_order(acc, order(), py_order=order()),
     "Stock.place_order() got multiple values for argument 'py_order'"),
    (lambda st, acc, p: st.place_order(None, order()),
     "argument 'account': 'NoneType' object cannot be converted to 'Account'"),
    (lambda st, acc, p: st.place_order("9809789", None),
     "argument 'account': 'str' object cannot be converted to 'Account'"),
    (lambda st, acc, p: st.place_order(acc, p),
     "argument 'py_order': 'OrderResult' object cannot be converted to 'Order'"),
    (lambda st, acc, p: st.place_order(acc, order(), unblock=1),
     "argument 'unblock': 'int' object cannot be converted to 'PyBool'"),
    (lambda st, acc, p: st.place_order(acc, order(), 0),
     "argument 'unblock': 'int' object cannot be converted to 'PyBool'"),
    (lambda st, acc, p: st.place_order(acc, order(), "yes"),
     "argument 'unblock': 'str' object cannot be converted to 'PyBool'"),
    (lambda st, acc, p: st.cancel_order(acc, order()),
     "argument 'order_res': 'Order' object cannot be converted to 'OrderResult'"),
    (lambda st, acc, p: st.cancel_order(acc, p, unblock=1.0),
     "argument 'unblock': 'float' object cannot be converted to 'PyBool'"),
    (lambda st, acc, p: st.cancel_order(acc, p, order_res=p),
     "Stock.cancel_order() got multiple values for argument 'order_res'"),
    (lambda st, acc, p: st.modify_price(acc, p),
     "argument 'order_res': 'OrderResult' object cannot be converted to 'ModifyPrice'"),
    (lambda st, acc, p: st.modify_price(acc, st.make_modify_quantity_obj(p, 1000)),
     "argument 'order_res': 'ModifyQuantity' object cannot be converted to 'ModifyPrice'"),
    (lambda st, acc, p: st.modify_price(acc, st.make_modify_price_obj(p, "11"), unblock=1),
     "argument 'unblock': 'int' object cannot be converted to 'PyBool'"),
    (lambda st, acc, p: st.modify_quantity(account=acc),
     "Stock.modify_quantity() missing 1 required positional argument: 'order_res'"),
    (lambda st, acc, p: st.modify_quantity(acc, st.make_modify_price_obj(p, "11")),
     "argument 'order_res': 'ModifyPrice' object cannot be converted to 'ModifyQuantity'"),
    (lambda st, acc, p: st.modify_quantity(p, st.make_modify_quantity_obj(p, 1000)),
     "argument 'account': 'OrderResult' object cannot be converted to 'Account'"),
    (lambda st, acc, p: st.make_modify_price_obj(),
     "Stock.make_modify_price_obj() missing 1 required positional argument: 'order'"),
    (lambda st, acc, p: st.make_modify_price_obj(None),
     "argument 'order': 'NoneType' object cannot be converted to 'OrderResult'"),
    (lambda st, acc, p: st.make_modify_price_obj(p, 65),
     "argument 'price': 'int' object cannot be converted to 'PyString'"),
    (lambda st, acc, p: st.make_modify_price_obj(p, "65", 0),
     "argument 'price_type': 'int' object cannot be converted to 'PriceType'"),
    (lambda st, acc, p: st.make_modify_price_obj(p, priceType=PriceType.Limit),
     "Stock.make_modify_price_obj() got an unexpected keyword argument 'priceType'"),
    (lambda st, acc, p: st.make_modify_quantity_obj(p),
     "Stock.make_modify_quantity_obj() missing 1 required positional argument: 'quantity'"),
    (lambda st, acc, p: st.make_modify_quantity_obj(p, 1000.0),
     "argument 'quantity': 'float' object cannot be interpreted as an integer"),
    (lambda st, acc, p: st.make_modify_quantity_obj(p, "1000"),
     "argument 'quantity': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call,text", ARGUMENT_ERRORS)
def test_argument_errors_raise_and_send_nothing(server, stock, account, placed, call, text):
    with pytest.raises(TypeError) as raised:
        call(stock, account, placed)
    assert str(raised.value) == text
    assert len(order_frames(server)) == 1  # the placing of the fixture only


def test_out_of_range_quantity_for_a_change(stock, placed):
    with pytest.raises(OverflowError):
        stock.make_modify_quantity_obj(placed, 2**63)


# ---- failures returned as results --------------------------------------------------

ORDER_CHECKS = [
    (dict(quantity=0), "Quantity must >= 1, input is 0"),
    (dict(quantity=-1000), "Quantity must >= 1, input is -1000"),
    (dict(market_type=MarketType.Odd, quantity=1000), "Quantity must < 1000, input is 1000"),
    (dict(market_type=MarketType.IntradayOdd, quantity=1500), "Quantity must < 1000, input is 1500"),
    (dict(quantity=1500), "Quantity must be multiply of 1000, input is 1500"),
    (dict(market_type=MarketType.Emg, quantity=999), "Quantity must be multiply of 1000, input is 999"),
    (dict(quantity=500000), "Quantity must small or equal to 499000, input is 500000"),
    (dict(price=None), "Must Provide Price"),
    (dict(price="10,5"), "Price should be numbers, input is 10,5"),
    (dict(price="1.2.3"), "Price should be numbers, input is 1.2.3"),
    (dict(price=""), "Price should be numbers, input is "),
    (dict(price="-1"), "Price should be numbers, input is -1"),
    (dict(price_type=PriceType.Market), "Price should be empty"),
    (dict(price_type=PriceType.UnSupported), "No UnSupported or UnDefined type"),
    (dict(market_type=MarketType.UnDefined), "No UnSupported or UnDefined type"),
    (dict(buy_sell=BSAction.UnSupported), "No UnSupported or UnDefined type"),
    (dict(time_in_force=TimeInForce.UnDefined), "No UnSupported or UnDefined type"),
    (dict(order_type=OrderType.UnSupported), "No UnSupported or UnDefined type"),
]


@pytest.mark.parametrize("changes,message", ORDER_CHECKS)
def test_order_checks(server, stock, account, changes, message):
    expect_failure(stock.place_order(account, order(**changes)), message)
    assert order_frames(server) == []


PRICE_CHECKS = [
    # (price, price type, price type of the order being changed), message
    ((None, None, None), "Not enough parameter to modify price"),
    ((None, PriceType.Limit, None), "Must Provide Price"),
    ((None, PriceType.Market, None), "MarketPrice cannot change from others"),
    ((None, PriceType.UnSupported, None), "No UnSupported or UnDefined type"),
    (("11", PriceType.UnDefined, None), "No UnSupported or UnDefined type"),
    (("11", PriceType.Market, None), "Price should be empty"),
    (("11", PriceType.Reference, None), "Price should be empty"),
    (("11", None, PriceType.Market), "MarketPrice cannot change to others"),
    (("12,5", None, None), "Price should be numbers, input is 12,5"),
    (("1e3", PriceType.Limit, None), "Price should be numbers, input is 1e3"),
    (("１２", None, None), "Price should be numbers, input is １２"),
    ((".", None, None), "Price should be numbers, input is ."),
    (("", None, None), "Price should be numbers, input is "),
]


@pytest.mark.parametrize("change,message", PRICE_CHECKS)
def test_price_change_checks(server, stock, account, placed, change, message):
    price, price_type, order_price_type = change
    modify = stock.make_modify_price_obj(placed, price, price_type)
    if order_price_type is not None:
        modify.price_type = order_price_type
    expect_failure(stock.modify_price(account, modify), message)
    assert len(order_frames(server)) == 1


QUANTITY_CHECKS = [
    (MarketType.Odd, 1000, "Quantity must < 1000, input is 1000"),
    (MarketType.EmgOdd, 2000, "Quantity must < 1000, input is 2000"),
    (MarketType.Emg, 1500, "Quantity must < 1000, input is 1500"),
    (MarketType.Common, 1500, "Quantity must be multiply of 1000, input is 1500"),
    (MarketType.Fixing, -1, "Quantity must be multiply of 1000, input is -1"),
    (MarketType.UnDefined, 999, "Quantity must be multiply of 1000, input is 999"),
]


@pytest.mark.parametrize("market_type,quantity,message", QUANTITY_CHECKS)
def test_quantity_change_checks(server, stock, account, placed, market_type, quantity, message):
    modify = stock.make_modify_quantity_obj(placed, quantity)
    modify.market_type = market_type
    expect_failure(stock.modify_quantity(account, modify), message)
    assert len(order_frames(server)) == 1


def test_cancelling_an_order_without_stock_number(server, stock, account, placed):
    placed.stock_no = None
    expect_failure(stock.cancel_order(account, placed), CAN_NOT_MODIFY)
    assert len(order_frames(server)) == 1


def cancel_unknown(stock, account, placed):
    placed.seq_no = "99999999"
    return stock.cancel_order(account, placed)


def cancel_twice(stock, account, placed):
    assert stock.cancel_order(account, placed).is_success
    return stock.cancel_order(account, placed)


def reprice_cancelled(stock, account, placed):
    assert stock.cancel_order(account, placed).is_success
    return stock.modify_price(account, stock.make_modify_price_obj(placed, "11"))


@pytest.mark.parametrize(
    "call,cause",
    [
        (cancel_unknown, "查無此委託"),
        (cancel_twice, "委託已無法刪改"),
        (reprice_cancelled, "委託已無法刪改"),
        (lambda st, acc, p: st.modify_quantity(acc, st.make_modify_quantity_obj(p, 3000)), "改量數量錯誤"),
    ],
)
def test_refusal_by_the_server_gives_its_cause(stock, account, placed, call, cause):
    expect_failure(call(stock, account, placed), cause)


def test_scripted_refusal_with_a_status_cause(server, stock, account):
    status = ok_status(code=12, erro="12", cause="額度不足")
    server.control.rule(ORDER_OPRN, {"TAStatus": status}, once=True)
    expect_failure(stock.place_order(account, order()), "額度不足")


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_reply_without_the_order_record(server, stock, account, placed, operation):
    server.control.rule(ORDER_OPRN, {"TAStatus": ok_status()}, once=True)
    expect_failure(OPERATIONS[operation](stock, account, placed), "查無資料")


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_connection_lost_while_waiting(server, stock, account, placed, operation):
    result = cut_off_while_waiting(server, ORDER_OPRN, lambda: OPERATIONS[operation](stock, account, placed))
    expect_failure(result, CLOSED)


def test_operations_before_login(server, stock, account, placed):
    other = CoreSDK(server.wss_url()).stock
    for operation in OPERATIONS.values():
        expect_failure(operation(other, account, placed), "Not Login Error")
    # Not logged in comes before every check.
    expect_failure(other.place_order(account, order(quantity=0)), "Not Login Error")
    expect_failure(other.modify_price(account, other.make_modify_price_obj(placed)), "Not Login Error")
    assert len(order_frames(server)) == 1


def test_operations_after_logout(server, sdk, stock, account, placed):
    assert sdk.logout() is True
    for operation in OPERATIONS.values():
        expect_failure(operation(stock, account, placed), "Not Login Error")
    assert len(order_frames(server)) == 1


# ---- modification objects ----------------------------------------------------------


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (("65",), {}, ("65", PriceType.Limit)),
        ((), {"price_type": PriceType.LimitUp}, (None, PriceType.LimitUp)),
        ((), {}, (None, None)),
        ((None, None), {}, (None, None)),
        (("65", PriceType.Reference), {}, ("65", PriceType.Reference)),
        ((), {"price": "abc"}, ("abc", PriceType.Limit)),
    ],
)
def test_make_modify_price_obj(stock, placed, args, kwargs, expected):
    m = stock.make_modify_price_obj(placed, *args, **kwargs)
    assert type(m).__name__ == "ModifyPrice"
    assert (m.new_price, m.new_price_type) == expected
    assert (m.txse, m.order_no, m.date, m.asty, m.stock_no) == (
        "00000001", "A0001", placed.date, "1", "2330")
    assert m.price_type == PriceType.Limit


@pytest.mark.parametrize("quantity", [1000, 0, -1000, True])
def test_make_modify_quantity_obj(stock, placed, quantity):
    m = stock.make_modify_quantity_obj(placed, quantity)
    assert type(m).__name__ == "ModifyQuantity"
    assert m.new_quantity == int(quantity) and type(m.new_quantity) is int
    assert (m.txse, m.order_no, m.date, m.asty, m.stock_no, m.market_type) == (
        "00000001", "A0001", placed.date, "1", "2330", MarketType.Common)


def test_modification_objects_need_no_login(server, stock, placed):
    other = CoreSDK(server.wss_url()).stock
    assert other.make_modify_price_obj(placed, "1").new_price == "1"
    assert other.make_modify_quantity_obj(placed, 1).new_quantity == 1


def test_order_without_number_gives_empty_order_no(stock, placed):
    placed.order_no = None
    assert stock.make_modify_price_obj(placed, "1").order_no == ""
    assert stock.make_modify_quantity_obj(placed, 1000).order_no == ""


@pytest.mark.parametrize(
    "attribute,makers",
    [
        ("stock_no", ["price", "quantity"]),
        ("price_type", ["price"]),
    ],
)
def test_orders_that_cannot_be_changed(stock, placed, attribute, makers):
    setattr(placed, attribute, None)
    make = {
        "price": lambda: stock.make_modify_price_obj(placed, "11"),
        "quantity": lambda: stock.make_modify_quantity_obj(placed, 1000),
    }
    for name in makers:
        with pytest.raises(ValueError) as raised:
            make[name]()
        assert str(raised.value) == CAN_NOT_MODIFY
    for name in set(make) - set(makers):
        make[name]()


PRICE_DOCS = {"txse": "委託單號", "order_no": "委託書號", "date": "日期", "asty": "資產類別", "price_type": None,
              "stock_no": "商品代碼", "new_price": "異動後有效價格", "new_price_type": "價格別異動"}
QUANTITY_DOCS = {"txse": "委託單號", "order_no": "委託書號", "date": "日期", "asty": "資產類別", "market_type": None,
                 "stock_no": "商品代碼", "new_quantity": "異動後有效總量"}


@pytest.mark.parametrize("kind,docs", [("price", PRICE_DOCS), ("quantity", QUANTITY_DOCS)])
def test_modification_classes(stock, placed, kind, docs):
    obj = stock.make_modify_price_obj(placed, "1") if kind == "price" else stock.make_modify_quantity_obj(placed, 1)
    cls = type(obj)
    assert cls.__doc__ is None
    assert [name for name in vars(cls) if not name.startswith("_")] == list(docs)
    assert {name: getattr(cls, name).__doc__ for name in docs} == docs
    assert repr(obj).startswith(f"<builtins.{cls.__name__} object at 0x") and str(obj) == repr(obj)
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del obj.txse
    assert obj.txse == "00000001"
    with pytest.raises(AttributeError):
        obj.other = 1


@pytest.mark.parametrize(
    "name,value,read_back",
    [
        ("new_price", None, None),
        ("new_price", "12.5", "12.5"),
        ("new_price", "not checked here", "not checked here"),
        ("new_price_type", None, None),
        ("new_price_type", PriceType.UnSupported, PriceType.UnSupported),
        ("price_type", PriceType.Market, PriceType.Market),
        ("txse", "X1", "X1"),
        ("asty", "2", "2"),
        ("stock_no", "台積電", "台積電"),
    ],
)
def test_modify_price_setters(stock, placed, name, value, read_back):
    m = stock.make_modify_price_obj(placed, "11")
    setattr(m, name, value)
    assert getattr(m, name) == read_back


@pytest.mark.parametrize(
    "name,value,exc,text",
    [
        ("price_type", 0, TypeError, "'int' object cannot be converted to 'PriceType'"),
        ("price_type", None, TypeError, "'NoneType' object cannot be converted to 'PriceType'"),
        ("new_price_type", MarketType.Common, TypeError, "'MarketType' object cannot be converted to 'PriceType'"),
        ("new_price", 12.5, TypeError, "'float' object cannot be converted to 'PyString'"),
        ("txse", None, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ("date", "\ud800", UnicodeEncodeError, None),
    ],
)
def test_modify_price_setter_refusals(stock, placed, name, value, exc, text):
    m = stock.make_modify_price_obj(placed, "11")
    before = getattr(m, name)
    with pytest.raises(exc) as raised:
        setattr(m, name, value)
    if text is not None:
        assert str(raised.value) == text
    assert getattr(m, name) == before


@pytest.mark.parametrize(
    "name,value,read_back",
    [
        ("new_quantity", 0, 0),
        ("new_quantity", -(2**63), -(2**63)),
        ("new_quantity", True, 1),
        ("market_type", MarketType.Odd, MarketType.Odd),
        ("order_no", "", ""),
    ],
)
def test_modify_quantity_setters(stock, placed, name, value, read_back):
    m = stock.make_modify_quantity_obj(placed, 1000)
    setattr(m, name, value)
    got = getattr(m, name)
    assert got == read_back and type(got) is type(read_back)


@pytest.mark.parametrize(
    "name,value,exc",
    [
        ("new_quantity", "5", TypeError),
        ("new_quantity", 5.0, TypeError),
        ("new_quantity", None, TypeError),
        ("new_quantity", 2**63, OverflowError),
        ("market_type", 2, TypeError),
        ("market_type", PriceType.Limit, TypeError),
        ("stock_no", 2330, TypeError),
    ],
)
def test_modify_quantity_setter_refusals(stock, placed, name, value, exc):
    m = stock.make_modify_quantity_obj(placed, 1000)
    before = getattr(m, name)
    with pytest.raises(exc):
        setattr(m, name, value)
    assert getattr(m, name) == before


def test_enumeration_attributes_are_new_objects(stock, placed):
    m = stock.make_modify_price_obj(placed, "11")
    first, second = m.new_price_type, m.new_price_type
    assert first == second == PriceType.Limit
    assert first is not second and first is not PriceType.Limit
    q = stock.make_modify_quantity_obj(placed, 1000)
    assert q.market_type is not q.market_type


# ---- order results ------------------------------------------------------------------

PLACED_TEXT = """OrderResult {
    function_type: 0,
    date: "20260102",
    seq_no: "00000001",
    branch_no: "6460",
    account: "9809789",
    order_no: "A0001",
    asset_type: 1,
    market: "TAIEX",
    market_type: Common,
    stock_no: "2330",
    buy_sell: Buy,
    price_type: Limit,
    price: 10.5,
    quantity: 2000,
    time_in_force: ROD,
    order_type: Stock,
    is_pre_order: False,
    status: 10,
    after_price_type: None,
    after_price: None,
    unit: None,
    after_qty: None,
    filled_qty: 0,
    filled_money: 0,
    before_qty: None,
    before_price: None,
    user_def: "mine",
    last_time: "093005367",
    error_message: None,
}"""


def test_order_result_of_a_reply(placed):
    placed.date = "20260102"  # today's date and time in the reply; fixed for the comparison
    placed.last_time = "093005367"
    assert repr(placed) == PLACED_TEXT and str(placed) == PLACED_TEXT


@pytest.mark.parametrize(
    "name,value,line",
    [
        ("price", 66.0, "    price: 66,"),
        ("price", None, "    price: None,"),
        ("quantity", 2**40, "    quantity: 1099511627776,"),
        ("after_price_type", PriceType.LimitDown, "    after_price_type: LimitDown,"),
        ("time_in_force", None, "    time_in_force: None,"),
        ("is_pre_order", True, "    is_pre_order: True,"),
        ("error_message", "x\ty", '    error_message: "x\\ty",'),
        ("function_type", None, "    function_type: None,"),
    ],
)
def test_order_result_of_a_reply_set_and_get(placed, name, value, line):
    setattr(placed, name, value)
    assert getattr(placed, name) == value
    lines = repr(placed).split("\n")
    assert len(lines) == 31 and line in lines


def test_changed_order_result_is_what_gets_sent(server, stock, account, placed):
    placed.order_no = None
    result = stock.cancel_order(account, placed)
    expect_failure(result, "查無此委託")  # booked with "A0001"
    assert order_frames(server)[-1]["body"]["comm"] == ""


# ---- pushed notices --------------------------------------------------------------------


def watch(sdk):
    notices = Recorder()
    sdk.set_on_order(notices.tagged("order"))
    sdk.set_on_order_changed(notices.tagged("changed"))
    sdk.set_on_filled(notices.tagged("filled"))
    return notices


def test_notices_of_every_operation_in_order(server, sdk, stock, account):
    notices = watch(sdk)
    first = stock.place_order(account, order(user_def="one")).data
    assert stock.modify_price(account, stock.make_modify_price_obj(first, "11")).is_success
    assert stock.modify_quantity(account, stock.make_modify_quantity_obj(first, 1000)).is_success
    assert stock.cancel_order(account, first).is_success
    server.control.set(auto_fill=True)
    second = stock.place_order(account, order(user_def="two", quantity=3000)).data

    calls = notices.wait_count(6)
    assert [(kind, error) for kind, error, _ in calls] == [
        ("order", None), ("changed", None), ("changed", None), ("changed", None), ("order", None),
        ("filled", None)]
    records = [record for _, _, record in calls]
    assert [type(r).__name__ for r in records] == ["OrderResult"] * 5 + ["FilledData"]
    assert [(r.seq_no, r.function_type) for r in records[:5]] == [
        ("00000001", 0), ("00000001", 15), ("00000001", 20), ("00000001", 30), ("00000002", 0)]
    assert (records[1].after_price, records[2].after_qty, records[3].status) == (11.0, 1000, 30)
    fill = records[5]
    assert (fill.seq_no, fill.order_no, fill.stock_no, fill.user_def) == ("00000002", "A0002", "2330", "two")
    assert (fill.buy_sell, fill.order_type, fill.filled_qty, fill.filled_price, fill.filled_avg_price) == (
        BSAction.Buy, OrderType.Stock, 3000, 10.5, 10.5)
    assert (fill.branch_no, fill.account, fill.filled_no) == ("6460", "9809789", "00000001")
    assert (first.seq_no, second.seq_no) == ("00000001", "00000002")


def test_notice_arrives_while_an_order_waits(server, sdk, stock, account):
    # The order's reply is held back; a notice pushed meanwhile must reach
    # its callback, whose thread needs the interpreter lock.
    notices = watch(sdk)
    server.control.rule(ORDER_OPRN, none=True, once=True)
    waiting = Runner(lambda: stock.place_order(account, order()))
    waiting.start()
    [frame] = server.control.wait_frames(1, oprn=ORDER_OPRN, timeout=WAIT)
    server.control.push_order(record=order_record(txse="N1"))
    [(kind, error, record)] = notices.wait_count(1)
    assert (kind, error, record.seq_no) == ("order", None, "N1")
    assert waiting.is_alive()  # it cannot have an answer yet
    header = {**REPLY_HEADER, "_requestID": frame["header"]["_requestID"]}
    server.control.send_json(header, {"TAStatus": ok_status(), "XBFTXORD": RECORD})
    result = waiting.outcome()
    assert result.is_success and (result.data.seq_no, result.data.user_def) == ("X0000001", "scripted")


def test_notices_while_another_thread_places_orders(server, sdk, stock, account):
    notices = watch(sdk)
    count = 8
    placer = Runner(lambda: [stock.place_order(account, order(user_def=f"u{i}")) for i in range(count)])
    placer.start()
    calls = notices.wait_count(count)
    results = placer.outcome()
    assert all(r.is_success for r in results)
    assert [(kind, record.seq_no, record.user_def) for kind, _, record in calls] == [
        ("order", r.data.seq_no, r.data.user_def) for r in results]
    assert [r.data.user_def for r in results] == [f"u{i}" for i in range(count)]


# ---- several threads ------------------------------------------------------------------


def test_second_order_goes_while_the_first_waits(server, stock, account):
    server.control.rule(ORDER_OPRN, none=True, once=True)
    held = Runner(lambda: stock.place_order(account, order(user_def="held")))
    held.start()
    [frame] = server.control.wait_frames(1, oprn=ORDER_OPRN, timeout=WAIT)
    # Nothing of the first call is held while it waits: the second one is
    # sent and answered meanwhile, on the same session.
    second = Runner(lambda: stock.place_order(account, order(user_def="second")))
    second.start()
    second = second.outcome()
    assert second.is_success and (second.data.seq_no, second.data.user_def) == ("00000001", "second")
    assert held.is_alive()
    header = {**REPLY_HEADER, "_requestID": frame["header"]["_requestID"]}
    server.control.send_json(header, {"TAStatus": ok_status(), "XBFTXORD": RECORD})
    first = held.outcome()
    assert first.is_success and (first.data.seq_no, first.data.user_def) == ("X0000001", "scripted")


def test_two_threads_placing_orders_each_get_their_own_results(server, sdk, account):
    count = 10

    def place(tag):
        stock = sdk.stock  # a Stock object of its own, the same session
        return [stock.place_order(account, order(user_def=f"{tag}{i}")) for i in range(count)]

    runners = [Runner(lambda tag=tag: place(tag)) for tag in "ab"]
    for r in runners:
        r.start()
    outcomes = [r.outcome() for r in runners]
    seq_nos = set()
    for tag, results in zip("ab", outcomes):
        assert all(r.is_success for r in results), [r.message for r in results]
        assert [r.data.user_def for r in results] == [f"{tag}{i}" for i in range(count)]
        seq_nos.update(r.data.seq_no for r in results)
    booked = {o["record"]["txse"]: o["record"]["clor"] for o in server.control.orders()}
    assert seq_nos == set(booked) and len(booked) == 2 * count
    for results in outcomes:
        for r in results:
            assert booked[r.data.seq_no] == r.data.user_def


# ---- the class ----------------------------------------------------------------------

HELP = {
    "place_order": ("($self, account, py_order, unblock=None)", "Send in a new order",
                    "unblock  ( bool ) ( optional ) : Using unblock mode ;   default : False"),
    "cancel_order": ("($self, account, order_res, unblock=None)", "Cancel an active order",
                     "unblock ( bool ) ( optional ) : Using unblock mode ; default : False"),
    "modify_price": ("($self, account, order_res, unblock=None)", "Modify order price",
                     "unblock ( bool ) ( optional ) : Using unblock mode ; default : False"),
    "modify_quantity": ("($self, account, order_res, unblock=None)", "Modify order quantity",
                        "unblock ( bool ) ( optional ) : Using unblock mode ; default : False"),
    "make_modify_price_obj": ("($self, order, price=None, price_type=None)", "Set price change for order", None),
    "make_modify_quantity_obj": ("($self, order, quantity)", "Set quantity change for order", None),
}


@pytest.mark.parametrize("name", list(HELP))
def test_help_texts(sdk, name):
    signature, summary, unblock_line = HELP[name]
    method = getattr(type(sdk.stock), name)
    assert method.__text_signature__ == signature
    lines = method.__doc__.split("\n")
    assert lines[0] == summary
    assert "Args:" in lines and "Return:" in lines
    if unblock_line is not None:
        assert "    " + unblock_line in lines
    assert str(inspect.signature(method)) == signature.replace("$self,", "self, /,")


def test_place_order_return_text(sdk):
    doc = type(sdk.stock).place_order.__doc__
    assert ("    An object contains order information. ( if using unblock mode, the order result may not contain "
            "whole information.)") in doc.split("\n")


# ---- log lines ------------------------------------------------------------------------


def test_result_line_and_no_secret_in_the_logs(server, cert, tmp_path):
    token, api_key = "market-token-5d1c9e", "market-key-a47be2"
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=token)
    certdir = Path(server.ca_file).parent
    market = MarketDataServer(str(certdir / "server.pem"), str(certdir / "server.key"), api_key=api_key).start()
    try:
        lines = run_logged_in("""
            from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
            def order(quantity):
                return Order(BSAction.Buy, "2330", quantity, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                             OrderType.Stock, price="10.5")
            stock = sdk.stock
            placed = stock.place_order(account, order(1000))
            assert placed.is_success, placed.message
            assert not stock.place_order(account, order(0)).is_success
            assert stock.cancel_order(account, placed.data, True).is_success
            assert sdk.exchange_realtime_token() == os.environ["T_API_KEY"]
        """, server, cert, PTID, PASSWORD, tmp_path, T_API_KEY=api_key, ORVIK_MARKET_DATA_URL=market.url())
    finally:
        market.stop()
    duration = r"\d+(\.\d+)?(s|ms|µs|ns)"
    assert len([line for line in lines if re.search(rf"\] \[place_order\]: {duration}$", line)]) == 1
    assert len([line for line in lines if re.search(rf"\] \[cancel_order\]: {duration}$", line)]) == 1
    assert len([line for line in lines if "] [place_order] account=" in line]) == 2
    assert any(line.endswith(", is_async=true") and "] [cancel_order] order=" in line for line in lines)

    # Every credential, in every log file (the frame lines are written at Debug).
    texts = []
    files = sorted((tmp_path / "log").iterdir())
    assert [f.name.split(".log.")[0] for f in files] == ["client", "notify", "program"]
    for path in files:
        if path.name.startswith("program.log."):
            texts += [base64.b64decode(raw).decode("utf-8", "replace") for raw in path.read_text().split()]
        else:
            texts += path.read_text().splitlines()
    login_signatures = [f["body"]["auth"] for f in server.control.frames(oprn="AthMFAAUTHN") if "auth" in f["body"]]
    signatures = [f["body"]["_sign"] for f in order_frames(server)]
    assert len(login_signatures) == 1 and len(signatures) == 2
    assert len(market.recorded()) == 1
    for secret in [PASSWORD, cert.password, *login_signatures, *signatures, token, api_key]:
        assert not any(secret in text for text in texts)
    # The second login request's "auin" is the personal ID, not a secret.
    assert any("[method call] = " in text and f'"auca":100,"auin":"{PTID}"' in text for text in texts)



def test_no_result_line_when_the_reply_cannot_be_read(server, cert, tmp_path):
    # The wait ends with the reading error: only the readable reply's line is written.
    unreadable = '{"_oprn":$oprn,"_requestID":$requestID,"Z":0,"_code":0}{"TAStatus":NaN}'
    for oprn in ("SetXBFTXOrd", "BatXBFTXOrd"):
        server.control.rule(oprn, raw=unreadable, once=True)
    lines = run_logged_in("""
        from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
        order = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                      OrderType.Stock, price="10.5")
        stock = sdk.stock
        for place in (lambda: stock.place_order(account, order), lambda: stock.batch_place_order(account, [order])):
            failed = place()
            assert not failed.is_success and "parse error" in failed.message, failed.message
            placed = place()
            assert placed.is_success, placed.message
    """, server, cert, PTID, PASSWORD, tmp_path)
    duration = r"\d+(\.\d+)?(s|ms|µs|ns)"
    for label in ("place_order", "batch_place_order"):
        assert len([line for line in lines if re.search(rf"\] \[{label}\]: {duration}$", line)]) == 1, label