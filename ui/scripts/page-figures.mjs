// Prints the page bundle's sizes, raw and Brotli-compressed as the executable carries them, and
// the whole embedded table. A figure, not a test.
//   node scripts/page-figures.mjs [DIST]   (default: a fresh build in a temporary folder)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { constants, brotliCompressSync } from "node:zlib";

let dist = process.argv[2];
if (!dist) {
  dist = mkdtempSync(join(tmpdir(), "page-figures-"));
  execFileSync("npx", ["vite", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
    stdio: "inherit",
  });
}

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// The same quality the asset packer uses.
const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1000).toFixed(1)} KB`;

const rows = files(dist).map((path) => {
  const bytes = readFileSync(path);
  return { path: `/${relative(dist, path)}`, raw: bytes.length, compressed: brotli(bytes) };
});
const sum = (list, key) => list.reduce((total, row) => total + row[key], 0);
const bundle = rows.filter((row) => /^\/assets\/index-.*\.(js|css)$/.test(row.path));

for (const row of bundle) {
  console.log(`${row.path}: ${kb(row.raw)} raw, ${kb(row.compressed)} Brotli`);
}
console.log(`JS + CSS: ${kb(sum(bundle, "raw"))} raw, ${kb(sum(bundle, "compressed"))} Brotli`);
console.log(
  `asset table: ${rows.length} files, ${kb(sum(rows, "raw"))} raw, ${kb(sum(rows, "compressed"))} Brotli`,
);
