"""Memory that runs out in an operation of each kind, under a limit on the
process's address space, ends that call with MemoryError or a failed result;
the session goes on as it was: the next call, a new login and logout work."""

import json
from pathlib import Path

import pytest

from helpers import UNDER_A_LIMIT, UNDER_A_LIMIT_MARKS, run_program
from market_data import MarketDataServer

PTID = "A123456789"
PASSWORD = "memory-operations-secret-1"
MIB = 1024 * 1024
CLOSED = "Unable to make method calls because underlying connection is closed"

pytestmark = UNDER_A_LIMIT_MARKS

# For each limit in turn, $limit bytes above the address space the process
# has mapped: a new session logs in and makes what the call takes, the call
# runs under the limit, and once the limit is lifted the session makes
# another call, logs in again, makes a call and logs out. What each step
# gave goes to found.json as it comes, should the process end.
ATTEMPTS = UNDER_A_LIMIT + """
    def shown(got, error):
        if error is not None:
            return [type(error).__name__, str(error)[:200]]
        if hasattr(got, "is_success"):
            return [got.is_success, got.message if got.message is None else got.message[:200]]
        return ["value", got]

    def outcome(call):
        try:
            return shown(call(), None)
        except BaseException as e:
            return shown(None, e)

    def called(call):
        if not $fresh_thread:
            return call()
        # On a thread started under the limit: the module's thread-local
        # blocks and the thread's malloc arena come out of it too.
        ended = []

        def run():
            try:
                ended.append((call(), None))
            except BaseException as e:
                ended.append((None, e))

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        got, error = ended[0]
        if error is not None:
            raise error
        return got

    # Small enough to start under any limit tried.
    threading.stack_size(256 * 1024)
    found = []
    for limit in $limits:
        session = CoreSDK(URL)
        acct = login(session)
        args = $prepare
        got = error = None
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit, resource.RLIM_INFINITY))
        try:
            got = called(lambda: $call)
        except BaseException as e:
            error = e
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        first = shown(got, error)
        got = error = args = None
        found.append({"limit": limit, "first": first,
                      "then": outcome(lambda: session.accounting.bank_remain(acct)),
                      "login": outcome(lambda: session.login(PTID, PASSWORD, CERT, CERT_PASS)),
                      "after": outcome(lambda: session.accounting.bank_remain(acct)),
                      "logout": outcome(session.logout)})
        Path("found.json").write_text(json.dumps(found))
        session = None
"""

# A text of 4 MiB: what an operation copies of it runs out at one limit or
# another.
BIG = "{c!r} * (4 * 1024 * 1024)"
BIG_ORDER = ("Order(BSAction.Buy, " + BIG.format(c="2") + ", 1000, MarketType.Common, PriceType.Limit, "
             "TimeInForce.ROD, OrderType.Stock, price='580')")
PLACED_BIG = f"session.stock.place_order(acct, {BIG_ORDER}).data"

# kind: (what the call takes, the call, the limits in MiB above the address
# space, whether it raises ValueError for a failure instead of giving a
# failed result)
KINDS = {
    "query": (BIG.format(c="7"), "session.stock.margin_quota(acct, args)", (2, 6, 12, 18, 24), False),
    "place_order": (BIG_ORDER, "session.stock.place_order(acct, args)", (2, 6, 12, 18, 24), False),
    "modify_price": (f"session.stock.make_modify_price_obj({PLACED_BIG}, '590', None)",
                     "session.stock.modify_price(acct, args)", (2, 6, 12, 18, 24), False),
    "cancel_order": (PLACED_BIG, "session.stock.cancel_order(acct, args)", (2, 6, 12, 18, 24, 32), False),
    "batch_place_order": ("[ORDER] * 2000", "session.stock.batch_place_order(acct, args)",
                          (2, 2.5, 3, 0.25, 0.5, 1, 4, 6), False),
    # The trading server's token is 14 MiB.
    "market-data key": ("None", "session.exchange_realtime_token()", (8, 16, 24, 32, 48), True),
    "certificate login": (BIG.format(c="p"), "session.login(PTID, args, CERT, CERT_PASS)", (1, 2, 4, 8, 16, 24),
                          False),
    "DMA login": (BIG.format(c="p"), "session.dma_login(PTID, args)", (1, 2, 4, 8, 16, 24), False),
}
TOKEN = "t" * (14 * MIB)


@pytest.fixture
def market(trading_server_session, monkeypatch):
    """The market-data service, with the trading server's certificate."""
    certdir = Path(trading_server_session.ca_file).parent
    with MarketDataServer(str(certdir / "server.pem"), str(certdir / "server.key")) as service:
        monkeypatch.setenv("ORVIK_MARKET_DATA_URL", service.url())
        yield service


def sound(attempt, raising):
    """Whether the call ended as it may when memory runs out, and the session
    went on: a call right after may find only that the connection ended."""
    allowed = {True, False, "MemoryError"} | ({"value", "ValueError"} if raising else set())
    return (attempt["first"][0] in allowed and attempt["then"] in ([True, None], [False, CLOSED])
            and attempt["login"] == attempt["after"] == [True, None] and attempt["logout"] == ["value", True])


def ran_out(attempt):
    first = attempt["first"]
    return first[0] == "MemoryError" or "memory ran out" in str(first[1])


# The kinds also tried from a thread whose first call into the module is
# the one under the limit.
ON_A_FRESH_THREAD = ("query", "place_order", "batch_place_order", "certificate login")


@pytest.mark.parametrize("kind, fresh_thread", [(kind, False) for kind in KINDS] +
                         [(kind, True) for kind in ON_A_FRESH_THREAD])
def test_memory_running_out_in_an_operation_leaves_the_session_usable(server, cert, market, tmp_path, kind,
                                                                      fresh_thread):
    prepare, call, limits, raising = KINDS[kind]
    if kind == "market-data key":
        server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), token=TOKEN)
    # The placed orders' notices are not what is tried here.
    server.control.set(push_orders=False)
    (tmp_path / "dma_setting.json").write_text("{}")
    program = (ATTEMPTS.replace("$limits", repr([int(mib * MIB) for mib in limits]))
               .replace("$fresh_thread", str(fresh_thread)).replace("$prepare", prepare).replace("$call", call))
    done = run_program(program, server, cert, PTID, PASSWORD, tmp_path)
    found_file = tmp_path / "found.json"
    found = json.loads(found_file.read_text()) if found_file.exists() else []
    shown = "\n".join(f"+{a['limit'] / MIB:g} MiB: {a}" for a in found)
    print(f"{kind}: " + ", ".join(f"+{a['limit'] / MIB:g} MiB {a['first'][0]}" for a in found))
    assert done.returncode == 0 and "end of script" in done.stdout, (
        f"the process ended ({done.returncode}) after\n{shown}\n{done.stderr[-400:]}")
    assert len(found) == len(limits) and all(sound(a, raising) for a in found), shown
    assert any(map(ran_out, found)), "memory never ran out:\n" + shown
