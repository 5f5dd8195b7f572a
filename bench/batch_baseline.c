/* The baseline for pmd5-batch's speed: what a C programmer would write with
 * libcrypto. Reads FILE in 1 MiB blocks, digests each line (without its
 * newline) with MD5 whose chaining words are offset by PARAMETER, and writes
 * the hex lines through a buffered stdout.
 *
 *   batch_baseline PARAMETER FILE */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void put_digest(const unsigned char *line, size_t size,
                       uint32_t parameter) {
  static const char digits[] = "0123456789abcdef";
  MD5_CTX context;
  unsigned char digest[16];
  char text[33];
  MD5_Init(&context);
  context.A += 0x9E3779B9u * parameter;
  context.B += 0x7F4A7C15u * parameter;
  context.C += 0x85EBCA6Bu * parameter;
  context.D += 0xC2B2AE35u * parameter;
  MD5_Update(&context, line, size);
  MD5_Final(digest, &context);
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  text[32] = '\n';
  fwrite(text, 1, 33, stdout);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: batch_baseline PARAMETER FILE\n", stderr);
    return 1;
  }
  const uint32_t parameter = (uint32_t)strtoul(argv[1], NULL, 16);
  FILE *input = fopen(argv[2], "rb");
  if (input == NULL) {
    perror(argv[2]);
    return 1;
  }
  enum { block = 1 << 20 };
  /* A line longer than a block is not expected here. */
  static unsigned char buffer[2 * block];
  size_t kept = 0;
  for (;;) {
    const size_t count = fread(buffer + kept, 1, block, input);
    const size_t size = kept + count;
    size_t start = 0;
    for (;;) {
      const unsigned char *end = memchr(buffer + start, '\n', size - start);
      if (end == NULL) {
        break;
      }
      put_digest(buffer + start, (size_t)(end - buffer) - start, parameter);
      start = (size_t)(end - buffer) + 1;
    }
    kept = size - start;
    memmove(buffer, buffer + start, kept);
    if (count == 0) {
      break;
    }
  }
  if (kept != 0) {
    put_digest(buffer, kept, parameter);
  }
  fclose(input);
  return fflush(stdout) == 0 ? 0 : 1;
}
