"""Interpreter exit with sessions, callbacks and calls in every state: each
case is a small program run in its own interpreter, which must end, and end
with status 0, whatever its callbacks and threads are doing."""

import base64
import glob
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import PROGRAM_PRELUDE
from test_python_session import ORDER_HEADER, ORDER_NOTICE

PTID = "A123456789"
PASSWORD = "login-secret-1"
# Generous: only ever reached when an exit hangs.
EXIT_LIMIT = 60

pytestmark = pytest.mark.usefixtures("client_env")

PRELUDE = PROGRAM_PRELUDE + """
def finalising_for(seconds):
    # Keeps the interpreter finalising for a while: a module alive until then
    # holds an object whose finaliser waits.
    import sys, time, types
    class Slow:
        def __del__(self, sleep=time.sleep):
            sleep(seconds)
    holder = types.ModuleType("exit_holder")
    holder.slow = Slow()
    sys.modules["exit_holder"] = holder
    globals()["exit_holder"] = holder
"""

# Each case: the program, the server's rules for it, and what it must print
# besides "end of script".
EXIT_CASES = {
    "session kept with callbacks": ("""
        sdk = CoreSDK(URL)
        sdk.set_on_event(print)
        sdk.set_on_order(lambda *a: None)
    """, {}, []),
    "logged in at exit": ("""
        sdk = CoreSDK(URL)
        sdk.set_on_event(lambda c, m: print(c, m, flush=True))
        login(sdk)
    """, {}, []),
    "callback refers to its session": ("""
        sdk = CoreSDK(URL)
        sdk.set_on_event(lambda c, m: sdk.stock)
        stock = sdk.stock
    """, {}, []),
    "released before exit": ("""
        sdk = CoreSDK(URL)
        sdk.set_on_event(lambda *a: None)
        del sdk
    """, {}, []),
    "events still arriving at exit": ("""
        import time
        sdk = CoreSDK(URL)
        sdk.set_on_event(lambda c, m: time.sleep(0.3))
        login(sdk)
        sdk.logout()
    """, {}, []),
    "two sessions": ("""
        a, b = CoreSDK(URL), CoreSDK(URL)
        a.set_on_event(print)
        b.set_on_event(print)
    """, {}, []),
    # An order placed from a callback that the server never answers: the
    # exit closes the connection, which fails the call.
    "callback blocked in a call": ("""
        import threading
        ready, blocked = threading.Event(), threading.Event()
        def on_event(code, message):
            if code == "200":
                ready.wait()
                blocked.set()
                sdk.stock.place_order(ACCOUNT, ORDER)
        sdk = CoreSDK(URL)
        sdk.set_on_event(on_event)
        ACCOUNT = login(sdk)
        ready.set()
        assert blocked.wait(30)
    """, {"SetXBFTXOrd": {"none": True}}, []),
    # A thread waits in a login without the interpreter lock; its reply would
    # come while the interpreter finalises (an object's finaliser keeps it
    # busy), but the exit closes the session first and the login ends.
    "login waiting at exit": ("""
        import threading
        sdk = CoreSDK(URL)
        sent = threading.Event()
        def log_in():
            sent.set()
            sdk.login(PTID, PASSWORD, CERT, CERT_PASS)
        threading.Thread(target=log_in, daemon=True).start()
        assert sent.wait(30)
        finalising_for(4)
    """, {"AthMFAAUTHN": {"body": {"late": True}, "delay": 3, "once": True}}, []),
    "reply during finalisation, order waiting": ("""
        import threading
        sdk = CoreSDK(URL)
        account = login(sdk)
        sent = threading.Event()
        def place():
            sent.set()
            sdk.stock.place_order(account, ORDER)
        threading.Thread(target=place, daemon=True).start()
        assert sent.wait(30)
        finalising_for(2)
    """, {"SetXBFTXOrd": {"body": {"late": True}, "delay": 0.5}}, []),
    # The child exits with copies of the parent's session, listener and
    # locks; the parent exits after it.
    "fork, then exit in child and parent": ("""
        import sys
        sdk = CoreSDK(URL)
        sdk.set_on_event(lambda *a: None)
        login(sdk)
        pid = os.fork()
        if pid == 0:
            own = CoreSDK(URL)
            own.set_on_event(lambda *a: None)
            print("child done", flush=True)
        else:
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            assert sdk.stock.place_order(login(sdk), ORDER).is_success
            print("parent done", flush=True)
    """, {}, ["child done", "parent done"]),
    # A callback that refers to its session through module globals: the
    # collector frees the pair, and with it the connection.
    "session in a cycle with its callback": ("""
        import gc, weakref
        namespace = {"__builtins__": __builtins__}  # the globals of a module
        exec("def on_event(code, message): sdk.stock", namespace)
        namespace["sdk"] = CoreSDK(URL)
        namespace["sdk"].set_on_event(namespace["on_event"])
        callback = weakref.ref(namespace["on_event"])
        del namespace
        gc.collect()
        assert callback() is None
        print("cycle freed", flush=True)
    """, {}, ["cycle freed"]),
    # Notices already received when exit begins are delivered: here one is
    # queued behind a callback that the exit itself lets go on.
    "notice received at exit is delivered": ("""
        import atexit, threading
        first, gate = threading.Event(), threading.Event()
        def on_event(code, message):
            if code == "200":
                first.set()
                gate.wait()
        sdk = CoreSDK(URL)
        sdk.set_on_event(on_event)
        sdk.set_on_order(lambda error, order: print("delivered", order.order_no, flush=True))
        account = login(sdk)
        assert first.wait(30)
        sdk.stock.place_order(account, ORDER)  # its notice comes before its reply
        atexit.register(gate.set)
    """, {"SetXBFTXOrd": {"frames": [{"header": ORDER_HEADER, "body": ORDER_NOTICE}, {"body": {}}]}},
        ["delivered A0001"]),
}


def run_script(body, server, cert, cwd):
    env = dict(os.environ, SSL_CERT_FILE=server.ca_file, T_URL=server.wss_url(), T_PTID=PTID, T_PASSWORD=PASSWORD,
               T_CERT=str(cert.p12_file), T_CERT_PASS=cert.password)
    program = PRELUDE + textwrap.dedent(body) + "\nprint('end of script', flush=True)\n"
    return subprocess.run([sys.executable, "-c", program], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=EXIT_LIMIT)


@pytest.mark.parametrize("body,rules,printed", list(EXIT_CASES.values()), ids=list(EXIT_CASES))
def test_interpreter_exits_cleanly(server, cert, tmp_path, body, rules, printed):
    for oprn, rule in rules.items():
        server.control.rule(oprn, **rule)
    done = run_script(body, server, cert, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "end of script" in done.stdout
    assert "Traceback" not in done.stderr and "Fatal" not in done.stderr, done.stderr
    assert "terminate called" not in done.stderr, done.stderr
    for line in printed:
        assert line in done.stdout.splitlines(), done.stdout


def test_callback_exception_is_logged(server, cert, tmp_path):
    body = """
        import threading
        seen = threading.Event()
        def failing(code, message):
            if code == "200":
                seen.set()
            raise ValueError("callback failure " + code)
        sdk = CoreSDK(URL)
        sdk.set_on_event(failing)
        login(sdk)
        assert seen.wait(30)
    """
    done = run_script(body, server, cert, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "callback failure" not in done.stderr  # discarded, not printed
    lines = []
    for path in glob.glob(str(tmp_path / "log" / "program.log.*")):
        for raw in Path(path).read_text().split():
            lines.append(base64.b64decode(raw).decode("utf-8", "replace"))
    logged = [line for line in lines if "python::callback" in line]
    assert any("ValueError: callback failure 200" in line and "ERROR" in line.upper() for line in logged), lines
    assert not any(PASSWORD in line or cert.password in line for line in lines)


def test_first_use_of_a_class_from_two_threads_gets_one_type(server, cert, tmp_path):
    # Two threads read `stock` at once, the first use of the class `Stock`.
    # A garbage collection during the first thread's creation of the class
    # hands the interpreter lock to the second thread, which must not make a
    # class of its own.
    body = """
        import gc, threading
        sdk = CoreSDK(URL)
        armed = {"first": False}
        first_in, second_done = threading.Event(), threading.Event()
        got = {}
        def creating(phase, info):
            if phase == "start" and armed["first"] and not first_in.is_set():
                first_in.set()
                second_done.wait(2)  # the second thread's turn; it ends, or waits for this one
        def first():
            armed["first"] = True  # no allocation between here and the class's creation
            got["first"] = sdk.stock
        def second():
            first_in.wait()
            got["second"] = sdk.stock
            second_done.set()
        gc.collect()
        gc.set_threshold(1)
        gc.callbacks.append(creating)
        threads = [threading.Thread(target=first), threading.Thread(target=second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        gc.callbacks.remove(creating)
        assert first_in.is_set()
        assert type(got["first"]) is type(got["second"])
    """
    done = run_script(body, server, cert, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "end of script" in done.stdout
