'use strict';
// Executables offered for the agent's self-update: published under a name
// through the control port, fetched by the agent with GET /releases/<name>.
// Bodies are streamed both ways, never held in memory. Per release, the
// answer can be turned into a redirect or into a body cut short, to test
// how the agent handles them.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { HttpError } = require('./http-util');
const { storeBody } = require('./files');

const NAME = /^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$/;

class Releases {
  constructor(dir, log = () => {}) {
    this.dir = dir;
    this.log = log;
    this.meta = new Map(); // name -> {name, size, sha256, redirect, truncate_at}
  }

  static checkName(name) {
    if (!NAME.test(name)) throw new HttpError(400, 'invalid release name');
    return name;
  }

  file(name) {
    return path.join(this.dir, `${name}.bin`);
  }

  // PUT /control/releases/<name>?redirect=URL&truncate_at=N
  async store(req, name, query) {
    Releases.checkName(name);
    const redirect = query.get('redirect');
    const truncateRaw = query.get('truncate_at');
    let truncateAt = null;
    if (truncateRaw !== null) {
      if (!/^[0-9]+$/.test(truncateRaw)) throw new HttpError(400, 'truncate_at must be a byte count');
      truncateAt = Number(truncateRaw);
    }
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    const tmp = path.join(this.dir, `${name}.${crypto.randomBytes(6).toString('hex')}.tmp`);
    const { size, sha256 } = await storeBody(req, tmp, this.file(name));
    const rec = { name, size, sha256, redirect, truncate_at: truncateAt };
    this.meta.set(name, rec);
    this.log(`release ${name} published (${size} bytes)`);
    return rec;
  }

  remove(name) {
    Releases.checkName(name);
    fs.rmSync(this.file(name), { force: true });
    this.meta.delete(name);
  }

  list() {
    return [...this.meta.values()];
  }

  // GET /releases/<name> on the agent-facing port.
  async serve(req, res, name) {
    if (req.method !== 'GET') throw new HttpError(405, 'method not allowed');
    const rec = NAME.test(name) ? this.meta.get(name) : undefined;
    if (!rec) throw new HttpError(404, 'release not found');
    if (rec.redirect) {
      res.writeHead(302, { Location: rec.redirect, 'Content-Length': 0 });
      res.end();
      return;
    }
    let fd;
    try {
      fd = await fs.promises.open(this.file(name), 'r');
    } catch {
      throw new HttpError(404, 'release not found');
    }
    try {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': rec.size });
      if (rec.truncate_at === null || rec.truncate_at >= rec.size) {
        await pipeline(fd.createReadStream(), res).catch(() => {});
        return;
      }
      // The announced length stays the whole file; the connection is cut
      // after truncate_at bytes.
      if (rec.truncate_at > 0) {
        await pipeline(fd.createReadStream({ end: rec.truncate_at - 1 }), res, { end: false }).catch(() => {});
      }
      res.flushHeaders();
      setTimeout(() => res.destroy(), 50);
    } finally {
      await fd.close();
    }
  }
}

module.exports = { Releases };
