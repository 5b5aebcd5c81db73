"""Writes the seed inputs of the fuzz targets, made by the test trading
server's own code: a user logs in, places, fills, changes and cancels orders
and batches, and asks every query; each reply and notice the server builds
on the way is a seed.

    python3 make_seeds.py OUT_DIR

OUT_DIR/<target>/ gets the seeds of each target: whole frames for
"inbound", reply bodies for the families, JSON texts for "settings_file",
received and sent frames with a tail of planting choices for "secrets",
URL texts (with a redirect's Location after a newline) for "url".
Two seeds nest arrays to the reader's depth bound and one past it. The
trading runs twice: once with short texts, once with symbols, an account
number, user texts and account names past the small-string buffer of a
string, so that every family's lists hold several records with long texts.
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

from trading_server import accounts, batches, logins, orders, queries  # noqa: E402
from trading_server.wire import compact, default_reply_header  # noqa: E402

PTID = "A123456789"
PASSWORD = "orvik-pw"
CONN = 1
COMMON = {"_json": 1, "comp": "6460", "sett": "9809789", "domn": "1", "sbdm": "0", "clerk": "36861"}
# Texts past a string's small buffer (15 bytes) live on the heap: a view
# into a freed copy of one reads freed memory, which AddressSanitizer sees,
# where a short one reads a stack slot that is still there.
LONG_SYMBOLS = (
    "2330-TWSE-common",  # 16 bytes
    "台積電-2330-T",  # 16 bytes, multi-byte
    "9" * 40,
    "2317-" + "鴻海精密工業" * 20,  # several hundred bytes
)
LONG_USER_DEFS = ("user-def-0123456", "委託備註" * 10, None, "x" * 300)
LONG_ACCOUNT = "98097890000000000000"
LONG_COMMON = {**COMMON, "sett": LONG_ACCOUNT}
MAX_DEPTH = 256  # of the library's JSON reader
MAX_LEN = 1 << 20
# The inbound target reads a reply as the family its request ID's last digit
# names, in this order (replies.hpp).
FAMILIES = ("orders", "fills", "batches", "accounts", "settlements", "inventories", "gains", "maintenance",
            "bank_balance", "quotas")


class Seeds:
    def __init__(self) -> None:
        self.by_target: dict[str, dict[str, bytes]] = {}
        self.count = 0

    def add(self, target: str, text: str | bytes) -> None:
        data = text.encode() if isinstance(text, str) else text
        assert len(data) <= MAX_LEN, (target, len(data))
        self.by_target.setdefault(target, {})[hashlib.sha1(data).hexdigest()] = data

    def reply(self, family: str, oprn: str, body: dict[str, Any]) -> None:
        """A reply: its body to the family's target, the whole frame to inbound."""
        self.count += 1
        self.add(family, compact(body))
        request_id = f"{self.count}{FAMILIES.index(family)}"
        self.add("inbound", compact(default_reply_header(oprn, request_id)) + compact(body))

    def push(self, header: dict[str, Any], body: dict[str, Any], family: str) -> None:
        self.add(family, compact(body))
        self.add("inbound", compact(header) + compact(body))

    def write(self, out: Path) -> None:
        for target, seeds in self.by_target.items():
            folder = out / target
            folder.mkdir(parents=True, exist_ok=True)
            for name, data in seeds.items():
                (folder / name).write_bytes(data)


def header(oprn: str, intf: str = orders.ORDER_INTF) -> dict[str, Any]:
    return {"_oprn": oprn, "_requestID": "0", "_intf": intf}


def new_order(symb: str, losh: str, txtr: str, lino: str = "0", txpt: str = "0", price: str | None = "500",
              quantity: int = 1000, clor: str | None = None, common: dict[str, Any] = COMMON) -> dict[str, Any]:
    body = {**common, "_oxtp": "0", "lino": lino, "losh": losh, "symb": symb, "txpt": txpt,
            "txpr": price if txpt == "0" else None, "txsh": quantity, "txcn": "0", "txtr": txtr}
    if clor is not None:
        body["clor"] = clor
    return body


def change_of(order: orders.Order) -> dict[str, Any]:
    return {**COMMON, "sett": order.sett, "txse": order.txse, "comm": order.comm, "date": order.date, "asty": "1", "symb": order.symb}


def login(seeds: Seeds, who: logins.Logins) -> None:
    tradable = dict(logins.DEFAULT_ACCOUNT)
    elsewhere = {**tradable, "ptid": "9809790", "chmm_21": "10.0.0.8"}
    closed = {**tradable, "ptid": "9809791", "chst_25": 1}
    futures = {**tradable, "ptid": "9809792", "domn": 2, "mode": 10000}
    long_named = {**tradable, "ptid": LONG_ACCOUNT, "name": "測試帳戶" * 30}
    user = logins.parse_user({"ptid": PTID, "password": PASSWORD,
                              "accounts": [tradable, elsewhere, closed, futures, long_named],
                              "auec": "20991231", "auea": "請於期限內變更密碼", "lmor": logins.DEFAULT_LMOR,
                              "token": "orvik-token"})
    who.users[PTID] = user
    dma = {"_clid": logins.CLIENT_ID_PREFIX + "1.0.3", "_json": 1, "auin": PASSWORD, "auno": 0, "clerk": "36861",
           "ptid": PTID}
    phase1 = {**dma, "auca": 0, "domn": 0, "mode": 0, "clerk": "36860"}
    seeds.reply("accounts", logins.OPRN_CERT_LOGIN, who.handle(CONN, logins.OPRN_CERT_LOGIN, phase1).body)
    seeds.reply("accounts", logins.OPRN_DMA_LOGIN, who.handle(CONN, logins.OPRN_DMA_LOGIN, {**dma, "auin": "x"}).body)
    seeds.reply("accounts", logins.OPRN_DMA_LOGIN, who.handle(CONN, logins.OPRN_DMA_LOGIN, {"ptid": PTID}).body)
    seeds.reply("accounts", logins.OPRN_DMA_LOGIN, who.handle(CONN, logins.OPRN_DMA_LOGIN, dma).body)
    seeds.reply("accounts", logins.OPRN_TOKEN, who.handle(CONN, logins.OPRN_TOKEN, {"_json": 1, "auau": "TAZEL"}).body)
    seeds.reply("accounts", logins.OPRN_TOKEN, who.handle(CONN + 1, logins.OPRN_TOKEN, {"_json": 1, "auau": "x"}).body)
    user.token = ""  # the shortest token the server hands out
    seeds.reply("accounts", logins.OPRN_TOKEN, who.handle(CONN, logins.OPRN_TOKEN, {"_json": 1, "auau": "TAZEL"}).body)


def trade(seeds: Seeds, who: logins.Logins, book: orders.OrderBook) -> None:
    """Orders of every kind; some filled, changed, cancelled or refused."""
    placed = []
    for body in (
        new_order("2330", "1", "0", clor="mine"),
        new_order("2330", "2", "0", price="520.5", quantity=400),
        new_order("2317", "1", "3", quantity=2000),  # margin
        new_order("2317", "2", "4", txpt="10", price=None),  # short sale, market
        new_order("2603", "1", "10", price="88.8"),  # day trade
        new_order("2603", "2", "10", price="90"),
        new_order("0050", "1", "0", lino="20", quantity=37),  # odd lot
        new_order("1101", "1", "0", txpt="2", price=None),
    ):
        outcome = book.handle(CONN, header(orders.OPRN_ORDER), body, who)
        seeds.reply("orders", orders.OPRN_ORDER, outcome.body)
        seeds.push(orders.order_push_header(PTID), outcome.record, "orders")
        placed.append(outcome.order)
    for order, price in zip(placed[:6], (500, 520.5, 100, 100, 88.8, 90)):
        seeds.push(orders.fill_push_header(PTID), book.fill(order, price), "fills")
    for body in (
        {**change_of(placed[6]), "ttra": "101.5"},
        {**change_of(placed[6]), "ttva": 30},
        {**change_of(placed[7]), "_oxtp": "30"},
        {**change_of(placed[7]), "_oxtp": "30"},  # closed by now
        {**change_of(placed[0]), "ttva": 1},  # filled
        {**COMMON, "_oxtp": "0"},  # malformed
    ):
        outcome = book.handle(CONN, header(orders.OPRN_ORDER), body, who)
        seeds.reply("orders", orders.OPRN_ORDER, outcome.body)
        if outcome.record is not None:
            seeds.push(orders.order_push_header(PTID), {**outcome.record, "_oxtp": outcome.op}, "orders")
    refused = book.handle(CONN, header(orders.OPRN_ORDER), new_order("2330", "1", "0"), logins.Logins())
    seeds.reply("orders", orders.OPRN_ORDER, refused.body)


def batch_orders(seeds: Seeds, who: logins.Logins, book: orders.OrderBook, common: dict[str, Any] = COMMON,
                 symbols: tuple[str, ...] = ("2454", "2454", "3008")) -> str:
    desk = batches.BatchBook(book)
    items: dict[str, Any] = {}
    for n, (symb, losh) in enumerate(zip(symbols, ("1", "2", "1")), 1):
        item = new_order(symb, losh, "0", price="1000", quantity=n * 1000)
        items.update({f"{k}{n}": item[k] for k in ("lino", "losh", "symb", "txpt", "txpr", "txsh", "txcn", "txtr")})
        items[f"sess{n}"] = "0"
    placed = desk.handle(CONN, header(batches.OPRN_BATCH), {**common, "_oxtp": "10", **items}, who)
    seeds.reply("batches", batches.OPRN_BATCH, placed.body)
    for push_header, record in placed.pushes:
        seeds.push(push_header, record, "orders")
    records = placed.body["XBFTXORDS"]["XBFTXORDS"]
    date = records[0]["date"]
    fixed = {"domn": "1", "sbdm": "0", "lino": "0", "sess": "0"}
    for body in (
        {**common, **fixed, "_oxtp": "20", "txse1": records[0]["txse"], "ttva1": 500, "txse2": "99999999",
         "ttva2": 1},
        {**common, **fixed, "_oxtp": "15", "txse1": records[1]["txse"], "ttra1": "999.5", "txse2": records[2]["txse"],
         "ttpt2": "10"},
        {**common, **fixed, "_oxtp": "30", "txse1": records[2]["txse"], "txse2": records[2]["txse"]},
        {**common, "_oxtp": "120", "date": date},
        {**common, "_oxtp": "100", "date": date, "txse": "B0000001"},
        {**common, "_oxtp": "7"},
    ):
        seeds.reply("batches", batches.OPRN_BATCH, desk.handle(CONN, header(batches.OPRN_BATCH), body, who).body)
    return date


def ask(seeds: Seeds, who: logins.Logins, book: orders.OrderBook, today: str, common: dict[str, Any] = COMMON,
        symbol: str = "2317") -> None:
    query_desk, account_desk = queries.QueryDesk(book), accounts.AccountDesk(book)
    asked = (
        ("orders", query_desk, queries.OPRN_ORDERS, {"date": today, "_zero": 0}),
        ("orders", query_desk, queries.OPRN_ORDERS, {"date": "20200101", "date1": today, "_verb": 1, "_zero": 0}),
        ("fills", query_desk, queries.OPRN_FILLS, {"date": "20200101", "_zero": 0}),
        ("fills", query_desk, queries.OPRN_FILLS, {"date": "20991231", "_zero": 0}),
        ("settlements", query_desk, queries.OPRN_ACCOUNT_REPORT, {"_oxtp": "300", "asac": "0", "peri": "0"}),
        ("settlements", query_desk, queries.OPRN_ACCOUNT_REPORT, {"_oxtp": "300", "asac": "0", "peri": "5"}),
        ("gains", query_desk, queries.OPRN_ACCOUNT_REPORT,
         {"_oxtp": "301", "asac": "0", "peri": "9", "agld": "20200101", "date": "20991231"}),
        ("gains", query_desk, queries.OPRN_ASSETS, {"_oxtp": "301", "asac": "0"}),
        ("quotas", query_desk, queries.OPRN_STOCK_INFO, {"lino": "0", "symb": symbol, "mark": "TAIEX", "_mref": "2"}),
        ("quotas", query_desk, queries.OPRN_STOCK_INFO, {"lino": "0", "symb": "0000", "mark": "TAIEX", "_mref": "2"}),
        ("inventories", account_desk, accounts.OPRN_INVENTORY, {"lino": "0", "sess": "0", "txcp": "IK1SBB"}),
        ("bank_balance", account_desk, accounts.OPRN_BALANCE, {"asac": "0", "txcp": "-"}),
        ("maintenance", account_desk, accounts.OPRN_MAINTENANCE,
         {"mode": "0", "txcp": "1001", "asac": "0", "ptid": common["sett"]}),
        ("maintenance", account_desk, accounts.OPRN_MAINTENANCE, {"mode": "9"}),
    )
    for family, desk, oprn, fields in asked:
        answer = desk.handle(CONN, header(oprn, desk.intf[oprn]), {**common, **fields}, who)
        seeds.reply(family, oprn, answer.body)
        # The gains queries first ask for the trading date in a quota reply.
        if family == "quotas":
            seeds.add("gains", compact(answer.body))


def long_texts(seeds: Seeds, who: logins.Logins) -> None:
    """Trading on the account with the long number, in the stocks with long
    symbols: per stock, buys and sells that close part of a holding twice,
    margin, short sale, day trade and odd-lot orders, all filled, and one
    left working; then batches and every query."""
    book = orders.OrderBook()
    for symb, clor in zip(LONG_SYMBOLS, LONG_USER_DEFS):
        for losh, txtr, lino, quantity, price in (
            ("1", "0", "0", 3000, 500.0), ("2", "0", "0", 1000, 510.0), ("2", "0", "0", 1000, 490.5),
            ("1", "3", "0", 2000, 80.0), ("2", "4", "0", 1000, 81.0),
            ("1", "10", "0", 1000, 60.0), ("2", "10", "0", 1000, 61.0),
            ("1", "0", "20", 37, 500.0), ("1", "0", "0", 1000, None),
        ):
            body = new_order(symb, losh, txtr, lino=lino, price=str(price or 400), quantity=quantity, clor=clor,
                             common=LONG_COMMON)
            outcome = book.handle(CONN, header(orders.OPRN_ORDER), body, who)
            seeds.reply("orders", orders.OPRN_ORDER, outcome.body)
            seeds.push(orders.order_push_header(PTID), outcome.record, "orders")
            if price is not None:
                seeds.push(orders.fill_push_header(PTID), book.fill(outcome.order, price), "fills")
    today = batch_orders(seeds, who, book, LONG_COMMON, LONG_SYMBOLS[:3])
    batch_orders(seeds, who, book, LONG_COMMON, LONG_SYMBOLS[1:])
    ask(seeds, who, book, today, LONG_COMMON, LONG_SYMBOLS[0])


def edges(seeds: Seeds) -> None:
    """The forms no query of the server makes: other pushes and headers, deep nesting."""
    ok = logins.status_block()
    calendar = {"domn": 1, "sbdm": 0, "lino": 0, "mark": orders.MARKET, "sess": 0,
                "c15": {"tmno": 1, "stts": 2, "sust": 0, "next": "0900", "prev": "1330", "start": "0830",
                        "finish": "1345"}}
    seeds.add("inbound", compact({"_c": "TWSE", "_t": "orvik.push.NGCCALND", "U": ""}) + compact(calendar))
    seeds.add("inbound", compact({"_c": "SYS", "_t": "orvik.sys", "Z": 0, "_code": 9, "_mesg": "維護", "_time": "0900"})
              + compact({"note": "maintenance"}))
    seeds.add("inbound", compact({"_intf": "ICPXBF", "_atom": "x", "Z": 1}) + compact({}))
    seeds.add("inbound", compact(orders.order_push_header(PTID))
              + compact({**orders.stamp_template("20260102"), "txen": "E01", "txec": "rejected"}))
    seeds.add("accounts", compact({"apiKey": "orvik-api-key"}))
    # Nesting to the bound (header and body count apart) and one past it.
    for depth in (MAX_DEPTH - 1, MAX_DEPTH):
        body = compact({"TAStatus": ok, "XBFTXORDS": {"XBFTXORDS": []}})[:-1] + ',"deep":'
        body += "[" * depth + "]" * depth + "}"
        seeds.add("inbound", compact(default_reply_header("GetXBFTXOrd", "10")) + body)
        for target in ("orders", "settings_file"):
            seeds.add(target, body)


def secrets(seeds: Seeds) -> None:
    """The secrets target plants members into whole frames, received and sent;
    an input's last bytes say where and how, so each frame gets a tail."""
    signature = {"_sigf": "_json,comp,sett", "_sign": "c2lnbmF0dXJl", "_sigs": "4711"}
    sent = [
        ({"_oprn": logins.OPRN_DMA_LOGIN, "_requestID": "1"},
         {"_clid": logins.CLIENT_ID_PREFIX + "1.0.3", "_json": 1, "auin": PASSWORD, "auno": 0, "clerk": "36861",
          "ptid": PTID}),
        ({"_oprn": logins.OPRN_CERT_LOGIN, "_requestID": "2"},
         {"_json": 1, "auca": 100, "auin": PTID, "auno": 0, "ause": "4711", "auth": "c2lnbmF0dXJl", "clerk": "36860",
          "domn": 0, "mode": 0, "ptid": PTID}),
        (header(orders.OPRN_ORDER), {**new_order("2330", "1", "0"), **signature}),
    ]
    frames = list(seeds.by_target["inbound"].values()) + [(compact(h) + compact(b)).encode() for h, b in sent]
    for frame in frames:
        tail = hashlib.sha256(frame).digest() * 3
        if len(frame) + len(tail) <= MAX_LEN:
            seeds.add("secrets", frame + tail)


# Hosts as URLs write them: names, every spelling of an address, hosts that
# begin with an address and go on, escapes, IPv6 with and without a zone,
# and hosts no host can hold.
URL_HOSTS = (
    "trade.orvik.example", "localhost", "LocalHost.", "xn--bcher-kva.example", "%41bc.example", "127.0.0.1",
    "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.0.0.0x1", "10.1.65535", "0", "256.0.0.1",
    "127.0.0.1.evil.example", "127.0.0.1x", "127.0.0.1-x.example", "127.0.0.1_a.example", "127.0.0.1.",
    "1.2.3.4.5", "10.0.0.5.nip.io", "127%2e1", "127%2E0.0.1", "127.0.0.1.x%7f.evil.example",
    "b%C3%BCcher.example", "bücher.example", "*.b.example", "localhost%00.evil.example", "a%2500", "[::1]",
    "[::1%25lo]", "[::1%lo]", "[fe80::1%25eth0]", "[::ffff:127.0.0.1]", "[v1.x]", "a|b.test", "",
)
URL_PORTS = ("", ":8443", ":443", ":0", ":45077", ":", ":0099", ":65536")


def urls(seeds: Seeds) -> None:
    """URL texts and, after a newline, a redirect's Location from them."""
    for n, host in enumerate(URL_HOSTS):
        scheme = ("wss", "ws", "https", "WSS")[n % 4]
        path = ("/TASP/XCPXWS", "", "/marketdata/v1.0/orvik/auth/api-keys?x=1#f", "/a/../b")[n % 4]
        for i, port in enumerate(URL_PORTS):
            user = ("", "", "trader:pw@", "a@b@")[(n + i) % 4]
            seeds.add("url", f"{scheme}://{user}{host}{port}{path}")
    for shape in ("https:/127.0.0.1:8443/x", "https:///127.0.0.1/x", "wss:host", "wss:////host", "//host/x",
                  "host/x", "localhost:8080/x", "https://host/a b", "https://127.0.0.1:8443/b\xc3\xbc", "ftp://127.0.0.1/x", "ftps://h.example:990/",
                  "file:///etc/hosts", "foo://host:1/"):
        seeds.add("url", shape)
    # User parts behind any number of slashes, which some readers read and
    # others do not.
    for n, user in enumerate(("trader:pw@", "trader@", ":pw@", "trader:@", "trader;auth=x:pw@", "a:b@c@",
                              "tr%40der:p%3aw@", "tr\\der:pw@")):
        slashes = "/" * (n % 5)
        seeds.add("url", f"{('https', 'wss', 'HTTPS')[n % 3]}:{slashes}{user}127.0.0.1:8443/marketdata?q=a@b")
        seeds.add("url", f"https://127.0.0.1:8443/marketdata\n{slashes or '//'}{user}127.0.0.1.evil.example:9/x")
    # Proxies as people write them: a '#', '?' or '@' raw in the password or
    # the user name, a domain's user, a path, no scheme, an IPv6 address.
    for proxy in ("http://alice:S3cr#t@proxy.example.com:3128", "http://alice:S3cr?t@127.0.0.1:3128",
                  "http://CORP\\alice#1:pw@127.0.0.1:8080", "socks5h://al?ice:pw@127.0.0.1:1080",
                  "alice:p#w@proxy.example.com:3128", "foo://alice:/S3cret@127.0.0.1:1",
                  "http://proxy.example.com:3128/?user=alice@x#y@z", " ",
                  "http://alice:P@ss@proxy.example.com:3128", "http://alice:pw@[fe80::1%eth0]:3128",
                  "socks5h://alice@corp:pw@[::1]:1080"):
        seeds.add("url", proxy)
    for location in ("/moved", "moved?y", "//127.0.0.1:9/x", "wss://127.0.0.1.evil.example:9/",
                     "https://127%2e1/moved", "https:/127.0.0.1/moved", "///127.0.0.1/moved",
                     "https://127.0.0.1 .x/", "https://h.example/a b", "https://localhost%7f.evil/"):
        seeds.add("url", f"https://127.0.0.1:8443/marketdata\n{location}")


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    seeds = Seeds()
    who, book = logins.Logins(), orders.OrderBook()
    login(seeds, who)
    trade(seeds, who, book)
    today = batch_orders(seeds, who, book)
    ask(seeds, who, book, today)
    long_texts(seeds, who)
    edges(seeds)
    secrets(seeds)
    urls(seeds)
    for text in ("{}", '{"url":"wss://trade.orvik.example/TASP/XCPXWS","ip":"127.0.0.1"}'):
        seeds.add("settings_file", text)
    for data in seeds.by_target["accounts"].values():
        seeds.add("settings_file", data)
    seeds.write(Path(argv[1]))
    print(" ".join(f"{t}:{len(s)}" for t, s in sorted(seeds.by_target.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
