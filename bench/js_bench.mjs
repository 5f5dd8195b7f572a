// The JavaScript package against node:crypto, hash-wasm and spark-md5 (see
// bench/js/cases.mjs), in Node, then the same page in headless Chromium,
// whose figures are printed too. The peers come from bench/js/package.json:
//   (cd bench/js && npm ci) && node bench/js_bench.mjs [--no-browser]
import { createHash } from "node:crypto";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

import * as pmd5 from "../js/index.js";
import { makeInputs, runBenchmark } from "./js/cases.mjs";

const require = createRequire(new URL("./js/", import.meta.url));
const { createMD5 } = require("hash-wasm");
const SparkMD5 = require("spark-md5");

const cpu = cpus()[0]?.model ?? "unknown CPU";
console.log(`Node ${process.version} on ${cpu}, ${cpus().length} cores`);
console.log("case | baseline | ratio | target | medians");
runBenchmark(
  pmd5,
  {
    nodeMd5: (k) => createHash("md5").update(k).digest(),
    hashWasm: await createMD5(),
    sparkHash: SparkMD5.ArrayBuffer.hash,
  },
  makeInputs(),
);

const chromium = "/usr/bin/chromium";
if (process.argv.includes("--no-browser") || !existsSync(chromium)) {
  process.exit(0);
}

// The same cases in headless Chromium, served from 127.0.0.1: the package,
// hash-wasm's ES module and spark-md5's script, and a page that posts its
// lines back here.
const root = fileURLToPath(new URL("..", import.meta.url));
const files = {
  "/": ["text/html", `<!doctype html><meta charset="utf-8">
<script src="/spark-md5.js"></script>
<script type="importmap">{"imports": {"pmd5": "/js/index.js"}}</script>
<script type="module">
const post = (line) => fetch("/line", { method: "POST", body: line });
try {
  const pmd5 = await import("pmd5");
  const { createMD5 } = await import("/hash-wasm.js");
  const { makeInputs, runBenchmark } = await import("/cases.mjs");
  await post("Chromium " + navigator.userAgent.match(/Chrome\\/[0-9.]+/) + ", no node:crypto");
  const lines = [];
  runBenchmark(pmd5, { nodeMd5: null, hashWasm: await createMD5(), sparkHash: SparkMD5.ArrayBuffer.hash },
    makeInputs(), { log: (line) => lines.push(line) });
  for (const line of lines) await post(line);
} catch (e) {
  await post("error: " + (e && e.stack || e));
}
await post("done");
</script>`],
  "/spark-md5.js": ["text/javascript", "bench/js/node_modules/spark-md5/spark-md5.js"],
  "/hash-wasm.js": ["text/javascript", "bench/js/node_modules/hash-wasm/dist/index.esm.js"],
  "/cases.mjs": ["text/javascript", "bench/js/cases.mjs"],
  "/js/index.js": ["text/javascript", "js/index.js"],
  ...Object.fromEntries(readdirSync(join(root, "js/lib")).map((name) =>
    [`/js/lib/${name}`, ["text/javascript", `js/lib/${name}`]])),
  "/js/dist/pmd5_wasm.js": ["text/javascript", "js/dist/pmd5_wasm.js"],
};
let finished;
const done = new Promise((resolve) => (finished = resolve));
const server = createServer((request, response) => {
  if (request.method === "POST") {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      response.end();
      if (body === "done") finished();
      else console.log(body);
    });
    return;
  }
  const file = files[new URL(request.url, "http://127.0.0.1").pathname];
  if (!file) {
    response.writeHead(404);
    response.end();
    return;
  }
  const [type, source] = file;
  response.writeHead(200, { "content-type": type });
  response.end(type === "text/html" ? source : readFileSync(join(root, source)));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const profile = mkdtempSync(join(tmpdir(), "pmd5-bench-chromium-"));
const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  `--user-data-dir=${profile}`, `http://127.0.0.1:${server.address().port}/`,
], { stdio: "ignore", detached: true });
const timer = setTimeout(() => {
  console.log("no result from Chromium in 10 minutes");
  finished();
}, 600000);
await done;
clearTimeout(timer);
try {
  process.kill(-browser.pid, "SIGKILL");
} catch {
  // Already gone.
}
server.close();
rmSync(profile, { recursive: true, force: true });
