#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses.

fuzz_dhcp_reply seeds: one selector byte (bits 0-1: the client state the
reply meets, DISCOVER/REQUEST/LEASED/REREQUEST; bit 2: from a stranger's
address; bit 3: keep the input's own xid and chaddr) followed by a DHCP reply
as a server would send it: real-looking OFFER, ACK and NAK, and the edge shapes
the hostile-server scenarios use.

fuzz_socket_recv seeds: one selector byte (socket mode in bits 0-1, the
caller's room in bits 2-3) followed by receive-buffer contents as the
controller stores them.

Run from anywhere: python3 tests/fuzz/make_corpus.py
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
XID = 0x12345678  # patched by the harness anyway


def node_mac():
    """The built-in record's MAC: the build setting's prefix, then 12:22:12."""
    config = os.path.join(HERE, "..", "..", "User", "config", "lanrise_config.h")
    with open(config) as f:
        prefix = dict(re.findall(r"^#define LANRISE_OUI_([012]) (0x[0-9A-Fa-f]{2})$", f.read(), re.M))
    return bytes([int(prefix[k], 16) for k in "012"]) + bytes([0x12, 0x22, 0x12])


MAC = node_mac()  # patched by the harness too, unless the input keeps its own ids
SERVER = bytes([192, 168, 1, 1])


def ip(*b):
    return bytes(b)


def opt(code, value):
    return bytes([code, len(value)]) + value


def reply(msg_type, yiaddr=ip(192, 168, 1, 100), options=None, end=True, pad_to=300, op=2):
    head = bytes([op, 1, 6, 0]) + struct.pack(">IHH", XID, 0, 0x8000)
    head += bytes(4) + yiaddr + bytes(4) + bytes(4) + MAC + bytes(10) + bytes(64) + bytes(128)
    head += struct.pack(">I", 0x63825363)
    if options is None:
        options = (opt(53, bytes([msg_type])) + opt(54, SERVER) + opt(51, struct.pack(">I", 3600)) +
                   opt(1, ip(255, 255, 255, 0)) + opt(3, SERVER) + opt(6, SERVER))
    body = head + options + (b"\xff" if end else b"")
    return body + bytes(max(0, pad_to - len(body)))


def write(harness, name, data):
    d = os.path.join(HERE, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def dhcp_seeds():
    states = ["discover", "request", "leased", "rerequest"]
    for s, state in enumerate(states):
        for t, name in ((2, "offer"), (5, "ack"), (6, "nak")):
            write("fuzz_dhcp_reply", f"{state}-{name}", bytes([s]) + reply(t))
    full = opt(53, b"\x05") + opt(54, SERVER) + opt(51, struct.pack(">I", 7200)) + opt(1, ip(255, 255, 0, 0))
    edges = {
        "truncated-239": reply(2)[:239],
        "cookie-only": reply(2)[:240],
        "cut-mid-value": reply(5, options=full + bytes([51, 4, 0, 0]), end=False, pad_to=0),
        "cut-length-byte": reply(5, options=full + bytes([3]), end=False, pad_to=0),
        "zero-length": reply(5, options=bytes([53, 1, 5, 12, 0, 0x99, 0, 3, 0]) + full[3:]),
        "overlong": reply(5, options=full + bytes([3, 200, 192, 168, 1, 254]), end=False, pad_to=0),
        "repeated": reply(5, options=bytes([53, 1, 6]) + opt(51, struct.pack(">I", 1)) + full),
        "no-end": reply(5, options=full, end=False, pad_to=0),
        "pad-only": reply(2, options=b"", end=False),
        "lease-0": reply(5, options=opt(53, b"\x05") + opt(54, SERVER) + opt(51, bytes(4))),
        "lease-1": reply(5, options=opt(53, b"\x05") + opt(54, SERVER) + opt(51, struct.pack(">I", 1))),
        "lease-infinite": reply(5, options=opt(53, b"\x05") + opt(54, SERVER) + opt(51, b"\xff" * 4)),
        "yiaddr-zero": reply(2, yiaddr=ip(0, 0, 0, 0)),
        "yiaddr-broadcast": reply(2, yiaddr=ip(255, 255, 255, 255)),
        "yiaddr-loopback": reply(2, yiaddr=ip(127, 0, 0, 1)),
        "yiaddr-multicast": reply(2, yiaddr=ip(224, 0, 0, 1)),
        "forged-server-id": reply(5, options=opt(53, b"\x05") + opt(54, ip(6, 6, 6, 6))),
        "op-request": reply(2, op=1),
        "full-buffer": reply(5, options=full + bytes([0x99, 255]) + bytes(255) * 6, end=False, pad_to=2040)[:2040],
    }
    for name, data in edges.items():
        for s in (0, 1, 3):
            write("fuzz_dhcp_reply", f"edge-{name}-s{s}", bytes([s]) + data)
    write("fuzz_dhcp_reply", "keep-ids-offer", bytes([0x08]) + reply(2))
    write("fuzz_dhcp_reply", "stranger-ack", bytes([0x05]) + reply(5))


def header(length, ipv6=False, flags=0):
    return bytes([(0x80 if ipv6 else 0) | (flags & 0x78) | ((length >> 8) & 0x07), length & 0xFF])


def socket_seeds():
    payload = reply(2)
    udp4 = header(len(payload)) + SERVER + struct.pack(">H", 67) + payload
    write("fuzz_socket_recv", "udp4-offer", bytes([0]) + udp4)
    write("fuzz_socket_recv", "udp4-two-datagrams", bytes([0]) + udp4 + header(5) + SERVER + b"\x13\x88hello")
    write("fuzz_socket_recv", "udp4-partial", bytes([0 | (2 << 2)]) + udp4)
    write("fuzz_socket_recv", "udp4-empty", bytes([0]) + header(0) + SERVER + b"\x00\x43")
    write("fuzz_socket_recv", "udp4-ipv6-flag", bytes([0]) + header(4, ipv6=True) + bytes(16) + b"\x00\x43abcd")
    write("fuzz_socket_recv", "udp4-max-length", bytes([0]) + header(2047) + SERVER + b"\x00\x43" + bytes(64))
    write("fuzz_socket_recv", "ipraw4", bytes([1]) + header(8) + SERVER + b"\x08\x00\x00\x00\x00\x01\x00\x01")
    frame = b"\xff" * 6 + MAC + b"\x08\x06" + bytes(46)
    write("fuzz_socket_recv", "macraw-frame", bytes([2]) + struct.pack(">H", len(frame) + 2) + frame)
    write("fuzz_socket_recv", "macraw-too-long", bytes([2]) + struct.pack(">H", 1517) + frame)
    write("fuzz_socket_recv", "macraw-short-length", bytes([2]) + struct.pack(">H", 1) + frame)
    write("fuzz_socket_recv", "udpd-ipv6", bytes([3]) + header(4, ipv6=True) + bytes(range(16)) + b"\x00\x43abcd")


if __name__ == "__main__":
    dhcp_seeds()
    socket_seeds()
