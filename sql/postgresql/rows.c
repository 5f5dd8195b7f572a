/* pmd5_row and pmd5_row_bytea: the row digest (docs/rows.md) of their
 * arguments after the parameter, each encoded as its type says; the
 * aggregate pmd5_fingerprint; pmd5_bucket. The encoding, the sum and the
 * bucket are the library's (<pmd5/pmd5.h>). */
/* clang-format off */
#include "postgres.h"
/* clang-format on */

#include <pmd5/pmd5.h>

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "parameter.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

PG_FUNCTION_INFO_V1(pmd5_sql_row_hex);
PG_FUNCTION_INFO_V1(pmd5_sql_row_bytea);
PG_FUNCTION_INFO_V1(pmd5_sql_fingerprint_bytea);
PG_FUNCTION_INFO_V1(pmd5_sql_fingerprint_text);
PG_FUNCTION_INFO_V1(pmd5_sql_fingerprint_combine);
PG_FUNCTION_INFO_V1(pmd5_sql_fingerprint_final);
PG_FUNCTION_INFO_V1(pmd5_sql_bucket_bytea);
PG_FUNCTION_INFO_V1(pmd5_sql_bucket_text);

/* How a value of a type is encoded. */
typedef enum value_kind {
  KIND_INT2,
  KIND_INT4,
  KIND_INT8,
  KIND_BOOL,
  KIND_FLOAT4,
  KIND_FLOAT8,
  KIND_TEXT,   /* text, varchar, citext */
  KIND_BPCHAR, /* as ::text gives it: without its trailing spaces */
  KIND_NAME,
  KIND_CSTRING, /* an unknown-type literal */
  KIND_BYTEA,
  KIND_COMPOSITE
} value_kind;

/* Types looked up once per call site (fn_extra): the arguments' kinds, and
 * those of composite fields as met. */
#define PMD5_TYPE_CACHE_SIZE 32
typedef struct type_cache {
  int argument_count;
  bool to_utf8;
  int seen;
  Oid types[PMD5_TYPE_CACHE_SIZE];
  value_kind kinds[PMD5_TYPE_CACHE_SIZE];
  value_kind argument_kinds[FLEXIBLE_ARRAY_MEMBER];
} type_cache;

static void unsupported(Oid type) {
  ereport(ERROR,
          (errcode(ERRCODE_DATATYPE_MISMATCH),
           errmsg("pmd5_row cannot encode a value of type %s",
                  format_type_be(type)),
           errhint("Cast it to bigint, double precision, boolean, text or "
                   "bytea, for example value::text.")));
}

static bool is_citext(Oid type) {
  HeapTuple tuple = SearchSysCache1(TYPEOID, ObjectIdGetDatum(type));
  bool citext = false;
  if (HeapTupleIsValid(tuple)) {
    const Form_pg_type form = (Form_pg_type)GETSTRUCT(tuple);
    citext = strcmp(NameStr(form->typname), "citext") == 0 &&
             form->typlen == -1 && form->typtype == TYPTYPE_BASE;
    ReleaseSysCache(tuple);
  }
  return citext;
}

static value_kind classify(Oid declared) {
  const Oid type = getBaseType(declared);
  switch (type) {
    case INT2OID:
      return KIND_INT2;
    case INT4OID:
      return KIND_INT4;
    case INT8OID:
      return KIND_INT8;
    case BOOLOID:
      return KIND_BOOL;
    case FLOAT4OID:
      return KIND_FLOAT4;
    case FLOAT8OID:
      return KIND_FLOAT8;
    case TEXTOID:
    case VARCHAROID:
      return KIND_TEXT;
    case BPCHAROID:
      return KIND_BPCHAR;
    case NAMEOID:
      return KIND_NAME;
    case UNKNOWNOID:
      return KIND_CSTRING;
    case BYTEAOID:
      return KIND_BYTEA;
    default:
      break;
  }
  if (type_is_rowtype(type)) {
    return KIND_COMPOSITE;
  }
  if (is_citext(type)) {
    return KIND_TEXT;
  }
  unsupported(declared);
  return KIND_BYTEA; /* not reached */
}

static value_kind cached_kind(type_cache* cache, Oid type) {
  int i;
  value_kind kind;
  for (i = 0; i < cache->seen; ++i) {
    if (cache->types[i] == type) {
      return cache->kinds[i];
    }
  }
  kind = classify(type);
  if (cache->seen < PMD5_TYPE_CACHE_SIZE) {
    cache->types[cache->seen] = type;
    cache->kinds[cache->seen] = kind;
    ++cache->seen;
  }
  return kind;
}

/* Refuses the VARIADIC ARRAY[...] form and looks up the arguments' types
 * on the first call. */
static type_cache* argument_types(FunctionCallInfo fcinfo) {
  FmgrInfo* const flinfo = fcinfo->flinfo;
  type_cache* cache = (type_cache*)flinfo->fn_extra;
  if (cache == NULL || cache->argument_count != PG_NARGS()) {
    int i;
    if (get_fn_expr_variadic(flinfo)) {
      ereport(ERROR,
              (errcode(ERRCODE_DATATYPE_MISMATCH),
               errmsg("pmd5_row does not take a VARIADIC array"),
               errhint("Pass the values as separate arguments: an array is "
                       "not a row value.")));
    }
    cache = (type_cache*)MemoryContextAllocZero(
        flinfo->fn_mcxt, offsetof(type_cache, argument_kinds) +
                             sizeof(value_kind) * (size_t)PG_NARGS());
    cache->to_utf8 = GetDatabaseEncoding() != PG_UTF8;
    for (i = 1; i < PG_NARGS(); ++i) {
      const Oid type = get_fn_expr_argtype(flinfo, i);
      if (!OidIsValid(type)) {
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("pmd5_row could not determine the type of "
                               "argument %d",
                               i + 1)));
      }
      cache->argument_kinds[i] = cached_kind(cache, type);
    }
    cache->argument_count = PG_NARGS();
    flinfo->fn_extra = cache;
  }
  return cache;
}

static void add_text(pmd5_row* row, const type_cache* cache, const char* text,
                     size_t size) {
  if (cache->to_utf8) {
    const char* utf8 = pg_server_to_any(text, (int)size, PG_UTF8);
    if (utf8 != text) {
      pmd5_row_text(row, utf8, strlen(utf8));
      pfree((void*)utf8);
      return;
    }
  }
  pmd5_row_text(row, text, size);
}

static void add_value(pmd5_row* row, type_cache* cache, value_kind kind,
                      Datum value);

static void add_composite(pmd5_row* row, type_cache* cache, Datum value) {
  const HeapTupleHeader header = DatumGetHeapTupleHeader(value);
  const TupleDesc descriptor = lookup_rowtype_tupdesc(
      HeapTupleHeaderGetTypeId(header), HeapTupleHeaderGetTypMod(header));
  HeapTupleData tuple;
  Datum* values = (Datum*)palloc(sizeof(Datum) * (size_t)descriptor->natts);
  bool* nulls = (bool*)palloc(sizeof(bool) * (size_t)descriptor->natts);
  int i;
  check_stack_depth();
  tuple.t_len = HeapTupleHeaderGetDatumLength(header);
  ItemPointerSetInvalid(&(tuple.t_self));
  tuple.t_tableOid = InvalidOid;
  tuple.t_data = header;
  heap_deform_tuple(&tuple, descriptor, values, nulls);
  for (i = 0; i < descriptor->natts; ++i) {
    const Form_pg_attribute attribute = TupleDescAttr(descriptor, i);
    if (attribute->attisdropped) {
      continue;
    }
    {
      const value_kind kind = cached_kind(cache, attribute->atttypid);
      if (nulls[i]) {
        pmd5_row_null(row);
      } else {
        add_value(row, cache, kind, values[i]);
      }
    }
  }
  ReleaseTupleDesc(descriptor);
  pfree(values);
  pfree(nulls);
}

static void add_varlena(pmd5_row* row, const type_cache* cache, value_kind kind,
                        Datum value) {
  struct varlena* detoasted = PG_DETOAST_DATUM_PACKED(value);
  const char* data = VARDATA_ANY(detoasted);
  size_t size = VARSIZE_ANY_EXHDR(detoasted);
  if (kind == KIND_BYTEA) {
    pmd5_row_bytes(row, data, size);
  } else {
    if (kind == KIND_BPCHAR) {
      while (size > 0 && data[size - 1] == ' ') {
        --size;
      }
    }
    add_text(row, cache, data, size);
  }
  if ((Pointer)detoasted != DatumGetPointer(value)) {
    pfree(detoasted);
  }
}

static void add_value(pmd5_row* row, type_cache* cache, value_kind kind,
                      Datum value) {
  switch (kind) {
    case KIND_INT2:
      pmd5_row_int64(row, DatumGetInt16(value));
      break;
    case KIND_INT4:
      pmd5_row_int64(row, DatumGetInt32(value));
      break;
    case KIND_INT8:
      pmd5_row_int64(row, DatumGetInt64(value));
      break;
    case KIND_BOOL:
      pmd5_row_int64(row, DatumGetBool(value) ? 1 : 0);
      break;
    case KIND_FLOAT4:
      pmd5_row_double(row, (double)DatumGetFloat4(value));
      break;
    case KIND_FLOAT8:
      pmd5_row_double(row, DatumGetFloat8(value));
      break;
    case KIND_NAME: {
      const char* name = NameStr(*DatumGetName(value));
      add_text(row, cache, name, strlen(name));
      break;
    }
    case KIND_CSTRING: {
      const char* text = DatumGetCString(value);
      add_text(row, cache, text, strlen(text));
      break;
    }
    case KIND_COMPOSITE:
      add_composite(row, cache, value);
      break;
    case KIND_TEXT:
    case KIND_BPCHAR:
    case KIND_BYTEA:
      add_varlena(row, cache, kind, value);
      break;
  }
}

/* The row digest of arguments 1.. under argument 0; false for a NULL
 * parameter. */
static bool row_digest(FunctionCallInfo fcinfo, unsigned char digest[16]) {
  type_cache* cache;
  pmd5_row row;
  int i;
  if (PG_ARGISNULL(0)) {
    return false;
  }
  cache = argument_types(fcinfo);
  pmd5_row_init(&row, pmd5_parameter_argument(fcinfo, 0));
  for (i = 1; i < PG_NARGS(); ++i) {
    if (PG_ARGISNULL(i)) {
      pmd5_row_null(&row);
    } else {
      add_value(&row, cache, cache->argument_kinds[i], PG_GETARG_DATUM(i));
    }
  }
  pmd5_row_final(&row, digest);
  return true;
}

static bytea* new_bytea(const unsigned char bytes[16]) {
  bytea* result = (bytea*)palloc(VARHDRSZ + 16);
  SET_VARSIZE(result, VARHDRSZ + 16);
  unsigned char* to = (unsigned char*)VARDATA(result);
  int i;
  for (i = 0; i < 16; ++i) {
    to[i] = bytes[i];
  }
  return result;
}

static text* new_hex(const unsigned char bytes[16]) {
  char hex[33];
  pmd5_hex(bytes, hex);
  return cstring_to_text_with_len(hex, 32);
}

Datum pmd5_sql_row_hex(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  if (!row_digest(fcinfo, digest)) {
    PG_RETURN_NULL();
  }
  PG_RETURN_TEXT_P(new_hex(digest));
}

Datum pmd5_sql_row_bytea(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  if (!row_digest(fcinfo, digest)) {
    PG_RETURN_NULL();
  }
  PG_RETURN_BYTEA_P(new_bytea(digest));
}

/* A digest given as bytea: exactly 16 bytes. */
static void bytea_digest(const char* function, Datum value,
                         unsigned char digest[16]) {
  const bytea* bytes = DatumGetByteaPP(value);
  const size_t size = VARSIZE_ANY_EXHDR(bytes);
  if (size != 16) {
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("%s: a digest is 16 bytes, not %zu", function, size)));
  }
  {
    const unsigned char* from = (const unsigned char*)VARDATA_ANY(bytes);
    int i;
    for (i = 0; i < 16; ++i) {
      digest[i] = from[i];
    }
  }
}

static int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  return -1;
}

/* A digest given as text: exactly 32 hexadecimal digits. */
static void hex_digest(const char* function, Datum value,
                       unsigned char digest[16]) {
  const text* hex = DatumGetTextPP(value);
  const char* digits = VARDATA_ANY(hex);
  int i;
  if (VARSIZE_ANY_EXHDR(hex) != 32) {
    i = -1;
  } else {
    for (i = 0; i < 16; ++i) {
      const int high = hex_value(digits[(ptrdiff_t)2 * i]);
      const int low = hex_value(digits[(ptrdiff_t)2 * i + 1]);
      if (high < 0 || low < 0) {
        break;
      }
      digest[i] = (unsigned char)(high << 4 | low);
    }
  }
  if (i != 16) {
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("%s: a digest is 32 hexadecimal digits", function),
             errdetail("The text given has %zu bytes or is not hexadecimal.",
                       VARSIZE_ANY_EXHDR(hex))));
  }
}

/* The aggregate's state: a 16-byte bytea, updated in place when the
 * executor owns it (the initial value is copied into each group's memory),
 * otherwise copied. */
static bytea* fingerprint_state(FunctionCallInfo fcinfo) {
  bytea* state = PG_GETARG_BYTEA_P(0);
  if (VARSIZE(state) != VARHDRSZ + 16) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("pmd5_fingerprint: a partial fingerprint is 16 "
                           "bytes")));
  }
  if (!AggCheckCallContext(fcinfo, NULL) ||
      (Pointer)state != DatumGetPointer(PG_GETARG_DATUM(0))) {
    state = new_bytea((const unsigned char*)VARDATA(state));
  }
  return state;
}

Datum pmd5_sql_fingerprint_bytea(PG_FUNCTION_ARGS) {
  bytea* state = fingerprint_state(fcinfo);
  unsigned char digest[16];
  bytea_digest("pmd5_fingerprint", PG_GETARG_DATUM(1), digest);
  pmd5_fingerprint_add((unsigned char*)VARDATA(state), digest);
  PG_RETURN_BYTEA_P(state);
}

Datum pmd5_sql_fingerprint_text(PG_FUNCTION_ARGS) {
  bytea* state = fingerprint_state(fcinfo);
  unsigned char digest[16];
  hex_digest("pmd5_fingerprint", PG_GETARG_DATUM(1), digest);
  pmd5_fingerprint_add((unsigned char*)VARDATA(state), digest);
  PG_RETURN_BYTEA_P(state);
}

/* A partial fingerprint adds to the sum exactly as a row's digest does. */
Datum pmd5_sql_fingerprint_combine(PG_FUNCTION_ARGS) {
  return pmd5_sql_fingerprint_bytea(fcinfo);
}

Datum pmd5_sql_fingerprint_final(PG_FUNCTION_ARGS) {
  unsigned char fingerprint[16];
  bytea_digest("pmd5_fingerprint", PG_GETARG_DATUM(0), fingerprint);
  PG_RETURN_TEXT_P(new_hex(fingerprint));
}

static int64 bucket_count(FunctionCallInfo fcinfo) {
  const int64 n = PG_GETARG_INT64(1);
  if (n < 1) {
    ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                    errmsg("pmd5_bucket count " INT64_FORMAT
                           " is out of range 1..9223372036854775807",
                           n)));
  }
  return n;
}

Datum pmd5_sql_bucket_bytea(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  const int64 n = bucket_count(fcinfo);
  bytea_digest("pmd5_bucket", PG_GETARG_DATUM(0), digest);
  PG_RETURN_INT64((int64)pmd5_bucket(digest, (uint64)n));
}

Datum pmd5_sql_bucket_text(PG_FUNCTION_ARGS) {
  unsigned char digest[16];
  const int64 n = bucket_count(fcinfo);
  hex_digest("pmd5_bucket", PG_GETARG_DATUM(0), digest);
  PG_RETURN_INT64((int64)pmd5_bucket(digest, (uint64)n));
}
