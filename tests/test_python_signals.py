"""Ctrl-C, or another signal whose Python handler raises, ends a call that
waits in the main thread for the server: the handler's exception comes out
of the call, the session stays usable, and the reply that comes after all is
dropped. Each case is a program of its own, which the test signals."""

import base64
import glob
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from fault_proxy import FaultProxy
from helpers import PROGRAM_PRELUDE
from market_data import MarketDataServer

PTID = "A123456789"
PASSWORD = "signal-secret-1"
WAIT = 15  # seconds: generous, only ever waited out when something is broken

pytestmark = pytest.mark.usefixtures("client_env")

PRELUDE = PROGRAM_PRELUDE + """
import signal, sys, time
class Raised(Exception):
    pass
def raising(signum, frame):
    raise Raised(signum)
def quiet(signum, frame):
    print("handled", signum, flush=True)
signal.signal(signal.SIGUSR1, raising)
signal.signal(signal.SIGUSR2, quiet)
# Python leaves SIGINT ignored where it started so (a background job of a
# shell, nohup): Ctrl-C raises KeyboardInterrupt here however the tests ran.
signal.signal(signal.SIGINT, signal.default_int_handler)
sdk = CoreSDK(URL)
CONNECTING = os.environ["T_CALL"].startswith("connecting ")
account = None if CONNECTING or os.environ["T_CALL"].startswith("login") else login(sdk)
if CONNECTING:
    sdk.logout()
def threads():
    return len(os.listdir("/proc/self/task"))
def connecting(connect):
    sys.stdin.readline()  # the server's side of the next connect is held back now
    before = threads()
    try:
        return connect()
    finally:
        # A thread that has ended may stay listed for a moment.
        for _ in range(1000):
            if threads() <= before:
                break
            time.sleep(0.01)
        print("no thread left" if threads() <= before else "threads left", flush=True)
def connecting_login():
    return connecting(lambda: sdk.login(PTID, PASSWORD, CERT, CERT_PASS))
def connecting_session():
    return connecting(lambda: CoreSDK(URL))
def login_behind_another():
    import threading
    threading.Thread(target=lambda: sdk.login(PTID, PASSWORD, CERT, CERT_PASS), daemon=True).start()
    sys.stdin.readline()  # the first login waits for its reply now
    return sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
"""

# Each call: the operation that the server leaves unanswered, and the call.
CALLS = {
    "login": ("AthMFAAUTHN", "sdk.login(PTID, PASSWORD, CERT, CERT_PASS)"),
    "order": ("SetXBFTXOrd", "sdk.stock.place_order(account, ORDER)"),
    "batch": ("BatXBFTXOrd", "sdk.stock.batch_place_order(account, [ORDER])"),
    "query": ("GetXBFTXOrd", "sdk.stock.get_order_results(account)"),
    "accounting query": ("WktXBFTXAcc", "sdk.accounting.inventories(account)"),
    "token request": ("Ath3rdAUTHN", "sdk.exchange_realtime_token()"),
    "event recovery": ("XCPRecover", "sdk.recover_event_data()"),
}

# Each call that connects, while the server's side of its opening handshake is held back.
CONNECTING = {
    "connecting login": "connecting_login()",
    "connecting session": "connecting_session()",
}

BODY = """
print("ready", flush=True)
try:
    got = CALL
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except Raised as e:
    print("raised", e, flush=True)
sys.stdin.readline()  # the reply has come after all
# The session goes on; the reply that came late was dropped before this.
account = login(sdk)
print("usable", sdk.stock.get_order_results(account).is_success, flush=True)
"""


class Child:
    """The program, its output lines read as they come."""

    def __init__(self, args, **kwargs):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, **kwargs)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put("")

    def line(self):
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            self.process.kill()
            return "nothing within the wait"

    def send_signal(self, signum):
        self.process.send_signal(signum)


def program_env(server, cert, call_name, url=None, **env):
    return dict(os.environ, SSL_CERT_FILE=server.ca_file, T_URL=url or server.wss_url(), T_PTID=PTID,
                T_PASSWORD=PASSWORD, T_CERT=str(cert.p12_file), T_CERT_PASS=cert.password, T_CALL=call_name, **env)


def start(server, cert, cwd, call_name, url=None, **env):
    oprn, call = CALLS.get(call_name) or (None, CONNECTING[call_name])
    program = PRELUDE + textwrap.dedent(BODY).replace("CALL", call)
    child = Child([sys.executable, "-c", program], env=program_env(server, cert, call_name, url, **env), cwd=cwd)
    assert child.line() == "ready\n", child.process.stderr.read()
    return child


def finish(child):
    child.process.stdin.write("\n")
    child.process.stdin.flush()
    assert child.line() == "usable True\n", child.process.stderr.read()
    assert child.process.wait(WAIT) == 0, child.process.stderr.read()


def program_log(cwd):
    lines = []
    for path in glob.glob(str(cwd / "log" / "program.log.*")):
        lines += [base64.b64decode(raw).decode("utf-8", "replace") for raw in Path(path).read_text().split()]
    return lines


@pytest.mark.parametrize("sent,printed", [(signal.SIGINT, "interrupted"), (signal.SIGUSR1, "raised 10")],
                         ids=["Ctrl-C", "a handler that raises"])
@pytest.mark.parametrize("call_name", CALLS)
def test_signal_ends_a_call_waiting_for_its_reply(server, cert, tmp_path, call_name, sent, printed):
    oprn, _ = CALLS[call_name]
    before = len(server.control.frames(oprn=oprn))
    server.control.rule(oprn, none=True, once=True)
    child = start(server, cert, tmp_path, call_name)
    frames = server.control.wait_frames(before + 1, oprn=oprn, timeout=WAIT)
    child.send_signal(sent)
    assert child.line() == printed + "\n"
    # The reply comes after all, ahead of the next call's.
    request_id = frames[-1]["header"]["_requestID"]
    server.control.send_json({"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}, {"late": True})
    finish(child)
    assert any(f"reply for call {request_id} dropped: its caller no longer waits" in line
               for line in program_log(tmp_path))


@pytest.mark.parametrize("sent,printed", [(signal.SIGINT, "interrupted"), (signal.SIGUSR1, "raised 10")],
                         ids=["Ctrl-C", "a handler that raises"])
def test_signal_ends_a_login_waiting_for_another(server, cert, tmp_path, sent, printed):
    oprn = "AthMFAAUTHN"
    before = len(server.control.frames(oprn=oprn))
    server.control.rule(oprn, none=True, once=True)
    child = Child([sys.executable, "-c", PRELUDE + textwrap.dedent(BODY).replace("CALL", "login_behind_another()")],
                  env=program_env(server, cert, "login behind another"), cwd=tmp_path)
    assert child.line() == "ready\n", child.process.stderr.read()
    frames = server.control.wait_frames(before + 1, oprn=oprn, timeout=WAIT)
    child.process.stdin.write("\n")
    child.process.stdin.flush()
    deadline = time.monotonic() + WAIT
    while not any("[login] waits for the login under way" in line for line in program_log(tmp_path)):
        assert time.monotonic() < deadline, "the second login never waited for the first"
        time.sleep(0.01)
    child.send_signal(sent)
    assert child.line() == printed + "\n"
    # The first login's reply comes at last, and ends it: the session is free for the next.
    request_id = frames[-1]["header"]["_requestID"]
    server.control.send_json({"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}, {"late": True})
    finish(child)


# A "retry login" handler, run while the main thread's login waits for its reply.
HANDLER_LOGIN = """
def login_again(signum, frame):
    again = sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
    print("handler's login:", again.is_success, again.message, flush=True)
signal.signal(signal.SIGUSR2, login_again)
print("ready", flush=True)
first = sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
print("first login:", first.is_success, first.message, flush=True)
print("usable", sdk.stock.get_order_results(first.data[0]).is_success, flush=True)
"""


def test_login_from_a_handler_on_the_thread_whose_login_waits(server, cert, tmp_path):
    # The thread's own login holds the session's login turn, and cannot give
    # it back until the handler returns: the handler's login fails at once.
    oprn = "AthMFAAUTHN"
    before = len(server.control.frames(oprn=oprn))
    server.control.hold(oprn)
    child = Child([sys.executable, "-c", PRELUDE + textwrap.dedent(HANDLER_LOGIN)],
                  env=program_env(server, cert, "login from a handler"), cwd=tmp_path)
    assert child.line() == "ready\n", child.process.stderr.read()
    server.control.wait_frames(before + 1, oprn=oprn, timeout=WAIT)
    child.send_signal(signal.SIGUSR2)
    assert child.line() == "handler's login: False Login Error, a login of this session is under way on this thread\n"
    server.control.release(oprn)
    assert child.line() == "first login: True None\n"
    assert child.line() == "usable True\n"
    assert child.process.wait(WAIT) == 0, child.process.stderr.read()


def test_handler_that_does_not_raise_lets_the_call_wait_on(server, cert, tmp_path):
    server.control.rule("GetXBFTXOrd", none=True, once=True)
    child = start(server, cert, tmp_path, "query")
    frames = server.control.wait_frames(1, oprn="GetXBFTXOrd", timeout=WAIT)
    child.send_signal(signal.SIGUSR2)
    assert child.line() == f"handled {int(signal.SIGUSR2)}\n"
    server.control.send_json({"_oprn": "GetXBFTXOrd", "_requestID": frames[-1]["header"]["_requestID"], "Z": 0,
                              "_code": 0}, {"XBFTXORDS": {"XBFTXORDS": []}})
    assert child.line() == "returned\n"
    finish(child)


def test_signal_ends_the_market_data_exchange(server, cert, tmp_path):
    # The token comes; the market-data service never answers its request.
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token="session-token-1")
    certdir = Path(server.ca_file).parent
    with MarketDataServer(str(certdir / "server.pem"), str(certdir / "server.key")) as service:
        service.stall()
        child = start(server, cert, tmp_path, "token request", ORVIK_MARKET_DATA_URL=service.url())
        assert service.arrived.wait(WAIT)
        child.send_signal(signal.SIGINT)
        assert child.line() == "interrupted\n"
        finish(child)


@pytest.mark.parametrize("sent,printed", [(signal.SIGINT, "interrupted"), (signal.SIGUSR1, "raised 10")],
                         ids=["Ctrl-C", "a handler that raises"])
@pytest.mark.parametrize("call_name", CONNECTING)
def test_signal_ends_a_call_that_connects(server, cert, tmp_path, call_name, sent, printed):
    """A login connects again, or a new session connects, through a proxy that
    holds the server's side of the opening handshake back. The signal ends the
    connect while it is held: the call raises the handler's exception, and no
    thread of the connect runs on. Once the proxy lets the handshake through,
    a connect that went on would send the login."""
    with FaultProxy(server.wss_port) as proxy:
        child = start(server, cert, tmp_path, call_name, url=proxy.url())
        assert proxy.wait_client_ends(1, WAIT), "the logged-out connection never ended"
        proxy.stall("down")
        sent_up = proxy.received("up")
        logins = len(server.control.frames(oprn="AthMFAAUTHN"))
        child.process.stdin.write("\n")
        child.process.stdin.flush()
        assert proxy.wait_received("up", sent_up + 1, WAIT), "the connect never began"
        child.send_signal(sent)
        assert child.line() == "no thread left\n"
        assert child.line() == printed + "\n"
        proxy.heal()
        assert len(server.control.frames(oprn="AthMFAAUTHN")) == logins, "the connect went on"
        finish(child)
