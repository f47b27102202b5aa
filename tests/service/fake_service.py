#!/usr/bin/env python3
"""Local fake of the service's HTTP API, for tests and the demo.

HTTPS on loopback with the certificate given on the command line, and the
same routes over plain HTTP on a second port. What it answers comes from
DIR/routes.json, read again for every request, so a test changes the script by
replacing that file (atomically). Every request is appended to
DIR/requests.jsonl as one JSON line before it is answered. Once listening, the
plain HTTP port is written to DIR/http-port, then the HTTPS port to DIR/port.

routes.json:
  {"routes": [
     {"method": "GET",             # optional, any method when absent
      "path": "/v1/servers",       # exact path, or
      "pathPrefix": "/files/",     # any path that starts with this
      "host": "zelk.test",         # optional: the Host field without its port
      "query": "a=1",              # optional: the exact query text
      "queryParams": {"limit": "1", "filters[x]": null},
                                   # optional: the query names each key with that
                                   # (decoded) value; a null value: the key is absent
      "times": 1,                  # optional: answer this many times, then skip the route
      "delay": 0.5,                # optional: seconds to wait before answering
      "drop": false,               # optional: close the connection without answering
      "hold": "name",              # optional: answer only once DIR/release-name exists
                                   # (at most 30 s after the request), for late answers
      "stallAfter": 10,            # optional: send the head and this many body bytes,
                                   # then nothing more (for 30 s), for transfers cut short
      "endless": true,             # optional: after the head, body bytes as fast as they go
                                   # until the client leaves (chunked, unless "headers"
                                   # declare a Content-Length), instead of the body below
      "trickle": 1.0,              # optional: the same, one byte every this many seconds
      "status": 200,                # a 30x with a "Location" header redirects
      "headers": {"Cache-Control": "max-age=60"},
      "json": {...}                # body as JSON, or
      "body": "text",              # body as text, or
      "bodyBase64": "...",         # body as bytes, or
      "bodyFile": "/path"          # body from a file
     }]}
The first route that matches (and has answers left) answers; without one the
answer is 404 with the body "no route". Hit counts start again whenever the
file's content changes.

A route with "signIn" plays one step of the browser sign-in instead of its body:
  "signIn": "login"  the log-in request: keeps the form's "challenge" for a new
                     attempt and answers {"redirect_uri": pageBase + pagePath +
                     "?attempt=<id>", "attempt": <id>} ("pageBase" defaults to
                     https:// and the Host field, "pagePath" to "/signin/page");
                     with "preferredFlow", only a form of that "preferred_flow"
  "signIn": "page"   the log-in page: answers 302 to "returnURL" (default
                     "zelkvpn-sl://login") + "?status=done&exchange_token=<t>",
                     a fresh one-time token of the query's attempt
  "signIn": "token"  the token request: answers the route's "json" only when the
                     query's exchange_token is unused and of the query's attempt
                     and the SHA-256 (hex) of its "verifier" is that attempt's
                     challenge; otherwise 400. The token is used up either way.

Log line: {"seq", "time", "scheme" ("https" or "http"), "method", "path",
"query", "host", "headers" (names in lower case), "body" (text), "bodyBase64",
"route" (index or null), "status"}.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"]


def query_has(query, params):
    """Whether the query names each key with its value, and none of the keys whose value is null."""
    fields = parse_qs(query, keep_blank_values=True)
    for key, value in params.items():
        if value is None:
            if key in fields:
                return False
        elif fields.get(key) != [str(value)]:
            return False
    return True


class State:
    def __init__(self, directory):
        self.directory = directory
        self.routes_path = os.path.join(directory, "routes.json")
        self.log_path = os.path.join(directory, "requests.jsonl")
        self.lock = threading.Lock()
        self.digest = None
        self.hits = {}
        self.seq = 0
        self.log = open(self.log_path, "a", encoding="utf-8")
        self.challenges = {}       # attempt -> challenge
        self.exchange_tokens = {}  # one-time exchange token -> attempt

    def sign_in(self, route, query, body, host_field):
        """(status, headers, payload) of a sign-in step."""
        step = route["signIn"]
        fields = parse_qs(body.decode("utf-8", errors="replace") if step == "login" else query)
        first = lambda name: (fields.get(name) or [None])[0]  # noqa: E731
        refused = (400, {"Content-Type": "application/json"},
                   json.dumps({"errors": {"code": 400, "message": "refused"}}).encode("utf-8"))
        with self.lock:
            if step == "login":
                challenge = first("challenge")
                if not challenge:
                    return refused
                if route.get("preferredFlow") and first("preferred_flow") != route["preferredFlow"]:
                    return refused
                attempt = secrets.token_hex(8)
                self.challenges[attempt] = challenge
                base = route.get("pageBase", "https://" + host_field)
                page = base + route.get("pagePath", "/signin/page") + "?attempt=" + attempt
                return (200, {"Content-Type": "application/json"},
                        json.dumps({"redirect_uri": page, "attempt": attempt}).encode("utf-8"))
            if step == "page":
                attempt = first("attempt")
                if attempt not in self.challenges:
                    return (404, {"Content-Type": "text/plain"}, b"no such attempt")
                token = secrets.token_urlsafe(16)
                self.exchange_tokens[token] = attempt
                location = route.get("returnURL", "zelkvpn-sl://login") + "?status=done&exchange_token=" + token
                return (302, {"Location": location}, b"")
            if step == "token":
                attempt = self.exchange_tokens.pop(first("exchange_token") or "", None)
                verifier = first("verifier") or ""
                if (attempt is None or attempt != first("attempt")
                        or hashlib.sha256(verifier.encode("utf-8")).hexdigest() != self.challenges.get(attempt)):
                    return refused
                return (int(route.get("status", 200)), {"Content-Type": "application/json"},
                        json.dumps(route.get("json")).encode("utf-8"))
        return refused

    def routes(self):
        try:
            with open(self.routes_path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raw = b'{"routes": []}'
        digest = hashlib.sha256(raw).hexdigest()
        if digest != self.digest:
            self.digest = digest
            self.hits = {}
        try:
            return json.loads(raw.decode("utf-8")).get("routes", [])
        except ValueError as error:
            print("fake service: routes.json does not parse: %s" % error, file=sys.stderr)
            return []

    def pick(self, method, path, query, host):
        """The index and route that answer, counting the hit; (None, None) without one."""
        with self.lock:
            for index, route in enumerate(self.routes()):
                if route.get("method") and route["method"].upper() != method:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "pathPrefix" in route and not path.startswith(route["pathPrefix"]):
                    continue
                if "host" in route and route["host"] != host:
                    continue
                if "query" in route and route["query"] != query:
                    continue
                if "queryParams" in route and not query_has(query, route["queryParams"]):
                    continue
                times = route.get("times")
                used = self.hits.get(index, 0)
                if times is not None and used >= times:
                    continue
                self.hits[index] = used + 1
                return index, route
        return None, None

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.write(json.dumps(entry, sort_keys=True) + "\n")
            self.log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZelkFakeService/1"
    scheme = "https"

    def setup(self):
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 - quiet by default
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def answer(self):
        state = self.server.state
        parts = urlsplit(self.path)
        body = self.read_body()
        host = self.headers.get("Host", "")
        if host.startswith("["):
            host = host[1:host.find("]")]
        elif ":" in host:
            host = host.rsplit(":", 1)[0]
        index, route = state.pick(self.command, parts.path, parts.query, host)
        sign_in = None
        if route and route.get("signIn"):
            sign_in = state.sign_in(route, parts.query, body, self.headers.get("Host", ""))
        status = sign_in[0] if sign_in else int(route.get("status", 200)) if route else 404
        state.record({
            "time": time.time(),
            "scheme": self.scheme,
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "host": host,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
            "bodyBase64": base64.b64encode(body).decode("ascii"),
            "route": index,
            "status": None if route and route.get("drop") else status,
        })
        if route is None:
            self.send(404, {"Content-Type": "text/plain"}, b"no route")
            return
        if route.get("hold"):
            release = os.path.join(state.directory, "release-" + route["hold"])
            deadline = time.time() + 30
            while not os.path.exists(release) and time.time() < deadline:
                time.sleep(0.02)
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if route.get("drop"):
            self.close_connection = True
            return
        if sign_in:
            self.send(*sign_in)
            return
        headers = dict(route.get("headers", {}))
        if route.get("endless") or route.get("trickle"):
            self.send_endless(status, headers, route.get("trickle"))
            return
        if "json" in route:
            payload = json.dumps(route["json"]).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        elif "bodyBase64" in route:
            payload = base64.b64decode(route["bodyBase64"])
        elif "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                payload = f.read()
        else:
            payload = route.get("body", "").encode("utf-8")
        self.send(status, headers, payload, route.get("stallAfter"))

    def send(self, status, headers, payload, stall_after=None):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload if stall_after is None else payload[:stall_after])
        self.wfile.flush()
        if stall_after is not None:
            time.sleep(30)
            self.close_connection = True


    def send_endless(self, status, headers, interval=None):
        """The head, then body bytes until the client leaves (an hour at most)."""
        chunked = not any(name.lower() == "content-length" for name in headers)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if self.command == "HEAD":
            return
        block = b"0" * (1 if interval else 65536)
        frame = b"%x\r\n%s\r\n" % (len(block), block) if chunked else block
        end = time.time() + 3600
        try:
            while time.time() < end:
                self.wfile.write(frame)
                self.wfile.flush()
                if interval:
                    time.sleep(float(interval))
        except OSError:
            pass  # the client has gone


for _method in METHODS:
    setattr(Handler, "do_" + _method, Handler.answer)


class PlainHandler(Handler):
    scheme = "http"

    def setup(self):
        self.request.settimeout(30)
        BaseHTTPRequestHandler.setup(self)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="folder of routes.json, requests.jsonl and port")
    parser.add_argument("--cert", required=True, help="PEM certificate chain of the server")
    parser.add_argument("--key", required=True, help="PEM private key of the server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--watch-parent", type=int, default=0,
                        help="exit (removing --dir) once this process is no longer the parent")
    args = parser.parse_args()

    if args.watch_parent:
        def watch():
            while os.getppid() == args.watch_parent:
                time.sleep(0.5)
            shutil.rmtree(args.dir, ignore_errors=True)
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    server = Server((args.host, args.port), Handler)
    server.state = State(args.dir)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    plain = Server((args.host, 0), PlainHandler)
    plain.state = server.state
    threading.Thread(target=plain.serve_forever, daemon=True).start()

    for name, listening in (("http-port", plain), ("port", server)):
        port_file = os.path.join(args.dir, name)
        with open(port_file + ".tmp", "w") as f:
            f.write(str(listening.server_address[1]))
        os.replace(port_file + ".tmp", port_file)

    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
