#!/usr/bin/env python3
"""A stand-in for the Peplink InControl2 API on 127.0.0.1 for browser tests.

Serves the five routes the gateway uses, each with a scripted status, body
and delay, and records every request. Started on a free port; prints
"PORT <n>" once it listens. Scripted over its own control routes:

  PUT /__script    {"<path>": {"status": 200, "body": "...", "delay_ms": 0}, ...}
                   replaces the replies of the paths named (query ignored)
  GET /__requests  [{"method", "target", "headers", "body"}, ...]
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
replies = {
    "/api/oauth2/token": {"status": 200, "body": '{"access_token":"tok-1","expires_in":3600}'},
    "/rest/o": {"status": 200, "body": '{"data":[{"id":"org-1"}]}'},
    "/rest/o/org-1/d": {"status": 200, "body": '{"data":[]}'},
}
seen = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def _answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _serve(self):
        body = self._body()
        path = self.path.split("?", 1)[0]
        if path == "/__script" and self.command == "PUT":
            with lock:
                replies.update(json.loads(body))
            return self._answer(204, "")
        if path == "/__requests":
            with lock:
                return self._answer(200, json.dumps(seen))
        with lock:
            seen.append({"method": self.command, "target": self.path, "headers": dict(self.headers), "body": body})
            reply = dict(replies.get(path, {"status": 404, "body": "not found"}))
        delay = reply.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000)
        self._answer(reply.get("status", 200), reply.get("body", ""))

    do_GET = _serve
    do_POST = _serve
    do_PUT = _serve


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
