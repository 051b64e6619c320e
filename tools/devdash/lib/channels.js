'use strict';
// The agent's connections: Phoenix channels frames, joins, the replies to
// what the agent pushes (enrollment, key rotations), idle and forced
// disconnections.

const { decodeBase64Strict, verifyEd25519 } = require('./keys');
const { isObject, intOf } = require('./util');
const { REPLY_STATUSES_LOCAL, dropsReply } = require('./config');

// Methods of DevDash (devdash.js), mixed into its prototype.
class Channels {
  onConnection(ws, who, queryKeys) {
    const conn = {
      id: ++this.connSeq,
      ws,
      agentId: who.agentId,
      login: who.login,
      token: who.token,
      installationId: who.installationId,
      queryKeys,
      channels: new Map(), // topic -> { joinRef, joinedAt }
      idleTimer: null,
    };
    this.conns.set(conn.id, conn);
    this.log(`agent ${conn.agentId} connected (${conn.login}, connection ${conn.id})`);
    this.record(conn, {
      topic: null, event: 'socket_opened', ref: null, join_ref: null,
      payload: { login: conn.login, query_keys: queryKeys, installation_id: conn.installationId },
    });
    this.armIdle(conn);
    ws.on('message', (data, isBinary) => {
      this.armIdle(conn);
      this.onFrame(conn, data, isBinary);
    });
    ws.on('close', (code, reason) => {
      clearTimeout(conn.idleTimer);
      this.conns.delete(conn.id);
      this.record(conn, {
        topic: null, event: 'socket_closed', ref: null, join_ref: null,
        payload: { code, reason: reason.toString('utf8') },
      });
      this.log(`agent ${conn.agentId} disconnected (connection ${conn.id})`);
    });
    ws.on('error', () => {});
  }

  armIdle(conn) {
    clearTimeout(conn.idleTimer);
    const ms = this.config.idle_timeout_ms;
    if (Number.isFinite(ms) && ms > 0) {
      conn.idleTimer = setTimeout(() => {
        this.log(`closing idle connection ${conn.id}`);
        conn.ws.close(1000, 'idle');
      }, ms);
    }
  }

  send(conn, frame) {
    if (conn.ws.readyState !== conn.ws.OPEN) return false;
    conn.ws.send(JSON.stringify(frame));
    return true;
  }

  onFrame(conn, data, isBinary) {
    if (isBinary) {
      this.record(conn, { topic: null, event: 'invalid_frame', ref: null, join_ref: null, payload: { reason: 'binary frame' } });
      conn.ws.close(1003, 'binary frames are not supported');
      return;
    }
    const text = data.toString('utf8');
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      frame = null;
    }
    const refOk = (v) => v === null || typeof v === 'string';
    if (!Array.isArray(frame) || frame.length !== 5 || !refOk(frame[0]) || !refOk(frame[1]) ||
        typeof frame[2] !== 'string' || typeof frame[3] !== 'string') {
      this.record(conn, { topic: null, event: 'invalid_frame', ref: null, join_ref: null, payload: { text: text.slice(0, 4096) } });
      conn.ws.close(1003, 'invalid frame');
      return;
    }
    const [joinRef, ref, topic, event, payload] = frame;
    this.record(conn, { topic, event, ref, join_ref: joinRef, payload });

    if (topic === 'phoenix' && event === 'heartbeat') {
      if (this.config.reply_heartbeats) {
        this.send(conn, [null, ref, 'phoenix', 'phx_reply', { status: 'ok', response: {} }]);
      }
      return;
    }
    if (event === 'phx_join') {
      this.onJoin(conn, joinRef, ref, topic);
      return;
    }
    const channel = conn.channels.get(topic);
    if (event === 'phx_leave') {
      this.send(conn, [joinRef, ref, topic, 'phx_reply', { status: 'ok', response: {} }]);
      if (channel && (joinRef === null || joinRef === channel.joinRef)) {
        conn.channels.delete(topic);
        this.send(conn, [channel.joinRef, channel.joinRef, topic, 'phx_close', {}]);
      }
      return;
    }
    if (!channel) {
      this.send(conn, [joinRef, joinRef, topic, 'phx_close', {}]);
      return;
    }
    this.onChannelEvent(conn, channel, joinRef, ref, topic, event, payload);
  }

  // Sends a reply now or after the behaviour's delay. before() runs just
  // before the frame goes out and may veto it by returning false.
  reply(conn, frame, delayMs, before) {
    const go = () => {
      if (before && before() === false) return;
      this.send(conn, frame);
    };
    if (delayMs > 0) this.later(delayMs, go);
    else go();
  }

  onJoin(conn, joinRef, ref, topic) {
    const jr = joinRef ?? ref;
    const replyWith = (status, response) => this.send(conn, [jr, ref, topic, 'phx_reply', { status, response }]);
    if (!topic.startsWith('agent:')) {
      replyWith('error', { reason: 'unmatched topic' });
      return;
    }
    const rest = topic.slice('agent:'.length);
    const target = rest === 'self' ? conn.agentId : (/^[0-9]{1,15}$/.test(rest) ? Number(rest) : -1);
    if (target !== conn.agentId) {
      replyWith('error', { reason: 'unauthorized' });
      return;
    }
    const holder = [...this.conns.values()].find((c) => c !== conn && c.agentId === conn.agentId && c.channels.size > 0);
    if (holder) {
      replyWith('error', { reason: 'agent_already_connected' });
      return;
    }
    const old = conn.channels.get(topic);
    if (old) {
      conn.channels.delete(topic);
      this.send(conn, [old.joinRef, old.joinRef, topic, 'phx_close', {}]);
    }
    const b = this.takeBehaviour('phx_join');
    const status = b.status || 'ok';
    if (status === 'none') return;
    let response = b.response;
    if (status === 'ok' && response === undefined) {
      response = {};
      if (this.config.heartbeat_interval !== null && this.config.heartbeat_interval !== undefined) {
        response.heartbeat_interval = this.config.heartbeat_interval;
      }
      const id = Object.prototype.hasOwnProperty.call(this.config, 'join_agent_id') ? this.config.join_agent_id : conn.agentId;
      if (id !== null && id !== undefined) response.agent_id = id;
    }
    if (response === undefined) response = {};
    this.reply(conn, [jr, ref, topic, 'phx_reply', { status, response }], b.delay_ms || 0, () => {
      if (conn.ws.readyState !== conn.ws.OPEN) return false;
      if (status === 'ok') conn.channels.set(topic, { joinRef: jr, joinedAt: Date.now() });
      return true;
    });
  }

  onChannelEvent(conn, channel, joinRef, ref, topic, event, payload) {
    if (event === 'backup_completed' && isObject(payload)) {
      const id = intOf(payload.backup_id);
      if (id > 0) {
        const rec = this.backupRecord(id);
        rec.reported_size = typeof payload.size_bytes === 'number' ? payload.size_bytes : null;
        rec.reported_checksum = typeof payload.checksum === 'string' ? payload.checksum : null;
        if (rec.size !== null) rec.status = 'success';
        this.saveState();
      }
    }
    if (ref === null) return; // nothing to answer without a ref
    const b = this.takeBehaviour(event);
    let status = b.status || 'ok';
    if (REPLY_STATUSES_LOCAL.has(status)) return;
    let response = b.response;
    if (status === 'ok' && response === undefined) {
      const d = this.defaultResponse(conn, event, payload);
      status = d.status;
      response = d.response;
    }
    if (response === undefined) response = {};
    if (dropsReply(b)) return;
    this.reply(conn, [joinRef, ref, topic, 'phx_reply', { status, response }], b.delay_ms || 0);
  }

  defaultResponse(conn, event, payload) {
    const p = isObject(payload) ? payload : {};
    switch (event) {
      case 'enroll': return this.enroll(conn, p);
      case 'request_upload_token': return this.transferAuthorisation('upload', intOf(p.backup_id));
      case 'request_download_token': return this.transferAuthorisation('download', intOf(p.backup_id));
      case 'list_backups': return { status: 'ok', response: { backups: this.listBackups(p) } };
      case 'identity_rotated': return this.acceptIdentity(conn, p);
      case 'comm_key_rotated': return this.acceptCommKey(conn, p);
      default: return { status: 'ok', response: {} };
    }
  }

  // A confirmed identity rotation: the new key must have signed the nonce;
  // later challenge logins are checked against it.
  acceptIdentity(conn, p) {
    const rec = this.findAgent(conn.agentId);
    const raw = decodeBase64Strict(p.public_key);
    const sig = decodeBase64Strict(p.signature);
    if (!rec || !raw || raw.length !== 32 || !sig || sig.length !== 64 || typeof p.nonce !== 'string' ||
        !verifyEd25519(raw, Buffer.from(p.nonce, 'utf8'), sig)) {
      return { status: 'error', response: { reason: 'invalid identity rotation' } };
    }
    rec.public_key = p.public_key;
    this.saveState();
    this.log(`agent ${conn.agentId} rotated its identity`);
    return { status: 'ok', response: {} };
  }

  acceptCommKey(conn, p) {
    const rec = this.findAgent(conn.agentId);
    if (!rec || typeof p.comm_public_key !== 'string' || !p.comm_public_key.startsWith('age1')) {
      return { status: 'error', response: { reason: 'invalid comm key rotation' } };
    }
    rec.comm_public_key = p.comm_public_key;
    this.saveState();
    return { status: 'ok', response: {} };
  }

  enroll(conn, p) {
    const raw = decodeBase64Strict(p.public_key);
    if (!raw || raw.length !== 32) return { status: 'error', response: { reason: 'invalid public_key' } };
    this.registerAgent({
      agent_id: conn.agentId,
      public_key: p.public_key,
      comm_public_key: p.comm_public_key,
      installation_id: p.installation_id,
    });
    if (conn.token && !this.config.keep_bootstrap_tokens) {
      const rec = this.state.tokens.find((t) => t.token === conn.token);
      if (rec) rec.neutralised = true;
      this.saveState();
    }
    this.log(`agent ${conn.agentId} enrolled`);
    return { status: 'ok', response: { server_public_key: this.publicKeyB64, agent_id: conn.agentId } };
  }

  disconnect(b) {
    const o = isObject(b) ? b : {};
    let n = 0;
    for (const conn of [...this.conns.values()]) {
      if (o.agent_id !== undefined && conn.agentId !== o.agent_id) continue;
      if (o.mode === 'terminate') conn.ws.terminate();
      else conn.ws.close(Number.isInteger(o.code) ? o.code : 1000);
      n++;
    }
    return { ok: true, closed: n };
  }
}

module.exports = { Channels };
