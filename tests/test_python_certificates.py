"""Hostile server certificates on both TLS paths, the trading connection and
the market-data exchange: each fails with its certificate's own error,
never as memory that ran out (which a client would take for a passing
fault and try again)."""

import dataclasses
import datetime
import ipaddress
import os
import signal
import socket
import ssl
import threading
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from _orvik_qel import CoreSDK
from helpers import login_holding_a_token
from market_data import MarketDataServer
from trading_server import certs

PTID = "C123456789"
PASSWORD = "hostile-cert-secret-1"
TOKEN = "tok-hostile"
WAIT = 15  # seconds: only ever waited out when something is broken
REALTIME = "Realtime Token error, "
VERIFY_FAILED = "TLS error: certificate verify failed (SSL routines)"
KEY_REFUSED = "EE certificate key too weak"  # a key OpenSSL could not read, as its verification tells it
RSA_ENCRYPTION = bytes.fromhex("06092a864886f70d0101010500")
RSASSA_PSS_WITH_NULL = bytes.fromhex("06092a864886f70d01010a0500")

pytestmark = pytest.mark.usefixtures("client_env")


@dataclasses.dataclass
class Served:
    """What the server loads (a chain and its key), and the leaf it sends in
    place of the loaded one where OpenSSL would load no such certificate: the
    same length, put in its place in the handshake's bytes."""

    chain: list
    key: object
    sent_leaf: bytes | None = None

    def loaded_leaf(self):
        return self.chain[0].public_bytes(serialization.Encoding.DER)


def leaf(issuer, *, cn="localhost", dns=("localhost",), ips=("127.0.0.1",), usage=None,
         expired=False):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before, not_after = (now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)) if expired else (
        now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer.cert.subject if issuer else name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage or ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    )
    names = [x509.DNSName(n) for n in dns] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return certs.Authority(key, builder.sign(issuer.key if issuer else key, hashes.SHA256()))


def resigned(made, signer_key, change):
    """`made`'s certificate with `change` made to its signed part, which keeps
    its length, signed again by `signer_key`."""
    tbs = made.cert.tbs_certificate_bytes
    changed = change(tbs)
    assert len(changed) == len(tbs) and changed != tbs
    signature = signer_key.sign(changed, padding.PKCS1v15(), hashes.SHA256())
    der = made.cert.public_bytes(serialization.Encoding.DER)
    return der.replace(tbs, changed).replace(made.cert.signature, signature)


def key_that_is_no_key(tbs, key):
    bits = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    assert tbs.count(bits) == 1
    return tbs.replace(bits, b"\x31" + bits[1:])  # a SET where the key's SEQUENCE was


def pss_with_null_parameters(tbs):
    assert tbs.count(RSA_ENCRYPTION) == 1
    return tbs.replace(RSA_ENCRYPTION, RSASSA_PSS_WITH_NULL)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    trusted = certs.make_ca("hostile test CA")
    out = tmp_path_factory.mktemp("hostile-pki")
    (out / "trusted.pem").write_bytes(certs.cert_pem(trusted.cert))
    return {"trusted": trusted, "untrusted": certs.make_ca("hostile test rival CA"),
            "trust_file": str(out / "trusted.pem"), "dir": out}


def self_signed(pki):
    made = leaf(None)
    return Served([made.cert], made.key)


def untrusted_issuer(pki):
    made = leaf(pki["untrusted"])
    return Served([made.cert], made.key)


def other_host(pki):
    made = leaf(pki["trusted"], cn="elsewhere.example", dns=("elsewhere.example",), ips=())
    return Served([made.cert], made.key)


def expired(pki):
    made = leaf(pki["trusted"], expired=True)
    return Served([made.cert], made.key)


def no_key(pki):
    made = leaf(pki["trusted"])
    return Served([made.cert], made.key, resigned(made, pki["trusted"].key, lambda t: key_that_is_no_key(t, made.key)))


def pss_null(issuer_name):
    def build(pki):
        issuer = pki[issuer_name] if issuer_name else None
        made = leaf(issuer)
        signer = issuer.key if issuer else made.key
        return Served([made.cert], made.key, resigned(made, signer, pss_with_null_parameters))

    return build


def client_auth_only(pki):
    made = leaf(pki["trusted"], usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    return Served([made.cert], made.key)


def issuer_no_ca(pki):
    middle = leaf(pki["trusted"], cn="not an authority", dns=(), ips=())
    made = leaf(middle)
    return Served([made.cert, middle.cert], made.key)


def broken_signature(pki):
    made = leaf(pki["trusted"])
    der = made.cert.public_bytes(serialization.Encoding.DER)
    return Served([made.cert], made.key, der[:-1] + bytes([der[-1] ^ 0x01]))


def named_by_common_name_only(pki):
    # An address as its one alternative name: libcurl then looks at no
    # common name, though OpenSSL's own check would.
    made = leaf(pki["trusted"], dns=())
    return Served([made.cert], made.key)


class HostileServer:
    """A TLS 1.2 server (its certificates go in the clear) that answers
    each connection's handshake with `served`, and nothing after it."""

    def __init__(self, served, folder, on_hello=None):
        self._on_hello = on_hello  # called before each handshake is answered
        chain_file, key_file = folder / "chain.pem", folder / "key.pem"
        chain_file.write_bytes(b"".join(certs.cert_pem(c) for c in served.chain))
        key_file.write_bytes(certs.key_pem(served.key))
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self._ctx.load_cert_chain(chain_file, key_file)
        self._loaded = served.loaded_leaf()
        self._sent = served.sent_leaf or self._loaded
        self.swapped = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self._ctx.wrap_bio(incoming, outgoing, server_side=True)
        conn.settimeout(WAIT)
        try:
            while True:
                try:
                    tls.do_handshake()
                    done = True
                except ssl.SSLWantReadError:
                    done = False
                out = outgoing.read()
                if out and self._on_hello:
                    self._on_hello()
                if self._loaded in out and self._sent != self._loaded:
                    out = out.replace(self._loaded, self._sent)
                    self.swapped += 1
                conn.sendall(out)
                if done:
                    return
                data = conn.recv(65536)
                if not data:
                    return
                incoming.write(data)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        self._listener.close()


CASES = [
    pytest.param(self_signed, "self-signed certificate", id="self-signed"),
    pytest.param(untrusted_issuer, "unable to get local issuer certificate", id="untrusted issuer"),
    pytest.param(other_host, "no alternative certificate subject name matches target host name 'localhost'",
                 id="a host it does not name"),
    pytest.param(expired, "certificate has expired", id="expired"),
    pytest.param(no_key, KEY_REFUSED, id="a key that is no key"),
    pytest.param(pss_null("trusted"), KEY_REFUSED, id="PSS key with NULL parameters, trusted"),
    pytest.param(pss_null("untrusted"), KEY_REFUSED, id="PSS key with NULL parameters, untrusted"),
    pytest.param(pss_null(None), KEY_REFUSED, id="PSS key with NULL parameters, self-signed"),
    pytest.param(client_auth_only, "unsuitable certificate purpose", id="for client authentication only"),
    pytest.param(issuer_no_ca, "invalid CA certificate", id="an issuer that is no CA"),
    pytest.param(broken_signature, "certificate signature failure", id="a broken signature"),
]


@pytest.fixture
def hostile(request, pki, tmp_path):
    servers = []

    def serve(build, on_hello=None):
        served = build(pki)
        s = HostileServer(served, tmp_path, on_hello)
        servers.append((s, served.sent_leaf is not None))
        return s

    yield serve
    for s, swapping in servers:
        s.close()
        # Each certificate that OpenSSL would not load went out in its place.
        assert not swapping or s.swapped > 0


@pytest.mark.parametrize("build,verify_error", CASES)
def test_the_trading_connection_fails_with_the_certificates_error(hostile, pki, monkeypatch, build, verify_error):
    server = hostile(build)
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    with pytest.raises(ValueError) as failure:
        CoreSDK(f"wss://localhost:{server.port}/TASP/XCPXWS")
    assert str(failure.value) == VERIFY_FAILED


@pytest.fixture
def logged_in(server, sdk, cert):
    return login_holding_a_token(server, sdk, cert, PTID, PASSWORD, TOKEN)


@pytest.mark.parametrize("build,verify_error", CASES + [
    pytest.param(named_by_common_name_only, "no alternative certificate subject name matches target host name",
                 id="a host named only by its common name"),
])
def test_the_market_data_exchange_fails_with_the_certificates_error(hostile, pki, logged_in, monkeypatch, build,
                                                                     verify_error):
    server = hostile(build)
    monkeypatch.setenv("ORVIK_MARKET_DATA_URL", f"https://localhost:{server.port}")
    monkeypatch.setenv("SSL_CERT_FILE", pki["trust_file"])
    with pytest.raises(ValueError) as failure:
        logged_in.exchange_realtime_token()
    message = str(failure.value)
    assert message.startswith(REALTIME) and verify_error in message, message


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

    bad = hostile(no_key, on_hello=hello)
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
