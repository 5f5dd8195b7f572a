-- pmd5 1.2 to 1.3: row digests, table fingerprints and buckets (docs/rows.md).
\echo Use "ALTER EXTENSION pmd5 UPDATE TO '1.3'" to load this file. \quit

-- Not STRICT: a NULL argument is a value of the row. A NULL parameter
-- gives NULL.
CREATE FUNCTION pmd5_row(parameter bigint, VARIADIC "any") RETURNS text
  AS 'MODULE_PATHNAME', 'pmd5_sql_row_hex'
  LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION pmd5_row_bytea(parameter bigint, VARIADIC "any") RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_row_bytea'
  LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- The fingerprint's state is the 16-byte sum so far; partial sums combine
-- by the same sum, so parallel plans give the same answer.
CREATE FUNCTION pmd5_fingerprint_step(state bytea, digest bytea) RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_fingerprint_bytea'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_fingerprint_step(state bytea, digest text) RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_fingerprint_text'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_fingerprint_combine(state bytea, partial bytea)
  RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_fingerprint_combine'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_fingerprint_final(state bytea) RETURNS text
  AS 'MODULE_PATHNAME', 'pmd5_sql_fingerprint_final'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The initial state is the zero fingerprint: no rows give 32 zeros, not
-- NULL, as count() gives 0. NULL digests are skipped.
CREATE AGGREGATE pmd5_fingerprint(digest bytea) (
  SFUNC = pmd5_fingerprint_step, STYPE = bytea,
  INITCOND = '\x00000000000000000000000000000000',
  FINALFUNC = pmd5_fingerprint_final,
  COMBINEFUNC = pmd5_fingerprint_combine, PARALLEL = SAFE);
CREATE AGGREGATE pmd5_fingerprint(digest text) (
  SFUNC = pmd5_fingerprint_step, STYPE = bytea,
  INITCOND = '\x00000000000000000000000000000000',
  FINALFUNC = pmd5_fingerprint_final,
  COMBINEFUNC = pmd5_fingerprint_combine, PARALLEL = SAFE);

CREATE FUNCTION pmd5_bucket(digest bytea, n bigint) RETURNS bigint
  AS 'MODULE_PATHNAME', 'pmd5_sql_bucket_bytea'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_bucket(digest text, n bigint) RETURNS bigint
  AS 'MODULE_PATHNAME', 'pmd5_sql_bucket_text'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

COMMENT ON FUNCTION pmd5_row(bigint, VARIADIC "any") IS
  'row digest of the values after the parameter as 32 hexadecimal digits';
COMMENT ON FUNCTION pmd5_row_bytea(bigint, VARIADIC "any") IS
  'row digest of the values after the parameter as 16 bytes';
COMMENT ON AGGREGATE pmd5_fingerprint(bytea) IS
  'table fingerprint: the sum of the digests modulo 2^128, as 32 hexadecimal digits';
COMMENT ON AGGREGATE pmd5_fingerprint(text) IS
  'table fingerprint of hexadecimal digests, as 32 hexadecimal digits';
COMMENT ON FUNCTION pmd5_bucket(bytea, bigint) IS
  'the digest''s first 8 bytes, unsigned big-endian, modulo n: 0..n-1';
COMMENT ON FUNCTION pmd5_bucket(text, bigint) IS
  'the hexadecimal digest''s first 8 bytes, unsigned big-endian, modulo n: 0..n-1';
