#!/usr/bin/env python3
# SPDX-License-Identifier: MIT OR GPL-2.0
"""Writes the seed corpus of the vfio-user fuzz target: a monitor's start-up
sequence and a session of accesses, bad messages, and the same streams cut
into small pieces, in the target's input format (one byte for the piece
size, 0 for all at once, then the stream).

    tests/fuzz/make_vfio_user_corpus.py [DIR]     (default: tests/fuzz/vfio_user_corpus)
"""
import os
import struct
import sys

VERSION, DMA_MAP, DMA_UNMAP, GET_INFO, REGION_INFO, IRQ_INFO = 1, 2, 3, 4, 5, 7
SET_IRQS, REGION_READ, REGION_WRITE, RESET = 8, 9, 10, 13
NO_REPLY, REPLY = 0x10, 0x1
CONFIG = 7


def message(command, payload=b"", ident=1, flags=0, size=None):
    size = 16 + len(payload) if size is None else size
    return struct.pack("<HHIII", ident, command, size, flags, 0) + payload


def access(region, offset, count, data=b""):
    return struct.pack("<QII", offset, region, count) + data


def version():
    caps = b'{"capabilities":{"max_msg_fds":8,"max_data_xfer_size":1048576}}\0'
    return message(VERSION, struct.pack("<HH", 0, 0) + caps)


def start_up():
    s = version()
    for i in range(5):
        s += message(DMA_MAP, struct.pack("<IIQQQ", 32, 3, 0, i << 32, 0x80000000), 2 + i)
    s += message(GET_INFO, struct.pack("<IIII", 16, 0, 0, 0), 7)
    for index in [0, 1, 2, 3, 4, 5, 7]:
        s += message(REGION_INFO, struct.pack("<IIIIQQ", 32, 0, index, 0, 0, 0), 8 + index)
    s += message(IRQ_INFO, struct.pack("<IIII", 16, 0, 3, 0), 16)
    s += message(REGION_READ, access(CONFIG, 0, 256), 17)
    s += message(REGION_WRITE, access(CONFIG, 0x10, 4, struct.pack("<I", 0xFFFFFFFF)), 18)
    s += message(REGION_READ, access(CONFIG, 0x10, 4), 19)
    s += message(REGION_WRITE, access(CONFIG, 0x10, 4, struct.pack("<I", 0xC040)), 20)
    s += message(REGION_READ, access(CONFIG, 0x48, 4), 21)
    s += message(RESET, b"", 22)
    s += message(DMA_UNMAP, struct.pack("<IIQQ", 24, 0, 1 << 32, 0x80000000), 23)
    return s


def accesses():
    s = version()
    for region, offset, width in [(0, 0, 1), (0, 2, 2), (0, 0x3C, 4), (1, 0xFFC, 4), (2, 1, 2), (4, 8, 4)]:
        s += message(REGION_WRITE, access(region, offset, width, b"\xa5" * width))
        s += message(REGION_READ, access(region, offset, width))
    s += message(REGION_WRITE, access(0, 0, 1, b"\x01"), flags=NO_REPLY)
    s += message(REGION_WRITE, access(CONFIG, 0x0E, 7, b"\xff" * 7))
    s += message(REGION_READ, access(CONFIG, 0x47, 7))
    return s


def bad():
    s = version()
    s += message(99)
    s += message(SET_IRQS, struct.pack("<IIIII", 20, 0x21, 0, 0, 1))
    s += message(REGION_READ, access(2, 0, 4))
    s += message(REGION_READ, access(0, 0xFFFFFFFFFFFFFFFE, 4))
    s += message(REGION_READ, access(0, 0, 3))
    s += message(REGION_WRITE, access(0, 0, 4, b"\x00\x00"))
    s += message(GET_INFO, struct.pack("<III", 16, 0, 0))
    s += message(REGION_INFO, struct.pack("<IIIIQQ", 32, 0, 9, 0, 0, 0))
    s += message(REGION_WRITE, b"\xee" * 4100)  # past the largest message
    s += message(GET_INFO, struct.pack("<IIII", 16, 0, 0, 0))
    return s


def ends():
    return version() + message(GET_INFO, b"\0" * 16, flags=REPLY) + message(GET_INFO, b"\0" * 16)


SEEDS = {
    "start-up": bytes([0]) + start_up(),
    "start-up-in-bytes": bytes([1]) + start_up(),
    "accesses": bytes([0]) + accesses(),
    "accesses-in-sevens": bytes([7]) + accesses(),
    "bad-messages": bytes([0]) + bad(),
    "bad-messages-in-thirteens": bytes([13]) + bad(),
    "a-reply-ends-it": bytes([0]) + ends(),
    "a-size-under-the-header": bytes([0]) + version() + message(GET_INFO, size=8),
    "half-a-message": bytes([0]) + version() + message(REGION_READ, access(0, 0, 4))[:20],
    "before-version": bytes([0]) + message(GET_INFO, struct.pack("<IIII", 16, 0, 0, 0)) + version(),
    "version-without-data": bytes([0]) + message(VERSION, struct.pack("<HH", 0, 3)) + message(RESET),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "vfio_user_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
