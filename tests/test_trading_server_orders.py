"""The test trading server's single-order operation, order book and notices."""

from __future__ import annotations

import base64
import json
import ssl
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from websockets.sync.client import connect

from helpers import ok_status, order_record
from trading_server.certs import make_user_cert
from trading_server.control import ControlError, ServerProcess
from trading_server.logins import DEFAULT_ACCOUNT, REFUSE_NOT_LOGGED_IN
from trading_server.orders import (
    FILL_KEYS,
    RECORD_KEYS,
    REFUSE_ACCOUNT,
    REFUSE_NO_ORDER,
    REFUSE_ORDER_CLOSED,
    REFUSE_QUANTITY,
    REFUSE_SIGNATURE,
    signed_text,
)

PTID = "A123456789"
PASSWORD = "order-pw-1"
OTHER_PTID = "B123456789"
OTHER_ACCOUNT = {"comp": 7000, "ptid": "1234567", "domn": 1, "mode": 0, "chmm_21": "127.0.0.1", "chst_25": 0, "name": "B"}
BRANCH, ACCOUNT = str(DEFAULT_ACCOUNT["comp"]), DEFAULT_ACCOUNT["ptid"]
CLERK = "20310"
ORDER_OPRN = "SetXBFTXOrd"
ORDER_TOPIC = "orvik.push.XBFTXORD"
FILL_TOPIC = "orvik.push.XBFTXFIL"
RECV_TIMEOUT = 5
FORMAT_ERROR = 9
WORKING, CANCELLED, FILLED = 10, 30, 50


# ------------------------------------------------------------------ helpers


def open_client(server):
    ctx = ssl.create_default_context(cafile=server.ca_file)
    # The sync client flakes with TLS 1.3 session tickets (see test_trading_server.py).
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return connect(server.wss_url(), ssl=ctx, proxy=None, open_timeout=5, close_timeout=2)


def split(text):
    decoder = json.JSONDecoder()
    header, end = decoder.raw_decode(text)
    body, end = decoder.raw_decode(text, end)
    assert end == len(text)
    return header, body


def receive(ws):
    return split(ws.recv(timeout=RECV_TIMEOUT))


def call(ws, oprn, body, request_id="7", intf="ICPXBF"):
    """Send one request; return the reply body after checking the reply header."""
    header = {"_oprn": oprn, "_requestID": request_id}
    if intf is not None:
        header["_intf"] = intf
    ws.send(json.dumps(header) + json.dumps(body))
    reply_header, reply = receive(ws)
    assert reply_header == {"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}
    return reply


def assert_next_is_reply_to_echo(ws):
    """Nothing else was queued before this point: the next message answers our Echo."""
    ws.send(json.dumps({"_oprn": "Echo", "_requestID": "sentinel"}) + "{}")
    header, _ = receive(ws)
    assert header["_requestID"] == "sentinel"


def sign(key, text):
    return base64.b64encode(key.sign(text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA1())).decode()


def signed(body, key, serial):
    """The body with the three signature members, made the way the client makes them."""
    keys = sorted(body, key=lambda k: k.encode("utf-8"))
    values = [body[k] if isinstance(body[k], str) else json.dumps(body[k], separators=(",", ":"), ensure_ascii=False)
              for k in keys]
    return {**body, "_sigf": ",".join(keys), "_sigs": str(serial), "_sign": sign(key, ",".join(values))}


# A field value that means "leave the field out".
MISSING = object()


def drop_missing(body):
    return {k: v for k, v in body.items() if v is not MISSING}


def common(**changes):
    return {"_json": 1, "clerk": CLERK, "comp": BRANCH, "domn": "1", "sbdm": "0", "sett": ACCOUNT, **changes}


def new_order(**changes):
    body = common(_oxtp="0", lino="0", losh="1", symb="2330", txpt="0", txpr="10.5", txsh=1000, txcn="0",
                  txtr="0", clor="mine")
    return drop_missing({**body, **changes})


def change_of(record, **fields):
    """The common part of a cancel or modification of the order ``record``."""
    body = common(txse=record["txse"], comm=record["comm"], date=record["date"], asty="1", symb=record["symb"])
    return drop_missing({**body, **fields})


def cancel(record, **changes):
    return change_of(record, _oxtp="30", **changes)


def modify_price(record, **changes):
    return change_of(record, **changes)


def modify_quantity(record, quantity, **changes):
    return change_of(record, ttva=quantity, **changes)


def assert_ok(reply):
    status = reply["TAStatus"]
    assert (status["code"], status["erro"]) == (0, "0")
    assert list(reply) == ["TAStatus", "XBFTXORD"]
    assert list(reply["XBFTXORD"]) == list(RECORD_KEYS)
    return reply["XBFTXORD"]


def assert_refused(reply, code, cause=None):
    assert list(reply) == ["TAStatus"]
    status = reply["TAStatus"]
    assert status["code"] == code != 0
    assert status["cause"] if cause is None else status["cause"] == cause
    if code == FORMAT_ERROR:
        assert status["cause"].startswith("格式錯誤")


class UserCert:
    def __init__(self, files):
        self.serial = files.serial
        self.pem = Path(files.cert_file).read_text()
        self.key = serialization.load_pem_private_key(Path(files.key_file).read_bytes(), None)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return UserCert(make_user_cert(PTID, tmp_path_factory.mktemp("order-cert")))


@pytest.fixture(scope="module")
def stranger_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


class Trader:
    """One logged-in client connection; signs order bodies when it logged in by certificate."""

    def __init__(self, ws, via, cert, conn):
        self.ws, self.via, self.cert, self.conn = ws, via, cert, conn

    def send(self, body, sign_it=None):
        if sign_it is None:
            sign_it = self.via == "cert"
        if sign_it:
            body = signed(body, self.cert.key, self.cert.serial)
        return call(self.ws, ORDER_OPRN, body)

    def place(self, **changes):
        return assert_ok(self.send(new_order(**changes)))


def login(ws, via, cert, ptid=PTID):
    if via == "cert":
        body = {"_json": 1, "auca": 100, "auin": ptid, "auno": 0, "ause": str(cert.serial),
                "auth": sign(cert.key, ptid), "clerk": CLERK, "domn": 0, "mode": 0, "ptid": ptid}
        reply = call(ws, "AthMFAAUTHN", body, intf=None)
    else:
        body = {"_clid": "Tazel_Py_API,1.0.3", "_json": 1, "auin": PASSWORD, "auno": 0, "clerk": CLERK, "ptid": ptid}
        reply = call(ws, "AthPWDAUTHN", body, intf=None)
    assert reply["TAStatus"]["code"] == 0


@pytest.fixture
def trader(trading_server, cert, request):
    """A client logged in by certificate (or DMA, with indirect parametrization) and no pushes."""
    via = getattr(request, "param", "cert")
    trading_server.control.user(PTID, PASSWORD, cert_pem=cert.pem)
    trading_server.control.set(push_orders=False)
    with open_client(trading_server) as ws:
        (conn,) = trading_server.control.wait_connections(1)
        login(ws, via, cert)
        yield Trader(ws, via, cert, conn["conn"])


# ------------------------------------------------------------------ placing


class TestPlace:
    @pytest.mark.parametrize("trader", ["cert", "dma"], indirect=True)
    def test_new_order_reply_and_book(self, trading_server, trader):
        reply = trader.send(new_order())
        record = assert_ok(reply)
        assert record["date"] == reply["TAStatus"]["date"]
        assert record == order_record(
            _oxtp=0, date=record["date"], txse="00000001", comp=6460, sett=ACCOUNT, comm="A0001", asty=1, mark="TAIEX",
            symb="2330", losh=1, txpt=0, txpr=10.5, txsh=1000, txst=WORKING, clor="mine", tttm=record["tttm"],
            txtm=record["txtm"],
        )
        assert len(record["tttm"]) == 9 and record["tttm"].isdigit()
        assert trading_server.control.orders() == [{"conn": trader.conn, "ptid": PTID, "record": record}]
        second = trader.place(symb="2317")
        assert (second["txse"], second["comm"]) == ("00000002", "A0002")

    @pytest.mark.parametrize(
        "changes, expected",
        [
            pytest.param({}, {"lino": 0, "sess": 0, "losh": 1, "txpt": 0, "txpr": 10.5}, id="limit-buy"),
            pytest.param({"lino": "20", "sess": "1", "txsh": 7}, {"lino": 20, "sess": 1, "txsh": 7}, id="odd-lot"),
            pytest.param({"lino": "20", "sess": "0", "txsh": 7}, {"lino": 20, "sess": 0}, id="intraday-odd"),
            pytest.param({"lino": "30"}, {"lino": 30, "sess": 0}, id="fixing"),
            pytest.param({"losh": "2", "txtr": "4"}, {"losh": 2, "txtr": 4}, id="short-sell"),
            pytest.param({"txpt": "10", "txpr": None}, {"txpt": 10, "txpr": None}, id="market"),
            pytest.param({"txpt": "1", "txpr": None, "txcn": "20"}, {"txpt": 1, "txpr": None, "txcn": 20}, id="limit-up-ioc"),
            pytest.param({"txpt": "21", "txpr": None, "txcn": "10"}, {"txpt": 21, "txcn": 10}, id="reference-fok"),
            pytest.param({"txpr": "12"}, {"txpr": 12.0}, id="whole-price"),
            pytest.param({"clor": MISSING, "_asyn": 2}, {"clor": None}, id="async-no-user-text"),
            pytest.param({"clor": "a,b"}, {"clor": "a,b"}, id="comma-in-signed-value"),
            pytest.param({"clor": "委託一"}, {"clor": "委託一"}, id="non-ascii-in-signed-value"),
        ],
    )
    def test_order_kinds(self, trader, changes, expected):
        record = trader.place(**changes)
        assert {k: record[k] for k in expected} == expected

    @pytest.mark.parametrize("trader", ["dma"], indirect=True)
    def test_dma_login_may_sign(self, trader):
        assert_ok(trader.send(new_order(), sign_it=True))


class TestRefused:
    @pytest.mark.parametrize(
        "make_body, code, cause",
        [
            pytest.param(lambda c, k: signed(new_order(), k, c.serial), *REFUSE_SIGNATURE, id="signed-by-other-key"),
            pytest.param(lambda c, k: {**signed(new_order(), c.key, c.serial), "txsh": 2000}, *REFUSE_SIGNATURE, id="changed-after-signing"),
            pytest.param(lambda c, k: {**signed(new_order(), c.key, c.serial), "_sigs": "43"}, *REFUSE_SIGNATURE, id="other-serial"),
            pytest.param(lambda c, k: {**signed(new_order(clor=MISSING), c.key, c.serial), "clor": "x"}, *REFUSE_SIGNATURE, id="unsigned-member"),
            pytest.param(lambda c, k: {**signed(new_order(), c.key, c.serial), "_sign": "not base64!"}, *REFUSE_SIGNATURE, id="signature-not-base64"),
            pytest.param(lambda c, k: {**signed(new_order(), c.key, c.serial), "_sigf": "_json,clerk"}, *REFUSE_SIGNATURE, id="field-list-not-the-keys"),
            pytest.param(lambda c, k: new_order(), *REFUSE_SIGNATURE, id="unsigned"),
            pytest.param(lambda c, k: {k_: v for k_, v in signed(new_order(), c.key, c.serial).items() if k_ != "_sigf"}, *REFUSE_SIGNATURE, id="without-field-list"),
            pytest.param(lambda c, k: signed(new_order(sett="0000001"), c.key, c.serial), *REFUSE_ACCOUNT, id="unknown-account"),
            pytest.param(lambda c, k: signed(new_order(comp="6461"), c.key, c.serial), *REFUSE_ACCOUNT, id="unknown-branch"),
            pytest.param(lambda c, k: signed(new_order(sett=OTHER_ACCOUNT["ptid"], comp="7000"), c.key, c.serial), *REFUSE_ACCOUNT, id="other-users-account"),
            pytest.param(lambda c, k: new_order(txsh="1000"), FORMAT_ERROR, None, id="quantity-as-text"),
            pytest.param(lambda c, k: new_order(txsh=True), FORMAT_ERROR, None, id="quantity-bool"),
            pytest.param(lambda c, k: new_order(txsh=0), FORMAT_ERROR, None, id="quantity-zero"),
            pytest.param(lambda c, k: new_order(losh=1), FORMAT_ERROR, None, id="side-as-number"),
            pytest.param(lambda c, k: new_order(losh="3"), FORMAT_ERROR, None, id="side-unknown"),
            pytest.param(lambda c, k: new_order(symb=MISSING), FORMAT_ERROR, None, id="no-symbol"),
            pytest.param(lambda c, k: new_order(_json="1"), FORMAT_ERROR, None, id="json-flag-as-text"),
            pytest.param(lambda c, k: new_order(clerk=20310), FORMAT_ERROR, None, id="clerk-as-number"),
            pytest.param(lambda c, k: new_order(domn=1), FORMAT_ERROR, None, id="domain-as-number"),
            pytest.param(lambda c, k: new_order(txpr=None), FORMAT_ERROR, None, id="limit-without-price"),
            pytest.param(lambda c, k: new_order(txpr="10,5"), FORMAT_ERROR, None, id="price-with-comma"),
            pytest.param(lambda c, k: new_order(txpr=10.5), FORMAT_ERROR, None, id="price-as-number"),
            pytest.param(lambda c, k: new_order(txpt="10"), FORMAT_ERROR, None, id="market-with-price"),
            pytest.param(lambda c, k: new_order(txpt="UnDefined"), FORMAT_ERROR, None, id="price-type-undefined"),
            pytest.param(lambda c, k: new_order(_oxtp="99"), FORMAT_ERROR, None, id="unknown-operation"),
            pytest.param(lambda c, k: new_order(_oxtp=0), FORMAT_ERROR, None, id="operation-as-number"),
            pytest.param(lambda c, k: new_order(_asyn="2"), FORMAT_ERROR, None, id="async-flag-as-text"),
            pytest.param(lambda c, k: [new_order()], FORMAT_ERROR, None, id="body-not-object"),
        ],
    )
    def test_refused_and_not_booked(self, trading_server, trader, stranger_key, make_body, code, cause):
        trading_server.control.user(OTHER_PTID, PASSWORD, accounts=[OTHER_ACCOUNT])
        assert_refused(trader.send(make_body(trader.cert, stranger_key), sign_it=False), code, cause)
        assert trading_server.control.orders() == []
        assert_next_is_reply_to_echo(trader.ws)

    @pytest.mark.parametrize("trader", ["dma"], indirect=True)
    def test_dma_signature_is_verified_when_present(self, trading_server, trader, stranger_key):
        assert_refused(trader.send(signed(new_order(), stranger_key, trader.cert.serial), sign_it=False), *REFUSE_SIGNATURE)
        assert trading_server.control.orders() == []

    def test_header_without_interface_code(self, trader):
        body = signed(new_order(), trader.cert.key, trader.cert.serial)
        assert_refused(call(trader.ws, ORDER_OPRN, body, intf=None), FORMAT_ERROR)

    @pytest.mark.parametrize("logins", [[], ["phase1"]], ids=["no-login", "password-phase-only"])
    def test_not_logged_in(self, trading_server, cert, logins):
        trading_server.control.user(PTID, PASSWORD, cert_pem=cert.pem)
        with open_client(trading_server) as ws:
            for _ in logins:
                body = {"_clid": "Tazel_Py_API,1.0.3", "_json": 1, "auca": 0, "auin": PASSWORD, "auno": 0,
                        "clerk": CLERK, "domn": 0, "mode": 0, "ptid": PTID}
                assert call(ws, "AthMFAAUTHN", body, intf=None)["TAStatus"]["code"] == 0
            assert_refused(call(ws, ORDER_OPRN, signed(new_order(), cert.key, cert.serial)), *REFUSE_NOT_LOGGED_IN)
        assert trading_server.control.orders() == []


# ---------------------------------------------------------- cancel, modify


class TestChanges:
    @pytest.mark.parametrize(
        "changes, expected",
        [
            pytest.param({"ttra": "11"}, {"txpt": 0, "txpr": 11.0, "ttpt": 0, "txvp": 11.0, "ttor": 10.5}, id="new-price-as-client-sends"),
            pytest.param({"_oxtp": "15", "ttra": "9.8", "ttpt": "0"}, {"txpt": 0, "txpr": 9.8, "ttor": 10.5}, id="with-operation-code"),
            pytest.param({"ttpt": "1"}, {"txpt": 1, "txpr": None, "ttpt": 1, "txvp": None, "ttor": 10.5}, id="to-limit-up"),
        ],
    )
    def test_modify_price(self, trading_server, trader, changes, expected):
        placed = trader.place()
        record = assert_ok(trader.send(modify_price(placed, **changes)))
        assert record["_oxtp"] == 15
        assert {k: record[k] for k in expected} == expected
        assert (record["txse"], record["txsh"], record["txst"]) == (placed["txse"], 1000, WORKING)
        assert trading_server.control.orders()[0]["record"] == record

    @pytest.mark.parametrize("oxtp", [MISSING, "20"], ids=["as-client-sends", "with-operation-code"])
    def test_modify_quantity(self, trading_server, trader, oxtp):
        placed = trader.place(txsh=5000)
        record = assert_ok(trader.send(modify_quantity(placed, 2000, _oxtp=oxtp)))
        assert {k: record[k] for k in ("_oxtp", "txsh", "ttov", "txvs", "txst", "txpr")} == {
            "_oxtp": 20, "txsh": 2000, "ttov": 5000, "txvs": 2000, "txst": WORKING, "txpr": 10.5}
        assert trading_server.control.orders()[0]["record"] == record

    @pytest.mark.parametrize("quantity", [5001, 9000])
    def test_quantity_can_only_go_down(self, trading_server, trader, quantity):
        placed = trader.place(txsh=5000)
        assert_refused(trader.send(modify_quantity(placed, quantity)), *REFUSE_QUANTITY)
        assert trading_server.control.orders()[0]["record"]["txsh"] == 5000

    def test_cancel_then_no_more_changes(self, trading_server, trader):
        placed = trader.place(txsh=3000)
        record = assert_ok(trader.send(cancel(placed)))
        assert {k: record[k] for k in ("_oxtp", "txst", "txsh", "ttov", "txvs", "txex")} == {
            "_oxtp": 30, "txst": CANCELLED, "txsh": 0, "ttov": 3000, "txvs": 0, "txex": 0}
        for body in (cancel(placed), modify_price(placed, ttra="11"), modify_quantity(placed, 1000)):
            assert_refused(trader.send(body), *REFUSE_ORDER_CLOSED)
        assert trading_server.control.orders(txst=CANCELLED)[0]["record"] == record

    @pytest.mark.parametrize(
        "make_body",
        [
            pytest.param(lambda r: cancel(r, txse="00000099"), id="unknown-sequence"),
            pytest.param(lambda r: cancel(r, comm="A9999"), id="other-order-number"),
            pytest.param(lambda r: cancel(r, date="19990101"), id="other-date"),
            pytest.param(lambda r: cancel(r, symb="2317"), id="other-symbol"),
            pytest.param(lambda r: modify_price(r, ttra="11", txse="00000099"), id="modify-price-unknown"),
            pytest.param(lambda r: modify_quantity(r, 1000, comm=""), id="modify-quantity-no-order-number"),
        ],
    )
    def test_unknown_order(self, trading_server, trader, make_body):
        placed = trader.place()
        assert_refused(trader.send(make_body(placed)), *REFUSE_NO_ORDER)
        assert trading_server.control.orders()[0]["record"] == placed

    @pytest.mark.parametrize(
        "make_body",
        [
            pytest.param(lambda r: change_of(r, ttva=1000, ttra="11"), id="quantity-and-price"),
            pytest.param(lambda r: change_of(r), id="no-change-given"),
            pytest.param(lambda r: modify_price(r, ttpt="0"), id="limit-without-price"),
            pytest.param(lambda r: modify_price(r, ttpt="10", ttra="11"), id="market-with-price"),
            pytest.param(lambda r: modify_price(r, ttra=11), id="price-as-number"),
            pytest.param(lambda r: modify_quantity(r, "1000"), id="quantity-as-text"),
            pytest.param(lambda r: cancel(r, asty=1), id="asset-type-as-number"),
            pytest.param(lambda r: cancel(r, txse=MISSING), id="no-sequence"),
        ],
    )
    def test_malformed_change(self, trading_server, trader, make_body):
        placed = trader.place()
        assert_refused(trader.send(make_body(placed)), FORMAT_ERROR)
        assert trading_server.control.orders()[0]["record"] == placed

    def test_orders_of_another_user(self, trading_server, trader):
        ctl = trading_server.control
        placed = trader.place()
        ctl.user(OTHER_PTID, PASSWORD, accounts=[OTHER_ACCOUNT])
        with open_client(trading_server) as ws:
            login(ws, "dma", None, ptid=OTHER_PTID)
            # Through the owner's account: not B's account. Through B's own: no such order there.
            assert_refused(call(ws, ORDER_OPRN, cancel(placed)), *REFUSE_ACCOUNT)
            assert_refused(call(ws, ORDER_OPRN, cancel(placed, comp="7000", sett="1234567")), *REFUSE_NO_ORDER)
            record = assert_ok(call(ws, ORDER_OPRN, new_order(comp="7000", sett="1234567")))
        assert record["comp"] == 7000
        assert [(o["ptid"], o["record"]["txst"]) for o in ctl.orders()] == [(PTID, WORKING), (OTHER_PTID, WORKING)]
        assert [o["record"]["txse"] for o in ctl.orders(sett="1234567")] == [record["txse"]]


# ------------------------------------------------------------------- pushes


class TestPushes:
    def test_order_notices(self, trading_server, trader):
        trading_server.control.set(push_orders=True)
        placed = None
        for make_body, oxtp in [(lambda r: new_order(txsh=2000), 0), (lambda r: modify_quantity(r, 1000), 20),
                                (lambda r: modify_price(r, ttra="9"), 15), (cancel, 30)]:
            record = assert_ok(trader.send(make_body(placed)))
            header, body = receive(trader.ws)
            assert header == {"_c": "TWSE", "_t": ORDER_TOPIC, "U": PTID}
            assert body == record and body["_oxtp"] == oxtp
            placed = record
        assert_next_is_reply_to_echo(trader.ws)

    def test_no_notices_when_switched_off(self, trader):
        placed = trader.place()
        assert_next_is_reply_to_echo(trader.ws)
        assert_ok(trader.send(cancel(placed)))
        assert_next_is_reply_to_echo(trader.ws)

    @pytest.mark.parametrize(
        "push_orders, changes, fill_price",
        [
            pytest.param(True, {}, 10.5, id="limit"),
            pytest.param(True, {"txpt": "10", "txpr": None}, 55.0, id="market"),
            pytest.param(False, {"losh": "2", "clor": MISSING}, 10.5, id="fill-notice-alone"),
        ],
    )
    def test_auto_fill(self, trading_server, trader, push_orders, changes, fill_price):
        ctl = trading_server.control
        ctl.set(push_orders=push_orders, auto_fill=True, market_fill_price=55.0)
        placed = trader.place(txsh=2000, **changes)
        assert (placed["txst"], placed["txex"]) == (WORKING, 0)
        if push_orders:
            assert receive(trader.ws)[1] == placed
        header, fill = receive(trader.ws)
        assert header == {"_c": "TWSE", "_t": FILL_TOPIC, "U": PTID}
        assert list(fill) == list(FILL_KEYS)
        assert fill == {
            "date": placed["date"], "comp": 6460, "sett": ACCOUNT, "comm": placed["comm"], "symb": "2330",
            "losh": placed["losh"], "txtr": 0, "txse": placed["txse"], "clor": placed["clor"], "fxse": "00000001",
            "agpr": fill_price, "agsh": 2000, "fxpr": fill_price, "fxtm": fill["fxtm"],
        }
        booked = ctl.orders()[0]["record"]
        assert (booked["txst"], booked["txex"], booked["txem"]) == (FILLED, 2000, round(fill_price * 2000))
        # A filled order can't be cancelled any more.
        assert_refused(trader.send(cancel(placed)), *REFUSE_ORDER_CLOSED)

    @pytest.mark.parametrize("changes", [{"txpt": "1", "txpr": None}, {"txpt": "21", "txpr": None}], ids=["limit-up", "reference"])
    def test_no_auto_fill_for_other_price_types(self, trading_server, trader, changes):
        trading_server.control.set(auto_fill=True)
        trader.place(**changes)
        assert_next_is_reply_to_echo(trader.ws)
        assert trading_server.control.orders(txst=WORKING) != []

    def test_changes_are_not_filled(self, trading_server, trader):
        placed = trader.place()
        trading_server.control.set(auto_fill=True)
        assert_ok(trader.send(modify_price(placed, ttra="10")))
        assert_next_is_reply_to_echo(trader.ws)


class TestRules:
    SCRIPTED = {"TAStatus": ok_status(date="", time=""), "XBFTXORD": {"x": 1}}

    def test_rule_for_the_oprn_wins(self, trading_server, trader):
        ctl = trading_server.control
        ctl.set(push_orders=True, auto_fill=True)
        ctl.rule(ORDER_OPRN, self.SCRIPTED, once=True)
        # Unsigned and all, the scripted reply is sent, and nothing is booked or pushed.
        assert trader.send({"anything": 1}, sign_it=False) == self.SCRIPTED
        assert_next_is_reply_to_echo(trader.ws)
        assert ctl.orders() == []
        assert_refused(trader.send({"anything": 1}, sign_it=False), FORMAT_ERROR)

    def test_wildcard_rule_leaves_orders_alone(self, trading_server, trader):
        trading_server.control.rule("*", {"wild": True})
        assert_ok(trader.send(new_order()))


# ------------------------------------------------------------ control side


class TestControl:
    def test_push_order(self, trading_server, trader):
        ctl = trading_server.control
        placed = trader.place()
        assert ctl.push_order(placed["txse"], conn=trader.conn) == 1
        assert receive(trader.ws) == ({"_c": "TWSE", "_t": ORDER_TOPIC, "U": PTID}, placed)
        made_up = {"_oxtp": 90, "domn": 1, "date": "20260102", "lino": 0, "sess": 0, "txse": "X1", "comp": 1, "sett": "s"}
        assert ctl.push_order(record=made_up, ptid="P1") == 1
        assert receive(trader.ws) == ({"_c": "TWSE", "_t": ORDER_TOPIC, "U": "P1"}, made_up)
        with pytest.raises(ControlError, match="no order"):
            ctl.push_order("00000099")
        with pytest.raises(ControlError, match="exactly one"):
            ctl.request("push_order")

    def test_push_stamped(self, trading_server, trader):
        before = time.time_ns()
        assert trading_server.control.push_stamped(4, interval=0.01, conn=trader.conn) == {"sent": 4}
        stamps = []
        for _ in range(4):
            header, body = receive(trader.ws)
            assert header == {"_c": "TWSE", "_t": ORDER_TOPIC, "U": PTID}
            assert list(body) == list(RECORD_KEYS) and body["_oxtp"] == 0
            stamps.append(int(body["clor"]))
        # Stamped by the wall clock, which this process reads too.
        assert before <= stamps[0] <= stamps[1] <= stamps[2] <= stamps[3] <= time.time_ns()

    def test_push_stamped_from_booked_order_without_waiting(self, trading_server, trader):
        placed = trader.place(clor="old")
        assert trading_server.control.push_stamped(3, txse=placed["txse"], wait=False) == {"pending": 3}
        for _ in range(3):
            _, body = receive(trader.ws)
            assert {**body, "clor": "old"} == placed and body["clor"].isdigit()

    def test_push_burst(self, trading_server, trader):
        # More than one write's worth, numbered from 5, every third a fill notice.
        count = 300
        assert trading_server.control.push_burst(count, first=5, fill_every=3, conn=trader.conn) == {"sent": count}
        for seq in range(5, 5 + count):
            header, body = receive(trader.ws)
            fill = seq % 3 == 0
            assert header == {"_c": "TWSE", "_t": FILL_TOPIC if fill else ORDER_TOPIC, "U": PTID}
            assert list(body) == list(FILL_KEYS if fill else RECORD_KEYS)
            assert (body["txse"], body["clor"]) == (f"{seq:08d}", str(seq))
        assert_next_is_reply_to_echo(trader.ws)

    def test_push_burst_of_order_notices_for_another_user_without_waiting(self, trading_server, trader):
        assert trading_server.control.push_burst(2, ptid="P1", wait=False) == {"pending": 2}
        for seq in (1, 2):
            header, body = receive(trader.ws)
            assert (header["_t"], header["U"], body["clor"], body["_oxtp"]) == (ORDER_TOPIC, "P1", str(seq), 0)

    def test_signatures_are_counted(self, trading_server, trader, stranger_key):
        ctl = trading_server.control
        assert ctl.signatures() == {"verified": 0, "rejected": 0}
        placed = trader.place()
        assert_ok(trader.send(cancel(placed)))
        assert_refused(trader.send(signed(new_order(), stranger_key, trader.cert.serial), sign_it=False),
                       *REFUSE_SIGNATURE)
        assert_refused(trader.send(new_order(), sign_it=False), *REFUSE_SIGNATURE)
        # Refused before its signature is looked at.
        assert_refused(trader.send(new_order(txsh=0)), FORMAT_ERROR)
        assert ctl.signatures() == {"verified": 2, "rejected": 2}
        ctl.reset()
        assert ctl.signatures() == {"verified": 0, "rejected": 0}

    def test_wait_orders(self, trading_server, trader):
        ctl = trading_server.control
        with pytest.raises(ControlError, match="timed out") as info:
            ctl.wait_orders(1, timeout=0.1, txst=CANCELLED)
        assert info.value.answer["orders"] == []
        placed = trader.place()
        assert_ok(trader.send(cancel(placed)))
        (entry,) = ctl.wait_orders(1, txst=CANCELLED)
        assert entry["record"]["txse"] == placed["txse"]

    def test_reset_empties_book_and_restarts_numbers(self, trading_server, cert, trader):
        ctl = trading_server.control
        trader.place()
        ctl.reset()
        assert ctl.orders() == []
        settings = ctl.set()
        assert (settings["push_orders"], settings["auto_fill"]) == (True, False)
        ctl.user(PTID, PASSWORD, cert_pem=cert.pem)
        login(trader.ws, "cert", cert)
        assert assert_ok(trader.send(new_order()))["txse"] == "00000001"

    @pytest.mark.parametrize(
        "fields",
        [{"push_orders": "yes"}, {"auto_fill": 1}, {"market_fill_price": 0}, {"market_fill_price": "1"}],
    )
    def test_bad_settings(self, trading_server, fields):
        with pytest.raises(ControlError):
            trading_server.control.request("set", **fields)


def test_signed_text_rules():
    # Byte order of keys; strings as they are, other values as compact JSON.
    assert signed_text({"sett": "0012345", "_json": 1, "comp": "9999"}) == ("_json,comp,sett", "1,9999,0012345")
    assert signed_text({"b": None, "a": "x,y", "_sign": "s", "B": 2}) == ("B,a,b", "2,x,y,null")


def test_verbose_log_never_shows_signatures(tmp_path, cert):
    log_path = tmp_path / "server.log"
    with open(log_path, "wb") as log_file:
        server = ServerProcess(certdir=tmp_path / "pki", verbose=True, stderr=log_file)
        with server:
            server.control.user(PTID, PASSWORD, cert_pem=cert.pem)
            with open_client(server) as ws:
                login(ws, "cert", cert)
                body = signed(new_order(), cert.key, cert.serial)
                assert_ok(call(ws, ORDER_OPRN, body))
    text = log_path.read_text(errors="replace")
    assert '"_sign": "***"' in text
    signature = body["_sign"]
    assert not any(signature[i:i + 12] in text for i in range(0, len(signature) - 12, 6))
