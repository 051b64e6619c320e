'use strict';
// Writes the folder that the scale benchmark backs up:
//   DIR/small/dNNNN/fNNNN.log  COUNT files of 1 to 16 KiB, 1000 per directory
//   DIR/big/bigN.bin           BIG_COUNT files of BIG_BYTES each
// Contents are log-like lines with random identifiers (about 3:1 under
// zstd -3), cut from a 64 MiB corpus at random offsets so that a file does
// not repeat its neighbours within zstd's window; every fourth MiB of a big
// file is random bytes (incompressible).
//
//   node gen-files.js DIR COUNT BIG_COUNT BIG_BYTES
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [dir, countText, bigCountText, bigBytesText] = process.argv.slice(2);
const count = Number(countText);
const bigCount = Number(bigCountText);
const bigBytes = Number(bigBytesText);

// A small deterministic generator, so that two runs make the same folder.
let seed = 0x9e3779b9;
function rand(n) {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) % n;
}

const words = ['GET', 'POST', 'PUT', 'DELETE', 'INFO', 'WARN', 'ERROR', 'user', 'order', 'item', 'cart', 'session', 'Zürich', 'Kraków', 'Lyon'];
const lines = [];
let corpusBytes = 0;
const hex = crypto.randomBytes(32 << 20).toString('hex');
let h = 0;
while (corpusBytes < 64 << 20) {
  const line = `2026-12-${String(1 + rand(28)).padStart(2, '0')}T${String(rand(24)).padStart(2, '0')}:${String(rand(60)).padStart(2, '0')}:${String(rand(60)).padStart(2, '0')}Z ${words[rand(5)]} /api/v1/${words[7 + rand(5)]}/${rand(100000)} id=${hex.slice(h, h + 16)} status=${[200, 200, 200, 201, 404, 500][rand(6)]} bytes=${rand(65536)} city=${words[12 + rand(3)]}\n`;
  h = (h + 16) % (hex.length - 16);
  lines.push(line);
  corpusBytes += Buffer.byteLength(line);
}
const corpus = Buffer.from(lines.join(''));

const small = path.join(dir, 'small');
for (let i = 0; i < count; i++) {
  const sub = path.join(small, `d${String(Math.floor(i / 1000)).padStart(4, '0')}`);
  if (i % 1000 === 0) fs.mkdirSync(sub, { recursive: true });
  const size = 1024 + rand(15 * 1024 + 1);
  const at = rand(corpus.length - size);
  fs.writeFileSync(path.join(sub, `f${String(i % 1000).padStart(4, '0')}.log`), corpus.subarray(at, at + size));
}

const big = path.join(dir, 'big');
fs.mkdirSync(big, { recursive: true });
const block = 1 << 20;
for (let b = 0; b < bigCount; b++) {
  const fd = fs.openSync(path.join(big, `big${b}.bin`), 'w');
  for (let done = 0, n = 0; done < bigBytes; n++) {
    const len = Math.min(block, bigBytes - done);
    let chunk;
    if (n % 4 === 3) chunk = crypto.randomBytes(len);
    else {
      const at = rand(corpus.length - len);
      chunk = corpus.subarray(at, at + len);
    }
    fs.writeSync(fd, chunk);
    done += len;
  }
  fs.closeSync(fd);
}
