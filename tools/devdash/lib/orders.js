'use strict';
// Orders to the agent: signed envelopes, the channel they go to, and
// unsigned pushes.

const crypto = require('node:crypto');
const { signedMessage } = require('./canonical');
const { HttpError } = require('./http-util');
const { isObject, intOf } = require('./util');

// Methods of DevDash (devdash.js), mixed into its prototype.
class Orders {
  // The channel an order goes to: the given agent's, or the most recently
  // joined one.
  targetChannel(agentId) {
    let best = null;
    for (const conn of this.conns.values()) {
      if (agentId !== undefined && agentId !== null && conn.agentId !== agentId) continue;
      for (const [topic, ch] of conn.channels) {
        if (!best || ch.joinedAt >= best.ch.joinedAt) best = { conn, topic, ch };
      }
    }
    return best;
  }

  buildOrder(body) {
    if (!isObject(body) || typeof body.event !== 'string' || !body.event) throw new HttpError(400, 'event is required');
    const o = isObject(body.options) ? body.options : {};
    const payload = body.payload === undefined ? null : body.payload;
    if (o.raw) return { envelope: payload, message: null };
    const commandId = typeof o.command_id === 'string' ? o.command_id : crypto.randomUUID();
    const timestamp = Object.prototype.hasOwnProperty.call(o, 'timestamp')
      ? o.timestamp
      : Math.floor(Date.now() / 1000) + intOf(o.timestamp_offset);
    let nonce;
    if (typeof o.nonce === 'string') nonce = o.nonce;
    else if (o.replay) {
      if (!this.lastNonce) throw new HttpError(400, 'no previous order to replay');
      nonce = this.lastNonce;
    } else nonce = crypto.randomBytes(18).toString('base64url');
    const signEvent = typeof o.sign_event === 'string' ? o.sign_event : body.event;
    let message;
    try {
      message = signedMessage(signEvent, commandId, timestamp, nonce, o.omit_payload ? null : payload);
    } catch (err) {
      throw new HttpError(400, err.message);
    }
    const sig = crypto.sign(null, message, this.key.privateKey);
    if (o.bad_signature) sig[0] ^= 0x01;
    const envelope = { command_id: commandId, timestamp, nonce };
    if (!o.omit_payload) envelope.payload = payload;
    envelope.signature = typeof o.signature === 'string' ? o.signature : sig.toString('base64');
    if (isObject(o.envelope_overrides)) Object.assign(envelope, o.envelope_overrides);
    return { envelope, message: message.toString('utf8'), nonce };
  }

  rememberOrder(event, payload, agentId) {
    if (event !== 'run_backup' || !isObject(payload)) return;
    const id = intOf(payload.backup_id);
    if (id <= 0) return;
    const rec = this.backupRecord(id);
    if (agentId) this.orderedBy.set(id, agentId);
    const folder = isObject(payload.folder_source) && typeof payload.folder_source.path === 'string' && payload.folder_source.path !== ''
      ? payload.folder_source : null;
    const db = isObject(payload.database_source) ? payload.database_source : {};
    rec.is_folder = !!folder;
    rec.database = folder ? '' : (typeof db.database_name === 'string' ? db.database_name : '');
    rec.engine = folder ? '' : (typeof db.engine === 'string' ? db.engine : '');
    rec.folder_id = folder ? intOf(payload.folder_id) : 0;
    rec.folder_name = folder && typeof payload.folder_name === 'string' ? payload.folder_name : '';
    rec.compression = payload.compression === 'gzip' ? 'gzip' : 'zstd';
    rec.encrypted = payload.encryption === true;
    this.saveState();
  }

  sendOrder(body) {
    const o = isObject(body.options) ? body.options : {};
    const target = this.targetChannel(o.agent_id);
    if (!target) throw new HttpError(409, 'no agent connected');
    const built = this.buildOrder(body);
    if (built.nonce) this.lastNonce = built.nonce;
    if (!o.raw) this.rememberOrder(body.event, body.payload, target.conn.agentId);
    const frame = [target.ch.joinRef, null, target.topic, body.event, built.envelope];
    const delay = Number.isFinite(o.delay_ms) && o.delay_ms > 0 ? o.delay_ms : 0;
    if (delay) this.later(delay, () => this.send(target.conn, frame));
    else this.send(target.conn, frame);
    this.log(`order ${body.event} sent to agent ${target.conn.agentId}`);
    return { sent: true, envelope: built.envelope, message: built.message, agent_id: target.conn.agentId };
  }

  controlPush(b) {
    if (!isObject(b) || typeof b.event !== 'string' || !b.event) throw new HttpError(400, 'event is required');
    const target = this.targetChannel(b.agent_id);
    if (!target) throw new HttpError(409, 'no agent connected');
    const topic = typeof b.topic === 'string' ? b.topic : target.topic;
    const jr = target.ch.joinRef;
    if (b.event === 'phx_close' || b.event === 'phx_error') {
      target.conn.channels.delete(topic);
      this.send(target.conn, [jr, jr, topic, b.event, b.payload === undefined ? {} : b.payload]);
    } else {
      this.send(target.conn, [jr, null, topic, b.event, b.payload === undefined ? null : b.payload]);
    }
    return { sent: true, agent_id: target.conn.agentId, topic };
  }
}

module.exports = { Orders };
