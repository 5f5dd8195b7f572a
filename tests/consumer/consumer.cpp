// A program that uses the installed library, as another project would: one
// digest through the context, three at once through md5_digest_many, a row
// digest and a bucket.
#include <cstdio>

#include <pmd5/hex_digest.h>
#include <pmd5/md5.h>
#include <pmd5/md5_many.h>
#include <pmd5/rows.h>

namespace {

void print(const unsigned char digest[16]) {
  for (int i = 0; i < 16; ++i) {
    std::printf("%02x", digest[i]);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const auto* hello = reinterpret_cast<const unsigned char*>("hello");
  pmd5::md5_context context;
  pmd5::md5_init(context, 0x1f);
  pmd5::md5_update(context, hello, 5);
  pmd5::md5_final(context);
  print(context.digest);

  const pmd5::md5_text texts[] = {
      {hello, 5, 0x1f}, {hello, 5, 0}, {nullptr, 0, 1}};
  unsigned char digests[3 * 16];
  pmd5::md5_digest_many(texts, 3, digests);
  for (int i = 0; i < 3; ++i) {
    print(digests + 16 * i);
  }
  std::printf("%s\n", pmd5::hex_digest("abc", 0));

  pmd5::row_context row;
  const unsigned char two_bytes[] = {1, 2};
  pmd5::row_init(row, 7);
  pmd5::row_int64(row, 42);
  pmd5::row_double(row, 2.5);
  pmd5::row_text(row, reinterpret_cast<const unsigned char*>("x"), 1);
  pmd5::row_int64(row, 1);
  pmd5::row_bytes(row, two_bytes, 2);
  pmd5::row_null(row);
  unsigned char digest[16];
  pmd5::row_final(row, digest);
  print(digest);
  std::printf("%llu\n", static_cast<unsigned long long>(
                            pmd5::bucket(context.digest, 100)));
  return 0;
}
