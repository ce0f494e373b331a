#!/usr/bin/env python3
"""A front for the registry tests that passes every request on to the
registry, but holds the GET of one blob until GO-FILE exists (a minute at
most), writing "held" to HELD-FILE when it starts holding: a pull stops there
at a known point, with everything before that blob done.

    holding_front.py PORT REGISTRY-PORT DIGEST HELD-FILE GO-FILE
"""
import http.client
import http.server
import os
import sys
import time

port, target, digest, held_file, go_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
HOP = {'connection', 'keep-alive', 'transfer-encoding', 'content-length'}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else None
        if self.command == 'GET' and self.path.endswith('/blobs/' + digest):
            with open(held_file, 'w') as out:
                out.write('held')
            deadline = time.monotonic() + 60
            while not os.path.exists(go_file) and time.monotonic() < deadline:
                time.sleep(0.01)
        upstream = http.client.HTTPConnection('127.0.0.1', target, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        upstream.close()
        self.send_response(response.status)
        for k, v in response.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        # A HEAD answer keeps the blob's own length.
        self.send_header('Content-Length', response.getheader('Content-Length', '0') if self.command == 'HEAD'
                         else str(len(data)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)

    do_GET = answer
    do_HEAD = answer
    do_POST = answer
    do_PUT = answer
    do_PATCH = answer

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
