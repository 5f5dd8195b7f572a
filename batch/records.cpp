#include "batch/records.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>
#include <pmd5/rows.h>

#include "common/hex.h"
#include "digest/md5_internal.h"

namespace pmd5 {
namespace {

// Fills the buffer from size on until it is full or the stream ends. A
// failed read ends the stream too, with reader.error set.
void fill(record_reader& reader, unsigned char* bytes, std::size_t& size) {
  while (size < reader.capacity && !reader.at_end) {
    const long count = reader.source.read(reader.source.context, bytes + size,
                                          reader.capacity - size);
    if (count <= 0) {
      reader.error = count < 0 ? errno : 0;
      reader.at_end = true;
      return;
    }
    size += static_cast<std::size_t>(count);
  }
}

std::size_t through_last_delimiter(const unsigned char* bytes, std::size_t size,
                                   unsigned char delimiter) {
  const auto* last =
      static_cast<const unsigned char*>(memrchr(bytes, delimiter, size));
  return last == nullptr ? 0 : static_cast<std::size_t>(last - bytes) + 1;
}

// Digests a record that fills the whole chunk and goes on past it: starts
// from the chunk's bytes and reads on, reusing the buffer, up to the record's
// delimiter or the end of the stream. The bytes read after the record are
// left at the start of the buffer. A record cut short by a failed read is
// dropped.
void stream_long_record(record_reader& reader, chunk& c, std::size_t& size) {
  md5_context context;
  md5_init(context, reader.parameter);
  md5_update(context, c.bytes, static_cast<std::uint32_t>(size));
  for (;;) {
    size = 0;
    fill(reader, c.bytes, size);
    const auto* end = static_cast<const unsigned char*>(
        std::memchr(c.bytes, reader.delimiter, size));
    const std::size_t part =
        end == nullptr ? size : static_cast<std::size_t>(end - c.bytes);
    md5_update(context, c.bytes, static_cast<std::uint32_t>(part));
    if (end == nullptr && !reader.at_end) {
      continue;
    }
    if (end == nullptr && reader.error != 0) {
      size = 0;
      return;
    }
    md5_final(context);
    std::memcpy(c.long_record_digest, context.digest, 16);
    c.has_long_record = true;
    const std::size_t after = end == nullptr ? size : part + 1;
    size -= after;
    std::memmove(c.bytes, c.bytes + after, size);
    return;
  }
}

}  // namespace

record_reader make_record_reader(input_source source, std::size_t capacity,
                                 unsigned char delimiter,
                                 std::uint32_t parameter) {
  return {source, capacity, delimiter, parameter, nullptr, 0, false, 0};
}

bool next_chunk(record_reader& reader, chunk& c) {
  c.size = 0;
  c.ends_stream = false;
  c.has_long_record = false;
  std::size_t size = reader.carry_size;
  if (size != 0) {
    std::memmove(c.bytes, reader.carry, size);
  }
  reader.carry_size = 0;
  for (;;) {
    fill(reader, c.bytes, size);
    if (reader.at_end) {
      // After a failed read, the record it cut short is dropped.
      c.ends_stream = reader.error == 0;
      c.size = c.ends_stream
                   ? size
                   : through_last_delimiter(c.bytes, size, reader.delimiter);
      return c.size != 0 || c.has_long_record;
    }
    c.size = through_last_delimiter(c.bytes, size, reader.delimiter);
    if (c.size != 0) {
      reader.carry = c.bytes + c.size;
      reader.carry_size = size - c.size;
      return true;
    }
    // One record fills the chunk. A chunk holds one streamed record at
    // most, ahead of its other records; a second waits for the next chunk.
    if (c.has_long_record) {
      reader.carry = c.bytes;
      reader.carry_size = size;
      return true;
    }
    stream_long_record(reader, c, size);
  }
}

namespace {

// Where records end, collected a block at a time, then digested and written
// as lines a batch at a time. A block may add up to 64 ends past a full
// batch.
constexpr std::size_t block_bytes = 64;

struct batch {
  const unsigned char* start;  // of the first record not yet digested
  const unsigned char* stops[max_batch + block_bytes];
  std::size_t stop_count;
  md5_text texts[max_batch + block_bytes];
  line_form form;
  line_sink* sink;
};

// Writes the line of each of count digests at text; returns its size.
std::size_t format_lines(const unsigned char* digests, std::size_t count,
                         std::uint64_t buckets, char* text) {
  if (buckets == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      format_hex(digests + 16 * i, text + line_size * i);
      text[line_size * i + 32] = '\n';
    }
    return line_size * count;
  }
  char* end = text;
  for (std::size_t i = 0; i < count; ++i) {
    // 19 digits at most, as buckets < 2^63.
    end = std::to_chars(end, end + line_size, bucket(digests + 16 * i, buckets))
              .ptr;
    *end++ = '\n';
  }
  return static_cast<std::size_t>(end - text);
}

// Digests the records that end at the collected stops, and a last one that
// ends at last_end if that is given.
void write_lines(batch& b, const unsigned char* last_end = nullptr) {
  std::size_t count = 0;
  const unsigned char* start = b.start;
  for (; count < b.stop_count; ++count) {
    b.texts[count] = {start, static_cast<std::size_t>(b.stops[count] - start),
                      b.form.parameter};
    start = b.stops[count] + 1;
  }
  if (last_end != nullptr) {
    b.texts[count++] = {start, static_cast<std::size_t>(last_end - start),
                        b.form.parameter};
  }
  b.start = start;
  b.stop_count = 0;

  unsigned char digests[16 * (max_batch + block_bytes)];
  md5_digest_many(b.texts, count, digests);
  line_sink& sink = *b.sink;
  if (sink.capacity - sink.size < line_size * count) {
    sink.flush(sink.context, sink);
  }
  sink.size +=
      format_lines(digests, count, b.form.buckets, sink.buffer + sink.size);
}

#if defined(__SSE2__)
// Baseline x86-64 has no popcnt instruction, and std::popcount would call
// the compiler's runtime for one.
int count_bits(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ULL;
  bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((bits * 0x0101010101010101ULL) >> 56);
}

// Bit i is set where bytes[i] is the delimiter.
std::uint64_t delimiter_mask(const unsigned char* bytes, __m128i delimiters) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < block_bytes / 16; ++i) {
    const __m128i sixteen =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
    const auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, delimiters)));
    mask |= std::uint64_t{found} << (16 * i);
  }
  return mask;
}
#endif

// Collects the ends of the records in [b.start, end), digesting a batch
// whenever one is full; the bytes after the last delimiter are left.
void split_records(batch& b, const unsigned char* end,
                   unsigned char delimiter) {
  const unsigned char* scanned = b.start;
#if defined(__SSE2__)
  // A block of 64 bytes holds a few records' ends; writing four without a
  // branch covers most blocks, so short records cost no mispredicted
  // branches, which a call to memchr each would.
  const __m128i delimiters = _mm_set1_epi8(static_cast<char>(delimiter));
  for (; end - scanned >= static_cast<std::ptrdiff_t>(block_bytes);
       scanned += block_bytes) {
    std::uint64_t mask = delimiter_mask(scanned, delimiters);
    const auto count = static_cast<std::size_t>(count_bits(mask));
    const unsigned char** stops = b.stops + b.stop_count;
    for (std::size_t i = 0; i < 4; ++i) {
      stops[i] = scanned + std::countr_zero(mask);
      mask &= mask - 1;
    }
    for (std::size_t i = 4; i < count; ++i) {
      stops[i] = scanned + std::countr_zero(mask);
      mask &= mask - 1;
    }
    b.stop_count += count;
    if (b.stop_count >= max_batch) {
      write_lines(b);
    }
  }
#endif
  for (;;) {
    const auto* stop = static_cast<const unsigned char*>(std::memchr(
        scanned, delimiter, static_cast<std::size_t>(end - scanned)));
    if (stop == nullptr) {
      return;
    }
    b.stops[b.stop_count++] = stop;
    scanned = stop + 1;
    if (b.stop_count >= max_batch) {
      write_lines(b);
    }
  }
}

}  // namespace

void digest_chunk(const chunk& c, unsigned char delimiter,
                  const line_form& form, line_sink& sink) {
  if (c.has_long_record) {
    if (sink.capacity - sink.size < line_size) {
      sink.flush(sink.context, sink);
    }
    sink.size += format_lines(c.long_record_digest, 1, form.buckets,
                              sink.buffer + sink.size);
  }
  batch b;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  b.start = c.bytes;
  b.stop_count = 0;
  b.form = form;
  b.sink = &sink;
  const unsigned char* end = c.bytes + c.size;
  split_records(b, end, delimiter);
  // Only the stream's last record may end without a delimiter.
  const unsigned char* rest =
      b.stop_count == 0 ? b.start : b.stops[b.stop_count - 1] + 1;
  write_lines(b, rest != end ? end : nullptr);
}

}  // namespace pmd5
