"""The SQL extensions against the MD5 people already use, turn about.

    /usr/bin/python3 bench/sql_bench.py [BUILD [RUNS]]

(an interpreter whose sqlite3 can load extensions, as Debian's can)

BUILD is a build folder with the extensions (default build/release), RUNS
the turns (default 7). On a table of 1,000,000 rows of random bytea of 1 to
64 bytes, and one of 1,000,000 rows of (bigint, float8, text of 1-32
characters, bool):

- PostgreSQL, in a server this script starts itself (as the extension's
  tests do), with JIT and parallel workers off: count(pmd5(k)) against
  count(md5(k)), and sum(pmd5_int8(k, 7) % 100) against the same sum
  through the idiom ('x' || left(md5(k), 16))::bit(64)::bigint; the
  elapsed time of each query as the server reports it (psql's \\timing).
  Rows: count(pmd5_row(0, i, f, s, b)) against
  count(md5(concat_ws('|', i, f, s, b))), and the table fingerprint
  pmd5_fingerprint(pmd5_row_bytea(0, r)) against the sum of the first 8
  bytes of md5(r::text).
- SQLite, in memory: count(pmd5(k)) against count(md5py(k)), md5py being
  lambda b: hashlib.md5(b).hexdigest() registered on the connection; the
  process's CPU time of each query.
- SQLite rows, in memory, on 1,000,000 rows of (integer, real, text of 1 to
  32 characters, 0 or 1): count(pmd5_row(0, i, f, s, b)) against the same
  through a Python function that builds the row encoding and digests it
  with hashlib.md5; CPU time.

Each pair runs turn about (baseline, pmd5, baseline, pmd5, ...); the table
gives the median of each and the ratio of the medians (above 1: pmd5 is
faster), and the median of the same scan with a function that does no
digest (count(length(k)), count(length(s))), which bounds from below what any digest
function's query takes. The results are checked first: at parameter 0 pmd5
is md5.
"""

import hashlib
import math
import os
import random
import re
import sqlite3
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sql", "postgresql", "tests"))
from server import Server  # noqa: E402

ROWS = 1_000_000
SCAN = "SELECT count(length(k)) FROM t"
ROW_SCAN = "SELECT count(length(s)) FROM r"
# (pmd5, baseline, the scan that bounds both)
PG_QUERIES = [
    ("SELECT count(pmd5(k)) FROM t", "SELECT count(md5(k)) FROM t", SCAN),
    ("SELECT sum(pmd5_int8(k, 7) % 100) FROM t",
     "SELECT sum(('x' || left(md5(k), 16))::bit(64)::bigint % 100) FROM t",
     SCAN),
    ("SELECT count(pmd5_row(0, i, f, s, b)) FROM r",
     "SELECT count(md5(concat_ws('|', i, f, s, b))) FROM r", ROW_SCAN),
    ("SELECT pmd5_fingerprint(pmd5_row_bytea(0, r)) FROM r",
     "SELECT sum(('x' || left(md5(r::text), 16))::bit(64)::bigint) FROM r",
     ROW_SCAN),
]
PG_SCANS = [SCAN, ROW_SCAN]


def cpu_name():
    fields = {}
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    return (f"{fields.get('model name', 'unknown CPU')} (family "
            f"{int(fields.get('cpu family', '0')):#x}, model "
            f"{int(fields.get('model', '0')):#x})")


def pg_config(option):
    return subprocess.run(["pg_config", option], capture_output=True,
                          text=True, check=True).stdout.strip()


def postgresql(build, runs):
    source = os.path.join(HERE, "..", "sql", "postgresql")
    files = [os.path.join(build, "sql", "postgresql", "pmd5.so"),
             os.path.join(source, "pmd5.control")] + [
        os.path.join(source, name) for name in os.listdir(source)
        if name.endswith(".sql")]
    settings = ["jit=off", "max_parallel_workers_per_gather=0",
                "shared_buffers=256MB"]
    with Server(pg_config("--bindir"), pg_config("--pkglibdir"),
                pg_config("--sharedir"), files, settings) as server:
        server.query(f"""
CREATE EXTENSION pmd5;
SELECT setseed(0.21);
CREATE TABLE t AS SELECT substring(sha512(i::text::bytea), 1,
  1 + floor(random() * 64)::int) AS k FROM generate_series(1, {ROWS}) AS i;
-- Rows of (bigint, float8, text of 1-32 characters, mostly distinct, bool).
CREATE TABLE r AS SELECT (random() * 2e18)::bigint - 1000000000000000000 AS i,
  random() * 1000 - 500 AS f,
  left(md5(i::text), 1 + floor(random() * 32)::int) AS s,
  random() < 0.5 AS b FROM generate_series(1, {ROWS}) AS i;
VACUUM ANALYZE t, r;
""")
        check = server.query("SELECT count(*), min(length(k)), max(length(k)), "
                             "bool_and(pmd5(k) = md5(k)), bool_and(pmd5_int8(k, 7)"
                             " = ('x' || left(pmd5(k, 7), 16))::bit(64)::bigint) "
                             "FROM t;").strip()
        assert check == f"{ROWS}|1|64|t|t", check
        # Both in one session, turn about; the first pass warms the cache.
        script = ["\\timing on"]
        for _ in range(runs + 1):
            for pmd5, baseline, _ in PG_QUERIES:
                script += [baseline + ";", pmd5 + ";"]
            script += [scan + ";" for scan in PG_SCANS]
        out = server.query("\n".join(script) + "\n")
        times = [float(t) for t in re.findall(r"^Time: ([0-9.]+) ms", out,
                                              re.MULTILINE)]
        turn = 2 * len(PG_QUERIES) + len(PG_SCANS)
        assert len(times) == turn * (runs + 1), out
        times = times[turn:]
        scans = {query: statistics.median(times[2 * len(PG_QUERIES) + index::turn])
                 for index, query in enumerate(PG_SCANS)}
        rows = []
        for index, (pmd5, baseline, scan) in enumerate(PG_QUERIES):
            base = times[2 * index::turn]
            ours = times[2 * index + 1::turn]
            rows.append((pmd5, baseline, statistics.median(base),
                         statistics.median(ours), scans[scan]))
        version = server.query("SHOW server_version;").strip()
    return version, rows


def sqlite(build, runs):
    generator = random.Random(21)
    keys = [generator.randbytes(generator.randint(1, 64)) for _ in range(ROWS)]
    db = sqlite3.connect(":memory:")
    db.enable_load_extension(True)
    db.load_extension(os.path.join(build, "sql", "sqlite", "pmd5"))
    db.create_function("md5py", 1, lambda b: hashlib.md5(b).hexdigest(),
                       deterministic=True)
    db.execute("CREATE TABLE t (k BLOB)")
    db.executemany("INSERT INTO t VALUES (?)", ((k,) for k in keys))
    db.commit()
    assert db.execute("SELECT count(*) FROM t WHERE pmd5(k) <> md5py(k)"
                      ).fetchone()[0] == 0
    pmd5, baseline = "SELECT count(pmd5(k)) FROM t", "SELECT count(md5py(k)) FROM t"
    base, ours, scan = [], [], []
    for run in range(runs + 1):
        for query, times in ((baseline, base), (pmd5, ours), (SCAN, scan)):
            start = time.process_time()
            assert db.execute(query).fetchone()[0] == ROWS
            if run > 0:
                times.append((time.process_time() - start) * 1000)
    return sqlite3.sqlite_version, [(pmd5, baseline,
                                     statistics.median(base),
                                     statistics.median(ours),
                                     statistics.median(scan))]


def encode_row(values):
    """The row encoding of docs/rows.md, in Python, for the baseline."""
    out = bytearray()
    for value in values:
        if value is None:
            out += b"\0"
        elif isinstance(value, float) and not (
                value.is_integer() and -2.0**63 <= value < 2.0**63):
            out += b"\x02" + struct.pack(
                ">d", math.nan if math.isnan(value) else value)
        elif isinstance(value, (int, float)):
            out += b"\x01" + struct.pack(">q", int(value))
        else:
            data = value.encode() if isinstance(value, str) else value
            out += b"\x03" if isinstance(value, str) else b"\x04"
            size = len(data)
            while size >= 0x80:
                out.append(size & 0x7F | 0x80)
                size >>= 7
            out.append(size)
            out += data
    return bytes(out)


def sqlite_rows_of_values(build, runs):
    """SQLite's pmd5_row over 1M rows of (integer, real, text of 1-32
    characters, 0 or 1) against a Python function that builds the same
    encoding and digests it with hashlib.md5 (parameter 0 is plain MD5);
    CPU time."""
    generator = random.Random(26)
    letters = "abcdefghijklmnopqrstuvwxyzé"
    rows = [(generator.randrange(-2**40, 2**40), generator.uniform(-1e6, 1e6),
             "".join(generator.choices(letters, k=generator.randint(1, 32))),
             generator.randint(0, 1)) for _ in range(ROWS)]
    db = sqlite3.connect(":memory:")
    db.enable_load_extension(True)
    db.load_extension(os.path.join(build, "sql", "sqlite", "pmd5"))
    db.create_function(
        "rowpy", -1,
        lambda parameter, *values: hashlib.md5(encode_row(values)).hexdigest(),
        deterministic=True)
    db.execute("CREATE TABLE r (i INTEGER, f REAL, s TEXT, b INTEGER)")
    db.executemany("INSERT INTO r VALUES (?, ?, ?, ?)", rows)
    db.commit()
    assert db.execute("SELECT count(*) FROM r WHERE pmd5_row(0, i, f, s, b) "
                      "<> rowpy(0, i, f, s, b)").fetchone()[0] == 0
    pmd5 = "SELECT count(pmd5_row(0, i, f, s, b)) FROM r"
    baseline = "SELECT count(rowpy(0, i, f, s, b)) FROM r"
    scan = "SELECT count(length(s)) FROM r"
    base, ours, scans = [], [], []
    for run in range(runs + 1):
        for query, times in ((baseline, base), (pmd5, ours), (scan, scans)):
            start = time.process_time()
            assert db.execute(query).fetchone()[0] == ROWS
            if run > 0:
                times.append((time.process_time() - start) * 1000)
    return [(pmd5, baseline, statistics.median(base), statistics.median(ours),
             statistics.median(scans))]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print(f"{cpu_name()}, {os.cpu_count()} CPUs; {ROWS:,} rows of random bytea "
          f"of 1-64 B; median of {runs} turns")
    pg_version, pg_rows = postgresql(build, runs)
    print(f"PostgreSQL {pg_version}: done", file=sys.stderr)
    sqlite_version, sqlite_rows = sqlite(build, runs)
    sqlite_rows += sqlite_rows_of_values(build, runs)
    print()
    print("| query | baseline | baseline ms | pmd5 ms | ratio | scan ms |")
    print("|---|---|---:|---:|---:|---:|")
    for label, rows in ((f"PostgreSQL {pg_version}", pg_rows),
                        (f"SQLite {sqlite_version} (CPU time)", sqlite_rows)):
        for pmd5, baseline, base, ours, scan in rows:
            print(f"| {label}: `{pmd5}` | `{baseline}` | {base:.0f} | "
                  f"{ours:.0f} | {base / ours:.2f}x | {scan:.0f} |".replace("|| ", "\\|\\| "))


if __name__ == "__main__":
    main()
