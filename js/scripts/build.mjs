// Builds the WebAssembly module and dist/pmd5_wasm.js with the project's
// CMake preset (clang for wasm32, wasm-opt), from the top of the tree; npm
// runs it before packing.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const top = fileURLToPath(new URL("../..", import.meta.url));
execFileSync("cmake", ["--workflow", "--preset", "wasm"], {
  cwd: top,
  stdio: ["ignore", process.stderr, "inherit"],
});
