"""A plain Python MD5 (RFC 1321) whose chaining words start from the
standard values plus the parameter times the digest's four multipliers: the
tests' reference, written from the RFC, slow and obvious. test_properties
checks it against hashlib at parameter 0."""

import math
import struct

STANDARD = (0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476)
MULTIPLIERS = (0x9E3779B9, 0x7F4A7C15, 0x85EBCA6B, 0xC2B2AE35)
MASK = 0xFFFFFFFF

SHIFTS = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + \
    [6, 10, 15, 21] * 4
SINES = [int(abs(math.sin(i + 1)) * 2**32) & MASK for i in range(64)]


def _rotate(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def _compress(state, block):
    words = struct.unpack("<16I", block)
    a, b, c, d = state
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | (~d & MASK)), (7 * i) % 16
        f = (f + a + SINES[i] + words[g]) & MASK
        a, d, c = d, c, b
        b = (b + _rotate(f, SHIFTS[i])) & MASK
    return [(x + y) & MASK for x, y in zip(state, (a, b, c, d))]


def digest(data, parameter=0):
    """The 16-byte digest of data under parameter (0 to 2**32 - 1)."""
    data = bytes(data)
    state = [(s + m * parameter) & MASK for s, m in zip(STANDARD, MULTIPLIERS)]
    padded = data + b"\x80" + bytes((55 - len(data)) % 64) + struct.pack(
        "<Q", (8 * len(data)) & (2**64 - 1))
    for start in range(0, len(padded), 64):
        state = _compress(state, padded[start:start + 64])
    return struct.pack("<4I", *state)
