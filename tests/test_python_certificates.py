"""Hostile servers on both TLS paths, the trading connection and the
market-data exchange: each fails with the peer's own error, never as memory
that ran out (which a client would take for a passing fault and try again).
Memory is told only on evidence no peer can produce."""

import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization

import hostile_tls as h
from _orvik_qel import CoreSDK
from helpers import PROGRAM_PRELUDE, OUTCOME, login_holding_a_token
from market_data import MarketDataServer
from trading_server import certs

PTID = "C123456789"
PASSWORD = "hostile-cert-secret-1"
TOKEN = "tok-hostile"
WAIT = h.WAIT
REALTIME = "Realtime Token error, "
VERIFY_FAILED = "TLS error: certificate verify failed (SSL routines)"
KEY_REFUSED = "EE certificate key too weak"  # a key OpenSSL could not read, as its verification tells it
NOT_ON_WSS = None  # a chain the trading connection takes: its failure is not the certificate's
NAMES_ANOTHER = "no alternative certificate subject name matches target host name 'localhost'"

pytestmark = pytest.mark.usefixtures("client_env")

# Each hostile chain, what the trading connection fails with, and what the
# market-data exchange's text holds.
CASES = [
    pytest.param(h.self_signed, VERIFY_FAILED, "self-signed certificate", id="self-signed"),
    pytest.param(h.untrusted_issuer, VERIFY_FAILED, "unable to get local issuer certificate", id="untrusted issuer"),
    pytest.param(h.other_host, VERIFY_FAILED, NAMES_ANOTHER,
                 id="a host it does not name"),
    # The common name alone names the host: never taken for the name.
    pytest.param(h.common_name_names_host, VERIFY_FAILED, NAMES_ANOTHER,
                 id="a host its common name names, its alternative names do not"),
    pytest.param(h.expired, VERIFY_FAILED, "certificate has expired", id="expired"),
    pytest.param(h.no_key, VERIFY_FAILED, KEY_REFUSED, id="a key that is no key"),
    pytest.param(h.pss_null("trusted"), VERIFY_FAILED, KEY_REFUSED, id="PSS key with NULL parameters, trusted"),
    pytest.param(h.pss_null("untrusted"), VERIFY_FAILED, KEY_REFUSED, id="PSS key with NULL parameters, untrusted"),
    pytest.param(h.pss_null(None), VERIFY_FAILED, KEY_REFUSED, id="PSS key with NULL parameters, self-signed"),
    pytest.param(h.client_auth_only, VERIFY_FAILED, "unsuitable certificate purpose",
                 id="for client authentication only"),
    pytest.param(h.issuer_no_ca, VERIFY_FAILED, "invalid CA certificate", id="an issuer that is no CA"),
    pytest.param(h.broken_signature, VERIFY_FAILED, "certificate signature failure", id="a broken signature"),
    # libcurl quotes the common name, which reads as an OpenSSL error that
    # tells of memory.
    pytest.param(h.error_text_names, VERIFY_FAILED,
                 f"SSL: certificate subject name '{h.ERROR_TEXT}' does not match target host name 'localhost'",
                 id="names that read as an error of memory"),
    # The server's signature breaks its key's own restriction: OpenSSL's
    # signature check fails in the digest library.
    pytest.param(h.pss_restricted, "TLS error: digest not allowed (Provider routines)", "digest not allowed",
                 id="a signature its key does not allow"),
    # libcurl quotes the common name: its bytes come escaped.
    pytest.param(h.control_bytes_common_name, VERIFY_FAILED,
                 "SSL: certificate subject name 'evil%01%1B[31mX%C3%BC.example' does not match target host name "
                 "'localhost'", id="a common name with a control byte, an escape sequence and UTF-8"),
    # A refusal of libcurl's own, not about names.
    pytest.param(h.empty_subject_issuer, NOT_ON_WSS, "SSL: couldn't get X509-issuer name",
                 id="an issuer with an empty name"),
    # An address as the one alternative name: the common name does not
    # count beside it, though OpenSSL's own rule takes it.
    pytest.param(h.named_by_common_name_only, VERIFY_FAILED, NAMES_ANOTHER,
                 id="a host its common name names, beside its own address"),
    pytest.param(h.common_name_beside_another_address, VERIFY_FAILED, NAMES_ANOTHER,
                 id="a host its common name names, beside another address"),
    # A key share the client's check refuses as it derives the secret:
    # OpenSSL queues an internal error after the check's own.
    pytest.param(h.key_share_off_its_group, "TLS error: check pubkey invalid (Diffie-Hellman routines)",
                 "check pubkey invalid", id="a key share off its group"),
    # The name constraints' check of a common name that is a BIT STRING
    # fails as for memory, and the verification ends with no verdict.
    pytest.param(h.bit_string_common_name, VERIFY_FAILED, "unspecified certificate verification error",
                 id="a verification with no verdict"),
]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return h.make_pki(tmp_path_factory.mktemp("hostile-pki"))


@pytest.fixture
def hostile(pki, tmp_path):
    servers = []

    def serve(build, on_hello=None):
        served = build(pki) if callable(build) else build
        s = h.HostileServer(served, tmp_path / f"served-{len(servers)}", on_hello)
        servers.append((s, served.sent_leaf is not None))
        return s

    yield serve
    for s, swapping in servers:
        s.close()
        # Each certificate that OpenSSL would not load went out in its place.
        assert not swapping or s.swapped > 0


def test_a_sound_leaf_is_taken_on_both_paths(hostile, pki, logged_in, monkeypatch):
    """What a certificate taken looks like from the hostile servers: a call
    that succeeds, on both paths. A hostile case that fails proves nothing
    unless a taken certificate would show."""
    server = hostile(h.sound)
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    sdk = CoreSDK(f"wss://localhost:{server.port}/TASP/XCPXWS")
    sdk.logout()
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://localhost:{server.port}")
    assert logged_in.exchange_realtime_token() == h.ANSWERED_KEY


@pytest.mark.parametrize("build,wss_error,exchange_error", CASES)
def test_the_trading_connection_fails_with_the_peers_error(hostile, pki, monkeypatch, build, wss_error,
                                                             exchange_error):
    if wss_error is NOT_ON_WSS:
        pytest.skip("the trading connection takes this chain")
    server = hostile(build)
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    with pytest.raises(ValueError) as failure:
        CoreSDK(f"wss://localhost:{server.port}/TASP/XCPXWS")
    assert str(failure.value) == wss_error


@pytest.fixture
def logged_in(server, sdk, cert):
    return login_holding_a_token(server, sdk, cert, PTID, PASSWORD, TOKEN)


@pytest.mark.parametrize("build,wss_error,exchange_error", CASES)
def test_the_market_data_exchange_fails_with_the_peers_error(hostile, pki, logged_in, monkeypatch, build, wss_error,
                                                               exchange_error):
    server = hostile(build)
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://localhost:{server.port}")
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    with pytest.raises(ValueError) as failure:
        logged_in.exchange_realtime_token()
    message = str(failure.value)
    assert message.startswith(REALTIME) and exchange_error in message, message
    # Whatever the peer put in its certificate.
    assert re.fullmatch(r"[\x20-\x7e]*", message), message


def tls_context(made, folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "chain.pem").write_bytes(certs.cert_pem(made.cert))
    (folder / "key.pem").write_bytes(certs.key_pem(made.key))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(folder / "chain.pem", folder / "key.pem")
    return ctx


# What the second connection, after the redirect, is answered with: an
# alert and no certificate at all, or a trusted certificate that names
# another host by its common name alone.
AFTER_A_REDIRECT = [
    pytest.param("alert", "SSL certificate verification failed", id="an alert, no certificate"),
    pytest.param("another host", "SSL: certificate subject name 'elsewhere.example' does not match target host "
                                 "name 'localhost'", id="a certificate of another host"),
]


@pytest.mark.parametrize("second,error", AFTER_A_REDIRECT)
def test_a_refusal_after_a_redirect_is_judged_by_the_connection_that_failed(pki, logged_in, monkeypatch, tmp_path,
                                                                           second, error):
    """The service answers with a redirect and closes; the next connection,
    to the same host, is refused. The first connection's certificate, which
    names the host, says nothing of the second's failure."""
    first = tls_context(h.leaf(pki["trusted"]), tmp_path / "first")
    other = tls_context(h.leaf(pki["trusted"], cn="elsewhere.example", dns=(), ips=()), tmp_path / "other")
    listener = socket.create_server(("127.0.0.1", 0))
    connections = []

    def serve():
        for n in range(2):
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.settimeout(WAIT)
            connections.append(n)
            try:
                if n == 0:
                    with first.wrap_socket(conn, server_side=True) as tls:
                        request = b""
                        while b"\r\n\r\n" not in request:
                            request += tls.recv(65536)
                        tls.sendall(b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
                                    b"Connection: close\r\n\r\n")
                elif second == "alert":
                    conn.recv(65536)  # the hello
                    conn.sendall(bytes.fromhex("1503030002022d"))  # a fatal alert: certificate_expired
                else:
                    with other.wrap_socket(conn, server_side=True) as tls:
                        tls.recv(1)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://localhost:{listener.getsockname()[1]}")
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    try:
        with pytest.raises(ValueError) as failure:
            logged_in.exchange_realtime_token()
    finally:
        listener.close()
        thread.join(WAIT)
    assert connections == [0, 1]
    assert str(failure.value) == REALTIME + error


def trusting(pki, tmp_path, *names):
    """A trust file of the named authorities."""
    path = tmp_path / ("-".join(names) + ".pem")
    path.write_bytes(b"".join(certs.cert_pem(pki[n].cert) for n in names))
    return str(path)


@pytest.mark.parametrize("path", ["trading connection", "market-data exchange"])
def test_a_trust_file_changed_while_a_handshake_waits_leaves_the_certificates_error(hostile, pki, logged_in, monkeypatch,
                                                                                   tmp_path, path):
    """As the server gets the hello, the trust file is changed for one that
    trusts the server's authority: the handshake was begun with the roots it
    had, and its certificate's failure is judged against those."""
    monkeypatch.setenv("SSL_CERT_FILE", trusting(pki, tmp_path, "trusted"))
    hostile_root = trusting(pki, tmp_path, "trusted", "untrusted")

    def changed():
        os.environ["SSL_CERT_FILE"] = hostile_root

    server = hostile(h.untrusted_issuer, on_hello=changed)
    with pytest.raises(ValueError) as failure:
        if path == "trading connection":
            CoreSDK(f"wss://localhost:{server.port}/TASP/XCPXWS")
        else:
            monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://localhost:{server.port}")
            logged_in.exchange_realtime_token()
    assert os.environ["SSL_CERT_FILE"] == hostile_root, "the file was changed"
    message = str(failure.value)
    if path == "trading connection":
        assert message == VERIFY_FAILED
    else:
        assert message == REALTIME + "SSL certificate problem: unable to get local issuer certificate"


# A logged-in session's exchange with a service whose authority is only in
# the folder that SSL_CERT_DIR names, SSL_CERT_FILE unset: the exchange
# trusts libcurl's own roots alone.
NO_ROOTS_OF_ITS_OWN = PROGRAM_PRELUDE + OUTCOME + textwrap.dedent("""
    import json
    sdk = CoreSDK(URL)
    login(sdk)
    del os.environ["SSL_CERT_FILE"]
    os.environ["SSL_CERT_DIR"] = os.environ["T_ROOTS"]
    print(json.dumps(outcome(sdk.exchange_realtime_token)), flush=True)
    sdk.logout()
""")


def test_a_libcurl_with_no_roots_of_its_own_fails_with_the_certificates_error(hostile, pki, server, cert,
                                                                              no_ca_places_shim, tmp_path):
    """libcurl built with no trust roots trusts none: every certificate fails
    its verification, which is the certificate's error, though OpenSSL's
    default places would trust it."""
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=TOKEN)
    made = h.leaf(pki["trusted"])
    service = hostile(h.Served([made.cert], made.key))
    roots = tmp_path / "roots"
    roots.mkdir()
    (roots / "trusted.pem").write_bytes(certs.cert_pem(pki["trusted"].cert))
    subprocess.run(["openssl", "rehash", str(roots)], check=True, capture_output=True)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(no_ca_places_shim)]))
    env = {**os.environ, "LD_PRELOAD": preload, "T_URL": server.wss_url(), "T_PTID": PTID,
           "T_PASSWORD": PASSWORD, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password,
           "T_ROOTS": str(roots), "ORVIK_MARKET_DATA_URL": f"https://localhost:{service.port}"}
    done = subprocess.run([sys.executable, "-c", NO_ROOTS_OF_ITS_OWN], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == (
        '["ValueError", "' + REALTIME + 'SSL certificate problem: unable to get local issuer certificate"]')


def test_an_exchange_made_by_a_signal_handler_leaves_the_interrupted_ones_verdict_its_own(
        hostile, pki, logged_in, trading_server, monkeypatch, tmp_path):
    """As the hostile server gets the exchange's hello, it signals this
    process, whose handler makes an exchange of its own with a sound service
    on the waiting thread, and answers only after that: the first exchange's
    certificate is still judged as its own."""
    certdir = Path(trading_server.ca_file).parent
    both = tmp_path / "both.pem"
    both.write_bytes(Path(pki["trust_file"]).read_bytes() + Path(trading_server.ca_file).read_bytes())
    monkeypatch.setenv("SSL_CERT_FILE", str(both))
    nested = []
    nested_done = threading.Event()

    def hello():
        os.kill(os.getpid(), signal.SIGALRM)
        nested_done.wait(WAIT)

    bad = hostile(h.no_key, on_hello=hello)
    bad_url = f"https://localhost:{bad.port}"
    with MarketDataServer(str(certdir / "server.pem"), str(certdir / "server.key"), api_key="sound") as sound:
        def exchange_of_its_own(signum, frame):
            os.environ["ORVIK_MARKET_DATA_URL"] = sound.url()
            try:
                nested.append(logged_in.exchange_realtime_token())
            finally:
                os.environ["ORVIK_MARKET_DATA_URL"] = bad_url
                nested_done.set()

        monkeypatch.setenv("ORVIK_MARKET_DATA_URL", bad_url)
        before = signal.signal(signal.SIGALRM, exchange_of_its_own)
        try:
            with pytest.raises(ValueError) as failure:
                logged_in.exchange_realtime_token()
        finally:
            signal.signal(signal.SIGALRM, before)
    assert nested == ["sound"]
    message = str(failure.value)
    assert message.startswith(REALTIME) and KEY_REFUSED in message, message
