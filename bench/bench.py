"""Latency of the library against a minimal Python WebSocket client, in one run.

Both talk to the test trading server on this machine:

(a) order round trip: ``stock.place_order`` against the same request frame sent
    by a bare ``websockets`` client that reads its reply. After a certificate
    login the library signs every order (RSA-2048), which the bare client,
    resending a signed frame, does not; the same run after a login for direct
    market access (no signature) compares the rest of the path;
(b) query round trip: ``stock.get_order_results`` (today's orders, a few
    booked ones, read into Python objects) against the same request frame sent
    by the bare client, which reads the reply's header only;
(c) batch: one ``stock.batch_place_order`` of 100 orders against 100 single
    ``place_order`` calls, signed, on the same session;
(d) push delay: the server stamps order notices with its wall clock when it
    writes them; the library's ``on_order`` callback and the bare client each
    note when the notice reached them.

Prints the median and 99th percentile of each, and the library / client ratio.
"""
import argparse
import asyncio
import json
import os
import ssl
import statistics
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

PERSONAL_ID = "A123456789"
PASSWORD = "bench-password"
DMA_CLERK = "36861"


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def summary(values):
    return statistics.median(values), percentile(values, 0.99)


def new_order():
    return Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
                 price="500")


def frame(header, body_text):
    return json.dumps(header, separators=(",", ":"), sort_keys=True) + body_text


class MinimalClient:
    """A bare asyncio websockets client on its own thread."""

    def __init__(self, url, ca_file):
        self.url = url
        self.ctx = ssl.create_default_context(cafile=ca_file)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ws = self.run(self._connect())
        self.next_id = 0

    async def _connect(self):
        return await websockets.connect(self.url, ssl=self.ctx, max_size=None, ping_interval=None)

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
        await self.ws.send(frame(header, body_text))
        while True:
            text = await self.ws.recv()
            reply_header, _ = json.JSONDecoder().raw_decode(text)
            if reply_header.get("_requestID") == request_id:
                return time.perf_counter() - start

    def call(self, oprn, intf, body_text):
        return self.run(self._call(oprn, intf, body_text))

    async def _read_pushes(self, count):
        delays = []
        while len(delays) < count:
            text = await self.ws.recv()
            arrived = time.time_ns()
            header, end = json.JSONDecoder().raw_decode(text)
            if not str(header.get("_t", "")).endswith(".XBFTXORD"):
                continue
            body, _ = json.JSONDecoder().raw_decode(text, end)
            delays.append((arrived - int(body["clor"])) / 1e3)
        return delays

    def read_pushes(self, count):
        return asyncio.run_coroutine_threadsafe(self._read_pushes(count), self.loop)


def round_trips(name, call, count, warmup=20):
    """Round trips of `call()` in microseconds, or None on a failure."""
    times = []
    for i in range(count + warmup):
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        if not result.is_success:
            print(f"{name} failed: {result.message}")
            return None
        if i >= warmup:
            times.append(elapsed * 1e6)
    return times


def place_orders(stock, account, count, warmup=20):
    return round_trips("place_order", lambda: stock.place_order(account, new_order()), count, warmup)


def query_orders(stock, account, count, warmup=20):
    return round_trips("get_order_results", lambda: stock.get_order_results(account), count, warmup)


def sent_body(server, oprn):
    """The body text of the last frame the library sent under ``oprn``."""
    sent = server.control.frames(oprn=oprn)[-1]
    header_text = json.dumps(sent["header"], separators=(",", ":"), sort_keys=True)
    return sent["raw"][len(header_text):]


def client_calls(client, oprn, intf, body_text, count, warmup=20):
    times = []
    for i in range(count + warmup):
        elapsed = client.call(oprn, intf, body_text)
        if i >= warmup:
            times.append(elapsed * 1e6)
    return times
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--orders", type=int, default=300, help="orders per side")
    parser.add_argument("--pushes", type=int, default=300, help="pushed notices per side")
    parser.add_argument("--queries", type=int, default=300, help="order queries per side")
    parser.add_argument("--booked", type=int, default=10, help="orders booked before the queries")
    parser.add_argument("--batch-rounds", type=int, default=20, help="rounds of the batch comparison")
    parser.add_argument("--batch-size", type=int, default=100, help="orders per batch")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        with ServerProcess(scratch / "pki") as server:
            os.environ["SSL_CERT_FILE"] = server.ca_file
            os.chdir(scratch)
            cert = certs.make_user_cert(PERSONAL_ID, scratch / "user")
            server.control.user(PERSONAL_ID, PASSWORD, cert_pem=cert.cert_pem_text())
            server.control.set(push_orders=False)
            url = server.wss_url()

            sdk = CoreSDK(url)
            login = sdk.login(PERSONAL_ID, PASSWORD, str(cert.p12_file), cert.password)
            if not login.is_success:
                print(f"login failed: {login.message}")
                return 1
            account = login.data[0]
            stock = sdk.stock

            client = MinimalClient(url, server.ca_file)
            dma = {"_clid": "Tazel_Py_API,1.0.3", "_json": 1, "auin": PASSWORD, "auno": 0, "clerk": DMA_CLERK,
                   "ptid": PERSONAL_ID}
            client.call("AthPWDAUTHN", "", json.dumps(dma, separators=(",", ":"), sort_keys=True))
            conns = {s["via"]: s["conn"] for s in server.control.sessions()}

            # (b) query round trips over a small book, before the orders below fill it
            if place_orders(stock, account, args.booked, warmup=0) is None:
                return 1
            library_query = query_orders(stock, account, args.queries)
            if library_query is None:
                return 1
            client_query = client_calls(client, "GetXBFTXOrd", "ICPXBF", sent_body(server, "GetXBFTXOrd"),
                                        args.queries)

            # (a) order round trips, signed
            library_rt = place_orders(stock, account, args.orders)
            if library_rt is None:
                return 1

            body_text = sent_body(server, "SetXBFTXOrd")
            client_rt = []
            for i in range(args.orders + 20):
                elapsed = client.call("SetXBFTXOrd", "ICPXBF", body_text)
                if i >= 20:
                    client_rt.append(elapsed * 1e6)

            # (a) again, unsigned, on a second session
            Path("dma_setting.json").write_text("{}")
            dma_sdk = CoreSDK(url)
            dma_login = dma_sdk.dma_login(PERSONAL_ID, PASSWORD)
            if not dma_login.is_success:
                print(f"login for direct market access failed: {dma_login.message}")
                return 1
            unsigned_rt = place_orders(dma_sdk.stock, dma_login.data[0], args.orders)
            if unsigned_rt is None:
                return 1
            dma_sdk.logout()

            # (c) one batch against as many single orders
            batched = batch_rounds(stock, account, args.batch_rounds, args.batch_size)
            if batched is None:
                return 1

            # (d) push delays
            got = []
            done = threading.Event()

            def on_order(error, order):
                got.append((time.time_ns() - int(order.user_def)) / 1e3)
                if len(got) >= args.pushes:
                    done.set()

            sdk.set_on_order(on_order)
            server.control.push_stamped(args.pushes, interval=0.005, conn=conns["cert"], ptid=PERSONAL_ID)
            done.wait(60)
            library_push = got[:]
            pending = client.read_pushes(args.pushes)
            server.control.push_stamped(args.pushes, interval=0.005, conn=conns["dma"], ptid=PERSONAL_ID)
            client_push = pending.result(60)
            client.close()
            sdk.logout()

    rows = [
        ("order, signed", library_rt, client_rt),
        ("order, unsigned", unsigned_rt, client_rt),
        ("order query", library_query, client_query),
        ("push to callback", library_push, client_push),
    ]
    print(f"{'':18} {'library median':>15} {'p99':>10} {'client median':>15} {'p99':>10} {'ratio':>7}")
    for name, lib, cli in rows:
        lm, lp = summary(lib)
        cm, cp = summary(cli)
        print(f"{name:18} {lm:13.1f}us {lp:8.1f}us {cm:13.1f}us {cp:8.1f}us {lm / cm:7.2f}")
    batch_us, single_us = batched
    bm, bp = summary(batch_us)
    sm, sp = summary(single_us)
    print(f"\n{'':18} {'batch median':>15} {'p99':>10} {'singles median':>15} {'p99':>10} {'ratio':>7}")
    print(f"{f'{args.batch_size} orders':18} {bm:13.1f}us {bp:8.1f}us {sm:13.1f}us {sp:8.1f}us {bm / sm:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
