// Writes NAME.gz beside every compressible file of the build, for the
// controller to send to clients that accept gzip.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync, constants } from 'node:zlib';

const root = process.argv[2] || 'dist';
const compressible = /\.(html|js|mjs|css|svg|json|txt|map|yaml)$/;
let raw = 0, packed = 0;
function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) { walk(path); continue; }
    if (!compressible.test(name)) continue;
    const data = readFileSync(path);
    const gz = gzipSync(data, { level: constants.Z_BEST_COMPRESSION });
    raw += data.length;
    packed += gz.length;
    writeFileSync(path + '.gz', gz);
  }
}
walk(root);
console.log(`compress: ${raw} bytes, ${packed} gzipped`);
