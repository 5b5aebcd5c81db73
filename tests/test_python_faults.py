"""CoreSDK against the test trading server through a proxy that puts faults on
the wire (fault_proxy.py): every end of a connection fails the calls waiting
on it and is told once, in order; a stalled peer is given up within the
library's bounds; a stream cut into single bytes or held back reads like a
whole one; after each fault the same session, and a new one, log in again."""

import functools
import re
import traceback
from pathlib import Path

import pytest

from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from fault_proxy import FaultProxy
from helpers import Recorder, Runner, order_record

PTID = "A123456789"
PASSWORD = "fault-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
# A stalled peer costs the heartbeat's two missed pongs and then the close
# time-out: a bound far above both that still catches a hang.
HANG = 60
CLOSED = "Unable to make method calls because underlying connection is closed"
HANDSHAKE_TIMED_OUT = "IO error: timed out during the opening handshake"
# An order or query frame is larger than this, a ping frame far smaller.
CALL_BYTES = 150

CONNECTED = ("100", "connected")
LOGGED_IN = ("200", "logged in")
DISCONNECT = ("300", "disconnect")
PONG_MISSED = ("301", "pong missed")
MANUAL = ("302", "manual disconnect")

ORDER = Order(BSAction.Buy, "2330", 2000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
              "10.5", "fault")
ORDER_HEADER = {"_c": "c", "_t": "notice.XBFTXORD", "U": PTID}
FILL_HEADER = {"_c": "c", "_t": "notice.XBFTXFIL", "U": PTID}
ORDER_NOTICE = order_record(clor="台積電" * 300)
FILL_NOTICE = {
    "date": "20260102", "comp": 6460, "sett": "9809789", "comm": "A0001", "symb": "2330", "losh": 2,
    "txtr": 3, "fxse": "F1", "agpr": 66.0, "agsh": 1000, "fxpr": 66.5, "fxtm": "093001",
}

CALLS = {
    "order": lambda session: session.sdk.stock.place_order(session.account, ORDER),
    "query": lambda session: session.sdk.stock.get_order_results(session.account),
}

pytestmark = pytest.mark.usefixtures("client_env")


# ---- helpers ----------------------------------------------------------------------


class Session:
    """A CoreSDK with its events recorded."""

    def __init__(self, url, cert):
        self.sdk = CoreSDK(url)
        self.cert = cert
        self.account = None
        self.events = Recorder()
        self.sdk.set_on_event(self.events)

    def login(self):
        seen = len(self.events.calls)
        result = self.sdk.login(PTID, PASSWORD, str(self.cert.p12_file), self.cert.password)
        assert result.is_success, result.message
        self.account = result.data[0]
        self.events.wait_for(LOGGED_IN, start=seen)
        return result

    def works(self):
        placed = self.sdk.stock.place_order(self.account, ORDER)
        assert placed.is_success, placed.message
        listed = self.sdk.stock.get_order_results(self.account)
        assert listed.is_success, listed.message
        assert placed.data.seq_no in [o.seq_no for o in listed.data]

    def waiting_calls(self, proxy, names=("order", "query")):
        """Calls started one by one, each once the one before is on the wire."""
        runners = []
        for name in names:
            sent = proxy.received("up")
            runners.append(Runner(lambda call=CALLS[name]: call(self)))
            runners[-1].start()
            assert proxy.wait_received("up", sent + CALL_BYTES, WAIT), f"the {name} never went out"
        return runners

    def events_since_login(self):
        return self.events.calls[self.events.calls.index(LOGGED_IN):]


def send_buffer_limit():
    """The most a TCP socket here may hold unsent."""
    try:
        return int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 * 1024 * 1024


def fails(result, message):
    # Asserted here, where pytest shows the values also from another thread.
    assert (result.is_success, result.data, result.message) == (False, None, message)


def check_told_then_again(session, proxy, told):
    """The connection's end is told as `told` (after the login); then the same
    session and a new one log in again and work."""
    session.events.wait_calls(lambda calls: calls[calls.index(LOGGED_IN):][1:] == told, timeout=HANG)
    proxy.drop(rst=True)  # what an old link still holds goes nowhere
    proxy.heal()
    session.login()
    session.works()
    end = len(session.events.calls)
    assert session.sdk.logout() is True
    session.events.wait_for(MANUAL, start=end)
    assert session.events_since_login() == [LOGGED_IN, *told, CONNECTED, LOGGED_IN, MANUAL]
    fresh = Session(proxy.url(), session.cert)
    fresh.login()
    fresh.works()


def side_by_side(cases):
    """Runs the slow cases at once, each on its own thread; reports every failure."""
    runners = {name: Runner(case) for name, case in cases.items()}
    for runner in runners.values():
        runner.start()
    failures = {}
    for name, runner in runners.items():
        runner.join(3 * HANG)
        if runner.is_alive():
            failures[name] = "hung"
        elif runner.error is not None:
            failures[name] = "".join(traceback.format_exception(runner.error))
    assert not failures, "\n".join(f"--- {name}:\n{text}" for name, text in failures.items())


@pytest.fixture
def proxy(server):
    with FaultProxy(server.wss_port) as proxy:
        yield proxy


@pytest.fixture
def session(proxy, cert):
    session = Session(proxy.url(), cert)
    session.login()
    return session


# ---- connection ends --------------------------------------------------------------

# Each comes while the server's replies to an order and a query are held back.
ENDS = {
    "closed both ways": lambda proxy: proxy.drop(),
    "reset both ways": lambda proxy: proxy.drop(rst=True),
    "frame cut in half": lambda proxy: proxy.cut(),
}


@pytest.mark.parametrize("end", ENDS.values(), ids=ENDS.keys())
def test_connection_end_fails_the_waiting_calls_and_is_told_once(proxy, session, end):
    proxy.stall("down")
    calls = session.waiting_calls(proxy)
    end(proxy)
    for call in calls:
        fails(call.outcome(HANG), CLOSED)
    check_told_then_again(session, proxy, [DISCONNECT])


def test_logout_ends_a_login_that_connects(proxy, session):
    """A login connects again while the server's side of the opening handshake
    is held back: a call meanwhile is not held up by it, and a logout from
    another thread returns and ends it with the connection closed, not the
    handshake's time-out. The given-up connect tells nothing."""
    proxy.drop()
    session.events.wait_for(DISCONNECT)
    proxy.stall("down")
    sent = proxy.received("up")
    login = Runner(lambda: session.sdk.login(PTID, PASSWORD, str(session.cert.p12_file), session.cert.password))
    login.start()
    assert proxy.wait_received("up", sent + 1, WAIT), "the connect never began"
    fails(session.sdk.stock.get_order_results(session.account), "Not Login Error")
    assert login.is_alive(), "the query waited for the connect to give up"
    logout = Runner(session.sdk.logout)
    logout.start()
    assert logout.outcome() is True
    fails(login.outcome(), CLOSED)
    check_told_then_again(session, proxy, [DISCONNECT])


# The slow cases run side by side, each through its own proxy.


def stalled_peer(server, cert, directions):
    """A peer that stops answering is found out by the missed pongs."""
    with FaultProxy(server.wss_port) as proxy:
        session = Session(proxy.url(), cert)
        session.login()
        proxy.stall(*directions)
        for call in session.waiting_calls(proxy):
            fails(call.outcome(HANG), CLOSED)
        check_told_then_again(session, proxy, [PONG_MISSED, PONG_MISSED, DISCONNECT])


def unread_frame(server, cert):
    """An order whose frame cannot all go out, as the server has stopped
    reading, fails like the calls that wait for their reply."""
    with FaultProxy(server.wss_port) as proxy:
        session = Session(proxy.url(), cert)
        session.login()
        proxy.stall("up", reading=False)
        # Larger than the socket buffers on the way can take.
        large = Order(BSAction.Buy, "9" * (send_buffer_limit() + 2**20), 1000, MarketType.Common, PriceType.Limit,
                      TimeInForce.ROD, OrderType.Stock, "10.5")
        call = Runner(lambda: session.sdk.stock.place_order(session.account, large))
        call.start()
        fails(call.outcome(HANG), CLOSED)
        check_told_then_again(session, proxy, [PONG_MISSED, PONG_MISSED, DISCONNECT])


def stalled_handshake(server, cert):
    """Neither a new session nor a login that connects again waits past the
    opening handshake's bound."""
    with FaultProxy(server.wss_port) as proxy:
        session = Session(proxy.url(), cert)
        session.login()
        proxy.drop()
        session.events.wait_for(DISCONNECT)
        proxy.stall("down")
        with pytest.raises(ValueError) as refused:
            CoreSDK(proxy.url())
        assert str(refused.value) == HANDSHAKE_TIMED_OUT
        fails(session.sdk.login(PTID, PASSWORD, str(cert.p12_file), cert.password), HANDSHAKE_TIMED_OUT)
        check_told_then_again(session, proxy, [DISCONNECT])


def unanswered_close(server, cert):
    """A logout whose closing handshake the server never answers ends the
    calls that wait at once and gives the socket up after the close
    time-out: the missed pongs of the stalled peer are never told."""
    with FaultProxy(server.wss_port) as proxy:
        session = Session(proxy.url(), cert)
        session.login()
        proxy.stall("down")
        calls = session.waiting_calls(proxy)
        assert session.sdk.logout() is True
        for call in calls:
            fails(call.outcome(HANG), CLOSED)
        assert proxy.wait_client_ends(1, HANG), "the client never let go of the connection"
        check_told_then_again(session, proxy, [MANUAL])


SLOW = {
    "server stalls": (stalled_peer, ["down"]),
    "client's frames stall": (stalled_peer, ["up"]),
    "both ways stall": (stalled_peer, ["up", "down"]),
    "server stops reading": (unread_frame,),
    "handshake stalls": (stalled_handshake,),
    "close unanswered": (unanswered_close,),
}


def test_stalls_end_within_their_bounds(server, cert):
    side_by_side({name: functools.partial(case, server, cert, *args) for name, (case, *args) in SLOW.items()})


# ---- streams in pieces ------------------------------------------------------------

TIMES = re.compile(r'((?:last_time|filled_time): )"\d*"')


def transcript(server, cert, url):
    """What a session sees of a fixed run through `url`, times of day left out."""
    server.reset(drop_connections=True)
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text())
    session = Session(url, cert)
    notices = Recorder()
    session.sdk.set_on_order(notices.tagged("order"))
    session.sdk.set_on_order_changed(notices.tagged("changed"))
    session.sdk.set_on_filled(notices.tagged("filled"))
    stock = session.sdk.stock
    seen = [session.login()]
    placed = stock.place_order(session.account, ORDER)
    assert placed.is_success, placed.message
    seen.append(placed)
    seen.append(stock.modify_price(session.account, stock.make_modify_price_obj(placed.data, "11")))
    seen.append(stock.get_order_results(session.account))
    seen.append(stock.filled_history(session.account))
    server.control.send_json(ORDER_HEADER, ORDER_NOTICE)
    server.control.send_json(FILL_HEADER, FILL_NOTICE)
    # Notices come in order: the last one pushed comes last.
    notices.wait_calls(lambda calls: calls and calls[-1][0] == "filled" and calls[-1][2].filled_no == "F1")
    seen += notices.calls
    assert session.sdk.logout() is True
    session.events.wait_for(MANUAL)
    seen.append(session.events_since_login())
    return [TIMES.sub(r"\1<time>", repr(item)) for item in seen]


PIECES = {
    "one byte at a time": lambda proxy: proxy.slice(),
    "every chunk held back": lambda proxy: proxy.delay(0.05),
}


@pytest.mark.parametrize("pieces", PIECES.values(), ids=PIECES.keys())
@pytest.mark.parametrize("scheme", ["wss", "ws"])
def test_stream_in_pieces_reads_like_a_whole_one(server, cert, scheme, pieces):
    # Over TLS the WebSocket reader gets whole TLS records; from the plain
    # listener it gets the pieces as they come.
    direct = server.wss_url() if scheme == "wss" else server.ws_url()
    whole = transcript(server, cert, direct)
    with FaultProxy(server.wss_port if scheme == "wss" else server.ws_port) as proxy:
        pieces(proxy)
        assert transcript(server, cert, proxy.url(scheme)) == whole
