#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The seeds are the request texts of our tests and of the protocols' worked
examples, wrapped in each target's input layout (see the comment at the top
of each fuzz_*.cpp). Run from anywhere; existing seeds of the same name are
overwritten, others (crash reproducers, merged inputs) are kept.
"""
import hashlib
import os
import re
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(ROOT)

# Request texts the tests send, taken from their raw string literals.
def test_texts(names):
    texts = []
    for name in names:
        # The test groups live in folders of their own (tests/unit, ...).
        path = os.path.join(REPO, "tests", name)
        with open(path, encoding="utf-8") as f:
            texts += re.findall(r'R"\((\{[^)]*)\)"', f.read())
    seen, out = set(), []
    for t in texts:
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out

def write(target, data):
    d = os.path.join(ROOT, "corpus", target)
    os.makedirs(d, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

JSON_TEXTS = test_texts(["unit/test_json.cpp"])[:30] + [
    "", "hello", "{", "[", '{"a":"' + "x" * 1100 + '"}', '{"' + "n" * 60 + '":"v"}',
    '{"f":[' + ",".join('"%d"' % i for i in range(140)) + "]}",
    "{" + ",".join('"a%d":"v"' % i for i in range(110)) + "}",
]
MRP_TEXTS = [
    '{"action":"load","fields":["SERIAL.0xD8","STATE.0xE854"]}',
    '{"action":"store","fields":[{"X.0xC100":"16"}]}',
    '{"action":"store","fields":[{"X.0xC100":"16"},{"Y.0xB800":"0x3"}]}',
    '{"action":"store","fields":[{"A.0x48":"x"},{"B.48":"y"}]}',
    '{"action":"store","fields":[{"N.0xE8":"b64_Y2FtMQ=="},{"S.0xC204":"some text"}]}',
    '{"action":"load","fields":["ALL"]}',
    '{"action":"load","fields":["C2B0","0xC388","L.0xC590","M.0xA02C"]}',
    '{"action":"store","fields":[{"V.0x10":"-1"},{"W.0x14":"0xFFFFFFFFFF"}]}',
    "hello",
]
# What a live view client may ask for beside "ON", good and bad.
LIVE_VIEW_TEXTS = [
    '{"liveview":"ON","encoding":"jpeg","quality":75,"scale":2}',
    '{"liveview":"ON","encoding":"jpeg"}',
    '{"liveview":"ON","encoding":"raw"}',
    '{"liveview":"ON","encoding":"jpeg","quality":100,"scale":4}',
    '{"liveview":"ON","encoding":"jpeg","quality":1,"scale":1}',
    '{"liveview":"ON","encoding":"jpeg","quality":"75"}',
    '{"liveview":"ON","encoding":"jpeg","quality":75.5,"scale":-2}',
    '{"liveview":"ON","encoding":"jpeg","quality":1e2,"scale":3}',
    '{"liveview":"ON","encoding":"png","quality":0}',
    '{"liveview":"ON","quality":75}',
    '{"liveview":"OFF","encoding":"jpeg","scale":2}',
    '{"encoding":"jpeg","liveview":"ONLINE","scale":99999999999}',
]
NOTIFY_TEXTS = [
    '{"action":"notify","fields":["STATE.0xE854","OTHER.0x10"]}',
    '{"action":"notify","fields":["ALL"]}',
    '{"action":"notify","fields":["S.0xD8","N.0xE8"]}',
]


# Whole requests through the door (fuzz_door): the browser's, curl's and
# the tests' requests, the routes that must be refused, hostile headers.
AUTH = "Authorization: Basic YWRtaW46cHc=\r\n"
def upgrade(protocol, host="127.0.0.1:7681", extra=""):
    return ("GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Protocol: %s\r\n%s\r\n") % (host, protocol, extra)
DOOR_REQUESTS = [
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n" + AUTH + "\r\n",
    "GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + AUTH + "\r\n",
    "GET /index.html HTTP/1.1\r\nHost: camera.example\r\n" + AUTH + "Connection: keep-alive\r\n\r\n"
    "GET /absent HTTP/1.1\r\nHost: [::1]:7681\r\n" + AUTH + "\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.1\r\n\r\n",
    "HEAD / HTTP/1.1\r\nHost: 10.0.0.1\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n",
    "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + "Content-Length: 3\r\n\r\nabc",
    "GET / HTTP/1.1\r\nHost: evil.example:7681\r\n" + AUTH + "\r\n",
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
    "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n" + AUTH + "\r\n",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00",
    upgrade("mv-mrp-protocol", extra=AUTH),
    upgrade("mv-mrp-listener-protocol", extra=AUTH + "Origin: http://127.0.0.1:7681\r\n"),
    upgrade("mv-liveview-protocol", extra="Origin: http://viewer.example:8080\r\n"),
    upgrade("mv-playback-protocol", "evil.example:7681", "Origin: http://evil.example:7681\r\n" + AUTH),
    upgrade("mv-download-protocol", extra=AUTH + "Origin: null\r\n"),
    upgrade("mv-mrp-protocol", "camera.example", AUTH + "Origin: http://camera.example\r\n"),
    upgrade("mv-mrp-protocol", extra="Authorization: Basic %%%%\r\n"),
    upgrade("mv-mrp-protocol", extra="Authorization: Bearer x\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"),
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    "GET /../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + "\r\n",
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + AUTH + "\r\n",
    "GET / HTTP/1.1\r\nHost: " + "h" * 300 + "\r\nOrigin: http://" + "o" * 300 + "\r\n\r\n",
]
CONFIG_TEXTS = [
    "",
    "# settings\n\nallowed_origins = https://viewer.example http://10.0.0.9:8080\n",
    "allowed_hosts = camera.example Cam-B. *\n",
    "allowed_origins = *\nallowed_hosts = *\nlog_level = debug\n",
    "credentials_file = /nonexistent/users\n",
    "tls_certificate = /nonexistent/c.pem\ntls_private_key = /nonexistent/k.pem\n",
    "allowed_hosts = a:80\n",
    "allowed_origins = null\n",
    "= x\nkey\n",
    "log_level = 9\n",
    "allowed_hosts = a\nallowed_hosts = b\n",
    "allowed_origins = http://[::1]:7681 https://xn--bcher-kva.example\n",
]

def main():
    for t in JSON_TEXTS + LIVE_VIEW_TEXTS:
        write("fuzz_json", t.encode())
    pool = bytes(range(256)) * 3
    for i, t in enumerate(MRP_TEXTS + test_texts(["unit/test_mrp_request.cpp"])[:12]):
        flags = [0x00, 0x02, 0x04, 0x08 * 4, 0x80, 0x06][i % 6]
        area = [0, 0, 0, 60, 1][i % 5]
        write("fuzz_mrp", bytes([flags, area]) + t.encode() + b"\0" + pool[: 64 + 32 * i])
    for i, t in enumerate(NOTIFY_TEXTS):
        write("fuzz_mrp", bytes([0x01, 1]) + t.encode() + b"\0" + pool[:40] + b"\x01" * 8)

    def dg(how, body):
        return bytes([how]) + struct.pack(">H", len(body)) + body

    def ack(status, cmd, length, ident, payload=b""):
        body = struct.pack(">HHHH", status, cmd, length, ident) + payload
        return body + bytes(548 - len(body))

    def event(reg, value):
        body = struct.pack(">HHHH", 0, 0x00C2, 20, 7) + bytes(2) + struct.pack(">H", reg)
        body += bytes(24 - len(body)) + struct.pack(">I", value)
        return body + bytes(548 - len(body))

    cs = [
        bytes([0]) + dg(0x02, ack(0, 0x81, 4, 0, struct.pack(">I", 5))),
        bytes([0]) + dg(0x00, ack(0, 0x81, 4, 0x1234)) + dg(0x02, ack(0, 0x81, 4, 0)),
        bytes([4]) + dg(0x08, event(0xE854, 3)) + dg(0x00, event(0xE854, 4)),
        bytes([0]) + dg(0x08, event(0xE854, 3)) + dg(0x06, ack(0, 0x83, 4, 0)),
        bytes([1]) + dg(0x03, ack(0, 0x83, 4, 0)) + dg(0x02, ack(0x8006, 0x83, 4, 0)),
        bytes([2]) + dg(0x02, ack(0, 0x85, 36, 0, struct.pack(">I", 0xD8) + b"A1234")),
        bytes([2]) + dg(0x02, ack(0, 0x85, 0xFFFF, 0)),
        bytes([3]) + dg(0x02, ack(0, 0x87, 4, 0)),
        bytes([0]) + dg(0x02, b"") + dg(0x02, b"\x00\x00\x00\x81"),
        bytes([0]) + dg(0x02, ack(0, 0x81, 4, 0) + b"tail" * 20),
        bytes([0]) + dg(0x12, ack(0, 0x81, 4, 0)),
        bytes([0]),
    ]
    for c in cs:
        write("fuzz_cs_receive", c)

    ws = [(0, t) for t in MRP_TEXTS] + [(1, t) for t in NOTIFY_TEXTS] + [
        (1, '{"action":"load","fields":["A.0x10"]}'),
        (2, '{"liveview":"ON"}'), (2, '{"liveview":"OFF"}'), (2, '{"liveview":"ONLINE"}'),
        (2, "garbage"), (3, '{"playback":"ON"}'), (4, "download"), (0x80, "\x00\x01\x02"),
    ] + [(2, t) for t in LIVE_VIEW_TEXTS]
    for pick, t in ws:
        write("fuzz_ws_receive", bytes([pick]) + t.encode())

    for r in DOOR_REQUESTS:
        write("fuzz_door", r.encode("latin-1"))
    for t in CONFIG_TEXTS:
        write("fuzz_config", t.encode())
    # Messages in pieces: a control byte (first, last, free after, long
    # length) with a two-byte length per piece.
    def piece(b, first, last, free=False):
        c = (1 if first else 0) | (2 if last else 0) | (4 if free else 0) | 8
        return bytes([c]) + struct.pack(">H", len(b)) + b
    big = b'{"action":"load","fields":[' + b",".join([b'"A.0x10"'] * 700) + b"]}"
    for listener, texts in ((0, MRP_TEXTS[:12]), (1, NOTIFY_TEXTS[:6])):
        for i, t in enumerate(texts):
            t = t.encode()
            cut = len(t) // (2 + i % 3)
            write("fuzz_mrp_message", bytes([listener]) + piece(t[:cut], True, False) + piece(t[cut:], False, True, i % 2 == 1))
        write("fuzz_mrp_message", bytes([listener]) + piece(big[:3000], True, False) + piece(big[3000:], False, True)
              + piece(texts[0].encode(), True, True))

if __name__ == "__main__":
    main()
