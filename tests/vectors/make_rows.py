#!/usr/bin/env python3
"""Writes rows.json, the row, fingerprint and bucket vectors that every
binding's tests read.

The expected values come from an encoder written here from the definition
in docs/rows.md and from libcrypto's MD5 with its chaining words set from
the parameter, not from pmd5 itself. Run it again only when vectors are
added: existing ones must never change.
"""
import ctypes
import ctypes.util
import json
import math
import pathlib
import random
import struct

MULTIPLIERS = (0x9E3779B9, 0x7F4A7C15, 0x85EBCA6B, 0xC2B2AE35)
STANDARD = (0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476)


class MD5Context(ctypes.Structure):
    _fields_ = [("state", ctypes.c_uint32 * 4), ("Nl", ctypes.c_uint32),
                ("Nh", ctypes.c_uint32), ("data", ctypes.c_uint32 * 16),
                ("num", ctypes.c_uint)]


libcrypto = ctypes.CDLL(ctypes.util.find_library("crypto"))


def digest(data: bytes, parameter: int) -> bytes:
    context = MD5Context()
    libcrypto.MD5_Init(ctypes.byref(context))
    for i in range(4):
        context.state[i] = (STANDARD[i] + MULTIPLIERS[i] * parameter) % 2**32
    libcrypto.MD5_Update(ctypes.byref(context), data, ctypes.c_size_t(len(data)))
    out = ctypes.create_string_buffer(16)
    libcrypto.MD5_Final(out, ctypes.byref(context))
    return out.raw


def leb128(n: int) -> bytes:
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def encode_int(n: int) -> bytes:
    assert -2**63 <= n < 2**63
    return b"\x01" + struct.pack(">q", n)


def encode(cell) -> bytes:
    kind = cell[0]
    if kind == "null":
        return b"\x00"
    if kind == "int":
        return encode_int(int(cell[1]))
    if kind == "bool":
        return encode_int(int(cell[1]))
    if kind == "float":
        value = struct.unpack(">d", bytes.fromhex(cell[1]))[0]
        if math.isfinite(value) and value == int(value) and -2**63 <= int(value) < 2**63:
            return encode_int(int(value))
        if math.isnan(value):
            return b"\x02" + bytes.fromhex("7ff8000000000000")
        return b"\x02" + struct.pack(">d", value)
    if kind == "text":
        data = cell[1].encode("utf-8")
        return b"\x03" + leb128(len(data)) + data
    if kind == "bytes":
        data = bytes.fromhex(cell[1])
        return b"\x04" + leb128(len(data)) + data
    raise ValueError(kind)


def null():
    return ["null"]


def integer(n):
    return ["int", str(n)]


def boolean(b):
    return ["bool", b]


def floating(x):
    return ["float", struct.pack(">d", x).hex()]


def text(s):
    return ["text", s]


def blob(b):
    return ["bytes", b.hex()]


def float32(x):
    return floating(struct.unpack(">f", struct.pack(">f", x))[0])


ROWS = [
    ("empty row", 7, []),
    ("empty row, parameter 0", 0, []),
    ("one NULL", 7, [null()]),
    ("all NULL", 7, [null(), null(), null()]),
    ("int64 min", 7, [integer(-2**63)]),
    ("int64 max", 7, [integer(2**63 - 1)]),
    ("zero, one, minus one", 7, [integer(0), integer(1), integer(-1)]),
    ("2^53 + 1 as an integer", 7, [integer(2**53 + 1)]),
    ("booleans are 0 and 1", 7, [boolean(True), boolean(False)]),
    ("3.0 encodes as 3", 7, [floating(3.0)]),
    ("3 as an integer", 7, [integer(3)]),
    ("-0.0 encodes as 0", 7, [floating(-0.0)]),
    ("0.1", 7, [floating(0.1)]),
    ("0.1 as binary32, widened", 7, [float32(0.1)]),
    ("2.5", 7, [floating(2.5)]),
    ("1e300", 7, [floating(1e300)]),
    ("NaN", 7, [floating(math.nan)]),
    ("NaN with other bits is the same NaN", 7,
     [["float", "fff8000000000001"]]),
    ("infinities", 7, [floating(math.inf), floating(-math.inf)]),
    ("-2^63 as a float is an integer", 7, [floating(-2.0**63)]),
    ("2^63 as a float is out of int64", 7, [floating(2.0**63)]),
    ("smallest subnormal", 7, [floating(5e-324)]),
    ("empty text", 7, [text("")]),
    ("empty bytes", 7, [blob(b"")]),
    ("text", 31, [text("hello")]),
    ("non-ASCII text", 7, [text("h\u00e9llo w\u00f6rld \u2713 \U0001d11e")]),
    ("bytes with NUL", 7, [blob(b"\x00\xff\x00")]),
    ("127-byte text: one-byte length", 7, [text("x" * 127)]),
    ("128-byte text: two-byte length", 7, [text("y" * 128)]),
    ("300-byte text: two-byte length", 7, [text("z" * 300)]),
    ("a|b then c", 7, [text("a|b"), text("c")]),
    ("a then b|c", 7, [text("a"), text("b|c")]),
    ("text and bytes of the same bytes differ", 7, [text("ab"), blob(b"ab")]),
    ("every type", 7, [integer(42), floating(2.5), text("x"), boolean(True),
                       blob(b"\x01\x02"), null()]),
    ("every type, parameter 0", 0, [integer(42), floating(2.5), text("x"),
                                    boolean(True), blob(b"\x01\x02"), null()]),
    ("every type, parameter 2^32 - 1", 2**32 - 1,
     [integer(42), floating(2.5), text("x"), boolean(True), blob(b"\x01\x02"),
      null()]),
]


def table():
    generate = random.Random(2026)
    floats = [0.0, -0.0, 3.0, 0.1, -2.5, 1e300, -1e-300, math.inf, -math.inf,
              2.0**63, 123456.75]
    ints = [0, 1, -1, 2**63 - 1, -2**63, 2**53 + 1, 42, -7]
    texts = ["", "a", "a|b", "\u00e9t\u00e9", "\U0001f600", "w" * 300, "NULL",
             "0"]
    rows = []
    for n in range(48):
        def maybe(cell):
            return null() if generate.random() < 0.15 else cell
        i = integer(ints[n] if n < len(ints) else generate.randrange(-10**12, 10**12))
        f = floating(floats[n] if n < len(floats) else round(generate.uniform(-1e6, 1e6), 3))
        s = text(texts[n] if n < len(texts) else
                 "".join(generate.choice("abcxyz\u00e9") for _ in range(generate.randrange(1, 33))))
        b = boolean(generate.random() < 0.5)
        x = blob(bytes(generate.randrange(256) for _ in range(generate.randrange(0, 9))))
        rows.append([maybe(i), maybe(f), maybe(s), maybe(b), maybe(x)])
    rows.append([null()] * 5)
    rows.append(rows[3])  # a duplicated row counts twice
    return rows


def main():
    rows = []
    for name, parameter, values in ROWS:
        encoding = b"".join(encode(v) for v in values)
        rows.append({"name": name, "parameter": parameter, "values": values,
                     "encoding": encoding.hex(),
                     "digest": digest(encoding, parameter).hex()})

    def fingerprint(digests):
        total = sum(int(d, 16) for d in digests) % 2**128
        return f"{total:032x}"

    some = [r["digest"] for r in rows[:6]]
    fingerprint_cases = [
        [],
        some[:1],
        some,
        list(reversed(some)),
        some + some[:1],
        ["ffffffffffffffffffffffffffffffff", "00000000000000000000000000000001"],
        ["ffffffffffffffff0000000000000000", "0000000000000000ffffffffffffffff",
         "00000000000000000000000000000001"],
        ["8000000000000000000000000000000f", "80000000000000000000000000000001"],
    ]
    fingerprints = [{"digests": d, "fingerprint": fingerprint(d)}
                    for d in fingerprint_cases]

    hello = digest(b"hello", 31).hex()
    bucket_digests = [hello, rows[0]["digest"], "ffffffffffffffffffffffffffffffff",
                      "00000000000000000000000000000000"]
    bucket_ns = [1, 2, 7, 100, 2**32 + 15, 2**63 - 1]
    buckets = [{"digest": d, "n": str(n), "bucket": str(int(d[:16], 16) % n)}
               for d in bucket_digests for n in bucket_ns]

    table_rows = table()
    parameter, n = 7, 100
    table_digests = [digest(b"".join(encode(v) for v in row), parameter).hex()
                     for row in table_rows]
    vectors = {
        "rows": rows,
        "fingerprints": fingerprints,
        "buckets": buckets,
        "table": {
            "parameter": parameter,
            "buckets": n,
            "columns": [{"name": "i", "type": "int"}, {"name": "f", "type": "float"},
                        {"name": "s", "type": "text"}, {"name": "b", "type": "bool"},
                        {"name": "x", "type": "bytes"}],
            "rows": table_rows,
            "digests": table_digests,
            "bucket_values": [int(d[:16], 16) % n for d in table_digests],
            "fingerprint": fingerprint(table_digests),
        },
    }
    out = pathlib.Path(__file__).with_name("rows.json")
    out.write_text(json.dumps(vectors, ensure_ascii=False, indent=1) + "\n",
                   encoding="utf-8")


if __name__ == "__main__":
    main()
