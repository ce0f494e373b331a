#!/usr/bin/env python3
"""A front for the registry tests that passes every request on to the
registry until LIMIT blob uploads have completed, then holds the next upload's
PUT without answering (the body read, nothing sent on), so that a push can be
cut off at a known point. Writes "held" to HELD-FILE when it holds one.

    cutting_front.py PORT REGISTRY-PORT LIMIT HELD-FILE
"""
import http.client
import http.server
import sys
import threading
import time

port, target, limit, held_file = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
uploads = 0
HOP = {'connection', 'keep-alive', 'transfer-encoding', 'content-length'}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def answer(self):
        global uploads
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else None
        is_upload = self.command == 'PUT' and '/blobs/uploads/' in self.path
        if is_upload:
            with lock:
                hold = uploads >= limit
            if hold:
                with open(held_file, 'w') as out:
                    out.write('held')
                time.sleep(60)  # the test kills the push long before this
                self.close_connection = True
                return
        # The Host header goes on as it came: the registry's upload locations
        # then point back at this front.
        upstream = http.client.HTTPConnection('127.0.0.1', target, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        upstream.close()
        if is_upload and response.status == 201:
            with lock:
                uploads += 1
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
