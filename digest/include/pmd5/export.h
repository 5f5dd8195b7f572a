// Marks the library's public functions. A shared build hides every other
// symbol (-fvisibility=hidden), so that only these are part of its ABI.
#pragma once

#if defined(__GNUC__)
#define PMD5_API __attribute__((visibility("default")))
#else
#define PMD5_API
#endif
