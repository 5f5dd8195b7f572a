"""pmd5_row, pmd5_row_bytea, pmd5_fingerprint and pmd5_bucket against the
shared vectors (tests/vectors/rows.json): its rows, fingerprints, buckets
and its table, built in PostgreSQL from the typed cells and read serially
and under a forced parallel plan; each SQL type against a reference
encoder and hashlib at parameter 0; a database in LATIN1; the errors; and
the update from 1.2, which must give the same objects as a fresh CREATE.

Run by ctest with the environment of server_test.py and PMD5_VECTORS.
"""

import hashlib
import json
import math
import os
import signal
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server import extension_server  # noqa: E402

VECTORS = os.environ.get("PMD5_VECTORS", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "../../../tests/vectors/rows.json"))
ZERO = "0" * 32


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def cell_value(cell):
    """A typed cell of the vectors as a Python value."""
    kind = cell[0]
    if kind == "null":
        return None
    if kind == "int":
        return int(cell[1])
    if kind == "bool":
        return bool(cell[1])
    if kind == "float":
        return struct.unpack(">d", bytes.fromhex(cell[1]))[0]
    if kind == "text":
        return cell[1]
    if kind == "bytes":
        return bytes.fromhex(cell[1])
    raise ValueError(f"cell {cell}")


def literal(value, column_type=None):
    """An SQL literal of a Python value, of the type the row encoding reads
    it as."""
    if value is None:
        return f"NULL::{column_type}" if column_type else "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return f"'{value}'::bigint"
    if isinstance(value, float):
        if math.isnan(value):
            return "'NaN'::float8"
        if math.isinf(value):
            return "'Infinity'::float8" if value > 0 else "'-Infinity'::float8"
        return f"'{value!r}'::float8"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'::text"
    return f"'\\x{value.hex()}'::bytea"


def leb128(size):
    out = bytearray()
    while True:
        byte = size & 0x7F
        size >>= 7
        out.append(byte | (0x80 if size else 0))
        if not size:
            return bytes(out)


def encode(values):
    """The row encoding of docs/rows.md, written again from its table."""
    out = bytearray()
    for value in values:
        if value is None:
            out += b"\0"
        elif isinstance(value, (bool, int)):
            out += b"\1" + int(value).to_bytes(8, "big", signed=True)
        elif isinstance(value, float):
            if math.isfinite(value) and value == int(value) and \
                    -2**63 <= int(value) < 2**63:
                out += b"\1" + int(value).to_bytes(8, "big", signed=True)
            elif math.isnan(value):
                out += b"\2" + bytes.fromhex("7ff8000000000000")
            else:
                out += b"\2" + struct.pack(">d", value)
        elif isinstance(value, str):
            data = value.encode()
            out += b"\3" + leb128(len(data)) + data
        else:
            out += b"\4" + leb128(len(value)) + bytes(value)
    return bytes(out)


def fingerprint(digests):
    total = sum(int(d, 16) for d in digests) % (1 << 128)
    return format(total, "032x")


def check_vector_rows(server, vectors):
    checked = 0
    for row in vectors["rows"]:
        values = [cell_value(cell) for cell in row["values"]]
        expect(encode(values).hex() == row["encoding"],
               f"{row['name']}: the reference encoder disagrees")
        if not values or any(isinstance(v, str) and "\0" in v for v in values):
            continue  # no VARIADIC call without arguments; no NUL in text
        arguments = ", ".join(literal(v) for v in values)
        out = server.query(
            f"SELECT pmd5_row({row['parameter']}, {arguments}), "
            f"encode(pmd5_row_bytea({row['parameter']}, {arguments}), 'hex');")
        expect(out.strip() == f"{row['digest']}|{row['digest']}",
               f"{row['name']}: {out.strip()}, expected {row['digest']}")
        checked += 1
    expect(checked >= len(vectors["rows"]) - 2, f"{checked} rows checked")
    for case in vectors["fingerprints"]:
        hexes = ", ".join(f"('{d}')" for d in case["digests"]) or "(NULL)"
        where = "" if case["digests"] else " WHERE false"
        out = server.query(
            f"SELECT pmd5_fingerprint(decode(d, 'hex')), pmd5_fingerprint(d) "
            f"FROM (VALUES {hexes}) AS v (d){where};").strip()
        expect(out == f"{case['fingerprint']}|{case['fingerprint']}",
               f"fingerprint of {case['digests']}: {out}")
    for case in vectors["buckets"]:
        out = server.query(
            f"SELECT pmd5_bucket('\\x{case['digest']}'::bytea, {case['n']}), "
            f"pmd5_bucket('{case['digest']}', {case['n']}), "
            f"pmd5_bucket('{case['digest'].upper()}', {case['n']});").strip()
        expect(out == "|".join([case["bucket"]] * 3),
               f"bucket {case}: {out}")


SQL_TYPES = {"int": "bigint", "float": "float8", "text": "text",
             "bool": "boolean", "bytes": "bytea"}


def check_vector_table(server, vectors):
    table = vectors["table"]
    parameter = table["parameter"]
    buckets = table["buckets"]
    columns = [column["name"] for column in table["columns"]]
    server.query("CREATE TABLE shared (" + ", ".join(
        f"{column['name']} {SQL_TYPES[column['type']]}"
        for column in table["columns"]) + ");")
    script = []
    for cells in table["rows"]:
        script.append("INSERT INTO shared VALUES (" + ", ".join(
            literal(cell_value(cell), SQL_TYPES[column["type"]])
            for cell, column in zip(cells, table["columns"])) + ");")
    server.query("\n".join(script))
    listed = ", ".join(columns)
    out = server.query(
        f"SELECT pmd5_row({parameter}, {listed}), pmd5_row({parameter}, whole), "
        f"pmd5_bucket(pmd5_row_bytea({parameter}, whole), {buckets}) "
        "FROM shared AS whole;").split()
    got = sorted(tuple(line.split("|")) for line in out)
    want = sorted((d, d, str(b)) for d, b in
                  zip(table["digests"], table["bucket_values"]))
    expect(got == want, "the table's row digests and buckets")
    fingerprint_query = (
        f"SELECT pmd5_fingerprint(pmd5_row_bytea({parameter}, whole)), "
        f"pmd5_fingerprint(pmd5_row({parameter}, {listed})) FROM {{}} AS whole;")
    out = server.query(fingerprint_query.format("shared")).strip()
    expect(out == f"{table['fingerprint']}|{table['fingerprint']}",
           f"the table's fingerprint: {out}")
    expect(fingerprint(table["digests"]) == table["fingerprint"],
           "the vectors' own fingerprint")

    # Under a parallel plan: many copies of the table, so that every worker
    # sums a part and the leader combines the parts.
    copies = 3000
    server.query(f"CREATE TABLE copies AS SELECT shared.* FROM shared, "
                 f"generate_series(1, {copies});\nANALYZE copies;")
    settings = ("SET force_parallel_mode = on;\n"
                "SET max_parallel_workers_per_gather = 2;\n"
                "SET parallel_setup_cost = 0;\nSET parallel_tuple_cost = 0;\n"
                "SET min_parallel_table_scan_size = 0;\n")
    plan = server.query(settings + "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " +
                        fingerprint_query.format("copies"))
    expect("Partial Aggregate" in plan and "Workers Launched: 2" in plan,
           f"not a parallel plan:\n{plan}")
    want = format(int(table["fingerprint"], 16) * copies % (1 << 128), "032x")
    for setting in (settings, ""):
        out = server.query(setting + fingerprint_query.format("copies")).strip()
        expect(out == f"{want}|{want}",
               f"fingerprint of {copies} copies ({bool(setting)}): {out}")
    server.query("DROP TABLE copies;")


def check_types(server):
    """Each SQL type the functions take, at parameter 0 against hashlib
    over the reference encoding."""
    cases = [
        ("1::int2, -2::int4, 3::int8", [1, -2, 3]),
        ("true, false", [1, 0]),
        ("1.5::float4, 0.1::float4, 3::float8, -0::float8",
         [1.5, float(struct.unpack(">f", struct.pack(">f", 0.1))[0]), 3, 0]),
        ("'Infinity'::float4, 'NaN'::float4", [math.inf, math.nan]),
        ("'ab '::varchar, 'ab '::char(5), 'ab'::name, 'ab'::text",
         ["ab ", "ab", "ab", "ab"]),
        ("'grüße ☃', ''::text, ''::bytea, '\\x00ff'::bytea",
         ["grüße ☃", "", b"", b"\x00\xff"]),
        ("repeat('x', 300), repeat('y', 20000)", ["x" * 300, "y" * 20000]),
        ("NULL, NULL::text, NULL::int4", [None, None, None]),
        ("'unknown literal'", ["unknown literal"]),
        ("ROW(1, 'a', NULL::float8, ROW(true, '\\x01'::bytea))",
         [1, "a", None, 1, b"\x01"]),
        ("NULL::pair, 5", [None, 5]),
        ("ROW(2, 'b')::pair", [2, "b"]),
        ("4::positive", [4]),
        ("9223372036854775807::int8, '-9223372036854775808'::int8",
         [2**63 - 1, -2**63]),
        ("1e300::float8, 9007199254740993::float8", [1e300, 9007199254740992]),
    ]
    server.query("CREATE TYPE pair AS (n int, s text);\n"
                 "CREATE DOMAIN positive AS int CHECK (VALUE > 0);")
    for arguments, values in cases:
        want = hashlib.md5(encode(values)).hexdigest()
        out = server.query(f"SELECT pmd5_row(0, {arguments});").strip()
        expect(out == want, f"pmd5_row(0, {arguments}): {out}, expected {want}")
    # A table row, its fields in order; dropped columns are not fields.
    out = server.query("""
CREATE TABLE people (id int, gone numeric, name text, seen bool);
ALTER TABLE people DROP COLUMN gone;
INSERT INTO people VALUES (1, 'ann', true), (2, NULL, NULL);
SELECT pmd5_row(3, p) = pmd5_row(3, id, name, seen) FROM people AS p;
SELECT pmd5_row(NULL, 1) IS NULL, pmd5_row_bytea(NULL, 1) IS NULL;
""").split()
    expect(out == ["t", "t", "t|t"], f"table rows and NULL parameter: {out}")
    # citext where the contrib module is installed.
    status, _, _ = server.psql("CREATE EXTENSION citext;", check=False)
    if status == 0:
        out = server.query("SELECT pmd5_row(0, 'AbC'::citext);").strip()
        expect(out == hashlib.md5(encode(["AbC"])).hexdigest(), "citext")


def check_latin1(server):
    """A database in LATIN1 encodes its text as UTF-8."""
    server.query("CREATE DATABASE latin TEMPLATE template0 ENCODING 'LATIN1' "
                 "LC_COLLATE 'C' LC_CTYPE 'C';")
    out = server.query("CREATE EXTENSION pmd5;\n"
                       "SET client_encoding = 'UTF8';\n"
                       "SELECT pmd5_row(0, 'grüße', 'é'::varchar, 'ß'::char(2));",
                       database="latin").strip()
    want = hashlib.md5(encode(["grüße", "é", "ß"])).hexdigest()
    expect(out == want, f"LATIN1: {out}, expected {want}")


def check_errors(server):
    """Unsupported types are 42804 naming the type; out of range numbers
    22003; malformed digests 22023; the backend stays up."""
    cases = [
        ("pmd5_row(0, 1.5::numeric)", "42804", "numeric"),
        ("pmd5_row(0, now()::date)", "42804", "date"),
        ("pmd5_row(0, now())", "42804", "timestamp with time zone"),
        ("pmd5_row(0, '{}'::json)", "42804", "json"),
        ("pmd5_row(0, ARRAY[1, 2])", "42804", "integer[]"),
        ("pmd5_row(0, VARIADIC ARRAY[1, 2])", "42804", "VARIADIC"),
        ("pmd5_row(0, 1, ROW(1, 2.5::numeric))", "42804", "numeric"),
        ("pmd5_row_bytea(0, NULL::uuid)", "42804", "uuid"),
        ("pmd5_row(-1, 1)", "22003", "0..4294967295"),
        ("pmd5_row_bytea(4294967296, 1)", "22003", "0..4294967295"),
        ("pmd5_bucket(pmd5_bytea('a'), 0)", "22003", "1..9223372036854775807"),
        ("pmd5_bucket(pmd5('a'), -5)", "22003", "1..9223372036854775807"),
        ("pmd5_bucket('\\x0011'::bytea, 3)", "22023", "16 bytes"),
        ("pmd5_bucket('xyz', 3)", "22023", "32 hexadecimal digits"),
        ("pmd5_bucket(repeat('g', 32), 3)", "22023", "32 hexadecimal digits"),
        ("pmd5_fingerprint(d) FROM (VALUES ('\\x00'::bytea)) AS v (d)", "22023",
         "16 bytes"),
        ("pmd5_fingerprint(d) FROM (VALUES ('abc')) AS v (d)", "22023",
         "32 hexadecimal digits"),
    ]
    for call, state, words in cases:
        status, _, error = server.psql(f"SELECT {call};", check=False)
        expect(status != 0 and f"ERROR:  {state}:" in error and words in error,
               f"{call}: {error}")
    _, _, error = server.psql("SELECT pmd5_row(0, 1.5::numeric);", check=False)
    expect("HINT:" in error and "::" in error, f"no cast suggested: {error}")
    out = server.query(
        "SELECT pmd5_fingerprint(d), pmd5_fingerprint(d::text) FROM "
        "(VALUES (NULL::bytea)) AS v (d);\n"
        "SELECT pmd5_fingerprint(pmd5_bytea(x::text)) FROM generate_series(1, 0) x;\n"
        "SELECT pmd5_bucket(pmd5_bytea('a'), 1), "
        "pmd5_bucket(pmd5_bytea('a'), 9223372036854775807);").split()
    first = int(hashlib.md5(b"a").hexdigest()[:16], 16)
    expect(out == [f"{ZERO}|{ZERO}", ZERO, f"0|{first % (2**63 - 1)}"],
           f"NULLs, no rows and the largest n: {out}")
    expect(server.query("SELECT 1;").strip() == "1", "the server is up")


OBJECTS = """
SELECT pg_describe_object(d.classid, d.objid, 0) || ' ' ||
       coalesce(obj_description(d.objid, 'pg_proc'), '') || ' ' ||
       coalesce((SELECT concat_ws(' ', p.provolatile, p.proisstrict,
                 p.proparallel, p.prosrc, p.prorettype::regtype,
                 a.aggtransfn, a.aggcombinefn, a.aggfinalfn, a.agginitval,
                 a.aggtranstype::regtype)
                 FROM pg_proc AS p LEFT JOIN pg_aggregate AS a
                   ON a.aggfnoid = p.oid WHERE p.oid = d.objid), '')
FROM pg_depend AS d
WHERE d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'pmd5')
  AND d.deptype = 'e'
ORDER BY 1;
"""


def check_update(server):
    """1.2 updated to 1.3 holds the same objects, with the same properties,
    as 1.3 created fresh."""
    server.query("CREATE DATABASE updated;\nCREATE DATABASE fresh;")
    server.query("CREATE EXTENSION pmd5 VERSION '1.2';", database="updated")
    before = server.query(OBJECTS, database="updated")
    server.query("ALTER EXTENSION pmd5 UPDATE;", database="updated")
    updated = server.query(OBJECTS + "SELECT extversion FROM pg_extension "
                           "WHERE extname = 'pmd5';", database="updated")
    fresh = server.query("CREATE EXTENSION pmd5;\n" + OBJECTS +
                         "SELECT extversion FROM pg_extension "
                         "WHERE extname = 'pmd5';", database="fresh")
    expect(updated == fresh, f"updated:\n{updated}\nfresh:\n{fresh}")
    expect(fresh.strip().endswith("1.3") and "pmd5_row" in fresh and
           "pmd5_row" not in before, f"versions: {before}\n{fresh}")
    call = "SELECT pmd5_row(7, 1, 'a'), pmd5('a', 7);"
    expect(server.query(call, database="updated") ==
           server.query(call, database="fresh"), "the updated extension works")
    expect(server.query("SELECT count(*) FROM pg_proc WHERE proname LIKE 'pmd5%'"
                        " AND (provolatile <> 'i' OR proparallel <> 's' OR "
                        "(prokind = 'f' AND proisstrict = "
                        "(proname LIKE 'pmd5_row%')));",
                        database="fresh").strip() == "0",
           "every function immutable and parallel safe, strict but pmd5_row")


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    with open(VECTORS, encoding="utf-8") as file:
        vectors = json.load(file)
    with extension_server(["shared_buffers=32MB", "max_worker_processes=8",
                           "max_parallel_workers=4"]) as server:
        try:
            server.query("CREATE EXTENSION pmd5;")
            check_vector_rows(server, vectors)
            check_vector_table(server, vectors)
            check_types(server)
            check_latin1(server)
            check_errors(server)
            check_update(server)
        except BaseException:
            print(server.server_log()[-4000:], file=sys.stderr)
            raise
    print("PostgreSQL rows, fingerprints and buckets: all good")


if __name__ == "__main__":
    main()
