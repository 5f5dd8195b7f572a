// Parts of a stream that can be read at any offset, such as a regular file,
// so that several jobs can read it at once, each its own part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmd5 {

// Reads up to capacity bytes at offset, as pread does: returns how many, 0
// past the end, or -1 with errno set.
struct positioned_source {
  long (*read_at)(void* context, unsigned char* buffer, std::size_t capacity,
                  std::uint64_t offset);
  void* context;
};

// The records that start at offsets in [begin, end) of a stream, read as a
// stream of their own: it starts with the first of them and ends after the
// delimiter of the last, or with the stream. Parts that tile a stream's
// bytes thus tile its records, and none needs another's bytes.
struct stream_part {
  positioned_source source;
  std::uint64_t next;  // offset of the next byte to read
  // The part ends with the first delimiter at or after end - 1.
  std::uint64_t last_start;
  std::uint64_t stream_end;
  unsigned char delimiter;
  bool done;
  // A read found the stream's end before stream_end: it shrank while read.
  bool ended_early;
};

// Finds where the part's first record starts: at stream_begin, or after
// the first delimiter from begin - 1 on. The bytes are read into buffer.
// Returns false, with errno set, if a read failed.
bool open_part(stream_part& part, positioned_source source,
               std::uint64_t stream_begin, std::uint64_t begin,
               std::uint64_t end, std::uint64_t stream_end,
               unsigned char delimiter, unsigned char* buffer,
               std::size_t capacity);

// The read of an input_source over an open part (context: its stream_part).
long read_part(void* context, unsigned char* buffer, std::size_t capacity);

}  // namespace pmd5
