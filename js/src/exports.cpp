// The WebAssembly module's exports, the JavaScript package's way into the
// library. Every pointer is an offset into the module's memory, which the
// JavaScript side lays out from pmd5_js_free_memory() on: the module itself
// has no heap, only its static data and stack below that point.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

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
