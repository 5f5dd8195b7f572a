/* The PostgreSQL extension pmd5: pmd5(), pmd5_bytea() and pmd5_int8() over
 * the library's C interface. bytea and text share their representation, so
 * each C function serves both SQL types. */
/* The server's headers need postgres.h first. */
/* clang-format off */
#include "postgres.h"
/* clang-format on */

#include <pmd5/pmd5.h>

#include "access/detoast.h"
#include "access/heaptoast.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/builtins.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(pmd5_sql_hex);
PG_FUNCTION_INFO_V1(pmd5_sql_bytea);
PG_FUNCTION_INFO_V1(pmd5_sql_int8);

/* An external value stored uncompressed is read this many bytes at a time,
 * so that no copy of the whole value is made: 512 TOAST chunks. */
#define PMD5_SLICE_SIZE ((int32)(512 * TOAST_MAX_CHUNK_SIZE))

static uint32 parameter_argument(FunctionCallInfo fcinfo) {
  const int64 parameter = PG_GETARG_INT64(1);
  if (parameter < 0 || parameter > (int64)PG_UINT32_MAX) {
    ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                    errmsg("pmd5 parameter " INT64_FORMAT
                           " is out of range 0..4294967295",
                           parameter)));
  }
  return (uint32)parameter;
}

/* Whether a value is stored out of line uncompressed: such a value is read
 * slice by slice, never whole. */
static bool stored_out_of_line_uncompressed(const struct varlena* stored) {
  struct varatt_external pointer;
  if (!VARATT_IS_EXTERNAL_ONDISK(stored)) {
    return false;
  }
  VARATT_EXTERNAL_GET_POINTER(pointer, stored);
  return !VARATT_EXTERNAL_IS_COMPRESSED(pointer);
}

static void update_slice_by_slice(pmd5_context* context, Datum datum) {
  struct varatt_external pointer;
  int32 size;
  int32 offset;
  VARATT_EXTERNAL_GET_POINTER(pointer, DatumGetPointer(datum));
  size = VARATT_EXTERNAL_GET_EXTSIZE(pointer);
  for (offset = 0; offset < size; offset += PMD5_SLICE_SIZE) {
    struct varlena* slice =
        PG_DETOAST_DATUM_SLICE(datum, offset, PMD5_SLICE_SIZE);
    pmd5_update(context, VARDATA_ANY(slice), VARSIZE_ANY_EXHDR(slice));
    pfree(slice);
    CHECK_FOR_INTERRUPTS();
  }
}

/* The digest of argument 0, a bytea or a text, under argument 1. A value
 * with a short header or none is read in place, one stored out of line
 * uncompressed slice by slice; a compressed one is decompressed once. */
static void digest_argument(FunctionCallInfo fcinfo, unsigned char digest[16]) {
  const uint32 parameter = parameter_argument(fcinfo);
  const Datum datum = PG_GETARG_DATUM(0);
  if (stored_out_of_line_uncompressed(
          (const struct varlena*)DatumGetPointer(datum))) {
    pmd5_context context;
    pmd5_init(&context, parameter);
    update_slice_by_slice(&context, datum);
    pmd5_final(&context, digest);
  } else {
    struct varlena* value = PG_DETOAST_DATUM_PACKED(datum);
    pmd5_digest(VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value), parameter,
                digest);
    PG_FREE_IF_COPY(value, 0);
  }
}

/* 32 lowercase hexadecimal digits, as md5() gives them. */
Datum pmd5_sql_hex(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  char hex[33];
  digest_argument(fcinfo, digest);
  pmd5_hex(digest, hex);
  PG_RETURN_TEXT_P(cstring_to_text_with_len(hex, 32));
}

Datum pmd5_sql_bytea(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  bytea* result = (bytea*)palloc(VARHDRSZ + sizeof digest);
  unsigned char* bytes = (unsigned char*)VARDATA(result);
  size_t i;
  digest_argument(fcinfo, digest);
  SET_VARSIZE(result, VARHDRSZ + sizeof digest);
  for (i = 0; i < sizeof digest; ++i) {
    bytes[i] = digest[i];
  }
  PG_RETURN_BYTEA_P(result);
}

/* The first 8 bytes read big-endian, as
 * ('x' || left(pmd5(data, parameter), 16))::bit(64)::bigint reads them. */
Datum pmd5_sql_int8(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  uint64 first = 0;
  int i;
  digest_argument(fcinfo, digest);
  for (i = 0; i < 8; ++i) {
    first = (first << 8) | digest[i];
  }
  PG_RETURN_INT64((int64)first);
}
