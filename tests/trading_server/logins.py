"""Users and the built-in answers to the login operations.

The server keeps a registry of users (set up through the control channel)
and answers the certificate login (two "AthMFAAUTHN" requests told apart by
"auca"), the password login for direct market access ("AthPWDAUTHN") and the
market-data token request ("Ath3rdAUTHN") the way the real service does:
an accepted login gets a status block, the authentication block and the
account list; a refused one gets a status block with a non-zero code and a
cause text. Nothing here touches sockets; the server feeds requests in and
sends the replies out.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import datetime
import re
from typing import Any, Callable

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

OPRN_CERT_LOGIN = "AthMFAAUTHN"
OPRN_DMA_LOGIN = "AthPWDAUTHN"
OPRN_TOKEN = "Ath3rdAUTHN"
OPRNS = (OPRN_CERT_LOGIN, OPRN_DMA_LOGIN, OPRN_TOKEN)

PHASE1_AUCA = 0
PHASE2_AUCA = 100

CLIENT_ID_PREFIX = "Tazel_Py_API,"
DEFAULT_LMOR = "login from //127.0.0.1"
# One tradable account whose DMA address matches the default lmor.
DEFAULT_ACCOUNT = {
    "comp": 6460,
    "ptid": "9809789",
    "domn": 1,
    "mode": 0,
    "chmm_21": "127.0.0.1",
    "chst_25": 0,
    "name": "測試帳戶",
}

# Refusals: (code, cause). The client shows the cause to its user.
REFUSE_PASSWORD = (1, "帳號或密碼錯誤")
REFUSE_CERT = (2, "憑證驗證失敗")
REFUSE_NOT_LOGGED_IN = (3, "尚未登入")
REFUSE_FORMAT = 9  # cause names the field

# The service runs on Taipei time, which has no daylight saving.
SERVICE_TZ = datetime.timezone(datetime.timedelta(hours=8))

_DIGITS5 = re.compile(r"[0-9]{5}")


class UserError(ValueError):
    """A `user` control request that can't be carried out."""


@dataclasses.dataclass
class User:
    ptid: str
    password: str
    cert: x509.Certificate | None = None
    accounts: list[Any] = dataclasses.field(default_factory=lambda: [dict(DEFAULT_ACCOUNT)])
    auec: str | None = None
    auea: str | None = None
    lmor: str | None = DEFAULT_LMOR
    token: str | None = None

    @property
    def session_token(self) -> str:
        return self.token if self.token is not None else f"orvik-token-{self.ptid}"

    def summary(self) -> dict[str, Any]:
        """What `users` shows: everything but the password."""
        out: dict[str, Any] = {
            "ptid": self.ptid,
            "cert_serial": None,
            "cert_subject": None,
            "accounts": self.accounts,
            "auec": self.auec,
            "auea": self.auea,
            "lmor": self.lmor,
            "token": self.session_token,
        }
        if self.cert is not None:
            out["cert_serial"] = str(self.cert.serial_number)
            out["cert_subject"] = self.cert.subject.rfc4514_string()
        return out


_USER_FIELDS = {"ptid", "password", "cert_pem", "accounts", "auec", "auea", "lmor", "token"}


def _opt_text(req: dict[str, Any], name: str, default: str | None = None) -> str | None:
    value = req.get(name, default)
    if value is not None and not isinstance(value, str):
        raise UserError(f"{name} must be a string or null")
    return value


def parse_user(req: dict[str, Any]) -> User:
    """Build a User from the fields of a `user` control request."""
    unknown = set(req) - _USER_FIELDS - {"cmd", "id"}
    if unknown:
        raise UserError(f"unknown user field(s): {', '.join(sorted(unknown))}")
    ptid = req.get("ptid")
    if not isinstance(ptid, str) or not ptid:
        raise UserError("ptid must be a non-empty string")
    password = req.get("password")
    if not isinstance(password, str):
        raise UserError("password must be a string")
    user = User(ptid=ptid, password=password)
    cert_text = _opt_text(req, "cert_pem")
    if cert_text is not None:
        try:
            user.cert = x509.load_pem_x509_certificate(cert_text.encode())
        except ValueError:
            raise UserError("cert_pem is not a PEM certificate") from None
        if not isinstance(user.cert.public_key(), rsa.RSAPublicKey):
            raise UserError("cert_pem must hold an RSA certificate")
    if "accounts" in req:
        # Entries go out as given, so tests can send odd ones on purpose.
        if not isinstance(req["accounts"], list):
            raise UserError("accounts must be a list")
        user.accounts = req["accounts"]
    user.auec = _opt_text(req, "auec")
    user.auea = _opt_text(req, "auea")
    user.lmor = _opt_text(req, "lmor", DEFAULT_LMOR)
    user.token = _opt_text(req, "token")
    return user


def status_block(code: int = 0, cause: str = "", now: datetime.datetime | None = None) -> dict[str, Any]:
    now = now or datetime.datetime.now(SERVICE_TZ)
    return {
        "date": now.strftime("%Y%m%d"),
        "time": now.strftime("%H%M%S"),
        "code": code,
        "count": 1 if code == 0 else 0,
        "cause": cause,
        "erro": str(code),
    }


def refusal(code: int, cause: str) -> dict[str, Any]:
    return {"TAStatus": status_block(code, cause)}


def login_reply(user: User) -> dict[str, Any]:
    authn: dict[str, Any] = {"ptid": user.ptid}
    if user.auec is not None:
        authn["auec"] = user.auec
    if user.auea is not None:
        authn["auea"] = user.auea
    if user.lmor is not None:
        authn["lmor"] = user.lmor
    authn["ausq"] = 0
    return {
        "TAStatus": status_block(),
        "XPSAUTHN": authn,
        "XPPPARTYS": {"XPPPARTYS": user.accounts},
    }


# Request shapes. A field's check returns None when the value is fine.


def _text(value: Any) -> str | None:
    return None if isinstance(value, str) else "a string"


def _int_equal(expected: int) -> Callable[[Any], str | None]:
    def check(value: Any) -> str | None:
        if isinstance(value, bool) or not isinstance(value, int) or value != expected:
            return f"the number {expected}"
        return None

    return check


def _clerk(value: Any) -> str | None:
    return None if isinstance(value, str) and _DIGITS5.fullmatch(value) else "five digits as a string"


def _client_id(value: Any) -> str | None:
    if isinstance(value, str) and value.startswith(CLIENT_ID_PREFIX):
        return None
    return f'a string starting with "{CLIENT_ID_PREFIX}"'


_PHASE1 = {
    "_clid": _client_id, "_json": _int_equal(1), "auca": _int_equal(PHASE1_AUCA), "auin": _text,
    "auno": _int_equal(0), "clerk": _clerk, "domn": _int_equal(0), "mode": _int_equal(0), "ptid": _text,
}
_PHASE2 = {
    "_json": _int_equal(1), "auca": _int_equal(PHASE2_AUCA), "auin": _text, "auno": _int_equal(0),
    "ause": _text, "auth": _text, "clerk": _clerk, "domn": _int_equal(0), "mode": _int_equal(0), "ptid": _text,
}
_DMA = {
    "_clid": _client_id, "_json": _int_equal(1), "auin": _text, "auno": _int_equal(0), "clerk": _clerk,
    "ptid": _text,
}
_TOKEN = {"_json": _int_equal(1), "auau": _text}


def _shape_error(body: Any, shape: dict[str, Callable[[Any], str | None]]) -> str | None:
    if not isinstance(body, dict):
        return "request body must be an object"
    for key, check in shape.items():
        if key not in body:
            return f"missing field {key}"
        wanted = check(body[key])
        if wanted is not None:
            return f"field {key} must be {wanted}"
    return None


def signature_ok(cert: x509.Certificate, text: str, signature_b64: str) -> bool:
    try:
        signature = base64.b64decode(signature_b64, validate=True)
    except (binascii.Error, ValueError):
        return False
    key = cert.public_key()
    assert isinstance(key, rsa.RSAPublicKey)
    try:
        key.verify(signature, text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA1())
    except InvalidSignature:
        return False
    return True


@dataclasses.dataclass
class Outcome:
    """The reply body to send, plus who logged in (None when nobody new did)."""

    body: dict[str, Any]
    logged_in: str | None = None
    via: str | None = None
    note: str = ""


class Logins:
    """The user registry and the login state of each connection."""

    def __init__(self) -> None:
        self.users: dict[str, User] = {}
        # conn id -> {"ptid":..., "via": "cert"|"dma"}
        self.sessions: dict[int, dict[str, Any]] = {}

    def clear(self) -> None:
        self.users.clear()
        self.sessions.clear()

    def forget_connection(self, conn_id: int) -> None:
        self.sessions.pop(conn_id, None)

    def logged_in_ptid(self, conn_id: int) -> str | None:
        session = self.sessions.get(conn_id)
        return None if session is None else session["ptid"]

    def handle(self, conn_id: int, oprn: str, body: Any) -> Outcome:
        """Answer one login-family request from connection ``conn_id``."""
        if oprn == OPRN_CERT_LOGIN:
            auca = body.get("auca") if isinstance(body, dict) else None
            if auca == PHASE2_AUCA and not isinstance(auca, bool):
                outcome = self._phase2(body)
            else:
                outcome = self._password_login(body, _PHASE1, via=None)
        elif oprn == OPRN_DMA_LOGIN:
            outcome = self._password_login(body, _DMA, via="dma")
        elif oprn == OPRN_TOKEN:
            outcome = self._token(conn_id, body)
        else:
            raise KeyError(oprn)
        if outcome.logged_in is not None and outcome.via is not None:
            self.sessions[conn_id] = {"ptid": outcome.logged_in, "via": outcome.via}
        return outcome

    def _password_login(self, body: Any, shape: dict[str, Any], via: str | None) -> Outcome:
        problem = _shape_error(body, shape)
        if problem is not None:
            return Outcome(refusal(REFUSE_FORMAT, problem), note=problem)
        user = self.users.get(body["ptid"])
        if user is None:
            return Outcome(refusal(*REFUSE_PASSWORD), note="unknown ptid")
        if body["auin"] != user.password:
            return Outcome(refusal(*REFUSE_PASSWORD), note="wrong password")
        # Phase 1 alone logs nobody in; the signed phase 2 does.
        return Outcome(login_reply(user), logged_in=user.ptid, via=via)

    def _phase2(self, body: dict[str, Any]) -> Outcome:
        problem = _shape_error(body, _PHASE2)
        if problem is not None:
            return Outcome(refusal(REFUSE_FORMAT, problem), note=problem)
        user = self.users.get(body["ptid"])
        if user is None:
            return Outcome(refusal(*REFUSE_PASSWORD), note="unknown ptid")
        if user.cert is None:
            return Outcome(refusal(*REFUSE_CERT), note="no certificate registered")
        if body["ause"] != str(user.cert.serial_number):
            return Outcome(refusal(*REFUSE_CERT), note="serial mismatch")
        # The signed text must be the personal id itself.
        if body["auin"] != user.ptid:
            return Outcome(refusal(*REFUSE_CERT), note="signed text is not the ptid")
        if not signature_ok(user.cert, user.ptid, body["auth"]):
            return Outcome(refusal(*REFUSE_CERT), note="bad signature")
        return Outcome(login_reply(user), logged_in=user.ptid, via="cert")

    def _token(self, conn_id: int, body: Any) -> Outcome:
        problem = _shape_error(body, _TOKEN)
        if problem is not None:
            return Outcome(refusal(REFUSE_FORMAT, problem), note=problem)
        ptid = self.logged_in_ptid(conn_id)
        user = self.users.get(ptid) if ptid is not None else None
        if user is None:
            return Outcome(refusal(*REFUSE_NOT_LOGGED_IN), note="not logged in")
        return Outcome({"TAStatus": status_block(), "XPSAUTHN": {"auth": user.session_token}})

    def session_list(self, open_ids: set[int], conn_id: int | None = None) -> list[dict[str, Any]]:
        return [
            {"conn": cid, **s}
            for cid, s in sorted(self.sessions.items())
            if cid in open_ids and (conn_id is None or cid == conn_id)
        ]
