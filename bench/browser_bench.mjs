// Files in headless Chromium: digestBlob and digestFiles against hash-wasm
// and against Chromium's own read of the same Files with no digest (the
// ceiling), and the page's whole check of 2,000 files against a list
// against digestFiles alone. Files come from disk through a file input, as
// a user's do (the page cache warm). Each case takes turns with its
// baseline; medians of the times and of the per-turn ratios.
//
//   cmake --workflow --preset wasm && (cd bench/js && npm ci)
//   node bench/browser_bench.mjs [turns]
import { cpus } from "node:os";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { launch } from "../js/test/cdp.mjs";
import { formatSumList, digest } from "../js/index.js";

const top = fileURLToPath(new URL("..", import.meta.url));
const pageRoot = join(top, "build/wasm/page");
const hashWasm = join(top, "bench/js/node_modules/hash-wasm/dist/index.esm.js");
for (const [path, what] of [[pageRoot, "cmake --workflow --preset wasm"], [hashWasm, "(cd bench/js && npm ci)"]]) {
  if (!existsSync(path)) {
    console.error(`${path} is missing: run ${what}`);
    process.exit(1);
  }
}
const turns = Number(process.argv[2] ?? 5);
// "page" as a second argument runs the page's case alone.
const pageOnly = process.argv[3] === "page";
const MiB = 1 << 20;

// Bytes that are not all one value, written in parts.
function writeFile(path, size, seed) {
  const part = new Uint8Array(Math.min(size, 4 * MiB));
  let x = seed | 1;
  for (let i = 0; i < part.length; ++i) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    part[i] = x;
  }
  const parts = [];
  for (let done = 0; done < size; done += part.length) {
    parts.push(part.subarray(0, Math.min(part.length, size - done)));
  }
  writeFileSync(path, Buffer.concat(parts));
}

const work = mkdtempSync(join(tmpdir(), "pmd5-browser-bench-"));
const oneGiB = join(work, "one.bin");
writeFile(oneGiB, 1024 * MiB, 1);
const large = join(work, "large");
mkdirSync(large);
for (let i = 0; i < 16; ++i) {
  writeFile(join(large, `f${i}`), 64 * MiB, 10 + i);
}
const small = join(work, "small");
mkdirSync(join(small, "files"), { recursive: true });
const smallNames = [];
for (let i = 0; i < 2000; ++i) {
  const name = `files/${String(i).padStart(4, "0")}.bin`;
  writeFile(join(small, name), 16384, 100 + i);
  smallNames.push(name);
}
writeFileSync(
  join(work, "small.md5"),
  formatSumList(smallNames.map((name) => ({ name, digest: digest(readFileSync(join(small, name))) }))),
);

// A reader with no digest, for the ceiling at any number of workers.
const readWorker = `onmessage = async ({ data: files }) => {
  let bytes = 0;
  for (const file of files) {
    const reader = file.stream().getReader();
    for (;;) { const { done, value } = await reader.read(); if (done) break; bytes += value.length; }
  }
  postMessage(bytes);
};`;

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((request, response) => {
  const { pathname } = new URL(request.url, "http://127.0.0.1");
  const send = (type, body) => {
    response.writeHead(200, { "content-type": type });
    response.end(body);
  };
  if (pathname === "/bench/blank.html") {
    return send(types[".html"], "<!doctype html><input type=file id=one><input type=file id=large multiple><input type=file id=small webkitdirectory>");
  }
  if (pathname === "/bench/read_worker.js") {
    return send(types[".js"], readWorker);
  }
  if (pathname === "/bench/hash-wasm.js") {
    return send(types[".js"], readFileSync(hashWasm));
  }
  let path = join(pageRoot, decodeURIComponent(pathname));
  if (pathname.endsWith("/")) {
    path = join(path, "index.html");
  }
  if (existsSync(path) && statSync(path).isFile()) {
    return send(types[extname(path)] ?? "application/octet-stream", readFileSync(path));
  }
  response.writeHead(404);
  response.end();
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await launch();
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
try {
  const tab = await browser.newPage();
  await tab.call("DOM.enable");
  await tab.navigate(`${origin}/bench/blank.html`);
  const setFiles = async (selector, files) => {
    const { root } = await tab.call("DOM.getDocument", { depth: 0 });
    const { nodeId } = await tab.call("DOM.querySelector", { nodeId: root.nodeId, selector });
    await tab.call("DOM.setFileInputFiles", { nodeId, files });
  };
  await setFiles("#one", [oneGiB]);
  await setFiles("#large", Array.from({ length: 16 }, (_, i) => join(large, `f${i}`)));
  await setFiles("#small", [small]);
  await tab.until("document.getElementById('small').files.length === 2000", "the small files picked");
  const agent = await tab.evaluate(`(async () => {
    window.pmd5 = await import("/pmd5/index.js");
    window.hw = await import("/bench/hash-wasm.js");
    window.one = document.getElementById("one").files[0];
    window.large = Array.from(document.getElementById("large").files);
    window.small = Array.from(document.getElementById("small").files);
    window.time = async (run) => { const t = performance.now(); await run(); return performance.now() - t; };
    window.streamRead = async (blob) => { const r = blob.stream().getReader(); for (;;) { const { done } = await r.read(); if (done) break; } };
    window.hashWasmSlices = async (blob) => {
      const h = await hw.createMD5(); h.init();
      for (let at = 0; at < blob.size; at += 8 << 20) h.update(new Uint8Array(await blob.slice(at, at + (8 << 20)).arrayBuffer()));
      return h.digest();
    };
    window.hashWasmEach = async (files) => {
      const h = await hw.createMD5();
      for (const f of files) { h.init(); h.update(new Uint8Array(await f.arrayBuffer())); h.digest(); }
    };
    window.readPool = async (files, n) => {
      const workers = Array.from({ length: n }, () => new Worker("/bench/read_worker.js"));
      const shares = workers.map((_, i) => files.filter((_, j) => j % n === i));
      await Promise.all(workers.map((w, i) => new Promise((resolve) => { w.onmessage = resolve; w.postMessage(shares[i]); })));
      workers.forEach((w) => w.terminate());
    };
    const hex = (d) => Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
    if (hex(await pmd5.digestBlob(one)) !== await hashWasmSlices(one)) throw new Error("digestBlob and hash-wasm disagree");
    return navigator.userAgent.match(/Chrome\\/[0-9.]+/)[0] + ", hardwareConcurrency " + navigator.hardwareConcurrency;
  })()`);
  const cpu = cpus()[0].model.trim();
  console.log(`${cpu}, ${cpus().length} vCPUs; ${agent}; Node ${process.version}; ${turns} turns`);

  // Turn about: each case's runs alternate, and the ratio of each turn is
  // kept, so that load on the machine moves both sides together.
  const rows = [];
  const compare = async (name, baseline, pmd5Run, baseRun, bytes) => {
    const mine = [];
    const theirs = [];
    const ratios = [];
    for (let i = 0; i < turns; ++i) {
      const a = await tab.evaluate(`time(() => ${pmd5Run})`);
      const b = await tab.evaluate(`time(() => ${baseRun})`);
      mine.push(a);
      theirs.push(b);
      ratios.push(b / a);
    }
    const rate = (ms) => (bytes === null ? "" : `, ${(bytes / 1e6 / (ms / 1000)).toFixed(0)} MB/s`);
    rows.push([name, baseline, `${median(ratios).toFixed(2)}x`, `${median(mine).toFixed(0)} ms${rate(median(mine))} against ${median(theirs).toFixed(0)} ms${rate(median(theirs))}`]);
    console.log(rows.at(-1).join(" | "));
  };
  const GiB = 1024 * MiB;
  if (!pageOnly) {
  await compare("digestBlob, 1 GiB File", "hash-wasm createMD5(), 8 MiB arrayBuffer() slices", "pmd5.digestBlob(one)", "hashWasmSlices(one)", GiB);
  await compare("digestBlob, 1 GiB File", "Chromium's stream() read, no digest", "pmd5.digestBlob(one)", "streamRead(one)", GiB);
  await compare("digestFiles, 2,000 Files of 16 KiB, default workers", "hash-wasm, one at a time on the page's thread", "pmd5.digestFiles(small)", "hashWasmEach(small)", 2000 * 16384);
  // What bounds it: Chromium reading the same Files with no digest, each
  // on its own all at once, and joined into 8 Blobs read at once (the
  // fastest read found).
  await compare("digestFiles, 2,000 Files of 16 KiB, default workers", "Chromium's arrayBuffer() of each, all at once, no digest", "pmd5.digestFiles(small)", "Promise.all(small.map((f) => f.arrayBuffer()))", 2000 * 16384);
  await compare("digestFiles, 2,000 Files of 16 KiB, default workers", "Chromium's read of them joined into 8 Blobs, no digest", "pmd5.digestFiles(small)", "Promise.all(Array.from({ length: 8 }, (_, i) => new Blob(small.slice(i * 250, (i + 1) * 250)).arrayBuffer()))", 2000 * 16384);
  // The ceiling for the large files: the fastest read at any worker count.
  const counts = [1, 2, 4, 8, cpus().length];
  const reads = [];
  for (const n of counts) {
    const times = [];
    for (let i = 0; i < turns; ++i) {
      times.push(await tab.evaluate(`time(() => readPool(large, ${n}))`));
    }
    reads.push([n, median(times)]);
  }
  const [bestN, bestMs] = reads.reduce((a, b) => (b[1] < a[1] ? b : a));
  console.log(`no-digest read of 16 x 64 MiB: ${reads.map(([n, ms]) => `${n} workers ${(GiB / 1e6 / (ms / 1000)).toFixed(0)} MB/s`).join(", ")}`);
  await compare("digestFiles, 16 Files of 64 MiB, default workers", `the fastest no-digest read (${bestN} workers)`, "pmd5.digestFiles(large)", `readPool(large, ${bestN})`, GiB);
  }

  // The page: from the folder picked to the last status, against a list.
  const page = await browser.newPage();
  await page.call("DOM.enable");
  await page.navigate(`${origin}/`);
  const pageSet = async (selector, files) => {
    const { root } = await page.call("DOM.getDocument", { depth: 0 });
    const { nodeId } = await page.call("DOM.querySelector", { nodeId: root.nodeId, selector });
    await page.call("DOM.setFileInputFiles", { nodeId, files });
  };
  await pageSet("#list", [join(work, "small.md5")]);
  const pageTimes = [];
  const aloneTimes = [];
  const pageRatios = [];
  // digestFiles alone gets Files picked afresh each turn, as the page's
  // are: Chromium reads a picked File's size from disk when it is first
  // asked for, once a File.
  await page.evaluate(`(() => { const input = document.createElement("input");
    input.type = "file"; input.webkitdirectory = true; input.id = "bench"; input.hidden = true;
    document.body.append(input); return true; })()`);
  const alone = async () => {
    const picked = Number(await page.evaluate("document.getElementById('bench').files.length"));
    await pageSet("#bench", [small]);
    await page.until(`document.getElementById("bench").files.length === 2000 && ${picked} !== -1`, "picked");
    return page.evaluate(`(async () => { const pmd5 = await import("./pmd5/index.js");
      const files = Array.from(document.getElementById("bench").files);
      const t = performance.now(); await pmd5.digestFiles(files); return performance.now() - t; })()`);
  };
  for (let i = 0; i < turns; ++i) {
    // Which goes first alternates, so that neither always finds the other's
    // reads just done.
    const aloneFirst = i % 2 === 1 ? await alone() : null;
    const runs = Number((await page.evaluate("document.body.dataset.runs")) ?? 0);
    await pageSet("#folder", [small]);
    await page.until(`Number(document.body.dataset.runs ?? 0) > ${runs} && document.body.dataset.state === 'done'`, "the check");
    const counts = JSON.parse(await page.evaluate("document.getElementById('summary').dataset.counts"));
    if (counts.OK !== 2000) {
      throw new Error(`the page's check: ${JSON.stringify(counts)}`);
    }
    const took = Number(await page.evaluate("document.body.dataset.took"));
    const aloneTime = aloneFirst ?? (await alone());
    pageTimes.push(took);
    aloneTimes.push(aloneTime);
    pageRatios.push(took / aloneTime);
  }
  rows.push(["the page's check of 2,000 files against a list, pick to last status", "digestFiles alone on the same Files", `${median(pageRatios).toFixed(2)}x its time`, `${median(pageTimes).toFixed(0)} ms against ${median(aloneTimes).toFixed(0)} ms`]);
  console.log(rows.at(-1).join(" | "));
  console.log("\n| case | baseline | ratio | medians |\n|---|---|---|---|");
  for (const row of rows) {
    console.log(`| ${row.join(" | ")} |`);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
