#!/usr/bin/env python3
"""A front for the registry tests that answers as registries on object
storage do: /v2/ itself, every other GET or HEAD with a 307 redirect to the
same path on the real registry (which gets the Range header only if the client
sends it again). Counts the redirects it gave in COUNT-FILE.

    redirect_front.py PORT REGISTRY-PORT COUNT-FILE
"""
import http.server
import sys

port, target, count_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
redirects = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        global redirects
        if self.path == '/v2/':
            self.send_response(200)
            self.send_header('Content-Length', '2')
            self.end_headers()
            if self.command == 'GET':
                self.wfile.write(b'{}')
            return
        redirects += 1
        with open(count_file, 'w') as out:
            out.write(str(redirects))
        self.send_response(307)
        self.send_header('Location', f'http://127.0.0.1:{target}{self.path}')
        self.send_header('Content-Length', '0')
        self.end_headers()

    do_GET = answer
    do_HEAD = answer

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
