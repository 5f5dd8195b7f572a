// Writes the WebAssembly module as base64 into an ES module, so that the
// package loads it without fetch or fs, the same way in Node and browsers.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";

const [wasmPath, outputPath] = process.argv.slice(2);
const base64 = readFileSync(wasmPath).toString("base64");
mkdirSync(dirname(outputPath), { recursive: true });
writeFileSync(
  outputPath,
  "// Generated from pmd5.wasm by scripts/embed.mjs; do not edit.\n" +
    `export default ${JSON.stringify(base64)};\n`,
);
