-- pmd5: MD5 (RFC 1321) with the chaining words offset by a 32-bit
-- parameter; parameter 0 is md5(). The functions read nothing but their
-- arguments: immutable, parallel safe, and safe for a trusted extension.
\echo Use "CREATE EXTENSION pmd5" to load this file. \quit

CREATE FUNCTION pmd5(data bytea, parameter bigint DEFAULT 0) RETURNS text
  AS 'MODULE_PATHNAME', 'pmd5_sql_hex'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5(data text, parameter bigint DEFAULT 0) RETURNS text
  AS 'MODULE_PATHNAME', 'pmd5_sql_hex'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pmd5_bytea(data bytea, parameter bigint DEFAULT 0)
  RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_bytea'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_bytea(data text, parameter bigint DEFAULT 0)
  RETURNS bytea
  AS 'MODULE_PATHNAME', 'pmd5_sql_bytea'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pmd5_int8(data bytea, parameter bigint DEFAULT 0)
  RETURNS bigint
  AS 'MODULE_PATHNAME', 'pmd5_sql_int8'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pmd5_int8(data text, parameter bigint DEFAULT 0)
  RETURNS bigint
  AS 'MODULE_PATHNAME', 'pmd5_sql_int8'
  LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

COMMENT ON FUNCTION pmd5(bytea, bigint) IS
  'parameterised MD5 digest as 32 hexadecimal digits; parameter 0 is md5()';
COMMENT ON FUNCTION pmd5(text, bigint) IS
  'parameterised MD5 digest of the text''s bytes as 32 hexadecimal digits';
COMMENT ON FUNCTION pmd5_bytea(bytea, bigint) IS
  'parameterised MD5 digest as 16 bytes';
COMMENT ON FUNCTION pmd5_bytea(text, bigint) IS
  'parameterised MD5 digest of the text''s bytes as 16 bytes';
COMMENT ON FUNCTION pmd5_int8(bytea, bigint) IS
  'first 8 bytes of the parameterised MD5 digest as a signed bigint';
COMMENT ON FUNCTION pmd5_int8(text, bigint) IS
  'first 8 bytes of the parameterised MD5 digest of the text as a signed bigint';
