'use strict';
// Private files: written whole to a ".tmp" sibling, then renamed into place.

const fs = require('node:fs');

function writeFileAtomic(file, data) {
  const tmp = `${file}.tmp`;
  fs.writeFileSync(tmp, data, { mode: 0o600 });
  fs.chmodSync(tmp, 0o600);
  fs.renameSync(tmp, file);
}

module.exports = { writeFileAtomic };
