#!/usr/bin/env python3
"""Reads a file from an agent's "file" action the way a player does.

  playreader.py play ID KBIT SECONDS [STALL_MS]
      asks for the file from its start and consumes it at KBIT kbit/s in
      slices of 100 ms of playing, for SECONDS of playing or to the end of
      the file. A slice that arrives later than it is due stalls the
      player (its clock stops until the slice is there); waits of more than
      STALL_MS (default 50) count as stalls. Prints
      "START_S STALLS WAIT_S BYTES SHA1": the first byte's time after the
      request, the stalls, their waiting added up, the bytes consumed and
      their SHA-1.
  playreader.py seek ID START LENGTH
      asks for LENGTH bytes from byte START. Prints "FIRST_S ALL_S SHA1": the
      first byte's and the last byte's time after the request, and the
      SHA-1 of the bytes.

Requests go to 127.0.0.1:6714 (PORT in the environment changes the port),
signed as the control API wants: t = this machine's clock in seconds, k =
MD5 over "&~%", the decimal t and t's 8 bytes little endian. Exit 1 when the
agent refuses or the reply ends before the bytes asked for.
"""
import hashlib
import http.client
import os
import struct
import sys
import time


def signed_path(file_id):
    t = int(time.time())
    k = hashlib.md5(b"&~%" + str(t).encode() + struct.pack("<q", t)).hexdigest()
    return "/file?fileid=%s&t=%d&k=%s" % (file_id, t, k)


def open_file(file_id, first, last=None):
    conn = http.client.HTTPConnection("127.0.0.1", int(os.environ.get("PORT", "6714")), timeout=600)
    rng = "bytes=%d-%s" % (first, "" if last is None else str(last))
    conn.request("GET", signed_path(file_id), headers={"Range": rng})
    reply = conn.getresponse()
    if reply.status not in (200, 206):
        sys.exit("playreader: the agent answered %d" % reply.status)
    return conn, reply


def read_exactly(reply, n):
    """Blocks until n bytes are there or the reply ends; returns what came."""
    parts = []
    while n > 0:
        chunk = reply.read1(n) if hasattr(reply, "read1") else reply.read(n)
        if not chunk:
            break
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


def play(file_id, kbit, seconds, stall_ms):
    slice_bytes = int(kbit * 1000 / 8 / 10)
    asked = time.monotonic()
    conn, reply = open_file(file_id, 0)
    first = read_exactly(reply, 1)
    if not first:
        sys.exit("playreader: no byte came")
    start_s = time.monotonic() - asked
    played = time.monotonic()  # the playing clock's origin, moved by stalls
    buffered = len(first)
    digest = hashlib.sha1(first)
    consumed = 0
    stalls = 0
    waited = 0.0
    slices = int(seconds * 10)
    for n in range(slices):
        due = played + n / 10.0
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
        need = slice_bytes - buffered
        data = read_exactly(reply, need) if need > 0 else b""
        digest.update(data)
        got = buffered + len(data)
        buffered = 0
        consumed += got
        late = time.monotonic() - due
        if late * 1000 > stall_ms:
            stalls += 1
            waited += late
            played += late
        if got < slice_bytes:
            break  # the end of the file
    conn.close()
    print("%.3f %d %.3f %d %s" % (start_s, stalls, waited, consumed, digest.hexdigest()))


def seek(file_id, first, length):
    asked = time.monotonic()
    conn, reply = open_file(file_id, first, first + length - 1)
    head = read_exactly(reply, 1)
    first_s = time.monotonic() - asked
    rest = read_exactly(reply, length - 1)
    all_s = time.monotonic() - asked
    conn.close()
    if len(head) + len(rest) != length:
        sys.exit("playreader: got %d of %d bytes" % (len(head) + len(rest), length))
    print("%.3f %.3f %s" % (first_s, all_s, hashlib.sha1(head + rest).hexdigest()))


def main(argv):
    if len(argv) >= 5 and argv[1] == "play":
        stall_ms = float(argv[5]) if len(argv) > 5 else 50.0
        play(argv[2], float(argv[3]), float(argv[4]), stall_ms)
    elif len(argv) == 5 and argv[1] == "seek":
        seek(argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
