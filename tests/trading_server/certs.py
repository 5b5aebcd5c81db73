"""Throw-away PKI for the test trading server.

Two independent authorities are made on every start: the "good" test CA
that clients are told to trust, and a "rogue" CA that nobody trusts, so
tests can check that a certificate from another authority is refused.
Both server certificates name localhost and 127.0.0.1.
"""

from __future__ import annotations

import dataclasses
import datetime
import ipaddress
import os
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_NAME = "orvik test CA"
ROGUE_CA_NAME = "orvik rogue CA"
SERVER_DNS_NAMES = ("localhost",)
SERVER_IPS = ("127.0.0.1",)
VALID_DAYS = 30


@dataclasses.dataclass(frozen=True)
class Authority:
    key: rsa.RSAPrivateKey
    cert: x509.Certificate


@dataclasses.dataclass(frozen=True)
class PkiFiles:
    """Absolute paths of everything written into the cert directory."""

    ca_file: str
    server_cert_file: str
    server_key_file: str
    rogue_ca_file: str
    rogue_server_cert_file: str
    rogue_server_key_file: str


def _new_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _validity() -> tuple[datetime.datetime, datetime.datetime]:
    # Start a day back so a client with a slightly skewed clock still accepts it.
    now = datetime.datetime.now(datetime.timezone.utc)
    return now - datetime.timedelta(days=1), now + datetime.timedelta(days=VALID_DAYS)


def make_ca(common_name: str) -> Authority:
    key = _new_key()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    not_before, not_after = _validity()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return Authority(key, cert)


def make_server_cert(
    ca: Authority,
    common_name: str = "localhost",
    dns_names: tuple[str, ...] = SERVER_DNS_NAMES,
    ips: tuple[str, ...] = SERVER_IPS,
) -> Authority:
    """Issue a TLS server certificate from ``ca`` (returned as key + cert)."""
    key = _new_key()
    not_before, not_after = _validity()
    sans: list[x509.GeneralName] = [x509.DNSName(n) for n in dns_names]
    sans += [x509.IPAddress(ipaddress.ip_address(ip)) for ip in ips]
    ca_ski = ca.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
        .issuer_name(ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=True,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=False,
                crl_sign=False,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski), critical=False
        )
        .sign(ca.key, hashes.SHA256())
    )
    return Authority(key, cert)


def cert_pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key: rsa.RSAPrivateKey) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def _write_atomic(path: Path, data: bytes, mode: int = 0o644) -> None:
    # A reader never sees a half-written PEM, even while the file is replaced.
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_pki(certdir: str | os.PathLike[str]) -> PkiFiles:
    """Make both authorities and their server certificates under ``certdir``."""
    d = Path(certdir).resolve()
    d.mkdir(parents=True, exist_ok=True)
    ca = make_ca(CA_NAME)
    server = make_server_cert(ca)
    rogue_ca = make_ca(ROGUE_CA_NAME)
    rogue_server = make_server_cert(rogue_ca)
    files = PkiFiles(
        ca_file=str(d / "ca.pem"),
        server_cert_file=str(d / "server.pem"),
        server_key_file=str(d / "server.key"),
        rogue_ca_file=str(d / "rogue_ca.pem"),
        rogue_server_cert_file=str(d / "rogue_server.pem"),
        rogue_server_key_file=str(d / "rogue_server.key"),
    )
    _write_atomic(Path(files.ca_file), cert_pem(ca.cert))
    _write_atomic(Path(files.server_cert_file), cert_pem(server.cert))
    _write_atomic(Path(files.server_key_file), key_pem(server.key), 0o600)
    _write_atomic(Path(files.rogue_ca_file), cert_pem(rogue_ca.cert))
    _write_atomic(Path(files.rogue_server_cert_file), cert_pem(rogue_server.cert))
    _write_atomic(Path(files.rogue_server_key_file), key_pem(rogue_server.key), 0o600)
    return files
