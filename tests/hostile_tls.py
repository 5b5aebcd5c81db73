"""Hostile TLS servers for the tests: each answers a connection's handshake
with a certificate chain a client must refuse (or, for the host rule's
cases and a sound leaf, one it may take). A client that takes it gets what
a sound server would send, a WebSocket opened or a market-data key, so that
a certificate taken shows as a call that succeeds.

A chain OpenSSL would not load (a key that is no key, a key's parameters it
refuses) is served by loading a sound one of the same length and putting
the hostile leaf in its place in the handshake's bytes: TLS 1.2 sends
certificates in the clear.

`python -m hostile_tls CASE...` serves each named case on a port of its
own (on ::1 for a CASE named NAME@ipv6), prints {"trust_file": ...,
"ports": {CASE: port}} as one line (a null port where IPv6 is not there),
and serves until its standard input closes."""

import base64
import dataclasses
import hashlib
import datetime
import ipaddress
import json
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

from trading_server import certs

WAIT = 15  # seconds: only ever waited out when something is broken
REQUEST_WAIT = 2  # seconds
RSA_ENCRYPTION = bytes.fromhex("06092a864886f70d0101010500")
RSASSA_PSS_WITH_NULL = bytes.fromhex("06092a864886f70d01010a0500")
RSASSA_PSS = bytes.fromhex("06092a864886f70d01010a")
SHA256 = bytes.fromhex("0609608648016503040201")
SHA512 = bytes.fromhex("0609608648016503040203")
FFDHE2048 = "ffdhe2048"
# A server's key share in ffdhe2048, up to its 256 bytes.
FFDHE2048_SHARE = bytes.fromhex("0033010401000100")
# An OpenSSL error as libcurl writes one into its text, a failed allocation.
ERROR_TEXT = "error:0A0C0100:SSL routines::malloc failure"
# A name no terminal should be handed raw.
CONTROL_BYTES_NAME = "evil\x01\x1b[31mX\u00fc.example"


@dataclasses.dataclass
class Served:
    """What the server loads (a chain, and its key or the key's PEM), and the
    leaf it sends in place of the loaded one where OpenSSL would load no
    such certificate: the same length, put in its place in the handshake's
    bytes."""

    chain: list
    key: object
    sent_leaf: bytes | None = None
    # Where given: served over TLS 1.3 with this group alone, each flight the
    # server sends passed through `rewrite` first.
    group: str | None = None
    rewrite: object = None

    def loaded_leaf(self):
        return self.chain[0].public_bytes(serialization.Encoding.DER)

    def key_pem(self):
        return self.key if isinstance(self.key, bytes) else certs.key_pem(self.key)


ANSWERED_KEY = "a key from a server that should have been refused"
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455's
REDIRECT = b"/redirect/"


def _signed(name, issuer, extensions, expired=False):
    """A new key and its certificate for `name`, issued by `issuer` (or by
    itself), valid now (or expired), with `extensions` (extension, critical)."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before, not_after = (now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)) if expired else (
        now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer.cert.subject if issuer else name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
    )
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    return certs.Authority(key, builder.sign(issuer.key if issuer else key, hashes.SHA256()))


def _named(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def authority(cn, issuer=None, subject=None):
    """A CA with no limit on the chain below it; `subject` in place of `cn`."""
    return _signed(subject if subject is not None else _named(cn), issuer, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (x509.KeyUsage(True, False, False, False, False, True, True, False, False), True)])


def leaf(issuer, *, cn="localhost", dns=("localhost",), ips=("127.0.0.1",), usage=None, expired=False,
         subject=None, others=()):
    extensions = [(x509.BasicConstraints(ca=False, path_length=None), True),
                  (x509.ExtendedKeyUsage([usage or ExtendedKeyUsageOID.SERVER_AUTH]), False)]
    names = [x509.DNSName(n) for n in dns] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips] + list(others)
    if names:
        extensions.append((x509.SubjectAlternativeName(names), False))
    return _signed(subject if subject is not None else _named(cn), issuer, extensions, expired)


def resigned(der, tbs, signature, signer_key, change):
    """A certificate's bytes `der` with `change` made to its signed part
    `tbs`, which keeps its length, signed again by `signer_key`."""
    changed = change(tbs)
    assert len(changed) == len(tbs) and changed != tbs
    new_signature = signer_key.sign(changed, padding.PKCS1v15(), hashes.SHA256())
    return der.replace(tbs, changed).replace(signature, new_signature)


def resigned_cert(made, signer_key, change):
    der = made.cert.public_bytes(serialization.Encoding.DER)
    return resigned(der, made.cert.tbs_certificate_bytes, made.cert.signature, signer_key, change)


def key_that_is_no_key(tbs, key):
    bits = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    assert tbs.count(bits) == 1
    return tbs.replace(bits, b"\x31" + bits[1:])  # a SET where the key's SEQUENCE was


def pss_with_null_parameters(tbs):
    assert tbs.count(RSA_ENCRYPTION) == 1
    return tbs.replace(RSA_ENCRYPTION, RSASSA_PSS_WITH_NULL)


# The cases, each a function of the test PKI giving what is served.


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
    return Served([made.cert], made.key,
                  resigned_cert(made, pki["trusted"].key, lambda t: key_that_is_no_key(t, made.key)))


def pss_null(issuer_name):
    def build(pki):
        issuer = pki[issuer_name] if issuer_name else None
        made = leaf(issuer)
        signer = issuer.key if issuer else made.key
        return Served([made.cert], made.key, resigned_cert(made, signer, pss_with_null_parameters))

    build.__name__ = f"pss_null_{issuer_name}"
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


def common_name_names_host(pki):
    """A trusted leaf whose common name names the host and whose one
    alternative name does not: a client that takes alternative names it
    could not read for none would check the common name instead."""
    made = leaf(pki["trusted"], dns=("elsewhere.example",), ips=())
    return Served([made.cert], made.key)


def common_name_names_address(pki):
    """The same for the address 127.0.0.1."""
    made = leaf(pki["trusted"], cn="127.0.0.1", dns=(), ips=("10.9.9.9",))
    return Served([made.cert], made.key)


def named_by_common_name_only(pki):
    # An address as its one alternative name: libcurl then looks at no
    # common name, though OpenSSL's own check would.
    made = leaf(pki["trusted"], dns=())
    return Served([made.cert], made.key)


def common_name_beside_another_address(pki):
    """The same, the address another host's."""
    made = leaf(pki["trusted"], dns=(), ips=("10.9.9.9",))
    return Served([made.cert], made.key)


def partial_wildcard(pki):
    """A name that only a partial wildcard among the alternative names
    names: libcurl takes no partial wildcard, OpenSSL's own check does."""
    made = leaf(pki["trusted"], cn="lx.b.test", dns=("l*.b.test",), ips=())
    return Served([made.cert], made.key)


# Leaves that a client takes or refuses by its rule for names, each on its
# own, with memory to spare.


def sound(pki):
    """A trusted leaf that names the host, by name and by address: a client
    takes it."""
    made = leaf(pki["trusted"], ips=("127.0.0.1", "::1"))
    return Served([made.cert], made.key)


def whole_label_wildcard(pki):
    made = leaf(pki["trusted"], cn="lx.b.test", dns=("*.b.test",), ips=())
    return Served([made.cert], made.key)


def common_name_alone(pki):
    made = leaf(pki["trusted"], dns=(), ips=())
    return Served([made.cert], made.key)


def common_name_beside_a_mail_address(pki):
    made = leaf(pki["trusted"], dns=(), ips=(), others=(x509.RFC822Name("a@localhost"),))
    return Served([made.cert], made.key)


def address_as_common_name_alone(pki):
    made = leaf(pki["trusted"], cn="127.0.0.1", dns=(), ips=())
    return Served([made.cert], made.key)


def address_as_common_name_beside_a_mail_address(pki):
    made = leaf(pki["trusted"], cn="127.0.0.1", dns=(), ips=(), others=(x509.RFC822Name("a@localhost"),))
    return Served([made.cert], made.key)


def name_with_a_trailing_dot(pki):
    made = leaf(pki["trusted"], dns=("localhost.",), ips=())
    return Served([made.cert], made.key)


def address_spellings_as_names(pki):
    """Names that libcurl and the system's lookup read as the address
    127.0.0.1, and a wildcard over them: none of them names that address."""
    made = leaf(pki["trusted"], cn="127.1", dns=("127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "*.0.0.1"), ips=())
    return Served([made.cert], made.key)


def address_spelling_as_common_name(pki):
    made = leaf(pki["trusted"], cn="127.1", dns=(), ips=())
    return Served([made.cert], made.key)


def leading_address_name(pki):
    """A name that begins with an address and goes on: named whole, never
    by the address it begins with."""
    made = leaf(pki["trusted"], cn="127.0.0.1.evil.test", dns=("127.0.0.1.evil.test",), ips=())
    return Served([made.cert], made.key)


def loopback_subname(pki):
    """A name under localhost alone, which both clients answer as loopback."""
    made = leaf(pki["trusted"], cn="a.localhost", dns=("a.localhost",), ips=())
    return Served([made.cert], made.key)


def a_label_name(pki):
    """An internationalised name in its A-label form (bücher.test)."""
    made = leaf(pki["trusted"], cn="xn--bcher-kva.test", dns=("xn--bcher-kva.test",), ips=())
    return Served([made.cert], made.key)


def utf8_name(pki):
    """The same name in raw UTF-8, which no A-label check takes: written by
    hand, as the library would not write it."""
    name = "bücher.test".encode()
    general = b"\x82" + bytes([len(name)]) + name
    alt_names = x509.UnrecognizedExtension(ExtensionOID.SUBJECT_ALTERNATIVE_NAME,
                                           b"\x30" + bytes([len(general)]) + general)
    made = _signed(_named("xn--bcher-kva.test"), pki["trusted"], [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False), (alt_names, False)])
    return Served([made.cert], made.key)


def error_text_names(pki):
    """A trusted leaf, of an issuer so named too, whose names that a client
    may quote read as an OpenSSL error that tells of memory: no name or
    address among its alternative names, so that libcurl quotes its common
    name."""
    subject = x509.Name([x509.NameAttribute(oid, ERROR_TEXT) for oid in (
        NameOID.ORGANIZATION_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME, NameOID.COMMON_NAME)])
    issuer = authority(None, pki["trusted"], subject=x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, ERROR_TEXT), x509.NameAttribute(NameOID.COMMON_NAME, ERROR_TEXT)]))
    made = leaf(issuer, subject=subject, dns=(), ips=(),
                others=(x509.UniformResourceIdentifier(ERROR_TEXT), x509.RFC822Name(f"{ERROR_TEXT}@localhost")))
    return Served([made.cert, issuer.cert], made.key)


def control_bytes_common_name(pki):
    """A trusted leaf with no alternative names, so that libcurl quotes its
    common name: a control byte, a terminal's escape sequence and UTF-8."""
    made = leaf(pki["trusted"], cn=CONTROL_BYTES_NAME, dns=(), ips=())
    return Served([made.cert], made.key)


def empty_subject_issuer(pki):
    """A trusted chain whose intermediate authority has an empty subject."""
    middle = authority(None, pki["trusted"], subject=x509.Name([]))
    made = leaf(middle)
    return Served([made.cert, middle.cert], made.key)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def pss_restricted(pki):
    """A trusted leaf whose RSA-PSS key is restricted to SHA-512 with a salt
    of 64, while the server signs with SHA-256: it loads the same key
    restricted to SHA-256 with a salt of 32, whose certificate is as long."""
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        (folder / "ca.pem").write_bytes(certs.cert_pem(pki["trusted"].cert))
        (folder / "ca.key").write_bytes(certs.key_pem(pki["trusted"].key))
        _openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
                 "-pkeyopt", "rsa_pss_keygen_md:sha256", "-pkeyopt", "rsa_pss_keygen_mgf1_md:sha256",
                 "-pkeyopt", "rsa_pss_keygen_saltlen:32", "-out", "leaf.key", cwd=folder)
        _openssl("req", "-new", "-key", "leaf.key", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-addext", "extendedKeyUsage=serverAuth", "-out", "leaf.csr", cwd=folder)
        _openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-days", "30",
                 "-copy_extensions", "copy", "-sha256", "-out", "leaf.pem", cwd=folder)
        loaded = x509.load_pem_x509_certificate((folder / "leaf.pem").read_bytes())
        key = (folder / "leaf.key").read_bytes()

    def to_sha512(tbs):
        at = tbs.index(RSASSA_PSS) - 2  # the key's algorithm and its parameters, a SEQUENCE
        assert tbs[at] == 0x30 and tbs[at + 1] < 0x80
        end = at + 2 + tbs[at + 1]
        params = tbs[at:end]
        assert params.count(SHA256) == 2 and params.count(b"\x02\x01\x20") == 1
        params = params.replace(SHA256, SHA512).replace(b"\x02\x01\x20", b"\x02\x01\x40")
        return tbs[:at] + params + tbs[end:]

    der = loaded.public_bytes(serialization.Encoding.DER)
    return Served([loaded], key, resigned(der, loaded.tbs_certificate_bytes, loaded.signature,
                                          pki["trusted"].key, to_sha512))


def key_share_off_its_group(pki):
    """A trusted chain over TLS 1.3 with a finite-field group alone, whose
    key share the server sends as a number outside the group's prime-order
    subgroup (-4, a non-residue modulo a safe prime): the client's check of
    it, as it derives the secret, fails, which OpenSSL queues as an internal
    error."""
    with tempfile.TemporaryDirectory() as d:
        _openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", f"group:{FFDHE2048}", "-out", "p.pem",
                 cwd=d)
        p = serialization.load_pem_parameters((Path(d) / "p.pem").read_bytes()).parameter_numbers().p
    made = leaf(pki["trusted"])

    def off_the_group(out):
        at = out.find(FFDHE2048_SHARE) + len(FFDHE2048_SHARE)
        return out if at < len(FFDHE2048_SHARE) else out[:at] + (p - 4).to_bytes(256, "big") + out[at + 256:]

    return Served([made.cert], made.key, group=FFDHE2048, rewrite=off_the_group)


def bit_string_common_name(pki):
    """A leaf under an authority with name constraints, whose second common
    name is a BIT STRING: OpenSSL's check of it fails as for memory, and the
    verification ends with no verdict told to its callback."""
    middle = _signed(_named("hostile constrained CA"), pki["trusted"], [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (x509.KeyUsage(True, False, False, False, False, True, True, False, False), True),
        (x509.NameConstraints(permitted_subtrees=[x509.DNSName("localhost")], excluded_subtrees=None), True)])
    second = "\x00bits"  # a BIT STRING's bytes, sent as a UTF8String until its tag is changed
    made = leaf(middle, dns=(), subject=x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost"),
                                                  x509.NameAttribute(NameOID.COMMON_NAME, second)]))
    utf8 = b"\x0c" + bytes([len(second)]) + second.encode()

    def to_bit_string(tbs):
        assert tbs.count(utf8) == 1
        return tbs.replace(utf8, b"\x03" + utf8[1:])

    return Served([made.cert, middle.cert], made.key, resigned_cert(made, middle.key, to_bit_string))


CASES = {f.__name__: f for f in (
    self_signed, untrusted_issuer, other_host, expired, no_key, pss_null("trusted"), pss_null("untrusted"),
    pss_null(None), client_auth_only, issuer_no_ca, broken_signature, named_by_common_name_only, error_text_names,
    empty_subject_issuer, pss_restricted, common_name_names_host, common_name_names_address,
    key_share_off_its_group, bit_string_common_name, common_name_beside_another_address, partial_wildcard, sound,
    whole_label_wildcard, common_name_alone, common_name_beside_a_mail_address, address_as_common_name_alone,
    address_as_common_name_beside_a_mail_address, name_with_a_trailing_dot, address_spellings_as_names,
    address_spelling_as_common_name, leading_address_name, a_label_name, utf8_name, loopback_subname,
    control_bytes_common_name)}
# A case named with this after it is served on the IPv6 loopback address.
ON_IPV6 = "@ipv6"


def make_pki(folder):
    """The authorities: one trusted (its file written into `folder`), one
    not."""
    trusted = authority("hostile test CA")
    folder = Path(folder)
    (folder / "trusted.pem").write_bytes(certs.cert_pem(trusted.cert))
    return {"trusted": trusted, "untrusted": authority("hostile test rival CA"),
            "trust_file": str(folder / "trusted.pem"), "dir": folder}


class HostileServer:
    """A TLS 1.2 server (its certificates go in the clear) that answers
    each connection's handshake with `served`, and a request that follows
    a handshake the client took as a sound server would."""

    def __init__(self, served, folder, on_hello=None, address="127.0.0.1"):
        self._on_hello = on_hello  # called before each handshake is answered
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        chain_file, key_file = folder / "chain.pem", folder / "key.pem"
        chain_file.write_bytes(b"".join(certs.cert_pem(c) for c in served.chain))
        key_file.write_bytes(served.key_pem())
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self._ctx.load_cert_chain(chain_file, key_file)
        if served.group:
            self._ctx.maximum_version = ssl.TLSVersion.TLSv1_3
            self._ctx.set_ecdh_curve(served.group)
        self._rewrite = served.rewrite
        self._loaded = served.loaded_leaf()
        self._sent = served.sent_leaf or self._loaded
        self.swapped = 0
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._listener = socket.create_server((address, 0), family=family)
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
                if out and self._rewrite:
                    out = self._rewrite(out)
                conn.sendall(out)
                if done:
                    self._answer(conn, tls, incoming, outgoing)
                    return
                data = conn.recv(65536)
                if not data:
                    return
                incoming.write(data)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    @staticmethod
    def _answer(conn, tls, incoming, outgoing):
        """The client took the certificate: its request is answered, a
        WebSocket upgrade with 101 (then kept open until the client goes),
        a POST with a market-data key, a request for /redirect/... with the
        redirect it asks for."""
        def read(wanted):
            got = b""
            while not wanted(got):
                try:
                    chunk = tls.read(65536)
                    if not chunk:  # the client's close_notify
                        return None
                    got += chunk
                    continue
                except ssl.SSLWantReadError:
                    pass
                data = conn.recv(65536)
                if not data:
                    return None
                incoming.write(data)
            return got

        def send(data):
            tls.write(data)
            conn.sendall(outgoing.read())

        # A client that took the certificate sends its request at once; one
        # that refused it after the handshake (libcurl checks the host then)
        # may send nothing and wait, which must not cost it the whole wait.
        conn.settimeout(REQUEST_WAIT)
        try:
            request = read(lambda got: b"\r\n\r\n" in got)
        except TimeoutError:
            return
        conn.settimeout(WAIT)
        if request is None:
            return
        head, _, body = request.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n")[0].split(b" ")
        target = request_line[1] if len(request_line) == 3 else b""
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get(b"content-length", b"0"))
        if target.startswith(REDIRECT):
            # /redirect/STATUS/HEADER/LOCATION, the Location's bytes in
            # hexadecimal: answered with that status and that header (and
            # the key, for a status of 2xx).
            status, header, location = target[len(REDIRECT):].split(b"/")
            if read(lambda got: len(body) + len(got) >= length) is None:
                return
            answer = json.dumps({"apiKey": ANSWERED_KEY}).encode() if status.startswith(b"2") else b""
            send(b"HTTP/1.1 " + status + b" Moved\r\n" + header + b": " + bytes.fromhex(location.decode()) +
                 b"\r\nContent-Length: " + str(len(answer)).encode() + b"\r\nConnection: close\r\n\r\n" + answer)
            return
        if b"sec-websocket-key" in fields:
            accept = base64.b64encode(hashlib.sha1(fields[b"sec-websocket-key"] + WEBSOCKET_GUID.encode()).digest())
            send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            read(lambda got: False)
            return
        if read(lambda got: len(body) + len(got) >= length) is None:
            return
        answer = json.dumps({"apiKey": ANSWERED_KEY}).encode()
        send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
             b"Content-Length: " + str(len(answer)).encode() + b"\r\n\r\n" + answer)

    def close(self):
        self._listener.close()


def main(names):
    with tempfile.TemporaryDirectory() as d:
        pki = make_pki(d)
        servers = {}
        for n, name in enumerate(names):
            case, v6, _ = name.partition(ON_IPV6)
            try:
                servers[name] = HostileServer(CASES[case](pki), Path(d) / str(n), address="::1" if v6 else "127.0.0.1")
            except OSError:
                if not v6:
                    raise
                servers[name] = None  # no IPv6 here
        print(json.dumps({"trust_file": pki["trust_file"],
                          "ports": {n: s.port if s else None for n, s in servers.items()}}), flush=True)
        sys.stdin.read()
        for s in servers.values():
            if s:
                s.close()


if __name__ == "__main__":
    main(sys.argv[1:])
