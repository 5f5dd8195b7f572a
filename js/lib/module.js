// Instantiates the WebAssembly module once, when the package is imported:
// the module is embedded as base64, so no fetch, file access or bundler is
// needed, and top-level await makes the package ready when its import
// resolves.
import wasmBase64 from "../dist/pmd5_wasm.js";

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

const { instance } = await WebAssembly.instantiate(decodeBase64(wasmBase64));

/** The module's exports; `memory` is its linear memory. */
export const wasm = instance.exports;
