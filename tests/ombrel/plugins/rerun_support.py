"""Small builders shared by the rerun plugin's tests."""

import http.server
import threading
import types

from zelkor.ombrel.plugins.rerun import RerunPlugin


def load_rerun_plugin(runtime, sabrin_dir):
    """The rerun plugin loaded into `runtime`, whose run-information directory is
    `sabrin_dir`."""
    runtime.sabrin = types.SimpleNamespace(sabrin_dir=str(sabrin_dir))
    runtime.plugins.load(
        {"rerun": {"enabled": True, "order": 0, "class": RerunPlugin, "kwargs": {}}})
    return runtime.plugins[-1]


class LoopbackServer:
    """A loopback HTTP server answering every GET with `body`, or with a redirect to
    `redirects[path]`; records each request's path and headers."""

    def __init__(self, host="127.0.0.1", port=0):
        self.body = b""
        self.requests = []
        self.redirects = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                if self.path in server.redirects:
                    self.send_response(302)
                    self.send_header("Location", server.redirects[self.path])
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(server.body)))
                self.end_headers()
                self.wfile.write(server.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.host, self.port = self.httpd.server_address[:2]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def address(self, path, user_info=""):
        port = "" if self.port == 80 else f":{self.port}"
        return f"http://{user_info}{self.host}{port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
