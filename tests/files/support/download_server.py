"""An HTTPS server on 127.0.0.1 for the download tests: serves a folder's files and a few fixed answers,
prints its port as the first line of stdout and appends every request's path to a log file."""
import http.server
import ssl
import sys
import time


def main():
    root, cert, key, log = sys.argv[1:5]

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if status != 304:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.path + "\n")
            port = self.server.server_port
            path = self.path
            if path == "/missing":
                return self.answer(404, b"no such file")
            if path == "/not-modified":
                return self.answer(304)
            if path == "/moved-nowhere":
                return self.answer(302)
            if path == "/empty":
                return self.answer(200)
            if path == "/to-http":
                return self.answer(302, headers=[("Location", "http://127.0.0.1:%d/files/a.txt" % port)])
            if path.startswith("/hop/"):
                left = int(path[len("/hop/"):])
                if left == 0:
                    return self.answer(200, b"arrived")
                return self.answer(302, headers=[("Location", "/hop/%d" % (left - 1))])
            if path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(b"partial!!!")
                self.wfile.flush()
                time.sleep(60)
                return
            if path.startswith("/files/"):
                self.path = path[len("/files"):]
                return super().do_GET()
            return self.answer(404)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
