#!/usr/bin/env python3
# SPDX-License-Identifier: MIT OR GPL-2.0
"""Writes the fuzz target's seed corpus: one small input for each kind of
board and each road through the driver, in the target's own input format.

The target reads its input with LLVM's FuzzedDataProvider, which takes
integers from the end of the input and byte strings from the front; Input
keeps the two apart and joins them the way the provider takes them apart.

The controllers' fault tables come from the built target itself
(GLENT_FUZZ_FAULT_TABLES makes it print them), so that a row added to a
model's table is one the seeds can name.

    tests/fuzz/make_corpus.py [DIR]     (default: tests/fuzz/corpus)
    GLENT_FUZZ_TARGET=PATH              the target (default: build-fuzz/tools/glent-fuzz,
                                        which scripts/fuzz.sh builds)
"""
import json
import os
import subprocess
import sys

OPS = ["load", "unload", "open", "close", "dup", "write", "read", "fail_copies", "serial_fault",
       "serial_script", "serial_inject", "serial_line", "serial_timing", "i2c_fault", "i2c_answer",
       "time", "minor"]
OPT = "may be left out"
MS = 1_000_000


def fault_tables():
    """The controllers' fault tables (SerialController::fault_modes() and
    I2cController::fault_modes()) as the target reads them: rows in order,
    row 0 no fault, each argument with its smallest and largest values, and
    OPT for one that may be left out."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    target = os.environ.get("GLENT_FUZZ_TARGET", os.path.join(top, "build-fuzz", "tools", "glent-fuzz"))
    env = dict(os.environ, GLENT_FUZZ_FAULT_TABLES="1")
    try:
        out = subprocess.run([target], env=env, capture_output=True, check=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"make_corpus.py: cannot read the fault tables from {target} ({e}); build it with scripts/fuzz.sh")
    tables = json.loads(out)

    def rows(table):
        return [("none", [])] + [(r["name"], [(a["min"], a["max"], OPT if a["optional"] else None) for a in r["args"]])
                                 for r in table]
    return rows(tables["serial"]), rows(tables["i2c"])


SERIAL_FAULTS, I2C_FAULTS = None, None


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # bytes in the order the provider takes them from the end

    def ranged(self, value, lo, hi):
        """ConsumeIntegralInRange(lo, hi) giving value."""
        span, v = hi - lo, value - lo
        assert 0 <= v <= span
        nbytes = 0
        while nbytes < 8 and (span >> (8 * nbytes)) > 0:
            nbytes += 1
        # The provider shifts each byte in below the ones before it.
        for i in reversed(range(nbytes)):
            self.back.append((v >> (8 * i)) & 0xFF)

    def u8(self, v):
        self.ranged(v, 0, 0xFF)

    def u16(self, v):
        self.ranged(v, 0, 0xFFFF)

    def u32(self, v):
        self.ranged(v, 0, 0xFFFFFFFF)

    def size(self, v):
        self.ranged(v, 0, 2**64 - 1)

    def boolean(self, v):
        self.u8(1 if v else 0)

    def raw(self, b):
        self.front += bytes(b)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


class Seed:
    """The board, then operations, as the target consumes them."""

    def __init__(self, esb=True, uart=True, controller=True, ich=False, minor_taken=False,
                 pelna=1, sm=0, esb_base=None, ich_base=None, esb_reads_fail=False, ich_reads_fail=False):
        self.i = Input()
        parts = ((esb << 0) | ((not uart) << 1) | ((not controller) << 2) | (ich << 3) | (minor_taken << 4) |
                 (esb_reads_fail << 5) | (ich_reads_fail << 6))
        self.i.u8(parts)
        self.i.u8(pelna)
        self.i.u8(sm)
        for base in (esb_base, ich_base):
            if base is None:
                self.i.u8(0)  # the board's usual GPIOBASE
            else:
                self.i.u8(255)
                self.i.u32(base)

    def op(self, name):
        self.i.u8(OPS.index(name))
        return self

    def fd(self, k=0):
        self.i.u8(k)

    def length(self, n):
        if n <= 24:
            self.i.u8(0)
            self.i.ranged(n, 0, 24)
        elif n <= 270:
            self.i.u8(200)
            self.i.ranged(n, 0, 270)
        else:
            self.i.u8(255)
            self.i.size(n)

    def load(self):
        return self.op("load")

    def unload(self):
        return self.op("unload")

    def open(self):
        return self.op("open")

    def close(self, k=0):
        self.op("close")
        self.fd(k)
        return self

    def dup(self, k=0):
        self.op("dup")
        self.fd(k)
        return self

    def write(self, content, k=0, buffer="whole", length=None):
        n = len(content) if length is None else length
        self.op("write")
        self.fd(k)
        self.length(n)
        if buffer == "bad":
            self.i.u8(255)
            return self
        if buffer == "short":
            self.i.u8(230)
            size = n // 2
            self.i.ranged(size, 0, n - 1)
        else:
            self.i.u8(0)
            size = n
        self.i.raw(content[:size])
        return self

    def read(self, n, k=0, buffer="whole"):
        self.op("read")
        self.fd(k)
        self.length(n)
        if buffer == "bad":
            self.i.u8(255)
        elif buffer == "short":
            self.i.u8(230)
            self.i.ranged(n // 2, 0, n - 1)
        else:
            self.i.u8(0)
        return self

    def fail_copies(self, count, after):
        self.op("fail_copies")
        self.i.ranged(count, 0, 3)
        self.i.ranged(after, 0, 300)
        return self

    def fault(self, table, name, args):
        """A row with its arguments; None leaves out one that may be left out."""
        names = [n for n, _ in table]
        row = names.index(name)
        assert len(args) == len(table[row][1]), name
        self.i.u8(row)
        for value, (least, most, optional) in zip(args, table[row][1]):
            if optional:
                self.i.u8(0 if value is None else 255)
            if value is not None:
                self.i.ranged(value, least, most)

    def serial_fault(self, kind, *args):
        self.op("serial_fault")
        self.fault(SERIAL_FAULTS, kind, args)
        return self

    def serial_script(self, command, data=None, raw_frame=None, by_length=True, header=(0x80, 0x01), trailer=0x5A):
        self.op("serial_script")
        self.i.ranged(len(command), 0, 6)
        self.i.raw(command)
        if raw_frame is None:
            self.i.boolean(True)
            self.i.ranged(len(data), 0, 255)
            self.i.raw(data)
            self.i.u8(header[0])
            self.i.u8(header[1])
            self.i.u8(trailer)
        else:
            self.i.boolean(False)
            self.i.ranged(len(raw_frame), 0, 40)
            self.i.raw(raw_frame)
        self.i.boolean(by_length)
        return self

    def serial_inject(self, b):
        self.op("serial_inject")
        self.i.ranged(len(b), 1, 40)
        self.i.raw(b)
        return self

    def serial_line(self, rate_index=0, data_bits=8, parity_index=0, stop_bits=1):
        self.op("serial_line")
        self.i.u8(rate_index)
        self.i.ranged(data_bits, 5, 8)
        self.i.u8(parity_index)
        self.i.ranged(stop_bits, 1, 2)
        return self

    def i2c_fault(self, kind, *args):
        self.op("i2c_fault")
        self.fault(I2C_FAULTS, kind, args)
        return self

    def i2c_answer(self, a):
        self.op("i2c_answer")
        for b in a:
            self.i.u8(b)
        return self

    def time(self, ns):
        self.op("time")
        self.i.ranged(ns, 0, 40 * MS)
        return self

    def minor(self, taken):
        self.op("minor")
        self.i.boolean(taken)
        return self


def seeds():
    s = {}
    s["uart-exchange"] = (Seed().load().open().write([0x01, 0xA5]).read(300).read(5).read(100)
                          .close().open().read(300).close().unload())
    s["uart-scripted-frames"] = (Seed().serial_script([0x10], data=list(range(12)))
                                 .serial_script([0x11], data=list(range(255)))
                                 .serial_script([0x12], raw_frame=[0x80, 0x01, 0x09, 0x00])
                                 .load().open().write([0x10]).read(16).read(15)
                                 .write([0x11]).read(259).write([0x12]).read(40).write([]).read(300))
    s["uart-faults"] = (Seed().load().open()
                        .serial_fault("byte-late", 5, 8).write([0x20, 0x21]).read(300)
                        .serial_fault("byte-missing", 9).write([0x22]).read(300)
                        .serial_fault("extra-byte", 0x77).write([0x23]).write([0x24]).read(300)
                        .serial_fault("ignore-flow-control").write(list(range(20))).read(300))
    s["uart-silent"] = Seed().load().open().serial_fault("silent").write([0x30]).read(259).read(300)
    s["uart-babble"] = (Seed().load().open().serial_fault("babble").write([0x31]).time(30 * MS)
                        .write([0x32]).read(300).close().open().read(300))
    s["uart-late-first-byte"] = (Seed().load().open().serial_fault("first-byte-late", 20)
                                 .write([0x33]).read(300))
    s["uart-wrong-line"] = Seed().serial_line(rate_index=3).load().open().write([0x34]).read(300)
    s["uart-stale-input"] = (Seed().load().open().write([0x35]).serial_inject([1, 2, 3, 4, 5])
                             .time(10 * MS).write([0x36]).read(300))
    s["uart-no-gpio"] = Seed(esb=False).load().open().write([0x37]).read(300)
    s["uart-absent"] = Seed(uart=False, controller=False).load().open().write([0x38]).read(300).write([]).read(300)
    s["uart-line-errors"] = (Seed().load().open().serial_fault("parity-error", 2).write([0x3A]).read(300)
                             .serial_fault("framing-error", 9).serial_script([0x3B], data=list(range(12)))
                             .write([0x3B]).read(300))
    s["uart-unpaced-line-error"] = (Seed().load().open().serial_fault("unpaced-parity-error", 8)
                                    .serial_script([0x3C], data=list(range(12))).write([0x3C]).read(300)
                                    .serial_fault("unpaced-parity-error", 16)
                                    .serial_script([0x3D], data=list(range(30))).write([0x3D]).read(300))
    s["uart-empty-command-collects"] = (Seed().load().open().serial_inject([0x80, 0x01, 0x02, 0x11, 0x22, 0x5A])
                                        .time(15 * MS).write([]).read(300))
    s["uart-long-commands"] = (Seed().load().open().write(list(range(256)) + [1, 2, 3, 4]).read(300)
                               .write((list(range(255)) * 2)[:261]).write([], length=1 << 40, buffer="bad").read(300))
    s["uart-copies"] = (Seed().load().open().write([0x39]).fail_copies(1, 3).write([0x40] * 8)
                        .fail_copies(1, 2).read(300).read(300, buffer="bad").write([0x41] * 8, buffer="bad")
                        .write([0x42] * 8, buffer="short").read(300, buffer="short").read(300))
    s["uart-shared-file"] = (Seed().load().open().dup(0).open().write([0x43], k=1).read(300, k=0)
                             .close(0).open().close(0).open().unload().close(0).unload())
    s["i2c-exchange"] = (Seed(esb=False, ich=True, pelna=0, sm=1).i2c_answer([0xDE, 0xAD, 0x00, 0xFF])
                         .load().open().write([1, 2, 3, 4]).read(4).read(100).read(3).write([])
                         .close().unload())
    s["i2c-faults"] = (Seed(esb=False, ich=True, pelna=0, sm=1).load().open()
                       .i2c_fault("nack-at-byte", 2).write([5, 6, 7, 8]).i2c_fault("absent").write([9]).read(4)
                       .i2c_fault("held-in-reset").read(4).i2c_fault("none").write([b & 0xFF for b in range(260)]).read(4))
    s["i2c-sda-held-low"] = (Seed(esb=False, ich=True, pelna=0, sm=1).load().open().i2c_fault("sda-held-low", None)
                             .write([1, 2]).read(4).i2c_fault("none").write([3])
                             .i2c_fault("sda-held-low", 1).write([4]).i2c_fault("sda-held-low", 9).read(4)
                             .i2c_fault("sda-held-low", 0).write([5]))
    # A device stuck in a byte it sends, the rest 0101 (0b1101: the digits
    # after the 0, behind a 1); then one that takes SDA again after every STOP.
    s["i2c-stuck-in-read-byte"] = (Seed(esb=False, ich=True, pelna=0, sm=1).load().open()
                                   .i2c_fault("stuck-in-read-byte", 0b1101).write([1, 2]).read(4)
                                   .i2c_fault("stuck-again", 0b1101).write([3]).read(4)
                                   .i2c_fault("none").write([4]))
    # A device that forgets a transaction when SCL stays low too long: the
    # module keeps no low phase of SCL anywhere near its timeout.
    s["i2c-scl-low-timeout"] = (Seed(esb=False, ich=True, pelna=0, sm=1).load().open()
                                .i2c_fault("scl-low-timeout", None).write([5, 6]).read(4)
                                .i2c_fault("scl-low-timeout", 1).write([7]).read(4))
    s["gpio-bases-past-the-top"] = (Seed(esb=True, ich=True, pelna=1, sm=1, esb_base=0xFFFF, ich_base=0xFFC1)
                                    .load().open().write([0x54]).read(4))
    s["gpio-base-reads-fail"] = (Seed(esb=True, ich=True, pelna=1, sm=1, esb_reads_fail=True, ich_reads_fail=True)
                                 .load().open().write([0x55]).read(300).read(4))
    s["i2c-no-bridge"] = Seed(esb=False, ich=False, pelna=0, sm=1).load().open().write([1]).read(4)
    s["i2c-copies"] = (Seed(esb=False, ich=True, pelna=0, sm=1).load().open().fail_copies(1, 1).read(4)
                       .read(4, buffer="bad").write([1, 2], buffer="bad").write([3, 4, 5, 6], buffer="short"))
    s["both-boards"] = (Seed(esb=True, ich=True, pelna=1, sm=1).load().open().write([0x50]).read(4)
                        .read(300).close().unload())
    s["both-flags-one-bridge"] = Seed(esb=True, ich=False, pelna=1, sm=1).load().open().write([0x51]).read(4)
    s["neither-board"] = Seed(pelna=0, sm=0).load().open().write([1, 2]).read(10).close().unload()
    s["minor-taken"] = (Seed(minor_taken=True).load().minor(False).load().open().load().minor(True)
                        .close().unload().load())
    s["odd-gpio-bases"] = (Seed(esb=True, ich=True, pelna=1, sm=1, esb_base=0x2F9, ich_base=0x2C1)
                           .load().open().write([0x52]).read(300).read(4))
    s["flags-any-int"] = Seed(pelna=0x80, sm=0xFF).load().open().write([0x53]).read(300)
    return s


def main():
    global SERIAL_FAULTS, I2C_FAULTS
    SERIAL_FAULTS, I2C_FAULTS = fault_tables()
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, seed in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed.i.data())


if __name__ == "__main__":
    main()
