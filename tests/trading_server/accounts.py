"""The built-in answers to the account queries: inventories, the bank
balance and the maintenance ratio.

Answers are derived from the order book the way the real service would
report them: an inventory line per stock and order type that the account
traded or holds (board lots and odd lots apart), a bank balance that today's
buys draw on, and a maintenance line per filled margin or short order.
"RepXBBASLDR" also carries the unrealized-gains report (a body with
"_oxtp"), which the server hands to the queries of queries.py.
"""

from __future__ import annotations

import dataclasses
import datetime
from typing import Any

from .orders import _check_fields, _one_of, branch_number
from .queries import BUY, ORDER_MARGIN, ORDER_SHORT, SELL, BookDesk, fee

OPRN_INVENTORY = "WktXBFTXAcc"
OPRN_BALANCE = "RepXBBASLDR"
OPRN_MAINTENANCE = "MTMXPXFIAST"
OPRNS = (OPRN_INVENTORY, OPRN_BALANCE, OPRN_MAINTENANCE)

INTF = {OPRN_INVENTORY: "ICPXBF", OPRN_BALANCE: "ICPXBB", OPRN_MAINTENANCE: "XCPRAL"}

ORDER_STOCK = 0
# Order lines ("lino") whose quantities are odd lots.
ODD_LOT_LINES = (20, 30)

# Every account starts the day with this much in the bank, in TWD; a second
# balance in USD stands before it in the reply, as the real service lists them.
BANK_BALANCE = 10_000_000
USD_BALANCE = 25_000
# Margin buys borrow this share of the value; short sales leave this share as margin.
MARGIN_LOAN_RATE = 0.6
SHORT_MARGIN_RATE = 0.9

_INVENTORY = {"lino": _one_of("0"), "sess": _one_of("0"), "txcp": _one_of("IK1SBB")}
_BALANCE = {"asac": _one_of("0"), "txcp": _one_of("-")}
_MAINTENANCE = {"mode": _one_of("0"), "txcp": _one_of("1001"), "asac": _one_of("0")}


def query_of(oprn: str, body: dict[str, Any]) -> str:
    """Which query a well-formed body asks for; ShapeError otherwise."""
    if oprn == OPRN_INVENTORY:
        _check_fields(body, _INVENTORY, {})
        return "inventories"
    if oprn == OPRN_BALANCE:
        _check_fields(body, _BALANCE, {})
        return "bank_remain"
    # The account number goes out twice: as "sett" and as "ptid".
    _check_fields(body, {**_MAINTENANCE, "ptid": _one_of(body["sett"])}, {})
    return "maintenance"


@dataclasses.dataclass
class Figures:
    """The nine figures of one inventory block."""

    lastday: int = 0
    buy: int = 0
    buy_filled: int = 0
    buy_value: int = 0
    sell: int = 0
    sell_filled: int = 0
    sell_value: int = 0

    @property
    def today(self) -> int:
        return self.lastday + self.buy_filled - self.sell_filled

    @property
    def tradable(self) -> int:
        # What is offered for sale and not yet sold is held back.
        return self.today - (self.sell - self.sell_filled)

    def keys(self, names: tuple[str, ...]) -> dict[str, int]:
        values = (self.lastday, self.buy, self.buy_filled, self.buy_value, self.today, self.tradable, self.sell,
                  self.sell_filled, self.sell_value)
        return dict(zip(names, values))


BOARD_KEYS = ("fsda", "fsdo", "fsdr", "fsdm", "fsdz", "fsca", "fsco", "fscr", "fscm")
ODD_KEYS = ("fsde", "fsdb", "fsdv", "fsdn", "fsdw", "fsce", "fscb", "fscv", "fscn")


class AccountDesk(BookDesk):
    """Answers the account queries from the order book's orders and fills."""

    intf = INTF
    query_of = staticmethod(query_of)

    # -- the queries: each returns the reply's data keys

    def _inventories(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        today = now.strftime("%Y%m%d")
        lines: dict[tuple[str, int], tuple[Figures, Figures]] = {}
        for o in self._orders_of(body):
            board, odd = lines.setdefault((o.symb, o.txtr), (Figures(), Figures()))
            figures = odd if o.lino in ODD_LOT_LINES else board
            if o.date < today:
                figures.lastday += o.txex if o.losh == BUY else -o.txex
            elif o.losh == BUY:
                figures.buy, figures.buy_filled = figures.buy + o.txsh, figures.buy_filled + o.txex
                figures.buy_value += o.txem
            elif o.losh == SELL:
                figures.sell, figures.sell_filled = figures.sell + o.txsh, figures.sell_filled + o.txex
                figures.sell_value += o.txem
        records = [
            {
                "date": today, "ptid": body["sett"], "comp": branch_number(body["comp"]), "symb": symbol,
                "fsno": order_type, **board.keys(BOARD_KEYS), **odd.keys(ODD_KEYS),
            }
            for (symbol, order_type), (board, odd) in sorted(lines.items())
        ]
        return {"XBFTXACC": {"XBBACCFSS": {"XBBACCFSS": records}}}

    def _bank_remain(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        # Today's buys hold back what they cost (filled) or may cost (working).
        today, held = now.strftime("%Y%m%d"), 0
        for o in self._orders_of(body):
            if o.date != today or o.losh != BUY or o.txtr == ORDER_SHORT:
                continue
            open_value = round((o.txpr or 0) * (o.txsh - o.txex))
            # A margin buy pays only what is not lent; the fee in full.
            share = 1 - MARGIN_LOAN_RATE if o.txtr == ORDER_MARGIN else 1
            held += round((o.txem + open_value) * share) + fee(o.txem)
        comp = branch_number(body["comp"])
        usd = {"comp": comp, "sett": body["sett"], "curr": "USD", "dbor": USD_BALANCE, "dbpr": USD_BALANCE}
        twd = {"comp": comp, "sett": body["sett"], "curr": "TWD", "dbor": BANK_BALANCE, "dbpr": BANK_BALANCE - held}
        return {"XBBASLDRS": {"XBBASLDRS": [{"XBBASLDRS": {"XBBASLDRS": [usd, twd]}}]}}

    def _maintenance(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        details = []
        margin_value = short_value = loan = short_margin = collateral = 0
        for o in self._orders_of(body):
            if o.txtr not in (ORDER_MARGIN, ORDER_SHORT) or not o.txex:
                continue
            cost = o.txem / o.txex
            value = o.txem
            line = {"symb": o.symb, "cixx": o.comm, "txtr": o.txtr, "txsh": o.txex, "m2mp": cost, "txpr": cost,
                    "dbtx": 0.0}
            if o.txtr == ORDER_MARGIN:
                lent = round(value * MARGIN_LOAN_RATE)
                margin_value, loan = margin_value + value, loan + lent
                line.update(crpr=lent, m2tp=round(value / lent * 100, 2) if lent else None, crif=0.0)
            else:
                kept = round(value * SHORT_MARGIN_RATE)
                short_value, short_margin, collateral = short_value + value, short_margin + kept, collateral + value
                line.update(dbpr=kept, dbba=float(value), m2tp=round((kept + value) / value * 100, 2) if value else None,
                            dbif=0.0)
            details.append(line)
        owed = loan + short_value
        ratio = round((margin_value + short_margin + collateral) / owed * 100, 2) if owed else 0.0
        block = {
            "scvd": now.strftime("%Y%m%d"), "comp": branch_number(body["comp"]), "ptid": body["sett"],
            "dbor": margin_value, "cror": short_value, "dbpr": short_margin if short_value else None,
            "dbba": collateral if short_value else None, "crpr": loan, "scrn": ratio,
            "XPXFSINSS": {"XPXFSINSS": details},
        }
        return {"XPXFIAST": block}
