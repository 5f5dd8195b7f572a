// Second implementations to compare with: node:crypto's MD5 for parameter 0,
// and for other parameters the C++ library's, through pmd5-batch (PMD5_BATCH,
// or the release build's), which reads NUL-ended records.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

export function md5Hex(bytes) {
  return createHash("md5").update(bytes).digest("hex");
}

const releaseBatch = fileURLToPath(
  new URL("../../build/release/pmd5-batch", import.meta.url),
);
export const batchTool =
  process.env.PMD5_BATCH ?? (existsSync(releaseBatch) ? releaseBatch : null);
export const noBatchTool = batchTool === null
  ? "pmd5-batch not built: set PMD5_BATCH or build build/release/pmd5-batch"
  : false;

// The digests of texts (without NUL bytes) under parameter, one per text.
export function batchHex(texts, parameter) {
  const input = Buffer.concat(
    texts.flatMap((t) => [Buffer.from(t), Buffer.from([0])]),
  );
  const output = execFileSync(batchTool, ["-z", parameter.toString(16)], {
    input,
    maxBuffer: 1 << 30,
  });
  const lines = output.toString().split("\n");
  lines.pop();
  return lines;
}

// Deterministic pseudo-random bytes (xorshift), without NUL bytes if asked.
export function randomBytes(size, seed, noNul = false) {
  const bytes = new Uint8Array(size);
  let x = seed | 1;
  for (let i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    const b = x & 0xff;
    bytes[i] = noNul && b === 0 ? 1 : b;
  }
  return bytes;
}
