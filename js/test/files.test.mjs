// digestBlob and digestFiles in Node: Blobs of 0 B, 1 B and 64 MiB
// against the library's own digest of the same bytes, pmd5sum and
// node:crypto (Node's Blobs stop at 4 GiB: the 5 GiB one is digested in
// Chromium, by page.test.mjs); the pool's results against one worker's; an abort mid-way
// that leaves no thread behind; files that cannot be read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash as md5 } from "node:crypto";
import { mkdtempSync, openAsBlob, readFileSync, rmSync, unlinkSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { digest, digestBlob, digestFiles, FileReadError } from "../index.js";
import { randomBytes } from "./oracle.mjs";
import { noSumTool, sumTool } from "./oracle.mjs";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const MiB = 1 << 20;

// pmd5sum's digest of `parts` repeated `count` times, streamed to its
// standard input: no file of that size is written.
function sumOfStream(parts, count, parameter) {
  return new Promise((resolve, reject) => {
    const child = spawn(sumTool, ["-p", parameter.toString(16), "-"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    let out = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(out.slice(0, 32)) : reject(new Error(`pmd5sum exited ${code}`))));
    let i = 0;
    const write = () => {
      while (i < count) {
        const more = child.stdin.write(parts[i++ % parts.length]);
        if (!more) {
          child.stdin.once("drain", write);
          return;
        }
      }
      child.stdin.end();
    };
    write();
  });
}

// The threads of this process: a worker_threads worker is one of them.
const threads = () => Number(/Threads:\s+(\d+)/.exec(readFileSync("/proc/self/status", "utf8"))[1]);

test("digestBlob: 0 B, 1 B and 64 MiB equal digest() of the same bytes and pmd5sum", { skip: noSumTool }, async () => {
  const part = randomBytes(MiB, 7);
  const cases = [
    { blob: new Blob([]), bytes: new Uint8Array(0) },
    { blob: new Blob([Uint8Array.of(0x61)]), bytes: Uint8Array.of(0x61) },
    { blob: new Blob(Array(64).fill(part)), bytes: Buffer.concat(Array(64).fill(part)) },
  ];
  for (const parameter of [0, 0x1f, 0xffffffff]) {
    for (const { blob, bytes } of cases) {
      const got = hex(await digestBlob(blob, parameter));
      assert.equal(got, hex(digest(bytes, parameter)), `${bytes.length} B under ${parameter}`);
      if (parameter === 0) {
        assert.equal(got, md5("md5").update(bytes).digest("hex"));
      }
      // Slices of an odd size cut the blocks at every offset.
      assert.equal(hex(await digestBlob(blob, parameter, { chunkSize: 65537 })), got);
    }
    const [, , big] = cases;
    assert.equal(hex(await digestBlob(big.blob, parameter)), await sumOfStream([part], 64, parameter));
  }
});

test("digestBlob: an abort rejects with the signal's reason and lets go of the stream", async () => {
  const part = randomBytes(MiB, 3);
  const blob = new Blob(Array(256).fill(part));
  const controller = new AbortController();
  const reason = new Error("stop here");
  let calls = 0;
  const pending = digestBlob(blob, 0, {
    signal: controller.signal,
    onProgress: () => {
      if (++calls === 1) {
        controller.abort(reason);
      }
    },
  });
  await assert.rejects(pending, (error) => error === reason);
  await assert.rejects(digestBlob(blob, 0, { signal: AbortSignal.abort(reason) }), (e) => e === reason);
  // Bad arguments are named.
  await assert.rejects(digestBlob("x"), /blob must be a Blob/);
  await assert.rejects(digestBlob(blob, 0, { chunkSize: 0 }), /options\.chunkSize/);
  await assert.rejects(digestBlob(blob, 0, { onProgress: 1 }), /options\.onProgress/);
  await assert.rejects(digestBlob(blob, -1), /parameter/);
});

function folderOf(sizes, seed) {
  const dir = mkdtempSync(join(tmpdir(), "pmd5-files-"));
  const paths = sizes.map((size, i) => {
    const path = join(dir, `file ${i}`);
    writeFileSync(path, randomBytes(size, seed + i));
    return path;
  });
  return { dir, paths };
}

// Sizes of every kind: empty, around a block, and past the point where a
// file is streamed on its own (1 MiB).
const sizes = [0, 1, 55, 56, 63, 64, 65, 1000, 4096, 65536, MiB, MiB + 1, 3 * MiB + 17, 200, 7, 0, 12345];

test("digestFiles: paths and Blobs on 1 worker and on 8 give the same digests, in input order", async () => {
  const { dir, paths } = folderOf(sizes, 100);
  try {
    const want = paths.map((path) => hex(digest(readFileSync(path), 0x1f)));
    const progress = [];
    const one = (await digestFiles(paths, 0x1f, { workers: 1 })).map(hex);
    const eight = (await digestFiles(paths, 0x1f, { workers: 8, onProgress: (p) => progress.push(p) })).map(hex);
    assert.deepEqual(one, want);
    assert.deepEqual(eight, want);
    const total = sizes.reduce((a, b) => a + b, 0);
    assert.deepEqual(progress.at(-1), { bytes: total, totalBytes: total, files: sizes.length, totalFiles: sizes.length });
    const blobs = paths.map((path) => new Blob([readFileSync(path)]));
    assert.deepEqual((await digestFiles(blobs, 0x1f, { workers: 3 })).map(hex), want);
    assert.deepEqual(await digestFiles([], 0), []);
  } finally {
    rmSync(dir, { recursive: true });
  }
});

test("digestFiles: an abort mid-way rejects with its reason and leaves no worker running", async () => {
  const { dir, paths } = folderOf([8 * MiB, 8 * MiB, 8 * MiB, ...Array(40).fill(20000)], 200);
  try {
    await digestFiles(paths.slice(0, 2), 0, { workers: 2 }); // threads Node keeps once started
    const before = threads();
    const controller = new AbortController();
    const reason = new Error("cancelled");
    let seen = 0;
    const pending = digestFiles(paths, 0, {
      workers: 8,
      signal: controller.signal,
      onProgress: ({ bytes }) => {
        seen = bytes;
        if (bytes > 0) {
          controller.abort(reason);
        }
      },
    });
    await assert.rejects(pending, (error) => error === reason);
    assert.ok(seen > 0);
    assert.equal(threads(), before, "every worker thread is gone once the call has settled");
  } finally {
    rmSync(dir, { recursive: true });
  }
});

test("digestFiles: a file that cannot be read rejects naming it, or with errors: \"keep\" takes its place", async () => {
  const { dir, paths } = folderOf([10, 2 * MiB, 30], 300);
  try {
    const gone = join(dir, "removed after it was listed");
    const locked = join(dir, "no permission");
    writeFileSync(locked, "x");
    chmodSync(locked, 0);
    const canRead = (() => {
      try {
        readFileSync(locked);
        return true; // root reads it anyway
      } catch {
        return false;
      }
    })();
    const before = threads();
    const list = [paths[0], gone, paths[1], dir, paths[2]];
    await assert.rejects(digestFiles(list, 0, { workers: 2 }), (error) => {
      assert.ok(error instanceof FileReadError);
      assert.equal(error.index, 1);
      assert.match(error.message, /removed after it was listed.*ENOENT/);
      return true;
    });
    const kept = await digestFiles(list, 0, { workers: 2, errors: "keep" });
    assert.equal(hex(kept[0]), hex(digest(readFileSync(paths[0]))));
    assert.ok(kept[1] instanceof FileReadError);
    assert.match(kept[3].message, /not a regular file/);
    assert.equal(hex(kept[4]), hex(digest(readFileSync(paths[2]))));
    if (!canRead) {
      const [outcome] = await digestFiles([locked], 0, { errors: "keep" });
      assert.match(outcome.message, /no permission.*EACCES/);
    }
    // Blobs of files, one removed before it is read: the batch's joined
    // read fails, and each of its files is then read on its own. Node
    // cannot send such a Blob to a worker, so a large one fails by name.
    if (typeof openAsBlob === "function") {
      const removed = join(dir, "opened then removed");
      writeFileSync(removed, "gone soon");
      const opened = await Promise.all([paths[0], removed, paths[2], paths[1]].map((path) => openAsBlob(path)));
      unlinkSync(removed);
      const outcomes = await digestFiles(opened, 0, { workers: 1, errors: "keep" });
      assert.deepEqual([0, 2].map((i) => hex(outcomes[i])), [paths[0], paths[2]].map((path) => hex(digest(readFileSync(path)))));
      assert.ok(outcomes[1] instanceof FileReadError && outcomes[1].index === 1);
      assert.match(outcomes[3].message, /files\[3\].*give its path instead/);
    }
    // A Blob that fails while it is read: the error names it too.
    const failing = { size: 5, name: "flaky.bin", stream: () => new ReadableStream({ pull: (c) => c.error(new Error("disk went away")) }) };
    await assert.rejects(digestBlob(failing), /disk went away/);
    assert.equal(threads(), before);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("digestFiles refuses what it cannot digest, naming the argument", async () => {
  await assert.rejects(digestFiles(5), /files must be an iterable/);
  await assert.rejects(digestFiles([new Blob([]), 5]), /files\[1\]/);
  await assert.rejects(digestFiles([], 0, { workers: 0 }), /options\.workers/);
  await assert.rejects(digestFiles([], 0, { errors: "ignore" }), /options\.errors/);
  // A callback that throws fails the call with its error, workers and all.
  const before = threads();
  const boom = new Error("from the caller's callback");
  await assert.rejects(
    digestFiles([new Blob(["a"]), new Blob(["b"])], 0, { workers: 2, onFile: () => { throw boom; } }),
    (error) => error === boom,
  );
  assert.equal(threads(), before);
});
