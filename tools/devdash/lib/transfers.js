'use strict';
// Backup transfers: upload and download authorisations (tokens and
// URLs), the transfer endpoints, injected failures and held uploads.

const fs = require('node:fs');
const { HttpError, sendJson, sendText, drain } = require('./http-util');
const { prune, randomToken, isObject, parseBackupId, MAX_PENDING } = require('./util');

const TRANSFER_TTL_MS = 60 * 60 * 1000;

// Methods of DevDash (devdash.js), mixed into its prototype.
class Transfers {
  transferAuthorisation(direction, backupId) {
    if (backupId <= 0) return { status: 'error', response: { reason: 'invalid backup_id' } };
    if (direction === 'download' && !fs.existsSync(this.backupFile(backupId))) {
      return { status: 'error', response: { reason: 'backup not found' } };
    }
    const mode = this.config.transfer_mode;
    const tokenField = `${direction}_token`;
    const urlField = `${direction}_url`;
    const expires = Date.now() + TRANSFER_TTL_MS;
    prune(this.transferAuth, MAX_PENDING);
    const makeToken = () => {
      const t = randomToken();
      this.transferAuth.set(t, { kind: 'token', direction, backupId, expires });
      return t;
    };
    const makeUrl = () => {
      const s = randomToken();
      this.transferAuth.set(s, { kind: 'url', direction, backupId, expires });
      return `${this.publicUrl}/api/v1/agent/transfers/${s}`;
    };
    const response = {};
    if (mode === 'token') response[tokenField] = makeToken();
    else if (mode === 'url') response[urlField] = makeUrl();
    else if (mode === 'both') { response[urlField] = makeUrl(); response[tokenField] = makeToken(); }
    else if (mode === 'empty_url') { response[urlField] = ''; response[tokenField] = makeToken(); }
    return { status: 'ok', response };
  }

  // ----------------------------------------------- held uploads (control)

  // While held, every upload waits before its body is read; releasing lets
  // them all go on.
  holdUploads(b) {
    if (!isObject(b) || typeof b.hold !== 'boolean') throw new HttpError(400, 'hold is a boolean');
    this.uploadsHeld = b.hold;
    if (!b.hold) {
      const waiting = this.heldUploads || [];
      this.heldUploads = [];
      for (const go of waiting) go();
    }
    return this.uploadHoldStatus();
  }

  uploadHoldStatus() {
    return { hold: !!this.uploadsHeld, waiting: (this.heldUploads || []).length };
  }

  uploadGate() {
    if (!this.uploadsHeld) return Promise.resolve();
    return new Promise((go) => {
      this.heldUploads = this.heldUploads || [];
      this.heldUploads.push(go);
    });
  }

  // ------------------------------------------------------------ transfers

  takeAuth(secret, kind, direction) {
    const rec = secret ? this.transferAuth.get(secret) : null;
    if (!rec || rec.kind !== kind || rec.direction !== direction || rec.expires < Date.now()) return null;
    return rec;
  }

  transferEntry(req, direction, auth, backupId) {
    return {
      seq: ++this.transferSeq,
      time: new Date().toISOString(),
      direction,
      auth,
      method: req.method,
      path: new URL(req.url, 'http://devdash').pathname,
      backup_id: backupId,
      status: null,
      size: null,
      sha256: null,
      content_type: req.headers['content-type'] ?? null,
      content_length: req.headers['content-length'] !== undefined ? Number(req.headers['content-length']) : null,
      authorization: req.headers.authorization !== undefined,
      injected: false,
    };
  }

  async handleTokenTransfer(req, res, idText, direction) {
    const backupId = parseBackupId(idText);
    const entry = this.transferEntry(req, direction, 'token', backupId);
    this.transfers.push(entry);
    const finish = (status) => { entry.status = status; };
    try {
      const wanted = direction === 'upload' ? 'POST' : 'GET';
      if (req.method !== wanted) throw new HttpError(405, 'method not allowed');
      if (backupId <= 0) throw new HttpError(404, 'not found');
      const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
      const secret = m ? m[1] : null;
      const auth = this.takeAuth(secret, 'token', direction);
      if (!auth) throw new HttpError(401, 'invalid token');
      if (auth.backupId !== backupId) throw new HttpError(403, 'token not valid for this backup');
      await this.transfer(req, res, direction, backupId, entry, () => this.transferAuth.delete(secret));
    } catch (err) {
      await drain(req);
      finish(err instanceof HttpError ? err.status : 500);
      this.replyError(res, err);
    }
  }

  async handleUrlTransfer(req, res, secret) {
    const rec = this.transferAuth.get(secret);
    const direction = rec ? rec.direction : (req.method === 'GET' ? 'download' : 'upload');
    const entry = this.transferEntry(req, direction, 'url', rec ? rec.backupId : 0);
    this.transfers.push(entry);
    try {
      const auth = this.takeAuth(secret, 'url', direction);
      if (!auth) throw new HttpError(403, 'invalid or expired transfer URL');
      const wanted = direction === 'upload' ? 'PUT' : 'GET';
      if (req.method !== wanted) throw new HttpError(405, 'method not allowed');
      await this.transfer(req, res, direction, auth.backupId, entry, () => this.transferAuth.delete(secret));
    } catch (err) {
      await drain(req);
      entry.status = err instanceof HttpError ? err.status : 500;
      this.replyError(res, err);
    }
  }

  async transfer(req, res, direction, backupId, entry, consume) {
    const failures = direction === 'upload' ? this.config.upload_failures : this.config.download_failures;
    if (failures.length > 0) {
      const f = failures.shift();
      await drain(req);
      entry.status = f.status;
      entry.injected = true;
      sendText(res, f.status, f.body);
      return;
    }
    if (direction === 'upload') {
      await this.uploadGate();
      const rec = await this.storeBackup(req, backupId);
      consume();
      if (this.bucket) await this.copyToBucket(rec);
      const status = this.config.upload_success_status;
      entry.status = status;
      entry.size = rec.size;
      entry.sha256 = rec.sha256;
      sendJson(res, status, { ok: true, size: rec.size, sha256: rec.sha256 });
      return;
    }
    // Used up as soon as the file is there to be sent, so that a client that
    // has read the whole body can never reuse the authorisation.
    const size = await this.streamBackup(res, backupId, consume);
    entry.status = 200;
    entry.size = size;
  }
}

module.exports = { Transfers };
