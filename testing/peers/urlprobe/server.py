"""A web site for the URL probe: plain http, or https with the given certificate and key.

Arguments: [--tls CERT KEY] [--silent] [--redirect-to URL]
Prints "PORT <n>", then "REQUEST <method> <path>" for every request it answers (query strings
left out, as a site's log would keep them apart). Paths:
  /plain            200, no framing header
  /xfo              200 with "X-FRAME-OPTIONS: SAMEORIGIN" (odd letter case on purpose)
  /csp              200 with "content-security-policy: frame-ancestors 'none'"
  /redirect         302 to the --redirect-to URL
  /loop             302 to /loop (never ends)
With --silent the server accepts connections and never answers.
"""
import http.server
import socket
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    redirect_to = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        print(f"REQUEST GET {path}", flush=True)
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", self.redirect_to)
        elif path == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
        else:
            self.send_response(200)
            if path == "/xfo":
                self.send_header("X-FRAME-OPTIONS", "SAMEORIGIN")
            elif path == "/csp":
                self.send_header("content-security-policy", "frame-ancestors 'none'")
        body = b"<html><body>probe</body></html>"
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    args = sys.argv[1:]
    tls = None
    silent = False
    while args:
        option = args.pop(0)
        if option == "--tls":
            tls = (args.pop(0), args.pop(0))
        elif option == "--silent":
            silent = True
        elif option == "--redirect-to":
            Handler.redirect_to = args.pop(0)
    if silent:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print(f"PORT {listener.getsockname()[1]}", flush=True)
        held = []

        def accept():
            while True:
                connection, _ = listener.accept()
                held.append(connection)
        threading.Thread(target=accept, daemon=True).start()
        sys.stdin.read()
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
