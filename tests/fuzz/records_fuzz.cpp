// Reads a fuzzed stream through the record reader, either in turn or in
// parts at offsets as regular files are read, with fuzzed sizes and perhaps
// a failed read, digests the chunks into lines and compares them with a
// plain reference: split the bytes at every delimiter, digest each record
// with md5_digest.
//
// Input: byte 0 picks the delimiter (bit 0: NUL or LF), whether a read fails
// (bit 1) and whether the stream is read in parts (bit 2); bytes 1-2 are the
// chunk size, bytes 3-4 where the read fails, byte 5 the most a read
// returns, byte 6 the part size and byte 7 where the stream starts in the
// bytes, all taken modulo what makes sense; the rest is the bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pmd5/md5_many.h>

#include "batch/parts.h"
#include "batch/records.h"
#include "common/hex.h"

namespace {

constexpr std::uint32_t parameter = 0x1f;

// Reads as a disk with one bad byte does: a read that reaches fail_at stops
// short before it, and one that starts there fails.
struct fuzzed_bytes {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t fail_at;  // size or beyond: no failure
  std::size_t most_per_read;
  std::size_t position;  // for reads in turn
};

long read_fuzzed_at(void* context, unsigned char* buffer, std::size_t capacity,
                    std::uint64_t offset) {
  const auto& source = *static_cast<const fuzzed_bytes*>(context);
  if (offset == source.fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t stop =
      offset < source.fail_at && source.fail_at < source.size ? source.fail_at
                                                              : source.size;
  if (offset >= stop) {
    return 0;
  }
  std::size_t count = std::min(capacity, source.most_per_read);
  count = std::min<std::size_t>(count, stop - offset);
  std::memcpy(buffer, source.bytes + offset, count);
  return static_cast<long>(count);
}

long read_fuzzed(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& source = *static_cast<fuzzed_bytes*>(context);
  const long count = read_fuzzed_at(context, buffer, capacity, source.position);
  source.position += count > 0 ? static_cast<std::size_t>(count) : 0;
  return count;
}

void append_lines(void* context, pmd5::line_sink& sink) {
  static_cast<std::string*>(context)->append(sink.buffer, sink.size);
  sink.size = 0;
}

std::string line_of(const std::uint8_t* bytes, std::size_t size) {
  unsigned char digest[16];
  pmd5::md5_digest(bytes, size, parameter, digest);
  char text[pmd5::line_size];
  pmd5::format_hex(digest, text);
  text[32] = '\n';
  return {text, pmd5::line_size};
}

// The lines of every record of bytes [begin, end) that a delimiter ends,
// and of the bytes after the last delimiter if with_last.
std::string reference_lines(const std::uint8_t* bytes, std::size_t begin,
                            std::size_t end, unsigned char delimiter,
                            bool with_last) {
  std::string lines;
  std::size_t start = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (bytes[i] == delimiter) {
      lines += line_of(bytes + start, i - start);
      start = i + 1;
    }
  }
  if (with_last && start < end) {
    lines += line_of(bytes + start, end - start);
  }
  return lines;
}

// Digests every chunk the reader gives; returns the reader's error.
int digest_stream(pmd5::record_reader& reader, unsigned char* buffers[2],
                  unsigned char delimiter, std::string& lines) {
  std::vector<char> output(pmd5::line_size * pmd5::max_batch);
  pmd5::line_sink sink{output.data(), output.size(), 0, append_lines, &lines};
  // With two buffers, they take turns, as the tool's jobs do: a chunk's
  // carried bytes are read from the previous one.
  for (std::size_t turn = 0;; ++turn) {
    pmd5::chunk c{};
    c.bytes = buffers[turn % 2];
    if (!pmd5::next_chunk(reader, c)) {
      break;
    }
    pmd5::digest_chunk(c, delimiter, {parameter, 0}, sink);
  }
  append_lines(&lines, sink);
  return reader.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  constexpr std::size_t header = 8;
  if (size < header) {
    return 0;
  }
  const unsigned char delimiter = (data[0] & 1) != 0 ? '\0' : '\n';
  const bool fails = (data[0] & 2) != 0;
  const bool in_parts = (data[0] & 4) != 0;
  const std::size_t capacity = 1 + (data[1] | std::size_t{data[2]} << 8) % 300;
  const std::size_t byte_count = size - header;
  fuzzed_bytes source{
      data + header, byte_count,
      fails ? (data[3] | std::size_t{data[4]} << 8) % (byte_count + 1)
            : SIZE_MAX,
      1 + std::size_t{data[5]}, 0};
  const std::size_t part_size = 1 + std::size_t{data[6]};
  const std::size_t stream_begin = data[7] % (byte_count + 1);
  source.position = stream_begin;

  std::vector<unsigned char> space(2 * capacity);
  unsigned char* buffers[2] = {space.data(), space.data() + capacity};
  std::string lines;
  bool failed = false;
  if (!in_parts) {
    pmd5::record_reader reader = pmd5::make_record_reader(
        {read_fuzzed, &source}, capacity, delimiter, parameter);
    failed = digest_stream(reader, buffers, delimiter, lines) != 0;
    // Every record complete before a failed read, and no other.
    const bool reaches_failure = fails && stream_begin <= source.fail_at;
    const std::size_t readable = reaches_failure ? source.fail_at : byte_count;
    if (failed != reaches_failure ||
        lines != reference_lines(source.bytes, stream_begin, readable,
                                 delimiter, !failed)) {
      std::abort();
    }
    return 0;
  }

  // The parts in order, as the tool writes them: once one fails, the lines
  // of the parts after it are dropped.
  for (std::size_t begin = stream_begin; begin < byte_count;
       begin += part_size) {
    const std::size_t end = std::min(begin + part_size, byte_count);
    pmd5::stream_part part{};
    std::string part_lines;
    bool part_failed = false;
    if (!pmd5::open_part(part, {read_fuzzed_at, &source}, stream_begin, begin,
                         end, byte_count, delimiter, buffers[0], capacity)) {
      part_failed = true;
    } else {
      pmd5::record_reader reader = pmd5::make_record_reader(
          {pmd5::read_part, &part}, capacity, delimiter, parameter);
      unsigned char* one_buffer[2] = {buffers[0], buffers[0]};
      part_failed =
          digest_stream(reader, one_buffer, delimiter, part_lines) != 0;
    }
    if (!failed) {
      lines += part_lines;
    }
    failed = failed || part_failed;
  }
  // Every byte of the stream is read by some part, so a bad one is met.
  // The lines before it are the records' own, in order.
  const std::string expected =
      reference_lines(source.bytes, stream_begin, byte_count, delimiter, true);
  const bool reaches_failure =
      stream_begin <= source.fail_at && source.fail_at < byte_count;
  if (failed != reaches_failure || (!failed && lines != expected) ||
      expected.compare(0, lines.size(), lines) != 0) {
    std::abort();
  }
  return 0;
}
