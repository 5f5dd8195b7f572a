/*
 * Thin loops over read(2) and write(2) that try again on EINTR and return any other error.
 */
#include "common/io.h"

#include <unistd.h>

#include <cerrno>

namespace pmd5 {

ssize_t read_some(int fd, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = read(fd, buffer, capacity);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size != 0) {
    const ssize_t count = write(fd, bytes, size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // After a partial write of 10 of 25 bytes, the next pass sends the remaining 15.
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace pmd5
