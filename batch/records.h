// Records of a stream, read in chunks, and their digests as hex lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmd5 {

// Where a stream's bytes come from: read fills buffer with up to capacity
// bytes and returns how many, 0 at the end of the stream, or -1 on an error
// with errno set.
struct input_source {
  long (*read)(void* context, unsigned char* buffer, std::size_t capacity);
  void* context;
};

// Whole records of a stream. A record longer than a chunk never sits in one:
// it is digested as it streams, and its digest comes first.
struct chunk {
  unsigned char* bytes;  // room for the reader's chunk capacity
  std::size_t size;
  // The stream ends with this chunk: bytes after its last delimiter, if
  // any, are the stream's last record.
  bool ends_stream;
  bool has_long_record;
  unsigned char long_record_digest[16];
};

// Reads one stream. The bytes of a record cut by the end of a chunk are
// carried into the next, so the previous chunk's buffer must stay untouched
// until next_chunk has returned for the next one.
struct record_reader {
  input_source source;
  std::size_t capacity;  // bytes in each chunk's buffer
  unsigned char delimiter;
  std::uint32_t parameter;
  const unsigned char* carry;
  std::size_t carry_size;
  bool at_end;
  int error;  // the errno of a failed read, else 0
};

record_reader make_record_reader(input_source source, std::size_t capacity,
                                 unsigned char delimiter,
                                 std::uint32_t parameter);

// Fills c with the stream's next records; false once there are none. After
// a failed read, the records complete before it are still returned, the
// record it cut short is dropped, and reader.error is set.
bool next_chunk(record_reader& reader, chunk& c);

// Where hex lines go: flush empties the buffer (writing it out, or handing
// it to whoever does) when a batch of lines would not fit.
struct line_sink {
  char* buffer;
  std::size_t capacity;  // at least line_size * (max_batch + 64)
  std::size_t size;
  void (*flush)(void* context, line_sink& sink);
  void* context;
};

// 32 lowercase hex digits and a newline; a bucket's line is shorter.
inline constexpr std::size_t line_size = 33;
// Records handed to md5_digest_many at once.
inline constexpr std::size_t max_batch = 512;

// What a record's line shows: its digest under parameter in hex, or, when
// buckets is not 0, that digest's bucket among buckets, in decimal.
struct line_form {
  std::uint32_t parameter;
  std::uint64_t buckets;
};

// Writes one line per record of c, in order, to sink.
void digest_chunk(const chunk& c, unsigned char delimiter,
                  const line_form& form, line_sink& sink);

}  // namespace pmd5
