// The WebAssembly module's exports, the JavaScript package's way into the
// library. Every pointer is an offset into the module's memory, which the
// JavaScript side lays out from pmd5_js_free_memory() on: the module itself
// has no heap, only its static data and stack below that point.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>
#include <pmd5/rows.h>

#define PMD5_JS_EXPORT(name) extern "C" __attribute__((export_name(#name)))

// The linker's symbol for the end of the static data and stack.
extern "C" unsigned char
    __heap_base;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Texts handed to md5_digest_many a batch at a time, from the stack.
constexpr std::size_t texts_per_batch = 512;

}  // namespace

// The first byte past the module's data and stack, aligned for any use.
PMD5_JS_EXPORT(pmd5_js_free_memory) std::uintptr_t pmd5_js_free_memory() {
  const auto base = reinterpret_cast<std::uintptr_t>(&__heap_base);
  return (base + 15) & ~std::uintptr_t{15};
}

PMD5_JS_EXPORT(pmd5_js_context_size) std::size_t pmd5_js_context_size() {
  return sizeof(pmd5::md5_context);
}

PMD5_JS_EXPORT(pmd5_js_init)
void pmd5_js_init(pmd5::md5_context* context, std::uint32_t parameter) {
  pmd5::md5_init(*context, parameter);
}

PMD5_JS_EXPORT(pmd5_js_update)
void pmd5_js_update(pmd5::md5_context* context, const unsigned char* bytes,
                    std::uint32_t size) {
  pmd5::md5_update(*context, bytes, size);
}

// The digest of what the context has taken in so far; the context itself
// goes on unchanged, so that the stream may continue.
PMD5_JS_EXPORT(pmd5_js_digest_so_far)
void pmd5_js_digest_so_far(const pmd5::md5_context* context,
                           unsigned char* digest) {
  pmd5::md5_context finished = *context;
  pmd5::md5_final(finished);
  std::memcpy(digest, finished.digest, sizeof finished.digest);
}

PMD5_JS_EXPORT(pmd5_js_digest)
void pmd5_js_digest(const unsigned char* bytes, std::size_t size,
                    std::uint32_t parameter, unsigned char* digest) {
  pmd5::md5_digest(bytes, size, parameter, digest);
}

// Digests count texts laid out as a column: text i is bytes[ends[i] -
// ends[0], ends[i + 1] - ends[0]), under parameters[i], or under parameter
// when parameters is null. The caller has checked that ends never decrease.
PMD5_JS_EXPORT(pmd5_js_digest_column)
void pmd5_js_digest_column(const unsigned char* bytes,
                           const std::uint32_t* ends, std::size_t count,
                           std::uint32_t parameter,
                           const std::uint32_t* parameters,
                           unsigned char* digests) {
  pmd5::md5_text batch[texts_per_batch];
  const std::uint32_t base = ends[0];
  while (count > 0) {
    const std::size_t run = count < texts_per_batch ? count : texts_per_batch;
    for (std::size_t i = 0; i < run; ++i) {
      batch[i] = {bytes + (ends[i] - base), ends[i + 1] - ends[i],
                  parameters != nullptr ? parameters[i] : parameter};
    }
    pmd5::md5_digest_many(batch, run, digests);
    ends += run;
    if (parameters != nullptr) {
      parameters += run;
    }
    digests += 16 * run;
    count -= run;
  }
}

namespace {

// The kinds of value in a row as the JavaScript side lays them out.
enum row_value_kind : std::uint32_t {
  value_null = 0,
  value_int64 = 1,
  value_double = 2,
  value_text = 3,
  value_bytes = 4,
};

// One value of a row, 16 bytes: its kind, then for text and bytes their
// size and, in payload, their offset among the row's bytes; for numbers,
// payload holds the int64 or the double's bits. JavaScript writes each
// field with a typed array in one store, which is how it hands over a row
// without a call into the module per value.
struct row_value {
  std::uint32_t kind;
  std::uint32_t size;
  std::uint64_t payload;
};

void feed_row(pmd5::row_context& row, const row_value* values,
              std::size_t count, const unsigned char* bytes) {
  for (std::size_t i = 0; i < count; ++i) {
    const row_value& value = values[i];
    switch (value.kind) {
      case value_null:
        pmd5::row_null(row);
        break;
      case value_int64:
        pmd5::row_int64(row, static_cast<std::int64_t>(value.payload));
        break;
      case value_double: {
        double number = 0;
        std::memcpy(&number, &value.payload, sizeof number);
        pmd5::row_double(row, number);
        break;
      }
      case value_text:
        pmd5::row_text(row, bytes + value.payload, value.size);
        break;
      default:
        pmd5::row_bytes(row, bytes + value.payload, value.size);
        break;
    }
  }
}

}  // namespace

// A whole row at once: count values, their text and bytes at bytes.
PMD5_JS_EXPORT(pmd5_js_digest_row)
void pmd5_js_digest_row(const row_value* values, std::size_t count,
                        const unsigned char* bytes, std::uint32_t parameter,
                        unsigned char* digest) {
  pmd5::row_context row{};
  pmd5::row_init(row, parameter);
  feed_row(row, values, count, bytes);
  pmd5::row_final(row, digest);
}

// A row too long for the work area goes through a context in pieces: its
// values a batch at a time, and a long text or bytes as a header and then
// their bytes through pmd5_js_update (the context's digest is its first
// member).
PMD5_JS_EXPORT(pmd5_js_row_init)
void pmd5_js_row_init(pmd5::row_context* row, std::uint32_t parameter) {
  pmd5::row_init(*row, parameter);
}

PMD5_JS_EXPORT(pmd5_js_row_values)
void pmd5_js_row_values(pmd5::row_context* row, const row_value* values,
                        std::size_t count, const unsigned char* bytes) {
  feed_row(*row, values, count, bytes);
}

PMD5_JS_EXPORT(pmd5_js_row_header)
void pmd5_js_row_header(pmd5::row_context* row, std::uint32_t kind,
                        double size) {
  unsigned char header[pmd5::row_header_max];
  const auto length = static_cast<std::uint64_t>(size);
  const std::size_t written = kind == value_text
                                  ? pmd5::encode_text_header(header, length)
                                  : pmd5::encode_bytes_header(header, length);
  pmd5::md5_update(row->md5, header, written);
}

PMD5_JS_EXPORT(pmd5_js_row_final)
void pmd5_js_row_final(pmd5::row_context* row, unsigned char* digest) {
  pmd5::row_final(*row, digest);
}

PMD5_JS_EXPORT(pmd5_js_row_context_size)
std::size_t pmd5_js_row_context_size() { return sizeof(pmd5::row_context); }

// Adds count digests at digests to the fingerprint at fingerprint.
PMD5_JS_EXPORT(pmd5_js_fingerprint_sum)
void pmd5_js_fingerprint_sum(unsigned char* fingerprint,
                             const unsigned char* digests, std::size_t count) {
  pmd5::fingerprint_sum(fingerprint, digests, count);
}

// The bucket of the digest at digest for n = high * 2^32 + low, written at
// out as its low and high 32-bit words: JavaScript passes no 64-bit integer
// without making a BigInt.
PMD5_JS_EXPORT(pmd5_js_bucket)
void pmd5_js_bucket(const unsigned char* digest, std::uint32_t high,
                    std::uint32_t low, std::uint32_t* out) {
  const std::uint64_t bucket =
      pmd5::bucket(digest, (std::uint64_t{high} << 32U) | low);
  out[0] = static_cast<std::uint32_t>(bucket);
  out[1] = static_cast<std::uint32_t>(bucket >> 32U);
}
