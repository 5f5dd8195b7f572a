// The browser side in a real headless Chromium, driven over its DevTools
// protocol (cdp.mjs): digestBlob up to 5 GiB and digestFiles on a pool of
// Web Workers, then the page of build/wasm/page used as a user would (a
// folder of 200 awkwardly named files picked, its saved list and tree
// digest, the folder and a list dropped for an audit, Cancel during a 1 GiB
// file, bad input), with a screenshot of each state kept in
// build/wasm/page-test and a check that the page asks for nothing but its
// own files.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash as md5 } from "node:crypto";
import {
  closeSync,
  existsSync,
  ftruncateSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  statSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

import { createHash, digest, hexdigest } from "../index.js";
import { chromium, launch } from "./cdp.mjs";
import { randomBytes } from "./oracle.mjs";
import { noSumTool, sumTool } from "./oracle.mjs";

const top = fileURLToPath(new URL("../..", import.meta.url));
const pageRoot = process.env.PMD5_PAGE ?? join(top, "build/wasm/page");
const artefacts = process.env.PMD5_ARTEFACTS ?? join(top, "build/wasm/page-test");
const skip = !existsSync(chromium)
  ? `${chromium} not found`
  : !existsSync(join(pageRoot, "index.html"))
    ? `${pageRoot} not built (cmake --workflow --preset wasm)`
    : noSumTool;
const MiB = 1 << 20;
const hex = (bytes) => Buffer.from(bytes).toString("hex");

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// Serves the page's folder as any static file server would, and logs each
// request; /test/ holds what only the tests ask for (a blank page, parts of
// Blobs), never asked for by the page itself.
function serve() {
  const requests = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    requests.push(url.pathname);
    if (url.pathname === "/test/blank.html") {
      response.writeHead(200, { "content-type": types[".html"] });
      response.end("<!doctype html><meta charset=utf-8><title>blank</title><input type=file id=files multiple>");
      return;
    }
    const part = /^\/test\/part\/(\d+)\/(\d+)$/.exec(url.pathname);
    if (part !== null) {
      response.writeHead(200, { "content-type": "application/octet-stream" });
      response.end(randomBytes(Number(part[2]), Number(part[1])));
      return;
    }
    let path = join(pageRoot, decodeURIComponent(url.pathname));
    if (url.pathname.endsWith("/")) {
      path = join(path, "index.html");
    }
    if (!relative(pageRoot, path).startsWith("..") && existsSync(path) && statSync(path).isFile()) {
      response.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" });
      response.end(readFileSync(path));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

let browser;
let site;
let work;
const workers = new Set(); // the dedicated workers alive, by session

before(async () => {
  if (skip) {
    return;
  }
  mkdirSync(artefacts, { recursive: true });
  work = mkdtempSync(join(tmpdir(), "pmd5-page-"));
  site = await serve();
  browser = await launch();
  browser.on((m) => {
    if (m.method === "Target.attachedToTarget" && m.params.targetInfo.type === "worker") {
      workers.add(m.params.sessionId);
    } else if (m.method === "Target.detachedFromTarget") {
      workers.delete(m.params.sessionId);
    }
  });
});

after(async () => {
  await browser?.close();
  site?.server.close();
  if (work) {
    rmSync(work, { recursive: true, force: true });
  }
});

// A tab whose workers are counted.
async function openTab(path, width = 900) {
  const tab = await browser.newPage();
  await tab.call("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
  await tab.call("Emulation.setDeviceMetricsOverride", { width, height: 800, deviceScaleFactor: 1, mobile: false });
  await tab.call("DOM.enable");
  await tab.navigate(`${site.origin}${path}`);
  return tab;
}

// No worker left: the detach events of terminated workers come shortly
// after the call that terminated them, so this waits for them, up to a cap
// that only a leak reaches.
async function noWorkersLeft() {
  for (let i = 0; workers.size > 0 && i < 1000; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(workers.size, 0, "workers left running");
}

async function setFiles(tab, selector, files) {
  const { root } = await tab.call("DOM.getDocument", { depth: 0 });
  const { nodeId } = await tab.call("DOM.querySelector", { nodeId: root.nodeId, selector });
  await tab.call("DOM.setFileInputFiles", { nodeId, files });
}

// A click where a user would click: the middle of the element.
async function click(tab, selector) {
  const { root } = await tab.call("DOM.getDocument", { depth: 0 });
  const { nodeId } = await tab.call("DOM.querySelector", { nodeId: root.nodeId, selector });
  await tab.call("DOM.scrollIntoViewIfNeeded", { nodeId });
  const { model } = await tab.call("DOM.getBoxModel", { nodeId });
  const [x1, y1, , , x3, y3] = model.content;
  const at = { x: (x1 + x3) / 2, y: (y1 + y3) / 2, button: "left", clickCount: 1 };
  await tab.call("Input.dispatchMouseEvent", { type: "mousePressed", ...at });
  await tab.call("Input.dispatchMouseEvent", { type: "mouseReleased", ...at });
}

// The window as it stands; with whole, the page's first 1400 pixels,
// scrolled or not, at 60% (what docs/ shows).
// Files and folders dropped where a user would drop them.
async function drop(tab, selector, files) {
  const { root } = await tab.call("DOM.getDocument", { depth: 0 });
  const { nodeId } = await tab.call("DOM.querySelector", { nodeId: root.nodeId, selector });
  await tab.call("DOM.scrollIntoViewIfNeeded", { nodeId });
  const { model } = await tab.call("DOM.getBoxModel", { nodeId });
  const [x1, y1, , , x3, y3] = model.content;
  const data = { items: [], files, dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) {
    await tab.call("Input.dispatchDragEvent", { type, x: (x1 + x3) / 2, y: (y1 + y3) / 2, data });
  }
}

async function screenshot(tab, name, whole = false) {
  const options = whole
    ? { format: "png", captureBeyondViewport: true, clip: { x: 0, y: 0, width: 900, height: 1400, scale: 0.6 } }
    : { format: "png" };
  const { data } = await tab.call("Page.captureScreenshot", options);
  writeFileSync(join(artefacts, `${name}.png`), Buffer.from(data, "base64"));
}

const table = (tab) =>
  tab.evaluate(
    "Array.from(document.querySelectorAll('#table tbody tr'), (tr) => Array.from(tr.cells, (td) => td.textContent))",
  );

// pmd5sum's digest of parts repeated to count, written to its standard
// input as they are made: no file of that size is written.
function sumOfStream(parts, count, parameter) {
  return new Promise((resolve, reject) => {
    const child = spawn(sumTool, ["-p", parameter.toString(16), "-"], { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.on("exit", (code) => (code === 0 ? resolve(out.slice(0, 32)) : reject(new Error(`pmd5sum: ${code}`))));
    let i = 0;
    const write = () => {
      while (i < count) {
        if (!child.stdin.write(parts[i++ % parts.length])) {
          child.stdin.once("drain", write);
          return;
        }
      }
      child.stdin.end();
    };
    write();
  });
}

test("digestBlob in Chromium: 0 B, 1 B, 64 MiB and 5 GiB Blobs of repeated parts", { skip, timeout: 240000 }, async () => {
  const tab = await openTab("/test/blank.html");
  const parameter = 0x1f;
  // Parts of unequal content, fetched by the page from the test server.
  const seeds = [11, 12];
  const parts = seeds.map((seed) => randomBytes(4 * MiB, seed));
  await tab.evaluate(`(async () => {
    window.pmd5 = await import("/pmd5/index.js");
    window.parts = await Promise.all(${JSON.stringify(seeds)}.map(async (seed) =>
      new Blob([await (await fetch("/test/part/" + seed + "/" + ${4 * MiB})).arrayBuffer()])));
    window.hex = (d) => Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
    window.repeated = (count) => new Blob(Array.from({ length: count }, (_, i) => parts[i % 2]));
    return true;
  })()`);
  const small = await tab.evaluate(`(async () => [
    hex(await pmd5.digestBlob(new Blob([]), ${parameter})),
    hex(await pmd5.digestBlob(new Blob([new Uint8Array([0x61])]), ${parameter})),
    hex(await pmd5.digestBlob(repeated(16), ${parameter})),
    hex(await pmd5.digestBlob(repeated(16), 0, { chunkSize: 65537 })),
  ])()`);
  const sixtyFour = Buffer.concat(Array.from({ length: 16 }, (_, i) => parts[i % 2]));
  assert.deepEqual(small, [
    hexdigest("", parameter),
    hexdigest("a", parameter),
    hexdigest(sixtyFour, parameter),
    md5("md5").update(sixtyFour).digest("hex"),
  ]);
  assert.equal(small[2], await sumOfStream(parts, 16, parameter));

  // 5 GiB: 1280 references to the two 4 MiB parts, so no 5 GiB of memory.
  const count = 1280;
  const sum = sumOfStream(parts, count, parameter);
  const big = await tab.evaluate(`(async () => {
    const blob = repeated(${count});
    const progress = [];
    const digest = hex(await pmd5.digestBlob(blob, ${parameter}, { onProgress: (p) => progress.push(p) }));
    let gaps = 0;
    for (let i = 1; i < progress.length; ++i) gaps += progress[i].bytes < progress[i - 1].bytes ? 1 : 0;
    return { size: blob.size, digest, last: progress.at(-1), gaps };
  })()`);
  assert.equal(big.size, 5 * 1024 * MiB);
  assert.deepEqual(big.last, { bytes: big.size, total: big.size });
  assert.equal(big.gaps, 0, "progress never goes back");
  assert.equal(big.digest, await sum, "pmd5sum of the same 5 GiB");
  const hash = createHash(parameter);
  for (let i = 0; i < count; ++i) {
    hash.update(parts[i % 2]);
  }
  assert.equal(big.digest, hash.hexdigest(), "a Hash fed the same parts");
  await tab.call("Page.close");
});

test("digestFiles in Chromium: 1 worker and 8 agree, an abort leaves no worker, a file that cannot be read is named", { skip, timeout: 120000 }, async () => {
  const tab = await openTab("/test/blank.html");
  const sizes = [0, 1, 55, 56, 64, 65, 1000, 65536, MiB, MiB + 1, 3 * MiB + 5, 20000, 7];
  const seeds = sizes.map((_, i) => 500 + i);
  const got = await tab.evaluate(`(async () => {
    const pmd5 = await import("/pmd5/index.js");
    const hex = (d) => Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
    const sizes = ${JSON.stringify(sizes)};
    const files = await Promise.all(sizes.map(async (size, i) =>
      new File([await (await fetch("/test/part/" + (500 + i) + "/" + size)).arrayBuffer()], "f" + i)));
    const one = (await pmd5.digestFiles(files, 7, { workers: 1 })).map(hex);
    let last = null;
    const eight = (await pmd5.digestFiles(files, 7, { workers: 8, onProgress: (p) => (last = p) })).map(hex);
    return { one, eight, last };
  })()`);
  const want = sizes.map((size, i) => hexdigest(randomBytes(size, seeds[i]), 7));
  assert.deepEqual(got.one, want);
  assert.deepEqual(got.eight, want);
  const total = sizes.reduce((a, b) => a + b, 0);
  assert.deepEqual(got.last, { bytes: total, totalBytes: total, files: sizes.length, totalFiles: sizes.length });
  await noWorkersLeft();

  // An abort once the first bytes are done: the call rejects with the
  // reason, and every worker is terminated.
  const aborted = await tab.evaluate(`(async () => {
    const pmd5 = await import("/pmd5/index.js");
    const part = new Blob([new Uint8Array(${4 * MiB})]);
    const files = Array.from({ length: 16 }, () => new Blob(Array(64).fill(part)));
    const controller = new AbortController();
    let started = 0;
    try {
      await pmd5.digestFiles(files, 0, { workers: 8, signal: controller.signal,
        onProgress: ({ bytes }) => { if (bytes > 0) { started = bytes; controller.abort(new Error("stop")); } } });
      return "finished";
    } catch (error) {
      return [error.message, started > 0];
    }
  })()`);
  assert.deepEqual(aborted, ["stop", true]);
  await noWorkersLeft();

  // Files picked from disk, two removed before they are read: one whose
  // size was never asked (Chromium then says 0 bytes) and one whose was.
  const dir = join(work, "unreadable");
  mkdirSync(dir);
  const names = ["first.bin", "gone.bin", "last.bin", "sized.bin"];
  names.forEach((name, i) => writeFileSync(join(dir, name), randomBytes(1000 + i, 900 + i)));
  await setFiles(tab, "#files", names.map((name) => join(dir, name)));
  assert.equal(await tab.evaluate(`document.getElementById("files").files[3].size`), 1003);
  unlinkSync(join(dir, "gone.bin"));
  unlinkSync(join(dir, "sized.bin"));
  const failed = await tab.evaluate(`(async () => {
    const pmd5 = await import("/pmd5/index.js");
    const files = document.getElementById("files").files;
    let rejected;
    try { await pmd5.digestFiles(files, 0, { workers: 2 }); } catch (error) { rejected = [error.name, error.index, error.message]; }
    const kept = await pmd5.digestFiles(files, 0, { workers: 2, errors: "keep" });
    return { rejected, kept: kept.map((d) => d instanceof Error ? d.message : Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("")) };
  })()`);
  assert.equal(failed.rejected[0], "FileReadError");
  assert.equal(failed.rejected[1], 1);
  assert.match(failed.rejected[2], /files\[1\] \("gone\.bin"\)/);
  assert.equal(failed.kept[0], hexdigest(randomBytes(1000, 900)));
  assert.match(failed.kept[1], /gone\.bin/);
  assert.equal(failed.kept[2], hexdigest(randomBytes(1002, 902)));
  assert.match(failed.kept[3], /sized\.bin/);
  await noWorkersLeft();
  await tab.call("Page.close");
});

// 200 files with names of every awkward kind, in folders, some large
// enough to be streamed on their own.
function awkwardFolder(parent) {
  const root = join(parent, "photos 2026");
  const names = [];
  const odd = [
    "a b", "a-c", "a/b", "a/b c/d", "-dash", "--double", "quote\"s", "it's", "back\\slash", "new\nline",
    "tab\there", "é", "日本語/ファイル.txt", "😀 emoji", "UPPER", "upper", "dots...", ".hidden", "sp ace /x",
    "[brackets]", "{braces}", "#hash", "%percent", "&amp", "semi;colon", "a=b", "~tilde", "ünïcödé/ß",
  ];
  for (const name of odd) {
    names.push(name);
  }
  for (let i = names.length; i < 200; ++i) {
    names.push(`deep/${i % 7}/${i % 3 === 0 ? "x " : ""}file-${String(i).padStart(3, "0")}.dat`);
  }
  names.forEach((name, i) => {
    const path = join(root, name);
    mkdirSync(join(path, ".."), { recursive: true });
    const size = i % 50 === 7 ? 2 * MiB + i : (i * 997) % 70000;
    writeFileSync(path, randomBytes(size, 1000 + i));
  });
  return { root, names };
}

// What pmd5sum -r writes for the folder, from the folder above it, and its
// --tree line.
function expectedList(parent, folder) {
  return {
    list: execFileSync(sumTool, ["-r", folder], { cwd: parent }).toString(),
    tree: execFileSync(sumTool, ["--tree", folder], { cwd: parent }).toString().trimEnd(),
  };
}

test("the page, used as a user would: a folder, its list and tree digest, an audit, Cancel, bad input", { skip, timeout: 180000 }, async () => {
  const served = site.requests.length;
  const tab = await openTab("/", 900);
  const seen = [];
  browser.on((m) => {
    if (m.sessionId === tab.sessionId && m.method === "Network.requestWillBeSent") {
      seen.push(m.params.request.url);
    }
  });
  await tab.call("Network.enable");
  await tab.navigate(`${site.origin}/`);
  assert.match(await tab.evaluate("document.getElementById('private').textContent"), /Nothing leaves this machine/);
  await screenshot(tab, "0-start");

  // A folder of 200 files: the digests, the list to save and the tree.
  const parent = join(work, "tree");
  const { root, names } = awkwardFolder(parent);
  const downloads = join(work, "downloads");
  mkdirSync(downloads);
  await browser.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
  await setFiles(tab, "#folder", [root]);
  await tab.until("document.body.dataset.state === 'done'", "the folder digested");
  const rows = await table(tab);
  assert.equal(rows.length, 200);
  const byName = new Map(rows.map((r) => [r[0], r]));
  for (const [i, name] of names.entries()) {
    const row = byName.get(`photos 2026/${name}`);
    assert.ok(row, `a row for ${JSON.stringify(name)} among ${JSON.stringify(rows.map((r) => r[0]).filter((n) => !n.includes("deep/")))}`);
    assert.equal(row[3], hex(digest(readFileSync(join(root, name)))), name);
    assert.equal(row[2], "DIGESTED");
    assert.equal(Number(row[1].replaceAll(",", "")), statSync(join(root, name)).size, `size of ${i}`);
  }
  await screenshot(tab, "1-folder");
  await screenshot(tab, "1-folder-whole", true);
  const expected = expectedList(parent, "photos 2026");
  assert.equal(await tab.evaluate("document.getElementById('tree-line').textContent"), expected.tree, "the tree line as pmd5sum --tree");
  const done = browser.waitFor((m) => m.method === "Browser.downloadProgress" && m.params.state === "completed");
  await click(tab, "#save");
  await done;
  const [saved] = readdirSync(downloads);
  assert.equal(saved, "photos 2026.md5");
  assert.equal(readFileSync(join(downloads, saved), "utf8"), expected.list, "the saved list, byte for byte as pmd5sum -r");

  // Under another parameter, typed and left with Tab: the list is saved
  // tagged, so that it names it, as pmd5sum -r --tag -p writes it.
  let runsBefore = Number(await tab.evaluate("document.body.dataset.runs"));
  await tab.evaluate("document.getElementById('parameter').select()");
  await tab.call("Input.insertText", { text: "0x1F" });
  await tab.call("Input.dispatchKeyEvent", { type: "keyDown", key: "Tab", code: "Tab", windowsVirtualKeyCode: 9 });
  await tab.call("Input.dispatchKeyEvent", { type: "keyUp", key: "Tab", code: "Tab", windowsVirtualKeyCode: 9 });
  await tab.until(`Number(document.body.dataset.runs) > ${runsBefore} && document.body.dataset.state === 'done'`, "the check under 1f");
  const tagged = join(work, "downloads-1f");
  mkdirSync(tagged);
  await browser.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: tagged, eventsEnabled: true });
  const doneTagged = browser.waitFor((m) => m.method === "Browser.downloadProgress" && m.params.state === "completed");
  await click(tab, "#save");
  await doneTagged;
  const want1f = execFileSync(sumTool, ["-r", "--tag", "-p", "1f", "photos 2026"], { cwd: parent }).toString();
  assert.equal(readFileSync(join(tagged, "photos 2026.md5"), "utf8"), want1f, "pmd5sum -r --tag -p 1f");
  assert.equal(
    await tab.evaluate("document.getElementById('tree-line').textContent"),
    execFileSync(sumTool, ["--tree", "-p", "1f", "photos 2026"], { cwd: parent }).toString().trimEnd(),
  );
  await tab.evaluate("document.getElementById('parameter').select()");
  await tab.call("Input.insertText", { text: "0" });

  // The same folder against its own list, after one file changed, one
  // removed, one added and one moved; the list has a malformed line too.
  const list = `${expected.list}this line is no checksum\n`;
  writeFileSync(join(work, "photos.md5"), list);
  writeFileSync(join(root, "a b"), "changed");
  unlinkSync(join(root, "a-c"));
  writeFileSync(join(root, "brand new"), "new file");
  renameSync(join(root, "deep/3/file-031.dat"), join(root, "deep/moved.dat"));
  // The folder, as it now is, and the list dropped on the page together:
  // the folder is walked through its entries, the .md5 file taken as the
  // list.
  const before = Number(await tab.evaluate("document.body.dataset.runs"));
  await drop(tab, "#drop", [root, join(work, "photos.md5")]);
  await tab.until(`Number(document.body.dataset.runs) > ${before} && document.body.dataset.state === 'done'`, "the audit");
  assert.match(await tab.evaluate("document.getElementById('chosen').textContent"), /checked against photos\.md5/);
  const audit = new Map((await table(tab)).map((r) => [r[0], r[2]]));
  assert.equal(audit.get("photos 2026/a b"), "FAILED");
  assert.equal(audit.get("photos 2026/a-c"), "MISSING");
  assert.equal(audit.get("photos 2026/brand new"), "NEW");
  assert.equal(audit.get("photos 2026/deep/moved.dat"), "MOVED from photos 2026/deep/3/file-031.dat");
  assert.equal(audit.has("photos 2026/deep/3/file-031.dat"), false, "a moved file's old path is no line of its own");
  assert.deepEqual(JSON.parse(await tab.evaluate("document.querySelector('#summary').dataset.counts")), {
    OK: 197,
    FAILED: 1,
    MISSING: 1,
    NEW: 1,
    MOVED: 1,
    UNREADABLE: 0,
  });
  const problems = await tab.evaluate("document.getElementById('problems').textContent");
  assert.match(problems, /1 malformed line/);
  assert.match(problems, /line 201: this line is no checksum/);
  assert.match(problems, /1 listed file was not among the files given/);
  await screenshot(tab, "2-audit");
  await screenshot(tab, "2-audit-whole", true);

  // A parameter that is no hex number is said plainly, and nothing runs.
  await tab.evaluate("document.getElementById('parameter').select()");
  await tab.call("Input.insertText", { text: "zz" });
  assert.equal(await tab.evaluate("document.getElementById('parameter').getAttribute('aria-invalid')"), "true");
  assert.match(await tab.evaluate("document.getElementById('parameter-note').textContent"), /"zz" is not a hex number/);
  await screenshot(tab, "3-bad-parameter");

  // Files picked meanwhile, one of them removed before the check: it is
  // UNREADABLE, and the others are digested.
  const loose = join(work, "loose");
  mkdirSync(loose);
  const looseNames = ["kept one", "removed", "kept two"];
  looseNames.forEach((name, i) => writeFileSync(join(loose, name), `file ${i}`));
  runsBefore = Number(await tab.evaluate("document.body.dataset.runs"));
  await setFiles(tab, "#files", looseNames.map((name) => join(loose, name)));
  assert.equal(Number(await tab.evaluate("document.body.dataset.runs")), runsBefore, "no check under a bad parameter");
  unlinkSync(join(loose, "removed"));
  await tab.evaluate("document.getElementById('parameter').select()");
  await tab.call("Input.insertText", { text: " 0x0" });
  await tab.until("document.getElementById('parameter').getAttribute('aria-invalid') === null", "the parameter taken");
  await click(tab, "#check");
  await tab.until(`Number(document.body.dataset.runs) > ${runsBefore} && document.body.dataset.state === 'done'`, "the loose files");
  const loosely = new Map((await table(tab)).map((r) => [r[0], r]));
  assert.equal(loosely.get("kept one")[3], hexdigest("file 0"));
  assert.equal(loosely.get("kept two")[3], hexdigest("file 2"));
  assert.match(loosely.get("removed")[2], /^UNREADABLE: NotFoundError/);
  assert.match(await tab.evaluate("document.getElementById('problems').textContent"), /1 file could not be read/);
  await screenshot(tab, "3-unreadable");

  // Cancel during a 1 GiB file: the check stops, and no worker is left.
  await click(tab, "#clear");
  const big = join(work, "one GiB.bin");
  const fd = openSync(big, "w");
  ftruncateSync(fd, 1024 * MiB);
  closeSync(fd);
  await setFiles(tab, "#files", [big]);
  await tab.until("document.body.dataset.state === 'working' && document.getElementById('bar').value > 0", "the 1 GiB file under way");
  await screenshot(tab, "4-working");
  await click(tab, "#cancel");
  await tab.until("document.body.dataset.state === 'cancelled'", "the check cancelled");
  assert.match(await tab.evaluate("document.getElementById('progress-text').textContent"), /^Cancelled/);
  assert.ok((await tab.evaluate("document.getElementById('bar').value")) < 1024 * MiB);
  await noWorkersLeft();
  await screenshot(tab, "5-cancelled");

  // Keyboard alone: every control is reachable with Tab and labelled.
  const unlabelled = await tab.evaluate(`Array.from(document.querySelectorAll("input, button, progress"))
    .filter((e) => !(e.labels?.length || e.getAttribute("aria-labelledby") || e.textContent.trim())).map((e) => e.id)`);
  assert.deepEqual(unlabelled, []);

  // Nothing but the page's own files was asked for: the tab's requests as
  // Chromium reports them, and every request the server saw, the workers'
  // included.
  const asked = site.requests.slice(served);
  assert.ok(seen.length > 0);
  for (const url of seen) {
    const { origin, pathname, protocol } = new URL(url);
    if (protocol === "blob:") {
      assert.ok(url.startsWith(`blob:${site.origin}/`), url);
      continue;
    }
    assert.equal(origin, site.origin, url);
    assert.ok(existsSync(join(pageRoot, pathname.endsWith("/") ? `${pathname}index.html` : pathname)), url);
  }
  for (const path of asked) {
    assert.ok(existsSync(join(pageRoot, path.endsWith("/") ? `${path}index.html` : decodeURIComponent(path))), path);
  }
  assert.ok(asked.includes("/pmd5/lib/files_worker.js"), "the workers' script was served");
  await tab.call("Page.close");
});
