"""HTTP listener of the development service (127.0.0.1 only).

Answers carry exactly the headers the client compares: Content-Type without
parameters, "X-Content-Type-Options: nosniff", "Cache-Control: no-store,
no-transform" and a canonical Content-Length, and never Content-Encoding.
Bodies are read whole; chunked bodies and bodies above the path's cap are
refused before they are read.
"""

import http.server
import socket
import sys
import time

from service import ACCOUNT_PATHS, BODY_CAPS, STORAGE_PATHS

KNOWN_PATHS = ACCOUNT_PATHS + STORAGE_PATHS
CONTROL_CAP = 16 * 1024 * 1024
# No cap has more digits; a longer Content-Length is refused unread.
LENGTH_DIGITS = 10


def body_length(text):
    """The canonical decimal of a Content-Length header, or None."""
    if (text is None or not text or len(text) > LENGTH_DIGITS or not text.isascii()
            or not text.isdigit() or (len(text) > 1 and text[0] == "0")):
        return None
    return int(text)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "riduve-devservice"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self):
        # A client that gave up (its time-out, a Ctrl-C) closes its
        # connection, and reading its next request or writing its answer
        # then fails: one line says so, where the server would print a
        # traceback.
        try:
            super().handle()
        except ConnectionError as error:
            self.close_connection = True
            if self.server.log_stream is not None:
                stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                request = f"{getattr(self, 'command', None) or '-'} {getattr(self, 'path', None) or '-'}"
                self._write_line(f"{stamp} {request} the client went away before its answer was sent"
                                 f" ({type(error).__name__})")

    def log_message(self, format, *args):  # one line per request is written below
        pass

    def _route(self):
        path = self.path[1:] if self.path.startswith("/") else None
        if path in KNOWN_PATHS:
            return path, BODY_CAPS[path]
        if path is not None and path.startswith("dev/") and self.server.service.test_controls:
            return path, CONTROL_CAP
        return None, 0

    def handle_expect_100(self):
        # Refuse an oversized body before the client starts sending it.
        path, cap = self._route()
        length = body_length(self.headers.get("Content-Length"))
        if path and length is not None and length > cap:
            self._log(path, 413, 0, time.monotonic(), "body above the cap")
            self._answer(413, b"", None, close=True)
            return False
        return super().handle_expect_100()

    def do_POST(self):
        started = time.monotonic()
        path, cap = self._route()
        if path is None:
            return self._refuse(404, started)
        if "Transfer-Encoding" in self.headers:
            return self._refuse(411, started)
        if self.headers.get("Content-Length") is None:
            return self._refuse(411, started)
        length = body_length(self.headers.get("Content-Length"))
        if length is None:
            return self._refuse(400, started)
        if length > cap:
            return self._refuse(413, started)
        body = self._read_body(length)
        if body is None:
            self.close_connection = True
            return
        reply = self.server.service.handle(path, self.headers, body, self.client_address[0])
        if reply.drop:
            self.close_connection = True
            self._log(path, "dropped", 0, started, reply.summary)
            return
        # Logged before the answer leaves, so the log follows the client's order.
        self._log(path, reply.status, len(reply.body), started, reply.summary)
        self._answer(reply.status, reply.body, reply.ctype, reply=reply)

    def _read_body(self, length):
        """The whole body in one buffer (no joined copies), or None when the
        peer closes early."""
        body = bytearray(length)
        view = memoryview(body)
        while view:
            got = self.rfile.readinto(view)
            if not got:
                return None
            view = view[got:]
        return bytes(body) if length < 65536 else body

    def _refuse(self, status, started):
        self._log(self.path, status, 0, started, "refused by the listener")
        self._answer(status, b"", None, close=True)

    def _other_method(self):
        started = time.monotonic()
        path, _ = self._route()
        self._log(self.path, 405 if path else 404, 0, started, self.command)
        self._answer(405 if path else 404, b"", None, close=True)

    do_GET = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _other_method

    def _answer(self, status, body, ctype, close=False, reply=None):
        fault = reply.header_fault if reply else None
        self.send_response(status)
        if ctype:
            if fault == "charset":
                ctype += "; charset=utf-8"
            elif fault == "type":
                ctype = "text/plain"
            self.send_header("Content-Type", ctype)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-store, no-transform")
        if fault == "encoding":
            self.send_header("Content-Encoding", "identity")
        if reply is not None and reply.retry_after is not None:
            self.send_header("Retry-After", reply.retry_after)
        lengths = {"long-length": len(body) + 1, "short-length": max(0, len(body) - 1)}
        if fault != "no-length":
            self.send_header("Content-Length", str(lengths.get(fault, len(body))))
        if close or fault in ("no-length", "long-length", "short-length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _log(self, path, status, size, started, summary):
        elapsed = (time.monotonic() - started) * 1000
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        if self.server.log_stream is not None:
            self._write_line(f"{stamp} {self.command} {path} {status} {size}B {elapsed:.1f}ms {summary}")

    def _write_line(self, line):
        # One write a line, so that the lines of requests handled at once
        # do not run into each other.
        self.server.log_stream.write(line + "\n")
        self.server.log_stream.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, service, port, log_stream=sys.stderr):
        self.service = service
        self.log_stream = log_stream
        super().__init__(("127.0.0.1", port), Handler)
