// Checks the relocatable sidecar bundle: the Node.js version and the SHA-256 of every file the
// artifact manifest lists. Prints one line and exits 0 when the bundle is sound, 1 otherwise.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const MINIMUM_NODE_MAJOR = 18;
const root = dirname(fileURLToPath(import.meta.url));

function finish(ok, text) {
  process.stdout.write(`${ok ? 'ok' : 'failed'}: ${text}\n`);
  process.exit(ok ? 0 : 1);
}

const major = Number(process.versions.node.split('.')[0]);
if (!(major >= MINIMUM_NODE_MAJOR)) finish(false, `Node.js ${process.versions.node} is older than ${MINIMUM_NODE_MAJOR}`);

let manifest;
try {
  manifest = JSON.parse(readFileSync(join(root, 'artifact-manifest.json'), 'utf8'));
} catch (error) {
  finish(false, `artifact manifest unreadable: ${error.message}`);
}
if (manifest?.version !== 1 || typeof manifest.files !== 'object' || manifest.files === null)
  finish(false, 'artifact manifest has an unknown form');
for (const [relative, expected] of Object.entries(manifest.files)) {
  if (relative.startsWith('/') || relative.split('/').includes('..')) finish(false, `manifest path escapes the bundle: ${relative}`);
  let digest;
  try {
    digest = createHash('sha256').update(readFileSync(join(root, relative))).digest('hex');
  } catch {
    finish(false, `missing ${relative}`);
  }
  if (digest !== expected) finish(false, `checksum mismatch for ${relative}`);
}
finish(true, `Node.js ${process.versions.node}, ${Object.keys(manifest.files).length} files verified`);
