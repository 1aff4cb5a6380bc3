#!/usr/bin/env python3
"""A raw peer of the reliable-UDP transport, written from the wire format with the standard library
only. It plays the server against our client and the client against our server, checks the bytes of
the handshake, keep-alive, terminate, multi-packet, remap, unreachable, reliable, fragment, group,
acknowledgement and ordered packets, sends sequences across the 16-bit wrap with gaps and
duplicates, and speaks its own CRC and scrambling (methods 3 and 4) to the driver program given as
its argument."""

import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

DRIVER = sys.argv[1]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


# --- codec -----------------------------------------------------------------------------------

def key_table(code, nbytes):
    b = code - (1 << 32) if code >= 1 << 31 else code
    out = bytearray()
    for _ in range(nbytes):
        q = int(b / 127773)          # C division truncates toward zero
        r = b - q * 127773
        b = r * 16807 - q * 2836 + 123
        if b <= 0:
            b += 2147483647
        out.append(b & 0xFF)
    return bytes(out)


def chain(data, code, table, encrypt):
    out = bytearray()
    k = code
    words = len(data) // 4
    for i in range(words):
        w = struct.unpack_from("<I", data, 4 * i)[0]
        t = struct.unpack_from("<I", table, 4 * i)[0] if table else 0
        if encrypt:
            k = k ^ w ^ t
            out += struct.pack("<I", k)
        else:
            out += struct.pack("<I", w ^ t ^ k)
            k = w
    for i in range(words * 4, len(data)):
        out.append(data[i] ^ (table[i] if table else k & 0xFF))
    return bytes(out)


class Codec:
    def __init__(self, code, crc, m1, m2, maxraw=512):
        self.code, self.crc, self.methods = code, crc, (m1, m2)
        self.table = key_table(code, ((maxraw + 3) // 4) * 4)

    def clear(self, d):
        return 1 if d and d[0] != 0 else 2

    def scramble(self, d, encrypt, method):
        if method not in (3, 4):
            return d
        n = self.clear(d)
        if len(d) <= n:
            return d
        return d[:n] + chain(d[n:], self.code, self.table if method == 3 else None, encrypt)

    def crc_of(self, d):
        return zlib.crc32(struct.pack("<I", self.code) + d) & 0xFFFFFFFF

    def encode(self, d):
        for m in self.methods:
            d = self.scramble(d, True, m)
        if self.crc:
            c = self.crc_of(d)
            d += bytes((c >> (8 * i)) & 0xFF for i in range(self.crc - 1, -1, -1))
        return d

    def decode(self, d):
        if self.crc:
            body, tail = d[:-self.crc], d[-self.crc:]
            c = self.crc_of(body)
            want = bytes((c >> (8 * i)) & 0xFF for i in range(self.crc - 1, -1, -1))
            check(tail == want, "CRC of %s" % d.hex())
            d = body
        for m in reversed(self.methods):
            d = self.scramble(d, False, m)
        return d


def connect_request(code, maxraw=512):
    return struct.pack(">BBIII", 0, 1, 2, code, maxraw)


def confirm(code, enc, crc, m1, m2, maxraw=512):
    return struct.pack(">BBIIBBBII", 0, 2, code, enc, crc, m1, m2, maxraw, 2)


def terminate(code, reason):
    return struct.pack(">BBIH", 0, 5, code, reason)


def remap(code, enc):
    return struct.pack(">BBII", 0, 30, code, enc)


def multi(*packets):
    return b"\x00\x03" + b"".join(bytes([len(p)]) + p for p in packets)


# --- the driver ------------------------------------------------------------------------------

class Driver:
    def __init__(self, *args):
        self.p = subprocess.Popen([DRIVER] + [str(a) for a in args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect("port ").split()[1])

    def _read(self):
        for raw in self.p.stdout:
            with self.cv:
                self.lines.append(raw.decode().strip())
                self.cv.notify_all()

    def say(self, line):
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()

    def expect(self, prefix, timeout=5.0):
        end = time.time() + timeout
        with self.cv:
            while True:
                while self.lines:
                    line = self.lines.pop(0)
                    if line.startswith(prefix):
                        return line
                left = end - time.time()
                if left <= 0 or self.p.poll() is not None and not self.lines:
                    break
                self.cv.wait(min(left, 0.1))
        check(False, "driver never said %r" % prefix)
        return prefix + " ?"

    def take_routes(self):
        """Every routed payload said so far (other lines are dropped)."""
        with self.cv:
            out = [bytes.fromhex(l.split()[1]) for l in self.lines if l.startswith("route ")]
            self.lines = []
        return out

    def close(self):
        try:
            self.say("quit")
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(3.0)
    return s


def datagrams(s, timeout):
    """The datagrams (with their senders) that arrive within the time, as they come."""
    end = time.time() + timeout
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            yield s.recvfrom(4096)
        except socket.timeout:
            return


def recv(s, timeout=3.0, want=None):
    """The next datagram (of protocol type want, when given), skipping others."""
    for d, a in datagrams(s, timeout):
        if want is None or (len(d) >= 2 and d[0] == 0 and d[1] == want):
            return d, a
    check(False, "no datagram of type %r" % want)
    return b"", None


# --- our client against the raw server ---------------------------------------------------------

def client_scenario(crc, m1, m2):
    tag = "client crc=%d m=%d/%d" % (crc, m1, m2)
    srv = udp()
    drv = Driver("client", srv.getsockname()[1], "keepalive=400", "connectdelay=300")
    req, addr = recv(srv, want=1)
    check(len(req) == 14, tag + ": request is 14 bytes")
    _, _, version, code, maxraw = struct.unpack(">BBIII", req)
    check(version == 2 and maxraw == 512, tag + ": request version and size")
    # Unanswered, the request comes again with the same code.
    again, _ = recv(srv, want=1)
    check(again == req, tag + ": repeated request")
    enc = 0x1A2B3C4D
    c = Codec(enc, crc, m1, m2)
    srv.sendto(confirm(code, enc, crc, m1, m2), addr)
    drv.expect("connected")

    # Our own encoding reaches the client's application intact, escaped or not.
    srv.sendto(c.encode(b"hello"), addr)
    check(drv.expect("route").split()[1] == b"hello".hex(), tag + ": routed data")
    srv.sendto(c.encode(b"\x00\x00\x00zero"), addr)
    check(drv.expect("route").split()[1] == b"\x00\x00zero".hex(), tag + ": escaped data")
    srv.sendto(c.encode(multi(b"one", b"\x00\x00two")), addr)
    check(drv.expect("route").split()[1] == b"one".hex(), tag + ": multi first")
    check(drv.expect("route").split()[1] == b"\x00two".hex(), tag + ": multi second")

    # Two small packets leave together in one multi-packet, a lone one bare.
    drv.say("send 0 " + b"ab".hex() + " " + b"\x00cd".hex())
    d, _ = recv(srv)
    check(c.decode(d) == multi(b"ab", b"\x00\x00cd"), tag + ": multi layout %s" % c.decode(d).hex())
    drv.say("send 0 " + b"solo".hex())
    d, _ = recv(srv)
    check(c.decode(d) == b"solo", tag + ": lone packet bare")

    # Keep-alive after the quiet period: (0,6) under the CRC.
    d, _ = recv(srv, want=6)
    check(c.decode(d) == b"\x00\x06", tag + ": keep-alive")

    # An unreachable answer brings a remap request in clear.
    srv.sendto(b"\x00\x1d", addr)
    d, _ = recv(srv, want=30)
    check(d == remap(code, enc), tag + ": remap request %s" % d.hex())

    # Terminate carries our connect code and the reason.
    drv.say("disconnect 0 13")
    d, _ = recv(srv, want=5)
    check(c.decode(d) == terminate(code, 13), tag + ": terminate %s" % c.decode(d).hex())
    drv.expect("terminated 13")
    drv.close()
    srv.close()


# --- our server against the raw client ---------------------------------------------------------

def server_scenario(crc, m1, m2):
    tag = "server crc=%d m=%d/%d" % (crc, m1, m2)
    drv = Driver("server", "crc=%d" % crc, "m1=%d" % m1, "m2=%d" % m2, "hold=20")
    dest = ("127.0.0.1", drv.port)
    cli = udp()
    code = 0x0BADF00D
    cli.sendto(connect_request(code, 1400), dest)
    d, _ = recv(cli, want=2)
    drv.expect("accepted")
    check(len(d) == 21, tag + ": confirm is 21 bytes")
    _, _, echo, enc, got_crc, got_m1, got_m2, maxraw, version = struct.unpack(">BBIIBBBII", d)
    check(echo == code, tag + ": confirm echoes the code")
    check((got_crc, got_m1, got_m2) == (crc, m1, m2), tag + ": confirm settings")
    check(maxraw == 512 and version == 2, tag + ": confirm size and version")
    # A repeated request is confirmed again with the same encrypt code.
    cli.sendto(connect_request(code, 1400), dest)
    d2, _ = recv(cli, want=2)
    check(d2 == d, tag + ": repeated confirm")
    c = Codec(enc, crc, m1, m2)

    cli.sendto(c.encode(b"from client"), dest)
    check(drv.expect("route").split()[1] == b"from client".hex(), tag + ": routed data")
    # A wrong CRC is rejected, not routed.
    if crc:
        bad = bytearray(c.encode(b"xyz"))
        bad[1] ^= 0xFF
        cli.sendto(bytes(bad), dest)
        drv.expect("crcreject")
    drv.say("send 1 " + b"\x00reply".hex())
    d, _ = recv(cli)
    check(c.decode(d) == b"\x00\x00reply", tag + ": escaped reply %s" % c.decode(d).hex())

    # Anything from an address without a connection is answered with (0,29).
    stranger = udp()
    stranger.sendto(b"who?", dest)
    d, _ = recv(stranger)
    check(d == b"\x00\x1d", tag + ": unreachable answer")
    # ... but not a remap that matches nothing.
    stranger.sendto(remap(code, enc ^ 1), dest)
    stranger.settimeout(0.3)
    try:
        stranger.recvfrom(100)
        check(False, tag + ": unmatched remap answered")
    except socket.timeout:
        pass
    # A matching remap moves the connection to the new port.
    stranger.sendto(remap(code, enc), dest)
    time.sleep(0.05)
    drv.say("send 1 " + b"moved".hex())
    d, _ = recv(stranger)
    check(c.decode(d) == b"moved", tag + ": data after remap")

    # Our terminate ends the server side with reason 3 and our reason recorded.
    stranger.sendto(c.encode(terminate(code, 7)), dest)
    drv.expect("terminated 3 7")
    drv.close()
    cli.close()
    stranger.close()


def unpack(d):
    """The packets in a datagram: a multi-packet's members, or the datagram itself."""
    if len(d) >= 2 and d[0] == 0 and d[1] == 3:
        out, i = [], 2
        while i < len(d):
            n = d[i]
            out.append(d[i + 1:i + 1 + n])
            i += 1 + n
        return out
    return [d]


def reliable(seq, payload, channel=0):
    return struct.pack(">BBH", 0, 9 + channel, seq & 0xFFFF) + payload


def ack(kind, seq, channel=0):
    return struct.pack(">BBH", 0, (17 if kind == "one" else 21) + channel, seq & 0xFFFF)


def varcount(n):
    if n < 254:
        return bytes([n])
    if n < 0xFFFF:
        return b"\xff" + struct.pack(">H", n)
    return b"\xff\xff\xff" + struct.pack(">I", n)


def collect(sock, codec, wanted, timeout=3.0):
    """The wanted protocol packets of the first datagram that holds any, within the time."""
    for d, _ in datagrams(sock, timeout):
        got = [p for p in unpack(codec.decode(d)) if len(p) >= 2 and p[0] == 0 and p[1] in wanted]
        if got:
            return got
    return []


def seen(sock, codec, want, timeout):
    """Whether the packet `want` arrives within the time; every other datagram is read past, so
    acknowledgements left over from earlier sends cannot hide it."""
    return any(want in unpack(codec.decode(d)) for d, _ in datagrams(sock, timeout))


def reliable_scenario(crc, m1, m2):
    tag = "reliable crc=%d m=%d/%d" % (crc, m1, m2)
    srv = udp()
    drv = Driver("client", srv.getsockname()[1], "hold=0")
    req, addr = recv(srv, want=1)
    code = struct.unpack(">BBIII", req)[3]
    enc = 0x0C0FFEE0
    c = Codec(enc, crc, m1, m2)
    srv.sendto(confirm(code, enc, crc, m1, m2), addr)
    drv.expect("connected")
    P = 512 - crc - 4

    # A large packet: a first fragment with the total length, then the rest.
    big = bytes((i * 7 + 1) & 0xFF or 1 for i in range(1000))
    drv.say("send 4 " + big.hex())
    f1 = collect(srv, c, (13,))
    f2 = collect(srv, c, (13,))
    check(len(f1) == 1 and len(f2) == 1, tag + ": two fragments")
    if f1 and f2:
        check(f1[0][:8] == struct.pack(">BBHI", 0, 13, 0, 1000), tag + ": first fragment header")
        check(len(f1[0]) == 8 + P - 4, tag + ": first fragment size %d" % len(f1[0]))
        check(f2[0][:4] == struct.pack(">BBH", 0, 13, 1), tag + ": second fragment header")
        check(f1[0][8:] + f2[0][4:] == big, tag + ": fragment bytes")
    srv.sendto(c.encode(ack("all", 1)), addr)

    # Two small packets in a row travel in one group.
    drv.say("send 4 " + b"first".hex() + " " + b"\x00second".hex())
    g = collect(srv, c, (9,))
    want = reliable(2, b"\x00\x19" + varcount(5) + b"first" + varcount(8) + b"\x00\x00second")
    check(g == [want], tag + ": group %s" % (g[0].hex() if g else "-"))
    srv.sendto(c.encode(ack("one", 2)), addr)

    # Ordered data: one shared counter, sent at once on channel 3.
    drv.say("send 3 " + b"ord".hex())
    o = collect(srv, c, (27,))
    check(o == [b"\x00\x1b\x00\x01ord"], tag + ": ordered %s" % (o[0].hex() if o else "-"))

    # Acknowledgements of what we send: in order, ahead, duplicate.
    srv.sendto(c.encode(reliable(0, b"r0")), addr)
    check(collect(srv, c, (17, 21)) == [ack("all", 0)], tag + ": in-order acknowledge-all")
    srv.sendto(c.encode(reliable(2, b"r2")), addr)
    check(collect(srv, c, (17, 21)) == [ack("one", 2)], tag + ": acknowledge-one ahead")
    srv.sendto(c.encode(reliable(1, b"r1")), addr)
    check(collect(srv, c, (17, 21)) == [ack("all", 2)], tag + ": gap filled")
    srv.sendto(c.encode(reliable(1, b"r1")), addr)
    check(collect(srv, c, (17, 21)) == [ack("all", 2)], tag + ": duplicate")
    # A fragment chain and a group from our side.
    srv.sendto(c.encode(struct.pack(">BBHI", 0, 13, 3, 6) + b"abc"), addr)
    srv.sendto(c.encode(struct.pack(">BBH", 0, 13, 4) + b"def"), addr)
    srv.sendto(c.encode(reliable(5, b"\x00\x19" + varcount(2) + b"g1" + varcount(2) + b"g2")), addr)
    # Ordered: a repeat and one that went backwards are dropped.
    for seq, data in ((1, b"o1"), (1, b"o1"), (3, b"o3"), (2, b"o2")):
        srv.sendto(c.encode(struct.pack(">BBH", 0, 27, seq) + data), addr)
    time.sleep(0.3)
    routes = drv.take_routes()
    check(routes == [b"r0", b"r1", b"r2", b"abcdef", b"g1", b"g2", b"o1", b"o3"],
          tag + ": delivered %r" % routes)

    # Across the 16-bit wrap, in batches small enough for the socket's receive buffer, each with
    # its first packet last (a gap until then) and a few duplicates; resent when unacknowledged.
    seq = 6
    while seq < 0x10000 + 40:
        batch = list(range(seq, min(seq + 40, 0x10000 + 40)))
        order = batch[1:] + batch[:1] + batch[:3]
        last = batch[-1]
        acked = False
        for _ in range(5):
            for s_ in order:
                srv.sendto(c.encode(reliable(s_, struct.pack(">I", s_ | 0x80000000))), addr)
            acked = seen(srv, c, ack("all", last), 0.5)
            if acked:
                break
        check(acked, tag + ": batch ending %d acknowledged" % last)
        seq = last + 1
        if not acked:
            break
    time.sleep(0.2)
    routes = drv.take_routes()
    want = [struct.pack(">I", s | 0x80000000) for s in range(6, seq)]
    check(routes == want, tag + ": %d wrapped packets in order (got %d)" % (len(want), len(routes)))
    drv.close()
    srv.close()


def main():
    for crc, m1, m2 in [(0, 0, 0), (2, 3, 0), (4, 4, 0), (1, 3, 4)]:
        client_scenario(crc, m1, m2)
        server_scenario(crc, m1, m2)
    for crc, m1, m2 in [(0, 0, 0), (2, 3, 4)]:
        reliable_scenario(crc, m1, m2)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("all wire checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
