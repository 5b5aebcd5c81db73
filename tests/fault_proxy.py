"""A loopback TCP proxy that puts faults on the wire between the client and the
test trading server.

It passes the raw bytes on, so the TLS stream goes through untouched and the
client still checks the server's certificate: point the client at `url()`,
whose host name is the one the server's certificate names. Its faults can be
switched at any time, from any thread:

- `drop()` closes both sides of every open link (`rst=True`: abortively),
- `stall(*directions)` stops forwarding "up" (client to server), "down" or both
  (`reading=False`: stops reading those sides too, so their senders block),
- `slice(True)` writes every chunk one byte at a time,
- `delay(seconds)` holds every chunk back that long,
- `cut()` passes on part of the next server-to-client chunk, ending inside a
  TLS record, then closes the link,
- `heal()` switches every fault off.

All links share one event-loop thread; the proxy stops with `close()` (or as
a context manager).
"""

import asyncio
import socket
import struct
import threading

DIRECTIONS = ("up", "down")
CHUNK = 65536
BUFFER = 65536


class _Records:
    """Follows the TLS records of one direction of a link, so that a cut can
    end inside one: a chunk may hold several whole records (a reply and what
    follows it), and cut after them it would let the reply through."""

    def __init__(self):
        self.header = b""  # of the record under way, while incomplete
        self.left = 0  # bytes of its body still to come

    def feed(self, data):
        i = 0
        while i < len(data):
            if self.left:
                step = min(self.left, len(data) - i)
                self.left -= step
                i += step
                continue
            take = data[i: i + 5 - len(self.header)]
            self.header += take
            i += len(take)
            if len(self.header) == 5:
                self.left = int.from_bytes(self.header[3:5], "big")
                self.header = b""

    def cut(self, data):
        """How much of `data` to pass on so that the record under way, or
        else its first, stays incomplete: half of what completes it."""
        if self.left:
            end = self.left
        else:
            header = (self.header + data[:5])[:5]
            end = 5 - len(self.header) + int.from_bytes(header[3:5], "big") if len(header) == 5 else len(data)
        return min(end, len(data)) // 2


class _Link:
    """One client connection and its connection to the server."""

    def __init__(self, client, server):
        self.writers = {"up": server, "down": client}  # where each direction writes
        self.records = _Records()  # of the "down" direction
        self.tasks = []
        self.closed = False

    def close(self, rst=False):
        if self.closed:
            return
        self.closed = True
        for writer in self.writers.values():
            if rst:
                sock = writer.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
            else:
                writer.close()  # what is buffered still goes out, then the FIN
        for task in self.tasks:
            if task is not asyncio.current_task():
                task.cancel()


class FaultProxy:
    def __init__(self, upstream_port, upstream_host="127.0.0.1"):
        self._upstream = (upstream_host, upstream_port)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fault-proxy", daemon=True)
        self._thread.start()
        self._links = []
        self._slice = False
        self._delay = 0.0
        self._cut = False
        self._flowing = {}
        self._reading = {}
        # What the test threads wait on: bytes read from each side, client ends.
        self._cond = threading.Condition()
        self._received = dict.fromkeys(DIRECTIONS, 0)
        self._client_ends = 0
        self._server = self._run(self._listen())
        self.port = self._server.sockets[0].getsockname()[1]

    # ---- switches ---------------------------------------------------------------

    def url(self, scheme="wss", path="/TASP/XCPXWS"):
        return f"{scheme}://localhost:{self.port}{path}"

    def drop(self, rst=False):
        self._call(self._drop_all, rst)

    def stall(self, *directions, reading=True):
        """Stops forwarding in these directions; the others flow. Without
        `reading` the stalled sides are not read either, so that their
        sender's buffers fill up."""
        assert set(directions) <= set(DIRECTIONS)

        def switch():
            for d in DIRECTIONS:
                (self._flowing[d].clear if d in directions else self._flowing[d].set)()
                (self._reading[d].clear if d in directions and not reading else self._reading[d].set)()

        self._call(switch)

    def slice(self, on=True):
        self._call(setattr, self, "_slice", on)

    def delay(self, seconds):
        self._call(setattr, self, "_delay", seconds)

    def cut(self):
        """The next server-to-client chunk (one held back by a stall too) goes
        out in part, ending inside a TLS record so that nothing it holds can
        be read, then the link is closed."""

        def arm():
            self._cut = True
            self._flowing["down"].set()

        self._call(arm)

    def heal(self):
        def clear():
            self._slice, self._delay, self._cut = False, 0.0, False
            for event in (*self._flowing.values(), *self._reading.values()):
                event.set()

        self._call(clear)

    def close(self):
        if self._loop.is_closed():
            return
        self._run(self._shut())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        if not self._thread.is_alive():
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- what the tests wait for ---------------------------------------------------

    def received(self, direction):
        with self._cond:
            return self._received[direction]

    def wait_received(self, direction, count, timeout):
        """True once `count` bytes in all have been read in that direction."""
        with self._cond:
            return self._cond.wait_for(lambda: self._received[direction] >= count, timeout)

    def wait_client_ends(self, count, timeout):
        """True once clients have ended their side of `count` links."""
        with self._cond:
            return self._cond.wait_for(lambda: self._client_ends >= count, timeout)

    # ---- the loop's side -------------------------------------------------------------

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def _call(self, fn, *args):
        async def call():
            return fn(*args)

        return self._run(call())

    async def _listen(self):
        self._flowing = {d: asyncio.Event() for d in DIRECTIONS}
        self._reading = {d: asyncio.Event() for d in DIRECTIONS}
        for event in (*self._flowing.values(), *self._reading.values()):
            event.set()
        # Small fixed buffers (taken over by the accepted sockets), so that a
        # side that is not read fills up soon.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
        sock.bind(("127.0.0.1", 0))
        return await asyncio.start_server(self._serve, sock=sock, limit=BUFFER)

    def _drop_all(self, rst):
        for link in self._links:
            link.close(rst)

    async def _shut(self):
        self._server.close()
        self._drop_all(rst=False)
        await asyncio.gather(*(t for link in self._links for t in link.tasks), return_exceptions=True)

    def _note(self, direction, count, client_end=False):
        with self._cond:
            self._received[direction] += count
            self._client_ends += client_end
            self._cond.notify_all()

    async def _serve(self, client_reader, client_writer):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, self._upstream)
            server_reader, server_writer = await asyncio.open_connection(sock=sock, limit=BUFFER)
        except OSError:
            sock.close()
            client_writer.transport.abort()
            return
        for writer in (client_writer, server_writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = _Link(client_writer, server_writer)
        self._links.append(link)
        # Each side is read all along, a stall or not (unless it says
        # otherwise), so that what it sends and its end are seen at once;
        # only the forwarding is held back.
        for direction, reader in (("up", client_reader), ("down", server_reader)):
            chunks = asyncio.Queue()
            link.tasks += [asyncio.ensure_future(self._read(direction, reader, chunks)),
                           asyncio.ensure_future(self._forward(link, direction, chunks))]
        await asyncio.gather(*link.tasks, return_exceptions=True)
        link.close()
        self._links.remove(link)

    async def _read(self, direction, reader, chunks):
        """Queues every chunk, then b"" for the end or None for a reset."""
        while True:
            await self._reading[direction].wait()
            try:
                data = await reader.read(CHUNK)
            except ConnectionError:
                data = None
            self._note(direction, len(data or b""), client_end=direction == "up" and not data)
            chunks.put_nowait(data)
            if not data:
                return

    async def _forward(self, link, direction, chunks):
        writer = link.writers[direction]
        try:
            while True:
                data = await chunks.get()
                await self._flowing[direction].wait()
                if data is None:
                    link.close(rst=True)  # a reset is passed on as one
                    return
                if not data:
                    writer.write_eof()  # the FIN is passed on; the other way still flows
                    return
                if direction == "down" and self._cut:
                    self._cut = False
                    writer.write(data[: link.records.cut(data)])
                    link.close()
                    return
                if direction == "down":
                    link.records.feed(data)
                if self._delay:
                    await asyncio.sleep(self._delay)
                if self._slice:
                    for i in range(len(data)):
                        writer.write(data[i: i + 1])
                        await writer.drain()
                        await asyncio.sleep(0)  # lets the byte go out on its own
                else:
                    writer.write(data)
                    await writer.drain()
        except (ConnectionError, OSError):
            link.close(rst=True)
