"""A market-data service for the tests: HTTPS (or plain HTTP) on 127.0.0.1,
served by threads of the test process. It records every request and answers
as the test scripts it; by default the API-key path answers the key."""

import http.server
import json
import ssl
import threading

API_KEY_PATH = "/marketdata/v1.0/orvik/auth/api-keys"


class Stall:
    """An answer that never comes: the handler waits until the server stops."""


class MarketDataServer:
    def __init__(self, cert_file=None, key_file=None, api_key="orvik-api-key"):
        self.api_key = api_key
        self.requests = []  # dicts: method, path, headers (pairs as sent), body (bytes)
        self.answers = {}  # path -> (status, headers, body bytes) or Stall()
        self.arrived = threading.Event()  # a request has been read
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._httpd.daemon_threads = True
        self.scheme = "http"
        if cert_file:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert_file, key_file)
            self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
            self.scheme = "https"
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), name="market-data",
                                        daemon=True)

    @property
    def port(self):
        return self._httpd.server_address[1]

    def url(self, path="", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def answer(self, path=API_KEY_PATH, status=200, body=None, headers=None):
        """Script the answer to `path`; `body` a dict or list is sent as JSON."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.answers[path] = (status, {"Content-Type": "application/json", **(headers or {})}, body or b"")

    def redirect(self, path, location, status=307):
        self.answer(path, status, b"", {"Location": location})

    def stall(self, path=API_KEY_PATH):
        self.answers[path] = Stall()

    def recorded(self):
        with self._lock:
            return list(self.requests)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _default(self, path):
        if path == API_KEY_PATH:
            return 200, {"Content-Type": "application/json"}, json.dumps({"apiKey": self.api_key}).encode()
        return 404, {}, b""

    def _handler(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Small writes one after another (TLS session tickets, an answer's
            # head and body) would each wait for the client's delayed
            # acknowledgement of the one before.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server._lock:
                    server.requests.append(
                        {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                         "body": body})
                server.arrived.set()
                answer = server.answers.get(self.path) or server._default(self.path)
                if isinstance(answer, Stall):
                    server._stop.wait()
                    self.close_connection = True
                    return
                status, headers, payload = answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_POST = _serve
            do_GET = _serve

        return Handler
