"""The SQLite extension through Python's sqlite3 and through the sqlite3
shell's .load: its functions against pmd5-batch and hashlib, how it takes
each type of value, its errors, NULLs, and its use in an index and a
generated column.

Run by ctest, which sets PMD5_SQLITE_EXTENSION (the built pmd5.so) and
PMD5_BATCH.
"""

import hashlib
import os
import random
import sqlite3
import subprocess
import tempfile

EXTENSION = os.environ["PMD5_SQLITE_EXTENSION"]
BATCH = os.environ["PMD5_BATCH"]
# .load and load_extension() add the suffix themselves.
LOAD_NAME = EXTENSION[: -len(".so")]


def oracle(data, parameter):
    """pmd5-batch's digest of one record, which holds no NUL."""
    assert b"\0" not in data
    result = subprocess.run([BATCH, "-z", format(parameter, "x")],
                            input=data + b"\0", capture_output=True, check=True)
    return result.stdout.decode().strip()


def int8(hex_digest):
    return int.from_bytes(bytes.fromhex(hex_digest[:8 * 2]), "big", signed=True)


def sql_remainder(a, b):
    """SQL's %, which truncates toward zero."""
    return abs(a) % b * (1 if a >= 0 else -1)


def connect(path=":memory:"):
    connection = sqlite3.connect(path)
    connection.enable_load_extension(True)
    connection.load_extension(LOAD_NAME)
    connection.enable_load_extension(False)
    return connection


def check_digests(db):
    generator = random.Random(21)
    parameters = [0, 1, 7, 0x1F, 0x7FFFFFFF, 0x80000000, 4294967295]
    sizes = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100_000]
    for index, size in enumerate(sizes):
        data = bytes(generator.randrange(1, 256) for _ in range(size))
        parameter = parameters[index % len(parameters)]
        want = oracle(data, parameter)
        got = db.execute("SELECT pmd5(?, ?), pmd5_blob(?, ?), pmd5_int8(?, ?)",
                         (data, parameter) * 3).fetchone()
        assert got == (want, bytes.fromhex(want), int8(want)), (size, got, want)
        plain = db.execute("SELECT pmd5(?), pmd5(?, 0)", (data, data)).fetchone()
        assert plain == (hashlib.md5(data).hexdigest(),) * 2, size
    # NUL bytes, at parameter 0 against hashlib
    data = b"\0a\0" * 100
    assert db.execute("SELECT pmd5(?)", (data,)).fetchone()[0] == \
        hashlib.md5(data).hexdigest()


def check_values(db):
    """Text gives its UTF-8 bytes (whatever the database's encoding), a blob
    its bytes, an integer or a real its text form; NULL gives NULL."""
    md5 = lambda data: hashlib.md5(data).hexdigest()  # noqa: E731
    checks = [
        ("SELECT pmd5('hello', 31)", "c7d95aae045c9c7a402bc30592320e71"),
        ("SELECT pmd5(x'68656c6c6f', 31)", "c7d95aae045c9c7a402bc30592320e71"),
        ("SELECT pmd5(CAST('hello' AS BLOB), 0x1f)",
         "c7d95aae045c9c7a402bc30592320e71"),
        ("SELECT pmd5('grüße ☃')", md5("grüße ☃".encode())),
        ("SELECT pmd5('')", md5(b"")),
        ("SELECT pmd5(x'')", md5(b"")),
        ("SELECT pmd5(42)", md5(b"42")),
        ("SELECT pmd5(-7, 3)", oracle(b"-7", 3)),
        ("SELECT pmd5(1.5)", md5(b"1.5")),
        ("SELECT pmd5(1e100)", md5(b"1.0e+100")),
        ("SELECT pmd5(42) = pmd5('42') AND pmd5(1.5) = pmd5(CAST(1.5 AS TEXT))", 1),
        ("SELECT hex(pmd5_blob('abc'))", md5(b"abc").upper()),
        ("SELECT pmd5_int8('abc', 5)", int8(oracle(b"abc", 5))),
        ("SELECT pmd5(NULL) IS NULL AND pmd5_blob(NULL, 1) IS NULL AND "
         "pmd5_int8(NULL) IS NULL AND pmd5('a', NULL) IS NULL", 1),
        ("SELECT pmd5('a', 4294967295)", oracle(b"a", 4294967295)),
    ]
    for query, want in checks:
        got = db.execute(query).fetchone()[0]
        assert got == want, (query, got, want)
    # The same integer as PostgreSQL's pmd5_int8: the first 8 bytes,
    # big-endian, signed; both signs occur.
    signs = set()
    for i in range(200):
        got, hex_digest = db.execute("SELECT pmd5_int8(?, ?), pmd5(?, ?)",
                                     (str(i), i) * 2).fetchone()
        assert got == int8(hex_digest), i
        signs.add(got < 0)
    assert signs == {True, False}
    # A text stored in UTF-16 is read as UTF-8, as SQLite's own functions
    # read it.
    utf16 = sqlite3.connect(":memory:")
    utf16.execute("PRAGMA encoding = 'UTF-16le'")
    utf16.enable_load_extension(True)
    utf16.load_extension(LOAD_NAME)
    utf16.execute("CREATE TABLE t (s TEXT)")
    utf16.execute("INSERT INTO t VALUES ('grüße ☃')")
    assert utf16.execute("SELECT pmd5(s) FROM t").fetchone()[0] == \
        md5("grüße ☃".encode())


def check_errors(db):
    for parameter in ("-1", "4294967296", "-9223372036854775808",
                      "9223372036854775807", "1.0", "'7'", "x'07'"):
        for function in ("pmd5", "pmd5_blob", "pmd5_int8"):
            try:
                db.execute(f"SELECT {function}('a', {parameter})").fetchone()
            except sqlite3.OperationalError as error:
                assert "0..4294967295" in str(error), (parameter, error)
            else:
                raise AssertionError(f"{function}('a', {parameter}) passed")
    for call in ("pmd5()", "pmd5('a', 1, 2)"):
        try:
            db.execute(f"SELECT {call}")
        except sqlite3.OperationalError as error:
            assert "wrong number of arguments" in str(error), error
        else:
            raise AssertionError(f"{call} passed")


def check_uses(path):
    """Deterministic and innocuous: an index on an expression, which the
    planner uses, and a generated column; both in a database file that a
    second connection reads."""
    db = connect(path)
    db.executescript("""
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT,
  bucket INTEGER GENERATED ALWAYS AS (pmd5_int8(name, 7) % 100) STORED,
  key TEXT GENERATED ALWAYS AS (pmd5(name, 7)) VIRTUAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO users (id, name) SELECT i, 'user' || i FROM n;
CREATE INDEX users_key ON users (pmd5(name, 7));
""")
    db.commit()
    plan = db.execute("EXPLAIN QUERY PLAN SELECT id FROM users "
                      "WHERE pmd5(name, 7) = pmd5('user42', 7)").fetchall()
    assert any("USING INDEX users_key" in row[-1] for row in plan), plan
    assert db.execute("SELECT id FROM users WHERE pmd5(name, 7) = "
                      "pmd5('user42', 7)").fetchall() == [(42,)]
    for name, bucket, key in db.execute("SELECT name, bucket, key FROM users "
                                        "WHERE id IN (1, 42, 4999)"):
        want = oracle(name.encode(), 7)
        assert key == want and bucket == sql_remainder(int8(want), 100), (name, bucket, key)
    db.close()
    # Innocuous: usable from the schema even where it is not trusted.
    writer = connect(path)
    writer.execute("PRAGMA trusted_schema = OFF")
    writer.execute("INSERT INTO users (id, name) VALUES (5001, 'user5001')")
    assert writer.execute("SELECT key FROM users WHERE id = 5001").fetchone() \
        == (oracle(b"user5001", 7),)
    writer.execute("DELETE FROM users WHERE id = 5001")
    writer.commit()
    assert writer.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    writer.close()


def check_shell(path):
    """The sqlite3 shell's .load finds the entry point, with and without the
    suffix, and works on the database written through Python."""
    for name in (LOAD_NAME, EXTENSION):
        result = subprocess.run(
            ["sqlite3", "-batch", "-bail", path, f".load {name}",
             "SELECT pmd5('hello', 31), pmd5_int8('abc') = "
             f"{int8(hashlib.md5(b'abc').hexdigest())}, "
             "(SELECT count(*) FROM users WHERE pmd5(name, 7) = key);"],
            capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == \
            "c7d95aae045c9c7a402bc30592320e71|1|5000", result.stdout
    result = subprocess.run(
        ["sqlite3", "-batch", "-bail", ":memory:", f".load {LOAD_NAME}",
         "SELECT pmd5('a', -1);"], capture_output=True, text=True)
    assert result.returncode != 0 and "0..4294967295" in result.stderr, result
    # Without the extension, the virtual column cannot be read.
    result = subprocess.run(["sqlite3", "-batch", path,
                             "SELECT key FROM users LIMIT 1;"],
                            capture_output=True, text=True)
    assert result.returncode != 0 and "pmd5" in result.stderr, result


def main():
    db = connect()
    check_digests(db)
    check_values(db)
    check_errors(db)
    with tempfile.TemporaryDirectory(prefix="pmd5-sqlite-") as folder:
        path = os.path.join(folder, "users.db")
        check_uses(path)
        check_shell(path)
    print("SQLite extension: all good")


if __name__ == "__main__":
    main()
