'use strict';
// Private files: written whole to a ".tmp" sibling, then renamed into place.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { pipeline } = require('node:stream/promises');
const { Transform } = require('node:stream');
const { HttpError } = require('./http-util');

function writeFileAtomic(file, data) {
  const tmp = `${file}.tmp`;
  fs.writeFileSync(tmp, data, { mode: 0o600 });
  fs.chmodSync(tmp, 0o600);
  fs.renameSync(tmp, file);
}

// Streams a request body into `tmp` (0600) while hashing it, then renames it
// to `dest`; a short or aborted body leaves nothing behind (400). Resolves to
// {size, sha256} (64 hex digits).
async function storeBody(req, tmp, dest) {
  const hash = crypto.createHash('sha256');
  let size = 0;
  const counter = new Transform({
    transform(chunk, _enc, cb) {
      size += chunk.length;
      hash.update(chunk);
      cb(null, chunk);
    },
  });
  try {
    await pipeline(req, counter, fs.createWriteStream(tmp, { mode: 0o600 }));
    const expected = req.headers['content-length'];
    if (expected !== undefined && Number(expected) !== size) throw new HttpError(400, 'incomplete body');
    fs.renameSync(tmp, dest);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    if (err instanceof HttpError) throw err;
    throw new HttpError(400, `upload interrupted: ${err.message}`);
  }
  return { size, sha256: hash.digest('hex') };
}

module.exports = { writeFileAtomic, storeBody };
