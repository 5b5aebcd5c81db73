"""Python side of the trading server's control channel.

``ServerProcess`` runs the server in a child process and ``ControlClient``
talks to it: one JSON object per line each way (see README.md).
"""

from __future__ import annotations

import base64
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Sequence

TESTS_DIR = Path(__file__).resolve().parent.parent
DEFAULT_PATH = "/TASP/XCPXWS"

_UNSET: Any = object()


class ControlError(RuntimeError):
    """The server answered ok:false; ``answer`` holds the whole reply."""

    def __init__(self, answer: dict[str, Any]) -> None:
        super().__init__(answer.get("error", "control request failed"))
        self.answer = answer


def action(
    body: Any = _UNSET,
    *,
    header: dict[str, Any] | None = None,
    raw: str | None = None,
    frames: Sequence[dict[str, Any]] | None = None,
    none: bool = False,
    delay: float | None = None,
) -> dict[str, Any]:
    """Build an action object for ``rule`` (and for entries of ``frames``)."""
    fields: dict[str, Any] = {}
    if header is not None:
        fields["header"] = header
    if body is not _UNSET:
        fields["body"] = body
    if raw is not None:
        fields["raw"] = raw
    if frames is not None:
        fields["frames"] = list(frames)
    if none:
        fields["none"] = True
    if delay is not None:
        fields["delay"] = delay
    return fields


class ControlClient:
    """One TCP connection to the control port; safe to share between threads."""

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = 30.0) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self._sock: socket.socket | None = None
        self._file: Any = None
        self._lock = threading.Lock()

    def disconnect(self) -> None:
        """Close this control connection (the server keeps running)."""
        with self._lock:
            self._drop()

    def _drop(self) -> None:
        if self._file is not None:
            self._file.close()
        if self._sock is not None:
            self._sock.close()
        self._sock = self._file = None

    def __enter__(self) -> "ControlClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.disconnect()

    def request(self, cmd: str, **fields: Any) -> dict[str, Any]:
        """Send one command and return the answer; raises ControlError on ok:false."""
        message = {"cmd": cmd, **{k: v for k, v in fields.items() if v is not _UNSET}}
        line = json.dumps(message, separators=(",", ":")).encode() + b"\n"
        # Waiting commands may legitimately take their whole timeout.
        wait = float(fields.get("timeout") or 0)
        with self._lock:
            if self._sock is None:
                self._sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
                self._file = self._sock.makefile("rb")
            self._sock.settimeout(self.timeout + wait)
            try:
                self._sock.sendall(line)
                reply = self._file.readline()
            except BaseException:
                self._drop()  # the stream is out of step now
                raise
            if not reply:
                self._drop()
                raise ConnectionError("control connection closed by the server")
        answer = json.loads(reply)
        if not answer.get("ok"):
            raise ControlError(answer)
        return answer

    # One method per command.

    def reset(self, drop_connections: bool = False) -> None:
        self.request("reset", drop_connections=drop_connections)

    def frames(self, oprn: str | None = None, conn: int | None = None) -> list[dict[str, Any]]:
        return self.request("frames", oprn=oprn, conn=conn)["frames"]

    def wait_frames(
        self, count: int, timeout: float = 10, oprn: str | None = None, conn: int | None = None
    ) -> list[dict[str, Any]]:
        return self.request("wait_frames", count=count, timeout=timeout, oprn=oprn, conn=conn)["frames"]

    def handshakes(self) -> list[dict[str, Any]]:
        return self.request("handshakes")["handshakes"]

    def wait_handshakes(self, count: int, timeout: float = 10) -> list[dict[str, Any]]:
        return self.request("wait_handshakes", count=count, timeout=timeout)["handshakes"]

    def connections(self) -> list[dict[str, Any]]:
        return self.request("connections")["connections"]

    def wait_connections(self, count: int, timeout: float = 10) -> list[dict[str, Any]]:
        return self.request("wait_connections", count=count, timeout=timeout)["connections"]

    def rule(
        self,
        oprn: str,
        body: Any = _UNSET,
        *,
        header: dict[str, Any] | None = None,
        raw: str | None = None,
        frames: Sequence[dict[str, Any]] | None = None,
        none: bool = False,
        delay: float | None = None,
        once: bool = False,
    ) -> None:
        """Script the answer to ``oprn``; see ``action`` for the fields."""
        fields = action(body, header=header, raw=raw, frames=frames, none=none, delay=delay)
        self.request("rule", oprn=oprn, once=once, action=fields)

    def unrule(self, oprn: str | None = None) -> None:
        self.request("unrule", oprn=oprn)

    def hold(self, oprn: str | None = None, upgrade: bool = False) -> None:
        """Hold back the answer to the next request of ``oprn``, or (``upgrade``)
        to the next opening handshake, until ``release``."""
        self.request("hold", oprn=oprn, upgrade=upgrade)

    def release(self, oprn: str | None = None, upgrade: bool = False) -> int:
        """Answer what ``hold`` held back (of ``oprn``, the upgrade, or all), and end those holds."""
        return self.request("release", oprn=oprn, upgrade=upgrade)["released"]

    def send_text(self, text: str, conn: int | None = None) -> int:
        return self.request("send", text=text, conn=conn)["sent"]

    def send_json(self, header: Any, body: Any, conn: int | None = None) -> int:
        return self.request("send", header=header, body=body, conn=conn)["sent"]

    def send_binary(self, data: bytes, conn: int | None = None) -> int:
        return self.request("send", binary_b64=base64.b64encode(data).decode(), conn=conn)["sent"]

    def ping(self, payload: bytes = b"", conn: int | None = None, timeout: float = 10) -> None:
        """Ping a client and wait for its pong (ControlError if none comes)."""
        self.request("ping", payload_b64=base64.b64encode(payload).decode(), conn=conn, timeout=timeout)

    @staticmethod
    def _decode_pings(entries: list[dict[str, Any]]) -> dict[int, list[bytes]]:
        return {e["conn"]: [base64.b64decode(p) for p in e["payloads_b64"]] for e in entries}

    def pings(self, conn: int | None = None) -> dict[int, list[bytes]]:
        return self._decode_pings(self.request("pings", conn=conn)["pings"])

    def wait_pings(self, count: int, timeout: float = 10, conn: int | None = None) -> dict[int, list[bytes]]:
        return self._decode_pings(self.request("wait_pings", count=count, timeout=timeout, conn=conn)["pings"])

    def set(
        self,
        *,
        no_pong: bool | None = None,
        ignore_close: bool | None = None,
        ping_interval: float | None = _UNSET,
        ping_timeout: float | None = _UNSET,
        push_orders: bool | None = None,
        auto_fill: bool | None = None,
        market_fill_price: float | None = None,
    ) -> dict[str, Any]:
        fields: dict[str, Any] = {"ping_interval": ping_interval, "ping_timeout": ping_timeout}
        switches = {"no_pong": no_pong, "ignore_close": ignore_close, "push_orders": push_orders, "auto_fill": auto_fill,
                    "market_fill_price": market_fill_price}
        fields.update({k: v for k, v in switches.items() if v is not None})
        return self.request("set", **fields)["settings"]

    def close(
        self,
        conn: int | None = None,
        *,
        frame: bool = True,
        code: int | None = None,
        reason: str | None = None,
        wait: bool = False,
        timeout: float = 10,
        beneath: bytes = b"",
    ) -> int:
        """Close one or all client connections.

        frame=False cuts the TCP connection without a close frame, after
        writing `beneath` on the socket itself, beneath TLS and WebSocket;
        wait=True returns only once the connections are gone.
        """
        fields: dict[str, Any] = {"conn": conn, "frame": frame, "wait": wait, "timeout": timeout}
        if beneath:
            fields["beneath_b64"] = base64.b64encode(beneath).decode()
        if code is not None:
            fields["code"] = code
        if reason is not None:
            fields["reason"] = reason
        return self.request("close", **fields)["closed"]

    def stop(self) -> None:
        self.request("stop")

    def user(
        self,
        ptid: str,
        password: str,
        *,
        cert_pem: str | None = None,
        accounts: Sequence[Any] | None = None,
        auec: str | None = None,
        auea: str | None = None,
        lmor: str | None = _UNSET,
        token: str | None = None,
    ) -> dict[str, Any]:
        """Add or replace a login user; returns its summary (without the password).

        Fields left as None are not sent; ``lmor=None`` sends null (no lmor in replies).
        """
        fields: dict[str, Any] = {"ptid": ptid, "password": password, "lmor": lmor}
        optional = {"cert_pem": cert_pem, "accounts": accounts, "auec": auec, "auea": auea, "token": token}
        fields.update({k: (list(v) if k == "accounts" else v) for k, v in optional.items() if v is not None})
        return self.request("user", **fields)["user"]

    def unuser(self, ptid: str | None = None) -> None:
        self.request("unuser", ptid=ptid)

    def users(self) -> list[dict[str, Any]]:
        return self.request("users")["users"]

    def sessions(self, conn: int | None = None) -> list[dict[str, Any]]:
        return self.request("sessions", conn=conn)["sessions"]

    def orders(self, txse: str | None = None, sett: str | None = None, txst: int | None = None) -> list[dict[str, Any]]:
        """The order book: entries {"conn", "ptid", "record"}, by sequence number."""
        return self.request("orders", txse=txse, sett=sett, txst=txst)["orders"]

    def wait_orders(
        self, count: int, timeout: float = 10, txse: str | None = None, sett: str | None = None, txst: int | None = None
    ) -> list[dict[str, Any]]:
        return self.request("wait_orders", count=count, timeout=timeout, txse=txse, sett=sett, txst=txst)["orders"]

    def push_order(
        self, txse: str | None = None, *, record: dict[str, Any] | None = None, conn: int | None = None,
        ptid: str | None = None,
    ) -> int:
        """Push an order notice for a booked order (``txse``) or a given raw ``record``."""
        fields = {"txse": txse, "record": record}
        return self.request("push_order", conn=conn, ptid=ptid, **{k: v for k, v in fields.items() if v is not None})["sent"]

    def push_stamped(
        self, count: int, *, interval: float = 0, conn: int | None = None, txse: str | None = None,
        record: dict[str, Any] | None = None, ptid: str | None = None, wait: bool = True, timeout: float | None = None,
    ) -> dict[str, Any]:
        """Push ``count`` order notices whose "clor" is time.time_ns() at sending.

        With wait=True the answer ({"sent": n}) comes when all are out; ``timeout``
        only widens the client's socket time-out for long runs.
        """
        fields = {"txse": txse, "record": record, "timeout": timeout}
        extra = {k: v for k, v in fields.items() if v is not None}
        answer = self.request("push_stamped", count=count, interval=interval, conn=conn, ptid=ptid, wait=wait, **extra)
        answer.pop("ok", None)
        return answer

    def push_burst(
        self, count: int, *, first: int = 1, fill_every: int = 0, conn: int | None = None, ptid: str | None = None,
        wait: bool = True, timeout: float | None = None,
    ) -> dict[str, Any]:
        """Push ``count`` notices numbered from ``first`` in "txse" and "clor",
        written in few large writes; those whose number ``fill_every`` divides
        are fill notices, the others order notices.

        With wait=True the answer ({"sent": n}) comes when all are out; ``timeout``
        only widens the client's socket time-out for long runs.
        """
        extra = {"timeout": timeout} if timeout is not None else {}
        answer = self.request("push_burst", count=count, first=first, fill_every=fill_every, conn=conn, ptid=ptid,
                              wait=wait, **extra)
        answer.pop("ok", None)
        return answer

    def signatures(self) -> dict[str, int]:
        """How many order signatures were checked since the reset: {"verified": n, "rejected": m}."""
        answer = self.request("signatures")
        return {"verified": answer["verified"], "rejected": answer["rejected"]}


class ServerProcess:
    """Runs ``python -m trading_server`` in a child process.

    The child exits on its own when our end of its stdin closes, so even a
    crashed test run leaves nothing behind.
    """

    def __init__(
        self,
        certdir: str | os.PathLike[str] | None = None,
        *,
        verbose: bool = False,
        args: Sequence[str] = (),
        start_timeout: float = 60.0,
        stderr: Any = None,
    ) -> None:
        self.certdir = certdir
        self.verbose = verbose
        self.args = list(args)
        self.start_timeout = start_timeout
        self.stderr = stderr
        self.proc: subprocess.Popen[bytes] | None = None
        self.info: dict[str, Any] = {}
        self._control: ControlClient | None = None
        self._tmpdir: str | None = None

    # -- life cycle

    def start(self, certdir: str | os.PathLike[str] | None = None) -> "ServerProcess":
        if self.proc is not None:
            raise RuntimeError("already started")
        if certdir is not None:
            self.certdir = certdir
        if self.certdir is None:
            self._tmpdir = tempfile.mkdtemp(prefix="orvik-trading-server-")
            self.certdir = self._tmpdir
        env = os.environ.copy()
        # The server is plain Python: a sanitizer runtime preloaded for the
        # module under test (make sanitize) only slows it down.
        env.pop("LD_PRELOAD", None)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(TESTS_DIR), env.get("PYTHONPATH")) if p)
        cmd = [sys.executable, "-m", "trading_server", "--certdir", str(self.certdir), *self.args]
        if self.verbose:
            cmd.append("--verbose")
        self.proc = subprocess.Popen(
            cmd,
            cwd=TESTS_DIR,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
        )
        try:
            self.info = json.loads(self._read_ready_line())
        except BaseException:
            self.stop(timeout=2)
            raise
        return self

    def _read_ready_line(self) -> bytes:
        assert self.proc is not None and self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + self.start_timeout
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"trading server not ready after {self.start_timeout}s")
            readable, _, _ = select.select([fd], [], [], left)
            if not readable:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                code = self.proc.wait(timeout=5)
                raise RuntimeError(f"trading server exited with {code} before it was ready")
            data += chunk
        return data.split(b"\n", 1)[0]

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout: float = 5.0) -> int | None:
        """Stop the server (stop command, then SIGTERM, then SIGKILL); returns its exit code."""
        proc = self.proc
        if proc is None:
            return None
        if proc.poll() is None and self.info:
            try:
                self.control.stop()
            except Exception:
                pass
        if self._control is not None:
            self._control.disconnect()
            self._control = None
        if proc.stdin is not None:
            try:
                proc.stdin.close()
            except OSError:
                pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stdout is not None:
            proc.stdout.close()
        if self._tmpdir is not None:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None
        return proc.returncode

    def __enter__(self) -> "ServerProcess":
        if self.proc is None:
            self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- what tests need

    @property
    def control(self) -> ControlClient:
        if self._control is None:
            self._control = ControlClient(self.control_port)
        return self._control

    def reset(self, drop_connections: bool = False) -> None:
        self.control.reset(drop_connections=drop_connections)

    @property
    def wss_port(self) -> int:
        return self.info["wss_port"]

    @property
    def ws_port(self) -> int:
        return self.info["ws_port"]

    @property
    def rogue_wss_port(self) -> int:
        return self.info["rogue_wss_port"]

    @property
    def hang_port(self) -> int:
        return self.info["hang_port"]

    @property
    def control_port(self) -> int:
        return self.info["control_port"]

    @property
    def ca_file(self) -> str:
        return self.info["ca_file"]

    @property
    def rogue_ca_file(self) -> str:
        return self.info["rogue_ca_file"]

    def wss_url(self, path: str = DEFAULT_PATH, host: str = "localhost") -> str:
        return f"wss://{host}:{self.wss_port}{path}"

    def ws_url(self, path: str = DEFAULT_PATH, host: str = "localhost") -> str:
        return f"ws://{host}:{self.ws_port}{path}"

    def rogue_wss_url(self, path: str = DEFAULT_PATH, host: str = "localhost") -> str:
        return f"wss://{host}:{self.rogue_wss_port}{path}"
