"""CoreSDK under load against the test trading server: a long burst of pushed
notices, thousands of signed orders from several threads on one session,
and a thousand logins and logouts. Each checks that nothing is lost, mixed
up or left behind; none measures time."""

import gc
import os
import threading
import time
from collections import deque
from pathlib import Path

import pytest

from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
from helpers import Runner
from trading_server.logins import DEFAULT_ACCOUNT

PTID = "A123456789"
PASSWORD = "load-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken
LONG_WAIT = 300  # the same for a whole run of thousands of calls
MIB = 1024 * 1024

pytestmark = [pytest.mark.load, pytest.mark.usefixtures("client_env")]


def rss():
    """Resident memory of this process, in bytes."""
    resident = int(Path("/proc/self/statm").read_text().split()[1])
    return resident * os.sysconf("SC_PAGE_SIZE")


def settled_rss():
    gc.collect()
    return rss()


# AddressSanitizer holds freed memory back and keeps records of its own, so
# resident memory tells nothing of leaks under it: the plain run measures them.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def assert_flat(before, after):
    """Memory grew less than a few thousand leaked records or connections would take."""
    if not UNDER_ASAN:
        assert after - before < 16 * MIB, [f"{s / MIB:.1f} MiB" for s in (before, after)]


def entries(directory):
    return len(os.listdir(directory))


PF_EXITING = 0x4


def exiting(tid):
    """Whether the thread is gone or on its way out."""
    try:
        stat = Path(f"/proc/self/task/{tid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    # The fields after the name: state, ppid, pgrp, session, tty, tpgid, flags.
    return bool(int(stat[stat.rindex(")") + 1 :].split()[6]) & PF_EXITING)


def running_threads():
    """The process's threads that are not on their way out. The kernel wakes a
    thread's joiner before it stops listing the thread, and on a busy machine a
    joined thread stays listed a while, flagged as exiting by then. A thread
    left behind has not begun to exit: it is counted."""
    return sum(not exiting(tid) for tid in os.listdir("/proc/self/task"))


# ---- pushed notices --------------------------------------------------------------------

BURST = 100_000
FILL_EVERY = 3  # notices whose number 3 divides are fill notices, the others order notices


class SequenceCheck:
    """The order and fill callbacks: each notice must be the next number, of
    the kind that number has. Keeps counts and the first faults, no records,
    so that the process's memory shows only what the library keeps."""

    def __init__(self):
        self.expected = 1
        self.received = 0
        self.faults = []
        self._target = 0
        self._done = threading.Event()

    def expect(self, count):
        self._target = self.received + count
        self._done.clear()

    def wait(self, timeout):
        return self._done.wait(timeout)

    def callback(self, kind):
        def check(error, record):
            seq = self.expected
            wanted = "fill" if seq % FILL_EVERY == 0 else "order"
            got = None if record is None else (record.seq_no, record.user_def)
            if (kind, error, got) != (wanted, None, (f"{seq:08d}", str(seq))) and len(self.faults) < 20:
                self.faults.append((seq, kind, error, got))
            # Carry on from what came, so that one fault is reported once.
            if record is not None and record.user_def and record.user_def.isdigit():
                seq = int(record.user_def)
            self.expected = seq + 1
            self.received += 1
            if self.received >= self._target:
                self._done.set()

        return check


def test_a_burst_of_notices_arrives_whole_in_order_and_leaves_memory_flat(server, sdk):
    check = SequenceCheck()
    sdk.set_on_order(check.callback("order"))
    sdk.set_on_filled(check.callback("fill"))
    [conn] = server.control.wait_connections(1, timeout=WAIT)
    sizes = [settled_rss()]
    # The first burst warms up what is kept for reuse; the second must find it.
    for first in (1, BURST + 1):
        check.expect(BURST)
        sent = server.control.push_burst(BURST, first=first, fill_every=FILL_EVERY, conn=conn["conn"], timeout=LONG_WAIT)
        assert sent == {"sent": BURST}
        arrived = check.wait(LONG_WAIT)
        assert (arrived, check.faults) == (True, []), f"{check.received} notices came"
        sizes.append(settled_rss())
    assert (check.received, check.expected) == (2 * BURST, 2 * BURST + 1)
    # A notice's record takes half a kilobyte: keeping every other one would show.
    assert_flat(sizes[1], sizes[2])


# ---- orders from several threads ---------------------------------------------------

THREADS = 8
ORDERS = 1000
QUERY_EVERY = 25
SYMBOLS = ["2330", "2317", "2454", "2412", "1301", "2882", "2303", "3008"]
# One account for each thread, so that a query tells whose orders it got.
ACCOUNTS = [{**DEFAULT_ACCOUNT, "ptid": f"98097{t:02d}", "name": f"帳戶{t}"} for t in range(THREADS)]


def wanted(t, i):
    """What the i-th order of thread t asks for: every field differs between
    threads, and within one thread between neighbouring orders."""
    return {
        "symbol": SYMBOLS[t],
        "quantity": 1000 * (1 + (37 * t + i) % 499),
        "price": f"{10 * (t + 1) + i % 10}.{i % 100:02d}",
        "user_def": f"{t}:{i}",
        "buy_sell": BSAction.Buy if (t + i) % 2 else BSAction.Sell,
    }


def order_of(fields):
    return Order(market_type=MarketType.Common, price_type=PriceType.Limit, time_in_force=TimeInForce.ROD,
                 order_type=OrderType.Stock, **fields)


def fields_of(record, account):
    """The record's answer to `wanted`, or what differs from the account's."""
    got = {"symbol": record.stock_no, "quantity": record.quantity, "price": record.price,
           "user_def": record.user_def, "buy_sell": record.buy_sell}
    if (record.branch_no, record.account) != (account.branch_no, account.account):
        got["account"] = (record.branch_no, record.account)
    return got


def expected_fields(fields):
    return {**fields, "price": float(fields["price"])}


def place_all(sdk, t, account, queries):
    """Thread t's orders, and a query now and then whose answer must be this
    account's orders so far. Returns (seq_no of each order, faults)."""
    stock = sdk.stock
    seq_nos, faults = [], []
    for i in range(ORDERS):
        fields = wanted(t, i)
        result = stock.place_order(account, order_of(fields))
        if not result.is_success:
            faults.append((t, i, result.message))
            continue
        if fields_of(result.data, account) != expected_fields(fields):
            faults.append((t, i, fields_of(result.data, account)))
        seq_nos.append(result.data.seq_no)
        if queries and i % QUERY_EVERY == QUERY_EVERY - 1:
            # Both queries on turn; the history from long ago also has today.
            asked = stock.get_order_results(account) if i // QUERY_EVERY % 2 else stock.order_history(account, "20000101")
            if not asked.is_success:
                faults.append((t, i, "query", asked.message))
                continue
            got = [(r.seq_no, fields_of(r, account)) for r in asked.data]
            so_far = [(seq_nos[k], expected_fields(wanted(t, k))) for k in range(i + 1)]
            if got != so_far:
                faults.append((t, i, "query", len(got)))
    return seq_nos, faults


class Notices:
    """An order callback that keeps (error, seq_no, user_def) of each notice."""

    def __init__(self):
        self.calls = []
        self._cond = threading.Condition()

    def __call__(self, error, record):
        with self._cond:
            self.calls.append((error, record.seq_no, record.user_def))
            self._cond.notify_all()

    def wait_count(self, n, timeout=WAIT):
        with self._cond:
            self._cond.wait_for(lambda: len(self.calls) >= n, timeout)
            return list(self.calls)


@pytest.mark.parametrize("queries", [False, True], ids=["orders", "orders and queries"])
def test_threads_placing_signed_orders_on_one_session_get_their_own_results(server, sdk, cert, queries):
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), accounts=ACCOUNTS)
    result = sdk.login(PTID, PASSWORD, str(cert.p12_file), cert.password)
    assert result.is_success, result.message
    accounts = result.data
    assert [a.account for a in accounts] == [a["ptid"] for a in ACCOUNTS]
    notices = Notices()
    sdk.set_on_order(notices)

    runners = [Runner(lambda t=t: place_all(sdk, t, accounts[t], queries)) for t in range(THREADS)]
    for r in runners:
        r.start()
    for r in runners:
        r.join(LONG_WAIT)
    outcomes = [r.outcome() for r in runners]
    assert [f for _, faults in outcomes for f in faults] == []

    # The server booked each order as its thread asked, and verified every signature.
    booked = {o["record"]["txse"]: o["record"]["clor"] for o in server.control.orders()}
    placed = {seq: f"{t}:{i}" for t, (seq_nos, _) in enumerate(outcomes) for i, seq in enumerate(seq_nos)}
    assert booked == placed and len(placed) == THREADS * ORDERS
    assert server.control.signatures() == {"verified": THREADS * ORDERS, "rejected": 0}
    # A notice follows each order, in the order the server booked them.
    assert notices.wait_count(len(placed)) == [(None, seq, user_def) for seq, user_def in sorted(placed.items())]


# ---- logins and logouts --------------------------------------------------------------

# Each connect pauses half a second by design, so that one session's thousand
# rounds would take over eight minutes: eight sessions share them, side by
# side, unless ORVIK_LOAD_LOGIN_SESSIONS says otherwise (1 for one session).
LOGINS = 1000
SESSIONS = int(os.environ.get("ORVIK_LOAD_LOGIN_SESSIONS", "8"))
ROUNDS = LOGINS // SESSIONS
WARM_UP = ROUNDS // 10


class Events:
    """The event callback: a queue the test takes the codes from in order."""

    def __init__(self):
        self._codes = deque()
        self._cond = threading.Condition()

    def __call__(self, code, message):
        with self._cond:
            self._codes.append(code)
            self._cond.notify_all()

    def take(self, n):
        with self._cond:
            self._cond.wait_for(lambda: len(self._codes) >= n, WAIT)
            return [self._codes.popleft() for _ in range(min(n, len(self._codes)))]


class Session:
    def __init__(self, sdk, cert):
        self.sdk, self.cert = sdk, cert
        self.events = Events()
        sdk.set_on_event(self.events)

    def login(self):
        result = self.sdk.login(PTID, PASSWORD, str(self.cert.p12_file), self.cert.password)
        assert result.is_success, result.message

    def rounds(self, count):
        for n in range(count):
            self.login()
            self.sdk.logout()
            assert self.events.take(3) == ["100", "200", "302"], f"round {n}"


def side_by_side(calls, timeout=LONG_WAIT):
    runners = [Runner(call) for call in calls]
    for r in runners:
        r.start()
    for r in runners:
        r.join(timeout)
    outcomes = [r.outcome() for r in runners]
    # A Python thread is joined once its Python part is over; the thread
    # itself ends a moment later, by itself. The thread counts wait for that.
    until = time.monotonic() + WAIT
    while not all(exiting(r.native_id) for r in runners) and time.monotonic() < until:
        time.sleep(0.001)
    return outcomes


def test_a_thousand_logins_and_logouts_leave_nothing_behind(server, sdk, cert):
    """LogoutGivesBackWhatItsLoginTook of the C++ session tests through the
    Python module, forty times as many rounds and with memory too."""
    others = side_by_side([lambda: CoreSDK(server.wss_url())] * (SESSIONS - 1))
    sessions = [Session(s, cert) for s in [sdk, *others]]

    gc.collect()  # sessions of earlier tests end their threads now, not during the count
    # One after another on this thread: the counts below must not see a
    # helper thread on its way out.
    for s in sessions:
        s.login()
        # The connect event came before or after the callback was set.
        first = s.events.take(1)
        assert (s.events.take(1) if first == ["100"] else first) == ["200"]
        s.sdk.logout()
        s.login()
    # Logged in on connections that replaced earlier ones: the state the end
    # is compared with.
    threads, fds = running_threads(), entries("/proc/self/fd")
    for s in sessions:
        s.sdk.logout()
        assert s.events.take(4) == ["302", "100", "200", "302"]
    # The 302 comes once the connection's socket and thread are gone.
    fds_logged_out = entries("/proc/self/fd")

    sizes = []
    for count in (WARM_UP, ROUNDS - WARM_UP):
        side_by_side([lambda s=s: s.rounds(count) for s in sessions], timeout=LONG_WAIT + count)
        sizes.append(settled_rss())
    assert entries("/proc/self/fd") == fds_logged_out
    for s in sessions:
        s.login()
        assert s.events.take(2) == ["100", "200"]
    assert (running_threads(), entries("/proc/self/fd")) == (threads, fds)
    # A connection takes far more than this a round: keeping one of them would show.
    assert_flat(sizes[0], sizes[1])
