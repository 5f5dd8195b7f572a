"""digest_column and digest_rows: against hashlib's MD5 (parameter 0) and
pmd5.digest (any parameter, itself checked against the C++ library), their
errors, their outputs, hash families and threads. The numpy cases are
skipped where numpy is not installed."""

import array
import hashlib
import random
import threading

import pytest

import pmd5

try:
    import numpy
except ImportError:
    numpy = None

needs_numpy = pytest.mark.skipif(
    numpy is None, reason="numpy is not installed (Debian: python3-numpy)")

# Sizes where MD5's padding changes shape, and keys longer than a batch's
# share of the lanes.
EDGE_SIZES = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 5000]


def random_keys(count, seed, largest=100):
    generator = random.Random(seed)
    sizes = EDGE_SIZES + [generator.randrange(largest) for _ in range(count)]
    return [generator.randbytes(size) for size in sizes]


def column(keys, typecode="q", start=0):
    """keys in the offsets layout, after start bytes that are no key."""
    data = bytes(range(start)) + b"".join(keys)
    offsets = array.array(typecode, [start])
    for key in keys:
        offsets.append(offsets[-1] + len(key))
    return data, offsets


def expected(keys, parameters):
    return b"".join(pmd5.digest(k, p) for k, p in zip(keys, parameters))


@pytest.mark.parametrize("typecode", ["i", "l", "q"])
def test_column_is_hashlib_md5_at_parameter_zero(typecode):
    # More keys than one batch, and keys that do not start at offset 0.
    keys = random_keys(5000, seed=1)
    data, offsets = column(keys, typecode, start=3)
    digests = b"".join(hashlib.md5(k).digest() for k in keys)
    assert pmd5.digest_column(data, offsets) == digests
    assert pmd5.digest_column(bytearray(data), memoryview(offsets)) == digests
    assert pmd5.digest_column(data, offsets[:1]) == b""


@pytest.mark.parametrize("parameter", [1, 0x1F, 0x80000000, 0xFFFFFFFF])
def test_column_and_rows_agree_with_digest(parameter):
    keys = random_keys(300, seed=parameter % 97)
    data, offsets = column(keys)
    assert pmd5.digest_column(data, offsets, parameter) == expected(
        keys, [parameter] * len(keys))
    rows = random.Random(5).randbytes(24 * 300)
    row_keys = [rows[i:i + 24] for i in range(0, len(rows), 24)]
    assert pmd5.digest_rows(rows, 24, parameter=parameter) == expected(
        row_keys, [parameter] * len(row_keys))


def test_one_parameter_per_key():
    keys = random_keys(3000, seed=2)
    data, offsets = column(keys)
    generator = random.Random(3)
    parameters = [generator.randrange(2**32) for _ in keys]
    digests = expected(keys, parameters)
    for given in [parameters, tuple(parameters), array.array("I", parameters),
                  array.array("q", parameters)]:
        assert pmd5.digest_column(data, offsets, given) == digests
    small = [p & 0x7FFF for p in parameters]
    assert pmd5.digest_column(data, offsets, array.array("h", small)) == (
        expected(keys, small))


@pytest.mark.parametrize("width", [1, 8, 16, 55, 64, 100])
def test_rows_are_every_width_bytes_with_nothing_stripped(width):
    data = random.Random(width).randbytes(width * 50) + b"\0" * width
    keys = [data[i:i + width] for i in range(0, len(data), width)]
    assert pmd5.digest_rows(data, width) == b"".join(
        hashlib.md5(k).digest() for k in keys)
    assert pmd5.digest_rows(b"", width) == b""


@pytest.mark.parametrize("family", [[7], [0, 1, 0xFFFFFFFF], range(16),
                                    array.array("I", range(5, 40, 3))])
def test_family_gives_each_key_every_parameter_in_turn(family):
    keys = random_keys(400, seed=6)
    data, offsets = column(keys)
    # Key i under family[j] at 16 * (i * K + j).
    digests = expected([k for k in keys for _ in family],
                       [p for _ in keys for p in family])
    assert pmd5.digest_column(data, offsets, family=family) == digests
    rows = b"".join(k[:1] + b"x" for k in keys if k)
    row_keys = [rows[i:i + 2] for i in range(0, len(rows), 2)]
    assert pmd5.digest_rows(rows, 2, family=family) == expected(
        [k for k in row_keys for _ in family],
        [p for _ in row_keys for p in family])


def test_out_receives_the_digests_and_is_returned():
    keys = random_keys(100, seed=7)
    data, offsets = column(keys)
    digests = expected(keys, [9] * len(keys))
    out = bytearray(len(digests))
    assert pmd5.digest_column(data, offsets, 9, out=out) is out
    assert out == digests
    view = memoryview(bytearray(len(digests)))
    assert pmd5.digest_column(data, offsets, 9, out=view) is view
    assert view == digests
    family_out = bytearray(3 * len(digests))
    pmd5.digest_column(data, offsets, family=[9, 9, 9], out=family_out)
    assert family_out == b"".join(
        digests[i:i + 16] * 3 for i in range(0, len(digests), 16))


DATA, OFFSETS = column([b"ab", b"", b"cde"])


@pytest.mark.parametrize("call, error, words", [
    (lambda: pmd5.digest_column(DATA, array.array("q", [0, 2, 1, 5])),
     ValueError, "offsets[2] is 1, less than offsets[1]"),
    (lambda: pmd5.digest_column(DATA, array.array("q", [0, 2, 6])),
     ValueError, "offsets[2] is 6, past the end of data (5 bytes)"),
    (lambda: pmd5.digest_column(DATA, array.array("i", [-1, 2])),
     ValueError, "offsets[0] is -1"),
    (lambda: pmd5.digest_column(DATA, array.array("q")),
     ValueError, "at least one"),
    (lambda: pmd5.digest_column(DATA, array.array("Q", [0, 2])),
     TypeError, "format 'Q'"),
    (lambda: pmd5.digest_column(DATA, array.array("h", [0, 2])),
     TypeError, "format 'h'"),
    (lambda: pmd5.digest_column(DATA, array.array("d", [0, 2])),
     TypeError, "format 'd'"),
    (lambda: pmd5.digest_column(DATA, [0, 2, 2, 5]),
     TypeError, "list"),
    (lambda: pmd5.digest_column("ab", OFFSETS),
     TypeError, "encoded"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, out=bytes(48)),
     TypeError, "read-only"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, out=bytearray(47)),
     ValueError, "out holds 47 bytes; 3 digests need 48"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, out=bytearray(64)),
     ValueError, "out holds 64 bytes"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, out=memoryview(
        bytearray(96))[::2]), ValueError, "C-contiguous"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, out=[0] * 48),
     TypeError, "list"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, 2**32),
     ValueError, "range(0, 2**32)"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, -1),
     ValueError, "range(0, 2**32)"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, [1, 2, 2**32]),
     ValueError, "parameter[2]"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, array.array("q", [1, -2, 3])),
     ValueError, "parameter[1]"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, [1, 2]),
     ValueError, "2 parameters for 3 keys"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, [1, 2, "3"]),
     TypeError, "parameter[2]"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, 1.0),
     TypeError, "float"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, family=[]),
     ValueError, "family must hold at least one"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, family=3),
     TypeError, "family must be a buffer or a sequence"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, family=[1, 2**32]),
     ValueError, "family[1]"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, [1, 2, 3], family=[1]),
     TypeError, "parameter must be left out"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, 0, None),
     TypeError, "at most 3 positional"),
    (lambda: pmd5.digest_rows(DATA, 2),
     ValueError, "5 bytes, not a whole number of 2-byte rows"),
    (lambda: pmd5.digest_rows(DATA, 0), ValueError, "width"),
    (lambda: pmd5.digest_rows(DATA, -5), ValueError, "width"),
    (lambda: pmd5.digest_rows(DATA, 1.5), TypeError, "width"),
    (lambda: pmd5.digest_rows(DATA, 5, out=bytearray(15)),
     ValueError, "out holds 15 bytes"),
    (lambda: pmd5.digest_rows(DATA, 5, [1, 2]),
     ValueError, "2 parameters for 1 keys"),
])
def test_bad_arguments_raise_and_say_what_was_wrong(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_a_bad_argument_leaves_out_untouched():
    keys = random_keys(3000, seed=8)
    data, offsets = column(keys)
    offsets[-1] = len(data) + 1  # the last key runs past data
    out = bytearray(b"\xAA" * 16 * len(keys))
    with pytest.raises(ValueError, match=r"offsets\[%d\]" % len(keys)):
        pmd5.digest_column(data, offsets, out=out)
    assert out == b"\xAA" * len(out)
    _, offsets = column(keys)
    with pytest.raises(ValueError, match=r"parameter\[2999\]"):
        pmd5.digest_column(data, offsets, [1] * 2999 + [-1] + [1] * 13,
                           out=out)
    assert out == b"\xAA" * len(out)


def test_out_may_not_share_memory_with_an_input():
    shared = bytearray(b"x" * 64)
    offsets = array.array("q", [0, 16, 32, 48, 64])
    with pytest.raises(ValueError, match="shares memory"):
        pmd5.digest_column(shared, offsets, out=shared)
    with pytest.raises(ValueError, match="shares memory"):
        pmd5.digest_rows(memoryview(shared)[:24], 8, out=memoryview(
            shared)[16:])


def test_data_cannot_be_resized_while_it_is_read():
    # The buffer the call holds keeps a bytearray from being resized by
    # another thread while the digests run without the GIL.
    data = bytearray(random.Random(9).randbytes(1 << 22))
    offsets = array.array("q", range(0, len(data) + 1, 64))
    failures = []

    def resize():
        for _ in range(200):
            try:
                data.extend(b"x")
                del data[-1:]
            except BufferError:
                failures.append(True)

    thread = threading.Thread(target=resize)
    thread.start()
    for _ in range(5):
        digests = pmd5.digest_column(data, offsets)
    thread.join()
    assert digests == expected(
        [bytes(data[i:i + 64]) for i in range(0, len(data), 64)],
        [0] * (len(data) // 64))


def test_two_threads_at_once_each_get_their_own_digests():
    columns = [column(random_keys(50_000, seed=s)) for s in (10, 11)]
    outs = [bytearray(16 * (len(offsets) - 1)) for _, offsets in columns]
    wanted = [pmd5.digest_column(data, offsets, 5) for data, offsets in
              columns]
    seen = [[], []]

    def run(index):
        data, offsets = columns[index]
        for _ in range(10):
            pmd5.digest_column(data, offsets, 5, out=outs[index])
            seen[index].append(outs[index] == wanted[index])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == [[True] * 10, [True] * 10]


@needs_numpy
def test_numpy_arrays_as_data_offsets_parameters_and_out():
    keys = random_keys(3000, seed=12)
    data, offsets = column(keys)
    parameters = numpy.random.default_rng(13).integers(
        0, 2**32, len(keys), dtype=numpy.uint32)
    digests = expected(keys, parameters.tolist())
    array_data = numpy.frombuffer(data, dtype=numpy.uint8)
    for offset_type in (numpy.int32, numpy.int64):
        column_offsets = numpy.array(offsets, dtype=offset_type)
        for given in (parameters, parameters.astype(numpy.int64)):
            assert pmd5.digest_column(array_data, column_offsets,
                                      given) == digests
    n = len(keys)
    for out in (numpy.empty((n, 16), numpy.uint8), numpy.empty(n, "S16"),
                numpy.empty((n, 2), numpy.uint64)):
        assert pmd5.digest_column(data, offsets, parameters, out=out) is out
        assert out.tobytes() == digests
    assert pmd5.digest_column(data, offsets, numpy.uint32(7)) == expected(
        keys, [7] * n)


@needs_numpy
def test_numpy_rows_are_values_and_uuids():
    values = numpy.arange(-1000, 1000, 7, dtype=numpy.int64)
    assert pmd5.digest_rows(values, 8, 3) == expected(
        [v.tobytes() for v in values], [3] * len(values))
    swapped = values.astype(">i8")  # the array's own byte order
    assert pmd5.digest_rows(swapped, 8) == b"".join(
        hashlib.md5(int(v).to_bytes(8, "big", signed=True)).digest()
        for v in values)
    uuids = numpy.random.default_rng(14).integers(
        0, 256, (500, 16), dtype=numpy.uint8)
    out = numpy.empty((500, 2), numpy.uint64)
    pmd5.digest_rows(uuids, 16, out=out)
    assert out.tobytes() == b"".join(
        hashlib.md5(row.tobytes()).digest() for row in uuids)


@needs_numpy
@pytest.mark.parametrize("call, error, words", [
    (lambda: pmd5.digest_column(DATA, numpy.array([0, 2, 5], ">i8")),
     TypeError, "format '>"),
    (lambda: pmd5.digest_column(DATA, numpy.array([0, 9, 2, 9, 5, 9])[::2]),
     ValueError, "offsets must be contiguous"),
    (lambda: pmd5.digest_column(DATA, numpy.array([[0, 2], [2, 5]])),
     ValueError, "one-dimensional"),
    (lambda: pmd5.digest_column(DATA, numpy.array([0.0, 5.0])),
     TypeError, "format 'd'"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, numpy.array([1, 2, 2**33])),
     ValueError, "parameter[2]"),
    (lambda: pmd5.digest_column(DATA, OFFSETS, numpy.ones(3)),
     TypeError, "format 'd'"),
    (lambda: pmd5.digest_column(DATA, OFFSETS,
                                out=numpy.empty((3, 32), numpy.uint8)[:, :16]),
     ValueError, "C-contiguous"),
])
def test_bad_numpy_arguments(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


@needs_numpy
def test_read_only_numpy_out_is_refused():
    out = numpy.zeros((3, 16), numpy.uint8)
    out.setflags(write=False)
    with pytest.raises(TypeError, match="read-only"):
        pmd5.digest_column(DATA, OFFSETS, out=out)
    assert not out.any()


@needs_numpy
@pytest.mark.parametrize("dtype, shape, taken", [
    (numpy.uint8, (3, 16), True), (numpy.int8, (3, 16), True),
    (">u8", (3, 2), True), ("<i2", (3, 8), True), (numpy.uint32, (3, 4), True),
    ("S16", (3,), True), ("S48", (1,), True), ("V16", (3,), False),
    (object, (3, 2), False), (numpy.float64, (3, 2), False),
    (numpy.float32, (3, 4), False), (numpy.bool_, (3, 16), False),
    (numpy.complex128, (3,), False), ("U4", (3,), False),
    ([("a", "<u8"), ("b", "<u8")], (3,), False),
])
def test_out_takes_bytes_integers_and_byte_strings_only(dtype, shape, taken):
    # A digest written over an object array's pointers crashes the
    # interpreter when the array is freed; over floats it is no value.
    for call in (lambda out: pmd5.digest_column(DATA, OFFSETS, 4, out=out),
                 lambda out: pmd5.digest_rows(bytes(48), 16, 4, out=out)):
        out = numpy.zeros(shape, dtype)
        before = out.copy()
        if taken:
            assert call(out) is out
            assert out.tobytes() == call(None)
        else:
            with pytest.raises(TypeError, match="out must hold bytes"):
                call(out)
            assert (out == before).all()
        del out


@pytest.mark.parametrize("typecode, taken", [
    ("B", True), ("b", True), ("H", True), ("q", True), ("Q", True),
    ("d", False), ("f", False), ("u", False),
])
def test_out_of_array_array_by_item_type(typecode, taken):
    out = array.array(typecode)
    out.frombytes(bytes(48))
    if taken:
        pmd5.digest_column(DATA, OFFSETS, out=out)
        assert out.tobytes() == pmd5.digest_column(DATA, OFFSETS)
    else:
        with pytest.raises(TypeError, match="out must hold bytes"):
            pmd5.digest_column(DATA, OFFSETS, out=out)
