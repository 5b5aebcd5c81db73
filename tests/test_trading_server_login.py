"""The test trading server's built-in login handling, users and user certificates."""

from __future__ import annotations

import base64
import datetime
import json
import os
import ssl
import subprocess
import sys
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from websockets.sync.client import connect

from helpers import ok_status
from trading_server.certs import make_user_cert
from trading_server.control import TESTS_DIR, ControlError, ServerProcess
from trading_server.logins import (
    DEFAULT_ACCOUNT,
    DEFAULT_LMOR,
    REFUSE_CERT,
    REFUSE_NOT_LOGGED_IN,
    REFUSE_PASSWORD,
)

PTID = "A123456789"
PASSWORD = "correct-horse-7"
CLID = "Tazel_Py_API,1.0.3"
CERT_CLERK = "20310"
DMA_CLERK = "20311"
RECV_TIMEOUT = 5
FORMAT_ERROR = 9


# ------------------------------------------------------------------ helpers


def open_client(server):
    ctx = ssl.create_default_context(cafile=server.ca_file)
    # The sync client flakes with TLS 1.3 session tickets (see test_trading_server.py).
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return connect(server.wss_url(), ssl=ctx, proxy=None, open_timeout=5, close_timeout=2)


def call(ws, oprn, body, request_id="7"):
    """Send one request; return the reply body after checking the reply header."""
    ws.send(json.dumps({"_oprn": oprn, "_requestID": request_id}) + json.dumps(body))
    text = ws.recv(timeout=RECV_TIMEOUT)
    decoder = json.JSONDecoder()
    header, end = decoder.raw_decode(text)
    reply, end = decoder.raw_decode(text, end)
    assert end == len(text)
    assert header == {"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}
    return reply


def sign(key, text: str) -> str:
    return base64.b64encode(key.sign(text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA1())).decode()


def phase1(ptid=PTID, password=PASSWORD, **changes):
    body = {"_clid": CLID, "_json": 1, "auca": 0, "auin": password, "auno": 0, "clerk": CERT_CLERK,
            "domn": 0, "mode": 0, "ptid": ptid}
    return {**body, **changes}


def phase2(cert, ptid=PTID, key=None, plaintext=None, serial=None, **changes):
    plaintext = ptid if plaintext is None else plaintext
    body = {"_json": 1, "auca": 100, "auin": plaintext, "auno": 0,
            "ause": str(cert.serial) if serial is None else serial,
            "auth": sign(key or cert.key, plaintext), "clerk": CERT_CLERK, "domn": 0, "mode": 0, "ptid": ptid}
    return {**body, **changes}


def dma(ptid=PTID, password=PASSWORD, **changes):
    body = {"_clid": CLID, "_json": 1, "auin": password, "auno": 0, "clerk": DMA_CLERK, "ptid": ptid}
    return {**body, **changes}


def assert_ok_status(status):
    assert (status["code"], status["count"], status["cause"], status["erro"]) == (0, 1, "", "0")
    datetime.datetime.strptime(status["date"] + status["time"], "%Y%m%d%H%M%S")


def assert_refused(reply, code, cause=None):
    assert list(reply) == ["TAStatus"]
    status = reply["TAStatus"]
    assert status["code"] == code != 0
    assert status["cause"] if cause is None else status["cause"] == cause
    assert set(status) == {"date", "time", "code", "count", "cause", "erro"}


def my_conn(server):
    (conn,) = server.control.wait_connections(1)
    return conn["conn"]


class UserCert:
    """A user certificate's files plus its loaded key."""

    def __init__(self, files):
        self.files = files
        self.serial = files.serial
        self.pem = Path(files.cert_file).read_text()
        self.key = serialization.load_pem_private_key(Path(files.key_file).read_bytes(), None)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return UserCert(make_user_cert(PTID, tmp_path_factory.mktemp("user-cert")))


@pytest.fixture(scope="module")
def stranger_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


# ------------------------------------------------------------------- logins


class TestLogin:
    def test_certificate_login_in_two_phases(self, trading_server, cert):
        ctl = trading_server.control
        ctl.user(PTID, PASSWORD, cert_pem=cert.pem)
        expected_authn = {"ptid": PTID, "lmor": DEFAULT_LMOR, "ausq": 0}
        with open_client(trading_server) as ws:
            conn = my_conn(trading_server)
            for body, sessions in [
                (phase1(), []),  # the password alone logs nobody in
                (phase2(cert), [{"conn": conn, "ptid": PTID, "via": "cert"}]),
            ]:
                reply = call(ws, "AthMFAAUTHN", body)
                assert_ok_status(reply.pop("TAStatus"))
                assert reply == {"XPSAUTHN": expected_authn, "XPPPARTYS": {"XPPPARTYS": [DEFAULT_ACCOUNT]}}
                assert ctl.sessions() == sessions

    def test_dma_login(self, trading_server):
        ctl = trading_server.control
        ctl.user(PTID, PASSWORD)
        with open_client(trading_server) as ws:
            reply = call(ws, "AthPWDAUTHN", dma())
            assert_ok_status(reply["TAStatus"])
            entry = reply["XPPPARTYS"]["XPPPARTYS"][0]
            # What the client needs to keep the default account as a DMA account.
            assert (entry["domn"], entry["mode"], entry["chst_25"]) == (1, 0, 0)
            assert isinstance(entry["comp"], int)
            assert entry["chmm_21"] == reply["XPSAUTHN"]["lmor"].rsplit("//", 1)[1]
            assert ctl.sessions() == [{"conn": my_conn(trading_server), "ptid": PTID, "via": "dma"}]

    @pytest.mark.parametrize(
        "registered, oprn, make_body, code, cause",
        [
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(password="wrong"), *REFUSE_PASSWORD, id="wrong-password"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(password=PASSWORD.upper()), *REFUSE_PASSWORD, id="password-case"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(ptid="B987654321"), *REFUSE_PASSWORD, id="unknown-ptid"),
            pytest.param(None, "AthMFAAUTHN", lambda c, k: phase1(), *REFUSE_PASSWORD, id="nobody-registered"),
            pytest.param("plain", "AthPWDAUTHN", lambda c, k: dma(password="wrong"), *REFUSE_PASSWORD, id="dma-wrong-password"),
            pytest.param(None, "AthPWDAUTHN", lambda c, k: dma(), *REFUSE_PASSWORD, id="dma-nobody-registered"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, auth=sign(c.key, "B987654321")), *REFUSE_CERT, id="signature-of-other-text"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, key=k), *REFUSE_CERT, id="signature-by-other-key"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, auth="not base64!"), *REFUSE_CERT, id="signature-not-base64"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, serial="43"), *REFUSE_CERT, id="wrong-serial"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, serial="0x2a"), *REFUSE_CERT, id="serial-not-decimal"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, plaintext="other"), *REFUSE_CERT, id="signed-text-not-ptid"),
            pytest.param("plain", "AthMFAAUTHN", lambda c, k: phase2(c), *REFUSE_CERT, id="no-cert-registered"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase2(c, ptid="B987654321"), *REFUSE_PASSWORD, id="phase2-unknown-ptid"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(auca="0"), FORMAT_ERROR, None, id="number-as-text"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(auca=True), FORMAT_ERROR, None, id="bool-for-number"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(auca=5), FORMAT_ERROR, None, id="unknown-phase"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(_json="1"), FORMAT_ERROR, None, id="json-flag-as-text"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(clerk=20310), FORMAT_ERROR, None, id="clerk-as-number"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: phase1(_clid="1.0.3"), FORMAT_ERROR, None, id="client-id-without-prefix"),
            pytest.param("cert", "AthMFAAUTHN", lambda c, k: {k_: v for k_, v in phase2(c).items() if k_ != "ause"}, FORMAT_ERROR, None, id="phase2-without-serial"),
            pytest.param("plain", "AthPWDAUTHN", lambda c, k: {k_: v for k_, v in dma().items() if k_ != "auno"}, FORMAT_ERROR, None, id="dma-without-auno"),
            pytest.param("plain", "AthPWDAUTHN", lambda c, k: [dma()], FORMAT_ERROR, None, id="body-not-object"),
        ],
    )
    def test_refused(self, trading_server, cert, stranger_key, registered, oprn, make_body, code, cause):
        ctl = trading_server.control
        if registered is not None:
            ctl.user(PTID, PASSWORD, cert_pem=cert.pem if registered == "cert" else None)
        with open_client(trading_server) as ws:
            assert_refused(call(ws, oprn, make_body(cert, stranger_key)), code, cause)
            assert ctl.sessions() == []

    def test_login_state_belongs_to_its_connection(self, trading_server, cert):
        ctl = trading_server.control
        ctl.user(PTID, PASSWORD, cert_pem=cert.pem, token="tok-42")
        with open_client(trading_server) as a:
            a_id = my_conn(trading_server)
            with open_client(trading_server) as b:
                (b_id,) = {c["conn"] for c in ctl.wait_connections(2)} - {a_id}
                call(a, "AthMFAAUTHN", phase2(cert))
                assert_refused(call(b, "Ath3rdAUTHN", {"_json": 1, "auau": "YNHCN"}), *REFUSE_NOT_LOGGED_IN)
                # A refused attempt does not undo the earlier login.
                assert_refused(call(a, "AthPWDAUTHN", dma(password="wrong")), *REFUSE_PASSWORD)
                assert ctl.sessions() == [{"conn": a_id, "ptid": PTID, "via": "cert"}]
                assert ctl.sessions(conn=b_id) == []
            assert call(a, "Ath3rdAUTHN", {"_json": 1, "auau": "YNHCN"})["XPSAUTHN"] == {"auth": "tok-42"}
            ctl.close(a_id, wait=True, timeout=RECV_TIMEOUT)
            assert ctl.sessions() == []


class TestReplyContent:
    ACCOUNTS = [
        {"comp": 7000, "ptid": "1234567", "domn": 1, "mode": 0, "chmm_21": "10.1.2.3", "chst_25": 0, "name": "王小明"},
        {"comp": 7001, "ptid": "7654321", "domn": 2, "mode": 10000, "name": "not tradable"},
        {"comp": "odd", "note": "entries go out exactly as configured"},
    ]

    @pytest.mark.parametrize(
        "user_fields, authn, accounts",
        [
            pytest.param({}, {"lmor": DEFAULT_LMOR}, [DEFAULT_ACCOUNT], id="defaults"),
            pytest.param({"accounts": ACCOUNTS}, {"lmor": DEFAULT_LMOR}, ACCOUNTS, id="accounts"),
            pytest.param({"accounts": []}, {"lmor": DEFAULT_LMOR}, [], id="no-accounts"),
            pytest.param(
                {"auec": "密碼將於7日後到期", "auea": "請儘速變更"},
                {"auec": "密碼將於7日後到期", "auea": "請儘速變更", "lmor": DEFAULT_LMOR},
                [DEFAULT_ACCOUNT],
                id="notice",
            ),
            pytest.param({"auec": "first part only"}, {"auec": "first part only", "lmor": DEFAULT_LMOR}, [DEFAULT_ACCOUNT], id="notice-first-part"),
            pytest.param({"lmor": "a//b///10.1.2.3"}, {"lmor": "a//b///10.1.2.3"}, [DEFAULT_ACCOUNT], id="lmor"),
            pytest.param({"lmor": None}, {}, [DEFAULT_ACCOUNT], id="no-lmor"),
        ],
    )
    @pytest.mark.parametrize("oprn, body", [("AthMFAAUTHN", phase1()), ("AthPWDAUTHN", dma())], ids=["cert", "dma"])
    def test_user_fields_in_reply(self, trading_server, user_fields, authn, accounts, oprn, body):
        trading_server.control.user(PTID, PASSWORD, **user_fields)
        with open_client(trading_server) as ws:
            reply = call(ws, oprn, body)
        assert reply["XPSAUTHN"] == {"ptid": PTID, **authn, "ausq": 0}
        assert reply["XPPPARTYS"] == {"XPPPARTYS": accounts}

    def test_non_ascii_goes_out_escaped(self, trading_server):
        trading_server.control.user(PTID, PASSWORD, auec="變更密碼")
        with open_client(trading_server) as ws:
            ws.send(json.dumps({"_oprn": "AthPWDAUTHN", "_requestID": "1"}) + json.dumps(dma()))
            text = ws.recv(timeout=RECV_TIMEOUT)
        assert text.isascii() and "\\u8b8a\\u66f4\\u5bc6\\u78bc" in text


class TestRulesAndToken:
    SCRIPTED = {"TAStatus": ok_status(date="", time=""), "XPSAUTHN": {"ptid": "scripted"}}

    @pytest.mark.parametrize("oprn, body", [("AthMFAAUTHN", phase1()), ("AthPWDAUTHN", dma()),
                                            ("Ath3rdAUTHN", {"_json": 1, "auau": "YNHCN"})])
    def test_rule_for_the_oprn_wins_over_built_in(self, trading_server, oprn, body):
        ctl = trading_server.control
        ctl.rule(oprn, self.SCRIPTED, once=True)
        with open_client(trading_server) as ws:
            # Nobody is registered, yet the scripted reply says yes; then the rule is used up.
            assert call(ws, oprn, body) == self.SCRIPTED
            assert call(ws, oprn, body)["TAStatus"]["code"] != 0

    def test_wildcard_rule_leaves_logins_alone(self, trading_server):
        ctl = trading_server.control
        ctl.rule("*", {"wild": True})
        ctl.user(PTID, PASSWORD)
        with open_client(trading_server) as ws:
            assert call(ws, "Quote", {}) == {"wild": True}
            assert_ok_status(call(ws, "AthPWDAUTHN", dma())["TAStatus"])

    @pytest.mark.parametrize(
        "token, logins, expected",
        [
            pytest.param("tok-abc", [("AthPWDAUTHN", dma)], "tok-abc", id="after-dma-login"),
            pytest.param("tok-abc", [("AthMFAAUTHN", lambda: phase1())], None, id="after-phase1-only"),
            pytest.param("tok-abc", [], None, id="before-login"),
            pytest.param(None, [("AthPWDAUTHN", dma)], "default", id="default-token"),
        ],
    )
    def test_token(self, trading_server, token, logins, expected):
        trading_server.control.user(PTID, PASSWORD, token=token)
        with open_client(trading_server) as ws:
            for oprn, make in logins:
                assert call(ws, oprn, make())["TAStatus"]["code"] == 0
            reply = call(ws, "Ath3rdAUTHN", {"_json": 1, "auau": "YNHCN"})
        if expected is None:
            assert_refused(reply, *REFUSE_NOT_LOGGED_IN)
            return
        assert_ok_status(reply["TAStatus"])
        assert set(reply) == {"TAStatus", "XPSAUTHN"}
        auth = reply["XPSAUTHN"]["auth"]
        if expected == "default":
            assert isinstance(auth, str) and auth
        else:
            assert auth == expected


# ------------------------------------------------------------ control side


class TestUserCommands:
    def test_users_lists_everything_but_passwords(self, trading_server, cert):
        ctl = trading_server.control
        ctl.user(PTID, PASSWORD, cert_pem=cert.pem, auec="n", token="t")
        ctl.user("B987654321", "other-secret", lmor=None)
        users = ctl.users()
        assert [u["ptid"] for u in users] == ["A123456789", "B987654321"]
        assert users[0]["cert_serial"] == "42"
        assert users[0]["cert_subject"] == "CN=A123456789,O=orvik test,C=TW"
        assert (users[0]["auec"], users[0]["token"], users[1]["cert_serial"], users[1]["lmor"]) == ("n", "t", None, None)
        text = json.dumps(users)
        assert PASSWORD not in text and "other-secret" not in text

    def test_user_replaces_and_unuser_removes(self, trading_server):
        ctl = trading_server.control
        ctl.user(PTID, "old-password")
        ctl.user(PTID, PASSWORD)
        with open_client(trading_server) as ws:
            assert call(ws, "AthPWDAUTHN", dma(password="old-password"))["TAStatus"]["code"] != 0
            assert call(ws, "AthPWDAUTHN", dma())["TAStatus"]["code"] == 0
            ctl.unuser(PTID)
            assert ctl.users() == []
            assert_refused(call(ws, "AthPWDAUTHN", dma()), *REFUSE_PASSWORD)

    def test_reset_forgets_users_and_sessions(self, trading_server):
        ctl = trading_server.control
        ctl.user(PTID, PASSWORD)
        with open_client(trading_server) as ws:
            call(ws, "AthPWDAUTHN", dma())
            assert len(ctl.sessions()) == 1
            ctl.reset()
            assert (ctl.users(), ctl.sessions()) == ([], [])
            assert_refused(call(ws, "AthPWDAUTHN", dma()), *REFUSE_PASSWORD)

    @pytest.mark.parametrize(
        "fields, message",
        [
            ({"password": "p"}, "ptid"),
            ({"ptid": "", "password": "p"}, "ptid"),
            ({"ptid": 5, "password": "p"}, "ptid"),
            ({"ptid": PTID}, "password"),
            ({"ptid": PTID, "password": None}, "password"),
            ({"ptid": PTID, "password": "p", "cert_pem": "-----BEGIN CERTIFICATE-----\nxx\n"}, "cert_pem"),
            ({"ptid": PTID, "password": "p", "accounts": {"comp": 1}}, "accounts"),
            ({"ptid": PTID, "password": "p", "auec": 1}, "auec"),
            ({"ptid": PTID, "password": "p", "lmor": ["x"]}, "lmor"),
            ({"ptid": PTID, "password": "p", "pasword": "typo"}, "pasword"),
        ],
    )
    def test_bad_user_request_is_refused(self, trading_server, fields, message):
        ctl = trading_server.control
        with pytest.raises(ControlError, match=message):
            ctl.request("user", **fields)
        assert ctl.users() == []

    def test_cert_must_be_rsa(self, trading_server):
        from cryptography.hazmat.primitives.asymmetric import ec

        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, PTID)])
        now = datetime.datetime.now(datetime.timezone.utc)
        ec_cert = (
            x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(42).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256())
        )
        with pytest.raises(ControlError, match="RSA"):
            trading_server.control.user(PTID, PASSWORD, cert_pem=ec_cert.public_bytes(serialization.Encoding.PEM).decode())


# ------------------------------------------------------- user certificates


def bag_algorithms(p12_file: str, password: str) -> str:
    result = subprocess.run(
        ["openssl", "pkcs12", "-info", "-noout", "-legacy", "-in", p12_file, "-passin", f"pass:{password}"],
        capture_output=True, text=True, check=True,
    )
    return result.stdout + result.stderr


class TestUserCerts:
    @pytest.mark.parametrize("legacy, cert_bag", [(False, "pbeWithSHA1And3-KeyTripleDES-CBC"), (True, "pbeWithSHA1And40BitRC2-CBC")])
    @pytest.mark.parametrize("expired", [False, True])
    def test_pkcs12_file(self, tmp_path, legacy, cert_bag, expired):
        files = make_user_cert("C223456789", tmp_path, serial=1234567890123, password="p12-pw", legacy=legacy, expired=expired)
        key, cert, extra = pkcs12.load_key_and_certificates(Path(files.p12_file).read_bytes(), b"p12-pw")
        assert extra == []
        assert cert.subject.rfc4514_string() == "CN=C223456789,O=orvik test,C=TW"
        assert cert.serial_number == 1234567890123
        assert cert == x509.load_pem_x509_certificate(Path(files.cert_file).read_bytes())
        assert key.key_size == 2048 and key.public_key() == cert.public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        assert (cert.not_valid_after_utc < now) is expired
        assert cert.not_valid_before_utc < now
        info = bag_algorithms(files.p12_file, "p12-pw")
        assert f"PKCS7 Encrypted data: {cert_bag}" in info
        assert "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC" in info
        assert "MAC: sha1" in info
        assert os.stat(files.key_file).st_mode & 0o077 == 0
        with pytest.raises(ValueError):
            pkcs12.load_key_and_certificates(Path(files.p12_file).read_bytes(), b"wrong")

    def test_explicit_validity(self, tmp_path):
        start = datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        files = make_user_cert(PTID, tmp_path, not_before=start, not_after=start + datetime.timedelta(days=2))
        cert = x509.load_pem_x509_certificate(Path(files.cert_file).read_bytes())
        assert (cert.not_valid_before_utc, cert.not_valid_after_utc) == (start, start + datetime.timedelta(days=2))

    def test_cli_prints_paths(self, tmp_path):
        out = tmp_path / "made here"
        result = subprocess.run(
            [sys.executable, "-m", "trading_server.certs", "user", "--ptid", "D123456789", "--out", str(out),
             "--legacy", "--expired", "--serial", "7"],
            cwd=TESTS_DIR, capture_output=True, text=True, check=True, timeout=60,
        )
        info = json.loads(result.stdout)
        assert {k: info[k] for k in ("ptid", "serial", "legacy", "password")} == {
            "ptid": "D123456789", "serial": "7", "legacy": True, "password": "orvik-p12"}
        for key in ("p12", "cert_pem", "key_pem"):
            assert Path(info[key]).is_file() and Path(info[key]).parent == out.resolve()
        key, cert, _ = pkcs12.load_key_and_certificates(Path(info["p12"]).read_bytes(), b"orvik-p12")
        assert cert.serial_number == 7
        assert cert.not_valid_after_utc == datetime.datetime.fromisoformat(info["not_after"])

    def test_made_certificate_logs_in(self, trading_server, tmp_path):
        files = make_user_cert("E123456789", tmp_path, serial=987654321987654321, legacy=True)
        key, cert, _ = pkcs12.load_key_and_certificates(Path(files.p12_file).read_bytes(), files.password.encode())
        trading_server.control.user("E123456789", PASSWORD, cert_pem=files.cert_pem_text())
        body = phase2(files, ptid="E123456789", key=key)
        assert body["ause"] == "987654321987654321"
        with open_client(trading_server) as ws:
            assert_ok_status(call(ws, "AthMFAAUTHN", body)["TAStatus"])


# ------------------------------------------------------------------ logging


def password_last(body):
    # The frame log shows a message's start and end; put the password at the end.
    return {**{k: v for k, v in body.items() if k != "auin"}, "auin": body["auin"]}


def test_verbose_log_never_shows_passwords(tmp_path):
    # Long enough that the logger shortens the frame, which must not leave a bit of it behind.
    password = "Head-" + "m" * 90 + "-Tail"
    log_path = tmp_path / "server.log"
    with open(log_path, "wb") as log_file:
        server = ServerProcess(certdir=tmp_path / "pki", verbose=True, stderr=log_file)
        with server:
            server.control.user(PTID, password)
            # A header-only rule echoes the request body back, password and all.
            server.control.rule("AthMFAAUTHN", header={"_oprn": "$oprn", "_requestID": "$requestID", "Z": 0, "_code": 0})
            with open_client(server) as ws:
                for oprn, body, code in [
                    ("AthPWDAUTHN", dma(password=password), 0),
                    ("AthPWDAUTHN", dma(password=password + "x"), REFUSE_PASSWORD[0]),
                    ("AthMFAAUTHN", phase1(password=password), 0),
                ]:
                    reply = call(ws, oprn, password_last(body))
                    assert reply["TAStatus"]["code"] == code
                assert reply["echo"]["auin"] == password
    text = log_path.read_text(errors="replace")
    # Received and echoed frames were logged, with the password hidden.
    assert text.count('"auin": "***"}') == 3 and text.count('"auin":"***"}') == 1
    assert "Head-" not in text and "-Tail" not in text and "mmmmm" not in text
