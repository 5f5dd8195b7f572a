"""pmd5_row, pmd5_row_bytea, pmd5_fingerprint and pmd5_bucket against the
shared vectors (tests/vectors/rows.json): its rows, fingerprints, buckets,
its table and the realistic orders table (realistic.csv loaded by COPY),
built in PostgreSQL from the typed cells and read serially and under a
forced parallel plan; the text readers' cases as PostgreSQL reads them;
each SQL type against a reference encoder and hashlib at parameter 0, under
several TimeZone settings; a database in LATIN1; the errors, decided from
the declared types whatever the values; and the updates from 1.2 and 1.3,
which must give the same objects as a fresh CREATE.

Run by ctest with the environment of server_test.py and PMD5_VECTORS.
"""

import datetime
import decimal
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


def quote_literal(text):
    return "'" + text.replace("'", "''") + "'"


def quote_identifier(name):
    return '"' + name.replace('"', '""') + '"'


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


UNIX_EPOCH = datetime.date(1970, 1, 1)


def days_from_civil(year, month, day):
    """Days since 1970-01-01 of a proleptic Gregorian date, any year."""
    year -= month <= 2
    era = year // 400
    year_of_era = year - era * 400
    day_of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 \
        + day_of_year
    return era * 146097 + day_of_era - 719468


def encode_decimal(text):
    """A decimal as docs/rows.md writes it: the integer when integral in
    int64, the floats' NaN and infinities, else 05 and c E e."""
    value = decimal.Decimal(text)
    if value.is_nan():
        return b"\2" + bytes.fromhex("7ff8000000000000")
    if value.is_infinite():
        return b"\2" + struct.pack(">d", math.inf if value > 0 else -math.inf)
    if value.is_zero():
        return b"\1" + bytes(8)
    sign, digits, exponent = value.as_tuple()
    digits = list(digits)
    while digits[0] == 0:
        digits.pop(0)
    while digits[-1] == 0:
        digits.pop()
        exponent += 1
    coefficient = "".join(map(str, digits))
    if exponent >= 0 and len(coefficient) + exponent <= 19:
        integer = int(coefficient) * 10**exponent * (-1 if sign else 1)
        if -2**63 <= integer < 2**63:
            return b"\1" + integer.to_bytes(8, "big", signed=True)
    canonical = ("-" if sign else "") + f"{coefficient}E{exponent}"
    return b"\5" + leb128(len(canonical)) + canonical.encode()


def encode_cells(cells):
    """The row encoding of typed cells (the vectors' form), from the table
    of docs/rows.md."""
    out = bytearray()
    for cell in cells:
        kind = cell[0]
        if kind == "decimal":
            out += encode_decimal(cell[1])
        elif kind == "date":
            out += b"\6" + int(cell[1]).to_bytes(4, "big", signed=True)
        elif kind == "timestamp":
            out += b"\7" + int(cell[1]).to_bytes(8, "big", signed=True) + \
                int(cell[2]).to_bytes(4, "big")
        elif kind == "time":
            out += b"\x08" + int(cell[1]).to_bytes(8, "big", signed=True)
        elif kind == "uuid":
            out += b"\x09" + bytes.fromhex(cell[1])
        elif kind == "list":
            out += b"\x0a" + leb128(len(cell[1])) + encode_cells(cell[1])
        else:
            out += encode([cell_value(cell)])
    return bytes(out)


class Unheld(Exception):
    """A vector PostgreSQL cannot hold as its own values."""


CELL_TYPES = {"int": "bigint", "float": "float8", "text": "text",
              "bool": "boolean", "bytes": "bytea", "decimal": "numeric",
              "date": "date", "timestamp": "timestamptz", "time": "time",
              "uuid": "uuid"}


def cell_type(cell):
    if cell[0] == "timestamp" and cell[3:] == ["naive"]:
        return "timestamp"
    return CELL_TYPES[cell[0]]


def timestamp_sql(seconds, nanoseconds, sql_type):
    if nanoseconds % 1000:
        raise Unheld("nanoseconds: PostgreSQL holds microseconds")
    if seconds in (2**63 - 1, -2**63):
        return f"'{'' if seconds > 0 else '-'}infinity'::{sql_type}"
    days, rest = divmod(seconds, 86400)
    reading = (f"('1970-01-01'::timestamp + make_interval(days => {days}, "
               f"secs => {rest}.{nanoseconds // 1000:06d}))")
    if sql_type == "timestamp":
        return reading
    return f"({reading} AT TIME ZONE 'UTC')"


def array_sql(cell):
    """A list as an array: its elements of one type, nested lists all of
    one length (PostgreSQL's arrays are rectangular and of one type)."""
    elements = cell[1]
    if not elements:
        return "'{}'::int[]", None, 1
    if all(e[0] == "list" for e in elements):
        inner = [array_sql(e) for e in elements]
        if len({len(e[1]) for e in elements}) != 1 or not elements[0][1] or \
                len({(t, d) for _, t, d in inner if t}) > 1:
            raise Unheld("a ragged or mixed list: arrays are rectangular")
        sql_type = next((t for _, t, _ in inner if t), "text")
        return ("ARRAY[" + ", ".join(s for s, _, _ in inner) + "]",
                sql_type, inner[0][2] + 1)
    if any(e[0] == "list" for e in elements):
        raise Unheld("lists beside values: arrays are rectangular")
    types = {cell_type(e) for e in elements if e[0] != "null"}
    if len(types) > 1:
        raise Unheld("values of several types: an array has one")
    sql_type = types.pop() if types else "text"
    return ("ARRAY[" + ", ".join(
        cell_sql(e, sql_type) for e in elements) + "]", sql_type, 1)


def cell_sql(cell, null_type=None):
    """An SQL expression of a typed cell, as PostgreSQL's own value."""
    kind = cell[0]
    if kind in ("null", "int", "float", "text", "bool", "bytes"):
        value = cell_value(cell)
        if isinstance(value, str) and "\0" in value:
            raise Unheld("NUL in text")
        return literal(value, null_type)
    if kind == "decimal":
        return f"'{cell[1]}'::numeric"
    if kind == "date":
        days = int(cell[1])
        if days in (2**31 - 1, -2**31):
            return f"'{'' if days > 0 else '-'}infinity'::date"
        return f"('1970-01-01'::date + {days})"
    if kind == "timestamp":
        return timestamp_sql(int(cell[1]), int(cell[2]), cell_type(cell))
    if kind == "time":
        nanoseconds = int(cell[1])
        if nanoseconds % 1000:
            raise Unheld("nanoseconds: PostgreSQL holds microseconds")
        minutes, microseconds = divmod(nanoseconds // 1000, 60_000_000)
        return (f"'{minutes // 60:02d}:{minutes % 60:02d}:"
                f"{microseconds // 1_000_000:02d}."
                f"{microseconds % 1_000_000:06d}'::time")
    if kind == "uuid":
        return f"'{cell[1]}'::uuid"
    sql, sql_type, dimensions = array_sql(cell)
    if sql.startswith("'{}'"):
        return sql
    return f"{sql}::{sql_type or 'text'}{'[]' * dimensions}"


def fingerprint(digests):
    total = sum(int(d, 16) for d in digests) % (1 << 128)
    return format(total, "032x")


def check_vector_rows(server, vectors):
    checked = 0
    unheld = {}
    # Numbers beyond numeric's range (exponents of 2^31, 16384 digits after
    # the point) and dates beyond date's are PostgreSQL's input errors.
    beyond = ("value overflows numeric format", "out of range")
    for row in vectors["rows"]:
        expect(encode_cells(row["values"]).hex() == row["encoding"],
               f"{row['name']}: the reference encoder disagrees")
        if not row["values"]:
            continue  # no VARIADIC call without arguments: ROW() below
        try:
            arguments = ", ".join(cell_sql(cell) for cell in row["values"])
        except Unheld as reason:
            unheld[row["name"]] = str(reason)
            continue
        status, out, error = server.psql(
            f"SELECT pmd5_row({row['parameter']}, {arguments}), "
            f"encode(pmd5_row_bytea({row['parameter']}, {arguments}), 'hex');",
            check=False)
        if status != 0 and any(words in error for words in beyond):
            unheld[row["name"]] = error.strip().splitlines()[0]
            continue
        expect(out.strip() == f"{row['digest']}|{row['digest']}",
               f"{row['name']}: {out.strip()} {error}, expected {row['digest']}")
        checked += 1
    for name, reason in sorted(unheld.items()):
        print(f"not held by PostgreSQL: {name}: {reason}")
    expect(checked >= len(vectors["rows"]) - 16, f"{checked} rows checked")
    empty = next(row for row in vectors["rows"] if not row["values"])
    out = server.query(f"SELECT pmd5_row({empty['parameter']}, ROW());").strip()
    expect(out == empty["digest"], f"the empty row: {out}")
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
    settings = PARALLEL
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


PARALLEL = ("SET force_parallel_mode = on;\n"
            "SET max_parallel_workers_per_gather = 2;\n"
            "SET parallel_setup_cost = 0;\nSET parallel_tuple_cost = 0;\n"
            "SET min_parallel_table_scan_size = 0;\n")


def check_realistic(server, vectors):
    """The orders table, loaded by COPY from its CSV (tags, a JSON array
    text there, made an array as the table is filled): its row digests,
    the buckets of its ids and its fingerprint, serially and in
    parallel, under two TimeZone settings."""
    realistic = vectors["realistic"]
    csv = os.path.join(os.path.dirname(VECTORS), realistic["csv"])
    columns = ", ".join(f"{quote_identifier(c['name'])} {c['type']}"
                        for c in realistic["columns"])
    expect([c["name"] for c in realistic["columns"]] ==
           ["id", "price", "name", "created", "updated", "ref", "tags"],
           "the realistic table's columns")
    # psql reads the file, not the server, whose user may not be let into
    # the folder the project is in.
    server.query(f"""
CREATE TABLE realistic ({columns});
CREATE TEMPORARY TABLE loaded (id bigint, price numeric(12,2), name text,
  created date, updated timestamptz, ref uuid, tags text);
\\copy loaded FROM {quote_literal(csv)} WITH (FORMAT csv, HEADER true)
INSERT INTO realistic
SELECT id, price, name, created, updated, ref,
       CASE WHEN tags IS NOT NULL THEN ARRAY(
         SELECT tag FROM json_array_elements_text(tags::json)
                         WITH ORDINALITY AS t (tag, n) ORDER BY n) END
FROM loaded;
ANALYZE realistic;""")
    parameter = realistic["parameter"]
    bucket_parameter = realistic["bucket_parameter"]
    n = realistic["buckets"]
    query = (f"SELECT pmd5_row({parameter}, t), "
             f"pmd5_bucket(pmd5_row_bytea({bucket_parameter}, id), {n}) "
             "FROM realistic AS t ORDER BY id;")
    want = [f"{d}|{b}" for d, b in zip(realistic["digests"],
                                      realistic["bucket_values"])]
    fingerprint_query = (f"SELECT pmd5_fingerprint(pmd5_row_bytea("
                         f"{parameter}, t)) FROM {{}} AS t;")
    copies = 300
    server.query(f"CREATE TABLE realistic_copies AS SELECT realistic.* FROM "
                 f"realistic, generate_series(1, {copies});\n"
                 "ANALYZE realistic_copies;")
    many = format(int(realistic["fingerprint"], 16) * copies % (1 << 128),
                  "032x")
    plan = server.query(PARALLEL + "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) "
                        + fingerprint_query.format("realistic_copies"))
    expect("Partial Aggregate" in plan and "Workers Launched: 2" in plan,
           f"not a parallel plan:\n{plan}")
    for setting in ("SET TimeZone = 'UTC';\n",
                    PARALLEL + "SET TimeZone = 'Pacific/Chatham';\n"):
        out = server.query(setting + query).split()
        expect(out == want, f"realistic rows ({setting!r}): "
               f"{sum(a != b for a, b in zip(out, want))} differ")
        out = server.query(setting + fingerprint_query.format("realistic"))
        expect(out.strip() == realistic["fingerprint"],
               f"realistic fingerprint ({setting!r}): {out}")
        out = server.query(setting +
                           fingerprint_query.format("realistic_copies"))
        expect(out.strip() == many, f"{copies} copies ({setting!r}): {out}")
    server.query("DROP TABLE realistic_copies;")


def check_readers(server, vectors):
    """The text readers' cases as PostgreSQL's own input functions read
    them (under TimeZone UTC, so that a text without a zone is UTC): each
    case PostgreSQL takes digests as the library reads it. PostgreSQL keeps
    microseconds, so nanosecond cases are left out; its own readers take
    and refuse texts of their own, so its errors are not compared."""
    server.query("""
CREATE FUNCTION try_cast(value text, type regtype) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE result text;
BEGIN
  EXECUTE format('SELECT pmd5_row(0, %L::%s)', value, type) INTO result;
  RETURN result;
EXCEPTION WHEN data_exception OR syntax_error_or_access_rule_violation THEN
  RETURN NULL;
END $$;""")
    cases = []
    for case in vectors["decimal_texts"]:
        if case.get("error"):
            continue
        if "canonical" in case:
            encoding = b"\5" + leb128(len(case["canonical"])) + \
                case["canonical"].encode()
        elif "integer" in case:
            encoding = encode([int(case["integer"])])
        else:
            encoding = b"\2" + bytes.fromhex(case["float"])
        cases.append((case["text"], "numeric", encoding))
    for case in vectors["dates"]:
        if not case.get("error"):
            cases.append((case["text"], "date",
                          encode_cells([["date", case["days"]]])))
    for case in vectors["timestamps"]:
        if not case.get("error") and int(case["nanoseconds"]) % 1000 == 0:
            cases.append((case["text"], "timestamptz", encode_cells(
                [["timestamp", case["seconds"], case["nanoseconds"]]])))
    for case in vectors["times"]:
        if not case.get("error") and int(case["nanoseconds"]) % 1000 == 0:
            cases.append((case["text"], "time", encode_cells(
                [["time", case["nanoseconds"]]])))
    for case in vectors["uuids"]:
        if not case.get("error"):
            cases.append((case["text"], "uuid", encode_cells(
                [["uuid", case["hex"]]])))
    values = ", ".join(f"({i}, {quote_literal(text)}, '{sql_type}')"
                       for i, (text, sql_type, _) in enumerate(cases))
    out = server.query(
        "SET TimeZone = 'UTC';\n"
        f"SELECT i, coalesce(try_cast(t, y::regtype), '-') FROM (VALUES "
        f"{values}) AS v (i, t, y) ORDER BY i;").split()
    taken = 0
    for line, (text, sql_type, encoding) in zip(out, cases):
        got = line.split("|")[1]
        if got != "-":
            expect(got == hashlib.md5(encoding).hexdigest(),
                   f"{text!r}::{sql_type}: {got}")
            taken += 1
    print(f"text readers: PostgreSQL takes {taken} of {len(cases)} cases")
    expect(len(out) == len(cases) and taken >= len(cases) * 2 // 3,
           f"{taken} of {len(cases)} texts read by PostgreSQL")


def check_time_zones(server):
    """timestamp never depends on TimeZone, and timestamptz encodes its
    instant under any TimeZone, DST's repeated hour included."""
    server.query("""
SET TimeZone = 'UTC';
CREATE TABLE moments (a timestamptz, b timestamp, c date);
INSERT INTO moments VALUES
  ('2024-11-03 05:30:00+00', '2024-11-03 01:30:00', '2024-11-03'),
  ('2024-11-03 06:30:00.25+00', '1969-12-31 23:59:59.5', '1969-12-31'),
  ('1901-06-07 08:09:10.25+00', '0001-01-01 00:00:00', '0001-01-01'),
  ('infinity', '-infinity', 'infinity');""")
    want = [hashlib.md5(encode_cells(cells)).hexdigest() for cells in [
        [["timestamp", "1730611800", "0"],
         ["timestamp", str(days_from_civil(2024, 11, 3) * 86400 + 5400), "0"],
         ["date", str(days_from_civil(2024, 11, 3))]],
        [["timestamp", "1730615400", "250000000"],
         ["timestamp", "-1", "500000000"], ["date", "-1"]],
        [["timestamp", "-2163858650", "250000000"],
         ["timestamp", "-62135596800", "0"], ["date", "-719162"]],
        [["timestamp", str(2**63 - 1), "0"], ["timestamp", str(-2**63), "0"],
         ["date", str(2**31 - 1)]],
    ]]
    for zone in ("UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham",
                 "Europe/Dublin"):
        out = server.query(
            f"SET TimeZone = {quote_literal(zone)};\n"
            "SELECT pmd5_row(0, a, b, c) FROM moments ORDER BY c;").split()
        expect(sorted(out) == sorted(want), f"TimeZone {zone}: {out}")
        # Read under the zone: the instant of New York's second 01:30.
        out = server.query(
            f"SET TimeZone = {quote_literal(zone)};\n"
            "SELECT pmd5_row(0, '2024-11-03 01:30 EST'::timestamptz);").strip()
        second = hashlib.md5(
            encode_cells([["timestamp", "1730615400", "0"]])).hexdigest()
        expect(out == second, f"EST under {zone}: {out}")
    server.query("RESET TimeZone;")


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
    # The types of 1.4 against cells of the vectors' form.
    def d(text):
        return ["decimal", text]

    def day(year, month, date):
        return ["date", str(days_from_civil(year, month, date))]

    def ts(seconds, nanoseconds=0):
        return ["timestamp", str(seconds), str(nanoseconds)]

    def items(*cells):
        return ["list", list(cells)]
    ints = [["int", str(i)] for i in range(1, 9)]
    typed_cases = [
        ("19.90::numeric(12,2), 19.9::numeric, 1.50::numeric, '-0'::numeric",
         [d("19.9"), d("19.9"), d("1.5"), d("0")]),
        ("42.00::numeric, 0.000::numeric, '9223372036854775807'::numeric, "
         "'9223372036854775808'::numeric, '-9223372036854775809'::numeric",
         [d("42"), d("0"), d(str(2**63 - 1)), d(str(2**63)),
          d(str(-2**63 - 1))]),
        ("'1e30'::numeric, '1E-30'::numeric, 'NaN'::numeric, "
         "'Infinity'::numeric, '-Infinity'::numeric, 1e-16383::numeric",
         [d("1e30"), d("1E-30"), d("NaN"), d("Infinity"), d("-Infinity"),
          d("1e-16383")]),
        ("repeat('9', 1000)::numeric, ('1' || repeat('0', 300) || '.5')::numeric, "
         "-12345678901234567890.123456789::numeric",
         [d("9" * 1000), d("1" + "0" * 300 + ".5"),
          d("-12345678901234567890.123456789")]),
        ("'2024-01-02'::date, '4713-01-01 BC'::date, '5874897-12-31'::date, "
         "'-infinity'::date",
         [day(2024, 1, 2), day(-4712, 1, 1), day(5874897, 12, 31),
          ["date", str(-2**31)]]),
        ("'2000-01-01 00:00:00.000001'::timestamp, "
         "'4713-01-01 00:00:00 BC'::timestamp, "
         "'294276-12-31 23:59:59.999999'::timestamp",
         [ts(946684800, 1000), ts(days_from_civil(-4712, 1, 1) * 86400),
          ts(days_from_civil(294276, 12, 31) * 86400 + 86399, 999999000)]),
        ("'1969-12-31 23:59:59.999999+00'::timestamptz, "
         "'infinity'::timestamptz",
         [ts(-1, 999999000), ts(2**63 - 1)]),
        ("'00:00'::time, '23:59:59.999999'::time, '24:00:00'::time, "
         "'12:34:56.789'::time(3)",
         [["time", "0"], ["time", "86399999999000"],
          ["time", "86400000000000"], ["time", "45296789000000"]]),
        ("'00000000-0000-0000-0000-000000000000'::uuid, "
         "'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF'::uuid, "
         "'{a0eebc99-9c0b4ef8-bb6d6bb9-bd380a11}'::uuid",
         [["uuid", "0" * 32], ["uuid", "f" * 32],
          ["uuid", "a0eebc999c0b4ef8bb6d6bb9bd380a11"]]),
        ("'{}'::int[], ARRAY[1, NULL, 3]::int2[], '[2:3]={1,2}'::int8[], "
         "ARRAY[[1, 2], [3, 4]]",
         [items(), items(ints[0], ["null"], ints[2]), items(ints[0], ints[1]),
          items(items(ints[0], ints[1]), items(ints[2], ints[3]))]),
        ("'{{{1,2},{3,4}},{{5,6},{7,8}}}'::int[], ARRAY[NULL]::text[], "
         "ARRAY['a', NULL, 'b'], ARRAY['\\x01'::bytea], ARRAY[1.5, 2]",
         [items(items(items(*ints[0:2]), items(*ints[2:4])),
                items(items(*ints[4:6]), items(*ints[6:8]))),
          items(["null"]), items(["text", "a"], ["null"], ["text", "b"]),
          items(["bytes", "01"]), items(d("1.5"), d("2"))]),
        ("ARRAY['2024-01-02'::date], ARRAY['24:00'::time], "
         "ARRAY['00000000-0000-0000-0000-000000000001'::uuid], "
         "ARRAY['1970-01-01 00:00:01'::timestamp]",
         [items(day(2024, 1, 2)), items(["time", "86400000000000"]),
          items(["uuid", "0" * 31 + "1"]), items(ts(1))]),
        ("ROW(19.9::numeric, '2024-01-02'::date, ARRAY[1, 2])::deal, "
         "NULL::deal, ARRAY[19.9]::prices, '{1,2}'::price_list, "
         "ARRAY['1.5'::price]",
         [d("19.9"), day(2024, 1, 2), items(ints[0], ints[1]), ["null"],
          items(d("19.9")), items(ints[0], ints[1]), items(d("1.5"))]),
        ("ROW(ROW(1.5::numeric, '12:00'::time), NULL::uuid)",
         [d("1.5"), ["time", str(12 * 3600 * 10**9)], ["null"]]),
    ]
    server.query("CREATE DOMAIN price AS numeric(12,2);\n"
                 "CREATE DOMAIN prices AS numeric[];\n"
                 "CREATE DOMAIN price_list AS price[];\n"
                 "CREATE TYPE deal AS (p price, on_day date, n int[]);")
    for arguments, cells in typed_cases:
        want = hashlib.md5(encode_cells(cells)).hexdigest()
        out = server.query(f"SELECT pmd5_row(0, {arguments});").strip()
        expect(out == want, f"pmd5_row(0, {arguments}): {out}, expected {want}")
    # A huge text and bytea, read in pieces, as whole.
    out = server.query(
        "SELECT pmd5_row(0, repeat('ab', 1500000)), "
        "pmd5_row(0, convert_to(repeat('ab', 1500000), 'UTF8'));").strip()
    big = "ab" * 1500000
    expect(out == hashlib.md5(encode([big])).hexdigest() + "|" +
           hashlib.md5(encode([big.encode()])).hexdigest(), "3 MB values")

    # Stored values, compressed (pglz, lz4) or out of line, read in pieces,
    # give the digests of the whole values: sizes around the pieces' 1 MiB.
    sizes = [3000, 300_000, 1 << 20, (1 << 20) + 1, 3_000_001]
    server.query("""
CREATE TABLE stored (n int, t text COMPRESSION pglz, l text COMPRESSION lz4,
                     e text, b bytea COMPRESSION lz4);
ALTER TABLE stored ALTER e SET STORAGE EXTERNAL;""")
    for n in sizes:
        server.query(f"INSERT INTO stored SELECT {n}, v, v, v, convert_to(v, "
                     f"'UTF8') FROM (SELECT left(repeat('pmd5 ' || "
                     f"'stored ', {n // 12 + 1}), {n}) AS v) AS s;")
    out = server.query("SELECT n, pmd5_row(0, t), pmd5_row(0, l), "
                       "pmd5_row(0, e), pmd5_row(0, b), pg_column_compression(t), "
                       "pg_column_compression(l), pg_column_compression(e) "
                       "FROM stored ORDER BY n;").split()
    for line, n in zip(out, sizes):
        value = ("pmd5 stored " * (n // 12 + 1))[:n]
        text_digest = hashlib.md5(encode([value])).hexdigest()
        bytes_digest = hashlib.md5(encode([value.encode()])).hexdigest()
        expect(line == f"{n}|{text_digest}|{text_digest}|{text_digest}|"
               f"{bytes_digest}|pglz|lz4|", f"stored values of {n}: {line}")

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
        out = server.query("SELECT pmd5_row(0, 'AbC'::citext), "
                           "pmd5('AbC'::citext) = md5('AbC');").strip()
        expect(out == hashlib.md5(encode(["AbC"])).hexdigest() + "|t",
               f"citext: {out}")


def check_latin1(server):
    """A database in LATIN1 encodes its text as UTF-8."""
    server.query("CREATE DATABASE latin TEMPLATE template0 ENCODING 'LATIN1' "
                 "LC_COLLATE 'C' LC_CTYPE 'C';")
    out = server.query("CREATE EXTENSION pmd5;\n"
                       "SET client_encoding = 'UTF8';\n"
                       "SELECT pmd5_row(0, 'grüße', 'é'::varchar, 'ß'::char(2), "
                       "ARRAY['ä', NULL], ROW('ö'::text, 1.5::numeric));",
                       database="latin").strip()
    want = hashlib.md5(encode(["grüße", "é", "ß"]) + encode_cells(
        [["list", [["text", "ä"], ["null"]]], ["text", "ö"],
         ["decimal", "1.5"]])).hexdigest()
    expect(out == want, f"LATIN1: {out}, expected {want}")


def d_cell(text):
    return ["decimal", text]


def check_errors(server):
    """Unsupported types are 42804 naming the argument, the field and the
    type, decided from the declared types whatever the values (a NULL, a
    LEFT JOIN's missing row); a value neither text nor bytea given to the
    text digests points to the row functions; out of range numbers 22003;
    malformed digests 22023; the backend stays up."""
    server.query("""
CREATE TYPE span AS (id int, length interval);
CREATE TYPE holder AS (name text, inner_span span);
CREATE DOMAIN elapsed AS interval;
CREATE TABLE orders (id int);
CREATE TABLE spans (id int, s span);
INSERT INTO orders VALUES (1), (2);""")
    cases = [
        ("pmd5_row(0, '1 day'::interval)", "42804", "argument 2: type interval"),
        ("pmd5_row(7, NULL::interval)", "42804", "argument 2: type interval"),
        ("pmd5_row(NULL, 1, NULL::interval)", "42804",
         "argument 3: type interval"),
        ("pmd5_row(0, '{}'::json)", "42804", "type json"),
        ("pmd5_row(0, '12:00+02'::timetz)", "42804",
         "type time with time zone"),
        ("pmd5_row(0, 1, NULL::elapsed)", "42804",
         "argument 3: type elapsed"),
        ("pmd5_row(0, ARRAY['1 day'::interval])", "42804",
         "argument 2, an element: type interval"),
        ("pmd5_row(0, ARRAY[ROW(1, 2)])", "42804", "array of composites"),
        ("pmd5_row(0, '{}'::span[])", "42804", "array of composites"),
        ("pmd5_row(0, VARIADIC ARRAY[1, 2])", "42804", "VARIADIC"),
        ("pmd5_row(0, 1, ROW(1, 2.5::numeric, '{}'::jsonb))", "42804",
         "argument 3, field f3: type jsonb"),
        ("pmd5_row_bytea(0, NULL::span)", "42804",
         "argument 2, field length: type interval"),
        ("pmd5_row(0, 5, NULL::holder)", "42804",
         "argument 3, field inner_span.length: type interval"),
        # A LEFT JOIN that finds no row: the NULL composite fails as a
        # value would.
        ("pmd5_row(0, o.id, s) FROM orders AS o LEFT JOIN spans AS s "
         "ON s.id = o.id", "42804", "argument 3, field length: type interval"),
        ("pmd5_fingerprint(pmd5_row_bytea(0, o.id, s)) FROM orders AS o "
         "LEFT JOIN spans AS s ON s.id = o.id", "42804",
         "field length: type interval"),
        ("pmd5_bytea(42, 7)", "42804", "pmd5_row_bytea(7, 42)"),
        ("pmd5(42, 7)", "42804", "pmd5_row(7, 42)"),
        ("pmd5_int8(NULL::int, 7)", "42804", "pmd5_row_bytea(7, value)"),
        ("pmd5(now()::date)", "42804", "pmd5_row(0, "),
        ("pmd5_row(-1, 1)", "22003", "0..4294967295"),
        ("pmd5_row_bytea(4294967296, 1)", "22003", "0..4294967295"),
        ("pmd5_bucket(pmd5_bytea('a'), 0)", "22003", "1..9223372036854775807"),
        ("pmd5_bucket(pmd5('a'), -5)", "22003", "1..9223372036854775807"),
        ("pmd5_bucket('\\x0011'::bytea, 3)", "22023", "16 bytes"),
        ("pmd5_bucket('xyz', 3)", "22023", "32 hexadecimal digits"),
        ("pmd5_bucket(repeat('g', 32), 3)", "22023", "32 hexadecimal digits"),
        ("pmd5_bucket('{' || repeat('0', 30) || '}', 3)", "22023",
         "32 hexadecimal digits"),
        ("pmd5_fingerprint(d) FROM (VALUES ('\\x00'::bytea)) AS v (d)", "22023",
         "16 bytes"),
        ("pmd5_fingerprint(d) FROM (VALUES ('abc')) AS v (d)", "22023",
         "32 hexadecimal digits"),
    ]
    for call, state, words in cases:
        status, _, error = server.psql(f"SELECT {call};", check=False)
        expect(status != 0 and f"ERROR:  {state}:" in error and words in error,
               f"{call}: {error}")
    for call in ("pmd5_row(0, '1 day'::interval)", "pmd5_row(0, 1::money)",
                 "pmd5_row(0, NULL::span)"):
        _, _, error = server.psql(f"SELECT {call};", check=False)
        expect("HINT:" in error and "value::" in error,
               f"no cast suggested: {error}")
    # A plan that failed is not kept: the same call fails again, and calls
    # that can be encoded are whole and right after it.
    out = server.query(r"""
DO $$
BEGIN
  FOR i IN 1..2 LOOP
    BEGIN
      PERFORM pmd5_row(0, i, NULL::interval);
      RAISE 'no error';
    EXCEPTION WHEN datatype_mismatch THEN NULL;
    END;
  END LOOP;
END $$;
SELECT pmd5_row(0, 1, 19.90::numeric);""").strip()
    expect(out == hashlib.md5(encode_cells([["int", "1"], d_cell("19.9")]))
           .hexdigest(), f"after the errors: {out}")
    # Text keeps its own functions: literals, varchar, domains over text.
    out = server.query(
        "CREATE DOMAIN label AS text;\n"
        "SELECT pmd5_bytea('abc', 7) = pmd5_bytea('abc'::text, 7), "
        "pmd5('abc'::varchar) = md5('abc'), pmd5('abc'::label, 0), "
        "pmd5_int8(NULL, 3) IS NULL, pmd5('\\x616263'::bytea);").strip()
    expect(out == f"t|t|{hashlib.md5(b'abc').hexdigest()}|t|"
           f"{hashlib.md5(b'abc').hexdigest()}", f"text calls: {out}")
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
    """1.2 and 1.3 updated to 1.4 hold the same objects, with the same
    properties, as 1.4 created fresh."""
    server.query("CREATE DATABASE fresh;")
    fresh = server.query("CREATE EXTENSION pmd5;\n" + OBJECTS +
                         "SELECT extversion FROM pg_extension "
                         "WHERE extname = 'pmd5';", database="fresh")
    expect(fresh.strip().endswith("1.4") and "pmd5_row" in fresh and
           "pmd5(anyelement,bigint)" in fresh.replace(" ", ""),
           f"fresh: {fresh}")
    call = ("SELECT pmd5_row(7, 1, 'a', 1.5::numeric, '2024-01-02'::date), "
            "pmd5('a', 7);")
    for version in ("1.2", "1.3"):
        database = "updated_" + version.replace(".", "_")
        server.query(f"CREATE DATABASE {database};")
        server.query(f"CREATE EXTENSION pmd5 VERSION '{version}';",
                     database=database)
        before = server.query(OBJECTS, database=database)
        server.query("ALTER EXTENSION pmd5 UPDATE;", database=database)
        updated = server.query(OBJECTS + "SELECT extversion FROM pg_extension "
                               "WHERE extname = 'pmd5';", database=database)
        expect(updated == fresh, f"updated from {version}:\n{updated}\n"
               f"fresh:\n{fresh}")
        expect(before != fresh, f"{version} is not 1.4 already")
        expect(server.query(call, database=database) ==
               server.query(call, database="fresh"),
               f"the extension updated from {version} works")
    expect(server.query("SELECT count(*) FROM pg_proc WHERE proname LIKE 'pmd5%'"
                        " AND (provolatile <> 'i' OR proparallel <> 's' OR "
                        "(prokind = 'f' AND proisstrict = "
                        "(proname LIKE 'pmd5_row%' OR "
                        "prosrc = 'pmd5_sql_not_text')));",
                        database="fresh").strip() == "0",
           "every function immutable and parallel safe, strict but pmd5_row "
           "and the functions that name it")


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
            check_realistic(server, vectors)
            check_readers(server, vectors)
            check_types(server)
            check_time_zones(server)
            check_latin1(server)
            check_errors(server)
            check_update(server)
        except BaseException:
            print(server.server_log()[-4000:], file=sys.stderr)
            raise
    print("PostgreSQL rows, fingerprints and buckets: all good")


if __name__ == "__main__":
    main()
