"""Throw-away PKI for the test trading server.

Two independent authorities are made on every start: the "good" test CA
that clients are told to trust, and a "rogue" CA that nobody trusts, so
tests can check that a certificate from another authority is refused.
Both server certificates name localhost and 127.0.0.1.

``make_user_cert`` makes the users' login certificates (PKCS#12 files);
``python -m trading_server.certs user --ptid ID --out DIR`` does the same
from the command line and prints the paths as JSON.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import ipaddress
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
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


def _pki_files(d: Path) -> PkiFiles:
    return PkiFiles(
        ca_file=str(d / "ca.pem"),
        server_cert_file=str(d / "server.pem"),
        server_key_file=str(d / "server.key"),
        rogue_ca_file=str(d / "rogue_ca.pem"),
        rogue_server_cert_file=str(d / "rogue_server.pem"),
        rogue_server_key_file=str(d / "rogue_server.key"),
    )


def write_pki(certdir: str | os.PathLike[str]) -> PkiFiles:
    """Make both authorities and their server certificates under ``certdir``."""
    d = Path(certdir).resolve()
    d.mkdir(parents=True, exist_ok=True)
    ca = make_ca(CA_NAME)
    server = make_server_cert(ca)
    rogue_ca = make_ca(ROGUE_CA_NAME)
    rogue_server = make_server_cert(rogue_ca)
    files = _pki_files(d)
    _write_atomic(Path(files.ca_file), cert_pem(ca.cert))
    _write_atomic(Path(files.server_cert_file), cert_pem(server.cert))
    _write_atomic(Path(files.server_key_file), key_pem(server.key), 0o600)
    _write_atomic(Path(files.rogue_ca_file), cert_pem(rogue_ca.cert))
    _write_atomic(Path(files.rogue_server_cert_file), cert_pem(rogue_server.cert))
    _write_atomic(Path(files.rogue_server_key_file), key_pem(rogue_server.key), 0o600)
    return files


@contextlib.contextmanager
def temporary_pki(certdir: str | os.PathLike[str]) -> Iterator[PkiFiles]:
    """``write_pki`` for the length of the block.

    On leaving it the files go, private keys and all, and so do the folders
    made for them; a folder that was there before, or that someone else has
    put files into, stays.
    """
    d = Path(certdir).resolve()
    made = [p for p in (d, *d.parents) if not p.exists()]  # deepest first
    try:
        yield write_pki(d)
    finally:
        for path in dataclasses.astuple(_pki_files(d)):
            Path(path).unlink(missing_ok=True)
        for folder in made:
            try:
                folder.rmdir()
            except OSError:
                break


# ------------------------------------------------------------ user certificates

USER_ORG = "orvik test"
USER_COUNTRY = "TW"
DEFAULT_USER_SERIAL = 42
DEFAULT_P12_PASSWORD = "orvik-p12"
USER_VALID_DAYS = 365


@dataclasses.dataclass(frozen=True)
class UserCertFiles:
    """A user's login certificate as written by ``make_user_cert``."""

    ptid: str
    p12_file: str
    cert_file: str
    key_file: str
    password: str
    serial: int
    not_before: datetime.datetime
    not_after: datetime.datetime
    legacy: bool

    def cert_pem_text(self) -> str:
        return Path(self.cert_file).read_text()

    def to_json(self) -> dict[str, object]:
        return {
            "ptid": self.ptid,
            "p12": self.p12_file,
            "cert_pem": self.cert_file,
            "key_pem": self.key_file,
            "password": self.password,
            # Text, so a C++ reader never meets a serial beyond 64 bits as a number.
            "serial": str(self.serial),
            "not_before": self.not_before.isoformat(),
            "not_after": self.not_after.isoformat(),
            "legacy": self.legacy,
        }


def user_subject(ptid: str) -> x509.Name:
    return x509.Name(
        [
            x509.NameAttribute(NameOID.COUNTRY_NAME, USER_COUNTRY),
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, USER_ORG),
            x509.NameAttribute(NameOID.COMMON_NAME, ptid),
        ]
    )


def user_validity(expired: bool = False) -> tuple[datetime.datetime, datetime.datetime]:
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if expired:
        return now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    return now - datetime.timedelta(days=1), now + datetime.timedelta(days=USER_VALID_DAYS)


def make_user_authority(
    ptid: str,
    serial: int = DEFAULT_USER_SERIAL,
    not_before: datetime.datetime | None = None,
    not_after: datetime.datetime | None = None,
) -> Authority:
    """A self-signed RSA-2048 certificate for ``ptid`` (key + cert, nothing written).

    The login service checks the signature and the serial, not the chain, so
    no issuing authority is needed.
    """
    if serial <= 0:
        raise ValueError("serial must be positive")
    default_before, default_after = user_validity()
    not_before = default_before if not_before is None else not_before
    not_after = default_after if not_after is None else not_after
    key = _new_key()
    name = user_subject(ptid)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(serial)
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=True,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=False,
                crl_sign=False,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .sign(key, hashes.SHA256())
    )
    return Authority(key, cert)


def _pkcs12_3des(user: Authority, ptid: str, password: str) -> bytes:
    encryption = (
        serialization.PrivateFormat.PKCS12.encryption_builder()
        .kdf_rounds(2048)
        .key_cert_algorithm(pkcs12.PBES.PBESv1SHA1And3KeyTripleDESCBC)
        .hmac_hash(hashes.SHA1())
        .build(password.encode())
    )
    return pkcs12.serialize_key_and_certificates(ptid.encode(), user.key, user.cert, None, encryption)


def _pkcs12_legacy(cert_file: Path, key_file: Path, ptid: str, password: str) -> bytes:
    # cryptography offers no RC2-40, so the openssl tool writes this one. The
    # password goes through the environment, not the (visible) command line.
    env = dict(os.environ, ORVIK_P12_PASSWORD=password)
    result = subprocess.run(
        [
            "openssl", "pkcs12", "-export", "-legacy",
            "-certpbe", "PBE-SHA1-RC2-40", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1",
            "-in", str(cert_file), "-inkey", str(key_file), "-name", ptid,
            "-passout", "env:ORVIK_P12_PASSWORD",
        ],
        env=env,
        capture_output=True,
        check=False,
    )
    if result.returncode != 0 or not result.stdout:
        raise RuntimeError(f"openssl pkcs12 failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def make_user_cert(
    ptid: str,
    out_dir: str | os.PathLike[str],
    *,
    serial: int = DEFAULT_USER_SERIAL,
    password: str = DEFAULT_P12_PASSWORD,
    expired: bool = False,
    not_before: datetime.datetime | None = None,
    not_after: datetime.datetime | None = None,
    legacy: bool = False,
    name: str | None = None,
) -> UserCertFiles:
    """Write ``<name>.p12``, ``<name>.pem`` and ``<name>.key`` for ``ptid`` under ``out_dir``.

    The PKCS#12 file is protected by ``password``: key and certificate with
    PBE-SHA1-3DES, or with ``legacy`` the certificate with PBE-SHA1-RC2-40
    (the key stays 3DES), MAC SHA-1 either way. ``expired`` picks a validity
    that ended a day ago; ``not_before``/``not_after`` override the defaults.
    ``name`` defaults to the ptid plus "-expired"/"-legacy" where they apply.
    """
    default_before, default_after = user_validity(expired)
    not_before = default_before if not_before is None else not_before
    not_after = default_after if not_after is None else not_after
    user = make_user_authority(ptid, serial, not_before, not_after)
    if name is None:
        name = ptid + ("-expired" if expired else "") + ("-legacy" if legacy else "")
    d = Path(out_dir).resolve()
    d.mkdir(parents=True, exist_ok=True)
    cert_file, key_file, p12_file = d / f"{name}.pem", d / f"{name}.key", d / f"{name}.p12"
    _write_atomic(cert_file, cert_pem(user.cert))
    _write_atomic(
        key_file,
        user.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
        0o600,
    )
    if legacy:
        p12 = _pkcs12_legacy(cert_file, key_file, ptid, password)
    else:
        p12 = _pkcs12_3des(user, ptid, password)
    _write_atomic(p12_file, p12, 0o600)
    return UserCertFiles(
        ptid=ptid,
        p12_file=str(p12_file),
        cert_file=str(cert_file),
        key_file=str(key_file),
        password=password,
        serial=serial,
        not_before=user.cert.not_valid_before_utc,
        not_after=user.cert.not_valid_after_utc,
        legacy=legacy,
    )


def _cli(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m trading_server.certs",
        description="Make test certificates for the orvik test trading server.",
    )
    sub = parser.add_subparsers(dest="what", required=True)
    user = sub.add_parser("user", help="a user's login certificate as PKCS#12 + PEM files; prints their paths as JSON")
    user.add_argument("--ptid", required=True, help="personal id, the certificate's CN")
    user.add_argument("--out", required=True, help="directory to write into (created if missing)")
    user.add_argument("--serial", type=int, default=DEFAULT_USER_SERIAL, help=f"serial number (default {DEFAULT_USER_SERIAL})")
    user.add_argument("--password", default=DEFAULT_P12_PASSWORD, help=f"PKCS#12 password (default {DEFAULT_P12_PASSWORD!r})")
    user.add_argument("--expired", action="store_true", help="validity ended a day ago")
    user.add_argument("--legacy", action="store_true", help="certificate bag with PBE-SHA1-RC2-40 instead of 3DES")
    user.add_argument("--name", help="file base name (default: the ptid, plus -expired/-legacy)")
    args = parser.parse_args(argv)
    try:
        files = make_user_cert(
            args.ptid,
            args.out,
            serial=args.serial,
            password=args.password,
            expired=args.expired,
            legacy=args.legacy,
            name=args.name,
        )
    except (ValueError, RuntimeError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(json.dumps(files.to_json()))
    return 0


if __name__ == "__main__":
    sys.exit(_cli())
