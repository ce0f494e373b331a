#!/usr/bin/env python3
"""A token service for the registry tests: answers GET /token?service=S&scope=...
from a user with the right basic credentials with a JWT (RS256, the signing
certificate in its x5c header) that grants the asked scopes, as a registry
configured with `auth: token` expects. Anyone else gets 401.

    token_server.py PORT KEY.pem CERT.pem ISSUER USER PASSWORD
"""
import base64
import http.server
import json
import subprocess
import sys
import time
import urllib.parse
import uuid

port, key, cert, issuer, user, password = sys.argv[1:7]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


def certificate_der():
    pem = open(cert).read()
    body = ''.join(line for line in pem.splitlines() if '-----' not in line)
    return body


def sign(payload):
    return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key], input=payload,
                          capture_output=True, check=True).stdout


def token(service, scopes):
    access = []
    for scope in scopes:
        parts = scope.split(':')
        if len(parts) == 3:
            access.append({'type': parts[0], 'name': parts[1], 'actions': parts[2].split(',')})
    now = int(time.time())
    header = {'typ': 'JWT', 'alg': 'RS256', 'x5c': [certificate_der()]}
    claims = {'iss': issuer, 'sub': user, 'aud': service, 'exp': now + 600, 'nbf': now - 60,
              'iat': now, 'jti': uuid.uuid4().hex, 'access': access}
    signing_input = (b64url(json.dumps(header).encode()) + '.' + b64url(json.dumps(claims).encode())).encode()
    return signing_input.decode() + '.' + b64url(sign(signing_input))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        expected = 'Basic ' + base64.b64encode(f'{user}:{password}'.encode()).decode()
        if url.path != '/token' or self.headers.get('Authorization') != expected:
            self.send_response(401)
            self.end_headers()
            return
        body = json.dumps({'token': token(query.get('service', [''])[0], query.get('scope', []))}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(('127.0.0.1', int(port)), Handler).serve_forever()
