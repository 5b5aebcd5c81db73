"""The control channel's commands.

Each control request names a command ("cmd"); its method here checks the
request's fields, reads or changes what the server keeps (recordings, rules,
users, the order book, settings) or pushes to its connections, and returns
the answer's fields besides "ok". See README.md for the reference.

ControlCommands is mixed into the server (server.py), which owns that state,
the listeners, the routing of client messages and the rules.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import os
import time
from typing import TYPE_CHECKING, Any, Awaitable, Callable

from websockets.exceptions import ConcurrencyError, ConnectionClosed
from websockets.frames import Close, Frame, Opcode

from .logins import UserError, parse_user
from .orders import fill_push_header, fill_template, now_taipei, order_push_header, stamp_template
from .wire import compact

if TYPE_CHECKING:
    from .server import TradingConnection

# Upper bounds so a typo in a test can't park the server for hours.
MAX_DELAY = 600.0
MAX_TIMEOUT = 600.0
DEFAULT_TIMEOUT = 10.0
MAX_STAMPED = 1_000_000
# Notices of a burst written at once: few writes, yet the loop gets a turn.
BURST_CHUNK = 256

Command = Callable[[dict[str, Any]], Awaitable[dict[str, Any]]]


class ControlError(Exception):
    """A control request that can't be carried out; reported as ok:false."""

    def __init__(self, message: str, **extra: Any) -> None:
        super().__init__(message)
        self.extra = extra


def bounded_number(value: Any, what: str, low: float, high: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ControlError(f"{what} must be a number")
    if not low <= value <= high:
        raise ControlError(f"{what} must be between {low} and {high}")
    return float(value)


def _b64decode(value: Any, what: str) -> bytes:
    if not isinstance(value, str):
        raise ControlError(f"{what} must be a base64 string")
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        raise ControlError(f"{what} is not valid base64") from None


def _b64encode(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


class ControlCommands:
    """The commands, as methods of the server they are mixed into.

    They use its state (_open, _frames, _handshakes, _pings, _rules, _logins,
    _book, _batches, _settings, _changes, the task sets) and its _spawn,
    _notify, _reset_settings and _add_rule.
    """

    def _command_table(self) -> dict[str, Command]:
        return {
            "reset": self._cmd_reset,
            "frames": self._cmd_frames,
            "wait_frames": self._cmd_wait_frames,
            "handshakes": self._cmd_handshakes,
            "wait_handshakes": self._cmd_wait_handshakes,
            "connections": self._cmd_connections,
            "wait_connections": self._cmd_wait_connections,
            "rule": self._cmd_rule,
            "unrule": self._cmd_unrule,
            "hold": self._cmd_hold,
            "release": self._cmd_release,
            "send": self._cmd_send,
            "ping": self._cmd_ping,
            "pings": self._cmd_pings,
            "wait_pings": self._cmd_wait_pings,
            "set": self._cmd_set,
            "close": self._cmd_close,
            "stop": self._cmd_stop,
            "user": self._cmd_user,
            "unuser": self._cmd_unuser,
            "users": self._cmd_users,
            "sessions": self._cmd_sessions,
            "orders": self._cmd_orders,
            "wait_orders": self._cmd_wait_orders,
            "push_order": self._cmd_push_order,
            "push_stamped": self._cmd_push_stamped,
            "push_burst": self._cmd_push_burst,
            "signatures": self._cmd_signatures,
        }

    # Field helpers for control requests.

    @staticmethod
    def _timeout(req: dict[str, Any]) -> float:
        return bounded_number(req.get("timeout", DEFAULT_TIMEOUT), "timeout", 0, MAX_TIMEOUT)

    @staticmethod
    def _count(req: dict[str, Any]) -> int:
        count = req.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or count < 0:
            raise ControlError("count must be a non-negative integer")
        return count

    @staticmethod
    def _opt_int(req: dict[str, Any], name: str) -> int | None:
        value = req.get(name)
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise ControlError(f"{name} must be an integer")
        return value

    @staticmethod
    def _opt_str(req: dict[str, Any], name: str) -> str | None:
        value = req.get(name)
        if value is not None and not isinstance(value, str):
            raise ControlError(f"{name} must be a string")
        return value

    @staticmethod
    def _opt_bool(req: dict[str, Any], name: str, default: bool) -> bool:
        value = req.get(name, default)
        if not isinstance(value, bool):
            raise ControlError(f"{name} must be true or false")
        return value

    def _targets(self, req: dict[str, Any]) -> list[TradingConnection]:
        conn_id = self._opt_int(req, "conn")
        if conn_id is None:
            return list(self._open.values())
        conn = self._open.get(conn_id)
        if conn is None:
            raise ControlError(f"no open connection {conn_id}")
        return [conn]

    def _one_target(self, req: dict[str, Any]) -> TradingConnection:
        targets = self._targets(req)
        if len(targets) != 1:
            raise ControlError(f"need a conn: {len(targets)} connections are open")
        return targets[0]

    def _select_frames(self, req: dict[str, Any]) -> list[dict[str, Any]]:
        oprn = req.get("oprn")
        conn_id = self._opt_int(req, "conn")
        out = []
        for frame in self._frames:
            if conn_id is not None and frame["conn"] != conn_id:
                continue
            if oprn is not None:
                header = frame["header"]
                if not isinstance(header, dict) or header.get("_oprn") != oprn:
                    continue
            out.append(frame)
        return out

    def _connection_list(self) -> list[dict[str, Any]]:
        return [
            {"conn": c.conn_id, "listener": c.listener.name, "path": c.request_path}
            for c in sorted(self._open.values(), key=lambda c: c.conn_id)
        ]

    def _ping_list(self, conn_id: int | None) -> list[dict[str, Any]]:
        return [
            {"conn": cid, "payloads_b64": [_b64encode(p) for p in payloads]}
            for cid, payloads in sorted(self._pings.items())
            if conn_id is None or cid == conn_id
        ]

    async def _wait(self, req: dict[str, Any], predicate: Callable[[], bool], what: str, snapshot: Callable[[], dict[str, Any]]) -> dict[str, Any]:
        count = self._count(req)
        timeout = self._timeout(req)
        assert self._changes is not None
        if not await self._changes.wait_for(predicate, timeout):
            raise ControlError(f"timed out after {timeout}s waiting for {count} {what}", **snapshot())
        return snapshot()

    # Commands. Each returns the answer fields besides "ok".

    async def _cmd_reset(self, req: dict[str, Any]) -> dict[str, Any]:
        drop = self._opt_bool(req, "drop_connections", False)
        self._rules.remove()
        # Held answers go with the other pending replies, cancelled below;
        # a held opening handshake goes on.
        for key, release in self._held:
            if key is None:
                release.set()
        self._holds.clear()
        self._held.clear()
        self._logins.clear()
        self._book.clear()
        self._batches.clear()
        self._frames.clear()
        self._handshakes.clear()
        self._pings.clear()
        self._reset_settings()
        for task in list(self._reply_tasks) + list(self._push_tasks):
            task.cancel()
        if drop:
            for conn in list(self._open.values()):
                conn.transport.abort()
            self._open.clear()
        self._notify()
        return {}

    async def _cmd_hold(self, req: dict[str, Any]) -> dict[str, Any]:
        # An oprn's next request, or (upgrade: true) the next opening handshake.
        oprn = self._opt_str(req, "oprn")
        upgrade = self._opt_bool(req, "upgrade", False)
        if (oprn is None) == (not upgrade):
            raise ControlError("hold needs an oprn or upgrade: true")
        if oprn in self._holds:
            raise ControlError(f"{oprn or 'the upgrade'} is held already")
        self._holds[oprn] = asyncio.Event()
        return {}

    async def _cmd_release(self, req: dict[str, Any]) -> dict[str, Any]:
        oprn = self._opt_str(req, "oprn")
        upgrade = self._opt_bool(req, "upgrade", False)
        everything = oprn is None and not upgrade

        def chosen(key: str | None) -> bool:
            return everything or key == oprn

        released = 0
        for key in [k for k in self._holds if chosen(k)]:
            self._holds.pop(key).set()
            released += 1
        for key, release in [h for h in self._held if chosen(h[0])]:
            self._held.remove((key, release))
            release.set()
            released += 1
        return {"released": released}

    async def _cmd_frames(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"frames": self._select_frames(req)}

    async def _cmd_wait_frames(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        self._select_frames(req)  # validate filters before waiting
        return await self._wait(
            req,
            lambda: len(self._select_frames(req)) >= count,
            "frames",
            lambda: {"frames": self._select_frames(req)},
        )

    async def _cmd_handshakes(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"handshakes": list(self._handshakes)}

    async def _cmd_wait_handshakes(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        return await self._wait(
            req,
            lambda: len(self._handshakes) >= count,
            "handshakes",
            lambda: {"handshakes": list(self._handshakes)},
        )

    async def _cmd_connections(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"connections": self._connection_list()}

    async def _cmd_wait_connections(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        return await self._wait(
            req,
            lambda: len(self._open) >= count,
            "open connections",
            lambda: {"connections": self._connection_list()},
        )

    async def _cmd_rule(self, req: dict[str, Any]) -> dict[str, Any]:
        oprn = req.get("oprn")
        if not isinstance(oprn, str) or not oprn:
            raise ControlError("oprn must be a non-empty string")
        once = self._opt_bool(req, "once", False)
        if "action" not in req:
            raise ControlError("rule needs an action")
        self._add_rule(oprn, req["action"], once)
        return {}

    async def _cmd_unrule(self, req: dict[str, Any]) -> dict[str, Any]:
        self._rules.remove(self._opt_str(req, "oprn"))
        return {}

    async def _cmd_send(self, req: dict[str, Any]) -> dict[str, Any]:
        kinds = [k for k in ("text", "binary_b64", "header") if k in req]
        if len(kinds) != 1:
            raise ControlError("send needs exactly one of text, header+body, binary_b64")
        message: str | bytes
        if "text" in req:
            if not isinstance(req["text"], str):
                raise ControlError("text must be a string")
            message = req["text"]
        elif "binary_b64" in req:
            message = _b64decode(req["binary_b64"], "binary_b64")
        else:
            if "body" not in req:
                raise ControlError("header needs a body")
            message = compact(req["header"]) + compact(req["body"])
        sent = 0
        for conn in self._targets(req):
            try:
                await conn.send(message)
                sent += 1
            except ConnectionClosed:
                pass
        return {"sent": sent}

    async def _cmd_ping(self, req: dict[str, Any]) -> dict[str, Any]:
        conn = self._one_target(req)
        payload = _b64decode(req.get("payload_b64", ""), "payload_b64")
        if len(payload) > 125:
            raise ControlError("ping payload is limited to 125 bytes")
        timeout = self._timeout(req)
        try:
            waiter = await conn.ping(payload)
        except ConcurrencyError:
            raise ControlError("a ping with this payload is already pending") from None
        except ConnectionClosed:
            raise ControlError(f"connection {conn.conn_id} is closed") from None
        try:
            async with asyncio.timeout(timeout):
                await waiter
        except TimeoutError:
            # Forget it, so the same payload can be used again.
            getattr(conn, "pending_pings", {}).pop(payload, None)
            raise ControlError(f"no pong within {timeout}s") from None
        except ConnectionClosed:
            raise ControlError(f"connection {conn.conn_id} closed before the pong") from None
        return {"pong": True}

    async def _cmd_pings(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"pings": self._ping_list(self._opt_int(req, "conn"))}

    async def _cmd_wait_pings(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        conn_id = self._opt_int(req, "conn")

        def total() -> int:
            return sum(len(p) for cid, p in self._pings.items() if conn_id is None or cid == conn_id)

        return await self._wait(
            req, lambda: total() >= count, "pings", lambda: {"pings": self._ping_list(conn_id)}
        )

    async def _cmd_set(self, req: dict[str, Any]) -> dict[str, Any]:
        changes: dict[str, Any] = {}
        for name, value in req.items():
            if name in ("cmd", "id"):
                continue
            if name in ("no_pong", "ignore_close"):
                if not isinstance(value, bool):
                    raise ControlError(f"{name} must be true or false")
            elif name in ("ping_interval", "ping_timeout"):
                if value is not None:
                    value = bounded_number(value, name, 0.01, MAX_TIMEOUT)
            elif name in ("push_orders", "auto_fill"):
                if not isinstance(value, bool):
                    raise ControlError(f"{name} must be true or false")
            elif name == "market_fill_price":
                value = bounded_number(value, name, 0.0001, 1e9)
            else:
                raise ControlError(f"unknown setting: {name}")
            changes[name] = value
        self._settings.update(changes)
        return {"settings": dict(self._settings)}

    async def _cmd_close(self, req: dict[str, Any]) -> dict[str, Any]:
        frame = self._opt_bool(req, "frame", True)
        keep_tcp = self._opt_bool(req, "keep_tcp", False)
        wait = self._opt_bool(req, "wait", False)
        timeout = self._timeout(req)
        targets = self._targets(req)
        if frame:
            code = self._opt_int(req, "code")
            code = 1000 if code is None else code
            reason = req.get("reason", "")
            if not isinstance(reason, str):
                raise ControlError("reason must be a string")
            try:
                payload = Close(code, reason).serialize()
            except Exception:
                raise ControlError(f"close code {code} can't be sent") from None
            if len(payload) > 125:
                raise ControlError("close reason is too long")
            for conn in targets:
                if keep_tcp:
                    # The close frame alone, written past the protocol: it
                    # never ends the connection on this side.
                    conn.keep_tcp = True
                    conn.transport.write(Frame(Opcode.CLOSE, payload).serialize(mask=False))
                else:
                    self._spawn(conn.close(code, reason))
        else:
            beneath = _b64decode(req.get("beneath_b64", ""), "beneath_b64")
            for conn in targets:
                if beneath:
                    # On the socket itself, past TLS and WebSocket alike.
                    os.write(conn.transport.get_extra_info("socket").fileno(), beneath)
                conn.transport.abort()
        if wait:
            ids = {c.conn_id for c in targets}
            assert self._changes is not None
            if not await self._changes.wait_for(lambda: not ids & self._open.keys(), timeout):
                raise ControlError(f"connections still open after {timeout}s")
        else:
            # Let the close frames reach the transport before answering.
            await asyncio.sleep(0)
        return {"closed": len(targets)}

    async def _cmd_stop(self, req: dict[str, Any]) -> dict[str, Any]:
        return {}

    async def _cmd_user(self, req: dict[str, Any]) -> dict[str, Any]:
        try:
            user = parse_user(req)
        except UserError as exc:
            raise ControlError(str(exc)) from None
        self._logins.users[user.ptid] = user
        return {"user": user.summary()}

    async def _cmd_unuser(self, req: dict[str, Any]) -> dict[str, Any]:
        ptid = self._opt_str(req, "ptid")
        if ptid is None:
            self._logins.users.clear()
        else:
            self._logins.users.pop(ptid, None)
        return {}

    async def _cmd_users(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"users": [u.summary() for _, u in sorted(self._logins.users.items())]}

    async def _cmd_sessions(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"sessions": self._logins.session_list(set(self._open), self._opt_int(req, "conn"))}

    def _select_orders(self, req: dict[str, Any]) -> list[dict[str, Any]]:
        txse, sett = self._opt_str(req, "txse"), self._opt_str(req, "sett")
        return [o.summary() for o in self._book.select(txse, sett, self._opt_int(req, "txst"))]

    async def _cmd_orders(self, req: dict[str, Any]) -> dict[str, Any]:
        return {"orders": self._select_orders(req)}

    async def _cmd_wait_orders(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        self._select_orders(req)  # validate filters before waiting
        return await self._wait(
            req,
            lambda: len(self._select_orders(req)) >= count,
            "orders",
            lambda: {"orders": self._select_orders(req)},
        )

    def _push_record(self, req: dict[str, Any]) -> tuple[dict[str, Any], str | None]:
        """The record a push command sends (from "txse" or "record") and its owner's ptid."""
        if ("txse" in req) == ("record" in req):
            raise ControlError("need exactly one of txse, record")
        if "record" in req:
            if not isinstance(req["record"], dict):
                raise ControlError("record must be an object")
            return req["record"], None
        txse = req["txse"]
        order = self._book.orders.get(txse) if isinstance(txse, str) else None
        if order is None:
            raise ControlError(f"no order {txse!r}")
        return order.record(), order.ptid

    def _push_ptid(self, ptid: str | None, owner: str | None, conn: TradingConnection) -> str:
        """The "U" of a notice: the ptid given, else the owner's, else the one logged in on conn."""
        if ptid is not None:
            return ptid
        if owner is not None:
            return owner
        return self._logins.logged_in_ptid(conn.conn_id) or ""

    async def _cmd_push_order(self, req: dict[str, Any]) -> dict[str, Any]:
        record, owner = self._push_record(req)
        ptid = self._opt_str(req, "ptid")
        body = compact(record)
        sent = 0
        for conn in self._targets(req):
            try:
                await conn.send(compact(order_push_header(self._push_ptid(ptid, owner, conn))) + body)
                sent += 1
            except ConnectionClosed:
                pass
        return {"sent": sent}

    async def _cmd_push_stamped(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        if count > MAX_STAMPED:
            raise ControlError(f"count is limited to {MAX_STAMPED}")
        interval = bounded_number(req.get("interval", 0), "interval", 0, MAX_DELAY)
        wait = self._opt_bool(req, "wait", True)
        ptid = self._opt_str(req, "ptid")
        if "txse" in req or "record" in req:
            record, owner = self._push_record(req)
        else:
            record, owner = stamp_template(now_taipei().strftime("%Y%m%d")), None
        # The stamp goes into the text last, just before each send.
        marker = "\u0000stamp\u0000"
        before, after = self._split(compact({**record, "clor": marker}), (marker,))
        targets = self._targets(req)
        texts = [
            (conn, compact(order_push_header(self._push_ptid(ptid, owner, conn))) + before + '"', '"' + after)
            for conn in targets
        ]
        task = self._spawn(self._send_stamped(texts, count, interval), self._push_tasks)
        return await self._push_outcome(task, wait, count * len(targets), "stamped pushes")

    @staticmethod
    async def _send_stamped(texts: list[tuple[TradingConnection, str, str]], count: int, interval: float) -> int:
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        live = list(texts)
        for i in range(count):
            if i and interval:
                # Keep to the schedule, not to the time the sends took.
                await asyncio.sleep(max(0.0, start + i * interval - loop.time()))
            elif i % 64 == 63:
                await asyncio.sleep(0)  # let the rest of the server breathe in long bursts
            for entry in list(live):
                conn, head, tail = entry
                try:
                    await conn.send(f"{head}{time.time_ns()}{tail}")
                    sent += 1
                except ConnectionClosed:
                    live.remove(entry)
            if not live:
                break
        return sent

    async def _cmd_push_burst(self, req: dict[str, Any]) -> dict[str, Any]:
        count = self._count(req)
        if count > MAX_STAMPED:
            raise ControlError(f"count is limited to {MAX_STAMPED}")
        first = self._opt_int(req, "first")
        first = 1 if first is None else first
        fill_every = self._opt_int(req, "fill_every") or 0
        if first < 0 or fill_every < 0:
            raise ControlError("first and fill_every must not be negative")
        wait = self._opt_bool(req, "wait", True)
        ptid = self._opt_str(req, "ptid")
        date = now_taipei().strftime("%Y%m%d")
        # Each notice's sequence number goes in as its "txse" and as its "clor".
        markers = ("\u0000txse\u0000", "\u0000clor\u0000")
        fields = dict(zip(("txse", "clor"), markers))
        parts = {
            False: self._split(compact({**stamp_template(date), **fields}), markers),
            True: self._split(compact({**fill_template(date), **fields}), markers),
        }
        heads = {}
        for conn in self._targets(req):
            user = self._push_ptid(ptid, None, conn)
            heads[conn] = {
                False: compact(order_push_header(user)),
                True: compact(fill_push_header(user)),
            }

        def notice(head: dict[bool, str], seq: int) -> str:
            fill = bool(fill_every) and seq % fill_every == 0
            start, middle, end = parts[fill]
            return f'{head[fill]}{start}"{seq:08d}"{middle}"{seq}"{end}'

        async def send_all() -> int:
            sent = 0
            live = dict(heads)
            for low in range(first, first + count, BURST_CHUNK):
                seqs = range(low, min(low + BURST_CHUNK, first + count))
                for conn, head in list(live.items()):
                    try:
                        await conn.send_many([notice(head, seq) for seq in seqs])
                        sent += len(seqs)
                    except ConnectionClosed:
                        del live[conn]
                if not live:
                    break
                await asyncio.sleep(0)  # let the rest of the server breathe in long bursts
            return sent

        task = self._spawn(send_all(), self._push_tasks)
        return await self._push_outcome(task, wait, count * len(heads), "burst")

    @staticmethod
    async def _push_outcome(task: asyncio.Task, wait: bool, pending: int, what: str) -> dict:
        """The control reply of a push task: what is pending, or once it ends, what it sent."""
        if not wait:
            return {"pending": pending}
        try:
            sent = await task
        except asyncio.CancelledError:
            current = asyncio.current_task()
            if current is not None and current.cancelling():
                raise
            raise ControlError(f"{what} cancelled by a reset") from None
        return {"sent": sent}

    @staticmethod
    def _split(text: str, markers: tuple[str, ...]) -> list[str]:
        """``text`` cut at the quoted ``markers``, which follow each other in it."""
        pieces = []
        for marker in markers:
            before, text = text.split(compact(marker), 1)
            pieces.append(before)
        return [*pieces, text]

    async def _cmd_signatures(self, req: dict[str, Any]) -> dict[str, Any]:
        return dict(self._book.signatures)
