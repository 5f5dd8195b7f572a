/*
 * Divides a stream that can be read at any offset into parts by where records start, so that
 * neighbouring parts neither share a record nor lose one. open_part must come first: it fills in
 * the stream_part and searches for the delimiter ahead of the part's first record. read_part then
 * hands out bytes from there, advancing next, until the part's last record or the stream ends. All
 * state between calls is in the stream_part.
 */
#include "batch/parts.h"

#include <algorithm>
#include <cstring>

namespace pmd5 {
namespace {

// Most records are short: the first look for the end of the one that a part
// starts in reads no more than this.
constexpr std::size_t first_look = 4096;

}  // namespace

bool open_part(stream_part& part, positioned_source source,
               std::uint64_t stream_begin, std::uint64_t begin,
               std::uint64_t end, std::uint64_t stream_end,
               unsigned char delimiter, unsigned char* buffer,
               std::size_t capacity) {
  part = {source, begin, end - 1, stream_end, delimiter, false, false};
  if (begin == stream_begin) {
    return true;
  }
  // A delimiter at end - 1 or later starts a record of the next part.
  std::size_t look = std::min(first_look, capacity);
  // Starts one byte early, as a delimiter at begin - 1 means a record starts at begin itself. For
  // begin 100 and end 200 it searches offsets 99 to 198.
  for (std::uint64_t offset = begin - 1; offset < end - 1; look = capacity) {
    const long count =
        source.read_at(source.context, buffer,
                       std::min<std::uint64_t>(look, end - 1 - offset), offset);
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      part.ended_early = true;
      break;
    }
    const auto* found = static_cast<const unsigned char*>(
        std::memchr(buffer, delimiter, static_cast<std::size_t>(count)));
    if (found != nullptr) {
      part.next = offset + static_cast<std::uint64_t>(found - buffer) + 1;
      return true;
    }
    offset += static_cast<std::uint64_t>(count);
  }
  // No record starts in this part, so read_part must return 0 at once.
  part.done = true;
  return true;
}

long read_part(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& part = *static_cast<stream_part*>(context);
  if (part.done || part.next >= part.stream_end) {
    return 0;
  }
  long count = part.source.read_at(
      part.source.context, buffer,
      std::min<std::uint64_t>(capacity, part.stream_end - part.next),
      part.next);
  if (count == 0) {
    part.ended_early = true;
  }
  if (count <= 0) {
    return count;
  }
  const std::uint64_t after = part.next + static_cast<std::uint64_t>(count);
  // Delimiters before last_start end records that others of this part follow, so the search skips
  // them.
  if (after > part.last_start) {
    const std::size_t from =
        part.next >= part.last_start
            ? 0
            : static_cast<std::size_t>(part.last_start - part.next);
    const auto* found = static_cast<const unsigned char*>(std::memchr(
        buffer + from, part.delimiter, static_cast<std::size_t>(count) - from));
    if (found != nullptr) {
      // Bytes after this delimiter are left out, as they belong to later parts.
      count = found - buffer + 1;
      part.done = true;
    }
  }
  part.next += static_cast<std::uint64_t>(count);
  return count;
}

}  // namespace pmd5
