"""Batch orders: the built-in answers to "BatXBFTXOrd".

One operation code serves six requests, told apart by the body's "_oxtp":
placing ("10"), cancelling ("30"), changing the quantity ("20") or the price
("15") of many orders at once, listing the day's batches ("120") and listing
the orders of one batch ("100"). The items of a change travel in one flat
body under numbered keys ("symb1", "symb2", ...). The orders themselves live
in the single-order book (orders.py), so a batch order can be changed one by
one and the other way round; each batch is remembered, so that the list and
detail queries return what was booked.

Every batch reply carries "TASystem": {"oprn": "BatXBFTXOrd"}, and the
client does not test the status block of such a reply: a refused batch is a
reply without the order list. An item that cannot be carried out (an unknown
order, one that is closed, a quantity out of range) refuses that item only:
its record in the list carries the cause in "txec".
"""

from __future__ import annotations

import dataclasses
import datetime
import itertools
import re
from typing import Any, Callable

from .logins import Logins, status_block
from .orders import (
    _COMMON,
    _COMMON_OPTIONAL,
    _NEW,
    FORMAT_CAUSE,
    OP_CANCEL,
    OP_MODIFY_PRICE,
    OP_MODIFY_QUANTITY,
    OP_NEW,
    ORDER_INTF,
    PRICE_TYPES,
    RECORD_KEYS,
    REFUSE_ACCOUNT,
    REFUSE_FORMAT,
    REFUSE_NO_ORDER,
    REFUSE_ORDER_CLOSED,
    REFUSE_QUANTITY,
    REFUSE_SIGNATURE,
    SIGNATURE_KEYS,
    STATUS_WORKING,
    Order,
    OrderBook,
    ShapeError,
    _check_fields,
    _one_of,
    _positive_int,
    _price_text,
    _text,
    branch_number,
    caller_of,
    now_taipei,
    order_push_header,
)

OPRN_BATCH = "BatXBFTXOrd"
OPRNS = (OPRN_BATCH,)

# "_oxtp" of the batch requests.
KIND_PLACE = "10"
KIND_CANCEL = "30"
KIND_MODIFY_QUANTITY = "20"
KIND_MODIFY_PRICE = "15"
QUERY_LIST = "120"
QUERY_DETAIL = "100"

# The single operation each change kind applies to every item.
_OPERATION = {
    KIND_PLACE: OP_NEW,
    KIND_CANCEL: OP_CANCEL,
    KIND_MODIFY_QUANTITY: OP_MODIFY_QUANTITY,
    KIND_MODIFY_PRICE: OP_MODIFY_PRICE,
}

_NUMBERED = re.compile(r"([a-z]{4})([1-9][0-9]*)")
_DATE = re.compile(r"[0-9]{8}")


def _date(value: Any) -> str | None:
    return None if isinstance(value, str) and _DATE.fullmatch(value) else "a date as YYYYMMDD"


_CHANGE_FIXED = {"domn": _one_of("1"), "sbdm": _one_of("0"), "lino": _one_of("0"), "sess": _one_of("0")}
# Fixed members of each kind, and (required, optional) members of one item.
_FIXED = {
    KIND_PLACE: {},
    KIND_CANCEL: _CHANGE_FIXED,
    KIND_MODIFY_QUANTITY: _CHANGE_FIXED,
    KIND_MODIFY_PRICE: _CHANGE_FIXED,
    QUERY_LIST: {"date": _date},
    QUERY_DETAIL: {"date": _date, "txse": _text},
}
_PLACE_ITEM = {key: check for key, check in _NEW.items() if key != "_oxtp"}
_PLACE_ITEM["sess"] = _one_of("0", "1")
_ITEMS: dict[str, tuple[dict[str, Callable[[Any], str | None]], dict[str, Callable[[Any], str | None]]]] = {
    KIND_PLACE: (_PLACE_ITEM, {"clor": _text}),
    KIND_CANCEL: ({"txse": _text}, {}),
    KIND_MODIFY_QUANTITY: ({"txse": _text, "ttva": _positive_int}, {}),
    KIND_MODIFY_PRICE: ({"txse": _text}, {"ttra": _price_text, "ttpt": _one_of(*PRICE_TYPES)}),
}


def _items(body: dict[str, Any], kind: str) -> list[dict[str, Any]]:
    """The items of a change body, each with its keys unnumbered."""
    required, optional = _ITEMS[kind]
    items: dict[int, dict[str, Any]] = {}
    for key, value in body.items():
        m = _NUMBERED.fullmatch(key)
        if m is None:
            continue
        name, n = m.group(1), int(m.group(2))
        if name not in required and name not in optional:
            raise ShapeError(f"field {key} is not a member of a batch item")
        items.setdefault(n, {})[name] = value
    count = max(items, default=0)
    result = []
    for n in range(1, count + 1):
        item = items.get(n, {})
        try:
            _check_fields(item, required, optional)
        except ShapeError as exc:
            raise ShapeError(f"item {n}: {exc}") from None
        result.append(item)
    return result


def check_shape(body: Any) -> tuple[str, list[dict[str, Any]]]:
    """(kind, items) of a well-formed batch body; ShapeError otherwise."""
    if not isinstance(body, dict):
        raise ShapeError("request body must be an object")
    kind = body.get("_oxtp")
    if kind not in _FIXED:
        raise ShapeError('field _oxtp must be one of "10", "15", "20", "30", "100", "120"')
    _check_fields(body, _COMMON, _COMMON_OPTIONAL)
    _check_fields(body, _FIXED[kind], {})
    if kind not in _ITEMS:
        return kind, []
    items = _items(body, kind)
    for n, item in enumerate(items, 1):
        if kind == KIND_PLACE:
            if item["txpt"] == "0" and item["txpr"] is None:
                raise ShapeError(f"item {n}: field txpr must be a price for a limit order")
            if item["txpt"] != "0" and item["txpr"] is not None:
                raise ShapeError(f"item {n}: field txpr must be null for a price type other than limit")
        elif kind == KIND_MODIFY_PRICE:
            if "ttra" not in item and "ttpt" not in item:
                raise ShapeError(f"item {n}: one of ttra and ttpt is needed")
            new_type = item.get("ttpt", "0")
            if new_type == "0" and "ttra" not in item:
                raise ShapeError(f"item {n}: missing field ttra for a limit price")
            if new_type != "0" and "ttra" in item:
                raise ShapeError(f"item {n}: field ttra must be absent for a price type other than limit")
    return kind, items


@dataclasses.dataclass
class Batch:
    txse: str
    date: str
    kind: str
    comp: str
    sett: str
    ptid: str
    conn: int
    orders: list[str]  # sequence numbers of the orders it placed or changed

    def record(self) -> dict[str, Any]:
        return {"_oxtp": int(self.kind), "date": self.date, "comp": branch_number(self.comp), "sett": self.sett,
                "txse": self.txse}


@dataclasses.dataclass
class BatchOutcome:
    """The reply body, and the order notices that follow a carried-out batch."""

    body: dict[str, Any]
    pushes: list[tuple[dict[str, Any], dict[str, Any]]] = dataclasses.field(default_factory=list)
    note: str = ""


def _system() -> dict[str, Any]:
    return {"oprn": OPRN_BATCH}


def _refused(code: int, cause: str, note: str) -> BatchOutcome:
    body = {"TAStatus": status_block(code, cause), "TASystem": _system()}
    return BatchOutcome(body, note=note)


def _orders_reply(records: list[dict[str, Any]], now: datetime.datetime) -> dict[str, Any]:
    return {"TAStatus": status_block(now=now), "TASystem": _system(), "XBFTXORDS": {"XBFTXORDS": records}}


def _failed_item(kind: str, txse: str, comp: str, sett: str, date: str, cause: str) -> dict[str, Any]:
    """The record of an item naming no order of the account: what is known, and why."""
    values = {"_oxtp": int(kind), "domn": 1, "date": date, "lino": 0, "sess": 0, "txse": txse,
              "comp": branch_number(comp), "sett": sett, "txec": cause}
    return {key: values.get(key) for key in RECORD_KEYS}


class BatchBook:
    """The batches booked since the last reset; their orders are in ``book``."""

    def __init__(self, book: OrderBook) -> None:
        self.book = book
        self.batches: list[Batch] = []
        self._seq = itertools.count(1)

    def clear(self) -> None:
        self.batches.clear()
        self._seq = itertools.count(1)

    def handle(self, conn_id: int, header: dict[str, Any], body: Any, logins: Logins) -> BatchOutcome:
        """Answer one "BatXBFTXOrd" request from connection ``conn_id``."""
        session, user, refused = caller_of(conn_id, header, logins, ORDER_INTF)
        if refused is not None:
            return _refused(*refused)
        try:
            kind, items = check_shape(body)
        except ShapeError as exc:
            return _refused(REFUSE_FORMAT, FORMAT_CAUSE + str(exc), str(exc))
        # The changes are signed like single orders; the two queries go unsigned.
        signed = any(k in body for k in SIGNATURE_KEYS)
        if signed or (session["via"] == "cert" and kind in _OPERATION):
            problem = self.book.check_signature(body, user)
            if problem is not None:
                return _refused(*REFUSE_SIGNATURE, problem)
        if not OrderBook._owns_account(user.accounts, body["comp"], body["sett"]):
            return _refused(*REFUSE_ACCOUNT, "account not the user's")
        now = now_taipei()
        if kind == QUERY_LIST:
            batches = [b.record() for b in self.batches if self._mine(b, body) and b.date == body["date"]]
            return BatchOutcome(_orders_reply(batches, now))
        if kind == QUERY_DETAIL:
            found = [b for b in self.batches if self._mine(b, body) and (b.date, b.txse) == (body["date"], body["txse"])]
            records = [self.book.orders[txse].record() for b in found for txse in b.orders]
            return BatchOutcome(_orders_reply(records, now))
        return self._change(conn_id, user.ptid, kind, body, items, now)

    @staticmethod
    def _mine(batch: Batch, body: dict[str, Any]) -> bool:
        return (batch.comp, batch.sett) == (body["comp"], body["sett"])

    def _change(self, conn_id: int, ptid: str, kind: str, body: dict[str, Any], items: list[dict[str, Any]],
                now: datetime.datetime) -> BatchOutcome:
        op = _OPERATION[kind]
        date = now.strftime("%Y%m%d")
        batch = Batch(f"B{next(self._seq):07d}", date, kind, body["comp"], body["sett"], ptid, conn_id, [])
        records, pushes = [], []
        for item in items:
            if op == OP_NEW:
                order = self.book._place(conn_id, ptid, {**item, "comp": body["comp"], "sett": body["sett"]}, now)
            else:
                order = self.book.orders.get(item["txse"])
                if order is None or (order.comp, order.sett) != (body["comp"], body["sett"]):
                    records.append(_failed_item(kind, item["txse"], body["comp"], body["sett"], date, REFUSE_NO_ORDER[1]))
                    continue
                cause = self._refusal(order, op, item)
                if cause is not None:
                    records.append({**order.record(), "txec": cause})
                    continue
                self.book._change(order, op, item, now)
            batch.orders.append(order.txse)
            record = order.record()
            records.append(record)
            pushes.append((order_push_header(ptid), record))
        self.batches.append(batch)
        return BatchOutcome(_orders_reply(records, now), pushes, note=f"batch {batch.txse} of {len(items)}")

    @staticmethod
    def _refusal(order: Order, op: int, item: dict[str, Any]) -> str | None:
        if order.txst != STATUS_WORKING:
            return REFUSE_ORDER_CLOSED[1]
        if op == OP_MODIFY_QUANTITY and not order.txex < item["ttva"] <= order.txsh:
            return REFUSE_QUANTITY[1]
        return None
