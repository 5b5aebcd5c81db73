"""Making a session looks no name up on the library's own account: over a
numeric address or localhost it waits on no lookup at all, and Ctrl-C ends one whose
connect, on a thread of its own, waits on the lookup of its host's name.
The market-data exchange ends by its time-out, Ctrl-C or a logout though
its lookup never does, the session goes on, and the lookup given up ends
later, or never, on its own. Each case is a program of its own, with
shims/hold_lookups.c preloaded: every lookup of a host name waits until the
process ends, or until the test lets it go, as one waiting on a name server
that does not answer, and tells the test of the name as it begins. A name
under localhost is looked up on neither path; a redirect's Location without
its scheme is looked up, and followed, by its whole name."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import hostile_tls as h
from helpers import PROGRAM_PRELUDE
from market_data import API_KEY_PATH, MarketDataServer
from trading_server import certs

WAIT = 15  # seconds: generous, only ever waited out when something is broken

PROGRAM = """
import os, signal
from _orvik_qel import CoreSDK
# Ctrl-C raises KeyboardInterrupt however the tests ran (Python leaves SIGINT
# ignored where it started so).
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    CoreSDK(os.environ["T_URL"])
    print("session made", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


class Lookups:
    """The names the program's lookups began with, read from the shim's pipe
    (or any lines a program writes)."""

    def __init__(self, fd):
        self.fd = fd
        self.text = b""

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        got = os.read(self.fd, 4096)
        self.text += got
        return bool(got)

    def next(self):
        """The next name, once its lookup has begun; None if none came."""
        while b"\n" not in self.text:
            if not self._read(WAIT):
                return None
        line, self.text = self.text.split(b"\n", 1)
        return line.decode()

    def all(self):
        """Every name, once the program has ended."""
        while self._read(WAIT):
            pass
        return self.text.decode().splitlines()


@pytest.fixture
def program(trading_server, lookup_shim, tmp_path):
    """Starts the program on a URL: (the process, its lookups)."""
    started = []

    def start(url, script=PROGRAM, release_fd=None, **env):
        read_end, write_end = os.pipe()
        # After what is preloaded already: AddressSanitizer's runtime comes first.
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lookup_shim)]))
        env = {**os.environ, "SSL_CERT_FILE": trading_server.ca_file, "T_URL": url, "LD_PRELOAD": preload,
               "ORVIK_SHIM_LOOKUP_FD": str(write_end), **env}
        passed = (write_end,)
        if release_fd is not None:
            env["ORVIK_SHIM_RELEASE_FD"] = str(release_fd)
            passed += (release_fd,)
        try:
            child = subprocess.Popen([sys.executable, "-c", script], env=env, cwd=tmp_path, pass_fds=passed,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        finally:
            os.close(write_end)
        started.append((child, read_end))
        return child, Lookups(read_end)

    yield start
    for child, read_end in started:
        if child.poll() is None:
            child.kill()
        child.communicate()
        os.close(read_end)


def ended(child):
    """(its output, its exit status), once it ends; killed if it does not."""
    try:
        out, err = child.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return out + "(still running: killed)", child.returncode
    if child.returncode != 0:
        out += err
    return out, child.returncode


# localhost is loopback to libcurl, which answers it itself: so to the
# wss connect.
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "LocalHost"])
def test_a_session_over_a_numeric_address_or_localhost_waits_on_no_lookup(trading_server, program, host):
    child, lookups = program(trading_server.wss_url(host=host))
    outcome = ended(child)
    assert (outcome, lookups.all()) == (("session made\n", 0), [])


def test_ctrl_c_ends_a_session_whose_connect_waits_on_a_lookup(trading_server, program):
    child, lookups = program(trading_server.wss_url(host=HELD_HOST))
    assert lookups.next() == HELD_HOST, "the connect never looked its host up"
    child.send_signal(signal.SIGINT)
    # The lookup never ends: the process ends without it.
    assert ended(child) == ("interrupted\n", 0)


PTID = "L123456789"
PASSWORD = "lookup-secret-1"
HELD_HOST = "held.example"  # no name the tests' machines serve: only ever looked up through the shim

# A session's exchange with the market-data service at a host whose lookup
# the shim holds, ended as T_HOW says; the session's next exchange, at the
# service's address; its logout. Then, as the test says on its input, either
# the end of the program, the held lookup still waiting, or one more session
# and exchange once the test has let the lookup go and seen it end. A line
# of JSON for each step.
EXCHANGES = PROGRAM_PRELUDE + textwrap.dedent("""
    import json, signal, sys, threading, time
    from _orvik_qel import CoreSDK
    signal.signal(signal.SIGINT, signal.default_int_handler)
    HOW = os.environ["T_HOW"]

    def tell(*what):
        print(json.dumps(what), flush=True)

    def exchange(sdk, url):
        os.environ["ORVIK_MARKET_DATA_URL"] = url
        began = time.monotonic()
        try:
            got = ["key", sdk.exchange_realtime_token()]
        except BaseException as e:
            got = [type(e).__name__, str(e)]
        # Generous: each should end well within a second of its cause.
        return got + (["late"] if time.monotonic() - began > 5 else [])

    sdk = CoreSDK(URL)
    login(sdk)
    if HOW == "logout":
        logged_out = []
        other = threading.Thread(target=lambda: (sys.stdin.readline(), logged_out.append(sdk.logout())))
        other.start()
    tell("held", *exchange(sdk, os.environ["T_HELD_URL"]))
    if HOW == "logout":
        other.join()
        tell("logout", *logged_out)
        login(sdk)
    tell("next", *exchange(sdk, os.environ["T_SOUND_URL"]))
    tell("logout", sdk.logout())
    if sys.stdin.readline() == "again\\n":
        again = CoreSDK(URL)
        login(again)
        tell("again", *exchange(again, os.environ["T_SOUND_URL"]))
        again.logout()
    tell("exiting")
""")

CLOSED = "Login Error, Unable to make method calls because underlying connection is closed"
# How the exchange is ended once its lookup has begun: what the test does
# then, and what the exchange comes to.
ENDINGS = [
    pytest.param("time-out", None, ["ValueError", "Realtime Token error, Resolving timed out after N milliseconds"],
                 id="time-out"),
    pytest.param("ctrl-c", "interrupt", ["KeyboardInterrupt", ""], id="ctrl-c"),
    pytest.param("logout", "logout", ["ValueError", CLOSED], id="logout"),
]


@pytest.fixture(scope="module")
def user_cert(tmp_path_factory):
    from trading_server import certs

    return certs.make_user_cert(PTID, tmp_path_factory.mktemp("user-cert"))


@pytest.fixture
def market(trading_server):
    """The market-data service, on the trading server's certificate."""
    certdir = os.path.dirname(trading_server.ca_file)
    with MarketDataServer(os.path.join(certdir, "server.pem"), os.path.join(certdir, "server.key")) as service:
        yield service


@pytest.mark.parametrize("released", [False, True], ids=["never let go", "let go later"])
@pytest.mark.parametrize("how, act, ended_with", ENDINGS)
def test_an_exchange_ends_whatever_its_lookup_does(trading_server, market, user_cert, program, how, act, ended_with,
                                                  released):
    trading_server.control.user(PTID, PASSWORD, cert_pem=user_cert.cert_pem_text(), token="tok-lookup")
    release_read, release_write = os.pipe()
    try:
        child, lookups = program(
            trading_server.wss_url(host="127.0.0.1"), EXCHANGES, release_fd=release_read, T_HOW=how,
            T_PTID=PTID, T_PASSWORD=PASSWORD, T_CERT=str(user_cert.p12_file), T_CERT_PASS=user_cert.password,
            T_HELD_URL=market.url(host=HELD_HOST), T_SOUND_URL=market.url(),
            ORVIK_MARKET_DATA_TIMEOUT_MS="2000" if how == "time-out" else "60000")
    finally:
        os.close(release_read)
    try:
        said = Lookups(child.stdout.fileno())
        assert lookups.next() == HELD_HOST, "the exchange never looked its host up: " + ended(child)[0]
        if act == "interrupt":
            child.send_signal(signal.SIGINT)
        elif act == "logout":
            child.stdin.write("logout\n")
            child.stdin.flush()
        steps = [said.next() for _ in range(4 if how == "logout" else 3)]
        expected = [["held", *ended_with]] + ([["logout", True]] if how == "logout" else []) + [
            ["next", "key", market.api_key], ["logout", True]]
        assert [json.loads(re.sub(r"after \d+ milliseconds", "after N milliseconds", step)) if step else step
                for step in steps] == expected
        if released:
            # After its exchange, its session and the next one: its thread
            # frees what it kept and ends on its own.
            os.write(release_write, b"x")
            assert lookups.next() == HELD_HOST + " ended"
            child.stdin.write("again\n")
            child.stdin.flush()
            assert json.loads(said.next() or "null") == ["again", "key", market.api_key]
        else:
            child.stdin.write("exit\n")
            child.stdin.flush()
        assert said.next() == '["exiting"]'
        # The process ends at once, a lookup held or not.
        child.wait(timeout=5)
        assert child.returncode == 0, child.stderr.read()
    finally:
        os.close(release_write)


# A session at the trading server's address (no lookup) that makes each call
# of T_CALLS, a connect to a URL or an exchange with a service at one, and
# tells what each came to, a line of JSON each.
CALLS = PROGRAM_PRELUDE + textwrap.dedent("""
    import json
    sdk = CoreSDK(URL)
    login(sdk)
    for call, url in json.loads(os.environ["T_CALLS"]):
        try:
            if call == "connect":
                CoreSDK(url)
                got = ["connected"]
            else:
                os.environ["ORVIK_MARKET_DATA_URL"] = url
                got = ["key", sdk.exchange_realtime_token()]
        except ValueError as e:
            got = [type(e).__name__, str(e)]
        print(json.dumps(got), flush=True)
    sdk.logout()
""")


def calls_made(trading_server, user_cert, program, calls, trust):
    """What each of `calls` came to, and the names looked up meanwhile, each
    lookup answered at once with the loopback address."""
    trading_server.control.user(PTID, PASSWORD, cert_pem=user_cert.cert_pem_text(), token="tok-calls")
    release_read, release_write = os.pipe()
    try:
        os.write(release_write, b"x" * 16)
        child, lookups = program(
            trading_server.wss_url(host="127.0.0.1"), CALLS, release_fd=release_read, T_PTID=PTID,
            T_PASSWORD=PASSWORD, T_CERT=str(user_cert.p12_file), T_CERT_PASS=user_cert.password,
            T_CALLS=json.dumps(calls), SSL_CERT_FILE=trust)
    finally:
        os.close(release_read)
    try:
        out, status = ended(child)
    finally:
        os.close(release_write)
    assert status == 0, out
    names = [name for name in lookups.all() if not name.endswith(" ended")]
    return [json.loads(line) for line in out.splitlines()], names


def trusting(folder, *files):
    """A trust file of the certificates in `files`."""
    path = folder / "trust.pem"
    path.write_bytes(b"".join(Path(f).read_bytes() for f in files))
    return str(path)


# A name that begins with an address, which a Location without its scheme
# may name though one reader of URIs could not read it: followed as libcurl
# reads it, by the whole name.
LEADING_ADDRESS = "127.0.0.1.evil.test"


def test_a_location_without_its_scheme_is_followed_as_libcurl_follows_it(trading_server, user_cert, program,
                                                                         tmp_path):
    ca = certs.make_ca("scheme-relative test CA")
    made = certs.make_server_cert(ca, dns_names=(LEADING_ADDRESS,), ips=("127.0.0.1",))
    (tmp_path / "server.pem").write_bytes(certs.cert_pem(made.cert))
    (tmp_path / "server.key").write_bytes(certs.key_pem(made.key))
    (tmp_path / "ca.pem").write_bytes(certs.cert_pem(ca.cert))
    trust = trusting(tmp_path, trading_server.ca_file, tmp_path / "ca.pem")
    with MarketDataServer(str(tmp_path / "server.pem"), str(tmp_path / "server.key")) as market:
        market.redirect(API_KEY_PATH, f"//{LEADING_ADDRESS}:{market.port}/moved")
        market.answer("/moved", body={"apiKey": "followed"})
        outcomes, names = calls_made(trading_server, user_cert, program, [["exchange", market.url()]], trust)
        assert outcomes == [["key", "followed"]]
        # Looked up by its whole name, and asked for by it.
        assert names == [LEADING_ADDRESS]
        [_, moved] = market.recorded()
        assert ("Host", f"{LEADING_ADDRESS}:{market.port}") in moved["headers"]


# Both paths answer a name under localhost as loopback, with no lookup, and
# judge its certificate alike.
@pytest.mark.parametrize("leaf, connected, exchanged", [
    ("sound", ["ValueError", "TLS error: certificate verify failed (SSL routines)"],
     ["ValueError", "Realtime Token error, SSL: no alternative certificate subject name matches target host name "
                    "'a.localhost'"]),
    ("loopback_subname", ["connected"], ["key", h.ANSWERED_KEY]),
])
def test_a_name_under_localhost_is_loopback_on_both_paths(trading_server, user_cert, program, tmp_path, leaf,
                                                         connected, exchanged):
    pki = h.make_pki(tmp_path)
    server = h.HostileServer(h.CASES[leaf](pki), tmp_path / "served")
    try:
        trust = trusting(tmp_path, trading_server.ca_file, pki["trust_file"])
        outcomes, names = calls_made(trading_server, user_cert, program, [
            ["connect", f"wss://a.localhost:{server.port}/TASP/XCPXWS"],
            ["exchange", f"https://a.localhost:{server.port}"]], trust)
    finally:
        server.close()
    assert (outcomes, names) == ([connected, exchanged], [])
