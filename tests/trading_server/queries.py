"""The built-in answers to the queries: today's orders and the order history,
the fill history, settlements, and the quotas of one stock.

Answers are derived from the order book (orders, their fills) the way the
real service would report them. Two operation codes serve two queries each
and are told apart by the body: "GetXBFTXOrd" (today's orders, or the order
history when "_verb" is 1) and "RepXBBOPLDR" (settlements for "_oxtp" "300",
realized gains for "301"). "RepXBBASLDR" with "_oxtp" "301" asks for the
unrealized gains. "RepXBIFSINS" answers the margin and the
day-trade query alike: its reply carries the entries of both.
"""

from __future__ import annotations

import dataclasses
import datetime
from typing import Any, Callable

from . import gains
from .logins import Logins, refusal, status_block
from .orders import (
    _COMMON,
    FORMAT_CAUSE,
    REFUSE_ACCOUNT,
    REFUSE_FORMAT,
    MARKET,
    OrderBook,
    ShapeError,
    _check_fields,
    _int_equal,
    _nonempty_text,
    _one_of,
    _text,
    branch_number,
    caller_of,
    now_taipei,
)

OPRN_ORDERS = "GetXBFTXOrd"
OPRN_FILLS = "GetXBFTXFIL"
OPRN_ACCOUNT_REPORT = "RepXBBOPLDR"
OPRN_STOCK_INFO = "RepXBIFSINS"
OPRN_ASSETS = "RepXBBASLDR"
OPRNS = (OPRN_ORDERS, OPRN_FILLS, OPRN_ACCOUNT_REPORT, OPRN_STOCK_INFO, OPRN_ASSETS)

INTF = {
    OPRN_ORDERS: "ICPXBF", OPRN_FILLS: "ICPXBF", OPRN_ACCOUNT_REPORT: "ICPXBB", OPRN_STOCK_INFO: "ICPXBI",
    OPRN_ASSETS: "ICPXBB",
}

SETTLEMENT_REPORT = "300"
REALIZED_REPORT = "301"
# "peri": "0" today's settlement, "5" the last three trading days.
SETTLEMENT_DAYS = {"0": 1, "5": 3}
CURRENCY = "NTD"

BUY = 1
SELL = 2
ORDER_MARGIN = 3
ORDER_SHORT = 4
ORDER_DAY_TRADE = 10

# Quota entry kinds ("ggno"): 3 margin and short sale, 1 day trade.
GAUGE_DAY_TRADE = 1
GAUGE_MARGIN = 3
MARGIN_QUOTA = 2_000_000
SHORT_QUOTA = 1_000_000
DAY_TRADE_QUOTA = 500_000
MARGIN_RATIO = 60
SHORT_RATIO = 90

FEE_RATE = 0.001425
MIN_FEE = 20
SELL_TAX_RATE = 0.003

_TODAY = {"date": _text, "_zero": _int_equal(0)}
_HISTORY = {"date": _text, "_verb": _int_equal(1), "_zero": _int_equal(0)}
_FILLS = {"date": _text, "_zero": _int_equal(0)}
_RANGE_OPTIONAL = {"date1": _text}
_SETTLEMENT = {"_oxtp": _one_of(SETTLEMENT_REPORT), "asac": _one_of("0"), "peri": _one_of(*SETTLEMENT_DAYS)}
_REALIZED = {"_oxtp": _one_of(REALIZED_REPORT), "asac": _one_of("0"), "peri": _one_of("9"), "agld": _text, "date": _text}
_UNREALIZED = {"_oxtp": _one_of(REALIZED_REPORT), "asac": _one_of("0")}
_STOCK_INFO = {"lino": _one_of("0"), "symb": _nonempty_text, "mark": _one_of(MARKET), "_mref": _one_of("2")}


@dataclasses.dataclass
class Answer:
    body: dict[str, Any]
    query: str = ""
    note: str = ""


def _refused(code: int, cause: str, note: str) -> Answer:
    return Answer(refusal(code, cause), note=note)


def query_of(oprn: str, body: dict[str, Any]) -> str:
    """Which query a well-formed body asks for; ShapeError otherwise."""
    if oprn == OPRN_ORDERS:
        if "_verb" in body:
            _check_fields(body, _HISTORY, _RANGE_OPTIONAL)
            return "order_history"
        _check_fields(body, _TODAY, {"date1": _text, "txse": _text, "symb": _text})
        return "order_results"
    if oprn == OPRN_FILLS:
        _check_fields(body, _FILLS, _RANGE_OPTIONAL)
        return "filled_history"
    if oprn == OPRN_ACCOUNT_REPORT:
        if body.get("_oxtp") == REALIZED_REPORT:
            _check_fields(body, _REALIZED, {})
            return "realized"
        _check_fields(body, _SETTLEMENT, {})
        return "settlement"
    if oprn == OPRN_ASSETS:
        _check_fields(body, _UNREALIZED, {})
        return "unrealized"
    _check_fields(body, _STOCK_INFO, {})
    return "stock_info"


def in_range(date: str, first: str, last: str | None) -> bool:
    return first <= date and (last is None or date <= last)


def trading_days_back(today: datetime.date, count: int) -> list[datetime.date]:
    """``today`` and the weekdays before it, newest first."""
    days, day = [], today
    while len(days) < count:
        if day.weekday() < 5 or day == today:
            days.append(day)
        day -= datetime.timedelta(days=1)
    return days


def settlement_day(trade_day: datetime.date) -> datetime.date:
    """Two weekdays after the trade."""
    day, left = trade_day, 2
    while left:
        day += datetime.timedelta(days=1)
        if day.weekday() < 5:
            left -= 1
    return day


def fee(value: int) -> int:
    return max(MIN_FEE, int(value * FEE_RATE)) if value else 0


class BookDesk:
    """Checks a query against the login and the account, then answers it from
    the order book with the subclass's ``_<query>`` method."""

    intf: dict[str, str] = {}  # the interface of each operation
    query_of: Callable[[str, dict[str, Any]], str]  # which query a body asks for, or ShapeError

    def __init__(self, book: OrderBook) -> None:
        self.book = book

    def handle(self, conn_id: int, header: dict[str, Any], body: Any, logins: Logins) -> Answer:
        oprn = header.get("_oprn")
        _, user, refused = caller_of(conn_id, header, logins, self.intf[oprn])
        if refused is not None:
            return _refused(*refused)
        try:
            if not isinstance(body, dict):
                raise ShapeError("request body must be an object")
            _check_fields(body, _COMMON, {})
            query = self.query_of(oprn, body)
        except ShapeError as exc:
            return _refused(REFUSE_FORMAT, FORMAT_CAUSE + str(exc), str(exc))
        if not self.book._owns_account(user.accounts, body["comp"], body["sett"]):
            return _refused(*REFUSE_ACCOUNT, "account not the user's")
        now = now_taipei()
        data = getattr(self, "_" + query)(body, now)
        return Answer({"TAStatus": status_block(now=now), **data}, query)

    def _orders_of(self, body: dict[str, Any]) -> list[Any]:
        return [o for o in self.book.select(sett=body["sett"]) if o.comp == body["comp"]]


class QueryDesk(BookDesk):
    """Answers the queries from the order book's orders and fills."""

    intf = INTF
    query_of = staticmethod(query_of)

    # -- the queries: each returns the reply's data keys

    def _order_results(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        # Today is the service's day, whatever date the client's clock gave.
        today = now.strftime("%Y%m%d")
        records = [o.record() for o in self._orders_of(body) if o.date == today]
        return {"XBFTXORDS": {"XBFTXORDS": records}}

    def _order_history(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        records = [o.record() for o in self._orders_of(body) if in_range(o.date, body["date"], body.get("date1"))]
        return {"XBFTXORDS": {"XBFTXORDS": records}}

    def _filled_history(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        fills = [
            f
            for f in self.book.fills
            if f["sett"] == body["sett"]
            and str(f["comp"]) == body["comp"]
            and in_range(f["date"], body["date"], body.get("date1"))
        ]
        return {"XBFTXFILS": {"XBFTXFILS": fills}}

    def _settlement(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        orders = self._orders_of(body)
        days = []
        for day in trading_days_back(now.date(), SETTLEMENT_DAYS[body["peri"]]):
            date = day.strftime("%Y%m%d")
            bought = sum(o.txem for o in orders if o.date == date and o.losh == BUY)
            sold = sum(o.txem for o in orders if o.date == date and o.losh == SELL)
            buy_fee, sell_fee, sell_tax = fee(bought), fee(sold), int(sold * SELL_TAX_RATE)
            amounts = {
                "setd": settlement_day(day).strftime("%Y%m%d"),
                "cror1": bought, "crtx10": buy_fee, "cror1000": bought + buy_fee, "crtx20": 0,
                "dbor1": sold, "crmx10": sell_fee, "dbor1000": sold - sell_fee - sell_tax, "crmx20": sell_tax,
                "curr": CURRENCY,
            }
            days.append({"date": date, "XBBOPLDRS": {"XBBOPLDRS": [amounts]}})
        return {"XBBOPACCS": self._account_block(body, days)}

    def _realized(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        lines = gains.realized_lines(self.book.fills, body["comp"], body["sett"], body["agld"], body["date"],
                                     now.strftime("%Y%m%d"))
        return {"XBBOPACCS": self._account_block(body, [{"XBBOPRNSS": {"XBBOPRNSS": lines}}])}

    def _unrealized(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        return gains.unrealized_body(self.book.fills, body["comp"], body["sett"], now.strftime("%Y%m%d"))

    @staticmethod
    def _account_block(body: dict[str, Any], days: list[dict[str, Any]]) -> dict[str, Any]:
        return {"ptid": body["sett"], "comp": branch_number(body["comp"]), "XBBOPACCS": days}

    def _stock_info(self, body: dict[str, Any], now: datetime.datetime) -> dict[str, Any]:
        symbol, today = body["symb"], now.strftime("%Y%m%d")
        used: dict[int, int] = {ORDER_MARGIN: 0, ORDER_SHORT: 0, ORDER_DAY_TRADE: 0}
        for o in self._orders_of(body):
            if o.date == today and o.symb == symbol and o.txtr in used:
                used[o.txtr] += o.txsh
        day_trade = {
            "ggno": GAUGE_DAY_TRADE, "symb": symbol, "ggdd": today, "ggso": DAY_TRADE_QUOTA,
            "ggsr": DAY_TRADE_QUOTA - used[ORDER_DAY_TRADE], "gglo": None, "gglr": None, "ggif": 0,
        }
        margin = {
            "ggno": GAUGE_MARGIN, "symb": symbol, "ggdd": today, "ggso": SHORT_QUOTA,
            "ggsr": SHORT_QUOTA - used[ORDER_SHORT], "gglo": MARGIN_QUOTA, "gglr": MARGIN_QUOTA - used[ORDER_MARGIN],
            "gglx": MARGIN_RATIO, "ggsx": SHORT_RATIO,
        }
        entry = {"symb": symbol, "XPIGAUGES": {"XPIGAUGES": [day_trade, margin]}}
        return {"XBIFSINSS": {"XBIFSINSS": [entry]}}
