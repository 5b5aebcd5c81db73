"""CoreSDK against the test trading server: construction, logins, logout,
callbacks and their listener thread, pushed records (interpreter exit: test_python_exit.py)."""

import base64
import gc
import inspect
import glob
import json
import os
import socket
import stat
import textwrap
import threading
import time
import weakref
from pathlib import Path
from urllib.parse import quote

import pytest

from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import Recorder, order_record, run_logged_in
from trading_server.logins import DEFAULT_ACCOUNT

PTID = "A123456789"
PASSWORD = "login-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
LISTENER_THREAD = "orvik_event_lis"  # the kernel keeps 15 bytes of "orvik_event_listener"



# ---- helpers ----------------------------------------------------------------------


def listener_threads():
    """Thread ids of this process's callback listeners."""
    tids = set()
    for comm in glob.glob(f"/proc/{os.getpid()}/task/*/comm"):
        try:
            if Path(comm).read_text().strip() == LISTENER_THREAD:
                tids.add(int(Path(comm).parent.name))
        except OSError:
            pass  # the thread ended meanwhile
    return tids


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fifo_nobody_writes(directory):
    path = directory / "user.p12"
    os.mkfifo(path)
    return str(path)


def not_waiting_on(path, call):
    """What `call()` returns; fails when it is still waiting on the FIFO at
    `path` after a generous time, ending that wait by a writer that comes
    and goes."""
    returned = []
    thread = threading.Thread(target=lambda: returned.append(call()))
    thread.start()
    thread.join(WAIT)
    if thread.is_alive():
        if stat.S_ISFIFO(os.stat(path).st_mode):
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        thread.join()
        pytest.fail(f"the call waited on {path}")
    return returned[0]


def login(sdk, cert, password=PASSWORD, ptid=PTID):
    return sdk.login(ptid, password, str(cert.p12_file), cert.password)


ORDER_HEADER = {"_c": "c", "_t": "notice.XBFTXORD", "U": "u"}
FILL_HEADER = {"_c": "c", "_t": "notice.XBFTXFIL", "U": "u"}
ORDER_NOTICE = order_record(
    _oxtp=0, date="20260102", txse="000123", comp=6460, sett="9809789", comm="A0001", mark="T", symb="2330", losh=1,
    txpr=580.5, txsh=1000, txst=0, ttpt=0, txvp=66.0, txun=1000, txvs=1000, ttov=1000, ttor=580.5, clor="tag\n",
    tttm="093000123",
)
FILL_NOTICE = {
    "date": "20260102", "comp": 6460, "sett": "9809789", "comm": "A0001", "symb": "2330", "losh": 2,
    "txtr": 3, "fxse": "F1", "agpr": 66.0, "agsh": 1000, "fxpr": 1e16, "fxtm": "093001",
}


# ---- fixtures ---------------------------------------------------------------------


pytestmark = pytest.mark.usefixtures("client_env")


@pytest.fixture
def events(sdk):
    recorder = Recorder()
    sdk.set_on_event(recorder)
    return recorder


# ---- construction -----------------------------------------------------------------


@pytest.mark.parametrize(
    "url",
    [
        "not a url",
        "wss://127.0.0.1:{closed}/TASP/XCPXWS",
        "ws://127.0.0.1:{closed}/TASP/XCPXWS",
    ],
)
def test_construction_failure_raises_value_error_and_starts_nothing(url):
    before = listener_threads()
    with pytest.raises(ValueError) as failure:
        CoreSDK(url.format(closed=closed_port()))
    assert str(failure.value)
    assert not listener_threads() - before


def test_construction_on_an_untrusted_server_fails(trading_server):
    # The certificate's failure, never memory that ran out: a ValueError too.
    with pytest.raises(ValueError) as failure:
        CoreSDK(trading_server.rogue_wss_url())
    assert str(failure.value) == "TLS error: certificate verify failed (SSL routines)"


# A host that a URL cannot hold: the NUL escaped into it would end the name
# for the lookup and for the name sent for TLS, so that the connect reached
# the host before it ("localhost") and its sound certificate, while the
# certificate's check, which takes the whole name, failed; that failure read
# as memory. Refused before any lookup, from the user's URL as from a
# redirect, which a ws:// first hop lets any on-path peer inject.
NUL_HOST = "localhost%00.evil.example"


def nul_host_url(server):
    return f"wss://{NUL_HOST}:{server.wss_port}/TASP/XCPXWS"


def redirect_to(url):
    return "/redirect-to?url=" + quote(url, safe="")


@pytest.mark.parametrize("first", ["wss redirect", "ws redirect", "user url"])
def test_a_host_with_a_nul_is_a_url_error_never_memory(trading_server, first):
    target = nul_host_url(trading_server)
    url = {
        "wss redirect": trading_server.wss_url(redirect_to(target)),
        "ws redirect": trading_server.ws_url(redirect_to(target)),
        "user url": target,
    }[first]
    with pytest.raises(ValueError) as failure:
        CoreSDK(url)
    assert str(failure.value) == f"URL error: Invalid host name in the URL: {NUL_HOST}"
    # The redirect was read; nothing reached the host after it.
    hops = [h["path"] for h in trading_server.control.handshakes()]
    assert hops == ([] if first == "user url" else [redirect_to(target)])
    assert not trading_server.control.connections()


@pytest.mark.parametrize("first", ["wss", "ws"])
def test_the_same_redirect_without_the_nul_connects(trading_server, first):
    via = redirect_to(trading_server.wss_url())
    sdk = CoreSDK(trading_server.wss_url(via) if first == "wss" else trading_server.ws_url(via))
    assert [c["path"] for c in trading_server.control.wait_connections(1, timeout=WAIT)] == ["/TASP/XCPXWS"]
    del sdk


# The host and port are read once, as libcurl reads them: the name sent for
# TLS, the Host header and what is contacted all come from that reading. An
# address is sent for TLS as no name.
@pytest.mark.parametrize("host, read, sent", [
    ("localhost", "localhost", "localhost"),
    ("127.0.0.1", "127.0.0.1", None),
    ("127.1", "127.0.0.1", None),
    ("2130706433", "127.0.0.1", None),
    ("127.0.0.0x1", "127.0.0.1", None),  # once read as 127.0.0.0, at port 443
])
def test_a_host_is_read_once_for_the_connect_the_name_sent_and_the_host_header(trading_server, host, read, sent):
    sdk = CoreSDK(trading_server.wss_url(host=host))
    [handshake] = trading_server.control.wait_handshakes(1, timeout=WAIT)
    assert handshake["server_name"] == sent
    assert ["Host", f"{read}:{trading_server.wss_port}"] in handshake["headers"]
    del sdk


# Each hop sends the Host header of its own URL, never the first one's: a
# redirect to another spelling of the host, or to another port.
@pytest.mark.parametrize("first, location, host, sent", [
    ("wss://localhost:{wss}", "wss://127.0.0.1:{wss}/TASP/XCPXWS", "127.0.0.1:{wss}", None),
    ("wss://127.0.0.1:{wss}", "wss://localhost:{wss}/TASP/XCPXWS", "localhost:{wss}", "localhost"),
    ("ws://localhost:{ws}", "wss://localhost:{wss}/TASP/XCPXWS", "localhost:{wss}", "localhost"),
    ("ws://127.0.0.1:{ws}", "ws://localhost:{ws}/TASP/XCPXWS", "localhost:{ws}", None),
])
def test_a_redirect_hop_sends_its_own_host_header(trading_server, first, location, host, sent):
    ports = {"wss": trading_server.wss_port, "ws": trading_server.ws_port}
    sdk = CoreSDK(first.format(**ports) + redirect_to(location.format(**ports)))
    [_, hop] = trading_server.control.wait_handshakes(2, timeout=WAIT)
    assert hop["path"] == "/TASP/XCPXWS"
    assert [value for name, value in hop["headers"] if name.lower() == "host"] == [host.format(**ports)]
    assert hop["server_name"] == sent
    del sdk


@pytest.mark.parametrize("url, error", [
    ("wss:/localhost:{port}/TASP/XCPXWS", "URL error: No host name in the URL"),
    ("wss:///localhost:{port}/TASP/XCPXWS", "URL error: URL contains empty host name"),
    ("wss://127.0.0.1.x%7f.evil.example:{port}/", "URL error: Invalid host name in the URL: 127.0.0.1.x%7f.evil.example"),
    ("wss://localhost:{port}x/", "URL error: the URL cannot be read: "
                                 "Port number was not a decimal number between 0 and 65535"),
])
def test_a_url_read_two_ways_is_refused_before_any_lookup(trading_server, url, error):
    with pytest.raises(ValueError) as failure:
        CoreSDK(url.format(port=trading_server.wss_port))
    assert str(failure.value) == error
    assert not trading_server.control.handshakes()


@pytest.mark.parametrize("how", ["positional", "keyword"])
def test_construction_connects(server, how):
    sdk = CoreSDK(server.wss_url()) if how == "positional" else CoreSDK(url=server.wss_url())
    assert type(sdk) is CoreSDK
    assert server.control.wait_connections(1, timeout=WAIT)


def test_program_log_that_is_a_fifo_keeps_no_session_waiting(server, cert, tmp_path):
    # Nobody reads it: its records are dropped, the session and the other log files go on.
    (tmp_path / "log").mkdir()
    os.mkfifo(tmp_path / "log" / time.strftime("program.log.%Y%m%d"))
    client = run_logged_in("", server, cert, PTID, PASSWORD, tmp_path)
    assert any("[login]" in line for line in client), client


def test_listener_ends_when_the_session_is_released(server):
    before = listener_threads()
    sdk = CoreSDK(server.wss_url())
    sdk.set_on_event(lambda *a: None)
    [mine] = listener_threads() - before
    del sdk
    gc.collect()
    assert wait_until(lambda: mine not in listener_threads())


def test_subclass_of_core_sdk(server, cert):
    class MySDK(CoreSDK):
        def shout(self):
            return "hi"

    sdk = MySDK(server.wss_url())
    sdk.note = "kept"
    assert isinstance(sdk, CoreSDK) and sdk.shout() == "hi" and sdk.note == "kept"
    assert login(sdk, cert).is_success
    ref = weakref.ref(sdk)
    del sdk
    gc.collect()
    assert ref() is None


def test_stock_and_accounting_attributes(sdk):
    first, second = sdk.stock, sdk.stock
    assert first is not second
    assert type(first).__name__ == "Stock" and type(sdk.accounting).__name__ == "Accounting"
    assert type(first).__doc__ == (
        "Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() …etc"
    )
    assert type(sdk.accounting).__doc__ == (
        "Stock account data query\n\nFunction include : inventories(), realized_gains_and_loses(), maintenance().....etc"
    )
    assert repr(first).startswith("<builtins.Stock object at 0x")
    for cls in (type(first), type(sdk.accounting)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()
    with pytest.raises(AttributeError):
        sdk.stock = first


# ---- argument errors ----------------------------------------------------------------

ORDER_ARGS = (BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock)
ORDER_KW = dict(zip(["buy_sell", "symbol", "quantity", "market_type", "price_type", "time_in_force", "order_type"],
                    ORDER_ARGS))


def order_with(**changes):
    return lambda sdk: Order(**{**ORDER_KW, **changes})


ARGUMENT_ERRORS = [
    # constructors
    (lambda sdk: CoreSDK(url=5), TypeError, "argument 'url': 'int' object cannot be converted to 'PyString'"),
    (lambda sdk: CoreSDK("a", "b"), TypeError,
     "CoreSDK.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda sdk: CoreSDK(host="x"), TypeError, "CoreSDK.__new__() got an unexpected keyword argument 'host'"),
    (lambda sdk: Order(), TypeError,
     "Order.__new__() missing 7 required positional arguments: 'buy_sell', 'symbol', 'quantity', 'market_type', "
     "'price_type', 'time_in_force', and 'order_type'"),
    (lambda sdk: Order(*ORDER_ARGS, "1", "2", "3"), TypeError,
     "Order.__new__() takes from 7 to 9 positional arguments but 10 were given"),
    (lambda sdk: Order(*ORDER_ARGS, side=1), TypeError, "Order.__new__() got an unexpected keyword argument 'side'"),
    (lambda sdk: Order(*ORDER_ARGS, symbol="1"), TypeError,
     "Order.__new__() got multiple values for argument 'symbol'"),
    (order_with(buy_sell=1, symbol=2), TypeError,
     "argument 'buy_sell': 'int' object cannot be converted to 'BSAction'"),
    (order_with(symbol=2330), TypeError, "argument 'symbol': 'int' object cannot be converted to 'PyString'"),
    (order_with(quantity=1000.0), TypeError,
     "argument 'quantity': 'float' object cannot be interpreted as an integer"),
    (order_with(quantity="1000"), TypeError, "argument 'quantity': 'str' object cannot be interpreted as an integer"),
    (order_with(quantity=2**63), OverflowError, None),
    (order_with(market_type=PriceType.Limit), TypeError,
     "argument 'market_type': 'PriceType' object cannot be converted to 'MarketType'"),
    (order_with(price_type=None), TypeError,
     "argument 'price_type': 'NoneType' object cannot be converted to 'PriceType'"),
    (order_with(time_in_force=OrderType.Stock), TypeError,
     "argument 'time_in_force': 'OrderType' object cannot be converted to 'TimeInForce'"),
    (order_with(order_type=0), TypeError, "argument 'order_type': 'int' object cannot be converted to 'OrderType'"),
    (order_with(price=580), TypeError, "argument 'price': 'int' object cannot be converted to 'PyString'"),
    (order_with(user_def=b"x"), TypeError, "argument 'user_def': 'bytes' object cannot be converted to 'PyString'"),
    (order_with(symbol="\ud800"), UnicodeEncodeError, None),
    # session methods
    (lambda sdk: sdk.login(), TypeError,
     "CoreSDK.login() missing 4 required positional arguments: 'personal_id', 'pass', 'cert_path', and 'cert_pass'"),
    (lambda sdk: sdk.login("a", "b", "c"), TypeError,
     "CoreSDK.login() missing 1 required positional argument: 'cert_pass'"),
    (lambda sdk: sdk.login("a", "b", "c", "d", "e"), TypeError,
     "CoreSDK.login() takes 4 positional arguments but 5 were given"),
    (lambda sdk: sdk.login(1, "b", "c", "d"), TypeError,
     "argument 'personal_id': 'int' object cannot be converted to 'PyString'"),
    (lambda sdk: sdk.login("a", "b", None, "d"), TypeError,
     "argument 'cert_path': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda sdk: sdk.login("a", "b", "c", cert_pass=["x"]), TypeError,
     "argument 'cert_pass': 'list' object cannot be converted to 'PyString'"),
    (lambda sdk: sdk.dma_login(), TypeError,
     "CoreSDK.dma_login() missing 2 required positional arguments: 'personal_id' and 'pass'"),
    (lambda sdk: sdk.dma_login("a", personal_id="b"), TypeError,
     "CoreSDK.dma_login() got multiple values for argument 'personal_id'"),
    (lambda sdk: sdk.dma_login("a", password="b"), TypeError,
     "CoreSDK.dma_login() got an unexpected keyword argument 'password'"),
    (lambda sdk: sdk.set_on_event(), TypeError,
     "CoreSDK.set_on_event() missing 1 required positional argument: 'callback'"),
    (lambda sdk: sdk.set_on_order(1, 2), TypeError,
     "CoreSDK.set_on_order() takes 1 positional arguments but 2 were given"),
    (lambda sdk: sdk.set_on_filled(callable=print), TypeError,
     "CoreSDK.set_on_filled() got an unexpected keyword argument 'callable'"),
    (lambda sdk: sdk.logout(1), TypeError, None),
]


@pytest.mark.parametrize("call,exc,text", ARGUMENT_ERRORS)
def test_argument_errors(sdk, call, exc, text):
    with pytest.raises(exc) as raised:
        call(sdk)
    if text is not None:
        assert str(raised.value) == text


# ---- logins -----------------------------------------------------------------------


def test_certificate_login_returns_accounts(sdk, cert):
    result = login(sdk, cert)
    assert result.is_success is True and result.message is None
    assert result.data is result.data
    [account] = result.data
    assert (account.name, account.account, account.branch_no, account.account_type) == (
        "測試帳戶", "9809789", "6460", "stock")
    text = (
        "Result {\n  is_success: True,\n  message: None,\n  data: [Account {\n"
        '    name: "測試帳戶",\n    branch_no: "6460",\n    account: "9809789",\n    account_type: "stock",\n}]\n}'
    )
    assert repr(result) == text and str(result) == text
    assert type(account).__doc__ == "Account"
    with pytest.raises(AttributeError):
        account.name = "other"
    with pytest.raises(AttributeError):
        result.data = None
    for cls in (type(account), type(result)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()


def test_account_getter_order_and_text_escapes(server, cert):
    # Only control characters are escaped in the text form; non-ASCII spaces
    # and combining marks are written as they are.
    odd = {**DEFAULT_ACCOUNT, "name": "測\u00a0試\u3000e\u0301\x01\x7f"}
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), accounts=[odd])
    [account] = login(CoreSDK(server.wss_url()), cert).data
    getters = [name for name, attr in vars(type(account)).items() if inspect.isgetsetdescriptor(attr)]
    assert getters == ["name", "account", "branch_no", "account_type"]
    assert account.name == odd["name"]
    assert '    name: "測\u00a0試\u3000e\u0301\\u{1}\\u{7f}",' in repr(account).split("\n")


def test_login_keeps_the_servers_account_order(server, cert):
    second = {**DEFAULT_ACCOUNT, "ptid": "1234567", "name": "第二"}
    closed = {**DEFAULT_ACCOUNT, "ptid": "7654321", "chst_25": 1}
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), accounts=[second, closed, DEFAULT_ACCOUNT])
    result = login(CoreSDK(server.wss_url()), cert)
    assert [(a.account, a.name) for a in result.data] == [("1234567", "第二"), ("9809789", "測試帳戶")]


@pytest.mark.parametrize(
    "args,message",
    [
        ({"password": "wrong"}, "Login Error, 帳號或密碼錯誤"),
        ({"ptid": "B123456789"}, "Login Error, 帳號或密碼錯誤"),
        ({"cert_pass": "wrong"}, None),
        ({"cert_path": "missing.p12"}, "The cert file location my be wrong "),
        ({"cert_path": fifo_nobody_writes}, "Cert file read error"),
    ],
)
def test_failed_login_is_a_result(sdk, cert, tmp_path, args, message):
    cert_path = args.get("cert_path", str(cert.p12_file))
    if callable(cert_path):
        cert_path = cert_path(tmp_path)
    result = not_waiting_on(cert_path, lambda: sdk.login(args.get("ptid", PTID), args.get("password", PASSWORD),
                                                         cert_path, args.get("cert_pass", cert.password)))
    assert result.is_success is False and result.data is None
    assert result.message
    if message is not None:
        assert result.message.startswith(message)
    assert str(result) == f"Result {{\n  is_success: False,\n  message: {result.message},\n  data: None\n}}"
    for secret in (PASSWORD, cert.password):
        assert secret not in repr(result)


def test_dma_login(server, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    sdk = CoreSDK(server.wss_url())
    missing = sdk.dma_login(PTID, PASSWORD)
    assert missing.is_success is False
    assert missing.message == "The DMA settint file location my be wrong ./dma_setting.json"
    # A FIFO that nobody writes is refused at once, never waited on.
    os.mkfifo(tmp_path / "dma_setting.json")
    assert sdk.dma_login(PTID, PASSWORD).message == "Cert file read error"
    (tmp_path / "dma_setting.json").unlink()
    (tmp_path / "dma_setting.json").write_text(json.dumps({"ip": "127.0.0.1"}))
    assert sdk.dma_login(PTID, "wrong").message == "Login Error, 帳號或密碼錯誤"
    result = sdk.dma_login(PTID, PASSWORD)
    assert result.is_success is True
    assert [(a.name, a.branch_no, a.account, a.account_type) for a in result.data] == [
        ("測試帳戶", "6460", "9809789", "stock")]
    assert server.control.sessions() and server.control.sessions()[0]["via"] == "dma"


def test_dma_settings_reading_error_quotes_nothing_of_the_file(server, monkeypatch, tmp_path):
    # A cut-off file: the reader's message with line and column, not the password in it.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dma_setting.json").write_text('{"ip": "127.0.0.1",\n "password": "dma-S3cr3t')
    result = CoreSDK(server.wss_url()).dma_login(PTID, PASSWORD)
    assert result.is_success is False
    assert "[json.exception.parse_error.101] parse error at line 2, column " in result.message, result.message
    assert "S3cr3t" not in result.message and "last read" not in result.message, result.message


@pytest.mark.parametrize("close_answered", [True, False])
def test_logout_and_login_again(server, sdk, cert, events, close_answered):
    server.control.set(ignore_close=not close_answered)
    assert login(sdk, cert).is_success
    seen = events.wait_for(("200", "logged in")) + 1
    assert sdk.logout() is True
    # At once: the events still tell what happened, in order.
    assert login(sdk, cert).is_success
    assert events.wait_count(seen + 3)[seen:] == [
        ("302", "manual disconnect"), ("100", "connected"), ("200", "logged in")]


def test_server_close_while_logged_in_is_a_disconnect(server, sdk, cert, events):
    assert login(sdk, cert).is_success
    events.wait_for(("200", "logged in"))
    server.control.close()
    events.wait_for(("300", "disconnect"))
    assert ("302", "manual disconnect") not in events.calls


def test_login_waits_without_the_interpreter_lock(server, sdk, cert):
    # The server holds back its answer to the first login step; meanwhile
    # another Python thread cuts the connection, which ends the wait. Were
    # the interpreter lock held, that thread could not run and the login
    # would get the late answer instead.
    server.control.rule("AthMFAAUTHN", {"late": True}, once=True, delay=10)

    def cut_when_asked():
        server.control.wait_frames(1, oprn="AthMFAAUTHN", timeout=WAIT)
        server.control.close()

    helper = threading.Thread(target=cut_when_asked)
    helper.start()
    result = login(sdk, cert)
    helper.join()
    assert result.is_success is False
    assert "connection is closed" in result.message


# Every session call after a logout, and the line it writes on "client": some
# write it before their login check, the others (and the realized-gain
# queries, whose trading-date query is refused first) write none.
CALLS_AFTER_LOGOUT = [
    ("stock.get_order_results(account)", "[get_order_results]"),
    ("stock.order_history(account, '20240301')", "[order_history]"),
    ("stock.filled_history(account)", "[filled]"),
    ("stock.margin_quota(account, '2330')", None),
    ("stock.daytrade_and_stock_info(account, '2330')", None),
    ("stock.batch_order_lists(account)", "[batch order list]"),
    ("stock.batch_order_detail(account, batch)", "[batch order detail]"),
    ("accounting.query_settlement(account, '0d')", "[query_settlement]"),
    ("accounting.inventories(account)", "[get inventories]"),
    ("accounting.bank_remain(account)", "[bank remain]"),
    ("accounting.maintenance(account)", "[maintenance]"),
    ("accounting.unrealized_gains_and_loses(account)", "[unrealized gains and loses]"),
    ("accounting.realized_gains_and_loses(account)", None),
    ("accounting.realized_gains_and_loses_summary(account)", None),
    ("stock.place_order(account, new())", "[place_order]"),
    ("stock.cancel_order(account, placed)", "[cancel_order]"),
    ("stock.modify_price(account, price)", "[modify_price]"),
    ("stock.modify_quantity(account, quantity)", "[modify_quantity]"),
    ("stock.batch_place_order(account, [new()])", None),
    ("stock.batch_modify_quantity(account, [quantity])", "[batch modify volume]"),
    ("stock.batch_modify_price(account, [price])", "[batch modify price]"),
    ("stock.batch_cancel_order(account, [placed])", "[batch cancel order]"),
]


def test_calls_after_logout_write_only_the_lines_before_their_login_check(server, cert, tmp_path):
    setup = """
        from _orvik_qel import BSAction, MarketType, Order, OrderType, PriceType, TimeInForce
        stock, accounting = sdk.stock, sdk.accounting
        new = lambda: Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                            OrderType.Stock, price="10.5")
        placed = stock.place_order(account, new()).data
        assert stock.batch_place_order(account, [new()]).is_success
        batch = stock.batch_order_lists(account).data[0]
        price, quantity = stock.make_modify_price_obj(placed, "11"), stock.make_modify_quantity_obj(placed, 500)
        sdk.logout()
    """
    calls = "".join(f"assert {call}.message == 'Not Login Error', {call!r}\n" for call, _ in CALLS_AFTER_LOGOUT)
    # On the service's clock (Taipei), so that the batch it lists is booked under the client's today.
    client = run_logged_in(textwrap.dedent(setup) + calls, server, cert, PTID, PASSWORD, tmp_path, TZ="CST-8")
    lines = [line.split(" INFO] ", 1)[1] for line in client]
    after = lines[lines.index("[logout] user manually logout") + 1:]
    assert [line[:line.index("]") + 1] for line in after] == [
        label for _, label in CALLS_AFTER_LOGOUT if label] + ["[logout]"]
    # Nor do the lines that come after the login check reach the program log.
    [program] = glob.glob(str(tmp_path / "log" / "program.log.*"))
    texts = [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(program).read_text().split()]
    for line in ("[margin_quota]", "[daytrade_and_stock_info]", "[dealt history]"):
        assert not any(line in t for t in texts), line


# ---- callbacks --------------------------------------------------------------------


def test_callback_that_raises_keeps_the_listener_going(sdk, cert):
    calls = Recorder()

    def failing(code, message):
        calls(code, message)
        raise ValueError("callback failure")

    sdk.set_on_event(failing)
    assert login(sdk, cert).is_success
    calls.wait_for(("200", "logged in"))
    sdk.logout()
    calls.wait_for(("302", "manual disconnect"))


def test_callback_can_replace_callbacks(sdk, cert):
    later = Recorder()
    first = Recorder()

    def switching(code, message):
        first(code, message)
        if code == "200":
            sdk.set_on_event(later)
            sdk.set_on_order(None)

    sdk.set_on_event(switching)
    assert login(sdk, cert).is_success
    first.wait_for(("200", "logged in"))
    sdk.logout()
    later.wait_for(("302", "manual disconnect"))
    assert first.calls[-1] == ("200", "logged in")


def test_callback_slot_keeps_any_object(server, sdk):
    orders = Recorder()
    sdk.set_on_order(42)  # not callable: its calls fail and are dropped
    sdk.set_on_order(None)
    sdk.set_on_order(None)
    sdk.set_on_order(42)
    sdk.set_on_filled(orders)
    server.control.send_json(ORDER_HEADER, ORDER_NOTICE)
    server.control.send_json(FILL_HEADER, FILL_NOTICE)
    orders.wait_count(1)
    sdk.set_on_order(orders)
    server.control.send_json(ORDER_HEADER, ORDER_NOTICE)
    calls = orders.wait_count(2)
    assert [type(c[1]).__name__ for c in calls] == ["FilledData", "OrderResult"]


def test_stored_callback_is_released_when_replaced(sdk):
    class Callback:
        def __call__(self, *args):
            pass

    callback = Callback()
    ref = weakref.ref(callback)
    sdk.set_on_event(callback)
    del callback
    gc.collect()
    assert ref() is not None
    sdk.set_on_event(None)
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "header,body,slot,expected",
    [
        (ORDER_HEADER, {"_oxtp": 0, "txen": "E001", "txec": "rejected"}, "set_on_order", ("[E001]rejected", None)),
        (ORDER_HEADER, {**ORDER_NOTICE, "_oxtp": 15}, "set_on_order_changed", (None, "OrderResult")),
        (ORDER_HEADER, ORDER_NOTICE, "set_on_order", (None, "OrderResult")),
        (FILL_HEADER, FILL_NOTICE, "set_on_filled", (None, "FilledData")),
        # A notice that cannot be read still reaches the trader, as its reading error.
        (FILL_HEADER, {k: v for k, v in FILL_NOTICE.items() if k != "comp"}, "set_on_filled",
         ("missing field `comp`", None)),
        (ORDER_HEADER, {**ORDER_NOTICE, "txsh": "many"}, "set_on_order",
         ('invalid type: string "many", expected i64', None)),
    ],
)
def test_pushed_notices_reach_their_callback(server, sdk, header, body, slot, expected):
    recorder = Recorder()
    getattr(sdk, slot)(recorder)
    server.control.send_json(header, body)
    [(error, record)] = recorder.wait_count(1)
    assert error == expected[0]
    assert (record is None) if expected[1] is None else type(record).__name__ == expected[1]


# ---- pushed records ---------------------------------------------------------------


@pytest.fixture(scope="module")
def pushed(trading_server_session):
    """Records pushed by the server, collected once for the module's tests."""
    server = trading_server_session
    server.reset(drop_connections=True)
    orders, fills = Recorder(), Recorder()
    sdk = CoreSDK(server.wss_url())
    sdk.set_on_order(orders)
    sdk.set_on_filled(fills)
    count = 40
    for _ in range(count):
        server.control.send_json(ORDER_HEADER, ORDER_NOTICE)
    server.control.send_json(FILL_HEADER, FILL_NOTICE)
    results = [call[1] for call in orders.wait_count(count)]
    [(_, fill)] = fills.wait_count(1)
    del sdk
    server.reset(drop_connections=True)
    return {"orders": results, "fill": fill}


@pytest.fixture
def order_result(pushed):
    return pushed["orders"].pop()


ORDER_RESULT_TEXT = """OrderResult {
    function_type: 0,
    date: "20260102",
    seq_no: "000123",
    branch_no: "6460",
    account: "9809789",
    order_no: "A0001",
    asset_type: 1,
    market: "T",
    market_type: Common,
    stock_no: "2330",
    buy_sell: Buy,
    price_type: Limit,
    price: 580.5,
    quantity: 1000,
    time_in_force: ROD,
    order_type: Stock,
    is_pre_order: True,
    status: 0,
    after_price_type: Limit,
    after_price: 66,
    unit: 1000,
    after_qty: 1000,
    filled_qty: 0,
    filled_money: 0,
    before_qty: 1000,
    before_price: 580.5,
    user_def: "tag\\n",
    last_time: "093000123",
    error_message: None,
}"""


def test_order_result_text_form(order_result):
    assert repr(order_result) == ORDER_RESULT_TEXT
    assert str(order_result) == ORDER_RESULT_TEXT


def test_order_result_attributes(order_result):
    r = order_result
    assert (r.function_type, r.date, r.seq_no, r.branch_no, r.account, r.order_no) == (
        0, "20260102", "000123", "6460", "9809789", "A0001")
    assert (r.price, r.quantity, r.is_pre_order, r.user_def, r.error_message) == (580.5, 1000, True, "tag\n", None)
    assert type(r.price) is float and type(r.market_type) is MarketType and r.market_type == MarketType.Common
    first, second = r.buy_sell, r.buy_sell
    assert first == second == BSAction.Buy
    assert first is not second and first is not BSAction.Buy
    cls = type(r)
    assert cls.__doc__ is None
    assert cls.buy_sell.__doc__ == "買賣別  v"
    assert cls.date.__doc__ == "日期 v"
    assert cls.price_type.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        r.no_such_attribute = 1
    assert hash(r) == hash(r)


@pytest.mark.parametrize(
    "name,value,read_back,text_line",
    [
        ("price", None, None, "    price: None,"),
        ("price", 5, 5.0, "    price: 5,"),
        ("price", 1e21, 1e21, "    price: 1000000000000000000000,"),
        ("is_pre_order", False, False, "    is_pre_order: False,"),
        ("order_no", None, None, "    order_no: None,"),
        ("buy_sell", None, None, "    buy_sell: None,"),
        ("buy_sell", BSAction.UnSupported, BSAction.UnSupported, "    buy_sell: UnSupported,"),
        ("market_type", MarketType.IntradayOdd, MarketType.IntradayOdd, "    market_type: IntradayOdd,"),
        ("filled_money", 2**31, 2**31, "    filled_money: 2147483648,"),
        ("filled_qty", -(2**31), -(2**31), "    filled_qty: -2147483648,"),
        ("status", True, 1, "    status: 1,"),
        ("date", 'a"b\\c\td\n', 'a"b\\c\td\n', '    date: "a\\"b\\\\c\\td\\n",'),
        ("stock_no", "台積電", "台積電", '    stock_no: "台積電",'),
    ],
)
def test_order_result_setters(order_result, name, value, read_back, text_line):
    setattr(order_result, name, value)
    got = getattr(order_result, name)
    assert got == read_back and type(got) is type(read_back)
    lines = repr(order_result).split("\n")
    assert len(lines) == 31
    assert text_line in lines


@pytest.mark.parametrize(
    "name,value,exc,text",
    [
        ("is_pre_order", 1, TypeError, "'int' object cannot be converted to 'PyBool'"),
        ("date", None, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ("market_type", None, TypeError, "'NoneType' object cannot be converted to 'MarketType'"),
        ("buy_sell", 1, TypeError, "'int' object cannot be converted to 'BSAction'"),
        ("buy_sell", OrderType.Stock, TypeError, "'OrderType' object cannot be converted to 'BSAction'"),
        ("filled_qty", 2**31, OverflowError, None),
        ("quantity", 2**63, OverflowError, None),
        ("quantity", 1.5, TypeError, None),
        ("price", "1.5", TypeError, None),
        ("user_def", "\ud800", UnicodeEncodeError, None),
    ],
)
def test_order_result_setter_refusals(order_result, name, value, exc, text):
    before = repr(order_result)
    with pytest.raises(exc) as raised:
        setattr(order_result, name, value)
    if text is not None:
        assert str(raised.value) == text
    assert repr(order_result) == before


def test_order_result_attributes_cannot_be_deleted(order_result):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del order_result.status
    assert order_result.status == 0


FILLED_TEXT = """FilledData {
    date: "20260102",
    branch_no: "6460",
    account: "9809789",
    order_no: "A0001",
    seq_no: None,
    stock_no: "2330",
    buy_sell: Sell,
    order_type: Margin,
    filled_no: "F1",
    filled_avg_price: 66.0,
    filled_qty: 1000,
    filled_price: 1e16,
    filled_time: "093001",
    user_def: None,
}"""


def test_filled_data(pushed):
    fill = pushed["fill"]
    assert repr(fill) == FILLED_TEXT and str(fill) == FILLED_TEXT
    assert (fill.buy_sell, fill.order_type, fill.filled_qty, fill.filled_avg_price) == (
        BSAction.Sell, OrderType.Margin, 1000, 66.0)
    assert (fill.seq_no, fill.user_def, fill.filled_price) == (None, None, 1e16)
    for name in ["date", "buy_sell", "filled_qty", "user_def"]:
        with pytest.raises(AttributeError):
            setattr(fill, name, getattr(fill, name))
