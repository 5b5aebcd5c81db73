"""Latency of the library against a minimal Python WebSocket client, in one run.

Both talk to the test trading server on this machine, and their samples are
taken in turn (library, client, client, library, ...), so that whatever else
the machine does at a moment hits both sides alike. The bare client is one
``websockets`` connection on an asyncio loop of its own; it sends the very
frame the library sent (captured by the server) on a session of the same
kind, and reads the whole reply (header and body) before it stops the clock,
as the library reads it into a record.

Rows:

- order, unsigned: ``stock.place_order`` after a login for direct market
  access against the client resending that unsigned frame on such a session;
- order, signed: ``stock.place_order`` after a certificate login, whose frame
  is signed (RSA-2048), against the client resending that signed frame on a
  certificate session (the server verifies the signature for both). The
  library's times less the signature, timed with the same key by the
  library's own signing code (``orvik-sign-time``) between the round trips,
  make the row "less signature";
- order query: ``stock.get_order_results`` (today's orders, a few booked
  ones, read into Python objects) against the client resending its frame;
- push to callback: the server stamps an order notice with its wall clock
  just before it writes it; the library's ``on_order`` callback and the
  client (once it has decoded the notice) note when it reached them;
- batch: one ``stock.batch_place_order`` of 100 orders against 100 single
  ``place_order`` calls, signed, on the same session.

Prints the median and 99th percentile of each, the library / client ratio,
the signature time, and the push throughput: bursts of notices sent back to
back, counted through to the library's callback and, for scale, to the bare
client, a burst to each side in turn; the median burst of each side.
"""
import argparse
import asyncio
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import websockets  # noqa: E402
from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce  # noqa: E402
from trading_server import certs  # noqa: E402
from trading_server.control import ServerProcess  # noqa: E402
from trading_server.orders import signed_text  # noqa: E402

PERSONAL_ID = "A123456789"
PASSWORD = "bench-password"
DMA_CLERK = "36861"
ORDER_OPRN, ORDER_INTF = "SetXBFTXOrd", "ICPXBF"
QUERY_OPRN, QUERY_INTF = "GetXBFTXOrd", "ICPXBF"
SIGN_HELPER_PLACES = ("build/py/bench/orvik-sign-time", "build/dev/bench/orvik-sign-time")


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def summary(values):
    return statistics.median(values), percentile(values, 0.99)


def new_order():
    return Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                 price="500")


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def decode_frame(text):
    """(header, body) of a frame: two JSON values back to back."""
    decoder = json.JSONDecoder()
    header, end = decoder.raw_decode(text)
    body, _ = decoder.raw_decode(text, end)
    return header, body


class BareClient:
    """One bare asyncio websockets connection, on a loop thread of its own."""

    def __init__(self, url, ca_file):
        self.ctx = ssl.create_default_context(cafile=ca_file)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ws = self.run(self._connect(url))
        self.next_id = 0

    async def _connect(self, url):
        return await websockets.connect(url, ssl=self.ctx, max_size=None, ping_interval=None)

    def run(self, coro, timeout=60):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self):
        self.run(self.ws.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)

    async def _call(self, oprn, intf, body_text):
        request_id = str(self.next_id)
        self.next_id += 1
        header = {"_oprn": oprn, "_requestID": request_id}
        if intf:
            header["_intf"] = intf
        start = time.perf_counter()
        await self.ws.send(compact(header) + body_text)
        while True:
            reply_header, reply_body = decode_frame(await self.ws.recv())
            if reply_header.get("_requestID") == request_id:
                return time.perf_counter() - start, reply_body

    def call(self, oprn, intf, body_text):
        """(seconds, reply body) of one round trip."""
        return self.run(self._call(oprn, intf, body_text))

    async def _read_pushes(self, count):
        """When each of `count` order notices arrived, with its stamp."""
        got = []
        while len(got) < count:
            text = await self.ws.recv()
            header, body = decode_frame(text)
            arrived = time.time_ns()
            if str(header.get("_t", "")).endswith(".XBFTXORD"):
                got.append((arrived, int(body["clor"])))
        return got

    def read_pushes(self, count):
        return asyncio.run_coroutine_threadsafe(self._read_pushes(count), self.loop)


class SignTimer:
    """The library's signing code run with the user's key, in a helper process."""

    def __init__(self, helper, p12_file, p12_password, text, scratch):
        text_file = scratch / "signed-text"
        text_file.write_text(text, encoding="utf-8")
        self.proc = subprocess.Popen([str(helper), str(p12_file), p12_password, str(text_file)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def times_us(self, count):
        self.proc.stdin.write(f"{count}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("orvik-sign-time ended early")
        return [int(t) / 1e3 for t in line.split()]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def find_sign_helper(given):
    if given:
        return Path(given).resolve()  # the bench runs in a directory of its own
    for place in SIGN_HELPER_PLACES:
        if (ROOT / place).is_file():
            return ROOT / place
    return None


def interleaved(count, warmup, library, client, between=None):
    """(library, client) samples in microseconds, taken in turn; the order
    flips each round. None when a call fails."""
    lib_us, cli_us = [], []
    for i in range(count + warmup):
        sides = ((library, lib_us), (client, cli_us))
        for take, out in sides if i % 2 == 0 else reversed(sides):
            elapsed = take()
            if elapsed is None:
                return None
            if i >= warmup:
                out.append(elapsed * 1e6)
        if between is not None:
            between(i >= warmup)
    return lib_us, cli_us


def library_call(name, call):
    def take():
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        if not result.is_success:
            print(f"{name} failed: {result.message}")
            return None
        return elapsed
    return take


def client_call(client, oprn, intf, body_text, check):
    def take():
        elapsed, body = client.call(oprn, intf, body_text)
        if not check(body):
            print(f"the bare client's {oprn} was refused: {body.get('TAStatus')}")
            return None
        return elapsed
    return take


def accepted(body):
    status = body.get("TAStatus") if isinstance(body, dict) else None
    return isinstance(status, dict) and not status.get("code")


def last_frame(server, oprn, conn):
    return server.control.frames(oprn=oprn, conn=conn)[-1]


def body_text_of(frame):
    """The body text of a recorded frame, exactly as it was sent."""
    return frame["raw"][len(compact(frame["header"])):]


def batch_rounds(stock, account, rounds, size):
    """(batch call, single calls) in microseconds per round, or None on a failure."""
    batch_us, single_us = [], []
    orders = [new_order() for _ in range(size)]
    for i in range(rounds + 2):
        start = time.perf_counter()
        result = stock.batch_place_order(account, orders)
        batch = time.perf_counter() - start
        if not result.is_success or len(result.data) != size:
            print(f"batch_place_order failed: {result.message}")
            return None
        start = time.perf_counter()
        for order in orders:
            if not stock.place_order(account, order).is_success:
                print("place_order failed in the batch comparison")
                return None
        single = time.perf_counter() - start
        if i >= 2:  # warm-up rounds
            batch_us.append(batch * 1e6)
            single_us.append(single * 1e6)
    return batch_us, single_us


class PushWatch:
    """The library's on_order callback: the delay of each notice, and the
    arrival of the last one of a burst."""

    def __init__(self):
        self.lock = threading.Lock()
        self.expect = 0
        self.delays = []
        self.last = 0
        self.done = threading.Event()

    def arm(self, count):
        with self.lock:
            self.expect, self.delays = count, []
            self.done.clear()

    def __call__(self, error, order):
        now = time.time_ns()
        with self.lock:
            self.delays.append((now - int(order.user_def)) / 1e3)
            self.last = now
            if len(self.delays) >= self.expect:
                self.done.set()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orders", type=int, default=300, help="orders per side and row")
    parser.add_argument("--pushes", type=int, default=300, help="pushed notices per side")
    parser.add_argument("--queries", type=int, default=300, help="order queries per side")
    parser.add_argument("--booked", type=int, default=10, help="orders booked before the queries")
    parser.add_argument("--batch-rounds", type=int, default=20, help="rounds of the batch comparison")
    parser.add_argument("--batch-size", type=int, default=100, help="orders per batch")
    parser.add_argument("--burst", type=int, default=20000, help="notices in a throughput burst")
    parser.add_argument("--bursts", type=int, default=5, help="throughput bursts per side")
    parser.add_argument("--warmup", type=int, default=20, help="samples per side dropped first")
    parser.add_argument("--sign-helper", help="orvik-sign-time (default: looked for under build/)")
    args = parser.parse_args()

    helper = find_sign_helper(args.sign_helper)
    if helper is None or not helper.is_file():
        print("orvik-sign-time not found: build with ORVIK_TESTS=ON (make build) or pass --sign-helper")
        return 1

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        with ServerProcess(scratch / "pki") as server:
            os.environ["SSL_CERT_FILE"] = server.ca_file
            os.chdir(scratch)
            cert = certs.make_user_cert(PERSONAL_ID, scratch / "user")
            server.control.user(PERSONAL_ID, PASSWORD, cert_pem=cert.cert_pem_text())
            server.control.set(push_orders=False)
            url = server.wss_url()

            def conn_ids():
                return {s["conn"] for s in server.control.sessions()}

            # The library: a certificate session (signed orders) and one for
            # direct market access (unsigned orders).
            before = conn_ids()
            sdk = CoreSDK(url)
            login = sdk.login(PERSONAL_ID, PASSWORD, str(cert.p12_file), cert.password)
            if not login.is_success:
                print(f"login failed: {login.message}")
                return 1
            account, stock = login.data[0], sdk.stock
            (lib_cert_conn,) = conn_ids() - before
            Path("dma_setting.json").write_text("{}")
            before = conn_ids()
            dma_sdk = CoreSDK(url)
            dma_login = dma_sdk.dma_login(PERSONAL_ID, PASSWORD)
            if not dma_login.is_success:
                print(f"login for direct market access failed: {dma_login.message}")
                return 1
            dma_account, dma_stock = dma_login.data[0], dma_sdk.stock
            (lib_dma_conn,) = conn_ids() - before

            # The bare client: the same two kinds of session. The certificate
            # one replays the library's signed login.
            bare_cert = BareClient(url, server.ca_file)
            login_frame = [f for f in server.control.frames(oprn="AthMFAAUTHN", conn=lib_cert_conn)
                           if f["body"].get("auca") == 100][-1]
            _, reply = bare_cert.call("AthMFAAUTHN", "", body_text_of(login_frame))
            bare_dma = BareClient(url, server.ca_file)
            dma = {"_clid": "Tazel_Py_API,1.0.3", "_json": 1, "auin": PASSWORD, "auno": 0, "clerk": DMA_CLERK,
                   "ptid": PERSONAL_ID}
            _, dma_reply = bare_dma.call("AthPWDAUTHN", "", compact(dma))
            if not accepted(reply) or not accepted(dma_reply):
                print("the bare client's logins failed")
                return 1
            sessions = {s["conn"]: s["via"] for s in server.control.sessions()}
            bare_dma_conn = next(c for c, via in sessions.items() if via == "dma" and c != lib_dma_conn)

            # Order queries over a small book, before the orders below fill it.
            for _ in range(args.booked):
                if not stock.place_order(account, new_order()).is_success:
                    print("place_order failed while booking")
                    return 1
            if not stock.get_order_results(account).is_success:
                return 1
            query_body = body_text_of(last_frame(server, QUERY_OPRN, lib_cert_conn))
            query = interleaved(args.queries, args.warmup,
                                library_call("get_order_results", lambda: stock.get_order_results(account)),
                                client_call(bare_cert, QUERY_OPRN, QUERY_INTF, query_body, accepted))
            if query is None:
                return 1

            # Unsigned orders.
            if not dma_stock.place_order(dma_account, new_order()).is_success:
                return 1
            unsigned_body = body_text_of(last_frame(server, ORDER_OPRN, lib_dma_conn))
            unsigned = interleaved(args.orders, args.warmup,
                                   library_call("place_order", lambda: dma_stock.place_order(dma_account, new_order())),
                                   client_call(bare_dma, ORDER_OPRN, ORDER_INTF, unsigned_body, accepted))
            if unsigned is None:
                return 1

            # Signed orders, with the signature timed between the round trips.
            if not stock.place_order(account, new_order()).is_success:
                return 1
            signed_frame = last_frame(server, ORDER_OPRN, lib_cert_conn)
            signer = SignTimer(helper, cert.p12_file, cert.password, signed_text(signed_frame["body"])[1], scratch)
            sign_us = []
            signer.times_us(args.warmup)
            signed = interleaved(args.orders, args.warmup,
                                 library_call("place_order", lambda: stock.place_order(account, new_order())),
                                 client_call(bare_cert, ORDER_OPRN, ORDER_INTF, body_text_of(signed_frame), accepted),
                                 between=lambda keep: sign_us.extend(signer.times_us(1)) if keep else None)
            signer.close()
            if signed is None:
                return 1

            # One batch against as many single orders.
            batched = batch_rounds(stock, account, args.batch_rounds, args.batch_size)
            if batched is None:
                return 1

            # Push delays: one notice at a time, to each side in turn.
            watch = PushWatch()
            sdk.set_on_order(watch)
            push_lib, push_cli = [], []

            def library_push():
                watch.arm(1)
                server.control.push_stamped(1, conn=lib_cert_conn, ptid=PERSONAL_ID)
                if not watch.done.wait(30):
                    print("a notice never reached the library's callback")
                    return None
                return watch.delays[0] / 1e6

            def client_push():
                pending = bare_dma.read_pushes(1)
                server.control.push_stamped(1, conn=bare_dma_conn, ptid=PERSONAL_ID)
                ((arrived, stamp),) = pending.result(30)
                return (arrived - stamp) / 1e9

            pushes = interleaved(args.pushes, args.warmup, library_push, client_push)
            if pushes is None:
                return 1

            # Throughput: bursts sent back to back, to each side in turn.
            def library_burst():
                watch.arm(args.burst)
                start = time.time_ns()
                server.control.push_stamped(args.burst, conn=lib_cert_conn, ptid=PERSONAL_ID, wait=False)
                if not watch.done.wait(300):
                    print(f"only {len(watch.delays)} of {args.burst} notices reached the callback")
                    return None
                return (watch.last - start) / 1e9

            def client_burst():
                pending = bare_dma.read_pushes(args.burst)
                start = time.time_ns()
                server.control.push_stamped(args.burst, conn=bare_dma_conn, ptid=PERSONAL_ID, wait=False)
                return (pending.result(300)[-1][0] - start) / 1e9

            bursts = interleaved(args.bursts, 0, library_burst, client_burst)
            if bursts is None:
                return 1
            lib_rate, cli_rate = (statistics.median([args.burst / (us / 1e6) for us in side]) for side in bursts)

            bare_cert.close()
            bare_dma.close()
            dma_sdk.logout()
            sdk.logout()

    lib_signed, cli_signed = signed
    sign_median, sign_p99 = summary(sign_us)
    rows = [
        ("order, unsigned", *unsigned),
        ("order, signed", lib_signed, cli_signed),
        ("  less signature", [t - sign_median for t in lib_signed], cli_signed),
        ("order query", *query),
        ("push to callback", *pushes),
    ]
    print(f"{'':18} {'library median':>15} {'p99':>10} {'client median':>15} {'p99':>10} {'ratio':>7}")
    for name, lib, cli in rows:
        lm, lp = summary(lib)
        cm, cp = summary(cli)
        print(f"{name:18} {lm:13.1f}us {lp:8.1f}us {cm:13.1f}us {cp:8.1f}us {lm / cm:7.2f}")
    print(f"\nsignature (RSA-2048, the library's signing code, same key): median {sign_median:.1f}us, "
          f"p99 {sign_p99:.1f}us")
    print(f"push throughput, median of {args.bursts} bursts of {args.burst} per side: "
          f"library callbacks {lib_rate:,.0f}/s, bare client {cli_rate:,.0f}/s")
    batch_us, single_us = batched
    bm, bp = summary(batch_us)
    sm, sp = summary(single_us)
    print(f"\n{'':18} {'batch median':>15} {'p99':>10} {'singles median':>15} {'p99':>10} {'ratio':>7}")
    print(f"{f'{args.batch_size} orders':18} {bm:13.1f}us {bp:8.1f}us {sm:13.1f}us {sp:8.1f}us {bm / sm:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
