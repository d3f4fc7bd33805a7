"""A small HTTPS server for the updater tests: serves the files of a folder over TLS on 127.0.0.1 at a
port of the system's choice, printed as the first line of stdout. A JSON file maps paths to redirect
targets ("{port}" is replaced by the server's port). Paths under /drip/ answer a byte every 0.9 s, for a
minute at most."""
import http.server
import json
import os
import ssl
import sys
import time


def main():
    root, cert, key, redirects_file = sys.argv[1:5]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            if self.path.startswith("/drip/"):
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                try:
                    for _ in range(66):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(0.9)
                except OSError:
                    pass
                return
            try:
                with open(redirects_file) as f:
                    redirects = json.load(f)
            except FileNotFoundError:
                redirects = {}
            target = redirects.get(self.path)
            if target is not None:
                self.send_response(302)
                self.send_header("Location", target.replace("{port}", str(self.server.server_port)))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
