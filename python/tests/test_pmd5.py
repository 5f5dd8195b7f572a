"""The Python module against hashlib's MD5 (parameter 0) and against the C++
library through pmd5-batch (any parameter), its hashlib-like interface, its
errors, and its use from threads."""

import array
import ast
import hashlib
import inspect
import mmap
import os
import pathlib
import random
import re
import subprocess
import threading
import time

import pytest

import pmd5

# Sizes where MD5's padding changes shape, and a few whole blocks.
EDGE_SIZES = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000,
              2047, 2048, 2049, 100_000]


def random_texts(count, seed, largest=300, alphabet=range(256)):
    generator = random.Random(seed)
    alphabet = bytes(alphabet)
    sizes = EDGE_SIZES + [generator.randrange(largest) for _ in range(count)]
    return [bytes(generator.choices(alphabet, k=size)) for size in sizes]


def batch_hexdigests(texts, parameter):
    """The C++ library's digests, from pmd5-batch -z (texts without NUL)."""
    tool = os.environ.get("PMD5_BATCH")
    if not tool:
        pytest.skip("PMD5_BATCH names no pmd5-batch to compare with")
    records = b"".join(text + b"\0" for text in texts)
    output = subprocess.run([tool, "-z", "--", "%x" % parameter],
                            input=records, stdout=subprocess.PIPE, check=True)
    return output.stdout.decode().split()


def in_pieces(data, parameter, piece):
    h = pmd5.new(parameter=parameter)
    for start in range(0, len(data), piece):
        h.update(data[start:start + piece])
    return h.hexdigest()


def test_parameter_zero_is_hashlib_md5_every_way():
    texts = random_texts(200, seed=1)
    expected = [hashlib.md5(text).hexdigest() for text in texts]
    assert pmd5.hexdigest_many(texts) == expected
    assert pmd5.digest_many(texts) == [bytes.fromhex(e) for e in expected]
    for text, hex_digest in zip(texts, expected):
        assert pmd5.hexdigest(text) == hex_digest
        assert pmd5.digest(text) == bytes.fromhex(hex_digest)
        assert pmd5.new(text).hexdigest() == hex_digest
        assert in_pieces(text, 0, 7) == hex_digest
        assert in_pieces(text, 0, 64) == hex_digest


@pytest.mark.parametrize("parameter", [1, 0x1F, 0x80000000, 0xFFFFFFFF])
def test_other_parameters_agree_with_the_cpp_library(parameter):
    texts = random_texts(200, seed=parameter % 1000, alphabet=range(1, 256))
    expected = batch_hexdigests(texts, parameter)
    assert pmd5.hexdigest_many(texts, parameter) == expected
    assert pmd5.hexdigest_many(texts, [parameter] * len(texts)) == expected
    for text, hex_digest in zip(texts, expected):
        assert pmd5.hexdigest(text, parameter) == hex_digest
        assert pmd5.digest(text, parameter=parameter).hex() == hex_digest
        assert in_pieces(text, parameter, 13) == hex_digest


def test_one_parameter_per_text():
    texts = random_texts(50, seed=2)
    parameters = [random.Random(3).randrange(2**32) for _ in texts]
    expected = [pmd5.hexdigest(t, p) for t, p in zip(texts, parameters)]
    assert pmd5.hexdigest_many(texts, parameters) == expected
    assert pmd5.hexdigest_many(iter(texts), tuple(parameters)) == expected
    # More texts than one batch of the engine, and as a generator.
    many = [t for t in texts for _ in range(100)]
    many_parameters = [p for p in parameters for _ in range(100)]
    assert pmd5.hexdigest_many((t for t in many), many_parameters) == [
        e for e in expected for _ in range(100)]


def test_known_answer():
    assert pmd5.hexdigest(b"hello", 0x1F) == "c7d95aae045c9c7a402bc30592320e71"
    assert pmd5.hexdigest_many([b"hello", b""], [0x1F, 1]) == [
        "c7d95aae045c9c7a402bc30592320e71",
        "92675b775c70c1cca869322ace09ec68"]


def test_any_bytes_like_object():
    data = bytes(range(256)) * 9
    expected = pmd5.hexdigest(data, 5)
    words = array.array("I")
    words.frombytes(data)
    views = [bytearray(data), memoryview(data), words,
             memoryview(b"xx" + data)[2:]]
    for view in views:
        assert pmd5.hexdigest(view, 5) == expected
        assert pmd5.new(view, parameter=5).hexdigest() == expected
    assert pmd5.hexdigest_many(views, 5) == [expected] * len(views)


def test_hash_object_is_hashlib_like():
    h = pmd5.new(b"hel", parameter=0x1F)
    assert (h.name, h.digest_size, h.block_size, h.parameter) == (
        "pmd5", 16, 64, 0x1F)
    partial = h.digest()
    assert h.digest() == partial  # digest() does not end the stream
    other = h.copy()
    h.update(b"lo")
    assert h.hexdigest() == "c7d95aae045c9c7a402bc30592320e71"
    assert other.digest() == partial  # the copy went on alone
    assert other.parameter == 0x1F
    assert h.update(b"") is None
    assert isinstance(h, pmd5.Hash)
    with pytest.raises(TypeError):
        pmd5.Hash()


@pytest.mark.parametrize("call", [
    lambda: pmd5.digest("text"),
    lambda: pmd5.hexdigest(42),
    lambda: pmd5.new("text"),
    lambda: pmd5.new().update("text"),
    lambda: pmd5.digest_many([b"a", "b"]),
    lambda: pmd5.digest_many(42),
    lambda: pmd5.digest(b"a", 1.0),
    lambda: pmd5.digest(b"a", "1"),
    lambda: pmd5.digest(b"a", None),
    lambda: pmd5.new(b"a", 1),  # parameter is keyword-only
    lambda: pmd5.digest(b"a", parameter=1, data=b"b"),
    lambda: pmd5.digest(b"a", size=1),
    lambda: pmd5.digest(),
    lambda: pmd5.digest_many([b"a"], [1.0]),
    lambda: pmd5.digest_many([b"a"], "1"),
])
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: pmd5.digest(b"a", -1),
    lambda: pmd5.digest(b"a", 2**32),
    lambda: pmd5.hexdigest(b"a", 2**64),
    lambda: pmd5.new(parameter=-(2**70)),
    lambda: pmd5.digest_many([b"a"], 2**32),
    lambda: pmd5.digest_many([b"a", b"b"], [0, -1]),
    lambda: pmd5.digest_many([b"a", b"b"], [0]),  # one parameter per text
    lambda: pmd5.digest_many([b"a"], [0, 1]),
])
def test_parameters_out_of_range_or_count_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_parameter_takes_any_integer_type():
    class Index:
        def __index__(self):
            return 0x1F

    expected = "c7d95aae045c9c7a402bc30592320e71"
    assert pmd5.hexdigest(b"hello", Index()) == expected
    assert pmd5.hexdigest_many([b"hello"], [Index()]) == [expected]
    assert pmd5.hexdigest(b"hello", 2**32 - 1) == pmd5.hexdigest(
        b"hello", 0xFFFFFFFF)


def zero_pages(size):
    """size zero bytes that cost no memory: a private, read-only mapping."""
    flags = mmap.MAP_PRIVATE | getattr(mmap, "MAP_POPULATE", 0)
    return mmap.mmap(-1, size, flags=flags, prot=mmap.PROT_READ)


def test_update_takes_more_than_four_gibibytes_at_once():
    # The expected value is hashlib's MD5 of as many zero bytes.
    zeros = zero_pages((1 << 32) + 3)
    h = pmd5.new()
    h.update(zeros)
    assert h.hexdigest() == "4ca27e0aa2e7592739ca3de160d1c3a6"
    zeros.close()


def test_one_object_shared_by_threads():
    chunk = random.Random(4).randbytes(1 << 20)
    h = pmd5.new(parameter=9)
    seen = []
    # Every digest taken while the others update is that of a whole number
    # of chunks: an update is never seen half done.
    prefix, prefixes = pmd5.new(parameter=9), set()
    for _ in range(33):
        prefixes.add(prefix.digest())
        prefix.update(chunk)

    def update():
        for _ in range(8):
            h.update(chunk)
            seen.append(h.digest())

    threads = [threading.Thread(target=update) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert h.digest() == pmd5.digest(chunk * 32, 9)
    assert set(seen) <= prefixes


def other_thread_runs_during(call):
    """Whether this thread runs Python code while call() runs in another.

    With the GIL held all through call(), this thread could go on only
    after call() returned; without it, it goes on at once."""
    started = threading.Event()
    times = {}

    def run():
        started.set()
        times["start"] = time.perf_counter()
        call()
        times["end"] = time.perf_counter()

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    went_on = time.perf_counter()
    thread.join()
    return went_on - times["start"] < (times["end"] - times["start"]) / 2


def test_long_work_runs_without_the_gil():
    data = zero_pages(1 << 28)
    assert other_thread_runs_during(lambda: pmd5.new().update(data))
    assert other_thread_runs_during(lambda: pmd5.digest(data))
    texts = [memoryview(data)[i << 16:(i + 1) << 16] for i in range(1 << 12)]
    assert other_thread_runs_during(lambda: pmd5.digest_many(texts))
    offsets = array.array("q", range(0, len(data) + 1, 1 << 16))
    assert other_thread_runs_during(lambda: pmd5.digest_column(data, offsets))
    for text in texts:
        text.release()
    data.close()


def test_stub_matches_the_module():
    stub = pathlib.Path(pmd5.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    functions = {node.name: node for node in tree.body
                 if isinstance(node, ast.FunctionDef)}
    assert set(functions) == set(pmd5.__all__) - {"Hash"}
    for name, node in functions.items():
        stub_names = [a.arg for a in node.args.args + node.args.kwonlyargs]
        runtime = inspect.signature(getattr(pmd5, name)).parameters
        assert stub_names == list(runtime), name
        assert getattr(pmd5, name).__doc__
    hash_class = next(node for node in tree.body
                      if isinstance(node, ast.ClassDef))
    members = {node.name for node in hash_class.body
               if isinstance(node, ast.FunctionDef)}
    assert members == {name for name in dir(pmd5.Hash)
                       if not name.startswith("_")}
    assert "hashlib" in pmd5.__doc__


def test_engine_names_the_paths_like_the_tools():
    assert re.fullmatch(r"lanes \w+ \(\d+x\d+\), one stream \w+", pmd5.engine)
    assert pmd5._pmd5.engine is pmd5.engine
