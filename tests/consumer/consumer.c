/* A C program that uses the installed library through <pmd5/pmd5.h>, as
 * another project would; it prints what consumer.cpp prints. */
#include <stdio.h>

#include <pmd5/pmd5.h>

static void print(const unsigned char digest[16]) {
  /* Room for the 32 hex digits of 16 bytes plus the NUL that %s needs. */
  char hex[33];
  pmd5_hex(digest, hex);
  printf("%s\n", hex);
}

int main(void) {
  const char hello[] = "hello";
  pmd5_context context;
  unsigned char digest[16];
  pmd5_init(&context, 0x1f);
  pmd5_update(&context, hello, 2);
  /* Splitting "hello" into "he" and "llo" must give the digest of the whole text, which the first
     entry of texts computes under the same parameter. */
  pmd5_update(&context, hello + 2, 3);
  pmd5_final(&context, digest);
  print(digest);

  const pmd5_text texts[] = {{hello, 5, 0x1f}, {hello, 5, 0}, {NULL, 0, 1}};
  unsigned char digests[3 * 16];
  pmd5_digest_many(texts, 3, digests);
  for (int i = 0; i < 3; ++i) {
    print(digests + 16 * i);
  }
  pmd5_digest("abc", 3, 0, digest);
  print(digest);

  pmd5_row row;
  const unsigned char two_bytes[] = {1, 2};
  pmd5_row_init(&row, 7);
  pmd5_row_int64(&row, 42);
  pmd5_row_double(&row, 2.5);
  pmd5_row_text(&row, "x", 1);
  pmd5_row_int64(&row, 1);
  pmd5_row_bytes(&row, two_bytes, 2);
  pmd5_row_null(&row);
  pmd5_row_final(&row, digest);
  print(digest);
  /* The row digest has overwritten the array, so "hello" is digested again before its bucket out
     of 100 is taken. */
  pmd5_digest(hello, 5, 0x1f, digest);
  printf("%llu\n", (unsigned long long)pmd5_bucket(digest, 100));
  return 0;
}
