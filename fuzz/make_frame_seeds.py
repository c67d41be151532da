#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers under fuzz/corpus/<target>/.

Each seed is a small input in its fuzzer's own format (see the comment at
the top of each fuzz_*.cc): frames of the common commands, split as a
serial line delivers them, and a short fiscal day as a script. Run it from
anywhere after changing an input format; the files it writes are the
repository's. Inputs that a run found (regressions) live in the same
folders under names of their own and are left alone.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

START = 0x04
ENQ = 0x05
SERVICE = 20
SERVICE_PASSWORD = 30  # the build's default factory password


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(body: bytes) -> bytes:
    head = struct.pack("<H", len(body))
    return bytes([START]) + head + body + struct.pack("<H", crc16(head + body))


def request(command: int, ident: int, params: bytes = b"") -> bytes:
    return frame(bytes([command]) + struct.pack("<I", ident) + params)


def reply(code: int, ident: int, data: bytes = b"") -> bytes:
    return frame(bytes([code]) + struct.pack("<I", ident) + data)


def login(cashier: int = SERVICE, password: int = SERVICE_PASSWORD) -> bytes:
    return bytes([cashier]) + struct.pack("<I", password)


def tlv(tag: int, value: bytes) -> bytes:
    return struct.pack("<HH", tag, len(value)) + value


class Provider:
    """An input as FuzzedDataProvider reads it: bytes from the front, and
    integers from the back (the last byte first)."""

    def __init__(self):
        self.front = b""
        self.back = []

    def data(self, b: bytes):
        self.front += b

    def u8(self, v: int):
        self.back.append(v & 0xFF)

    def in_range(self, value: int, low: int, high: int):
        # The bytes ConsumeIntegralInRange takes for (value - low) over the
        # range, most significant first.
        span = high - low
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        v = value - low
        for i in reversed(range(n)):
            self.back.append((v >> (8 * i)) & 0xFF)

    def bytes(self) -> bytes:
        return self.front + bytes(reversed(self.back))


def write(target: str, name: str, data: bytes):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- fuzz_frame_reader: reply streams ---------------------------------------


def frame_reader_seeds():
    def stream(name, data):
        p = Provider()
        p.data(data)
        # Bytes from the back: the framed flag (false), then the seed.
        p.u8(0)
        for b in (1, 2, 3, 4):
            p.u8(b)
        write("fuzz_frame_reader", name, p.bytes())

    stream("version_reply", reply(0, 1, b"\x00\x00\x08"))
    stream("replies_with_noise", b"AB" + reply(0, 2) + b"\x05" + reply(9, 0) + frame(b"\x0b"))
    stream("bad_crc", reply(0, 3)[:-1] + b"\x00" + reply(0, 4))
    stream("long_reply", reply(0, 5, bytes(range(256)) * 16))

    p = Provider()
    p.u8(1)  # framed
    for b in (5, 6, 7, 8):
        p.u8(b)
    for body in (b"\x00\x01\x00\x00\x00\x00\x00\x08", b"\x0b", b"\x1d" + bytes(100)):
        p.in_range(len(body), 1, 4097)
        p.data(body)
    write("fuzz_frame_reader", "framed_replies", p.bytes())


# ---- fuzz_link_reader: request frames in pieces ------------------------------


def link_reader_seeds():
    def pieces(name, parts):
        """parts: (bytes, silence before) each, sent as raw pieces."""
        p = Provider()
        for data, silence in parts:
            while data:
                n = min(len(data), 32)
                p.u8((n - 1) | (0x40 if silence else 0))
                p.data(data[:n])
                data = data[n:]
                silence = False
        write("fuzz_link_reader", name, p.bytes())

    version = request(0x33, 1)
    pieces("version", [(version, False)])
    pieces("version_split", [(version[:3], False), (version[3:], False)])
    pieces("silence_inside_a_frame", [(version[:4], False), (version[4:], True)])
    pieces("noise_enq_frame", [(b"AB\x05", False), (request(0x30, 2), True), (b"\x05", False)])
    pieces("zero_length", [(frame(b""), False), (version, False)])
    pieces("length_past_limit", [(b"\x04\x01\x04", False), (version, False)])
    bad = bytearray(request(0x31, 3))
    bad[-2] ^= 0x10
    pieces("bad_crc", [(bytes(bad), False), (b"\x05", False)])
    pieces("short_bodies", [(frame(b"\x33"), False), (frame(b"\x33\xaa"), False)])
    pieces("sale_frames", [(request(21, 7, login() + b"\x00"), False),
                           (request(22, 8, bytes(16)), False)])

    # Frames built by the fuzzer (bit 7): a version request split after its
    # length, and the largest body the link takes.
    p = Provider()
    body = b"\x33\x01\x00\x00\x00"
    p.u8(0x80 | (len(body) - 1))
    p.data(body)
    p.u8(3)
    p.u8(0x80 | 0x20 | (1024 // 64 - 1))
    p.data(b"\x07" + bytes(1023))
    p.u8(200)
    write("fuzz_link_reader", "built_frames", p.bytes())


# ---- fuzz_documents: receipts -------------------------------------------------


def documents_seeds():
    def u16(v):
        return struct.pack("<H", v)

    sale = bytes([0x00]) + bytes([2]) + u16(0) + bytes([8, 0])
    write("fuzz_documents", "sale_paid_in_cash", sale)
    write("fuzz_documents", "sale_two_items_cashless",
          bytes([0x20, 2]) + u16(0) + bytes([2]) + u16(0) + bytes([8, 1]))
    text = "Спасибо!".encode("cp866")
    write("fuzz_documents", "text_line_and_change",
          bytes([0x00, 4]) + u16(len(text)) + text + bytes([2]) + u16(0) + bytes([8, 2]))
    write("fuzz_documents", "sale_return", bytes([0x32, 2]) + u16(0) + bytes([8, 0]))
    write("fuzz_documents", "missing_payment_then_cancel",
          bytes([0x00, 2]) + u16(0) + bytes([6, 4]) + b"\x00" * 4 + bytes([9, 1]))


# ---- fuzz_dispatch: a fiscal day ------------------------------------------------

DISPATCH_COMMANDS = [1, 2, 3, 4, 6, 7, 8, 9, 17, 18, 19, 20, 21, 22, 25, 32, 54, 55, 56, 57, 58,
                     63, 64, 65, 162, 163, 164, 165, 176, 177, 178, 192, 193, 194, 195, 196, 197,
                     0x10, 0x30, 0x31, 0x32, 0x33, 0x44]
LOGIN_SERVICE, LOGIN_SALES, LOGIN_RETURNS, LOGIN_NONE = 0, 1, 2, 3


def command(code: int, who: int, params: bytes = b"") -> bytes:
    return bytes([0, DISPATCH_COMMANDS.index(code), who, len(params)]) + params


def sale(who=LOGIN_SALES, kind=0, items=1, how=0) -> bytes:
    return bytes([3, who, kind, items]) + bytes([0]) * items + bytes([how])


def dispatch_seeds():
    write("fuzz_dispatch", "version", command(0x33, LOGIN_NONE))
    write("fuzz_dispatch", "status_and_model", command(0x30, LOGIN_NONE) + command(0x31, LOGIN_NONE))
    write("fuzz_dispatch", "sale", sale())
    write("fuzz_dispatch", "enq_after_sale", sale() + bytes([11]))
    day = b"".join([
        sale(how=0),
        sale(items=3, how=1),
        sale(how=2),
        sale(who=LOGIN_RETURNS, kind=2, how=0),
        bytes([7, 0]) + struct.pack("<I", 50000),  # cash in
        bytes([7, 1]) + struct.pack("<I", 20000),  # cash out
        bytes([8, 0, 1, 0]),  # X report
        bytes([8, 2]),  # control tape
        bytes([6, 0]),  # cycle close
        bytes([6, 1]),  # cycle open
        sale(),
    ])
    write("fuzz_dispatch", "fiscal_day", day)
    write("fuzz_dispatch", "paper_out_sale", bytes([9, 2]) + sale() + bytes([9, 0]) + sale())
    write("fuzz_dispatch", "day_past_24_hours",
          bytes([10, 150] * 2) + sale() + bytes([6, 0, 6, 1]) + sale())
    item = tlv(11030, b"Bread") + tlv(11079, b"\x64") + tlv(11023, b"\x00\x01") + tlv(11199, b"\x01")
    write("fuzz_dispatch", "receipt_by_hand",
          command(21, LOGIN_SALES, b"\x00") + command(7, LOGIN_NONE, tlv(11059, item)) +
          command(176, LOGIN_NONE) + bytes([5, 1, 0]))
    write("fuzz_dispatch", "raw_noise_and_frames",
          bytes([2, 12]) + b"AB\x05\x04\x01\x04" + request(0x33, 9)[:6] + bytes([11]))
    write("fuzz_dispatch", "settings_and_tables",
          command(64, LOGIN_SERVICE, b"\x01") + command(193, LOGIN_SERVICE, b"\x01") +
          command(1, LOGIN_SERVICE, b"\x01\x01") + command(3, LOGIN_NONE))


def main():
    frame_reader_seeds()
    link_reader_seeds()
    documents_seeds()
    dispatch_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
