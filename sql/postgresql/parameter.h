/* The digest parameter of an SQL call: a bigint in 0..4294967295, else
 * SQLSTATE 22003. */
#ifndef PMD5_POSTGRESQL_PARAMETER_H
#define PMD5_POSTGRESQL_PARAMETER_H

/* clang-format off */
#include "postgres.h"
/* clang-format on */

#include "fmgr.h"

uint32 pmd5_parameter_argument(FunctionCallInfo fcinfo, int argument);

#endif
