"""Tests of the test trading server itself, driven by a plain websockets client."""

from __future__ import annotations

import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import threading
from urllib.parse import quote

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import NameOID
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from trading_server.certs import CA_NAME, ROGUE_CA_NAME, write_pki
from trading_server.control import DEFAULT_PATH, ControlClient, ControlError, ServerProcess, action
from trading_server.wire import compact, compact_in_pieces, larger_than

RECV_TIMEOUT = 5
TA_STATUS = '{"code":0,"date":"","time":"","count":0,"cause":"","erro":"0"}'


def trust(cafile: str) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=cafile)


def ws_client_trust(cafile: str) -> ssl.SSLContext:
    ctx = trust(cafile)
    # The websockets sync client reads and writes one SSL object from two
    # threads; a TLS 1.3 session ticket read while it sends the upgrade
    # request now and then loses that request. TLS 1.3 is covered below with
    # single-threaded sockets.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def port_of(server: ServerProcess, listener: str) -> int:
    return server.info[f"{listener}_port"]


def open_client(server, listener="wss", path=DEFAULT_PATH, **kwargs):
    """A websockets client on ``listener`` that trusts that listener's CA."""
    if listener == "ws":
        ctx = None
    else:
        ctx = ws_client_trust(server.rogue_ca_file if listener == "rogue_wss" else server.ca_file)
    scheme = "ws" if listener == "ws" else "wss"
    options = dict(
        ssl=ctx, compression=None, proxy=None, ping_interval=None, max_size=None, open_timeout=5, close_timeout=2
    )
    options.update(kwargs)
    return connect(f"{scheme}://localhost:{port_of(server, listener)}{path}", **options)


def req(oprn, request_id, body=None) -> str:
    header = {"_oprn": oprn, "_requestID": request_id}
    return json.dumps(header) + json.dumps({} if body is None else body)


def recv(ws) -> str:
    return ws.recv(timeout=RECV_TIMEOUT)


def split(text: str):
    decoder = json.JSONDecoder()
    header, end = decoder.raw_decode(text)
    body, end = decoder.raw_decode(text, end)
    assert end == len(text)
    return header, body


def echo_reply(oprn, request_id, echoed) -> str:
    header = {"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}
    return json.dumps(header, separators=(",", ":")) + '{"TAStatus":%s,"echo":%s}' % (
        TA_STATUS,
        json.dumps(echoed, separators=(",", ":")),
    )


def assert_next_is_sentinel(ws):
    """Whatever the server would have sent before this point has arrived by now."""
    ws.send(req("Sentinel", "sentinel"))
    assert split(recv(ws))[0]["_oprn"] == "Sentinel"


def only_conn_id(server) -> int:
    (conn,) = server.control.wait_connections(1)
    return conn["conn"]


# A hand-made WebSocket client, for what the websockets client won't do:
# stay silent on pings, or speak TLS 1.3 from a single thread.


def upgrade_request(path: str, host: str) -> bytes:
    return (
        f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()


def read_exact(sock, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "connection closed early"
        data += chunk
    return data


def read_http_head(sock) -> bytes:
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += read_exact(sock, 1)
    return head


def masked_frame(opcode: int, payload: bytes) -> bytes:
    assert len(payload) < 126
    mask = b"\x01\x02\x03\x04"
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def masked_text_frame(text: str) -> bytes:
    return masked_frame(0x1, text.encode())


def read_frame(sock) -> tuple[int, bytes]:
    first, second = read_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = int.from_bytes(read_exact(sock, 2), "big")
    elif length == 127:
        length = int.from_bytes(read_exact(sock, 8), "big")
    return first & 0x0F, read_exact(sock, length)


def raw_ws_socket(server, path=DEFAULT_PATH) -> socket.socket:
    """An upgraded plain-listener socket that only reads when told to."""
    sock = socket.create_connection(("127.0.0.1", server.ws_port), timeout=RECV_TIMEOUT)
    sock.sendall(upgrade_request(path, f"127.0.0.1:{server.ws_port}"))
    assert read_http_head(sock).startswith(b"HTTP/1.1 101 ")
    return sock


# --------------------------------------------------------------- answering


class TestDefaultAnswer:
    @pytest.mark.parametrize("listener", ["wss", "ws", "rogue_wss"])
    @pytest.mark.parametrize(
        "text, expected",
        [
            ('{"_oprn":"Echo","_requestID":"0"}{"x":1}', echo_reply("Echo", "0", {"x": 1})),
            (
                ' \n{"_oprn": "Quote", "_requestID": 17}\t {"sym": ["A", "B"], "n": null} \r\n',
                echo_reply("Quote", 17, {"sym": ["A", "B"], "n": None}),
            ),
            ('{"_requestID":"9","_oprn":"Echo","extra":true}[]', echo_reply("Echo", "9", [])),
            ('{"_oprn":"Echo","_requestID":"u"}{"city":"Z\u00fcrich"}', echo_reply("Echo", "u", {"city": "Z\u00fcrich"})),
        ],
    )
    def test_echo_reply_text(self, trading_server, listener, text, expected):
        with open_client(trading_server, listener) as ws:
            ws.send(text)
            assert recv(ws) == expected

    @pytest.mark.parametrize(
        "text, header, body",
        [
            ("not json at all", None, None),
            ("", None, None),
            ('{"_oprn":"Echo","_requestID":"1"}', {"_oprn": "Echo", "_requestID": "1"}, None),
            ('{"_requestID":"1"}{}', {"_requestID": "1"}, {}),
            ('{"_oprn":"Echo"}{}', {"_oprn": "Echo"}, {}),
            ('["_oprn","Echo"]{}', ["_oprn", "Echo"], {}),
            ('{"_oprn":"Echo","_requestID":"1"}{} trailing', {"_oprn": "Echo", "_requestID": "1"}, {}),
            ('{"_oprn":"Echo","_requestID":"1"}{"x":NaN}', {"_oprn": "Echo", "_requestID": "1"}, None),
            ("[" * 50000, None, None),
        ],
    )
    def test_unanswerable_text_is_recorded_only(self, trading_server, text, header, body):
        with open_client(trading_server) as ws:
            ws.send(text)
            assert_next_is_sentinel(ws)
        first = trading_server.control.frames()[0]
        assert (first["raw"], first["binary"], first["header"], first["body"]) == (text, False, header, body)

    def test_binary_message_is_recorded_only(self, trading_server):
        data = b'{"_oprn":"Echo","_requestID":"1"}{"a":1}\xff'
        with open_client(trading_server) as ws:
            ws.send(data)
            assert_next_is_sentinel(ws)
        first = trading_server.control.frames()[0]
        assert first["binary"] is True
        assert first["raw"] == '{"_oprn":"Echo","_requestID":"1"}{"a":1}\ufffd'
        assert first["header"] == {"_oprn": "Echo", "_requestID": "1"}

    def test_large_message_round_trip_without_compression(self, trading_server):
        big = {"blob": "x" * (3 * 1024 * 1024)}
        with open_client(trading_server, compression="deflate") as ws:
            assert ws.response.headers.get("Sec-WebSocket-Extensions") is None
            ws.send(req("Big", "1", big))
            assert split(recv(ws))[1]["echo"] == big


class TestRules:
    REQUEST_BODY = {"q": 1}
    DEFAULT_BODY = '{"TAStatus":%s,"echo":{"q":1}}' % TA_STATUS

    @pytest.mark.parametrize(
        "rule, expected",
        [
            pytest.param(
                dict(body={"px": 1.5}),
                ['{"_oprn":"Quote","_requestID":"7","Z":0,"_code":0}{"px":1.5}'],
                id="body",
            ),
            pytest.param(
                dict(
                    header={"_oprn": "$oprn", "_requestID": "$requestID", "_code": -3, "msg": "rid $requestID"},
                    body={"err": ["$requestID"]},
                ),
                ['{"_oprn":"Quote","_requestID":"7","_code":-3,"msg":"rid $requestID"}{"err":["7"]}'],
                id="header-and-body-substituted",
            ),
            pytest.param(
                dict(header={"_oprn": "Other", "_requestID": "$requestID"}),
                ['{"_oprn":"Other","_requestID":"7"}' + DEFAULT_BODY],
                id="header-keeps-default-body",
            ),
            pytest.param(
                dict(raw='{"_oprn":$oprn,"_requestID":$requestID} {"r":1}'),
                ['{"_oprn":"Quote","_requestID":"7"} {"r":1}'],
                id="raw-substituted",
            ),
            pytest.param(dict(raw="not even json"), ["not even json"], id="raw-garbage"),
            pytest.param(
                dict(
                    frames=[
                        action({"p": 1}, header={"_oprn": "Push", "_requestID": "0"}),
                        action({"done": True}),
                    ]
                ),
                ['{"_oprn":"Push","_requestID":"0"}{"p":1}', '{"_oprn":"Quote","_requestID":"7","Z":0,"_code":0}{"done":true}'],
                id="push-then-reply",
            ),
            pytest.param(
                dict(frames=[action(raw="a"), action(none=True), action(raw="b", delay=0.05)], delay=0.05),
                ["a", "b"],
                id="frames-with-none-and-delays",
            ),
        ],
    )
    def test_scripted_answer(self, trading_server, rule, expected):
        trading_server.control.rule("Quote", **rule)
        with open_client(trading_server) as ws:
            ws.send(req("Quote", "7", self.REQUEST_BODY))
            assert [recv(ws) for _ in expected] == expected
            assert_next_is_sentinel(ws)

    def test_none_sends_nothing(self, trading_server):
        trading_server.control.rule("Silent", none=True)
        with open_client(trading_server) as ws:
            ws.send(req("Silent", "1"))
            assert_next_is_sentinel(ws)

    @pytest.mark.parametrize("once, second_scripted", [(True, False), (False, True)])
    def test_once_versus_persistent(self, trading_server, once, second_scripted):
        trading_server.control.rule("Quote", {"scripted": 1}, once=once)
        with open_client(trading_server) as ws:
            bodies = []
            for rid in ("1", "2"):
                ws.send(req("Quote", rid))
                bodies.append(split(recv(ws))[1])
        assert bodies[0] == {"scripted": 1}
        assert (bodies[1] == {"scripted": 1}) is second_scripted

    def test_one_shot_rules_queue_ahead_of_persistent(self, trading_server):
        ctl = trading_server.control
        ctl.rule("Quote", {"n": "persistent"})
        ctl.rule("Quote", {"n": "first"}, once=True)
        ctl.rule("Quote", {"n": "second"}, once=True)
        with open_client(trading_server) as ws:
            got = []
            for rid in range(4):
                ws.send(req("Quote", rid))
                got.append(split(recv(ws))[1]["n"])
        assert got == ["first", "second", "persistent", "persistent"]

    def test_wildcard_and_unrule(self, trading_server):
        ctl = trading_server.control
        ctl.rule("*", {"from": "wildcard"})
        ctl.rule("Named", {"from": "named"})
        with open_client(trading_server) as ws:
            ws.send(req("Named", "1"))
            assert split(recv(ws))[1] == {"from": "named"}
            ws.send(req("Other", "2"))
            assert split(recv(ws))[1] == {"from": "wildcard"}
            ctl.unrule("*")
            ws.send(req("Other", "3"))
            assert recv(ws) == echo_reply("Other", "3", {})

    def test_delayed_reply_holds_back_nothing_else(self, trading_server):
        ctl = trading_server.control
        ctl.rule("Slow", {"slow": True}, delay=0.2)
        ctl.rule("Stuck", {"stuck": True}, delay=300)
        with open_client(trading_server) as a, open_client(trading_server) as b:
            a.send(req("Stuck", "s"))
            b.send(req("Slow", "1"))
            b.send(req("Fast", "2"))
            a.send(req("Fast", "3"))
            assert split(recv(a))[0]["_requestID"] == "3"
            assert [split(recv(b))[0]["_requestID"] for _ in range(2)] == ["2", "1"]

    @pytest.mark.parametrize("scripted", [False, True], ids=["built-in echo", "ruled"])
    def test_held_answer_waits_for_its_release_alone(self, trading_server, scripted):
        ctl = trading_server.control
        if scripted:
            ctl.rule("Quote", {"scripted": 1})
        ctl.hold("Quote")
        with pytest.raises(ControlError):
            ctl.hold("Quote")  # one hold at a time per oprn
        with open_client(trading_server) as ws:
            ws.send(req("Quote", "1"))
            ws.send(req("Quote", "2"))  # only the next request is held
            assert split(recv(ws))[0]["_requestID"] == "2"
            assert_next_is_sentinel(ws)
            assert ctl.release("Other") == 0
            assert ctl.release("Quote") == 1
            first = split(recv(ws))
            assert first[0]["_requestID"] == "1"
            assert ("scripted" in first[1]) == scripted
            assert ctl.release() == 0

    def test_held_upgrade_completes_on_its_release(self, trading_server):
        ctl = trading_server.control
        ctl.hold(upgrade=True)
        opened = threading.Event()

        def client():
            with open_client(trading_server, open_timeout=RECV_TIMEOUT) as ws:
                opened.set()
                assert_next_is_sentinel(ws)

        worker = threading.Thread(target=client)
        worker.start()
        ctl.wait_handshakes(1, timeout=RECV_TIMEOUT)
        with pytest.raises(ControlError):  # a connection is listed once its handshake is through
            ctl.wait_connections(1, timeout=0.5)
        assert ctl.release("Other") == 0
        assert ctl.release(upgrade=True) == 1
        assert opened.wait(RECV_TIMEOUT)
        worker.join(RECV_TIMEOUT)
        with open_client(trading_server):  # the hold was for one handshake only
            pass

    def test_reset_drops_what_is_held(self, trading_server):
        ctl = trading_server.control
        ctl.hold("Quote")
        with open_client(trading_server) as ws:
            ws.send(req("Quote", "1"))
            ctl.wait_frames(1, oprn="Quote", timeout=RECV_TIMEOUT)
            ctl.hold("Other")
            ctl.reset()
            assert ctl.release() == 0
            ws.send(req("Other", "2"))  # no longer held
            assert split(recv(ws))[0]["_requestID"] == "2"
            assert_next_is_sentinel(ws)


# --------------------------------------------------------------- recording


class TestRecording:
    def test_frames_filtered_by_oprn_and_connection(self, trading_server):
        ctl = trading_server.control
        with open_client(trading_server) as a:
            a_id = only_conn_id(trading_server)
            with open_client(trading_server) as b:
                sent = [(a, req("A", "1", {"k": 1})), (b, req("B", "2")), (a, req("A", "3"))]
                for ws, text in sent:
                    ws.send(text)
                    recv(ws)
        frames = ctl.frames()
        b_id = frames[1]["conn"]
        assert b_id != a_id
        assert frames[0] == {
            "conn": a_id,
            "raw": sent[0][1],
            "binary": False,
            "header": {"_oprn": "A", "_requestID": "1"},
            "body": {"k": 1},
        }
        assert [f["raw"] for f in ctl.frames(oprn="A")] == [sent[0][1], sent[2][1]]
        assert [f["raw"] for f in ctl.frames(conn=b_id)] == [sent[1][1]]

    @pytest.mark.parametrize("listener", ["wss", "ws"])
    def test_handshake_records_path_and_headers_in_order(self, trading_server, listener):
        path = "/TASP/XCPXWS?session=abc&x=%20"
        extra = [("X-First", "1"), ("X-Second", "two"), ("X-First", "again")]
        with open_client(trading_server, listener, path=path, additional_headers=extra):
            pass
        (hs,) = trading_server.control.handshakes()
        assert (hs["listener"], hs["path"], hs["method"]) == (listener, path, "GET")
        headers = [tuple(h) for h in hs["headers"]]
        assert ("Host", f"localhost:{port_of(trading_server, listener)}") in headers
        assert [h for h in headers if h[0].startswith("X-")] == extra

    def test_connections_listed_until_closed(self, trading_server):
        ctl = trading_server.control
        with open_client(trading_server, "ws", path="/a"), open_client(trading_server, "rogue_wss", path="/b"):
            conns = ctl.wait_connections(2)
            assert sorted((c["listener"], c["path"]) for c in conns) == [("rogue_wss", "/b"), ("ws", "/a")]
            assert ctl.close(wait=True) == 2
            assert ctl.connections() == []

    def test_reset_clears_rules_recordings_and_switches(self, trading_server):
        ctl = trading_server.control
        ctl.rule("Echo", {"scripted": 1})
        ctl.set(no_pong=True)
        with open_client(trading_server) as ws:
            ws.send(req("Echo", "1"))
            recv(ws)
            ws.ping(b"p")
            ctl.reset()
            assert (ctl.frames(), ctl.handshakes(), ctl.pings()) == ([], [], {})
            ws.send(req("Echo", "2"))
            assert recv(ws) == echo_reply("Echo", "2", {})
            assert ws.ping(b"after-reset").wait(RECV_TIMEOUT)
            assert len(ctl.connections()) == 1


# ------------------------------------------------------- HTTP and redirects


def http_get(server, listener, path, host=None):
    """Send one upgrade request by hand; return (status, headers)."""
    port = port_of(server, listener)
    sock = socket.create_connection(("127.0.0.1", port), timeout=RECV_TIMEOUT)
    if listener != "ws":
        cafile = server.rogue_ca_file if listener == "rogue_wss" else server.ca_file
        sock = trust(cafile).wrap_socket(sock, server_hostname="localhost")
    with sock:
        sock.sendall(upgrade_request(path, host or f"localhost:{port}"))
        data = b""
        while chunk := sock.recv(65536):  # the server closes after a non-101 answer
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in head[1:]]
    return int(head[0].split(" ")[1]), headers


class TestHttpPaths:
    @pytest.mark.parametrize(
        "listener, path, host, status, location",
        [
            ("wss", "/redirect/3", None, 302, "wss://{host}/redirect/2"),
            ("ws", "/redirect/1", None, 302, "ws://{host}/redirect/0"),
            ("rogue_wss", "/redirect/2", None, 302, "wss://{host}/redirect/1"),
            ("ws", "/redirect/5", "example.test:1234", 302, "ws://example.test:1234/redirect/4"),
            ("ws", "/redirect-to?url=" + quote("wss://localhost:1/x?a=b&c=d", safe=""), None, 302, "wss://localhost:1/x?a=b&c=d"),
            ("wss", "/redirect-to?url=" + quote("ws://127.0.0.1:9/plain", safe=""), None, 302, "ws://127.0.0.1:9/plain"),
            ("ws", "/redirect-to?url=%2Frelative%2Fpath", None, 302, "/relative/path"),
            ("ws", "/redirect-to?url=" + quote("wss://b\u00f6rse.test/\u00e4", safe=""), None, 302,
             "wss://b\u00f6rse.test/\u00e4".encode().decode("latin-1")),
            ("ws", "/redirect-to?url=%2Fa&status=307", None, 307, "/a"),
            ("ws", "/redirect-to?url=%2Fa%0D%0AX-Evil:%201", None, 400, None),
            ("ws", "/redirect-to", None, 400, None),
            ("wss", "/status/302", None, 302, None),
            ("ws", "/status/404", None, 404, None),
            ("ws", "/status/503", None, 503, None),
            ("ws", "/status/999", None, 400, None),
            ("ws", "/redirect/x", None, 404, None),
        ],
    )
    def test_status_and_location(self, trading_server, listener, path, host, status, location):
        got_status, headers = http_get(trading_server, listener, path, host)
        locations = [v for k, v in headers if k.lower() == "location"]
        expected_host = host or f"localhost:{port_of(trading_server, listener)}"
        assert got_status == status
        assert locations == ([] if location is None else [location.format(host=expected_host)])
        assert trading_server.control.handshakes()[-1]["path"] == path

    def test_redirect_zero_upgrades(self, trading_server):
        with raw_ws_socket(trading_server, "/redirect/0"):
            assert trading_server.control.wait_connections(1)[0]["path"] == "/redirect/0"

    def test_redirect_chain_is_followed_to_an_open_connection(self, trading_server):
        with open_client(trading_server, "wss", path="/redirect/2") as ws:
            ws.send(req("Echo", "1"))
            assert recv(ws) == echo_reply("Echo", "1", {})
        paths = [h["path"] for h in trading_server.control.handshakes()]
        assert paths == ["/redirect/2", "/redirect/1", "/redirect/0"]


# ---------------------------------------------------------------------- TLS


def tls_connect(port: int, cafile: str, host: str) -> ssl.SSLSocket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=RECV_TIMEOUT)
    return trust(cafile).wrap_socket(sock, server_hostname=host)


class TestTls:
    @pytest.mark.parametrize(
        "listener, trusted, issuer",
        [
            ("wss", "ca_file", CA_NAME),
            ("rogue_wss", "rogue_ca_file", ROGUE_CA_NAME),
            ("wss", "rogue_ca_file", None),
            ("rogue_wss", "ca_file", None),
        ],
    )
    @pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
    def test_certificate_chain(self, trading_server, listener, trusted, issuer, host):
        port, cafile = port_of(trading_server, listener), getattr(trading_server, trusted)
        if issuer is None:
            with pytest.raises(ssl.SSLCertVerificationError):
                tls_connect(port, cafile, host)
            return
        with tls_connect(port, cafile, host) as sock:
            assert sock.version() == "TLSv1.3"
            cert = x509.load_der_x509_certificate(sock.getpeercert(binary_form=True))
        assert cert.issuer.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == issuer

    def test_websocket_over_tls13(self, trading_server):
        with tls_connect(trading_server.wss_port, trading_server.ca_file, "localhost") as sock:
            sock.sendall(upgrade_request(DEFAULT_PATH, f"localhost:{trading_server.wss_port}"))
            assert read_http_head(sock).startswith(b"HTTP/1.1 101 ")
            sock.sendall(masked_text_frame(req("Echo", "1")))
            assert read_frame(sock) == (0x1, echo_reply("Echo", "1", {}).encode())

    def test_hang_port_accepts_but_never_answers(self, trading_server):
        with socket.create_connection(("127.0.0.1", trading_server.hang_port), timeout=RECV_TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            sock.settimeout(0.3)
            with pytest.raises(socket.timeout):
                sock.recv(1)


class TestPki:
    def test_files_and_certificates(self, tmp_path):
        files = write_pki(tmp_path / "new" / "dir")
        now = datetime.datetime.now(datetime.timezone.utc)
        for ca_file, cert_file, ca_name in [
            (files.ca_file, files.server_cert_file, CA_NAME),
            (files.rogue_ca_file, files.rogue_server_cert_file, ROGUE_CA_NAME),
        ]:
            ca = x509.load_pem_x509_certificate(open(ca_file, "rb").read())
            cert = x509.load_pem_x509_certificate(open(cert_file, "rb").read())
            assert ca.subject.rfc4514_string() == f"CN={ca_name}"
            assert cert.issuer == ca.subject
            cert.verify_directly_issued_by(ca)
            assert cert.public_key().key_size == 2048
            assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
            san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            assert san.get_values_for_type(x509.DNSName) == ["localhost"]
            assert san.get_values_for_type(x509.IPAddress) == [ipaddress.ip_address("127.0.0.1")]
            assert cert.not_valid_before_utc < now - datetime.timedelta(hours=23)
            assert now + datetime.timedelta(days=29) < cert.not_valid_after_utc < now + datetime.timedelta(days=31)
        assert os.stat(files.server_key_file).st_mode & 0o077 == 0


# -------------------------------------------------------------------- pings


class TestWriting:
    @pytest.mark.parametrize("value", [
        {}, [], 0, "x", None, -1.5, [[]], {"a": []},
        {"a": [{"b": n, "c": [n] * (n % 3), "ü": "\u2028"} for n in range(1000)], "d": {"e": list(range(600))}},
        [list(range(257)), [{"x": list(range(513))}]],
    ])
    def test_a_text_made_in_pieces_is_the_compact_text(self, value):
        assert compact_in_pieces(value) == compact(value)

    @pytest.mark.parametrize("value,larger", [
        (list(range(99)), False), (list(range(100)), True), ({"a": [{"b": list(range(96))}]}, False),
        ({"a": [{"b": list(range(97))}]}, True), ([[[[]]]] * 33, False), ([[[[]]]] * 34, True), ("x" * 1000, False),
    ])
    def test_larger_than_counts_every_value(self, value, larger):
        assert larger_than(value, 100) is larger


class TestPings:
    @pytest.mark.parametrize("no_pong", [False, True])
    def test_client_ping_recorded_and_answered_unless_switched_off(self, trading_server, no_pong):
        ctl = trading_server.control
        ctl.set(no_pong=no_pong)
        with open_client(trading_server) as ws:
            conn = only_conn_id(trading_server)
            pong = ws.ping(b"\x00payload")
            # The server answers frames in order, so a pong would beat this reply.
            assert_next_is_sentinel(ws)
            assert pong.is_set() is not no_pong
            assert ctl.wait_pings(1) == {conn: [b"\x00payload"]}

    def test_server_ping_gets_pong(self, trading_server):
        with open_client(trading_server):
            trading_server.control.ping(b"are you there", timeout=RECV_TIMEOUT)

    def test_server_ping_without_pong_times_out_and_can_be_repeated(self, trading_server):
        ctl = trading_server.control
        with raw_ws_socket(trading_server):
            conn = only_conn_id(trading_server)
            for _ in range(2):
                with pytest.raises(ControlError, match="no pong"):
                    ctl.ping(b"same", conn=conn, timeout=0.2)

    def test_ping_needs_a_connection_choice(self, trading_server):
        with open_client(trading_server), open_client(trading_server):
            trading_server.control.wait_connections(2)
            with pytest.raises(ControlError, match="need a conn"):
                trading_server.control.ping(b"x")

    def test_a_ping_is_answered_while_a_large_reply_is_made(self, trading_server):
        # Hundreds of thousands of values take the server a while to write out:
        # meanwhile it answers pings, so that no client's heartbeat gives up.
        records = [{"n": n, "text": f"{n:08d}", "list": [n, -n]} for n in range(300_000)]
        trading_server.control.rule("Big", {"records": records}, once=True)
        with raw_ws_socket(trading_server) as sock:
            sock.settimeout(60)
            sock.sendall(masked_text_frame(req("Big", "b1")))
            # Told once the server has the request and can answer the control
            # channel: while it makes the reply.
            trading_server.control.wait_frames(1, oprn="Big")
            sock.sendall(masked_frame(0x9, b"while it is made"))
            # Frames come in the order they were sent.
            assert read_frame(sock) == (0xA, b"while it is made")
            opcode, reply = read_frame(sock)
            header, body = split(reply.decode())
            assert (opcode, header["_requestID"], body["records"] == records) == (0x1, "b1", True)

    def test_server_keepalive_follows_setting(self, trading_server):
        trading_server.control.set(ping_interval=0.05)
        with raw_ws_socket(trading_server) as sock:
            assert read_frame(sock)[0] == 0x9


# ----------------------------------------------------------- push and close


class TestPushAndClose:
    def test_send_to_one_or_all(self, trading_server):
        ctl = trading_server.control
        with open_client(trading_server) as a:
            a_id = only_conn_id(trading_server)
            with open_client(trading_server) as b:
                ctl.wait_connections(2)
                assert ctl.send_text("only-a", conn=a_id) == 1
                assert ctl.send_json({"_oprn": "Push", "_requestID": "0"}, {"n": [1]}) == 2
                assert ctl.send_binary(b"\x00\xffbin") == 2
                assert [recv(a) for _ in range(3)] == ["only-a", '{"_oprn":"Push","_requestID":"0"}{"n":[1]}', b"\x00\xffbin"]
                assert [recv(b) for _ in range(2)] == ['{"_oprn":"Push","_requestID":"0"}{"n":[1]}', b"\x00\xffbin"]

    @pytest.mark.parametrize(
        "kwargs, code, reason",
        [
            (dict(), 1000, ""),
            (dict(code=1001, reason="going"), 1001, "going"),
            (dict(code=4001, reason="kicked out"), 4001, "kicked out"),
            (dict(frame=False), None, None),
        ],
    )
    def test_close_with_and_without_frame(self, trading_server, kwargs, code, reason):
        with open_client(trading_server) as ws:
            conn = only_conn_id(trading_server)
            assert trading_server.control.close(conn, **kwargs) == 1
            with pytest.raises(ConnectionClosed) as closed:
                recv(ws)
        received = closed.value.rcvd
        if code is None:
            assert received is None
        else:
            assert (received.code, received.reason) == (code, reason)


# ---------------------------------------------------------- control channel


def control_lines(server, *lines: bytes) -> list[dict]:
    with socket.create_connection(("127.0.0.1", server.control_port), timeout=RECV_TIMEOUT) as sock:
        reader = sock.makefile("rb")
        answers = []
        for line in lines:
            sock.sendall(line)
            if line.strip():
                answers.append(json.loads(reader.readline()))
        return answers


class TestControlChannel:
    @pytest.mark.parametrize(
        "line",
        [
            b"not json\n",
            b"\xff\xfe{}\n",
            b"[1,2]\n",
            b'{"cmd":"frames","id":NaN}\n',
            b'{"no":"cmd"}\n',
            b'{"cmd":"nope"}\n',
            b'{"cmd":"rule","oprn":"X"}\n',
            b'{"cmd":"rule","oprn":"","action":{"body":{}}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"body":{},"raw":"both"}}\n',
            b'{"cmd":"rule","oprn":"X","action":{}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"raw":1}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"frames":[]}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"frames":[{"bogus":1}]}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"none":false}}\n',
            b'{"cmd":"rule","oprn":"X","action":' + b'{"frames":[' * 12 + b'{"raw":"x"}' + b"]}" * 12 + b"}\n",
            b'{"cmd":"rule","oprn":"X","action":{"body":{},"delay":-1}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"body":{},"delay":"1"}}\n',
            b'{"cmd":"rule","oprn":"X","action":{"header":[1],"body":{}}}\n',
            b'{"cmd":"rule","oprn":"X","once":"yes","action":{"body":{}}}\n',
            b'{"cmd":"wait_frames","count":-1}\n',
            b'{"cmd":"wait_frames","count":1,"timeout":"x"}\n',
            b'{"cmd":"wait_frames","count":1,"timeout":1e9}\n',
            b'{"cmd":"frames","conn":"1"}\n',
            b'{"cmd":"send","text":"a","binary_b64":"YQ=="}\n',
            b'{"cmd":"send","header":{}}\n',
            b'{"cmd":"send","text":5}\n',
            b'{"cmd":"send","binary_b64":"***"}\n',
            b'{"cmd":"send","conn":999999,"text":"a"}\n',
            b'{"cmd":"ping","conn":999999}\n',
            b'{"cmd":"unrule","oprn":5}\n',
            b'{"cmd":"unuser","ptid":5}\n',
            b'{"cmd":"orders","sett":5}\n',
            b'{"cmd":"push_order","record":{},"ptid":5}\n',
            b'{"cmd":"push_stamped","ptid":5}\n',
            b'{"cmd":"push_burst","ptid":5}\n',
            b'{"cmd":"set","bogus":1}\n',
            b'{"cmd":"set","no_pong":1}\n',
            b'{"cmd":"close","code":1005}\n',
            b'{"cmd":"close","reason":"' + b"r" * 200 + b'"}\n',
            b'{"cmd":"close","frame":"no"}\n',
        ],
    )
    def test_bad_request_is_refused_and_session_goes_on(self, trading_server, line):
        bad, good = control_lines(trading_server, line, b'{"cmd":"frames"}\n')
        assert bad["ok"] is False and bad["error"]
        assert good == {"ok": True, "frames": []}

    def test_line_framing_and_request_ids(self, trading_server):
        answers = control_lines(trading_server, b"\n", b'{"cmd":"frames","id":41}\r\n', b'  \r\n', b'{"cmd":"nope","id":"x"}\n')
        assert [(a["ok"], a["id"]) for a in answers] == [(True, 41), (False, "x")]

    def test_wait_frames_times_out_with_what_it_has(self, trading_server):
        with open_client(trading_server) as ws:
            ws.send(req("Echo", "1"))
            recv(ws)
            with pytest.raises(ControlError) as failed:
                trading_server.control.wait_frames(2, timeout=0.1)
        assert [f["header"]["_requestID"] for f in failed.value.answer["frames"]] == ["1"]

    def test_waiter_is_woken_by_a_frame_from_another_session(self, trading_server):
        results = []
        with ControlClient(trading_server.control_port) as other:
            thread = threading.Thread(target=lambda: results.append(other.wait_frames(1, timeout=10, oprn="Wake")))
            thread.start()
            # A second control session works while the first one waits.
            assert trading_server.control.frames() == []
            with open_client(trading_server) as ws:
                ws.send(req("Wake", "1"))
                thread.join(timeout=15)
        assert [f["header"]["_oprn"] for f in results[0]] == ["Wake"]


class TestRobustness:
    @pytest.mark.parametrize("listener", ["ws", "wss", "rogue_wss", "hang", "control"])
    @pytest.mark.parametrize(
        "junk",
        [
            pytest.param(b"", id="nothing"),
            pytest.param(b"\x16\x03\x01\x00\x05hello", id="broken-tls"),
            pytest.param(b"\xff\xfe\x00garbage\n\r\n\r\n", id="binary-garbage"),
            pytest.param(b"GET / HTTP/1.1\r\nX-Long: " + b"y" * 20000 + b"\r\n\r\n", id="huge-header"),
            pytest.param(b'{"cmd":"wait_frames","count":5,"timeout":30}\n', id="waiting-control-request"),
        ],
    )
    def test_junk_and_hang_ups_do_no_harm(self, trading_server, listener, junk):
        with socket.create_connection(("127.0.0.1", port_of(trading_server, listener)), timeout=RECV_TIMEOUT) as sock:
            sock.sendall(junk)
        with open_client(trading_server) as ws:
            ws.send(req("Echo", "after"))
            assert recv(ws) == echo_reply("Echo", "after", {})

    def test_client_vanishing_mid_message(self, trading_server):
        with raw_ws_socket(trading_server) as sock:
            sock.sendall(masked_text_frame(req("Echo", "1"))[:10])
        with open_client(trading_server) as ws:
            ws.send(req("Echo", "2"))
            assert recv(ws) == echo_reply("Echo", "2", {})


# ------------------------------------------------------------------ process


class TestProcess:
    @pytest.mark.parametrize("how", ["stdin closed", "SIGTERM", "SIGINT", "stop command"])
    def test_server_exits_by_itself(self, tmp_path, how):
        server = ServerProcess(certdir=tmp_path / "pki")
        server.start()
        try:
            info = server.info
            assert set(info) == {"wss_port", "ws_port", "rogue_wss_port", "hang_port", "control_port", "ca_file", "rogue_ca_file"}
            assert info["ca_file"] == str(tmp_path / "pki" / "ca.pem")
            with open_client(server):  # an open connection must not keep it alive
                if how == "stdin closed":
                    server.proc.stdin.close()
                elif how.startswith("SIG"):
                    server.proc.send_signal(getattr(signal, how))
                else:
                    server.control.stop()
                assert server.proc.wait(timeout=10) == 0
            assert server.proc.stdout.read() == b""  # nothing after the ready line
            # The folder it made, private keys and all, goes with it.
            assert not (tmp_path / "pki").exists()
        finally:
            server.stop(timeout=2)

    def test_a_folder_it_was_given_keeps_what_was_there(self, tmp_path):
        certdir = tmp_path / "pki"
        certdir.mkdir()
        (certdir / "notes.txt").write_text("not the server's")
        with ServerProcess(certdir=certdir) as server:
            assert os.path.exists(server.ca_file)
        assert os.listdir(certdir) == ["notes.txt"]
