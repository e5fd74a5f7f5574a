#!/usr/bin/env python3
"""Binding responder (RFC 5389, with the CHANGE-REQUEST of RFC 5780) for the
test bed's "internet" namespace.

Gateways that run miniupnpd learn their external address from it: their WAN
addresses lie in a documentation range, which miniupnpd refuses to forward for
unless a binding check shows an unfiltered 1:1 mapping. That check needs
answers from a second address and a second port, so the responder listens on
both ports of both addresses and answers a CHANGE-REQUEST from the socket it
names.

Usage: netbed_stun.py ADDR_A ADDR_B PORT   (PORT and PORT + 1 are served)
Prints "ready" once every socket is bound; runs until killed.
"""

import select
import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101

ATTR_MAPPED_ADDRESS = 0x0001
ATTR_CHANGE_REQUEST = 0x0003
ATTR_SOURCE_ADDRESS = 0x0004
ATTR_CHANGED_ADDRESS = 0x0005
ATTR_XOR_MAPPED_ADDRESS = 0x0020
ATTR_RESPONSE_ORIGIN = 0x802B
ATTR_OTHER_ADDRESS = 0x802C

CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def address_value(ip, port):
    return struct.pack("!BBH", 0, 1, port) + socket.inet_aton(ip)


def xor_address_value(ip, port):
    raw = struct.unpack("!I", socket.inet_aton(ip))[0] ^ MAGIC
    return struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), raw)


def change_flags(body):
    """CHANGE-REQUEST flags of a request body; 0 when absent or malformed."""
    pos = 0
    while pos + 4 <= len(body):
        kind, length = struct.unpack_from("!HH", body, pos)
        value = body[pos + 4:pos + 4 + length]
        if kind == ATTR_CHANGE_REQUEST and len(value) == 4:
            return struct.unpack("!I", value)[0]
        pos += 4 + length + (4 - length % 4) % 4
    return 0


def request_flags(data):
    """CHANGE-REQUEST flags of a binding request, or None for anything else."""
    if len(data) < 20:
        return None
    kind, length = struct.unpack_from("!HH", data)
    if kind != BINDING_REQUEST or 20 + length > len(data):
        return None
    return change_flags(data[20:20 + length])


def answer(data, source, origin, other):
    """The success reply to a binding request that request_flags accepted."""
    cookie = struct.unpack_from("!I", data, 4)[0]
    attrs = attr(ATTR_MAPPED_ADDRESS, address_value(*source))
    if cookie == MAGIC:
        attrs += attr(ATTR_XOR_MAPPED_ADDRESS, xor_address_value(*source))
        attrs += attr(ATTR_RESPONSE_ORIGIN, address_value(*origin))
        attrs += attr(ATTR_OTHER_ADDRESS, address_value(*other))
    else:
        attrs += attr(ATTR_SOURCE_ADDRESS, address_value(*origin))
        attrs += attr(ATTR_CHANGED_ADDRESS, address_value(*other))
    return struct.pack("!HH", BINDING_SUCCESS, len(attrs)) + data[4:20] + attrs


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    addrs = [sys.argv[1], sys.argv[2]]
    ports = [int(sys.argv[3]), int(sys.argv[3]) + 1]
    socks = {}
    for a in range(2):
        for p in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addrs[a], ports[p]))
            socks[(a, p)] = s
    print("ready", flush=True)
    where = {s.fileno(): key for key, s in socks.items()}
    while True:
        readable, _, _ = select.select(list(socks.values()), [], [])
        for s in readable:
            a, p = where[s.fileno()]
            try:
                data, source = s.recvfrom(2048)
            except OSError:
                continue
            flags = request_flags(data)
            if flags is None:
                continue
            ra = 1 - a if flags & CHANGE_IP else a
            rp = 1 - p if flags & CHANGE_PORT else p
            body = answer(data, source, (addrs[ra], ports[rp]), (addrs[1 - ra], ports[1 - rp]))
            try:
                socks[(ra, rp)].sendto(body, source)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
