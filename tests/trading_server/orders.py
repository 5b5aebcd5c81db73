"""The order book and the built-in answers to the single-order operation.

"SetXBFTXOrd" places a new order, cancels one, or modifies its price or its
quantity; the body tells which. The server checks the caller's login, the
account, the body's shape and (for a certificate login) the signature the
way the real service does, keeps the order in a book, and answers with the
order's raw record. Nothing here touches sockets: the server feeds requests
in, sends the replies and the notices built here out.
"""

from __future__ import annotations

import dataclasses
import datetime
import itertools
import json
import re
from typing import Any, Callable, Iterable

from .logins import REFUSE_NOT_LOGGED_IN, SERVICE_TZ, Logins, refusal, signature_ok, status_block

OPRN_ORDER = "SetXBFTXOrd"
OPRNS = (OPRN_ORDER,)
ORDER_INTF = "ICPXBF"

# Operation codes as the raw record carries them ("_oxtp").
OP_NEW = 0
OP_MODIFY_PRICE = 15
OP_MODIFY_QUANTITY = 20
OP_CANCEL = 30

# Order status ("txst").
STATUS_WORKING = 10
STATUS_CANCELLED = 30
STATUS_FILLED = 50

PRICE_LIMIT = 0
PRICE_MARKET = 10

REFUSE_ACCOUNT = (4, "非登入者之帳號")
REFUSE_SIGNATURE = (5, "簽章驗證失敗")
REFUSE_NO_ORDER = (6, "查無此委託")
REFUSE_ORDER_CLOSED = (7, "委託已無法刪改")
REFUSE_QUANTITY = (8, "改量數量錯誤")
REFUSE_FORMAT = 9
FORMAT_CAUSE = "格式錯誤："

SIGNATURE_KEYS = ("_sigf", "_sign", "_sigs")
PUSH_CHANNEL = "TWSE"
ORDER_TOPIC = "orvik.push.XBFTXORD"
FILL_TOPIC = "orvik.push.XBFTXFIL"
MARKET = "TAIEX"

# The raw order record, in the order the client reads its array form.
RECORD_KEYS = (
    "_oxtp", "domn", "date", "lino", "sess", "txse", "comp", "sett", "comm", "asty", "mark", "symb",
    "losh", "txpt", "txpr", "txsh", "txcn", "txst", "txtr", "ttpt", "txvp", "txun", "txvs", "txex",
    "txem", "ttov", "ttor", "clor", "tttm", "txtm", "ttec", "txec",
)
FILL_KEYS = ("date", "comp", "sett", "comm", "symb", "losh", "txtr", "txse", "clor", "fxse", "agpr", "agsh", "fxpr", "fxtm")

_PRICE_TEXT = re.compile(r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+")
_DIGITS5 = re.compile(r"[0-9]{5}")
_INTEGER_TEXT = re.compile(r"-?[0-9]+")


class ShapeError(ValueError):
    """A request body that is not what the service takes; the text names the field."""


def now_taipei() -> datetime.datetime:
    return datetime.datetime.now(SERVICE_TZ)


def clock_text(now: datetime.datetime) -> str:
    """HHMMSSmmm, the service's time of day."""
    return now.strftime("%H%M%S") + f"{now.microsecond // 1000:03d}"


def branch_number(text: str) -> Any:
    """The branch text as the JSON number the service sends back."""
    if _INTEGER_TEXT.fullmatch(text):
        return int(text)
    try:
        return float(text)
    except ValueError:
        return text  # only reachable with an odd registered account


def number_texts(value: Any) -> set[str]:
    """The texts a client may make of a numeric "comp" in an account list."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return set()
    if isinstance(value, int):
        return {str(value)}
    texts = {repr(value)}
    if value.is_integer():
        texts.add(str(int(value)))
    return texts


def signed_text(body: dict[str, Any]) -> tuple[str, str]:
    """(field list, signed text) of a body without its signature members."""
    keys = sorted((k for k in body if k not in SIGNATURE_KEYS), key=lambda k: k.encode("utf-8"))
    values = []
    for key in keys:
        value = body[key]
        values.append(value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False))
    return ",".join(keys), ",".join(values)


@dataclasses.dataclass
class Order:
    txse: str
    comm: str
    date: str
    ptid: str
    conn: int | None
    comp: str
    sett: str
    lino: int
    sess: int
    symb: str
    losh: int
    txpt: int
    txpr: float | None
    txsh: int
    txcn: int
    txtr: int
    clor: str | None
    txtm: str
    tttm: str
    oxtp: int = OP_NEW
    txst: int = STATUS_WORKING
    txex: int = 0
    txem: int = 0
    ttpt: int | None = None
    txvp: float | None = None
    txvs: int | None = None
    ttov: int | None = None
    ttor: float | None = None

    def record(self) -> dict[str, Any]:
        """The raw record, every one of its 32 keys present (null where unknown)."""
        values = {
            "_oxtp": self.oxtp, "domn": 1, "date": self.date, "lino": self.lino, "sess": self.sess,
            "txse": self.txse, "comp": branch_number(self.comp), "sett": self.sett, "comm": self.comm,
            "asty": 1, "mark": MARKET, "symb": self.symb, "losh": self.losh, "txpt": self.txpt,
            "txpr": self.txpr, "txsh": self.txsh, "txcn": self.txcn, "txst": self.txst, "txtr": self.txtr,
            "ttpt": self.ttpt, "txvp": self.txvp, "txvs": self.txvs, "txex": self.txex, "txem": self.txem,
            "ttov": self.ttov, "ttor": self.ttor, "clor": self.clor, "tttm": self.tttm, "txtm": self.txtm,
        }
        return {key: values.get(key) for key in RECORD_KEYS}

    def summary(self) -> dict[str, Any]:
        return {"conn": self.conn, "ptid": self.ptid, "record": self.record()}


def order_push_header(ptid: str) -> dict[str, Any]:
    return {"_c": PUSH_CHANNEL, "_t": ORDER_TOPIC, "U": ptid}


def fill_push_header(ptid: str) -> dict[str, Any]:
    return {"_c": PUSH_CHANNEL, "_t": FILL_TOPIC, "U": ptid}


def stamp_template(date: str) -> dict[str, Any]:
    """A new-order notice of an order that is not in the book."""
    order = Order(
        txse="00000000", comm="Z0000", date=date, ptid="", conn=None, comp="6460", sett="9809789",
        lino=0, sess=0, symb="2330", losh=1, txpt=PRICE_LIMIT, txpr=100.0, txsh=1000, txcn=0, txtr=0,
        clor=None, txtm="", tttm="",
    )
    return order.record()


def fill_template(date: str) -> dict[str, Any]:
    """A fill notice of the order ``stamp_template`` makes up."""
    values = {
        "date": date, "comp": 6460, "sett": "9809789", "comm": "Z0000", "symb": "2330", "losh": 1, "txtr": 0,
        "txse": "00000000", "clor": None, "fxse": "00000000", "agpr": 100.0, "agsh": 1000, "fxpr": 100.0,
        "fxtm": "090000000",
    }
    return {key: values[key] for key in FILL_KEYS}


# Request shapes: each check returns None when the value is fine, else what it must be.


def _text(value: Any) -> str | None:
    return None if isinstance(value, str) else "a string"


def _nonempty_text(value: Any) -> str | None:
    return None if isinstance(value, str) and value else "a non-empty string"


def _one_of(*texts: str) -> Callable[[Any], str | None]:
    def check(value: Any) -> str | None:
        return None if isinstance(value, str) and value in texts else "one of " + ", ".join(f'"{t}"' for t in texts)

    return check


def _int_equal(expected: int) -> Callable[[Any], str | None]:
    def check(value: Any) -> str | None:
        ok = isinstance(value, int) and not isinstance(value, bool) and value == expected
        return None if ok else f"the number {expected}"

    return check


def _positive_int(value: Any) -> str | None:
    ok = isinstance(value, int) and not isinstance(value, bool) and 0 < value < 2**31
    return None if ok else "a positive integer"


def _price_text(value: Any) -> str | None:
    return None if isinstance(value, str) and _PRICE_TEXT.fullmatch(value) else "a price as decimal text"


def _price_or_null(value: Any) -> str | None:
    return None if value is None else _price_text(value)


def _clerk(value: Any) -> str | None:
    return None if isinstance(value, str) and _DIGITS5.fullmatch(value) else "five digits as a string"


PRICE_TYPES = ("0", "10", "1", "2", "21")

_COMMON = {
    "_json": _int_equal(1), "comp": _nonempty_text, "sett": _nonempty_text, "domn": _one_of("1"),
    "sbdm": _one_of("0"), "clerk": _clerk,
}
_COMMON_OPTIONAL = {"_asyn": _int_equal(2), "_sigs": _text, "_sigf": _text, "_sign": _text}
_NEW = {
    "_oxtp": _one_of("0"), "lino": _one_of("0", "20", "30"), "losh": _one_of("1", "2"), "symb": _nonempty_text,
    "txpt": _one_of(*PRICE_TYPES), "txpr": _price_or_null, "txsh": _positive_int,
    "txcn": _one_of("0", "10", "20"), "txtr": _one_of("0", "3", "4", "6", "10"),
}
_NEW_OPTIONAL = {"sess": _one_of("0", "1"), "clor": _text}
_CHANGE = {"txse": _nonempty_text, "comm": _text, "date": _text, "asty": _one_of("1"), "symb": _nonempty_text}
_CANCEL = {"_oxtp": _one_of("30"), **_CHANGE}
_MODIFY_PRICE = dict(_CHANGE)
_MODIFY_PRICE_OPTIONAL = {"_oxtp": _one_of("15"), "ttra": _price_text, "ttpt": _one_of(*PRICE_TYPES)}
_MODIFY_QUANTITY = {**_CHANGE, "ttva": _positive_int}
_MODIFY_QUANTITY_OPTIONAL = {"_oxtp": _one_of("20")}

_SHAPES = {
    OP_NEW: (_NEW, _NEW_OPTIONAL),
    OP_CANCEL: (_CANCEL, {}),
    OP_MODIFY_PRICE: (_MODIFY_PRICE, _MODIFY_PRICE_OPTIONAL),
    OP_MODIFY_QUANTITY: (_MODIFY_QUANTITY, _MODIFY_QUANTITY_OPTIONAL),
}


def _check_fields(body: dict[str, Any], required: dict[str, Any], optional: dict[str, Any]) -> None:
    for key, check in required.items():
        if key not in body:
            raise ShapeError(f"missing field {key}")
        wanted = check(body[key])
        if wanted is not None:
            raise ShapeError(f"field {key} must be {wanted}")
    for key, check in optional.items():
        if key in body:
            wanted = check(body[key])
            if wanted is not None:
                raise ShapeError(f"field {key} must be {wanted}")


def operation_of(body: dict[str, Any]) -> int:
    """Which of the four operations a body asks for."""
    oxtp = body.get("_oxtp")
    codes = {"0": OP_NEW, "30": OP_CANCEL, "15": OP_MODIFY_PRICE, "20": OP_MODIFY_QUANTITY}
    if "_oxtp" in body:
        if oxtp not in codes:
            raise ShapeError('field _oxtp must be one of "0", "15", "20", "30"')
        return codes[oxtp]
    # The client sends modifications without "_oxtp"; their keys tell them apart.
    if "ttva" in body and ("ttra" in body or "ttpt" in body):
        raise ShapeError("ttva can't go with ttra or ttpt")
    if "ttva" in body:
        return OP_MODIFY_QUANTITY
    if "ttra" in body or "ttpt" in body:
        return OP_MODIFY_PRICE
    raise ShapeError("missing field _oxtp")


def check_shape(body: Any) -> int:
    """The operation of a well-formed body; ShapeError otherwise."""
    if not isinstance(body, dict):
        raise ShapeError("request body must be an object")
    op = operation_of(body)
    _check_fields(body, _COMMON, _COMMON_OPTIONAL)
    required, optional = _SHAPES[op]
    _check_fields(body, required, optional)
    if op == OP_NEW:
        if body["txpt"] == "0" and body["txpr"] is None:
            raise ShapeError("field txpr must be a price for a limit order")
        if body["txpt"] != "0" and body["txpr"] is not None:
            raise ShapeError("field txpr must be null for a price type other than limit")
    elif op == OP_MODIFY_PRICE:
        new_type = body.get("ttpt", "0")
        if new_type == "0" and "ttra" not in body:
            raise ShapeError("missing field ttra for a limit price")
        if new_type != "0" and "ttra" in body:
            raise ShapeError("field ttra must be absent for a price type other than limit")
    return op


@dataclasses.dataclass
class Outcome:
    """The reply body; on success also the order, its record and the caller's ptid."""

    body: dict[str, Any]
    op: int | None = None
    order: Order | None = None
    record: dict[str, Any] | None = None
    ptid: str | None = None
    note: str = ""


def _refused(code: int, cause: str, note: str) -> Outcome:
    return Outcome(refusal(code, cause), note=note)


def caller_of(
    conn_id: int, header: dict[str, Any], logins: Logins, intf: str
) -> tuple[dict[str, Any] | None, Any, tuple[int, str, str] | None]:
    """The session and user a request comes from, or why it is refused before
    its body is read (its interface first, then the login) as the code, cause
    and note of the refusal."""
    session = logins.sessions.get(conn_id)
    user = logins.users.get(session["ptid"]) if session is not None else None
    if header.get("_intf") != intf:
        cause = f'header field _intf must be "{intf}"'
        return None, None, (REFUSE_FORMAT, FORMAT_CAUSE + cause, cause)
    if session is None or user is None:
        return None, None, (*REFUSE_NOT_LOGGED_IN, "not logged in")
    return session, user, None


class OrderBook:
    """Every order placed since the last reset, keyed by sequence number."""

    def __init__(self) -> None:
        self.orders: dict[str, Order] = {}
        self.fills: list[dict[str, Any]] = []  # in fill order, as pushed
        self._seq = itertools.count(1)
        self._fill_seq = itertools.count(1)
        # Signatures checked since the last reset, for tests that must know every one was.
        self.signatures = {"verified": 0, "rejected": 0}

    def clear(self) -> None:
        self.orders.clear()
        self.fills.clear()
        self._seq = itertools.count(1)
        self._fill_seq = itertools.count(1)
        self.signatures = {"verified": 0, "rejected": 0}

    def select(self, txse: str | None = None, sett: str | None = None, txst: int | None = None) -> list[Order]:
        return [
            o
            for _, o in sorted(self.orders.items())
            if (txse is None or o.txse == txse) and (sett is None or o.sett == sett) and (txst is None or o.txst == txst)
        ]

    # -- the operation

    def handle(self, conn_id: int, header: dict[str, Any], body: Any, logins: Logins) -> Outcome:
        """Answer one "SetXBFTXOrd" request from connection ``conn_id``."""
        session, user, refused = caller_of(conn_id, header, logins, ORDER_INTF)
        if refused is not None:
            return _refused(*refused)
        try:
            op = check_shape(body)
        except ShapeError as exc:
            return _refused(REFUSE_FORMAT, FORMAT_CAUSE + str(exc), str(exc))
        signed = any(k in body for k in SIGNATURE_KEYS)
        if session["via"] == "cert" or signed:
            problem = self.check_signature(body, user)
            if problem is not None:
                return _refused(*REFUSE_SIGNATURE, problem)
        if not self._owns_account(user.accounts, body["comp"], body["sett"]):
            return _refused(*REFUSE_ACCOUNT, "account not the user's")
        now = now_taipei()
        if op == OP_NEW:
            order = self._place(conn_id, user.ptid, body, now)
        else:
            order = self.orders.get(body["txse"])
            if order is None or any(
                getattr(order, key) != body[key] for key in ("comm", "date", "comp", "sett", "symb")
            ):
                return _refused(*REFUSE_NO_ORDER, "unknown order")
            if order.txst != STATUS_WORKING:
                return _refused(*REFUSE_ORDER_CLOSED, f"order status {order.txst}")
            if op == OP_MODIFY_QUANTITY and not order.txex < body["ttva"] <= order.txsh:
                return _refused(*REFUSE_QUANTITY, "new quantity out of range")
            self._change(order, op, body, now)
        record = order.record()
        return Outcome({"TAStatus": status_block(now=now), "XBFTXORD": record}, op, order, record, user.ptid)

    def check_signature(self, body: dict[str, Any], user: Any) -> str | None:
        """What is wrong with the body's signature (None: it verifies), counted."""
        problem = self._signature_problem(body, user)
        self.signatures["verified" if problem is None else "rejected"] += 1
        return problem

    @staticmethod
    def _signature_problem(body: dict[str, Any], user: Any) -> str | None:
        if any(k not in body for k in SIGNATURE_KEYS):
            return "signature members missing"
        if user.cert is None:
            return "no certificate registered"
        if body["_sigs"] != str(user.cert.serial_number):
            return "serial mismatch"
        fields, text = signed_text(body)
        if body["_sigf"] != fields:
            return "field list is not the body's keys"
        if not signature_ok(user.cert, text, body["_sign"]):
            return "bad signature"
        return None

    @staticmethod
    def _owns_account(accounts: Iterable[Any], comp: str, sett: str) -> bool:
        for entry in accounts:
            if isinstance(entry, dict) and entry.get("ptid") == sett and comp in number_texts(entry.get("comp")):
                return True
        return False

    def _place(self, conn_id: int, ptid: str, body: dict[str, Any], now: datetime.datetime) -> Order:
        n = next(self._seq)
        order = Order(
            txse=f"{n:08d}",
            comm=f"A{n:04d}",
            date=now.strftime("%Y%m%d"),
            ptid=ptid,
            conn=conn_id,
            comp=body["comp"],
            sett=body["sett"],
            lino=int(body["lino"]),
            sess=int(body.get("sess", "0")),
            symb=body["symb"],
            losh=int(body["losh"]),
            txpt=int(body["txpt"]),
            txpr=None if body["txpr"] is None else float(body["txpr"]),
            txsh=body["txsh"],
            txcn=int(body["txcn"]),
            txtr=int(body["txtr"]),
            clor=body.get("clor"),
            txtm=clock_text(now),
            tttm=clock_text(now),
        )
        self.orders[order.txse] = order
        return order

    @staticmethod
    def _change(order: Order, op: int, body: dict[str, Any], now: datetime.datetime) -> None:
        order.oxtp = op
        order.tttm = clock_text(now)
        if op == OP_CANCEL:
            # What is filled stays; the rest of the order is gone.
            order.ttov, order.txvs = order.txsh, order.txex
            order.txsh = order.txex
            order.txst = STATUS_CANCELLED
        elif op == OP_MODIFY_QUANTITY:
            order.ttov, order.txvs = order.txsh, body["ttva"]
            order.txsh = body["ttva"]
        else:
            new_type = int(body.get("ttpt", "0"))
            new_price = float(body["ttra"]) if "ttra" in body else None
            order.ttor = order.txpr
            order.ttpt, order.txvp = new_type, new_price
            order.txpt, order.txpr = new_type, new_price

    # -- fills

    def fill(self, order: Order, price: float) -> dict[str, Any]:
        """Fill the whole open quantity of ``order`` at ``price``; returns the fill record."""
        now = now_taipei()
        quantity = order.txsh - order.txex
        order.txex = order.txsh
        order.txem = round(order.txem + price * quantity)
        order.txst = STATUS_FILLED
        order.tttm = clock_text(now)
        values = {
            "date": order.date, "comp": branch_number(order.comp), "sett": order.sett, "comm": order.comm,
            "symb": order.symb, "losh": order.losh, "txtr": order.txtr, "txse": order.txse, "clor": order.clor,
            "fxse": f"{next(self._fill_seq):08d}", "agpr": price, "agsh": quantity, "fxpr": price,
            "fxtm": clock_text(now),
        }
        fill = {key: values[key] for key in FILL_KEYS}
        self.fills.append(fill)
        return dict(fill)
