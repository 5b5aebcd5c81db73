"""Helpers the client test modules share."""

import glob
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

WAIT = 15  # seconds: generous, only ever waited out when something is broken

# AddressSanitizer's runtime, preloaded, sets aside terabytes of address space
# of its own: no limit on it can be set then.
UNDER_ADDRESS_SANITIZER = "libclang_rt.asan" in os.environ.get("LD_PRELOAD", "")
# The marks of a module whose programs run under a limit on their address
# space.
UNDER_A_LIMIT_MARKS = [
    pytest.mark.usefixtures("client_env"),
    pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer's shadow memory takes the address space"),
]


# The status block of an accepted request.
_OK_STATUS = {"date": "20260102", "time": "093005", "code": 0, "count": 1, "cause": "", "erro": "0"}
# A raw order record with all its keys, as the server writes it: a working
# limit order to sell.
_ORDER_RECORD = {
    "_oxtp": 0, "domn": 1, "date": "20260102", "lino": 0, "sess": 0, "txse": "X0000001", "comp": 6460,
    "sett": "9809789", "comm": "Z0001", "asty": 1, "mark": "TAIEX", "symb": "2317", "losh": 2, "txpt": 0,
    "txpr": 99.5, "txsh": 3000, "txcn": 0, "txst": 10, "txtr": 0, "ttpt": None, "txvp": None, "txun": None,
    "txvs": None, "txex": 0, "txem": 0, "ttov": None, "ttor": None, "clor": "scripted", "tttm": "093005367",
    "txtm": "093005367", "ttec": None, "txec": None,
}


def ok_status(**changes):
    return {**_OK_STATUS, **changes}


def order_record(**changes):
    return {**_ORDER_RECORD, **changes}


def parse_error(reason):
    return f"回傳格式解析失敗, 原因 {reason} 請洽所屬營業員"


def today_texts():
    """The local date now and a moment later: a test may cross midnight."""
    return {time.strftime("%Y%m%d"), time.strftime("%Y%m%d", time.localtime(time.time() + 60))}


def expect_failure(result, message):
    assert (result.is_success, result.data, result.message) == (False, None, message)


def check_list_reply(result, expected, record_of):
    """`expected` is the failure message, or what `record_of` makes of each record of the list."""
    if isinstance(expected, str):
        expect_failure(result, expected)
    else:
        assert result.is_success is True and result.message is None
        assert type(result.data) is list and [record_of(r) for r in result.data] == expected


def dma_login(sdk, ptid, password, monkeypatch, tmp_path):
    """A login without certificate, from a directory holding the DMA settings."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dma_setting.json").write_text("{}")
    return sdk.dma_login(ptid, password)


class Recorder:
    """A callback that keeps its calls and lets a test wait for them."""

    def __init__(self):
        self.calls = []
        self._cond = threading.Condition()

    def __call__(self, *args):
        self._add(args)

    def tagged(self, tag):
        """A callback that records its calls here under `tag`."""
        return lambda *args: self._add((tag, *args))

    def _add(self, call):
        with self._cond:
            self.calls.append(call)
            self._cond.notify_all()

    def wait_for(self, item, start=0, timeout=WAIT):
        """Index of the first `item` from call `start` on."""
        with self._cond:
            found = self._cond.wait_for(lambda: item in self.calls[start:], timeout)
        assert found, f"{item} never came; got {self.calls}"
        return self.calls.index(item, start)

    def wait_calls(self, predicate, timeout=WAIT):
        """The calls, once `predicate` holds for them."""
        with self._cond:
            found = self._cond.wait_for(lambda: predicate(self.calls), timeout)
        assert found, f"never came; got {self.calls}"
        return list(self.calls)

    def wait_count(self, n, timeout=WAIT):
        with self._cond:
            found = self._cond.wait_for(lambda: len(self.calls) >= n, timeout)
        assert found, f"waited for {n} calls; got {self.calls}"
        return list(self.calls)


class Runner(threading.Thread):
    """Runs a call on its own thread and keeps its result or exception."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.call()
        except BaseException as e:  # handed to the test thread
            self.error = e

    def outcome(self, timeout=WAIT):
        self.join(timeout)
        assert not self.is_alive(), "the call never returned"
        if self.error is not None:
            raise self.error
        return self.result


def cut_off_while_waiting(server, oprn, call):
    """What `call()` gives when no answer comes and another Python thread ends
    the connection once the request is sent, which it could not do were the
    interpreter lock held while waiting."""
    sent_before = len(server.control.frames(oprn=oprn))
    server.control.rule(oprn, none=True, once=True)

    def cut_when_sent():
        server.control.wait_frames(sent_before + 1, oprn=oprn, timeout=WAIT)
        server.control.close()

    helper = Runner(cut_when_sent)
    helper.start()
    result = call()
    helper.outcome()
    return result


# The start of a test program that runs in an interpreter of its own: the
# server and login from its environment, an order to place and a login.
PROGRAM_PRELUDE = """
import os
from _orvik_qel import BSAction, CoreSDK, MarketType, Order, OrderType, PriceType, TimeInForce
URL, PTID, PASSWORD = os.environ["T_URL"], os.environ["T_PTID"], os.environ["T_PASSWORD"]
CERT, CERT_PASS = os.environ["T_CERT"], os.environ["T_CERT_PASS"]
ORDER = Order(BSAction.Buy, "2330", 1000, MarketType.Common, PriceType.Limit, TimeInForce.ROD, OrderType.Stock,
              price="580")
def login(sdk):
    result = sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
    assert result.is_success, result.message
    return result.data[0]
"""


def login_holding_a_token(server, sdk, cert, ptid, password, token):
    """Logs `sdk` in as `ptid`, whose token the trading server hands out to
    the market-data exchange."""
    server.control.user(ptid, password, cert_pem=cert.cert_pem_text(), token=token)
    result = sdk.login(ptid, password, str(cert.p12_file), cert.password)
    assert result.is_success, result.message
    return sdk


def one_malloc_arena():
    """The environment entries of a program whose threads all take their
    memory from one malloc arena: a thread's own arena, reserved before a
    limit on the address space is set, holds room that the limit cannot take.
    glibc's tunables outrank MALLOC_ARENA_MAX, so the tunable is added to
    those set already, where it comes last and counts."""
    tunables = os.environ.get("GLIBC_TUNABLES")
    return {"MALLOC_ARENA_MAX": "1",
            "GLIBC_TUNABLES": (tunables + ":" if tunables else "") + "glibc.malloc.arena_max=1"}


# What a call of a program came to: [is_success, message] for a result,
# ["made", None] for anything else it returns, or the exception's [type,
# text].
OUTCOME = """
def outcome(call):
    try:
        got = call()
        return [got.is_success, got.message] if hasattr(got, "is_success") else ["made", None]
    except BaseException as e:
        return [type(e).__name__, str(e)[:300]]
"""


# What the programs run under a limit start with: the process's own figures
# from /proc (`status("VmSize")`, in bytes).
UNDER_A_LIMIT = """
    import json, re, resource, threading
    from pathlib import Path

    def status(name):
        return int(re.search(name + r":\\s+(\\d+) kB", Path("/proc/self/status").read_text()).group(1)) * 1024
"""


LOGGED_IN_PRELUDE = PROGRAM_PRELUDE + """
sdk = CoreSDK(URL)
account = login(sdk)
"""


def program(body, server, cert, ptid, password, **env):
    """The command line and environment of a program that runs `body` after
    PROGRAM_PRELUDE, once `sdk` has logged in and got `account`, and logs
    out after it; `env` adds to or replaces its environment. Its output ends
    with "end of script" when the whole script ran."""
    script = LOGGED_IN_PRELUDE + textwrap.dedent(body) + 'sdk.logout()\nprint("end of script")\n'
    env = {**os.environ, "SSL_CERT_FILE": server.ca_file, "T_URL": server.wss_url(), "T_PTID": ptid,
           "T_PASSWORD": password, "T_CERT": str(cert.p12_file), "T_CERT_PASS": cert.password, **env}
    return [sys.executable, "-c", script], env


def run_program(body, server, cert, ptid, password, cwd, **env):
    """Runs `body` as `program` does, in a process of its own (the first
    session of a process sets up the log files). Returns the finished
    process."""
    args, env = program(body, server, cert, ptid, password, **env)
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=60)


def run_logged_in(body, server, cert, ptid, password, cwd, **env):
    """run_program's `body`, which must run to its end; returns the lines of
    the client log it wrote under `cwd`."""
    done = run_program(body, server, cert, ptid, password, cwd, **env)
    assert done.returncode == 0 and "end of script" in done.stdout, done.stderr
    [client] = glob.glob(str(cwd / "log" / "client.log.*"))
    return Path(client).read_text().splitlines()
