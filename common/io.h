// Reads and writes that go on after a signal interrupts them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace pmd5 {

// One read(2) of up to capacity bytes, repeated while a signal interrupts
// it: the bytes read, 0 at the end, or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t capacity);

// Writes all bytes to fd, going on after interrupted or partial writes.
// False, with errno set, if a write failed.
bool write_all(int fd, const char* bytes, std::size_t size);

}  // namespace pmd5
