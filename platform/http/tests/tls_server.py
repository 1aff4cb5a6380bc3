#!/usr/bin/env python3
"""A TLS web server on 127.0.0.1 for the HTTP layer's tests.

  tls_server.py CERT KEY BODY_FILE HTTP_TARGET

Serves /file (the bytes of BODY_FILE), /tohttp (302 to HTTP_TARGET, a plain http:// URL) and
/tohttps (302 to its own /file). Listens on a port the system picks and prints it on the first
line; ends when its standard input closes, or after two minutes at the latest.
"""
import http.server
import ssl
import sys
import threading


def main():
    cert, key, body_file, http_target = sys.argv[1:5]
    with open(body_file, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/file":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif path in ("/tohttp", "/tohttps"):
                port = self.server.server_address[1]
                target = http_target if path == "/tohttp" else "https://127.0.0.1:%d/file" % port
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_error(404)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def stop_when_stdin_closes():
        sys.stdin.buffer.read()
        server.shutdown()

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    timer = threading.Timer(120, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
