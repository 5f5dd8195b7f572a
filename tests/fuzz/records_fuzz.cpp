// Reads a fuzzed stream through the record reader, with a fuzzed chunk size,
// fuzzed read sizes and perhaps a failed read, digests the chunks into lines
// and compares them with a plain reference: split the bytes at every
// delimiter, digest each record with md5_digest.
//
// Input: byte 0 picks the delimiter (bit 0: NUL or LF) and whether a read
// fails (bit 1); bytes 1-2 are the chunk size, bytes 3-4 where the read
// fails, byte 5 the most a read returns, all taken modulo what makes sense;
// the rest is the stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/records.h"
#include "digest/md5_many.h"

namespace {

struct fuzzed_stream {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t position;
  std::size_t fail_at;  // size or beyond: no failure
  std::size_t most_per_read;
};

long read_fuzzed(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& stream = *static_cast<fuzzed_stream*>(context);
  if (stream.position == stream.fail_at) {
    errno = EIO;
    return -1;
  }
  std::size_t count =
      capacity < stream.most_per_read ? capacity : stream.most_per_read;
  const std::size_t stop =
      stream.fail_at < stream.size ? stream.fail_at : stream.size;
  count = count < stop - stream.position ? count : stop - stream.position;
  std::memcpy(buffer, stream.bytes + stream.position, count);
  stream.position += count;
  return static_cast<long>(count);
}

void append_lines(void* context, pmd5::line_sink& sink) {
  static_cast<std::string*>(context)->append(sink.buffer, sink.size);
  sink.size = 0;
}

std::string line_of(const std::uint8_t* bytes, std::size_t size,
                    std::uint32_t parameter) {
  unsigned char digest[16];
  pmd5::md5_digest(bytes, size, parameter, digest);
  char text[pmd5::line_size];
  pmd5::format_hex(digest, text);
  text[32] = '\n';
  return {text, pmd5::line_size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  constexpr std::size_t header = 6;
  if (size < header) {
    return 0;
  }
  const unsigned char delimiter = (data[0] & 1) != 0 ? '\0' : '\n';
  const bool fails = (data[0] & 2) != 0;
  const std::size_t capacity = 1 + (data[1] | std::size_t{data[2]} << 8) % 300;
  const std::uint8_t* stream_bytes = data + header;
  const std::size_t stream_size = size - header;
  const std::size_t fail_at =
      fails ? (data[3] | std::size_t{data[4]} << 8) % (stream_size + 1)
            : SIZE_MAX;
  const std::size_t most_per_read = 1 + data[5];
  constexpr std::uint32_t parameter = 0x1f;

  // The reference: every record a delimiter ends, and the bytes after the
  // last delimiter unless a failed read cut them short.
  const std::size_t readable = fails ? fail_at : stream_size;
  std::string expected;
  std::size_t start = 0;
  for (std::size_t i = 0; i < readable; ++i) {
    if (stream_bytes[i] == delimiter) {
      expected += line_of(stream_bytes + start, i - start, parameter);
      start = i + 1;
    }
  }
  if (!fails && start < readable) {
    expected += line_of(stream_bytes + start, readable - start, parameter);
  }

  fuzzed_stream stream{stream_bytes, stream_size, 0, fail_at, most_per_read};
  pmd5::record_reader reader = pmd5::make_record_reader(
      {read_fuzzed, &stream}, capacity, delimiter, parameter);
  // Two buffers in turn, as the tool uses them: a chunk's carried bytes are
  // read from the previous one.
  std::vector<unsigned char> buffers[2] = {
      std::vector<unsigned char>(capacity),
      std::vector<unsigned char>(capacity)};
  std::vector<char> output(pmd5::line_size * pmd5::max_batch);
  std::string lines;
  pmd5::line_sink sink{output.data(), output.size(), 0, append_lines, &lines};
  for (std::size_t turn = 0;; ++turn) {
    pmd5::chunk c{};
    c.bytes = buffers[turn % 2].data();
    if (!pmd5::next_chunk(reader, c)) {
      break;
    }
    pmd5::digest_chunk(c, delimiter, parameter, sink);
  }
  append_lines(&lines, sink);
  if (lines != expected || (reader.error != 0) != fails) {
    std::abort();
  }
  return 0;
}
