// The package against node:crypto (parameter 0) and the C++ library
// (other parameters), through every way in: one digest, streams, many texts
// and columns, with every kind of argument, and its errors.
import { createHash as cryptoHash } from "node:crypto";
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  createHash,
  digest,
  digestColumn,
  digestMany,
  hexdigest,
  hexdigestMany,
} from "../index.js";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { wasm } from "../lib/module.js";
import { batchHex, md5Hex, noBatchTool, randomBytes } from "./oracle.mjs";

// Where the padding changes shape, around a block, the work area's piece
// (1 MiB) and a batch's bytes (4 MiB).
const edgeSizes = [
  0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20,
  (1 << 20) + 1, (4 << 20) + 3,
];

function hexOf(bytes) {
  return Buffer.from(bytes).toString("hex");
}

function splitHex(digests) {
  const hex = [];
  for (let i = 0; i < digests.length; i += 16) {
    hex.push(hexOf(digests.subarray(i, i + 16)));
  }
  return hex;
}

// Texts laid out as a column: their bytes one after another and n + 1
// offsets of the given type, starting at `start`.
function column(texts, Offsets, start = 0) {
  const total = texts.reduce((sum, t) => sum + t.length, 0);
  const data = new Uint8Array(start + total + 5);
  const offsets = new Offsets(texts.length + 1);
  let at = start;
  offsets[0] = Offsets === BigInt64Array ? BigInt(at) : at;
  texts.forEach((t, i) => {
    data.set(t, at);
    at += t.length;
    offsets[i + 1] = Offsets === BigInt64Array ? BigInt(at) : at;
  });
  return { data, offsets };
}

// Random sizes up to 300 bytes after the edge sizes, so that lanes refill.
function sampleTexts(count, seed, noNul = false) {
  const texts = edgeSizes.map((size, i) => randomBytes(size, seed + i, noNul));
  for (let i = texts.length; i < count; ++i) {
    texts.push(randomBytes((i * 7919) % 301, seed + i, noNul));
  }
  return texts;
}

test("parameter 0 is MD5 on every way in", () => {
  const texts = sampleTexts(200, 1);
  const expected = texts.map(md5Hex);
  texts.forEach((t, i) => {
    assert.equal(hexdigest(t), expected[i], `${t.length} bytes`);
    assert.equal(hexOf(digest(t, 0n)), expected[i]);
  });
  assert.deepEqual(hexdigestMany(texts), expected);
  assert.deepEqual(splitHex(digestMany(texts, 0)), expected);
  for (const Offsets of [Int32Array, Uint32Array, BigInt64Array]) {
    const { data, offsets } = column(texts, Offsets, 3);
    assert.deepEqual(splitHex(digestColumn(data, offsets)), expected, Offsets.name);
  }
  // A stream cut into pieces of every size around a block.
  for (const t of texts.filter((t) => t.length > 0 && t.length < 5000)) {
    const h = createHash();
    for (let at = 0, piece = 1; at < t.length; at += piece, piece = (piece * 3) % 131 + 1) {
      h.update(t.subarray(at, at + piece));
    }
    assert.equal(h.hexdigest(), md5Hex(t), `${t.length} bytes in pieces`);
  }
});

test("other parameters agree with the C++ library", { skip: noBatchTool }, () => {
  const texts = sampleTexts(120, 7, true);
  const parameters = [1, 0x1f, 0x9e3779b9, 0xffffffff];
  const expected = new Map(parameters.map((p) => [p, batchHex(texts, p)]));
  assert.equal(hexdigest("hello", 0x1f), "c7d95aae045c9c7a402bc30592320e71");
  for (const p of parameters) {
    const want = expected.get(p);
    assert.deepEqual(hexdigestMany(texts, p), want, `digestMany under ${p}`);
    assert.deepEqual(hexdigestMany(texts, BigInt(p)), want);
    texts.forEach((t, i) => assert.equal(hexdigest(t, p), want[i]));
    const { data, offsets } = column(texts, Int32Array);
    assert.deepEqual(splitHex(digestColumn(data, offsets, p)), want);
    const h = createHash(BigInt(p));
    const whole = texts[texts.length - 1];
    h.update(whole.subarray(0, 10)).update(whole.subarray(10));
    assert.equal(h.hexdigest(), want[texts.length - 1]);
  }
  // One parameter per text, as an array, a Uint32Array and BigInts.
  const each = texts.map((_, i) => parameters[i % parameters.length]);
  const want = texts.map((_, i) => expected.get(each[i])[i]);
  assert.deepEqual(hexdigestMany(texts, each), want);
  assert.deepEqual(hexdigestMany(texts, Uint32Array.from(each)), want);
  assert.deepEqual(hexdigestMany(texts, each.map(BigInt)), want);
  const { data, offsets } = column(texts, BigInt64Array, 9);
  assert.deepEqual(splitHex(digestColumn(data, offsets, each)), want);
});

// tests/wasm_lanes_check.cpp, built by the wasm preset beside the module.
const lanesCheck = fileURLToPath(
  new URL("../../build/wasm/js/pmd5_wasm_lanes_check.wasm", import.meta.url),
);

test("the SIMD128 lanes agree with the single stream inside the module: texts and stream pieces", {
  skip: existsSync(lanesCheck) ? false : "build the wasm preset first",
}, () => {
  const check = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(lanesCheck)));
  assert.equal(check.exports.check_lanes(), 0, "digests that disagree");
});

test("many texts across batches: more than a batch holds, and long texts among short", () => {
  const texts = [];
  for (let i = 0; i < 40000; ++i) {
    texts.push(randomBytes(i % 97, i));
  }
  texts[5] = randomBytes(5 << 20, 99); // longer than a batch
  texts[30000] = "é".repeat(3 << 20); // a string longer than a batch
  const expected = texts.map(md5Hex);
  assert.deepEqual(hexdigestMany(texts), expected);
  const { data, offsets } = column(texts.map((t) => Buffer.from(t)), Uint32Array);
  assert.deepEqual(splitHex(digestColumn(data, offsets)), expected);
  const into = new Uint8Array(16 * texts.length + 16).fill(0xa5);
  assert.equal(digestMany(texts, 0, into), into);
  assert.deepEqual(splitHex(into.subarray(0, 16 * texts.length)), expected);
  assert.deepEqual([...into.subarray(16 * texts.length)], Array(16).fill(0xa5));
});

test("every kind of data gives the digest of its bytes", () => {
  const bytes = randomBytes(300, 3);
  const backing = new Uint8Array(1024).fill(0x55);
  backing.set(bytes, 8);
  const views = {
    Uint8Array: bytes,
    Buffer: Buffer.from(bytes),
    ArrayBuffer: bytes.slice().buffer,
    SharedArrayBuffer: (() => {
      const shared = new SharedArrayBuffer(300);
      new Uint8Array(shared).set(bytes);
      return shared;
    })(),
    "a subarray of a larger buffer": backing.subarray(8, 308),
    DataView: new DataView(backing.buffer, 8, 300),
    Uint16Array: new Uint16Array(backing.buffer, 8, 150),
    Float64Array: new Float64Array(backing.buffer, 8, 37), // 296 bytes
  };
  for (const [kind, view] of Object.entries(views)) {
    const want = md5Hex(kind === "Float64Array" ? bytes.subarray(0, 296) : bytes);
    assert.equal(hexdigest(view), want, kind);
    assert.equal(createHash().update(view).hexdigest(), want, kind);
    assert.deepEqual(hexdigestMany([view, view]), [want, want], kind);
  }
  // Every kind among runs of short Uint8Arrays in one call, which lays out
  // the runs on a path of their own.
  const mixed = [];
  const mixedWant = [];
  Object.entries(views).forEach(([kind, view], k) => {
    for (let i = 0; i < 40; ++i) {
      const short = randomBytes((k * 40 + i) % 70, k * 100 + i);
      mixed.push(short);
      mixedWant.push(md5Hex(short));
    }
    mixed.push(view);
    mixedWant.push(md5Hex(kind === "Float64Array" ? bytes.subarray(0, 296) : bytes));
    mixed.push("naïve café");
    mixedWant.push(md5Hex(new TextEncoder().encode("naïve café")));
  });
  assert.deepEqual(hexdigestMany(mixed), mixedWant);
  // Strings are UTF-8 as TextEncoder makes it; a lone surrogate is U+FFFD.
  const strings = ["", "hello", "naïve café", "日本語", "😀 emoji", "a\ud800b", "\udc00", "x\ud83d"];
  for (const s of strings) {
    const want = md5Hex(new TextEncoder().encode(s));
    assert.equal(hexdigest(s), want, JSON.stringify(s));
    assert.equal(createHash().update(s).hexdigest(), want);
    assert.deepEqual(hexdigestMany([s, s]), [want, want]);
  }
  assert.equal(hexdigest("a\ud800b"), hexdigest("a\ufffdb"));
  // A long string is encoded in pieces without splitting a surrogate pair.
  const long = "😀".repeat(300000) + "a\ud800";
  assert.equal(hexdigest(long), md5Hex(new TextEncoder().encode(long)));
  assert.equal(createHash().update(long).hexdigest(), md5Hex(new TextEncoder().encode(long)));
  // A column's data may be any view; its offsets index the view's bytes.
  const view = new DataView(backing.buffer, 8, 300);
  assert.deepEqual(
    splitHex(digestColumn(view, new Int32Array([0, 100, 300]))),
    [md5Hex(bytes.subarray(0, 100)), md5Hex(bytes.subarray(100))],
  );
  assert.equal(digestColumn(bytes, new Int32Array([7])).length, 0);
  assert.equal(digestMany([]).length, 0);
});

test("a parameter outside 0 to 2^32-1 is an error that names the range", () => {
  const range = /0 to 2\^32-1/;
  for (const bad of [-1, 2 ** 32, 1.5, NaN, Infinity, -1n, 2n ** 32n]) {
    for (const call of [
      () => digest("x", bad),
      () => hexdigest("x", bad),
      () => createHash(bad),
      () => digestMany(["x"], bad),
      () => digestMany(["x"], [bad]),
      () => digestColumn(new Uint8Array(1), new Int32Array([0, 1]), bad),
    ]) {
      assert.throws(call, (e) => e instanceof RangeError && range.test(e.message), String(bad));
    }
  }
  for (const bad of ["1", null, {}, true]) {
    assert.throws(() => digest("x", bad), (e) => e instanceof TypeError && range.test(e.message));
    assert.throws(() => digestMany(["x", "y"], [0, bad]), TypeError);
  }
  assert.throws(() => digestMany(["x", "y"], [1]), /1 parameters for 2 texts/);
  assert.equal(hexdigest("x", 2 ** 32 - 1), hexdigest("x", 2n ** 32n - 1n));
});

test("data of another kind is a TypeError", () => {
  for (const bad of [123, null, undefined, {}, [1, 2], Symbol("s")]) {
    assert.throws(() => digest(bad), TypeError);
    assert.throws(() => createHash().update(bad), TypeError);
    assert.throws(() => digestMany([bad]), /texts\[0\]/);
  }
  assert.throws(() => digestMany("abc"), TypeError);
  assert.throws(() => digestColumn("abc", new Int32Array([0, 1])), TypeError);
  assert.throws(() => digestMany(["a"], 0, new Uint8Array(15)), RangeError);
  assert.throws(() => digestMany(["a"], 0, [0]), TypeError);
});

test("bad offsets are errors, and nothing outside the arrays is read", () => {
  const data = new Uint8Array(10);
  const cases = [
    [new Int32Array([0, 5, 4]), /offsets\[2\] is 4/],
    [new Int32Array([0, 11]), /offsets\[1\] is 11/],
    [new Int32Array([-1, 2]), /offsets\[0\] is -1/],
    [new Int32Array([11]), /offsets\[0\] is 11/],
    [new Uint32Array([0, 0xffffffff]), /offsets\[1\] is 4294967295/],
    [new BigInt64Array([0n, -1n]), /offsets\[1\] is -1/],
    [new BigInt64Array([0n, 2n ** 40n]), /offsets\[1\] is 1099511627776/],
    [new Int32Array([]), /at least one/],
  ];
  for (const [offsets, message] of cases) {
    assert.throws(() => digestColumn(data, offsets), (e) => e instanceof RangeError && message.test(e.message), String(offsets));
  }
  for (const bad of [new Float64Array([0, 1]), [0, 1], new Int16Array([0, 1]), new BigUint64Array([0n, 1n])]) {
    assert.throws(() => digestColumn(data, bad), TypeError);
  }
  // The view's end is the limit, not its buffer's.
  const backing = new Uint8Array(64);
  assert.throws(() => digestColumn(backing.subarray(0, 10), new Int32Array([0, 20])), RangeError);
  assert.throws(() => digestColumn(data, new Int32Array([0, 1, 2]), [1]), /1 parameters for 2 texts/);
});

test("a call back into pmd5 from a getter of digestMany's arguments is refused", () => {
  const texts = ["a", "b", "c"];
  Object.defineProperty(texts, 1, { get: () => (hexdigest("x"), "b") });
  assert.throws(() => digestMany(texts), /called from inside digestMany/);
  const parameters = [0, 0];
  Object.defineProperty(parameters, 1, { get: () => (digestMany(["y"]), 0) });
  assert.throws(() => digestColumn(new Uint8Array(2), new Int32Array([0, 1, 2]), parameters), /called from inside/);
  // Afterwards every function works again.
  assert.equal(hexdigestMany(["abc"])[0], md5Hex("abc"));
  assert.equal(createHash().update("abc").hexdigest(), md5Hex("abc"));
});

test("a stream digests at any time, goes on, and copies", () => {
  const bytes = randomBytes(1000, 5);
  const h = createHash(0);
  assert.equal(h.update(bytes.subarray(0, 10)), h);
  assert.equal(h.hexdigest(), md5Hex(bytes.subarray(0, 10)));
  assert.equal(h.hexdigest(), md5Hex(bytes.subarray(0, 10)));
  const fork = h.copy();
  h.update(bytes.subarray(10, 700));
  const other = createHash().update("interleaved");
  assert.equal(h.hexdigest(), md5Hex(bytes.subarray(0, 700)));
  fork.update("different");
  assert.equal(fork.hexdigest(), md5Hex(Buffer.concat([bytes.subarray(0, 10), Buffer.from("different")])));
  const forkOfFork = fork.copy();
  h.update(bytes.subarray(700));
  assert.equal(h.hexdigest(), md5Hex(bytes));
  assert.equal(other.update(" streams").hexdigest(), md5Hex("interleaved streams"));
  assert.equal(forkOfFork.hexdigest(), fork.hexdigest());
  assert.equal(createHash().hexdigest(), md5Hex(""));
  assert.equal(createHash().copy().update("abc").hexdigest(), md5Hex("abc"));
  assert.equal(Buffer.from(h.digest()).toString("hex"), h.hexdigest());
  // Many objects, used in turn, each keep their own stream.
  const hashes = Array.from({ length: 50 }, (_, i) => createHash(0).update(String(i)));
  hashes.forEach((x, i) => x.update("-"));
  hashes.forEach((x, i) => assert.equal(x.hexdigest(), md5Hex(`${i}-`)));
});

test("a 4 GiB stream keeps the module's memory a few MiB", () => {
  const piece = randomBytes(1 << 20, 11);
  const h = createHash();
  const reference = createHash(0);
  const oracle = cryptoHash("md5");
  for (let i = 0; i < 4096; ++i) {
    h.update(piece);
    oracle.update(piece);
  }
  h.update(piece.subarray(0, 5));
  oracle.update(piece.subarray(0, 5));
  assert.equal(h.hexdigest(), oracle.digest("hex"));
  assert.ok(
    wasm.memory.buffer.byteLength <= 8 << 20,
    `the module's memory grew to ${wasm.memory.buffer.byteLength} bytes`,
  );
  assert.equal(reference.hexdigest(), md5Hex(""));
});
