/* What the extension's files share: reading a parameter argument, and
 * registering the row functions beside the digest functions. */
#ifndef PMD5_SQLITE_ARGUMENTS_H
#define PMD5_SQLITE_ARGUMENTS_H

#include <sqlite3ext.h>
#include <stdint.h>

/* Reads a parameter that is not NULL into parameter; on failure reports
 * the error and returns 0. */
int pmd5_sqlite_parameter(sqlite3_context* context, sqlite3_value* value,
                          uint32_t* parameter);

/* pmd5_row, pmd5_row_blob, pmd5_fingerprint and pmd5_bucket, with flags. */
int pmd5_sqlite_register_rows(sqlite3* db, int flags);

#endif
