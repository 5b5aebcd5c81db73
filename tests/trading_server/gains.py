"""Positions and gains of an account, made from the fills the server booked.

Fills are taken in the order they were made, per stock and order type. A fill
on the side of the open position (or on none) adds to it at the average
cost; one on the other side closes what it can, at that average cost, and
is a realized line (profit or loss before fees and tax); what is left of it
opens a position the other way. The last fill price of a stock marks its
open positions for the unrealized gains.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Iterable

from .orders import branch_number

BUY = 1
SELL = 2


@dataclasses.dataclass
class Position:
    side: int = BUY
    quantity: int = 0
    cost: float = 0.0  # average price of the open quantity
    today: int = 0  # of it, opened by today's fills


def _split(value: float) -> tuple[int, int]:
    """(profit, loss) of a signed amount, rounded to whole dollars."""
    amount = round(value)
    return max(amount, 0), max(-amount, 0)


def replay(fills: Iterable[dict[str, Any]], today: str) -> tuple[dict[tuple[str, int], Position], list[dict[str, Any]]]:
    """The open positions per (stock, order type) and the realized lines, in fill order."""
    positions: dict[tuple[str, int], Position] = {}
    realized: list[dict[str, Any]] = []
    for fill in fills:
        position = positions.setdefault((fill["symb"], fill["txtr"]), Position())
        side, quantity, price = fill["losh"], fill["agsh"], float(fill["fxpr"])
        if position.quantity and side != position.side:
            closed = min(quantity, position.quantity)
            gain = (price - position.cost) * closed * (1 if position.side == BUY else -1)
            profit, loss = _split(gain)
            realized.append({
                "date": fill["date"], "comp": fill["comp"], "sett": fill["sett"], "symb": fill["symb"],
                "losh": side, "opsh": closed, "oppr": price, "astr": fill["txtr"],
                "XBBOPAST": [{"jodo10060": profit, "joco10060": loss}],
            })
            position.quantity -= closed
            position.today = min(position.today, position.quantity)
            quantity -= closed
        if quantity:
            if not position.quantity:
                position.side, position.cost, position.today = side, 0.0, 0
            total = position.quantity + quantity
            position.cost = (position.cost * position.quantity + price * quantity) / total
            position.quantity = total
            if fill["date"] == today:
                position.today += quantity
    return positions, realized


def last_prices(fills: Iterable[dict[str, Any]]) -> dict[str, float]:
    return {fill["symb"]: float(fill["fxpr"]) for fill in fills}


def account_fills(fills: Iterable[dict[str, Any]], comp: str, sett: str) -> list[dict[str, Any]]:
    return [f for f in fills if f["sett"] == sett and str(f["comp"]) == comp]


def unrealized_body(all_fills: list[dict[str, Any]], comp: str, sett: str, today: str) -> dict[str, Any]:
    """{"XBBASLDRS": {"XBBASLDRS": [{"XBBASSETS": {"XBBASSETS": [lines]}}]}}, one line per open position."""
    positions, _ = replay(account_fills(all_fills, comp, sett), today)
    marks = last_prices(all_fills)
    lines = []
    for (symb, order_type), p in positions.items():
        if not p.quantity:
            continue
        sign = 1 if p.side == BUY else -1
        profit, loss = _split((marks[symb] - p.cost) * p.quantity * sign)
        lines.append({
            "date": today, "sett": sett, "comp": branch_number(comp), "symb": symb, "losh": p.side,
            "astr": order_type, "aspr": round(p.cost, 4), "asvs": p.quantity, "assh": p.today,
            "jodo30060": profit, "joco30060": loss,
        })
    return {"XBBASLDRS": {"XBBASLDRS": [{"XBBASSETS": {"XBBASSETS": lines}}]}}


def realized_lines(all_fills: list[dict[str, Any]], comp: str, sett: str, first: str, last: str,
                   today: str) -> list[dict[str, Any]]:
    """The realized lines dated from ``first`` to ``last``."""
    _, realized = replay(account_fills(all_fills, comp, sett), today)
    return [line for line in realized if first <= line["date"] <= last]
