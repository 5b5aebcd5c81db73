"""The test trading server's batch operation: checks, item refusals, the
batch list and detail, and the notices of a batch."""

from __future__ import annotations

import json

import pytest
from cryptography.hazmat.primitives.asymmetric import rsa

from test_trading_server_orders import (
    ACCOUNT,
    BRANCH,
    OTHER_ACCOUNT,
    PASSWORD,
    PTID,
    UserCert,
    call,
    common,
    login,
    open_client,
    receive,
    signed,
)
from trading_server.certs import make_user_cert
from trading_server.logins import DEFAULT_ACCOUNT, REFUSE_NOT_LOGGED_IN
from trading_server.orders import RECORD_KEYS, REFUSE_ACCOUNT, REFUSE_NO_ORDER, REFUSE_QUANTITY, REFUSE_SIGNATURE

BATCH_OPRN = "BatXBFTXOrd"
SYSTEM = {"oprn": BATCH_OPRN}
FORMAT_ERROR = 9
CHANGE_FIXED = {"domn": "1", "sbdm": "0", "lino": "0", "sess": "0"}


def item(n, **fields):
    return {f"{key}{n}": value for key, value in fields.items()}


def new_item(n, **changes):
    fields = dict(lino="0", sess="0", losh="1", symb="2330", txpt="0", txpr="10.5", txsh=1000, txcn="0", txtr="0")
    return item(n, **{**fields, **changes})


def place(*items):
    body = common(_oxtp="10")
    for i in items:
        body.update(i)
    return body


def change(oxtp, *items, **extra):
    body = common(_oxtp=oxtp, **{**CHANGE_FIXED, **extra})
    for i in items:
        body.update(i)
    return body


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return UserCert(make_user_cert(PTID, tmp_path_factory.mktemp("batch-cert")))


class Trader:
    def __init__(self, ws, via, cert):
        self.ws, self.via, self.cert = ws, via, cert

    def send(self, body, sign_it=None):
        if sign_it is None:
            sign_it = self.via == "cert"
        if sign_it:
            body = signed(body, self.cert.key, self.cert.serial)
        return call(self.ws, BATCH_OPRN, body)

    def orders(self, body, sign_it=None):
        reply = self.send(body, sign_it)
        assert (reply["TAStatus"]["code"], reply["TASystem"]) == (0, SYSTEM)
        return reply["XBFTXORDS"]["XBFTXORDS"]


@pytest.fixture
def trader(trading_server, cert, request):
    via = getattr(request, "param", "cert")
    trading_server.control.user(PTID, PASSWORD, cert_pem=cert.pem,
                                accounts=[DEFAULT_ACCOUNT, OTHER_ACCOUNT] if via == "cert" else None)
    trading_server.control.set(push_orders=False)
    with open_client(trading_server) as ws:
        trading_server.control.wait_connections(1)
        login(ws, via, cert)
        yield Trader(ws, via, cert)


def assert_refused(reply, code, cause_start):
    assert list(reply) == ["TAStatus", "TASystem"] and reply["TASystem"] == SYSTEM
    assert reply["TAStatus"]["code"] == code
    assert reply["TAStatus"]["cause"].startswith(cause_start)


@pytest.mark.parametrize(
    "make_body, sign_it, code, cause",
    [
        pytest.param(lambda: place(new_item(1)), False, *REFUSE_SIGNATURE, id="unsigned-change"),
        pytest.param(lambda: signed(place(new_item(1)), rsa.generate_private_key(public_exponent=65537, key_size=2048),
                                    42), False, *REFUSE_SIGNATURE, id="signed-by-other-key"),
        pytest.param(lambda: common(_oxtp="120", date="20260102", _sigs="42", _sigf="x", _sign="AAAA"), False,
                     *REFUSE_SIGNATURE, id="query-with-a-bad-signature"),
        pytest.param(lambda: place(new_item(1), new_item(2, txpt="10")), True, FORMAT_ERROR,
                     "格式錯誤：item 2: field txpr must be null", id="market-with-price"),
        pytest.param(lambda: place(new_item(1), new_item(3)), True, FORMAT_ERROR, "格式錯誤：item 2: missing field",
                     id="gap-in-numbers"),
        pytest.param(lambda: place({**new_item(1), "sess1": None}), True, FORMAT_ERROR,
                     "格式錯誤：item 1: field sess must be", id="no-session-key"),
        pytest.param(lambda: change("30", item(1, txse="00000001", symb="2330")), True, FORMAT_ERROR,
                     "格式錯誤：field symb1 is not a member of a batch item", id="stray-numbered-key"),
        pytest.param(lambda: change("20", item(1, txse="00000001")), True, FORMAT_ERROR,
                     "格式錯誤：item 1: missing field ttva", id="quantity-missing"),
        pytest.param(lambda: change("15", item(1, txse="00000001")), True, FORMAT_ERROR,
                     "格式錯誤：item 1: one of ttra and ttpt", id="price-change-without-price"),
        pytest.param(lambda: change("15", item(1, txse="1", ttra="11", ttpt="1")), True, FORMAT_ERROR,
                     "格式錯誤：item 1: field ttra must be absent", id="price-with-limit-up"),
        pytest.param(lambda: change("30", item(1, txse="1"), lino="20"), True, FORMAT_ERROR,
                     "格式錯誤：field lino", id="odd-fixed-member"),
        pytest.param(lambda: common(_oxtp="0"), True, FORMAT_ERROR, "格式錯誤：field _oxtp", id="single-order-code"),
        pytest.param(lambda: common(_oxtp="120"), False, FORMAT_ERROR, "格式錯誤：missing field date", id="list-no-date"),
        pytest.param(lambda: common(_oxtp="120", date="20260102", comp="7000"), False, *REFUSE_ACCOUNT,
                     id="not-the-users-account"),
    ],
)
def test_refused_batches(trader, make_body, sign_it, code, cause):
    assert_refused(trader.send(make_body(), sign_it), code, cause)


def test_not_logged_in_and_wrong_interface(trading_server, cert):
    trading_server.control.user(PTID, PASSWORD, cert_pem=cert.pem)
    with open_client(trading_server) as ws:
        assert_refused(call(ws, BATCH_OPRN, common(_oxtp="120", date="20260102")), *REFUSE_NOT_LOGGED_IN)
        login(ws, "dma", cert)
        assert_refused(call(ws, BATCH_OPRN, common(_oxtp="120", date="20260102"), intf="X"), FORMAT_ERROR,
                       '格式錯誤：header field _intf must be "ICPXBF"')
    assert trading_server.control.orders() == []


@pytest.mark.parametrize("trader", ["cert", "dma"], indirect=True)
def test_batches_are_booked_and_listed(trading_server, trader):
    placed = trader.orders(place(new_item(1), new_item(2, symb="2317", lino="20", sess="1", txsh=7, clor="x")))
    assert [list(r) for r in placed] == [list(RECORD_KEYS)] * 2
    assert [(r["txse"], r["symb"], r["lino"], r["sess"], r["clor"]) for r in placed] == [
        ("00000001", "2330", 0, 0, None), ("00000002", "2317", 20, 1, "x")]
    today = placed[0]["date"]

    reduced = trader.orders(change("20", item(1, txse="00000001", ttva=2000), item(2, txse="00000099", ttva=1000),
                                   item(3, txse="00000002", ttva=5)))
    assert [(r["txse"], r["txsh"], r["txec"]) for r in reduced] == [
        ("00000001", 1000, REFUSE_QUANTITY[1]), ("00000099", None, REFUSE_NO_ORDER[1]), ("00000002", 5, None)]
    unknown = reduced[1]
    assert {k: v for k, v in unknown.items() if v is not None} == {
        "_oxtp": 20, "domn": 1, "date": today, "lino": 0, "sess": 0, "txse": "00000099", "comp": int(BRANCH),
        "sett": ACCOUNT, "txec": REFUSE_NO_ORDER[1]}

    # The queries go unsigned after either login.
    batches = trader.orders(common(_oxtp="120", date=today), sign_it=False)
    assert batches == [{"_oxtp": 10, "date": today, "comp": int(BRANCH), "sett": ACCOUNT, "txse": "B0000001"},
                       {"_oxtp": 20, "date": today, "comp": int(BRANCH), "sett": ACCOUNT, "txse": "B0000002"}]
    assert trader.orders(common(_oxtp="120", date="19990101"), sign_it=False) == []
    detail = trader.orders(common(_oxtp="100", date=today, txse="B0000002"), sign_it=False)
    assert [(r["txse"], r["txsh"], r["_oxtp"]) for r in detail] == [("00000002", 5, 20)]  # carried-out items only
    assert trader.orders(common(_oxtp="100", date=today, txse="B0000009"), sign_it=False) == []
    assert [o["record"]["txse"] for o in trading_server.control.orders()] == ["00000001", "00000002"]


def test_other_accounts_batches_are_not_listed(trading_server, trader):
    placed = trader.orders(place(new_item(1)))
    other = common(comp=str(OTHER_ACCOUNT["comp"]), sett=OTHER_ACCOUNT["ptid"])
    today = placed[0]["date"]
    assert trader.orders({**other, "_oxtp": "120", "date": today}, sign_it=False) == []
    assert trader.orders({**other, "_oxtp": "100", "date": today, "txse": "B0000001"}, sign_it=False) == []
    # Nor can it change the first account's orders.
    cancelled = trader.orders({**change("30", item(1, txse="00000001")), **other})
    assert [(r["txse"], r["txec"]) for r in cancelled] == [("00000001", REFUSE_NO_ORDER[1])]


def test_each_carried_out_order_is_pushed(trading_server, trader):
    trading_server.control.set(push_orders=True)
    body = signed(place(new_item(1), new_item(2)), trader.cert.key, trader.cert.serial)
    trader.ws.send('{"_oprn":"BatXBFTXOrd","_requestID":"1","_intf":"ICPXBF"}' + json.dumps(body))
    header, reply = receive(trader.ws)
    assert header["_requestID"] == "1"
    pushes = [receive(trader.ws) for _ in range(2)]
    assert [(h["_t"], h["U"], b["txse"], b["_oxtp"]) for h, b in pushes] == [
        ("orvik.push.XBFTXORD", PTID, "00000001", 0), ("orvik.push.XBFTXORD", PTID, "00000002", 0)]
    assert [b for _, b in pushes] == reply["XBFTXORDS"]["XBFTXORDS"]
