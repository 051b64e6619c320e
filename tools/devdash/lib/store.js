'use strict';
// Stored backup files: the store itself, its copy into a bucket, and the
// listings ("list_backups", the control port's file list, a synthetic
// long history).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { storeBody } = require('./files');
const bucket = require('./bucket');
const { HttpError } = require('./http-util');
const { isObject, intOf } = require('./util');

// Methods of DevDash (devdash.js), mixed into its prototype.
class Store {
  listBackups(p) {
    const database = typeof p.database === 'string' ? p.database : '';
    const sinceDays = intOf(p.since_days);
    const now = Date.now();
    return Object.values(this.state.backups)
      .filter((b) => b.size !== null)
      .filter((b) => !database || b.database === database)
      .filter((b) => sinceDays <= 0 || now - Date.parse(b.created_at) <= sinceDays * 86400000)
      .sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at) || b.backup_id - a.backup_id)
      .map((b) => ({
        backup_id: b.backup_id,
        database: b.database,
        engine: b.engine,
        is_folder: b.is_folder,
        folder_id: b.folder_id,
        folder_name: b.folder_name,
        size_bytes: b.size,
        checksum: b.sha256,
        encrypted: b.encrypted,
        compression: b.compression,
        status: b.status === 'pending' ? 'uploaded' : b.status,
        created_at: b.created_at,
      }))
      .concat(this.historyEntries(database, sinceDays));
  }

  // ------------------------------------------- long history (control only)

  // A synthetic history of `count` older backups listed after the stored
  // ones ("list_backups" only: they have no file); 0 removes it.
  setHistory(b) {
    if (!isObject(b) || !(Number.isInteger(b.count) && b.count >= 0 && b.count <= 1000000)) {
      throw new HttpError(400, 'count is an integer from 0 to 1000000');
    }
    this.historyCount = b.count;
    return { count: this.historyCount };
  }

  historyEntries(database, sinceDays) {
    const out = [];
    const day = 86400000;
    const base = Date.parse('2020-01-01T02:00:00Z');
    for (let i = 0; i < (this.historyCount || 0); i += 1) {
      const db = `history_db_${i % 12}`;
      if (database && db !== database) continue;
      const created = base + Math.floor(i / 12) * day;
      if (sinceDays > 0 && Date.now() - created > sinceDays * day) continue;
      out.push({
        backup_id: 5000000 + i,
        database: db,
        engine: i % 2 ? 'mysql' : 'postgresql',
        is_folder: false,
        folder_id: 0,
        folder_name: '',
        size_bytes: 1048576 + i,
        checksum: `sha256:${crypto.createHash('sha256').update(String(i)).digest('hex')}`,
        encrypted: true,
        compression: 'zstd',
        status: 'success',
        created_at: new Date(created).toISOString(),
      });
    }
    return out;
  }

  // Streams a request body into the store under backupId, hashing it on the
  // way; only a complete body replaces the stored file.
  async storeBackup(req, backupId, meta = {}) {
    const tmp = path.join(this.backupDir, `${backupId}.${crypto.randomBytes(6).toString('hex')}.tmp`);
    const { size, sha256 } = await storeBody(req, tmp, this.backupFile(backupId));
    const rec = this.backupRecord(backupId);
    Object.assign(rec, meta);
    rec.size = size;
    rec.sha256 = `sha256:${sha256}`;
    rec.created_at = meta.created_at || new Date().toISOString();
    if (meta.status) rec.status = meta.status;
    else if (rec.status === 'pending') rec.status = 'uploaded';
    this.saveState();
    this.log(`stored backup ${backupId} (${size} bytes)`);
    return rec;
  }

  // With a bucket configured, a stored backup is copied there before the
  // upload is acknowledged; a failed copy fails the upload.
  async copyToBucket(rec) {
    const agentId = this.orderedBy.get(rec.backup_id);
    if (!agentId) throw new HttpError(409, 'bucket copy: backup not ordered through this dashboard');
    const key = bucket.objectKey(rec, agentId);
    try {
      await bucket.copyToBucket(this.bucket, this.backupFile(rec.backup_id), key);
    } catch (err) {
      throw new HttpError(502, err.message);
    }
    this.log(`copied backup ${rec.backup_id} to the bucket as ${key}`);
  }

  async streamBackup(res, backupId, onStart = () => {}) {
    const file = this.backupFile(backupId);
    let fd;
    try {
      fd = await fs.promises.open(file, 'r');
    } catch {
      throw new HttpError(404, 'backup not found');
    }
    const { size } = await fd.stat();
    onStart();
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    await pipeline(fd.createReadStream(), res).catch(() => {});
    return size;
  }

  listFiles() {
    return Object.values(this.state.backups)
      .filter((b) => b.size !== null)
      .sort((a, b) => a.backup_id - b.backup_id);
  }

  metaFromQuery(q) {
    const meta = { status: 'success' };
    for (const k of ['database', 'engine', 'folder_name', 'compression']) {
      if (q.has(k)) meta[k] = q.get(k);
    }
    if (q.has('encrypted')) meta.encrypted = q.get('encrypted') === 'true';
    if (q.has('is_folder')) meta.is_folder = q.get('is_folder') === 'true';
    if (q.has('folder_id')) meta.folder_id = Number(q.get('folder_id')) || 0;
    if (q.has('created_at')) {
      const t = Date.parse(q.get('created_at'));
      if (Number.isNaN(t)) throw new HttpError(400, 'created_at is not a date');
      meta.created_at = new Date(t).toISOString();
    }
    if (q.has('status')) meta.status = q.get('status');
    return meta;
  }
}

module.exports = { Store };
