/* The digest of one bytea or text value, read in pieces with an interrupt
 * check between them, wherever the value lies. */
#ifndef PMD5_POSTGRESQL_VALUE_DIGEST_H
#define PMD5_POSTGRESQL_VALUE_DIGEST_H

/* clang-format off */
#include "postgres.h"
/* clang-format on */

void pmd5_value_digest(Datum datum, uint32 parameter, unsigned char digest[16]);

#endif
