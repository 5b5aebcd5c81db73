"""The enumeration classes and Order, which need no session."""

import weakref

import pytest

from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce

ENUMS = {
    BSAction: ["Buy", "Sell", "UnSupported", "UnDefined"],
    TimeInForce: ["ROD", "FOK", "IOC", "UnSupported", "UnDefined"],
    OrderType: ["Stock", "Margin", "Short", "SBL", "DayTrade", "UnSupported", "UnDefined"],
    PriceType: ["Limit", "Market", "LimitUp", "LimitDown", "Reference", "UnSupported", "UnDefined"],
    MarketType: ["Common", "Fixing", "Odd", "IntradayOdd", "Emg", "EmgOdd", "UnSupported", "UnDefined"],
}
MEMBERS = [(cls, name, value) for cls, names in ENUMS.items() for value, name in enumerate(names)]


def member_id(param):
    return param.__name__ if isinstance(param, type) else str(param)


# ---- enumerations -------------------------------------------------------------------


@pytest.mark.parametrize("cls,name,value", MEMBERS, ids=lambda p: member_id(p))
def test_member(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert int(member) == value
    assert repr(member) == f"{cls.__name__}.{name}"
    assert str(member) == repr(member)
    assert member == value and not (member != value)
    assert member != value + 1
    assert member == getattr(cls, name)
    assert getattr(cls, name) is member


@pytest.mark.parametrize("cls", list(ENUMS), ids=member_id)
def test_enum_class_has_exactly_its_members(cls):
    public = [name for name in vars(cls) if not name.startswith("_")]
    assert sorted(public) == sorted(ENUMS[cls])


@pytest.mark.parametrize("cls", list(ENUMS), ids=member_id)
def test_enum_class_cannot_be_called_or_subclassed(cls):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "left,right,equal",
    [
        (TimeInForce.IOC, 2, True),
        (TimeInForce.IOC, 20, False),
        (TimeInForce.IOC, TimeInForce.ROD, False),
        (BSAction.Sell, True, True),
        (BSAction.Buy, False, True),
        (PriceType.Market, 10, False),
        (PriceType.Market, 1, True),
        (BSAction.Buy, 2**70, False),
        (BSAction.Buy, 0.0, False),
        (BSAction.Buy, "Buy", False),
        (BSAction.Buy, None, False),
        (BSAction.Buy, OrderType.Stock, False),
        (MarketType.Common, PriceType.Limit, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (right == left) is equal


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_members_are_unordered(op):
    with pytest.raises(TypeError):
        eval(f"BSAction.Buy {op} BSAction.Sell")


def test_members_are_unhashable():
    with pytest.raises(TypeError, match="unhashable"):
        hash(BSAction.Buy)
    with pytest.raises(TypeError):
        {OrderType.SBL}


def test_members_have_no_truth_value_or_index_of_their_own():
    assert bool(BSAction.Buy) is True
    with pytest.raises(TypeError):
        [1, 2][BSAction.Buy]


def test_members_keep_no_attributes():
    with pytest.raises(AttributeError):
        BSAction.Buy.value = 1
    with pytest.raises(TypeError):
        weakref.ref(BSAction.Buy)


# ---- Order ------------------------------------------------------------------------

ORDER_ARGS = dict(
    buy_sell=BSAction.Buy,
    symbol="2330",
    quantity=1000,
    market_type=MarketType.Common,
    price_type=PriceType.Limit,
    time_in_force=TimeInForce.ROD,
    order_type=OrderType.Stock,
)


def order(**changes):
    return Order(**{**ORDER_ARGS, **changes})


def test_order_text_form():
    text = (
        "Order {\n"
        "    buy_sell: Buy,\n"
        '    symbol: "2330",\n'
        '    price: "580.5",\n'
        "    quantity: 1000,\n"
        "    market_type: Common,\n"
        "    price_type: Limit,\n"
        "    time_in_force: ROD,\n"
        "    order_type: Stock,\n"
        "    user_def: None,\n"
        "}"
    )
    made = order(price="580.5")
    assert repr(made) == text
    assert str(made) == text


@pytest.mark.parametrize(
    "changes,lines",
    [
        ({}, ["    price: None,", "    user_def: None,"]),
        ({"user_def": "ab"}, ['    user_def: "ab",']),
        ({"user_def": 'a"b\\c\nd\te\x00f\x01'}, ['    user_def: "a\\"b\\\\c\\nd\\te\\0f\\u{1}",']),
        # Control characters only are escaped, C1 and DEL included ...
        ({"symbol": "a\x7fb\x85c\x9f\x1b"}, ['    symbol: "a\\u{7f}b\\u{85}c\\u{9f}\\u{1b}",']),
        # ... every other character stays as it is.
        ({"symbol": "台積電"}, ['    symbol: "台積電",']),
        ({"symbol": "e\u0301"}, ['    symbol: "e\u0301",']),
        ({"symbol": "a\u00a0b\u3000c"}, ['    symbol: "a\u00a0b\u3000c",']),
        ({"user_def": "\u200b\u2028\ufeff\U0001f600"}, ['    user_def: "\u200b\u2028\ufeff\U0001f600",']),
        ({"quantity": -5}, ["    quantity: -5,"]),
        ({"quantity": True}, ["    quantity: 1,"]),
        (
            {
                "buy_sell": BSAction.Sell,
                "market_type": MarketType.IntradayOdd,
                "price_type": PriceType.LimitDown,
                "time_in_force": TimeInForce.FOK,
                "order_type": OrderType.DayTrade,
            },
            [
                "    buy_sell: Sell,",
                "    market_type: IntradayOdd,",
                "    price_type: LimitDown,",
                "    time_in_force: FOK,",
                "    order_type: DayTrade,",
            ],
        ),
    ],
)
def test_order_text_form_values(changes, lines):
    text = repr(order(**changes))
    assert len(text.split("\n")) == 11
    for line in lines:
        assert line in text.split("\n")


def test_order_positional_and_keyword_arguments_agree():
    positional = Order(*ORDER_ARGS.values(), "12", "tag")
    assert repr(positional) == repr(order(price="12", user_def="tag"))


def test_order_copies_its_arguments():
    symbol = "2330"
    made = order(symbol=symbol)
    del symbol
    assert '    symbol: "2330",' in repr(made)


def test_order_has_no_attributes():
    made = order()
    for name in ["buy_sell", "symbol", "price", "quantity"]:
        assert not hasattr(made, name)
    with pytest.raises(AttributeError):
        made.symbol = "1101"
    with pytest.raises(TypeError):
        weakref.ref(made)
    assert hash(made) == hash(made)


def test_order_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("MyOrder", (Order,), {})


def test_core_sdk_can_be_subclassed():
    sub = type("MySDK", (CoreSDK,), {})
    assert issubclass(sub, CoreSDK)
