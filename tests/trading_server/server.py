"""The orvik test trading server.

A real WebSocket peer for the client library's tests: it speaks the broker's
JSON framing (a header JSON value immediately followed by a body JSON value
in one text message) over TLS and plain WebSocket listeners, records what the
client sends, and answers according to rules that tests install through a
line-oriented JSON control channel. The login operations it answers itself,
for users set up through that channel (logins.py), and the single-order
operation against an order book, with order and fill notices (orders.py),
and the batch operation on the same book (batches.py); the queries answer
from that book (queries.py, and accounts.py for holdings and money).
The control commands are in commands.py, the message framing in wire.py.
See README.md for the command reference.

Everything here runs on one asyncio loop; a slow or misbehaving peer on any
channel must never take the process down, so every entry point logs and
carries on.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import email.utils
import http
import itertools
import json
import logging
import os
import re
import signal
import ssl
import sys
import threading
import weakref
from collections import deque
from typing import Any, Awaitable, Callable
from urllib.parse import parse_qs, urlsplit

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.frames import Frame, Opcode
from websockets.http11 import Request, Response
from websockets.server import ServerProtocol

from .accounts import OPRNS as ACCOUNT_OPRNS
from .accounts import AccountDesk
from .batches import OPRNS as BATCH_OPRNS
from .batches import BatchBook
from .certs import PkiFiles, temporary_pki
from .commands import MAX_DELAY, MAX_TIMEOUT, ControlCommands, ControlError, bounded_number
from .logins import OPRNS as LOGIN_OPRNS
from .logins import Logins
from .orders import OPRNS as ORDER_OPRNS
from .orders import (
    OP_NEW,
    PRICE_LIMIT,
    PRICE_MARKET,
    STATUS_WORKING,
    OrderBook,
    fill_push_header,
    order_push_header,
)
from .queries import OPRNS as QUERY_OPRNS
from .queries import QueryDesk
from .wire import compact, compact_in_pieces, default_reply_header, larger_than, reject_constant, split_message

log = logging.getLogger("trading_server")

HOST = "127.0.0.1"
SERVER_HEADER = "orvik-test-trading-server"
MAX_ACTION_DEPTH = 8
# Control lines carry whole messages (tests send multi-megabyte frames).
CONTROL_LINE_LIMIT = 256 * 1024 * 1024
SHUTDOWN_WAIT = 1.0
# If an orderly shutdown wedges, the process still goes away.
SHUTDOWN_GRACE = 5.0

_REDIRECT_COUNT = re.compile(r"[0-9]{1,9}")
_STATUS_CODE = re.compile(r"[0-9]{3}")
_RAW_PLACEHOLDER = re.compile(r"\$requestID|\$oprn")
# A password or signature value in a frame; a value cut off by the frame's end is hidden to the end.
_SECRET_FIELD = re.compile(rb'("(?:auin|auth|_sign)"\s*:\s*)"(?:[^"\\]|\\.)*(?:"|\\?$)', re.DOTALL)
_SECRET_KEYS = (b'"auin"', b'"auth"', b'"_sign"')
# The oprns the server answers itself unless a rule names them.
BUILTIN_OPRNS = frozenset(LOGIN_OPRNS) | frozenset(ORDER_OPRNS) | frozenset(QUERY_OPRNS) | frozenset(BATCH_OPRNS)
BUILTIN_OPRNS |= frozenset(ACCOUNT_OPRNS)
DEFAULT_MARKET_FILL_PRICE = 100.0


def default_reply_body(request_body: Any) -> dict[str, Any]:
    return {
        "TAStatus": {"code": 0, "date": "", "time": "", "count": 0, "cause": "", "erro": "0"},
        "echo": request_body,
    }


def substitute(value: Any, request_id: Any, oprn: Any) -> Any:
    """Replace the placeholder strings "$requestID" and "$oprn" anywhere in value."""
    if value == "$requestID":
        return request_id
    if value == "$oprn":
        return oprn
    if isinstance(value, dict):
        return {k: substitute(v, request_id, oprn) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, request_id, oprn) for v in value]
    return value


_UNSET: Any = object()
# Values from which a scripted reply is made away from the event loop.
_LARGE_REPLY = 10_000


@dataclasses.dataclass(frozen=True)
class Action:
    """What to send back for one request.

    kind is "reply" (header and/or body, each defaulted when absent), "raw",
    "frames" (sub-actions in order) or "none".
    """

    kind: str
    delay: float = 0.0
    header: Any = None
    body: Any = _UNSET
    raw: str = ""
    frames: tuple["Action", ...] = ()

    @property
    def has_delay(self) -> bool:
        return self.delay > 0 or any(f.has_delay for f in self.frames)


DEFAULT_ACTION = Action("reply")


def _reply_text(action: Action, oprn: Any, request_id: Any, body: Any, write: Callable[[Any], str]) -> str:
    """The text of a "reply" action's answer to a request."""
    if action.header is None:
        reply_header = default_reply_header(oprn, request_id)
    else:
        reply_header = substitute(action.header, request_id, oprn)
    if action.body is _UNSET:
        reply_body = default_reply_body(body)
    else:
        reply_body = substitute(action.body, request_id, oprn)
    return compact(reply_header) + write(reply_body)

_ACTION_KEYS = {"body", "header", "raw", "frames", "none", "delay"}


def parse_action(obj: Any, depth: int = 0) -> Action:
    if not isinstance(obj, dict):
        raise ControlError("action must be an object")
    if depth > MAX_ACTION_DEPTH:
        raise ControlError("frames nested too deeply")
    unknown = set(obj) - _ACTION_KEYS
    if unknown:
        raise ControlError(f"unknown action field(s): {', '.join(sorted(unknown))}")
    delay = bounded_number(obj.get("delay", 0), "delay", 0, MAX_DELAY)
    kinds = [k for k in ("raw", "frames", "none") if k in obj]
    if "header" in obj or "body" in obj:
        kinds.append("reply")
    if len(kinds) != 1:
        raise ControlError("action needs exactly one of body/header, raw, frames, none")
    kind = kinds[0]
    if kind == "raw":
        if not isinstance(obj["raw"], str):
            raise ControlError("raw must be a string")
        return Action("raw", delay, raw=obj["raw"])
    if kind == "frames":
        subs = obj["frames"]
        if not isinstance(subs, list) or not subs:
            raise ControlError("frames must be a non-empty list of actions")
        return Action("frames", delay, frames=tuple(parse_action(s, depth + 1) for s in subs))
    if kind == "none":
        if obj["none"] is not True:
            raise ControlError("none must be true")
        return Action("none", delay)
    header = obj.get("header")
    if header is not None and not isinstance(header, dict):
        raise ControlError("header must be an object")
    return Action("reply", delay, header=header, body=obj.get("body", _UNSET))


class Rules:
    """Scripted answers keyed by operation code.

    One-shot rules queue up (first in, first used) and win over the
    persistent rule, of which there is at most one per oprn (the last set).
    The oprn "*" matches any request that has no rule of its own.
    """

    WILDCARD = "*"

    def __init__(self) -> None:
        self._once: dict[str, deque[Action]] = {}
        self._persistent: dict[str, Action] = {}

    def add(self, oprn: str, action: Action, once: bool) -> None:
        if once:
            self._once.setdefault(oprn, deque()).append(action)
        else:
            self._persistent[oprn] = action

    def remove(self, oprn: str | None = None) -> None:
        if oprn is None:
            self._once.clear()
            self._persistent.clear()
        else:
            self._once.pop(oprn, None)
            self._persistent.pop(oprn, None)

    def take(self, oprn: Any, wildcard: bool = True) -> Action | None:
        keys = [oprn] if isinstance(oprn, str) else []
        if wildcard:
            keys.append(self.WILDCARD)
        for key in keys:
            queue = self._once.get(key)
            if queue:
                action = queue.popleft()
                if not queue:
                    del self._once[key]
                return action
            if key in self._persistent:
                return self._persistent[key]
        return None


@dataclasses.dataclass(frozen=True)
class Listener:
    name: str
    scheme: str
    ssl: ssl.SSLContext | None


class TradingConnection(ServerConnection):
    """A server connection that knows its id and can be told not to pong."""

    def __init__(
        self,
        protocol: ServerProtocol,
        server: Server,
        *,
        conn_id: int,
        listener: Listener,
        on_ping: Callable[["TradingConnection", bytes], None],
        pong_enabled: Callable[[], bool],
        close_enabled: Callable[[], bool] = lambda: True,
        **kwargs: Any,
    ) -> None:
        super().__init__(protocol, server, **kwargs)
        self.conn_id = conn_id
        self.listener = listener
        self.request_path: str | None = None
        # After a close frame sent with keep_tcp: the client's answer is
        # dropped and the TCP connection is left open.
        self.keep_tcp = False
        # The sans-I/O protocol answers pings by itself inside recv_frame, so
        # intercepting it there is the only place a pong can be withheld.
        original = protocol.recv_frame

        def recv_frame(frame: Any) -> None:
            if frame.opcode is Opcode.PING:
                try:
                    on_ping(self, bytes(frame.data))
                except Exception:
                    log.exception("recording a ping failed")
                if not pong_enabled():
                    return
            # A peer that never answers a closing handshake.
            if frame.opcode is Opcode.CLOSE and (self.keep_tcp or not close_enabled()):
                return
            original(frame)

        protocol.recv_frame = recv_frame  # type: ignore[method-assign]

    async def send_many(self, texts: list[str]) -> None:
        """Sends text messages in order with one write: each write becomes a
        TLS record of its own, which costs more than the frame itself."""
        async with self.send_context():
            for text in texts:
                self.protocol.send_text(text.encode())
            chunks = self.protocol.data_to_send()
            if chunks:
                self.transport.write(b"".join(chunks))


class _Changes:
    """Wakes waiters whenever any recording changes."""

    def __init__(self) -> None:
        self._event = asyncio.Event()

    def notify(self) -> None:
        self._event.set()
        self._event = asyncio.Event()

    async def wait_for(self, predicate: Callable[[], bool], timeout: float) -> bool:
        try:
            async with asyncio.timeout(timeout):
                while not predicate():
                    await self._event.wait()
        except TimeoutError:
            return predicate()
        return True


def _server_ssl_context(cert_file: str, key_file: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    ctx.sni_callback = _keep_server_name
    return ctx


def _keep_server_name(tls: ssl.SSLObject, name: str | None, _ctx: ssl.SSLContext) -> None:
    """Keeps the name the client sent for TLS (SNI) on its connection: None
    where it sent none."""
    tls.server_name_sent = name


def _server_name_sent(connection: ServerConnection) -> str | None:
    tls = connection.transport.get_extra_info("ssl_object") if connection.transport else None
    return getattr(tls, "server_name_sent", None)


def _http_response(status: int, text: str = "", extra: list[tuple[str, str]] = ()) -> Response:
    try:
        phrase = http.HTTPStatus(status).phrase
    except ValueError:
        phrase = "Unknown"
    body = b"" if status in (204, 304) else text.encode()
    headers = Headers([("Date", email.utils.formatdate(usegmt=True)), ("Connection", "close")])
    if status not in (204, 304):
        headers["Content-Length"] = str(len(body))
        headers["Content-Type"] = "text/plain; charset=utf-8"
    for name, value in extra:
        headers[name] = value
    return Response(status, phrase, headers, body)


class TradingServer(ControlCommands):
    def __init__(
        self,
        pki: PkiFiles,
        *,
        ping_interval: float | None = None,
        ping_timeout: float | None = 20.0,
        close_timeout: float = 10.0,
    ) -> None:
        self.pki = pki
        self._defaults = {"ping_interval": ping_interval, "ping_timeout": ping_timeout}
        self._close_timeout = close_timeout
        self._ids = itertools.count(1)
        self._rules = Rules()
        # Answers to hold back: by oprn, the next request's; under None, the
        # next opening handshake's. Once that has come, its hold moves to _held.
        self._holds: dict[str | None, asyncio.Event] = {}
        self._held: list[tuple[str | None, asyncio.Event]] = []
        self._logins = Logins()
        self._book = OrderBook()
        self._queries = QueryDesk(self._book)
        self._batches = BatchBook(self._book)
        self._accounts = AccountDesk(self._book)
        self._push_tasks: set[asyncio.Task[Any]] = set()
        self._settings: dict[str, Any] = {}
        self._frames: list[dict[str, Any]] = []
        self._handshakes: list[dict[str, Any]] = []
        self._pings: dict[int, list[bytes]] = {}
        self._open: dict[int, TradingConnection] = {}
        self._reply_tasks: set[asyncio.Task[Any]] = set()
        self._background: set[asyncio.Task[Any]] = set()
        self._ws_servers: dict[str, Server] = {}
        self._hang_server: asyncio.Server | None = None
        self._hang_writers: set[asyncio.StreamWriter] = set()
        self._control_server: asyncio.Server | None = None
        self._control_writers: set[asyncio.StreamWriter] = set()
        self._changes: _Changes | None = None
        self._stop: asyncio.Event | None = None
        # Every connection ever made, also those still in their handshake.
        self._all_conns: weakref.WeakSet[TradingConnection] = weakref.WeakSet()
        self.ports: dict[str, int] = {}
        self._reset_settings()
        self._commands = self._command_table()

    # ----------------------------------------------------------------- life

    def _reset_settings(self) -> None:
        self._settings = {
            "no_pong": False,
            "ignore_close": False,
            **self._defaults,
            "push_orders": True,
            "auto_fill": False,
            "market_fill_price": DEFAULT_MARKET_FILL_PRICE,
        }

    async def start(self) -> dict[str, Any]:
        """Open every listener; returns the ready-line object."""
        self._changes = _Changes()
        self._stop = asyncio.Event()
        listeners = [
            Listener("wss", "wss", _server_ssl_context(self.pki.server_cert_file, self.pki.server_key_file)),
            Listener("ws", "ws", None),
            Listener(
                "rogue_wss",
                "wss",
                _server_ssl_context(self.pki.rogue_server_cert_file, self.pki.rogue_server_key_file),
            ),
        ]
        for listener in listeners:
            server = await serve(
                self._serve_connection,
                HOST,
                0,
                ssl=listener.ssl,
                process_request=self._process_request_for(listener),
                compression=None,
                max_size=None,
                ping_interval=None,
                close_timeout=self._close_timeout,
                server_header=SERVER_HEADER,
                create_connection=self._connection_factory(listener),
            )
            self._ws_servers[listener.name] = server
            self.ports[f"{listener.name}_port"] = server.sockets[0].getsockname()[1]
        self._hang_server = await asyncio.start_server(self._serve_hang, HOST, 0)
        self.ports["hang_port"] = self._hang_server.sockets[0].getsockname()[1]
        self._control_server = await asyncio.start_server(
            self._serve_control, HOST, 0, limit=CONTROL_LINE_LIMIT
        )
        self.ports["control_port"] = self._control_server.sockets[0].getsockname()[1]
        return {
            "wss_port": self.ports["wss_port"],
            "ws_port": self.ports["ws_port"],
            "rogue_wss_port": self.ports["rogue_wss_port"],
            "hang_port": self.ports["hang_port"],
            "control_port": self.ports["control_port"],
            "ca_file": self.pki.ca_file,
            "rogue_ca_file": self.pki.rogue_ca_file,
        }

    def request_stop(self) -> None:
        if self._stop is not None and not self._stop.is_set():
            log.info("stopping")
            self._stop.set()

    async def wait_stopped(self) -> None:
        assert self._stop is not None
        await self._stop.wait()

    async def shutdown(self) -> None:
        for server in self._ws_servers.values():
            server.close(close_connections=False)
        for conn in list(self._all_conns):
            transport = getattr(conn, "transport", None)
            if transport is not None:
                transport.abort()
        for srv in (self._hang_server, self._control_server):
            if srv is not None:
                srv.close()
        for writer in list(self._hang_writers) + list(self._control_writers):
            writer.transport.abort()
        for task in list(self._reply_tasks) + list(self._push_tasks) + list(self._background):
            task.cancel()
        waits = [s.wait_closed() for s in self._ws_servers.values()]
        try:
            async with asyncio.timeout(SHUTDOWN_WAIT):
                await asyncio.gather(*waits, return_exceptions=True)
        except TimeoutError:
            # TLS handshakes still under way have no transport to abort yet;
            # leaving them to die with the process is fine.
            log.info("some connections were still opening at shutdown")

    def _spawn(self, coro: Awaitable[Any], bucket: set[asyncio.Task[Any]] | None = None) -> asyncio.Task[Any]:
        tasks = self._background if bucket is None else bucket
        task = asyncio.ensure_future(coro)
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        return task

    def _notify(self) -> None:
        if self._changes is not None:
            self._changes.notify()

    # ------------------------------------------------------------ websocket

    def _connection_factory(self, listener: Listener) -> Callable[..., TradingConnection]:
        def factory(protocol: ServerProtocol, server: Server, **kwargs: Any) -> TradingConnection:
            # Keepalive follows the current "set", not the listener defaults.
            kwargs["ping_interval"] = self._settings["ping_interval"]
            kwargs["ping_timeout"] = self._settings["ping_timeout"]
            conn = TradingConnection(
                protocol,
                server,
                conn_id=next(self._ids),
                listener=listener,
                on_ping=self._record_ping,
                pong_enabled=lambda: not self._settings["no_pong"],
                close_enabled=lambda: not self._settings["ignore_close"],
                **kwargs,
            )
            self._all_conns.add(conn)
            return conn

        return factory

    def _process_request_for(
        self, listener: Listener
    ) -> Callable[[ServerConnection, Request], Awaitable[Response | None]]:
        async def process_request(connection: ServerConnection, request: Request) -> Response | None:
            try:
                response = self._route_request(listener, connection, request)
            except Exception:
                log.exception("handling an upgrade request failed")
                return _http_response(500, "internal error\n")
            release = self._holds.pop(None, None) if response is None else None
            if release is not None:
                self._held.append((None, release))
                await release.wait()
            return response

        return process_request

    def _route_request(self, listener: Listener, connection: ServerConnection, request: Request) -> Response | None:
        conn_id = getattr(connection, "conn_id", None)
        self._handshakes.append(
            {
                "conn": conn_id,
                "listener": listener.name,
                "method": request.method,
                "path": request.path,
                "headers": [[k, v] for k, v in request.headers.raw_items()],
                "server_name": _server_name_sent(connection),
            }
        )
        self._notify()
        if isinstance(connection, TradingConnection):
            connection.request_path = request.path
        parts = urlsplit(request.path)
        path = parts.path
        if path.startswith("/redirect/"):
            count = path[len("/redirect/") :]
            if not _REDIRECT_COUNT.fullmatch(count):
                return _http_response(404, "bad redirect count\n")
            n = int(count)
            if n == 0:
                return None
            hosts = request.headers.get_all("Host")
            host = hosts[0] if hosts else f"{HOST}:{self.ports[listener.name + '_port']}"
            return self._redirect(302, f"{listener.scheme}://{host}/redirect/{n - 1}")
        if path == "/redirect-to":
            query = parse_qs(parts.query, keep_blank_values=True)
            urls = query.get("url")
            status = query.get("status", ["302"])[0]
            if not urls or not _STATUS_CODE.fullmatch(status) or not 300 <= int(status) <= 399:
                return _http_response(400, "need url=<percent-encoded>, optional status=3xx\n")
            # Headers go out as ISO-8859-1; this puts the url's UTF-8 bytes on the wire.
            return self._redirect(int(status), urls[0].encode("utf-8").decode("latin-1"))
        if path.startswith("/status/"):
            code = path[len("/status/") :]
            if not _STATUS_CODE.fullmatch(code) or not 200 <= int(code) <= 599:
                return _http_response(400, "status must be 200..599\n")
            return _http_response(int(code), f"status {code}\n")
        return None

    @staticmethod
    def _redirect(status: int, location: str) -> Response:
        """A redirect; ``location`` is as it goes on the wire (ISO-8859-1 text)."""
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in location):
            return _http_response(400, "control characters in redirect target\n")
        return _http_response(status, "redirect\n", [("Location", location)])

    async def _serve_connection(self, conn: ServerConnection) -> None:
        assert isinstance(conn, TradingConnection)
        self._open[conn.conn_id] = conn
        self._notify()
        log.info("conn %d open on %s %s", conn.conn_id, conn.listener.name, conn.request_path)
        try:
            async for message in conn:
                try:
                    await self._on_message(conn, message)
                except ConnectionClosed:
                    raise
                except Exception:
                    log.exception("conn %d: handling a message failed", conn.conn_id)
        except ConnectionClosed:
            pass
        except Exception:
            log.exception("conn %d failed", conn.conn_id)
        finally:
            self._open.pop(conn.conn_id, None)
            self._logins.forget_connection(conn.conn_id)
            self._notify()
            log.info("conn %d closed", conn.conn_id)

    async def _on_message(self, conn: TradingConnection, message: str | bytes) -> None:
        binary = isinstance(message, bytes)
        text = message.decode("utf-8", errors="replace") if binary else message
        header, body, complete = split_message(text)
        self._frames.append(
            {"conn": conn.conn_id, "raw": text, "binary": binary, "header": header, "body": body}
        )
        self._notify()
        if binary or not complete or not isinstance(header, dict):
            return
        if "_oprn" not in header or "_requestID" not in header:
            return
        oprn = header["_oprn"]
        release = self._holds.pop(oprn, None) if isinstance(oprn, str) else None
        if release is not None:
            self._held.append((oprn, release))
            self._spawn(self._answer_held(conn, release, header, body), self._reply_tasks)
            return
        await self._answer(conn, header, body)

    async def _answer_held(self, conn: TradingConnection, release: asyncio.Event, header: dict[str, Any], body: Any) -> None:
        await release.wait()
        try:
            await self._answer(conn, header, body)
        except ConnectionClosed:
            pass
        except Exception:
            log.exception("conn %d: held reply failed", conn.conn_id)

    async def _answer(self, conn: TradingConnection, header: dict[str, Any], body: Any) -> None:
        oprn = header["_oprn"]
        # A login or order oprn is answered by the built-in handling unless a
        # rule names that oprn itself; a "*" rule does not take it over.
        builtin = isinstance(oprn, str) and oprn in BUILTIN_OPRNS
        action = self._rules.take(oprn, wildcard=not builtin)
        if action is None and builtin:
            # "RepXBBASLDR" serves two queries: with "_oxtp" the unrealized
            # gains, without it the bank balance.
            gains_report = isinstance(body, dict) and "_oxtp" in body
            if oprn in ORDER_OPRNS:
                await self._answer_order(conn, header, body)
            elif oprn in ACCOUNT_OPRNS and not (oprn in QUERY_OPRNS and gains_report):
                await self._answer_query(conn, header, body, self._accounts)
            elif oprn in QUERY_OPRNS:
                await self._answer_query(conn, header, body)
            elif oprn in BATCH_OPRNS:
                await self._answer_batch(conn, header, body)
            else:
                await self._answer_login(conn, header, body)
            return
        action = action or DEFAULT_ACTION
        if action.has_delay:
            self._spawn(self._perform_logged(conn, action, header, body), self._reply_tasks)
        else:
            await self._perform(conn, action, header, body)

    async def _perform_logged(self, conn: TradingConnection, action: Action, header: dict[str, Any], body: Any) -> None:
        try:
            await self._perform(conn, action, header, body)
        except ConnectionClosed:
            pass
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("conn %d: delayed reply failed", conn.conn_id)

    async def _perform(self, conn: TradingConnection, action: Action, header: dict[str, Any], body: Any) -> None:
        if action.delay:
            await asyncio.sleep(action.delay)
        oprn, request_id = header["_oprn"], header["_requestID"]
        if action.kind == "none":
            return
        if action.kind == "frames":
            for sub in action.frames:
                await self._perform(conn, sub, header, body)
            return
        if action.kind == "raw":
            values = {"$requestID": compact(request_id), "$oprn": compact(oprn)}
            text = _RAW_PLACEHOLDER.sub(lambda m: values[m.group(0)], action.raw)
        elif action.body is not _UNSET and larger_than(action.body, _LARGE_REPLY):
            # Made on a thread of its own: the loop answers pings meanwhile,
            # so that a slow machine's heartbeat never ends the connection.
            text = await asyncio.to_thread(_reply_text, action, oprn, request_id, body, compact_in_pieces)
        else:
            text = _reply_text(action, oprn, request_id, body, compact)
        await conn.send(text)

    async def _answer_login(self, conn: TradingConnection, header: dict[str, Any], body: Any) -> None:
        oprn = header["_oprn"]
        outcome = self._logins.handle(conn.conn_id, oprn, body)
        code = outcome.body["TAStatus"]["code"]
        ptid = body.get("ptid") if isinstance(body, dict) else None
        if code:
            log.info("conn %d: %s refused, code %d (%s), ptid %r, password ***", conn.conn_id, oprn, code, outcome.note, ptid)
        else:
            log.info("conn %d: %s accepted, ptid %r", conn.conn_id, oprn, ptid)
        await conn.send(compact(default_reply_header(oprn, header["_requestID"])) + compact(outcome.body))

    async def _answer_order(self, conn: TradingConnection, header: dict[str, Any], body: Any) -> None:
        outcome = self._book.handle(conn.conn_id, header, body, self._logins)
        reply = compact(default_reply_header(header["_oprn"], header["_requestID"])) + compact(outcome.body)
        order = outcome.order
        if order is None:
            code = outcome.body["TAStatus"]["code"]
            log.info("conn %d: order request refused, code %d (%s)", conn.conn_id, code, outcome.note)
            await conn.send(reply)
            return
        log.info("conn %d: order operation %d on %s accepted", conn.conn_id, outcome.op, order.txse)
        self._notify()
        await conn.send(reply)
        assert outcome.ptid is not None and outcome.record is not None
        if self._settings["push_orders"]:
            await conn.send(compact(order_push_header(outcome.ptid)) + compact(outcome.record))
        # Another connection may have changed the order while we were sending.
        fillable = order.txst == STATUS_WORKING and order.txpt in (PRICE_LIMIT, PRICE_MARKET)
        if outcome.op == OP_NEW and self._settings["auto_fill"] and fillable:
            price = order.txpr if order.txpr is not None else self._settings["market_fill_price"]
            fill = self._book.fill(order, price)
            self._notify()
            await conn.send(compact(fill_push_header(outcome.ptid)) + compact(fill))

    async def _answer_query(
        self, conn: TradingConnection, header: dict[str, Any], body: Any, desk: Any = None
    ) -> None:
        answer = (desk or self._queries).handle(conn.conn_id, header, body, self._logins)
        code = answer.body["TAStatus"]["code"]
        if code:
            log.info("conn %d: %s refused, code %d (%s)", conn.conn_id, header["_oprn"], code, answer.note)
        else:
            log.info("conn %d: %s answered", conn.conn_id, answer.query)
        await conn.send(compact(default_reply_header(header["_oprn"], header["_requestID"])) + compact(answer.body))

    async def _answer_batch(self, conn: TradingConnection, header: dict[str, Any], body: Any) -> None:
        outcome = self._batches.handle(conn.conn_id, header, body, self._logins)
        log.info("conn %d: batch request: %s", conn.conn_id, outcome.note or "answered")
        self._notify()
        await conn.send(compact(default_reply_header(header["_oprn"], header["_requestID"])) + compact(outcome.body))
        if self._settings["push_orders"]:
            for push_header, record in outcome.pushes:
                await conn.send(compact(push_header) + compact(record))

    def _record_ping(self, conn: TradingConnection, payload: bytes) -> None:
        self._pings.setdefault(conn.conn_id, []).append(payload)
        self._notify()

    # ----------------------------------------------------------------- hang

    async def _serve_hang(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        # Swallow everything and never answer, so clients hit their own time-outs.
        self._hang_writers.add(writer)
        try:
            while await reader.read(65536):
                pass
        except Exception:
            pass
        finally:
            self._hang_writers.discard(writer)
            writer.transport.abort()

    # -------------------------------------------------------------- control

    async def _serve_control(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._control_writers.add(writer)
        try:
            while True:
                try:
                    line = await reader.readline()
                except (ValueError, asyncio.LimitOverrunError):
                    await self._write_answer(writer, {"ok": False, "error": "control line too long"})
                    break
                if not line:
                    break
                if not line.strip():
                    continue
                answer, stop = await self._control_request(line)
                await self._write_answer(writer, answer)
                if stop:
                    self.request_stop()
        except (ConnectionError, OSError):
            pass
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("control session failed")
        finally:
            self._control_writers.discard(writer)
            writer.transport.abort()

    @staticmethod
    async def _write_answer(writer: asyncio.StreamWriter, answer: dict[str, Any]) -> None:
        try:
            data = compact(answer)
        except (TypeError, ValueError, RecursionError) as exc:
            data = json.dumps({"ok": False, "error": f"answer not serializable: {exc}"})
        writer.write(data.encode("utf-8") + b"\n")
        await writer.drain()

    async def _control_request(self, line: bytes) -> tuple[dict[str, Any], bool]:
        try:
            request = json.loads(line, parse_constant=reject_constant)
        except (ValueError, RecursionError) as exc:
            return {"ok": False, "error": f"request is not JSON: {exc}"}, False
        if not isinstance(request, dict):
            return {"ok": False, "error": "request must be a JSON object"}, False
        cmd = request.get("cmd")
        handler = self._commands.get(cmd) if isinstance(cmd, str) else None
        if handler is None:
            answer: dict[str, Any] = {"ok": False, "error": f"unknown cmd: {cmd!r}"}
        else:
            try:
                answer = {"ok": True, **await handler(request)}
            except ControlError as exc:
                answer = {"ok": False, "error": str(exc), **exc.extra}
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                log.exception("control command %s failed", cmd)
                answer = {"ok": False, "error": f"internal error: {exc!r}"}
        if "id" in request:
            answer["id"] = request["id"]
        return answer, cmd == "stop" and answer["ok"]

    def _add_rule(self, oprn: str, action: Any, once: bool) -> None:
        """Installs a rule whose action is still in its control-request form."""
        self._rules.add(oprn, parse_action(action), once)


# ------------------------------------------------------------------- process


def _redact_frame(frame: Frame) -> Frame:
    data = bytes(frame.data)
    if not any(key in data for key in _SECRET_KEYS):
        return frame
    return dataclasses.replace(frame, data=_SECRET_FIELD.sub(rb'\1"***"', data))


class RedactPasswords(logging.Filter):
    """Hides login passwords and order signatures in logged frames.

    The websockets debug log prints each frame's payload; login requests
    carry the password in "auin", the certificate login its signature in
    "auth" and signed order requests theirs in "_sign". The payload is
    redacted before the logger shortens it, so a cut can't leave part of a
    secret behind.
    """

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple) and any(isinstance(a, Frame) for a in record.args):
            record.args = tuple(_redact_frame(a) if isinstance(a, Frame) else a for a in record.args)
        return True



def _watch_stdin(loop: asyncio.AbstractEventLoop, stop: Callable[[], None]) -> None:
    # The parent holds our stdin; when it dies, the pipe reaches EOF. Read the
    # raw descriptor: a daemon thread parked inside sys.stdin's buffered reader
    # makes interpreter shutdown abort.
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    try:
        loop.call_soon_threadsafe(stop)
    except RuntimeError:
        pass  # loop already closed


async def run(args: argparse.Namespace) -> int:
    # The test PKI lives as long as the server runs; it is gone before the
    # shutdown, which the watchdog may cut short.
    with temporary_pki(args.certdir) as pki:
        server = TradingServer(
            pki,
            ping_interval=args.ping_interval,
            ping_timeout=args.ping_timeout,
            close_timeout=args.close_timeout,
        )
        ready = await server.start()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            try:
                loop.add_signal_handler(sig, server.request_stop)
            except (NotImplementedError, RuntimeError):
                pass
        if not args.ignore_stdin:
            threading.Thread(target=_watch_stdin, args=(loop, server.request_stop), daemon=True).start()
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()
        log.info("ready: %s", ready)
        await server.wait_stopped()
    watchdog = threading.Timer(SHUTDOWN_GRACE * 2, os._exit, args=(3,))
    watchdog.daemon = True
    watchdog.start()
    await server.shutdown()
    return 0


def _seconds(text: str) -> float:
    value = float(text)
    if not 0 < value <= MAX_TIMEOUT:
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most {MAX_TIMEOUT}")
    return value


def _parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m trading_server",
        description="Test trading server for the orvik client library.",
    )
    parser.add_argument("--certdir", required=True, help="directory for the generated test PKI (created if missing)")
    parser.add_argument("-v", "--verbose", action="store_true", help="log connections and protocol details to stderr")
    parser.add_argument("--ping-interval", type=_seconds, default=None, help="send keepalive pings every N seconds (default: never)")
    parser.add_argument("--ping-timeout", type=_seconds, default=20.0, help="drop a connection whose keepalive ping gets no pong in N seconds")
    parser.add_argument("--close-timeout", type=_seconds, default=10.0, help="how long a closing handshake may take before the TCP connection is cut")
    parser.add_argument("--ignore-stdin", action="store_true", help="do not exit when stdin reaches end of file")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = _parse_args(argv)
    logging.basicConfig(
        stream=sys.stderr,
        level=logging.DEBUG if args.verbose else logging.WARNING,
        format="%(asctime)s trading_server %(levelname)s %(name)s: %(message)s",
    )
    # Verbose shows every frame and handshake header; quiet hides even the
    # failed TLS handshakes that the rogue-certificate tests cause on purpose.
    logging.getLogger("websockets").setLevel(logging.DEBUG if args.verbose else logging.ERROR)
    logging.getLogger("asyncio").setLevel(logging.INFO if args.verbose else logging.CRITICAL)
    for handler in logging.getLogger().handlers:
        handler.addFilter(RedactPasswords())
    try:
        return asyncio.run(run(args))
    except KeyboardInterrupt:
        return 0
