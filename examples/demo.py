"""Example session against the test trading server.

Starts the server in its own process, registers a test user with a login
certificate made here, then opens a CoreSDK session: logs in, shows the
accounts, places an order, changes its price and cancels it, places a second
order that the server fills at once, shows the order and fill notices the
server pushed, then the position and the bank balance after the fill, logs
out and shows the session events that arrived meanwhile.
"""
import os
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from _orvik_qel import (  # noqa: E402
    BSAction,
    CoreSDK,
    MarketType,
    Order,
    OrderType,
    PriceType,
    TimeInForce,
    version,
)
from trading_server import certs  # noqa: E402
from trading_server.control import ServerProcess  # noqa: E402

PERSONAL_ID = "A123456789"
PASSWORD = "demo-password"

_say_lock = threading.Lock()


def say(line):
    """Prints one line whole: notices arrive on the library's threads while
    the main thread prints too."""
    with _say_lock:
        sys.stdout.write(f"{line}\n")


class EventLog:
    """Prints every session event as it arrives and keeps them."""

    def __init__(self):
        self.events = []
        self._cond = threading.Condition()

    def __call__(self, code, message):
        say(f"  event {code}: {message}")
        with self._cond:
            self.events.append((code, message))
            self._cond.notify_all()

    def wait_for(self, code, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: any(c == code for c, _ in self.events), timeout)


class NoticeLog:
    """Prints every pushed order, order-change and fill notice and keeps them."""

    def __init__(self):
        self.notices = []
        self._cond = threading.Condition()

    def callback(self, kind):
        def record(error, data):
            if error is not None:
                say(f"  {kind} notice: error {error}")
            elif kind == "fill":
                say(f"  fill notice: order {data.order_no} ({data.seq_no}) {data.buy_sell} {data.stock_no} "
                    f"{data.filled_qty} @ {data.filled_price}")
            else:
                say(f"  {kind} notice: order {data.order_no} ({data.seq_no}) {data.stock_no} "
                    f"{data.quantity} @ {data.after_price if data.after_price is not None else data.price} "
                    f"status {data.status}")
            with self._cond:
                self.notices.append((kind, error, data))
                self._cond.notify_all()

        return record

    def wait_count(self, n, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: len(self.notices) >= n, timeout)


def show(label, result):
    """Prints one order operation's outcome; its OrderResult when it worked."""
    if not result.is_success:
        say(f"{label}: failed: {result.message}")
        return None
    order = result.data
    say(f"{label}: order {order.order_no} ({order.seq_no}) {order.buy_sell} {order.stock_no} "
        f"{order.quantity} @ {order.after_price if order.after_price is not None else order.price} "
        f"status {order.status}")
    return order


def trade(sdk, server, account):
    """Places, reprices and cancels one order, then has a second one filled."""
    stock = sdk.stock
    notices = NoticeLog()
    sdk.set_on_order(notices.callback("order"))
    sdk.set_on_order_changed(notices.callback("order change"))
    sdk.set_on_filled(notices.callback("fill"))

    order = Order(BSAction.Buy, "2330", 2000, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                  OrderType.Stock, price="580", user_def="demo")
    placed = show("place_order", stock.place_order(account, order))
    if placed is None:
        return False
    change = stock.make_modify_price_obj(placed, "575.5")
    if show("modify_price", stock.modify_price(account, change)) is None:
        return False
    if show("cancel_order", stock.cancel_order(account, placed)) is None:
        return False
    # A check of the library refuses this one before anything is sent.
    odd = Order(BSAction.Buy, "2330", 1500, MarketType.Common, PriceType.Limit, TimeInForce.ROD,
                OrderType.Stock, price="580")
    show("place_order (1500 shares)", stock.place_order(account, odd))

    server.control.set(auto_fill=True)  # the test server fills the next order at once
    filled = show("place_order (filled)", stock.place_order(account, order))
    server.control.set(auto_fill=False)
    if filled is None:
        return False

    # place, price change, cancel, place, fill
    if not notices.wait_count(5):
        say("not every notice arrived")
        return False
    say("notices received:")
    for kind, error, data in notices.notices:
        say(f"  {kind}: {error if error is not None else type(data).__name__} {data.seq_no}")
    return holdings(sdk, account)


def holdings(sdk, account):
    """Shows the account's positions and its bank balance."""
    accounting = sdk.accounting
    inventories = accounting.inventories(account)
    if not inventories.is_success:
        say(f"inventories: failed: {inventories.message}")
        return False
    say("inventories:")
    for line in inventories.data:
        say(f"  {line.stock_no} {line.order_type}: {line.today_qty} shares today, bought {line.buy_filled_qty} "
            f"for {line.buy_value}, {line.tradable_qty} tradable")
    balance = accounting.bank_remain(account)
    if not balance.is_success:
        say(f"bank_remain: failed: {balance.message}")
        return False
    b = balance.data
    say(f"bank balance: {b.balance} {b.currency}, {b.available_balance} available")
    return bool(inventories.data)


def main() -> int:
    say(f"orvik {version()}")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        with ServerProcess(scratch / "pki") as server:
            # The client trusts the test server's authority only.
            os.environ["SSL_CERT_FILE"] = server.ca_file
            os.chdir(scratch)  # the session's log files go under ./log here
            cert = certs.make_user_cert(PERSONAL_ID, scratch / "user")
            server.control.user(PERSONAL_ID, PASSWORD, cert_pem=cert.cert_pem_text())
            url = server.wss_url()
            say(f"test trading server at {url}")

            sdk = CoreSDK(url)
            events = EventLog()
            sdk.set_on_event(events)

            result = sdk.login(PERSONAL_ID, PASSWORD, str(cert.p12_file), cert.password)
            if not result.is_success:
                say(f"login failed: {result.message}")
                return 1
            say("accounts:")
            for account in result.data:
                say(f"  {account.branch_no}-{account.account} {account.name} ({account.account_type})")

            traded = trade(sdk, server, result.data[0])

            say(f"logout: {sdk.logout()}")
            events.wait_for("302")
            say("events received:")
            for code, message in events.events:
                say(f"  {code} {message}")
            ok = traded and any(code == "200" for code, _ in events.events)
            os.chdir(ROOT)
            return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
