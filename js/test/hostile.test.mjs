// Callers that fight back: getters, valueOf and toString, resizable and
// detached ArrayBuffers, outputs that share memory with inputs, and a
// SharedArrayBuffer that a Worker rewrites during the call. Every call must
// give the right digests for what it read, or throw; never a wrong digest.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Worker } from "node:worker_threads";

import * as pmd5 from "../index.js";
import { encodeRow, md5Hex, randomBytes } from "./oracle.mjs";

const { bucket, createHash, decimal, digest, digestColumn, digestFiles, digestMany, digestRow, fingerprint, timestamp, uuid } = pmd5;

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const split = (digests) =>
  Array.from({ length: digests.length / 16 }, (_, i) => hex(digests.subarray(16 * i, 16 * i + 16)));
const bytesHex = (list) => list.map((b) => md5Hex(b));

function detach(buffer) {
  structuredClone(buffer, { transfer: [buffer] });
}

function resizable(bytes, max = 4096) {
  const buffer = new ArrayBuffer(bytes.length, { maxByteLength: max });
  new Uint8Array(buffer).set(bytes);
  return buffer;
}

// An array whose element `at` is a getter that runs `effect` and counts its
// reads, giving `value`.
function withGetter(array, at, value, effect = () => {}) {
  const reads = { count: 0 };
  Object.defineProperty(array, at, {
    get() {
      reads.count += 1;
      effect();
      return value;
    },
  });
  return reads;
}

// Runs body while a Worker runs source with workerData. The Worker runs
// while stop[0] stays 0; it writes one whole pass of valid values before it
// posts its first message, so body never sees memory the Worker has not yet
// written, and body starts only on that message (no polling, no sleeps).
async function whileWorkerRuns(source, workerData, stop, body) {
  const worker = new Worker(source, { eval: true, workerData });
  try {
    await new Promise((resolve, reject) => {
      worker.once("message", resolve);
      worker.once("error", reject);
      worker.once("exit", (code) => reject(new Error(`the Worker exited (${code}) before it ran`)));
    });
    await body();
  } finally {
    Atomics.store(stop, 0, 1);
    await worker.terminate();
  }
}

// Repeats round until done() holds and at least `least` ms have passed, for
// at most `most` ms: what a Worker writes is seen whenever the scheduler
// lets it run, which on a busy machine may take a while, so the test waits
// for it rather than assert that it happened within a time.
function repeatUntil(round, done, least = 3000, most = 120000) {
  const start = Date.now();
  let rounds = 0;
  for (;;) {
    round();
    ++rounds;
    const spent = Date.now() - start;
    if ((spent >= least && done()) || spent >= most) {
      return rounds;
    }
  }
}

const abc = new TextEncoder().encode("abc");
const ten = randomBytes(10, 3);
const twenty = randomBytes(20, 4);

// Each case builds its arguments afresh and returns [call, want]: want is
// the digests (hex, joined) the call must give if it returns, or an Error
// type it must throw. `throwsOr` lets a case accept either.
const cases = {
  "digest: a Uint8Array whose own length lies": () => {
    const data = ten.slice();
    Object.defineProperty(data, "length", { value: 1 << 20 });
    Object.defineProperty(data, "byteLength", { value: 1 << 20 });
    return [() => digest(data), md5Hex(ten)];
  },
  "digest: a DataView whose own buffer and extent lie": () => {
    const view = new DataView(ten.slice().buffer, 2, 5);
    Object.defineProperty(view, "byteOffset", { value: 0 });
    Object.defineProperty(view, "byteLength", { value: 10 });
    return [() => digest(view), md5Hex(ten.subarray(2, 7))];
  },
  "digest: an object with valueOf and toString": () => [
    () => digest({ valueOf: () => "abc", toString: () => "abc" }),
    TypeError,
  ],
  "digest: a parameter with valueOf": () => [() => digest("abc", { valueOf: () => 1 }), TypeError],
  "digest: a String object": () => [() => digest(new String("abc")), TypeError],
  "digest: a detached ArrayBuffer's view": () => {
    const data = ten.slice();
    detach(data.buffer);
    return [() => digest(data), TypeError];
  },
  "digest: a detached ArrayBuffer": () => {
    const buffer = ten.slice().buffer;
    detach(buffer);
    return [() => digest(buffer), TypeError];
  },
  "digest: a length-tracking view of a shrunk resizable ArrayBuffer": () => {
    const buffer = resizable(twenty);
    const view = new Uint8Array(buffer);
    buffer.resize(5);
    return [() => digest(view), md5Hex(twenty.subarray(0, 5))];
  },
  "digest: a fixed view past a shrunk resizable ArrayBuffer": () => {
    const buffer = resizable(twenty);
    const view = new Uint16Array(buffer, 0, 10);
    buffer.resize(5);
    // An out-of-bounds view reads as no bytes, in JavaScript as here.
    return [() => digest(view), md5Hex("")];
  },
  "update: a Uint8Array whose own length lies": () => {
    const data = ten.slice();
    Object.defineProperty(data, "length", { value: 3 });
    return [() => createHash().update(data).digest(), md5Hex(ten)];
  },
  "createHash: a parameter with toString": () => [() => createHash({ toString: () => "1" }), TypeError],
  "digestMany: each text read once, by a getter": () => {
    const texts = ["a", "b", "c"];
    let value = "first";
    const reads = withGetter(texts, 1, undefined, () => {});
    Object.defineProperty(texts, 1, {
      get() {
        reads.count += 1;
        const now = value;
        value = "second";
        return now;
      },
    });
    return [
      () => {
        const result = digestMany(texts);
        assert.equal(reads.count, 1, "texts[1] read once");
        return result;
      },
      bytesHex(["a", "first", "c"]),
    ];
  },
  "digestMany: a getter that turns a short Uint8Array into a long one": () => {
    const texts = [abc];
    let calls = 0;
    Object.defineProperty(texts, 0, {
      get: () => (calls++ === 0 ? new Uint8Array(5 << 20) : abc),
    });
    return [() => digestMany(texts), [md5Hex(new Uint8Array(5 << 20))]];
  },
  "digestMany: a proxy whose length changes as it is read": () => {
    let length = 2;
    const texts = new Proxy(["a", "b", "c"], {
      get(target, key) {
        if (key === "length") {
          return length++;
        }
        return target[key];
      },
    });
    return [() => digestMany(texts), bytesHex(["a", "b"])];
  },
  "digestMany: a parameter getter that empties the texts": () => {
    const texts = ["a", "b"];
    const parameters = [0, 0];
    withGetter(parameters, 0, 0, () => (texts.length = 0));
    return [() => digestMany(texts, parameters), TypeError];
  },
  "digestMany: a parameter getter that detaches a text": () => {
    const text = ten.slice();
    const parameters = [0, 0];
    withGetter(parameters, 1, 0, () => detach(text.buffer));
    return [() => digestMany(["a", text], parameters), TypeError];
  },
  "digestMany: a parameter getter that shrinks a text's resizable buffer": () => {
    const buffer = resizable(twenty);
    const parameters = [0, 0];
    withGetter(parameters, 1, 0, () => buffer.resize(7));
    return [() => digestMany([new Uint8Array(buffer), "x"], parameters), bytesHex([twenty.subarray(0, 7), "x"])];
  },
  "digestMany: a parameter getter that detaches into": () => {
    const into = new Uint8Array(32);
    const parameters = [0, 0];
    withGetter(parameters, 1, 0, () => detach(into.buffer));
    return [() => digestMany(["a", "b"], parameters, into), RangeError];
  },
  "digestMany: a text getter that detaches into": () => {
    const into = new Uint8Array(16 * 20000);
    const texts = Array.from({ length: 20000 }, (_, i) => String(i));
    withGetter(texts, 19999, "x", () => detach(into.buffer));
    return [() => digestMany(texts, 0, into), TypeError];
  },
  "digestMany: parameters with valueOf": () => [() => digestMany(["a"], [{ valueOf: () => 0 }]), TypeError],
  "digestColumn: a parameter getter that shrinks data's resizable buffer": () => {
    const buffer = resizable(twenty);
    const parameters = [0, 0];
    withGetter(parameters, 0, 0, () => buffer.resize(5));
    return [() => digestColumn(new Uint8Array(buffer), new Int32Array([0, 10, 20]), parameters), RangeError];
  },
  "digestColumn: a parameter getter that detaches data": () => {
    const data = twenty.slice();
    const parameters = [0, 0];
    withGetter(parameters, 0, 0, () => detach(data.buffer));
    return [() => digestColumn(data, new Int32Array([0, 10, 20]), parameters), TypeError];
  },
  "digestColumn: a parameter getter that shrinks the offsets' buffer": () => {
    const buffer = new ArrayBuffer(12, { maxByteLength: 64 });
    new Int32Array(buffer).set([0, 10, 20]);
    const parameters = [0, 0];
    withGetter(parameters, 0, 0, () => buffer.resize(8));
    return [() => digestColumn(twenty, new Int32Array(buffer), parameters), RangeError];
  },
  "digestColumn: a parameter getter that rewrites the offsets": () => {
    const offsets = new Int32Array([0, 10, 20]);
    const parameters = [0, 0];
    withGetter(parameters, 1, 0, () => offsets.set([0, 5, 20]));
    return [() => digestColumn(twenty, offsets, parameters), bytesHex([twenty.subarray(0, 5), twenty.subarray(5)])];
  },
  "digestColumn: offsets whose own length lies": () => {
    const offsets = new Int32Array([0, 10, 20]);
    Object.defineProperty(offsets, "length", { value: 2 });
    return [() => digestColumn(twenty, offsets), bytesHex([twenty.subarray(0, 10), twenty.subarray(10)])];
  },
  "digestColumn: data whose own length lies": () => {
    const data = twenty.slice();
    Object.defineProperty(data, "length", { value: 4096 });
    return [() => digestColumn(data, new Int32Array([0, 10, 4000])), RangeError];
  },
  "digestColumn: a parameters proxy whose length changes": () => {
    let length = 2;
    const parameters = new Proxy([0, 0], {
      get: (target, key) => (key === "length" ? length++ : target[key]),
    });
    return [() => digestColumn(twenty, new Int32Array([0, 10, 20]), parameters), bytesHex([twenty.subarray(0, 10), twenty.subarray(10)])];
  },
  "digestColumn: into is data": () => {
    const buffer = randomBytes(64, 9);
    return [() => digestColumn(buffer, new Int32Array([0, 1, 2, 3, 4]), 0, buffer), RangeError];
  },
  "digestColumn: data a Uint32Array over into's buffer": () => {
    const into = new Uint8Array(256);
    return [() => digestColumn(new Uint32Array(into.buffer, 16, 8), new Int32Array([0, 16, 32]), 0, into.subarray(0, 32)), RangeError];
  },
  "digestColumn: offsets inside into": () => {
    const into = new Uint8Array(64);
    const offsets = new Int32Array(into.buffer, 0, 3);
    offsets.set([0, 10, 20]);
    return [() => digestColumn(twenty, offsets, 0, into), RangeError];
  },
  "digestColumn: data beside into in one buffer": () => {
    const whole = new Uint8Array(52);
    whole.set(twenty, 32);
    return [() => digestColumn(whole.subarray(32), new Int32Array([0, 10, 20]), 0, whole.subarray(0, 32)),
      bytesHex([twenty.subarray(0, 10), twenty.subarray(10)])];
  },
  "digestMany: a text that is a view of into": () => {
    const into = new Uint8Array(48);
    return [() => digestMany(["a", into.subarray(40, 48), "c"], 0, into), RangeError];
  },
  "digestMany: a Uint16Array text over into's buffer": () => {
    const into = new Uint8Array(64);
    return [() => digestMany(["a", new Uint16Array(into.buffer, 16, 8)], 0, into.subarray(0, 32)), RangeError];
  },
  "digestMany: an ArrayBuffer text that holds into": () => {
    const into = new Uint8Array(32);
    return [() => digestMany([into.buffer, "b"], 0, into), RangeError];
  },
  "digestRow: each value read once, by a getter": () => {
    const values = [1, 2];
    let next = 5;
    const reads = { count: 0 };
    Object.defineProperty(values, 1, { get: () => (reads.count++, next++) });
    return [
      () => {
        const result = digestRow(values);
        assert.equal(reads.count, 1, "values[1] read once");
        return result;
      },
      md5Hex(encodeRow([1, 5])),
    ];
  },
  "digestRow: a value getter that detaches a later value": () => {
    const later = ten.slice();
    const values = ["a", null, later];
    withGetter(values, 1, null, () => detach(later.buffer));
    return [() => digestRow(values), TypeError];
  },
  "digestRow: a value getter that shrinks a later value's resizable buffer": () => {
    const buffer = resizable(twenty);
    const values = ["a", null, new Uint8Array(buffer)];
    withGetter(values, 1, null, () => buffer.resize(3));
    return [() => digestRow(values), md5Hex(encodeRow(["a", null, twenty.subarray(0, 3)]))];
  },
  "digestRow: a value getter that rewrites an earlier value": () => {
    const earlier = ten.slice();
    const values = [earlier, null];
    withGetter(values, 1, null, () => earlier.fill(0));
    return [() => digestRow(values), md5Hex(encodeRow([ten, null]))];
  },
  "digestRow: a Uint8Array value whose own length lies": () => {
    const value = ten.slice();
    Object.defineProperty(value, "length", { value: 1 << 21 });
    return [() => digestRow([value]), md5Hex(encodeRow([ten]))];
  },
  "digestRow: a values proxy whose length changes": () => {
    let length = 1;
    const values = new Proxy([1, 2, 3], {
      get: (target, key) => (key === "length" ? length++ : target[key]),
    });
    return [() => digestRow(values), md5Hex(encodeRow([1]))];
  },
  "digestRow: values with valueOf and toString": () => [
    () => digestRow([{ valueOf: () => 1, toString: () => "1" }]),
    TypeError,
  ],
  "digestRow: a parameter with valueOf": () => [() => digestRow([1], { valueOf: () => 1 }), TypeError],
  "decimal: an object with valueOf and toString": () => [
    () => decimal({ valueOf: () => 1.5, toString: () => "1.5" }),
    TypeError,
  ],
  "decimal: a String object": () => [() => decimal(new String("1.5")), TypeError],
  "decimal: full-width digits": () => [() => decimal("１.５"), RangeError],
  "decimal: a number while Number.prototype.toString lies": () => {
    const real = Number.prototype.toString;
    return [
      () => {
        Number.prototype.toString = () => "7";
        try {
          return digestRow([decimal(19.9)]);
        } finally {
          Number.prototype.toString = real;
        }
      },
      md5Hex(encodeRow([{ decimal: "19.9" }])),
    ];
  },
  "timestamp: a Date": () => [() => timestamp(new Date(0)), TypeError],
  "uuid: an object whose toString is a UUID": () => [
    () => uuid({ toString: () => "00000000-0000-0000-0000-000000000000" }),
    TypeError,
  ],
  "digestRow: an object literal that looks like a decimal": () => {
    const real = decimal("1.5");
    const fake = { type: "decimal", toString: () => "1.5", toJSON: () => "1.5" };
    Object.setPrototypeOf(fake, Object.getPrototypeOf(real));
    return [() => digestRow([fake]), TypeError];
  },
  "digestRow: a Proxy of a decimal": () => [() => digestRow([new Proxy(decimal("1.5"), {})]), TypeError],
  "digestRow: Object.create of a decimal": () => [() => digestRow([Object.create(decimal("1.5"))]), TypeError],
  "digestRow: a made value's class called without the package": () => [
    () => new (Object.getPrototypeOf(decimal("1")).constructor)(Symbol("pmd5 row value"), 5, "1"),
    TypeError,
  ],
  "digestRow: a Date whose own getTime and valueOf lie": () => {
    const d = new Date(1500);
    d.getTime = () => 0;
    d.valueOf = () => 0;
    Object.defineProperty(d, Symbol.toPrimitive, { value: () => 0 });
    return [() => digestRow([d]), md5Hex(encodeRow([new Date(1500)]))];
  },
  "digestRow: Date.prototype.getTime replaced after the package loaded": () => {
    const real = Date.prototype.getTime;
    return [
      () => {
        Date.prototype.getTime = () => 0;
        try {
          return digestRow([new Date(-1)]);
        } finally {
          Date.prototype.getTime = real;
        }
      },
      md5Hex(encodeRow([{ seconds: -1n, nanoseconds: 999000000 }])),
    ];
  },
  "digestRow: an object made from Date.prototype": () => [() => digestRow([Object.create(Date.prototype)]), TypeError],
  "digestRow: a Date a later getter moves": () => {
    const d = new Date(86400000);
    const values = [d, null];
    withGetter(values, 1, null, () => d.setTime(0));
    return [() => digestRow(values), md5Hex(encodeRow([new Date(86400000), null]))];
  },
  "digestRow: a list whose element getter lengthens it": () => {
    const list = ["a", "b", "c"];
    withGetter(list, 1, "b", () => list.push("d", "e"));
    return [() => digestRow([list, 1]), md5Hex(encodeRow([["a", "b", "c"], 1]))];
  },
  "digestRow: a list whose element getter shortens it": () => {
    const list = ["a", "b", "c"];
    withGetter(list, 1, "b", () => (list.length = 1));
    return [() => digestRow([list]), TypeError];
  },
  "digestRow: a later getter that rewrites an earlier list": () => {
    const list = [1, [2, 3]];
    const values = [list, null];
    withGetter(values, 1, null, () => {
      list[1].push(4);
      list[0] = "x";
    });
    return [() => digestRow(values), md5Hex(encodeRow([[1, [2, 3]], null]))];
  },
  "digestRow: a list proxy whose length changes as it is read": () => {
    let length = 2;
    const list = new Proxy([1, 2, 3], {
      get: (target, key) => (key === "length" ? length++ : target[key]),
    });
    return [() => digestRow([list, "after"]), md5Hex(encodeRow([[1, 2], "after"]))];
  },
  "digestRow: a list proxy whose length is not a whole number": () => {
    const lengths = [2.5, -1, "2", 2 ** 32, NaN];
    return [
      () => {
        for (const length of lengths) {
          const list = new Proxy([1, 2, 3], { get: (target, key) => (key === "length" ? length : target[key]) });
          assert.throws(() => digestRow([list]), TypeError, String(length));
        }
        return digestRow([new Proxy([1, 2, 3], {})]);
      },
      md5Hex(encodeRow([[1, 2, 3]])),
    ];
  },
  "digestRow: a list element getter that makes a decimal": () => {
    const list = [1];
    withGetter(list, 0, 1, () => decimal("1"));
    return [() => digestRow([list]), Error];
  },
  "digestRow: an Array that holds itself": () => {
    const list = [1];
    list.push(list);
    return [() => digestRow([list]), RangeError];
  },
  "digestRow: lists nested 100,000 deep": () => {
    let list = [];
    for (let i = 0; i < 100000; ++i) {
      list = [list];
    }
    return [() => digestRow([list]), RangeError];
  },
  "digestRow: lists nested 100 deep": () => {
    let list = [];
    for (let i = 0; i < 99; ++i) {
      list = [list];
    }
    return [() => digestRow([list]), md5Hex(encodeRow([list]))];
  },
  "digestRow: an invalid Date inside a list": () => [
    () => digestRow([1, [null, [new Date(NaN)]]]),
    TypeError,
  ],
  "fingerprint: digests whose own length lies": () => {
    const digests = new Uint8Array(32).fill(1);
    Object.defineProperty(digests, "length", { value: 16 });
    const want = new Uint8Array(16).fill(2);
    return [() => fingerprint(digests), hex(want)];
  },
  "fingerprint: detached digests": () => {
    const digests = new Uint8Array(32);
    detach(digests.buffer);
    return [() => fingerprint(digests), TypeError];
  },
  "bucket: a digest whose own length lies": () => {
    const d = new Uint8Array(17);
    Object.defineProperty(d, "length", { value: 16 });
    return [() => bucket(d, 2), RangeError];
  },
  "bucket: n with valueOf": () => [() => bucket(new Uint8Array(16), { valueOf: () => 2 }), TypeError],
};

test("hostile callers get the right digests for what was read, or an error", () => {
  for (const [name, make] of Object.entries(cases)) {
    const [call, want] = make();
    if (typeof want === "function") {
      assert.throws(call, want, name);
      continue;
    }
    const wantHex = Array.isArray(want) ? want : [want];
    assert.deepEqual(split(call()), wantHex, name);
  }
});

// The case of a user who digested a column into its own bytes: 40,000 keys
// across batches, each a view of the output.
test("an output that shares memory with the texts is refused, also across batches", () => {
  const count = 40000;
  const buffer = randomBytes(16 * count, 5);
  const offsets = Int32Array.from({ length: count + 1 }, (_, i) => 16 * i);
  assert.throws(() => digestColumn(buffer, offsets, 0, buffer), /shares memory with into/);
  const texts = Array.from({ length: count }, (_, i) => buffer.subarray(16 * i, 16 * i + 16));
  assert.throws(() => digestMany(texts, 0, buffer), /texts\[0\] shares memory with into/);
});

// Another SharedArrayBuffer object over the same memory cannot be told
// from memory of its own: the digests go into it only once all is read.
test("into in a SharedArrayBuffer seen through another object gets the right digests", () => {
  const count = 40000;
  const shared = new SharedArrayBuffer(16 * count);
  new Uint8Array(shared).set(randomBytes(16 * count, 6));
  const alias = structuredClone(shared);
  // Text i lies where digest count - 1 - i goes: the texts of later
  // batches lie where earlier batches write.
  const texts = Array.from({ length: count }, (_, i) => new Uint8Array(alias, 16 * (count - 1 - i), 16));
  const want = texts.map((t) => md5Hex(t));
  const offsets = Int32Array.from({ length: count + 1 }, (_, i) => 16 * i);
  const columnWant = want;
  const into = new Uint8Array(shared);
  assert.deepEqual(split(digestMany(texts, 0, into)), want);
  new Uint8Array(shared).set(Buffer.from(want.join(""), "hex").map((b) => b ^ 0x5a));
  const again = Array.from({ length: count }, (_, i) => md5Hex(new Uint8Array(alias, 16 * i, 16)));
  // And a column over the same memory, seen through the other object.
  assert.deepEqual(split(digestColumn(new Uint8Array(alias), offsets, 0, into)), again);
  assert.notDeepEqual(again, columnWant);
});

// A Worker flips offsets[1] between an offset past a batch (5 MiB + 1) and
// one past data's end (7 MiB) while the column is digested: each call gives
// the digest of data[0, 5 MiB + 1) or throws a RangeError.
test("offsets in a SharedArrayBuffer rewritten by a Worker are read once", async (t) => {
  const size = 6 << 20;
  const shared = new SharedArrayBuffer(size);
  new Uint8Array(shared).set(randomBytes(size, 8));
  const data = new Uint8Array(shared);
  const control = new SharedArrayBuffer(12);
  const offsets = new Int32Array(control, 0, 2);
  const stop = new Int32Array(control, 8, 1);
  offsets.set([0, (5 << 20) + 1]);
  const source = `const { parentPort, workerData } = require("node:worker_threads");
     const offsets = new Int32Array(workerData, 0, 2);
     const stop = new Int32Array(workerData, 8, 1);
     const a = (5 << 20) + 1, b = 7 << 20;
     for (let pass = 0; Atomics.load(stop, 0) === 0; ++pass) {
       Atomics.store(offsets, 1, a);
       for (let i = 0; i < 30; ++i) Atomics.load(stop, 0);
       Atomics.store(offsets, 1, b);
       for (let i = 0; i < 30; ++i) Atomics.load(stop, 0);
       if (pass === 0) parentPort.postMessage("running");
     }`;
  await whileWorkerRuns(source, control, stop, () => {
    const want = md5Hex(data.subarray(0, (5 << 20) + 1));
    // Until both outcomes were seen often, or for 3 s: the flips fall
    // where the scheduler puts them, and either outcome is right.
    const outcomes = { digests: 0, errors: 0 };
    const round = () => {
      try {
        assert.equal(hex(digestColumn(data, offsets)), want);
        outcomes.digests += 1;
      } catch (e) {
        if (!(e instanceof RangeError)) {
          throw e;
        }
        outcomes.errors += 1;
      }
    };
    repeatUntil(round, () => outcomes.digests >= 20 && outcomes.errors >= 20, 0, 3000);
    t.diagnostic(`${outcomes.digests} digests, ${outcomes.errors} RangeErrors`);
  });
});

// A Worker rewrites every offset of a column, each between two values that
// differ in two bytes (256 i + 1 and 256 i + 256), while the column is
// digested: each key must be the digest of one of the four ranges its two
// ends allow. An offset read a byte at a time would be half old and half
// new, a value never written.
for (const Offsets of [Int32Array, BigInt64Array]) {
  test(`${Offsets.name} offsets in a SharedArrayBuffer rewritten by a Worker are each read whole`, async (t) => {
    const count = 20000;
    const data = randomBytes(256 * (count + 1), 9);
    const of = Offsets === BigInt64Array ? BigInt : Number;
    // The two values each offset takes.
    const sides = [1, 256].map((d) => Offsets.from({ length: count + 1 }, (_, i) => of(256 * i + d)));
    const allowed = Array.from({ length: count }, (_, i) => {
      const digests = sides.flatMap((start) =>
        sides.map((end) => md5Hex(data.subarray(Number(start[i]), Number(end[i + 1])))),
      );
      return new Set(digests);
    });
    const shared = new SharedArrayBuffer(Offsets.BYTES_PER_ELEMENT * (count + 1) + 4);
    const offsets = new Offsets(shared, 0, count + 1);
    const stop = new Int32Array(shared, offsets.byteLength, 1);
    // The offsets start as zeros, which the column never holds: the Worker
    // writes all of one side before it says it runs.
    const source = `const { parentPort, workerData: [offsets, stop, sides] } = require("node:worker_threads");
       for (let pass = 0; Atomics.load(stop, 0) === 0; ++pass) {
         const values = sides[pass & 1];
         for (let i = 0; i < values.length; ++i) Atomics.store(offsets, i, values[i]);
         if (pass === 0) parentPort.postMessage("running");
       }`;
    await whileWorkerRuns(source, [offsets, stop, sides], stop, () => {
      // For at least 3 s, and until the Worker's writes were seen: a torn
      // read needs a write to land inside one offset's copy.
      const seen = new Set();
      const round = () =>
        split(digestColumn(data, offsets)).forEach((d, i) => {
          assert.ok(allowed[i].has(d), `key ${i}: ${d}`);
          seen.add(d);
        });
      const rounds = repeatUntil(round, () => seen.size > count);
      t.diagnostic(`${rounds} columns, ${seen.size} distinct digests`);
      assert.ok(seen.size > count, "the Worker's writes were seen");
    });
  });
}

// A Worker flips every byte of a SharedArrayBuffer between "a" and "b"
// while keys of one byte each are digested from it: each digest is of "a"
// or of "b", whichever was read.
test("texts and row values in a SharedArrayBuffer rewritten by a Worker give digests of what was read", async () => {
  const count = 50000;
  const shared = new SharedArrayBuffer(count + 4);
  const data = new Uint8Array(shared, 0, count);
  data.fill(0x61);
  const stop = new Int32Array(shared, count, 1);
  const source = `const { parentPort, workerData: [shared, count] } = require("node:worker_threads");
     const data = new Uint8Array(shared, 0, count);
     const stop = new Int32Array(shared, count, 1);
     for (let pass = 0; Atomics.load(stop, 0) === 0; ++pass) {
       data.fill(pass & 1 ? 0x61 : 0x62);
       if (pass === 0) parentPort.postMessage("running");
     }`;
  await whileWorkerRuns(source, [shared, count], stop, () => {
    const allowed = new Set(["a", "b"].map((t) => md5Hex(t)));
    const allowedRows = new Set(["a", "b"].map((t) => md5Hex(encodeRow([null, Buffer.from(t)]))));
    const offsets = Int32Array.from({ length: count + 1 }, (_, i) => i);
    const texts = Array.from({ length: count }, (_, i) => new Uint8Array(shared, i, 1));
    const seen = new Set();
    let rounds = 0;
    const round = () => {
      for (const digests of [digestColumn(data, offsets), digestMany(texts)]) {
        for (const d of split(digests)) {
          assert.ok(allowed.has(d), d);
          seen.add(d);
        }
      }
      for (let i = 0; i < 1000; ++i) {
        assert.ok(allowedRows.has(hex(digestRow([null, texts[i]]))));
      }
      ++rounds;
    };
    // Three rounds at least, and until both bytes were seen.
    repeatUntil(round, () => rounds >= 3 && seen.size === 2, 0);
    assert.equal(seen.size, 2, "the Worker's writes were seen");
  });
});

// A copy of the package whose memory layout starts at the very end of the
// module's memory, where nothing is spare: a createHash object must make
// room for its context before it writes it.
test("createHash reserves room for its context before writing it", async () => {
  const root = fileURLToPath(new URL("..", import.meta.url));
  const copy = mkdtempSync(join(tmpdir(), "pmd5-layout-"));
  try {
    for (const part of ["index.js", "lib", "dist"]) {
      cpSync(join(root, part), join(copy, part), { recursive: true });
    }
    cpSync(join(root, "lib/module.js"), join(copy, "lib/real_module.js"));
    writeFileSync(
      join(copy, "lib/module.js"),
      `import { wasm as real } from "./real_module.js";
       const end = real.memory.buffer.byteLength;
       export const wasm = { ...real, pmd5_js_free_memory: () => end };`,
    );
    const moved = await import(pathToFileURL(join(copy, "index.js")).href);
    assert.equal(moved.createHash(7).update("abc").hexdigest(), pmd5.hexdigest("abc", 7));
    assert.equal(moved.createHash().hexdigest(), md5Hex(""));
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
});

// digestFiles reads a batch of Blobs as one: the share of each comes from
// the Blob's own size, never from a getter that says another, and a thing
// that only looks like a Blob is not joined (new Blob() would read it as
// the text "[object Object]").
test("digestFiles splits a batch by each Blob's own size, whatever its getters say", async () => {
  const parts = [randomBytes(10, 1), randomBytes(20, 2), randomBytes(0, 3), randomBytes(5, 4)];
  const claims = [20, 10, 5, 0]; // the same total, shares swapped
  const lying = parts.map((bytes, i) => {
    const blob = new Blob([bytes]);
    let reads = 0;
    Object.defineProperty(blob, "size", { get: () => (reads++ === 0 ? bytes.length : claims[i]) });
    Object.defineProperty(blob, "arrayBuffer", { value: async () => new ArrayBuffer(3) });
    return blob;
  });
  assert.deepEqual((await digestFiles(lying, 5, { workers: 1 })).map(hex), parts.map((bytes) => hex(digest(bytes, 5))));

  const fake = { size: 15, name: "fake", stream: () => new Blob(["not these bytes"]).stream() };
  const [outcome] = await digestFiles([fake], 0, { errors: "keep" });
  assert.ok(outcome instanceof pmd5.FileReadError && outcome.index === 0, String(outcome));
});
