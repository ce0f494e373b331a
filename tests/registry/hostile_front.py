#!/usr/bin/env python3
"""A front for the registry tests that passes requests on to a real registry
and tells the lies a hostile or broken registry (or proxy) tells, as its
settings (a JSON file) say:

  "tls": {"certificate": PEM, "key": PEM}  serve HTTPS instead of HTTP
  "manifests": {"TAG": FILE}  answer GET .../manifests/TAG with FILE's bytes
                               (its "mediaType" as Content-Type)
  "ignoreRange": true          answer a blob GET with a Range with 200 and the
                               whole blob
  "trickle": N                 send blob bodies at N bytes a second (once the
                               file "trickleWhen" names exists, when given)
  "holdAfter": N               send N bytes of a blob GET's body, then hold
                               the connection (writes "held" to "marker")
  "holdBlob": DIGEST           hold the GET of that blob ("sha256:...") before
                               anything of it is sent, until the file "goFile"
                               names exists (a minute at most); writes "held"
                               to "marker" when it starts holding
  "patchDelay": S              answer each PATCH S seconds late; the first
                               one answered writes "patched" to "marker"
  "bearerRealm": URL           answer every request without an Authorization
                               header with 401 and a bearer challenge naming
                               URL (the request is then passed on without it)
  "sent": FILE                 append "DIGEST BYTES" to FILE for the body of
                               each blob GET answered
  "marker": FILE

/token answers every caller with a token (a realm for another front).

Every request is logged to LOG as "METHOD PATH AUTHORIZATION-SCHEME".

    hostile_front.py PORT REGISTRY-PORT SETTINGS.json LOG
"""
import http.client
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time

port, target, settings_file, log_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
settings = json.load(open(settings_file))
lock = threading.Lock()
marked = set()
HOP = {'connection', 'keep-alive', 'transfer-encoding', 'content-length'}


def mark(what):
    with lock:
        if what in marked or 'marker' not in settings:
            return
        marked.add(what)
        with open(settings['marker'], 'w') as out:
            out.write(what)


def log(line):
    with lock:
        with open(log_file, 'a') as out:
            out.write(line + '\n')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def reply(self, status, headers, body, send_body=True):
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if not send_body:
            return
        is_blob = '/blobs/' in self.path and '/uploads/' not in self.path and self.command == 'GET'
        if is_blob and 'sent' in settings:
            with lock:
                with open(settings['sent'], 'a') as out:
                    out.write('%s %d\n' % (self.path.rsplit('/', 1)[-1], len(body)))
        rate = settings.get('trickle', 0) if is_blob else 0
        if rate and 'trickleWhen' in settings and not os.path.exists(settings['trickleWhen']):
            rate = 0
        hold = settings.get('holdAfter') if is_blob else None
        if rate:
            for i in range(0, len(body), rate):
                self.wfile.write(body[i:i + rate])
                self.wfile.flush()
                time.sleep(1)
            return
        if hold is not None and len(body) > hold:
            self.wfile.write(body[:hold])
            self.wfile.flush()
            mark('held')
            time.sleep(120)  # the test ends the client long before this
            self.close_connection = True
            return
        self.wfile.write(body)

    def answer(self):
        authorization = self.headers.get('Authorization', '')
        log('%s %s %s' % (self.command, self.path, authorization.split(' ')[0] if authorization else '-'))
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else None
        if self.path.startswith('/token'):
            self.reply(200, [('Content-Type', 'application/json')], b'{"token": "hostile"}')
            return
        realm = settings.get('bearerRealm')
        if realm and not authorization:
            challenge = 'Bearer realm="%s",service="hostile"' % realm
            self.reply(401, [('WWW-Authenticate', challenge)], b'{"errors":[{"code":"UNAUTHORIZED"}]}')
            return
        for tag, path in settings.get('manifests', {}).items():
            if self.command in ('GET', 'HEAD') and self.path.endswith('/manifests/' + tag):
                data = open(path, 'rb').read()
                kind = json.loads(data).get('mediaType', 'application/vnd.oci.image.manifest.v1+json')
                self.reply(200, [('Content-Type', kind)], data, self.command == 'GET')
                return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP and k.lower() != 'authorization'}
        if settings.get('ignoreRange'):
            headers.pop('Range', None)
            headers.pop('range', None)
        held = settings.get('holdBlob')
        if held and self.command == 'GET' and self.path.endswith('/blobs/' + held):
            mark('held')
            deadline = time.monotonic() + 60
            while not os.path.exists(settings['goFile']) and time.monotonic() < deadline:
                time.sleep(0.01)
        if self.command == 'PATCH' and settings.get('patchDelay'):
            time.sleep(settings['patchDelay'])
        upstream = http.client.HTTPConnection('127.0.0.1', target, timeout=60)
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        upstream.close()
        out = []
        for k, v in response.getheaders():
            if k.lower() == 'location':
                # Relative: the registry names itself by the Host it was
                # given, with its own scheme.
                v = re.sub(r'^https?://[^/]+', '', v)
            out.append((k, v))
        if self.command == 'HEAD':
            self.send_response(response.status)
            for k, v in out:
                if k.lower() not in HOP:
                    self.send_header(k, v)
            self.send_header('Content-Length', response.getheader('Content-Length', '0'))
            self.end_headers()
            return
        self.reply(response.status, out, data)
        if self.command == 'PATCH' and response.status == 202:
            mark('patched')

    do_GET = answer
    do_HEAD = answer
    do_POST = answer
    do_PUT = answer
    do_PATCH = answer
    do_DELETE = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
if 'tls' in settings:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(settings['tls']['certificate'], settings['tls']['key'])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
