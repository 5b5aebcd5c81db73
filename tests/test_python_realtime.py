"""The market-data key exchange (the token from the test trading server, the
key from a local HTTPS service of the tests), the event recovery, and the
calendar pushes that reach no callback."""

import base64
import datetime
import json
import os
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ObjectIdentifier

from _orvik_qel import CoreSDK
from helpers import Runner, login_holding_a_token, ok_status, order_record, program, run_logged_in, run_program
from market_data import API_KEY_PATH, MarketDataServer
from trading_server import certs

PTID = "A123456789"
PASSWORD = "realtime-secret-1"
TOKEN = 'tok-"\\/ü\u2028-7f3a'  # escapes on the way out, unchanged in the payload
WAIT = 15  # seconds: generous, only ever waited out when something is broken
REALTIME = "Realtime Token error, "
NO_KEY = REALTIME + 'the market-data reply holds no text at "apiKey"'
NO_TOKEN = REALTIME + "the trading server's reply holds no token text at \"/XPSAUTHN/auth\""

pytestmark = pytest.mark.usefixtures("client_env")


@pytest.fixture(scope="module")
def pki(trading_server_session, tmp_path_factory):
    """The trading server's certificates, and one from the test CA's rival
    for a host name the client never asks for."""
    certdir = Path(trading_server_session.ca_file).parent
    out = tmp_path_factory.mktemp("market-pki")
    ca = certs.make_ca("market test CA")
    elsewhere = certs.make_server_cert(ca, common_name="elsewhere.example", dns_names=("elsewhere.example",), ips=())
    (out / "ca.pem").write_bytes(certs.cert_pem(ca.cert))
    (out / "elsewhere.pem").write_bytes(certs.cert_pem(elsewhere.cert))
    (out / "elsewhere.key").write_bytes(certs.key_pem(elsewhere.key))
    return {
        "good": (str(certdir / "server.pem"), str(certdir / "server.key")),
        "rogue": (str(certdir / "rogue_server.pem"), str(certdir / "rogue_server.key")),
        "elsewhere": (str(out / "elsewhere.pem"), str(out / "elsewhere.key")),
        "elsewhere_ca": str(out / "ca.pem"),
    }


@pytest.fixture
def market(pki, monkeypatch):
    """The market-data service the client is pointed at."""
    with MarketDataServer(*pki["good"], api_key="key-0f9e\u00e9") as service:
        monkeypatch.setenv("ORVIK_MARKET_DATA_URL", service.url())
        yield service


@pytest.fixture
def plain():
    """A plain-HTTP service that must never hear from the client."""
    with MarketDataServer() as service:
        yield service


@pytest.fixture
def logged_in(server, sdk, cert):
    return login_holding_a_token(server, sdk, cert, PTID, PASSWORD, TOKEN)


def exchange_error(sdk):
    with pytest.raises(ValueError) as raised:
        sdk.exchange_realtime_token()
    return str(raised.value)


# ---- the key exchange -----------------------------------------------------------------


@pytest.mark.parametrize("suffix", ["", "/"])
def test_token_exchange_posts_the_token_and_returns_the_key(server, market, logged_in, monkeypatch, suffix):
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", market.url() + suffix)
    key = logged_in.exchange_realtime_token()
    assert key == market.api_key and type(key) is str

    [frame] = server.control.frames(oprn="Ath3rdAUTHN")
    assert frame["header"] == {"_oprn": "Ath3rdAUTHN", "_requestID": frame["header"]["_requestID"]}
    assert frame["body"] == {"_json": 1, "auau": "TAZEL"}
    [request] = market.recorded()
    assert (request["method"], request["path"]) == ("POST", API_KEY_PATH)
    headers = {name.lower(): value for name, value in request["headers"]}
    assert headers["content-type"] == "application/json"
    # No authorization and nothing else of the program's own.
    assert set(headers) <= {"host", "content-type", "content-length", "accept"}
    assert json.loads(request["body"]) == {"payload": TOKEN}


def test_token_exchange_needs_no_login_and_posts_nothing_when_refused(server, market, sdk):
    assert exchange_error(sdk) == "Login Error, 尚未登入"
    assert len(server.control.frames(oprn="Ath3rdAUTHN")) == 1
    assert market.recorded() == []


def redirect_chain(market, hops, end):
    """`hops` redirects from the API-key path to `end`, which answers the key."""
    paths = [API_KEY_PATH] + [f"/hop/{n}" for n in range(hops - 1, 0, -1)] + [end]
    for here, there in zip(paths, paths[1:]):
        market.redirect(here, market.url(there))
    market.answer(end, body={"apiKey": "moved-key"})


@pytest.mark.parametrize("hops", [1, 5])
def test_redirects_to_https_are_followed(market, logged_in, hops):
    redirect_chain(market, hops, API_KEY_PATH + "?moved")
    assert logged_in.exchange_realtime_token() == "moved-key"
    requests = market.recorded()
    assert len(requests) == hops + 1
    # The body goes along unchanged (307 keeps method and body).
    assert all(r["method"] == "POST" and json.loads(r["body"]) == {"payload": TOKEN} for r in requests)


@pytest.mark.parametrize("host", [
    "localhost%7f.evil.example",
    "127.0.0.1.x%7f.evil.example",  # once read as 127.0.0.1 by one reader
    "b%C3%BCcher.example",
    "127.0.0.1.b%C3%BCcher.example",
    "*.b.example",
])
def test_a_redirect_to_a_host_read_otherwise_is_refused_before_its_lookup(market, logged_in, host):
    market.redirect(API_KEY_PATH, f"https://{host}:{market.port}/moved")
    market.answer("/moved", body={"apiKey": "moved-key"})
    assert exchange_error(logged_in) == REALTIME + "URL error: Invalid host name in the URL: " + host
    assert [r["path"] for r in market.recorded()] == [API_KEY_PATH]


def test_a_redirect_is_followed_as_libcurl_follows_it_whatever_another_reader_makes_of_it(market, logged_in):
    # A space, which a reader of URIs refuses: libcurl escapes it.
    market.redirect(API_KEY_PATH, f"https://127.0.0.1:{market.port}/a b")
    market.answer("/a%20b", body={"apiKey": "moved-key"})
    assert logged_in.exchange_realtime_token() == "moved-key"
    assert [r["path"] for r in market.recorded()] == [API_KEY_PATH, "/a%20b"]


@pytest.mark.parametrize("location", [
    "/moved",
    "https://127.0.0.1:{port}/moved",
    "//127.0.0.1:{port}/moved",
    "HTTPS://127.0.0.1:{port}/moved",
    # libcurl follows a Location with its escapes decoded: the address.
    "https://127%2e1:{port}/moved",
    "https://127%2E0.0.1:{port}/moved",
])
def test_a_redirect_to_a_host_read_alike_is_followed(market, logged_in, location):
    market.redirect(API_KEY_PATH, location.format(port=market.port))
    market.answer("/moved", body={"apiKey": "moved-key"})
    assert logged_in.exchange_realtime_token() == "moved-key"


@pytest.mark.parametrize("location, error", [
    ("https:/127.0.0.1:{port}/moved", "URL error: No host name in the URL"),
    ("https:///127.0.0.1:{port}/moved", "URL error: URL contains empty host name"),
    ("///127.0.0.1:{port}/moved", "URL error: URL contains empty host name"),
])
def test_a_redirect_whose_slashes_two_readers_read_apart_is_refused(market, logged_in, location, error):
    # libcurl would follow each to 127.0.0.1, where a reader of URIs finds no
    # host, or an empty one.
    market.redirect(API_KEY_PATH, location.format(port=market.port))
    market.answer("/moved", body={"apiKey": "moved-key"})
    assert exchange_error(logged_in) == REALTIME + error
    assert [r["path"] for r in market.recorded()] == [API_KEY_PATH]


@pytest.mark.parametrize("url, error", [
    ("https:/127.0.0.1:{port}", "URL error: No host name in the URL"),
    ("https:///127.0.0.1:{port}", "URL error: URL contains empty host name"),
    ("https://127.0.0.1.x%7f.evil.example:{port}", "URL error: Invalid host name in the URL: 127.0.0.1.x%7f.evil.example"),
])
def test_a_service_url_read_two_ways_is_refused_before_any_lookup(market, logged_in, monkeypatch, url, error):
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", url.format(port=market.port))
    assert exchange_error(logged_in) == REALTIME + error
    assert market.recorded() == []


def reply(status=200, body=None):
    return lambda market, plain, pki, server, env: market.answer(status=status, body=body)


def long_header_line(market, plain, pki, server, env):
    market.answer(body={"apiKey": "k"}, headers={"X-Long": "h" * 200_000})


def token_reply(block):
    return lambda market, plain, pki, server, env: server.control.rule(
        "Ath3rdAUTHN", {"TAStatus": ok_status(), **block}, once=True)


def token_refused(cause):
    return lambda market, plain, pki, server, env: server.control.rule(
        "Ath3rdAUTHN", {"TAStatus": ok_status(code=7, cause=cause)}, once=True)


def redirect_to_plain(market, plain, pki, server, env):
    market.redirect(API_KEY_PATH, plain.url(API_KEY_PATH))


def too_many_redirects(market, plain, pki, server, env):
    redirect_chain(market, 6, "/moved")


def plain_base_url(market, plain, pki, server, env):
    env.setenv("ORVIK_MARKET_DATA_URL", plain.url())


def served_with(name, trust=None):
    def setup(market, plain, pki, server, env):
        other = MarketDataServer(*pki[name]).start()
        env.setenv("ORVIK_MARKET_DATA_URL", other.url(host="localhost"))
        if trust:
            env.setenv("SSL_CERT_FILE", pki[trust])
        return other

    return setup


@pytest.mark.parametrize(
    "setup,expected,posted",
    [
        pytest.param(reply(401, {"error": "who?"}), REALTIME + "The requested URL returned error: 401", 1,
                     id="status 401"),
        pytest.param(reply(503), REALTIME + "The requested URL returned error: 503", 1, id="status 503"),
        pytest.param(reply(body="<html>no json</html>"), "parse error", 1, id="reply not JSON"),
        pytest.param(reply(body={"key": "k"}), NO_KEY, 1, id="no apiKey"),
        pytest.param(reply(body={"apiKey": 7}), NO_KEY, 1, id="apiKey not a text"),
        pytest.param(reply(body=["apiKey"]), NO_KEY, 1, id="reply not an object"),
        pytest.param(reply(body={"apiKey": "k" * 70000}), REALTIME + "the reply is longer than 65536 bytes", 1,
                     id="reply too long"),
        # libcurl tells it as memory that ran out, in its own words; no
        # allocation failed, so it is the service's doing.
        pytest.param(long_header_line, REALTIME + "Out of memory", 1, id="a header line past libcurl's limit"),
        pytest.param(token_reply({}), NO_TOKEN, 0, id="no token block"),
        pytest.param(token_reply({"XPSAUTHN": {"ptid": PTID}}), NO_TOKEN, 0, id="no token"),
        pytest.param(token_reply({"XPSAUTHN": {"auth": 5}}), NO_TOKEN, 0, id="token not a text"),
        # Bytes that are no UTF-8 are the service's fault, told without them.
        pytest.param(reply(body=b'{"apiKey":"k\xff\xfe"}'),
                     REALTIME + "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
                     "parsing value - invalid string: ill-formed UTF-8 byte", 1, id="reply not UTF-8"),
        # The whole text, NULs included.
        pytest.param(token_refused("bad\u0000cause"), "Login Error, bad\x00cause", 0, id="cause with a NUL"),
        pytest.param(redirect_to_plain, REALTIME, 1, id="redirect to http"),
        pytest.param(too_many_redirects, REALTIME + "Maximum (5) redirects followed", 6, id="six redirects"),
        pytest.param(plain_base_url, REALTIME, 0, id="http base URL"),
        pytest.param(served_with("rogue"), REALTIME, 0, id="untrusted certificate"),
        # Trusted (its CA is the only root now) but issued for another name.
        pytest.param(served_with("elsewhere", trust="elsewhere_ca"), REALTIME, 0, id="other host name"),
    ],
)
def test_failed_exchange(server, market, plain, pki, logged_in, monkeypatch, setup, expected, posted):
    other = setup(market, plain, pki, server, monkeypatch)
    try:
        message = exchange_error(logged_in)
    finally:
        if other is not None:
            other.stop()
    if expected == "parse error":
        assert "parse error" in message and not message.startswith(REALTIME)
    elif expected == REALTIME:
        assert message.startswith(REALTIME) and len(message) > len(REALTIME)
    else:
        assert message == expected
    assert len(market.recorded()) == posted
    assert plain.recorded() == []
    if other is not None:
        assert other.recorded() == []


SECRET = "S3cr3t-9d1"


def token_frame(tail):
    """The token call's reply as raw text, its token broken by `tail`."""
    body = '{"TAStatus":' + json.dumps(ok_status()) + ',"XPSAUTHN":{"auth":"tok-' + SECRET + tail
    return lambda market, plain, pki, server, env: server.control.rule(
        "Ath3rdAUTHN", raw='{"_oprn":"Ath3rdAUTHN","_requestID":$requestID,"Z":0,"_code":0}' + body, once=True)


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(token_frame('\u0001"}}'), id="token with a control character"),
        pytest.param(token_frame(""), id="token cut short"),
        pytest.param(token_frame('\\q"}}'), id="token with a bad escape"),
        pytest.param(reply(body=b'{"apiKey":"k-' + SECRET.encode() + b'\x01"}'), id="key with a control character"),
        pytest.param(reply(body=b'{"apiKey":"k-' + SECRET.encode() + b'\xff"}'), id="key not UTF-8"),
        pytest.param(reply(body=b'{"apiKey":4242424242e}'), id="key a broken number"),
    ],
)
def test_reading_errors_quote_no_input(server, market, plain, pki, logged_in, monkeypatch, setup):
    # The reader's message with line and column, never the token or key.
    setup(market, plain, pki, server, monkeypatch)
    message = exchange_error(logged_in)
    assert re.search(r"\[json\.exception\.parse_error\.101\] parse error at line \d+, column \d+: ", message), message
    assert SECRET not in message and "4242424242" not in message and "last read" not in message, message


def test_trust_comes_from_ssl_cert_file_at_call_time(server, market, pki, logged_in, monkeypatch):
    # Logged in through the test CA; now only another CA is trusted, and the
    # service's certificate (from the test CA) is refused.
    monkeypatch.setenv("SSL_CERT_FILE", pki["elsewhere_ca"])
    assert exchange_error(logged_in).startswith(REALTIME)
    assert market.recorded() == []
    monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
    assert logged_in.exchange_realtime_token() == market.api_key


def filler_roots(size):
    """Valid self-signed CA certificates, as many as fit in `size` bytes of
    PEM, each carrying 75 kB in an extension nobody reads: few make a big file."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    pems = []
    while True:
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"filler CA {len(pems)}")])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(len(pems) + 1).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                .add_extension(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.1"), bytes(75_000)),
                               critical=False)
                .sign(key, hashes.SHA256()))
        pem = certs.cert_pem(cert)
        if sum(map(len, pems)) + len(pem) > size:
            return b"".join(pems)
        pems.append(pem)


def outcome(call):
    try:
        return call()
    except ValueError as e:
        return f"refused: {e}"


@pytest.mark.parametrize(
    "size,anchor",
    [
        # Over 8,000,000 bytes, the most the HTTPS client takes as a trust list in memory.
        pytest.param(9_000_000, "ca", id="9 MB, the test CA last"),
        # A certificate below the root is an anchor of its own.
        pytest.param(16 * 1024 * 1024, "server", id="16 MiB exactly, the server's own certificate last"),
    ],
)
def test_a_trust_file_the_trading_connection_takes_serves_the_market_data_too(server, market, pki, logged_in,
                                                                              tmp_path, monkeypatch, size, anchor):
    """Without its anchor the file is refused by both, with it taken by both."""
    anchor_pem = Path(server.ca_file if anchor == "ca" else pki["good"][0]).read_bytes()
    filler = filler_roots(size - len(anchor_pem))
    roots = tmp_path / "roots.pem"
    monkeypatch.setenv("SSL_CERT_FILE", str(roots))
    seen = []
    for text in [filler, filler + anchor_pem]:
        roots.write_bytes(text + b"\n" * (size - len(text)))  # blank lines up to the size
        assert roots.stat().st_size == size
        seen.append((outcome(lambda: CoreSDK(server.wss_url()) and "connected"),
                     outcome(logged_in.exchange_realtime_token)))
    [(trading_without, key_without), with_anchor] = seen
    assert trading_without.startswith("refused: ") and key_without.startswith("refused: " + REALTIME), seen
    assert with_anchor == ("connected", market.api_key)
    assert len(market.recorded()) == 1


@pytest.mark.parametrize("where", ["reply", "handshake"])
def test_a_stalled_service_ends_in_the_time_out_while_python_runs(server, market, logged_in, monkeypatch, where):
    monkeypatch.setenv("ORVIK_MARKET_DATA_TIMEOUT_MS", "1500")
    order = []
    if where == "reply":
        market.stall()
        arrived = market.arrived
    else:
        # Accepts the connection and never answers the TLS handshake.
        monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://127.0.0.1:{server.hang_port}")
        arrived = threading.Event()
        arrived.set()

    def other_thread():
        if arrived.wait(WAIT):
            order.append("ran")

    worker = threading.Thread(target=other_thread)
    worker.start()
    message = exchange_error(logged_in)
    order.append("returned")
    worker.join(WAIT)
    # curl words its time-out by where it struck: "... timed out after ..."
    # or, inside the TLS handshake, "SSL connection timeout".
    assert message.startswith(REALTIME) and ("timed out" in message or "connection timeout" in message), message
    # The Python service and this thread ran while the call waited.
    assert order == ["ran", "returned"]


# The application's own OpenSSL set-up: the legacy provider (MD4) besides the default.
LEGACY_CONF = """
openssl_conf = openssl_init
[openssl_init]
providers = providers
[providers]
default = default_provider
legacy = legacy_provider
[default_provider]
activate = 1
[legacy_provider]
activate = 1
"""


def test_the_applications_openssl_serves_its_signal_handlers_during_an_exchange_and_its_code_after(
        server, cert, market, tmp_path):
    """The exchange waits out its time-out on a stalled service while a timer's
    signal handler uses MD4, which only the application's OpenSSL offers."""
    conf = tmp_path / "openssl.cnf"
    conf.write_text(LEGACY_CONF)
    probe = subprocess.run([sys.executable, "-c", 'import hashlib; hashlib.new("md4")'],
                           env={**os.environ, "OPENSSL_CONF": str(conf)}, capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("no MD4 from OpenSSL's legacy provider here: " + probe.stderr.strip()[-200:])
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=TOKEN)
    market.stall()
    done = run_program("""
        import hashlib, json, signal

        def md4():
            try:
                hashlib.new("md4")
                return True
            except ValueError as e:
                return str(e)

        phase = "exchange"
        seen = []  # (phase, what MD4 gave) of each handler run
        signal.signal(signal.SIGALRM, lambda signum, frame: seen.append((phase, md4())))
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        try:
            sdk.exchange_realtime_token()
            raised = None
        except ValueError as e:
            raised = str(e)
        phase = "after"
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("result", json.dumps({"raised": raised, "seen": seen, "after": md4()}))
    """, server, cert, PTID, PASSWORD, tmp_path, OPENSSL_CONF=str(conf), ORVIK_MARKET_DATA_TIMEOUT_MS="1500")
    assert done.returncode == 0 and "end of script" in done.stdout, done.stderr
    [line] = [line for line in done.stdout.splitlines() if line.startswith("result ")]
    result = json.loads(line.removeprefix("result "))
    assert result["raised"].startswith(REALTIME) and "timed out" in result["raised"], result
    # The code after it, and a handler that ran there.
    after = [ok for phase, ok in result["seen"] if phase == "after"] + [result["after"]]
    assert all(ok is True for ok in after), result
    # One run as the call came back, before the phase changed, counts here too; it finds the same.
    during = [ok for phase, ok in result["seen"] if phase == "exchange"]
    assert during, "no handler ran during the exchange"
    assert all(ok is True for ok in during), during


def test_logout_from_another_thread_ends_the_exchange(market, logged_in, monkeypatch):
    """The market-data service never answers: a logout from another thread
    ends the exchange at once, as it ends the token request; not the
    request's time-out (shortened here so that a miss shows as its text)."""
    monkeypatch.setenv("ORVIK_MARKET_DATA_TIMEOUT_MS", "5000")
    market.stall()
    call = Runner(lambda: exchange_error(logged_in))
    call.start()
    assert market.arrived.wait(WAIT)
    assert logged_in.logout() is True
    assert call.outcome() == "Login Error, Unable to make method calls because underlying connection is closed"


def test_the_token_request_waits_without_holding_up_other_threads(server, market, logged_in):
    """The server holds the token back; this thread answers in its place,
    which it can only do while the call waits."""
    server.control.rule("Ath3rdAUTHN", {"TAStatus": ok_status(), "XPSAUTHN": {"auth": "late"}}, delay=WAIT, once=True)
    done = {}
    call = threading.Thread(target=lambda: done.setdefault("key", logged_in.exchange_realtime_token()), daemon=True)
    call.start()
    [frame] = server.control.wait_frames(1, timeout=WAIT, oprn="Ath3rdAUTHN")
    assert not done, "the call returned before its reply"
    header = {"_oprn": "Ath3rdAUTHN", "_requestID": frame["header"]["_requestID"], "Z": 0, "_code": 0}
    server.control.send_json(header, {"TAStatus": ok_status(), "XPSAUTHN": {"auth": "early"}})
    call.join(WAIT)
    assert done["key"] == market.api_key
    [request] = market.recorded()
    assert json.loads(request["body"]) == {"payload": "early"}


def test_no_credential_of_the_exchange_reaches_the_program_log(server, cert, market, tmp_path):
    """Tokens in replies that do not read, under a header without "Z" and
    "_code", twice in one object; a user and password in both URLs."""
    token = "tok-real-5e6f"
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=token)
    header = '{"_oprn":$oprn,"_requestID":$requestID,"Z":0,"_code":0}'
    status = json.dumps(ok_status())
    # The two that do not read name no waiting call: a call they named would
    # end with them.
    elsewhere = '{"_oprn":$oprn,"_requestID":"elsewhere"'
    server.control.rule("Ath3rdAUTHN", frames=[
        {"raw": elsewhere + ',"Z":0,"_code":0}{"TAStatus":' + status + ',"XPSAUTHN":{"auth":"tok-unread-1a2b"'},
        {"raw": elsewhere + '}{"XPSAUTHN":{"auth":"tok-nohdr-3c4d"}}'},
        {"raw": header + '{"TAStatus":' + status + ',"XPSAUTHN":{"auth":"tok-first-7a8b","auth":"' + token + '"}}'},
    ], once=True)
    trading_url = server.wss_url().replace("wss://", "wss://wsuser-4f1e:wspw-9d0c@")
    market_url = market.url().replace("https://", "https://mduser-92ab:mdpw-61fe@")
    run_logged_in("""
        assert sdk.exchange_realtime_token() == os.environ["T_API_KEY"]
    """, server, cert, PTID, PASSWORD, tmp_path, T_URL=trading_url, T_API_KEY=market.api_key,
                  ORVIK_MARKET_DATA_URL=market_url)
    [program] = (tmp_path / "log").glob("program.log.*")
    texts = [base64.b64decode(raw).decode("utf-8", "replace") for raw in program.read_text().split()]
    for secret in ["tok-unread-1a2b", "tok-nohdr-3c4d", "tok-first-7a8b", token, "wsuser-4f1e", "wspw-9d0c",
                   "mduser-92ab", "mdpw-61fe"]:
        assert not [text for text in texts if secret in text], secret
    # The lines that would show them are there.
    shown = [server.wss_url(), market.url(API_KEY_PATH), "[ws response body]", "ws else body = "]
    assert all(any(part in text for text in texts) for part in shown), texts
    assert len(market.recorded()) == 1


# ---- user parts of URLs ---------------------------------------------------------------

# What the user parts below are made of, which no other URL or log line holds.
USER_MARKERS = ["Usr7q", "Pw9", "Secret", "Opt3x"]
USER_PARTS = [
    "Usr7q:Pw9Secret@",
    "Usr7q@",
    ":Pw9Secret@",
    "Usr7q:@",
    "Usr7q;Opt3x:Pw9Secret@",
    "Usr7q;Opt3x@",
    # libcurl reads the host from the first '@', others a user part up to the last.
    "Usr7q:Pw9@Secret@",
    "Usr7q@Pw9Secret@",
    "Usr7q%40x:Pw9%3aSecret@",
    "Usr7q%3aPw9Secret@",
    "Usr7q\\:Pw9Secret@",
    "Usr7q:Pw9\\Secret@",
]
# What comes before the user part; "S" is the scheme.
URL_STARTS = ["S:", "S:/", "S://", "S:///", "S:////"]
LOCATION_STARTS = URL_STARTS + ["", "/", "//", "///"]
USER_PART_KEY = "key-past-a-user-part"

# Each URL of T_URLS connected to (on threads of their own: a session waits
# a while once connected), or the exchange's service; what each came to.
USER_PART_CALLS = """
    import json
    from concurrent.futures import ThreadPoolExecutor
    sessions = []

    def connect(url):
        try:
            sessions.append(CoreSDK(url))
            return ["connected"]
        except ValueError as e:
            return ["ValueError", str(e)]

    def exchange(url):
        os.environ["ORVIK_MARKET_DATA_URL"] = url
        try:
            return ["key", sdk.exchange_realtime_token()]
        except ValueError as e:
            return ["ValueError", str(e)]

    urls = json.loads(os.environ["T_URLS"])
    if os.environ["T_CALL"] == "connect":
        with ThreadPoolExecutor(16) as pool:
            got = list(pool.map(connect, urls))
    else:
        got = [exchange(url) for url in urls]
    print("outcomes", json.dumps(got))
"""


def escaped(text):
    """Every byte of `text` as %XX: a first hop's URL that carries it in its
    query, which log lines show as written, holds no marker then."""
    return "".join(f"%{b:02X}" for b in text.encode())


def log_lines(folder):
    """The lines of every log file in `folder`, program.log's decoded."""
    lines = []
    for path in sorted(folder.glob("*.log.*")):
        raw = path.read_text().splitlines()
        if path.name.startswith("program.log."):
            raw = [base64.b64decode(line).decode("utf-8", "replace") for line in raw]
        lines += raw
    return lines


def outcomes_without_user_parts(done, folder):
    """What a program of calls printed as its outcomes and the lines of its
    log files, once no user part shows in either."""
    assert done.returncode == 0 and "end of script" in done.stdout, done.stderr
    [outcomes] = [json.loads(line.removeprefix("outcomes ")) for line in done.stdout.splitlines()
                  if line.startswith("outcomes ")]
    lines = log_lines(folder / "log")
    for marker in USER_MARKERS:
        assert not [line for line in lines if marker in line], marker
        assert not [got for got in outcomes if marker in " ".join(got)], marker
    return outcomes, lines


def user_part_case(route, n, start, user, server, market):
    """Case `n`, the URL (or Location) `start` + `user` + a host and a path
    of its own: what the client is given, what it comes to (None: refused),
    the lines the log must hold, the text no line may hold, and the one
    redirect line that may show it."""
    one_user_part = user.count("@") == 1
    case = {"lines": [], "absent": None, "redirect": None}
    if route.startswith("trading"):
        port, scheme, taken = server.wss_port, "wss", ["connected"]
        # One that no reader of URIs takes ends before libcurl's reading.
        read = start == "S://" and one_user_part and "\\" not in user
    else:
        port, scheme, taken = market.port, "https", ["key", USER_PART_KEY]
        # A Location without its scheme is followed too, as libcurl follows it.
        followed = ("S://", "//") if route == "market-data Location" else ("S://",)
        read = start in followed and one_user_part
    written = f"{start.replace('S', scheme)}{user}localhost:{port}/c{n}"
    shown = f"{scheme}://localhost:{port}/c{n}"
    case["outcome"] = taken if read else None
    if route == "trading URL":
        case["url"] = written
        if read:
            case["lines"] = [f"Trying to contact {shown} at 127.0.0.1:{port}...",
                             f"Successfully connected to WebSocket: {shown}"]
    elif route == "trading Location":
        # A TLS hop takes no Location without its scheme: a plain one reads it first.
        first = server.wss_url if start.startswith("S") else server.ws_url
        case["url"] = first("/redirect-to?url=" + escaped(written))
        # As read; not read, less all up to its last '@' after its slashes.
        kept = start.replace("S", scheme) if "/" in start else ""
        case["redirect"] = (f"/c{n}", f"Redirecting to {kept}localhost:{port}/c{n}")
        # Each one that a reader of URI references takes is shown; it takes
        # no backslash, nor without a scheme several '@' or a ':' in the
        # first segment.
        if "\\" not in user and ("S" in start or ("/" in start and one_user_part)):
            case["lines"].append(case["redirect"][1])
        if read:
            case["lines"].append(f"Trying to contact {shown} at 127.0.0.1:{port}...")
    elif route == "market-data URL":
        case["url"] = written
        market.answer(f"/c{n}{API_KEY_PATH}", body={"apiKey": USER_PART_KEY})
        if read:
            case["lines"].append(f"[exchange_realtime_token] POST {shown}{API_KEY_PATH} ")
        else:
            case["absent"] = f"/c{n}{API_KEY_PATH}"
    else:
        case["url"] = market.url(f"/r{n}")
        market.redirect(f"/r{n}{API_KEY_PATH}", written)
        market.answer(f"/c{n}", body={"apiKey": USER_PART_KEY})
    return case


@pytest.mark.parametrize("route", ["trading URL", "trading Location", "market-data URL", "market-data Location"])
def test_no_user_part_of_a_url_reaches_a_log_or_an_error(server, cert, market, tmp_path, route):
    """A user name, password or options in the user's URL or in a
    redirect's Location, however many slashes come before it, on the trading
    connection and on the exchange: in no log line and no error."""
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=TOKEN)
    starts = URL_STARTS if route.endswith("URL") else LOCATION_STARTS
    pairs = [(start, user) for start in starts for user in USER_PARTS]
    cases = [user_part_case(route, n, start, user, server, market) for n, (start, user) in enumerate(pairs)]
    done = run_program(USER_PART_CALLS, server, cert, PTID, PASSWORD, tmp_path,
                       T_CALL="connect" if route.startswith("trading") else "exchange",
                       T_URLS=json.dumps([case["url"] for case in cases]))
    outcomes, lines = outcomes_without_user_parts(done, tmp_path)
    for pair, case, got in zip(pairs, cases, outcomes, strict=True):
        if case["outcome"]:
            assert got == case["outcome"], (pair, got)
        else:
            assert got[0] == "ValueError", (pair, got)
        for line in case["lines"]:
            assert [text for text in lines if line in text], (pair, line)
        if case["absent"]:
            assert not [text for text in lines if case["absent"] in text], pair
        if case["redirect"]:
            path, line = case["redirect"]
            shown = {text[text.index("Redirecting to "):] for text in lines
                     if "Redirecting to " in text and text.endswith(path)}
            assert shown <= {line}, (pair, shown)


# ---- proxies ---------------------------------------------------------------------------

PROXY_VARIABLES = ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]
PROXY_USER = "Usr7q:Pw9Secret"


@pytest.fixture
def asks_for_proxy_credentials():
    """A proxy that answers every request with 407, and its port."""
    listener = socket.create_server(("127.0.0.1", 0))
    heard = []

    def answer():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(WAIT)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                heard.append(request)
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    yield listener.getsockname()[1], heard
    listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
    listener.close()
    thread.join(WAIT)
    assert not thread.is_alive()


def closed_port():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()[1]


def refused(shown):
    """The error for a proxy whose host libcurl would read from inside its
    user part, shown as a text that cannot be read is shown."""
    return (f"the proxy in VARIABLE, '{shown}', is not used: a '/', '?', '#' or '@' in a proxy's user name or "
            "password must be percent-encoded (%2F, %3F, %23, %40)")


# What each proxy comes to (the error after "Realtime Token error, "): each
# shows the proxy without its user part, where libcurl quotes it whole.
PROXY_SHAPES = {
    "a space in the host": (f"http://{PROXY_USER}@bad host:1", "Unsupported proxy syntax in 'http://bad%20host:1'"),
    "an IPv6 address left open": (f"http://{PROXY_USER}@[::1:1", "Unsupported proxy syntax in 'http://[::1:1'"),
    "a backslash": (f"http://{PROXY_USER}@ba\\d:1", "Unsupported proxy syntax in 'http://ba\\d:1'"),
    "an unknown scheme": (f"foo://{PROXY_USER}@127.0.0.1:1", "Unsupported proxy scheme for 'foo://127.0.0.1:1'"),
    "socks5h": (f"socks5h://{PROXY_USER}@bad host:1", "Unsupported proxy syntax in 'socks5h://bad%20host:1'"),
    "no scheme": (f"{PROXY_USER}@bad host:1", "Unsupported proxy syntax in 'bad%20host:1'"),
    "options": (f"http://Usr7q;Opt3x:Pw9Secret@bad host:1", "Unsupported proxy syntax in 'http://bad%20host:1'"),
    "a long user name, cut short": (f"http://{'Usr7q' * 60}:Pw9Secret@bad host:1",
                                    "Unsupported proxy syntax in 'http://bad%20host:1..."),
    # A '#', '?' or '/' written raw in the password or the user name ends the
    # authority where libcurl reads it, so that it would take the proxy's host
    # (or port) from inside them: refused before any lookup or connect.
    "a # in the password": ("http://Usr7q:Pw9#Secret@127.0.0.1:1", refused("http://127.0.0.1:1")),
    "a ? in the password": ("http://Usr7q:Pw9?Secret@127.0.0.1:1", refused("http://127.0.0.1:1")),
    "a # in the user name": ("http://CORP\\Usr7q#1:Pw9Secret@127.0.0.1:1", refused("http://127.0.0.1:1")),
    "a ? in the user name": ("http://CORP\\Usr7q?1:Pw9Secret@127.0.0.1:1", refused("http://127.0.0.1:1")),
    "a # in the password, socks5h": ("socks5h://Usr7q:Pw9#Secret@127.0.0.1:1", refused("socks5h://127.0.0.1:1")),
    "a ? in the password, no scheme": ("Usr7q:Pw9?Secret@127.0.0.1:1", refused("127.0.0.1:1")),
    "a # in the password, long": (f"http://{'Usr7q' * 40}:Pw9#Secret@bad host:1", refused("http://bad%20host:1")),
    "a path that holds an @": ("foo://proxyhost:/Pw9Secret@127.0.0.1:1", refused("foo://127.0.0.1:1")),
    "the user name read as the host": ("http://Usr7q#1:Pw9Secret@proxy.example.com:3128",
                                       refused("http://proxy.example.com:3128")),
    "a piece of the password read as the host, after #": ("http://Usr7q:Pw9@Secret#x@proxy.example.com:3128",
                                                          refused("http://proxy.example.com:3128")),
    "a piece of the password read as the host, after ?": ("http://Usr7q:Pw9@Secret?x@proxy.example.com:3128",
                                                          refused("http://proxy.example.com:3128")),
    "a piece of the password read as the host, after /": ("http://Usr7q:Pw9@Secret/x@proxy.example.com:3128",
                                                          refused("http://proxy.example.com:3128")),
    "a piece of the password read as the host, no scheme": ("Usr7q:Pw9@Secret#x@proxy.example.com:3128",
                                                            refused("proxy.example.com:3128")),
    "a piece of the password read as the host, socks5h": ("socks5h://Usr7q:Pw9@Secret#x@proxy.example.com:1080",
                                                          refused("socks5h://proxy.example.com:1080")),
    "a piece of the password read as the host, an unknown scheme": (
        "foo://Usr7q:Pw9@Secret#x@proxy.example.com:3128", refused("foo://proxy.example.com:3128")),
    # libcurl's user part ends at the first '@', and an IPv6 address read
    # past it lies inside the password; another host it cannot read.
    "several @": ("http://Usr7q:Pw9@Secret@bad host:1", refused("http://bad%20host:1")),
    "an address in the password": ("http://Usr7q:Pw9@[::1%Secret@x]:CLOSED", refused("http://x]:CLOSED")),
    "the password read as the port": ("foo://Usr7q:1234#Pw9Secret@127.0.0.1:1", refused("foo://127.0.0.1:1")),
    "a proxy that answers, in the user part": ("http://127.0.0.1:ASKS#Pw9Secret@proxy.example.com:3128",
                                               refused("http://proxy.example.com:3128")),
    "localhost in the user part": ("http://localhost:CLOSED#Pw9Secret@proxy.example.com:3128",
                                   refused("http://proxy.example.com:3128")),
    # Read by libcurl, which uses no fragment of a proxy: none is shown.
    "a # only after the last @": (f"http://{PROXY_USER}@127.0.0.1:ASKS#Secret", "HTTP response code said error"),
    # Only the quote is the proxy's: libcurl's words stay.
    "one space": (" ", "Unsupported proxy syntax in '%20'"),
    "one slash": (f"http:/{PROXY_USER}@127.0.0.1:CLOSED", "Failed to connect to 127.0.0.1 port CLOSED after "),
    "three slashes": (f"http:///{PROXY_USER}@127.0.0.1:CLOSED", "Failed to connect to 127.0.0.1 port CLOSED after "),
    "one that refuses the connection": (f"http://{PROXY_USER}@127.0.0.1:CLOSED",
                                        "Failed to connect to 127.0.0.1 port CLOSED after "),
    "one that asks for credentials": (f"http://{PROXY_USER}@127.0.0.1:ASKS",
                                      "HTTP response code said error"),
}
# The shapes that reach the proxy that asks for credentials, each once.
PROXY_ASKED = ["a # only after the last @", "one that asks for credentials"]

# Each proxy of T_PROXIES set alone in T_VARIABLE, with no no_proxy: what
# the exchange came to.
PROXY_CALLS = """
    import json
    for name in ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]:
        os.environ.pop(name, None)
    got = []
    for proxy in json.loads(os.environ["T_PROXIES"]):
        os.environ[os.environ["T_VARIABLE"]] = proxy
        try:
            got.append(["key", sdk.exchange_realtime_token()])
        except ValueError as e:
            got.append(["ValueError", str(e)])
    os.environ.pop(os.environ["T_VARIABLE"])
    print("outcomes", json.dumps(got))
"""


@pytest.mark.parametrize("variable", PROXY_VARIABLES)
def test_no_user_part_of_a_proxy_reaches_a_log_an_error_or_a_lookup(server, cert, market, tmp_path, variable,
                                                                    asks_for_proxy_credentials, lookup_shim):
    """libcurl takes the proxy from the environment, and quotes one that it
    cannot use whole in its error: the error and the logs show it as any URL
    is shown. A proxy whose host it would read from inside the user part is
    neither looked up nor contacted. Every lookup of a name is told by the
    shim, and held: none may come."""
    asks, heard = asks_for_proxy_credentials
    closed = str(closed_port())
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=TOKEN)
    ports = {"CLOSED": closed, "ASKS": str(asks), "VARIABLE": variable}
    fill = lambda text: re.sub("CLOSED|ASKS|VARIABLE", lambda m: ports[m.group(0)], text)
    shapes = {name: (fill(proxy), fill(error)) for name, (proxy, error) in PROXY_SHAPES.items()}
    args, env = program(PROXY_CALLS, server, cert, PTID, PASSWORD, T_VARIABLE=variable,
                        T_PROXIES=json.dumps([proxy for proxy, _ in shapes.values()]),
                        ORVIK_MARKET_DATA_URL=market.url(), ORVIK_MARKET_DATA_TIMEOUT_MS="5000")
    read_end, write_end = os.pipe()
    # After what is preloaded already: AddressSanitizer's runtime comes first.
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lookup_shim)]))
    env["ORVIK_SHIM_LOOKUP_FD"] = str(write_end)
    try:
        done = subprocess.run(args, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300,
                              pass_fds=(write_end,))
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as told:
        looked_up = told.read().decode(errors="replace").splitlines()
    outcomes, _ = outcomes_without_user_parts(done, tmp_path)
    for (name, (_, error)), got in zip(shapes.items(), outcomes, strict=True):
        assert got[0] == "ValueError" and got[1].startswith(REALTIME + error), (name, got)
    assert looked_up == []
    # The proxy took the requests of the shapes that reach it, their
    # credentials with them, and the service none.
    assert len(heard) == len(PROXY_ASKED) and all(
        b"CONNECT 127.0.0.1:" in request and b"Proxy-Authorization: Basic " in request for request in heard), heard
    assert market.recorded() == []


# Which proxy is taken, by the variables set, and what that comes to:
# libcurl's own choice, which the system's curl makes too. "ASKS" is the
# proxy that answers 407, "BAD" one that cannot be read.
PROXY_CHOICES = {
    "none": ({}, "direct"),
    "the first of the four": ({"https_proxy": "ASKS", "HTTPS_PROXY": "BAD", "all_proxy": "BAD"}, "asks"),
    "an empty one passed over": ({"https_proxy": "", "HTTPS_PROXY": "", "all_proxy": "ASKS"}, "asks"),
    "upper case after lower": ({"HTTPS_PROXY": "BAD", "ALL_PROXY": "ASKS"}, "bad"),
    "all_proxy before ALL_PROXY": ({"all_proxy": "ASKS", "ALL_PROXY": "BAD"}, "asks"),
    "no_proxy names the host": ({"HTTPS_PROXY": "BAD", "no_proxy": "127.0.0.1"}, "direct"),
    "NO_PROXY names the host": ({"all_proxy": "ASKS", "NO_PROXY": "localhost,127.0.0.1"}, "direct"),
    "no_proxy names another": ({"https_proxy": "ASKS", "no_proxy": "elsewhere.example"}, "asks"),
    # One that is refused is never used where no_proxy keeps the host from it,
    # nor named when the request that goes direct fails.
    "no_proxy names the host of one refused": ({"https_proxy": "REFUSED", "no_proxy": "127.0.0.1"}, "direct"),
    "no_proxy names the host of one refused, which is down": (
        {"https_proxy": "REFUSED", "no_proxy": "127.0.0.1"}, "down", "down"),
}


@pytest.mark.parametrize("choice", PROXY_CHOICES)
def test_the_proxy_is_the_one_libcurl_chooses(market, pki, logged_in, monkeypatch, asks_for_proxy_credentials,
                                              choice):
    asks, heard = asks_for_proxy_credentials
    given = {"ASKS": f"http://127.0.0.1:{asks}", "BAD": "http://Usr7q:Pw9Secret@bad host:1",
             "REFUSED": "http://Usr7q:Pw9@Secret#x@proxy.example.com:3128"}
    variables, expected, *service = PROXY_CHOICES[choice]
    url = f"https://127.0.0.1:{closed_port()}" if service == ["down"] else market.url()
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", url)
    for name in PROXY_VARIABLES + ["no_proxy", "NO_PROXY"]:
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, given.get(value, value))

    def outcome(error, before):
        if len(heard) > before:
            return "asks"
        if "Unsupported proxy syntax" in error:
            return "bad"
        if "Couldn't connect to server" in error or "Failed to connect to" in error:
            return "down"
        return "direct" if not error else error

    try:
        assert logged_in.exchange_realtime_token() == market.api_key
        ours = outcome("", 0)
    except ValueError as e:
        ours = outcome(str(e), 0)
        assert "Usr7q" not in str(e)
    before = len(heard)
    curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", pki["good"][0], "-d", "{}",
                           url + API_KEY_PATH], capture_output=True, text=True, timeout=WAIT)
    theirs = outcome(curl.stderr if curl.returncode else "", before)
    assert (ours, theirs) == (expected, expected), curl.stderr


# ---- event recovery -------------------------------------------------------------------


def test_recover_event_data_sends_the_request_and_returns_none(server, logged_in):
    assert logged_in.recover_event_data() is None
    [frame] = server.control.frames(oprn="XCPRecover")
    assert set(frame["header"]) == {"_oprn", "_requestID"}
    assert frame["body"] == {"_json": 1, "clerk": "36860", "domn": "1", "sbdm": "0"}


def test_recover_event_data_raises_what_failed(server, sdk, logged_in):
    server.control.rule("XCPRecover", {"TAStatus": ok_status(code=8, cause="無法回補", erro="8")},
                        once=True)
    with pytest.raises(ValueError, match="^無法回補$"):
        logged_in.recover_event_data()
    server.control.close(frame=False, wait=True)
    with pytest.raises(ValueError):
        logged_in.recover_event_data()


def test_recover_event_data_before_login(server, sdk):
    with pytest.raises(ValueError, match="^Not Login Error$"):
        sdk.recover_event_data()
    assert server.control.frames(oprn="XCPRecover") == []


# ---- calendar pushes --------------------------------------------------------------------

CALENDAR_HEADER = {"_c": "c", "_t": "notice.NGCCALND", "U": "u"}
CALENDAR = {"domn": 1, "sbdm": 0, "lino": 0, "mark": "TAIEX", "sess": 0,
            "c15": {"tmno": 1, "stts": 2, "sust": 0, "next": "20260105", "prev": "20260102", "start": "0900",
                    "finish": "1330"}}
ORDER_HEADER = {"_c": "c", "_t": "notice.XBFTXORD", "U": "u"}
ORDER_NOTICE = order_record(_oxtp=0)  # a new order: its notice goes to on_order


@pytest.mark.parametrize("calendar", [CALENDAR, {**CALENDAR, "c15": None}, {"domn": 1}], ids=["full", "bare", "bad"])
def test_calendar_push_reaches_no_callback(server, sdk, calendar):
    calls = []
    done = threading.Event()

    def recorder(name):
        def record(*args):
            calls.append((name, args))
            if name == "order":
                done.set()

        return record

    for name in ["order", "order_changed", "filled", "event"]:
        getattr(sdk, f"set_on_{name}")(recorder(name))
    server.control.send_json(CALENDAR_HEADER, calendar)
    # Pushes keep their order: once this notice is in, the calendar was handled.
    server.control.send_json(ORDER_HEADER, ORDER_NOTICE)
    assert done.wait(WAIT)
    assert [name for name, _ in calls if name != "event"] == ["order"]
    # Only the connect event (when it came after set_on_event) may be there.
    assert all(args[0] == "100" for name, args in calls if name == "event"), calls
