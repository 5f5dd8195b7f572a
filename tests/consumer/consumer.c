/* A C program that uses the installed library through <pmd5/pmd5.h>, as
 * another project would; it prints what consumer.cpp prints. */
#include <stdio.h>

#include <pmd5/pmd5.h>

static void print(const unsigned char digest[16]) {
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
  return 0;
}
