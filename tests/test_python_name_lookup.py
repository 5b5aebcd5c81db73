"""Making a session looks no name up on the library's own account: over a
numeric address it waits on no lookup at all, and Ctrl-C ends one whose
connect, on a thread of its own, waits on the lookup of its host's name.
Each case is a program of its own, with shims/hold_lookups.c preloaded:
every lookup of a host name waits until the process ends, as one waiting on
a name server that does not answer, and tells the test of the name as it
begins."""

import os
import select
import signal
import subprocess
import sys

import pytest

WAIT = 15  # seconds: generous, only ever waited out when something is broken

PROGRAM = """
import os, signal
from _orvik_qel import CoreSDK
# Ctrl-C raises KeyboardInterrupt however the tests ran (Python leaves SIGINT
# ignored where it started so).
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    CoreSDK(os.environ["T_URL"])
    print("session made", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


class Lookups:
    """The names the program's lookups began with, read from the shim's pipe."""

    def __init__(self, fd):
        self.fd = fd
        self.text = b""

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        got = os.read(self.fd, 4096)
        self.text += got
        return bool(got)

    def next(self):
        """The next name, once its lookup has begun; None if none came."""
        while b"\n" not in self.text:
            if not self._read(WAIT):
                return None
        line, self.text = self.text.split(b"\n", 1)
        return line.decode()

    def all(self):
        """Every name, once the program has ended."""
        while self._read(WAIT):
            pass
        return self.text.decode().splitlines()


@pytest.fixture
def program(trading_server, lookup_shim, tmp_path):
    """Starts the program on a URL: (the process, its lookups)."""
    started = []

    def start(url):
        read_end, write_end = os.pipe()
        # After what is preloaded already: AddressSanitizer's runtime comes first.
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lookup_shim)]))
        env = dict(os.environ, SSL_CERT_FILE=trading_server.ca_file, T_URL=url, LD_PRELOAD=preload,
                   ORVIK_SHIM_LOOKUP_FD=str(write_end))
        try:
            child = subprocess.Popen([sys.executable, "-c", PROGRAM], env=env, cwd=tmp_path, pass_fds=(write_end,),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        finally:
            os.close(write_end)
        started.append((child, read_end))
        return child, Lookups(read_end)

    yield start
    for child, read_end in started:
        if child.poll() is None:
            child.kill()
        child.communicate()
        os.close(read_end)


def ended(child):
    """(its output, its exit status), once it ends; killed if it does not."""
    try:
        out, err = child.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return out + "(still running: killed)", child.returncode
    if child.returncode != 0:
        out += err
    return out, child.returncode


def test_a_session_over_a_numeric_address_waits_on_no_lookup(trading_server, program):
    child, lookups = program(trading_server.wss_url(host="127.0.0.1"))
    outcome = ended(child)
    assert (outcome, lookups.all()) == (("session made\n", 0), [])


def test_ctrl_c_ends_a_session_whose_connect_waits_on_a_lookup(trading_server, program):
    child, lookups = program(trading_server.wss_url(host="localhost"))
    assert lookups.next() == "localhost", "the connect never looked its host up"
    child.send_signal(signal.SIGINT)
    # The lookup never ends: the process ends without it.
    assert ended(child) == ("interrupted\n", 0)
