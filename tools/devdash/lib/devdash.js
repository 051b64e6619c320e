'use strict';
// The development dashboard: agent-facing HTTP and Phoenix channels server,
// backup store, and the loopback control interface that drives it.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { WebSocketServer } = require('ws');

const { canonical, signedMessage, readJsonBytes } = require('./canonical');
const { loadOrCreateKey, decodeBase64Strict, verifyEd25519 } = require('./keys');
const { writeFileAtomic, storeBody } = require('./files');
const bucket = require('./bucket');
const { Releases } = require('./releases');
const { HttpError, sendJson, sendText, readBody, readJson, drain } = require('./http-util');

const SOCKET_PATH = '/api/v1/agent/socket/websocket';
const CHALLENGE_PATH = '/api/v1/agent/challenge';
const CHALLENGE_TTL_MS = 60 * 1000;
const TRANSFER_TTL_MS = 60 * 60 * 1000;
const MAX_EVENTS = 10000;
const MAX_FRAME_BYTES = 16 * 1024 * 1024;
const MAX_PENDING = 10000; // issued challenges and transfer authorisations

function defaultConfig() {
  return {
    heartbeat_interval: 30,
    replies: {},
    reply_heartbeats: true,
    idle_timeout_ms: 60000,
    transfer_mode: 'token',
    upload_failures: [],
    download_failures: [],
    upload_success_status: 200,
    challenge: null,
    keep_bootstrap_tokens: false,
  };
}

const TRANSFER_MODES = new Set(['token', 'url', 'both', 'empty_url', 'none']);
const REPLY_STATUSES_LOCAL = new Set(['none']);

// Compares secrets in time independent of where they differ.
function sameSecret(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const h = (x) => crypto.createHash('sha256').update(x, 'utf8').digest();
  return crypto.timingSafeEqual(h(a), h(b));
}

// Drops expired entries, then the oldest ones beyond max (Maps keep
// insertion order), so that unanswered requests cannot grow memory.
function prune(map, max) {
  const now = Date.now();
  for (const [k, v] of map) if (v.expires < now) map.delete(k);
  for (const k of map.keys()) {
    if (map.size <= max) break;
    map.delete(k);
  }
}

function randomToken() {
  return crypto.randomBytes(32).toString('base64url');
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A JSON number taken as an integer the way the agent takes it; 0 otherwise.
function intOf(v) {
  return typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0;
}

function parseBackupId(text) {
  if (!/^[0-9]{1,15}$/.test(text)) return 0;
  return Number(text);
}

function normaliseFailure(f) {
  if (typeof f === 'number') return { status: f, body: `injected failure ${f}` };
  if (isObject(f) && Number.isInteger(f.status) && f.status >= 100 && f.status <= 599) {
    return { status: f.status, body: typeof f.body === 'string' ? f.body : `injected failure ${f.status}` };
  }
  throw new HttpError(400, 'a failure is a status number or {"status", "body"}');
}

// "drop_reply": true makes the event take its normal effect (an identity or
// key rotation is stored) while its reply is never sent, as if it were lost.
function checkDropReply(b, where) {
  if (b.drop_reply !== undefined && typeof b.drop_reply !== 'boolean') {
    throw new HttpError(400, `${where}: drop_reply is a boolean`);
  }
}

function dropsReply(b) {
  return b.drop_reply === true;
}

function checkBehaviour(b, where) {
  if (!isObject(b)) throw new HttpError(400, `${where}: a reply behaviour is an object`);
  checkDropReply(b, where);
  if (b.status !== undefined && typeof b.status !== 'string') throw new HttpError(400, `${where}: status is a string`);
  if (b.delay_ms !== undefined && !(Number.isFinite(b.delay_ms) && b.delay_ms >= 0)) {
    throw new HttpError(400, `${where}: delay_ms is a non-negative number`);
  }
}

class DevDash {
  constructor(opts) {
    if (!opts || !opts.dataDir) throw new Error('a data directory is required');
    this.dataDir = path.resolve(opts.dataDir);
    this.keyFile = opts.keyFile ? path.resolve(opts.keyFile) : path.join(this.dataDir, 'dashboard_ed25519.pem');
    this.host = opts.host || '127.0.0.1';
    this.port = opts.port || 0;
    this.controlPort = opts.controlPort || 0;
    this.publicUrlOption = opts.publicUrl || null;
    this.tokenFile = opts.tokenFile || null;
    this.quiet = !!opts.quiet;
    this.bucket = opts.bucket ? bucket.checkSettings(opts.bucket) : null;

    this.config = defaultConfig();
    this.onceReplies = new Map();
    this.challenges = new Map();
    this.transferAuth = new Map();
    this.events = [];
    this.eventSeq = 0;
    this.waiters = new Set();
    this.transfers = [];
    this.transferSeq = 0;
    this.conns = new Map();
    this.connSeq = 0;
    this.lastNonce = null;
    this.timers = new Set();
    this.flood = null; // the running flood, see startFlood
    this.orderedBy = new Map(); // backup id -> the agent its run_backup went to (for the bucket copy)
    this.releases = new Releases(path.join(this.dataDir, 'releases'), (msg) => this.log(msg));
  }

  log(msg) {
    if (!this.quiet) process.stderr.write(`devdash: ${msg}\n`);
  }

  // ---------------------------------------------------------------- state

  get statePath() { return path.join(this.dataDir, 'state.json'); }
  get backupDir() { return path.join(this.dataDir, 'backups'); }
  get generatedTokenPath() { return path.join(this.dataDir, 'bootstrap_token'); }

  loadState() {
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.dataDir, 0o700);
    fs.mkdirSync(this.backupDir, { recursive: true, mode: 0o700 });
    this.state = { agents: [], tokens: [], next_agent_id: 1, backups: {} };
    if (fs.existsSync(this.statePath)) {
      const loaded = JSON.parse(fs.readFileSync(this.statePath, 'utf8'));
      Object.assign(this.state, loaded);
    }
    for (const name of fs.readdirSync(this.backupDir)) {
      if (name.endsWith('.tmp')) fs.rmSync(path.join(this.backupDir, name), { force: true });
    }
    if (this.tokenFile) {
      for (const line of fs.readFileSync(this.tokenFile, 'utf8').split('\n')) {
        const t = line.trim();
        if (!t || t.startsWith('#')) continue;
        const [token, id] = t.split(/\s+/);
        const agentId = id === undefined ? null : Number(id);
        if (agentId !== null && !(Number.isInteger(agentId) && agentId > 0)) {
          throw new Error(`${this.tokenFile}: agent number "${id}" is not a positive integer`);
        }
        this.addToken(token, agentId, false);
      }
    }
    if (!this.state.tokens.some((t) => !t.neutralised)) {
      const token = randomToken();
      this.addToken(token, null, false);
      writeFileAtomic(this.generatedTokenPath, `${token}\n`);
    }
    this.saveState();
  }

  saveState() {
    writeFileAtomic(this.statePath, JSON.stringify(this.state, null, 1));
  }

  addToken(token, agentId, save = true) {
    const existing = this.state.tokens.find((t) => t.token === token);
    if (existing) {
      if (agentId !== null && agentId !== undefined) existing.agent_id = agentId;
    } else {
      this.state.tokens.push({ token, agent_id: agentId ?? null, neutralised: false });
    }
    if (save) this.saveState();
  }

  assignAgentId() {
    const used = new Set([
      ...this.state.agents.map((a) => a.agent_id),
      ...this.state.tokens.map((t) => t.agent_id).filter((x) => x !== null),
    ]);
    while (used.has(this.state.next_agent_id)) this.state.next_agent_id++;
    return this.state.next_agent_id++;
  }

  findAgent(agentId) {
    return this.state.agents.find((a) => a.agent_id === agentId) || null;
  }

  registerAgent({ agent_id: agentId, public_key: publicKey, comm_public_key: commKey, installation_id: installationId }) {
    const raw = decodeBase64Strict(publicKey);
    if (!raw || raw.length !== 32) throw new HttpError(400, 'public_key must be the standard base64 of 32 bytes');
    let id = agentId;
    if (id === undefined || id === null) id = this.assignAgentId();
    if (!(Number.isInteger(id) && id > 0)) throw new HttpError(400, 'agent_id must be a positive integer');
    const record = {
      agent_id: id,
      public_key: publicKey,
      comm_public_key: typeof commKey === 'string' ? commKey : '',
      installation_id: typeof installationId === 'string' ? installationId : '',
      enrolled_at: new Date().toISOString(),
    };
    this.state.agents = this.state.agents.filter((a) => a.agent_id !== id);
    this.state.agents.push(record);
    this.saveState();
    return record;
  }

  backupRecord(id) {
    const key = String(id);
    if (!this.state.backups[key]) {
      this.state.backups[key] = {
        backup_id: id, size: null, sha256: null, reported_size: null, reported_checksum: null,
        created_at: null, status: 'pending', database: '', engine: '', is_folder: false,
        folder_id: 0, folder_name: '', compression: 'zstd', encrypted: false,
      };
    }
    return this.state.backups[key];
  }

  backupFile(id) {
    return path.join(this.backupDir, `${id}.bak`);
  }

  // --------------------------------------------------------------- start

  async start() {
    this.loadState();
    this.key = loadOrCreateKey(this.keyFile);
    this.publicKeyB64 = this.key.publicRaw.toString('base64');

    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
    this.server = http.createServer((req, res) => this.handleAgentHttp(req, res));
    this.server.requestTimeout = 0; // uploads may take long; the agent bounds them itself
    this.server.headersTimeout = 60000;
    this.server.on('upgrade', (req, socket, head) => this.handleUpgrade(req, socket, head));

    this.control = http.createServer((req, res) => this.handleControl(req, res));

    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, resolve);
    });
    await new Promise((resolve, reject) => {
      this.control.once('error', reject);
      this.control.listen(this.controlPort, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    this.controlPort = this.control.address().port;
    const hostForUrl = this.host.includes(':') ? `[${this.host}]` : this.host;
    this.apiBaseUrl = `http://${hostForUrl}:${this.port}`;
    this.publicUrl = (this.publicUrlOption || this.apiBaseUrl).replace(/\/+$/, '');
    this.log(`listening on ${this.apiBaseUrl}, control on http://127.0.0.1:${this.controlPort}`);
    return this.info();
  }

  info() {
    const out = {
      port: this.port,
      control_port: this.controlPort,
      api_base_url: this.apiBaseUrl,
      control_url: `http://127.0.0.1:${this.controlPort}`,
      public_key: this.publicKeyB64,
    };
    if (fs.existsSync(this.generatedTokenPath)) out.bootstrap_token_file = this.generatedTokenPath;
    return out;
  }

  async stop() {
    if (this.flood) this.flood.stopped = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const w of this.waiters) w.finish(false);
    for (const conn of this.conns.values()) conn.ws.terminate();
    const close = (srv) => new Promise((resolve) => {
      if (!srv) { resolve(); return; }
      srv.close(() => resolve());
      srv.closeAllConnections?.();
    });
    await Promise.all([close(this.server), close(this.control)]);
    if (this.wss) this.wss.close();
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  // ------------------------------------------------------ agent-facing HTTP

  async handleAgentHttp(req, res) {
    try {
      const url = new URL(req.url, 'http://devdash');
      const p = url.pathname;
      if (p === CHALLENGE_PATH) {
        if (req.method !== 'POST') throw new HttpError(405, 'method not allowed');
        await this.handleChallenge(req, res);
        return;
      }
      let m = /^\/api\/v1\/agent\/backups\/([^/]+)\/(upload|download)$/.exec(p);
      if (m) {
        await this.handleTokenTransfer(req, res, m[1], m[2]);
        return;
      }
      m = /^\/api\/v1\/agent\/transfers\/([A-Za-z0-9_-]+)$/.exec(p);
      if (m) {
        await this.handleUrlTransfer(req, res, m[1]);
        return;
      }
      m = /^\/releases\/([^/]+)$/.exec(p);
      if (m) {
        await this.releases.serve(req, res, m[1]);
        return;
      }
      if (p === SOCKET_PATH) throw new HttpError(400, 'WebSocket upgrade required');
      throw new HttpError(404, 'not found');
    } catch (err) {
      this.replyError(res, err);
    }
  }

  replyError(res, err) {
    if (err instanceof HttpError) {
      sendJson(res, err.status, { error: err.message });
    } else {
      this.log(`internal error: ${err && err.stack ? err.stack : err}`);
      sendJson(res, 500, { error: 'internal error' });
    }
  }

  async handleChallenge(req, res) {
    const injected = this.config.challenge;
    if (injected) {
      await drain(req);
      const status = Number.isInteger(injected.status) ? injected.status : 403;
      if (typeof injected.raw === 'string') sendText(res, status, injected.raw);
      else sendJson(res, status, { error: typeof injected.error === 'string' ? injected.error : 'refused' });
      return;
    }
    const body = await readJson(req).catch(() => null);
    if (!isObject(body) || !Number.isInteger(body.agent_id) || body.agent_id < 0) {
      throw new HttpError(400, 'invalid request');
    }
    const agentId = body.agent_id;
    const known = agentId === 0 ? this.state.agents.length > 0 : !!this.findAgent(agentId);
    if (!known) throw new HttpError(403, 'unknown agent');
    const now = Date.now();
    prune(this.challenges, MAX_PENDING);
    const challenge = randomToken();
    this.challenges.set(challenge, { agentId, expires: now + CHALLENGE_TTL_MS });
    sendJson(res, 200, { challenge });
  }

  // Checks the login query; returns the connection's identity or throws.
  authenticate(query) {
    const token = query.get('token');
    if (token !== null) {
      const rec = this.state.tokens.find((t) => !t.neutralised && sameSecret(t.token, token));
      if (!rec) throw new HttpError(403, 'invalid bootstrap token');
      if (rec.agent_id === null) {
        rec.agent_id = this.assignAgentId();
        this.saveState();
      }
      return { login: 'token', agentId: rec.agent_id, token, installationId: query.get('installation_id') };
    }
    const idText = query.get('agent_id');
    const challenge = query.get('challenge');
    const signatureText = query.get('signature');
    if (idText === null || challenge === null || signatureText === null) {
      throw new HttpError(403, 'missing credentials');
    }
    const issued = this.challenges.get(challenge);
    this.challenges.delete(challenge); // single use, whatever the outcome
    if (!/^[0-9]{1,15}$/.test(idText)) throw new HttpError(403, 'invalid agent_id');
    const agentId = Number(idText);
    if (!issued || issued.expires < Date.now() || issued.agentId !== agentId) {
      throw new HttpError(403, 'unknown or expired challenge');
    }
    const signature = decodeBase64Strict(signatureText);
    if (!signature || signature.length !== 64) throw new HttpError(403, 'invalid signature');
    const candidates = agentId === 0 ? this.state.agents : [this.findAgent(agentId)].filter(Boolean);
    const message = Buffer.from(challenge, 'utf8');
    const agent = candidates.find((a) => verifyEd25519(decodeBase64Strict(a.public_key), message, signature));
    if (!agent) throw new HttpError(403, 'invalid signature');
    return { login: 'challenge', agentId: agent.agent_id, token: null, installationId: agent.installation_id || null };
  }

  handleUpgrade(req, socket, head) {
    const refuse = (status, message) => {
      const body = JSON.stringify({ error: message });
      const reason = http.STATUS_CODES[status] || 'Error';
      socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    };
    socket.on('error', () => {});
    let url;
    try {
      url = new URL(req.url, 'http://devdash');
    } catch {
      refuse(400, 'bad request');
      return;
    }
    if (url.pathname !== SOCKET_PATH) {
      refuse(404, 'not found');
      return;
    }
    if (url.searchParams.get('vsn') !== '2.0.0') {
      refuse(400, 'unsupported serializer version');
      return;
    }
    let who;
    try {
      who = this.authenticate(url.searchParams);
    } catch (err) {
      this.log(`socket login refused: ${err.message}`);
      refuse(err.status || 403, err.message);
      return;
    }
    const queryKeys = [...url.searchParams.keys()];
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, who, queryKeys));
  }

  // ------------------------------------------------------------ channels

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

  record(conn, entry) {
    const ev = {
      seq: ++this.eventSeq,
      time: new Date().toISOString(),
      conn: conn ? conn.id : null,
      agent_id: conn ? conn.agentId : null,
      ...entry,
    };
    this.events.push(ev);
    if (this.events.length > MAX_EVENTS) this.events.splice(0, this.events.length - MAX_EVENTS);
    for (const w of this.waiters) w.check();
    return ev;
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

  takeBehaviour(event) {
    const queue = this.onceReplies.get(event);
    if (queue && queue.length > 0) {
      const b = queue.shift();
      if (queue.length === 0) this.onceReplies.delete(event);
      return b;
    }
    const configured = this.config.replies[event];
    return isObject(configured) ? configured : { status: 'ok' };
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

  // --------------------------------------------------------------- orders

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

  // -------------------------------------------------------------- control

  async handleControl(req, res) {
    try {
      const url = new URL(req.url, 'http://devdash');
      const p = url.pathname;
      const q = url.searchParams;
      const route = `${req.method} ${p}`;
      let m;
      if (route === 'GET /control/info') return sendJson(res, 200, this.controlInfo());
      if (route === 'POST /control/config') return sendJson(res, 200, this.setConfig(await readJson(req)));
      if (route === 'GET /control/config') return sendJson(res, 200, this.config);
      if (route === 'POST /control/reset') {
        await drain(req);
        this.config = defaultConfig();
        this.onceReplies.clear();
        this.events = [];
        this.transfers = [];
        return sendJson(res, 200, { ok: true });
      }
      if (route === 'POST /control/replies/once') {
        const b = await readJson(req);
        if (!isObject(b) || typeof b.event !== 'string') throw new HttpError(400, 'event is required');
        checkBehaviour(b, 'reply');
        const queue = this.onceReplies.get(b.event) || [];
        queue.push({ status: b.status, response: b.response, delay_ms: b.delay_ms, drop_reply: b.drop_reply });
        this.onceReplies.set(b.event, queue);
        return sendJson(res, 200, { ok: true, queued: queue.length });
      }
      if (route === 'DELETE /control/replies/once') {
        this.onceReplies.clear();
        return sendJson(res, 200, { ok: true });
      }
      if (route === 'POST /control/tokens') {
        const b = await readJson(req);
        if (!isObject(b) || typeof b.token !== 'string' || b.token === '') throw new HttpError(400, 'token is required');
        if (b.agent_id !== undefined && !(Number.isInteger(b.agent_id) && b.agent_id > 0)) {
          throw new HttpError(400, 'agent_id must be a positive integer');
        }
        this.addToken(b.token, b.agent_id ?? null);
        return sendJson(res, 200, { ok: true });
      }
      if (route === 'POST /control/agents') {
        const rec = this.registerAgent(await readJson(req));
        return sendJson(res, 200, { agent_id: rec.agent_id });
      }
      if (route === 'GET /control/agents') return sendJson(res, 200, { agents: this.state.agents });
      if (route === 'POST /control/order') return sendJson(res, 200, this.sendOrder(await readJson(req)));
      if (route === 'POST /control/sign') {
        const built = this.buildOrder(await readJson(req));
        return sendJson(res, 200, { envelope: built.envelope, message: built.message });
      }
      if (route === 'POST /control/push') return sendJson(res, 200, this.controlPush(await readJson(req)));
      if (route === 'POST /control/disconnect') return sendJson(res, 200, this.disconnect(await readJson(req, { allowEmpty: true })));
      if (route === 'POST /control/uploads/hold') return sendJson(res, 200, this.holdUploads(await readJson(req)));
      if (route === 'GET /control/uploads/hold') return sendJson(res, 200, this.uploadHoldStatus());
      if (route === 'POST /control/history') return sendJson(res, 200, this.setHistory(await readJson(req)));
      if (route === 'POST /control/flood') return sendJson(res, 200, this.startFlood(await readJson(req)));
      if (route === 'GET /control/flood') return sendJson(res, 200, this.floodStatus());
      if (route === 'DELETE /control/flood') {
        if (this.flood) this.flood.stopped = true;
        return sendJson(res, 200, this.floodStatus());
      }
      if (route === 'POST /control/canonical') {
        let value;
        try {
          value = readJsonBytes(await readBody(req));
        } catch (err) {
          throw new HttpError(400, err.message);
        }
        let bytes;
        try {
          bytes = canonical(value);
        } catch (err) {
          throw new HttpError(400, err.message);
        }
        return sendJson(res, 200, { canonical: bytes.toString('utf8'), canonical_base64: bytes.toString('base64') });
      }
      if (route === 'GET /control/events') return sendJson(res, 200, this.queryEvents(q));
      if (route === 'GET /control/events/wait') return await this.waitEvents(q, res);
      if (route === 'DELETE /control/events') {
        this.events = [];
        return sendJson(res, 200, { ok: true });
      }
      if (route === 'GET /control/files') return sendJson(res, 200, { files: this.listFiles() });
      if (route === 'GET /control/transfers') return sendJson(res, 200, { transfers: this.transfers });
      if ((m = /^\/control\/files\/([0-9]+)$/.exec(p))) {
        const id = parseBackupId(m[1]);
        if (id <= 0) throw new HttpError(400, 'invalid backup id');
        if (req.method === 'PUT') return sendJson(res, 200, await this.storeBackup(req, id, this.metaFromQuery(q)));
        if (req.method === 'DELETE') {
          fs.rmSync(this.backupFile(id), { force: true });
          delete this.state.backups[String(id)];
          this.saveState();
          return sendJson(res, 200, { ok: true });
        }
        throw new HttpError(405, 'method not allowed');
      }
      if (route === 'GET /control/releases') return sendJson(res, 200, { releases: this.releases.list() });
      if ((m = /^\/control\/releases\/([^/]+)$/.exec(p))) {
        if (req.method === 'PUT') return sendJson(res, 200, await this.releases.store(req, m[1], q));
        if (req.method === 'DELETE') {
          this.releases.remove(m[1]);
          return sendJson(res, 200, { ok: true });
        }
        throw new HttpError(405, 'method not allowed');
      }
      if ((m = /^\/control\/files\/([0-9]+)\/content$/.exec(p)) && req.method === 'GET') {
        const id = parseBackupId(m[1]);
        if (id <= 0) throw new HttpError(400, 'invalid backup id');
        await this.streamBackup(res, id);
        return undefined;
      }
      throw new HttpError(404, 'not found');
    } catch (err) {
      await drain(req);
      this.replyError(res, err);
      return undefined;
    }
  }

  controlInfo() {
    return {
      ...this.info(),
      agents: this.state.agents,
      connections: [...this.conns.values()].map((c) => ({
        id: c.id,
        agent_id: c.agentId,
        login: c.login,
        topic: c.channels.size > 0 ? [...c.channels.keys()][0] : null,
        joined: c.channels.size > 0,
        query_keys: c.queryKeys,
        installation_id: c.installationId,
      })),
    };
  }

  setConfig(b) {
    if (!isObject(b)) throw new HttpError(400, 'the configuration is an object');
    const next = { ...this.config };
    for (const [k, v] of Object.entries(b)) {
      switch (k) {
        case 'heartbeat_interval':
        case 'join_agent_id':
          next[k] = v;
          break;
        case 'replies':
          if (!isObject(v)) throw new HttpError(400, 'replies is an object');
          for (const [ev, beh] of Object.entries(v)) checkBehaviour(beh, `replies.${ev}`);
          next.replies = v;
          break;
        case 'reply_heartbeats':
        case 'keep_bootstrap_tokens':
          if (typeof v !== 'boolean') throw new HttpError(400, `${k} is a boolean`);
          next[k] = v;
          break;
        case 'idle_timeout_ms':
          if (!(Number.isFinite(v) && v >= 0)) throw new HttpError(400, 'idle_timeout_ms is a non-negative number');
          next[k] = v;
          break;
        case 'transfer_mode':
          if (!TRANSFER_MODES.has(v)) throw new HttpError(400, `transfer_mode is one of ${[...TRANSFER_MODES].join(', ')}`);
          next[k] = v;
          break;
        case 'upload_failures':
        case 'download_failures':
          if (!Array.isArray(v)) throw new HttpError(400, `${k} is a list`);
          next[k] = v.map(normaliseFailure);
          break;
        case 'upload_success_status':
          if (!(Number.isInteger(v) && v >= 200 && v <= 599)) throw new HttpError(400, 'upload_success_status is an HTTP status');
          next[k] = v;
          break;
        case 'challenge':
          if (v !== null && !isObject(v)) throw new HttpError(400, 'challenge is an object or null');
          next[k] = v;
          break;
        default:
          throw new HttpError(400, `unknown configuration member "${k}"`);
      }
    }
    this.config = next;
    if (Object.prototype.hasOwnProperty.call(b, 'idle_timeout_ms')) {
      for (const conn of this.conns.values()) this.armIdle(conn);
    }
    return this.config;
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

  // Sends unsigned events whose payload is an array of tiny values ([1,1,...])
  // to the agent's joined channel as fast as its socket drains, for a
  // bounded time, following the agent across reconnections. Frame sizes are
  // taken in turn from `frame_bytes`, starting over on each new connection.
  startFlood(b) {
    if (!isObject(b)) throw new HttpError(400, 'body must be an object');
    const sizes = Array.isArray(b.frame_bytes) ? b.frame_bytes : [b.frame_bytes];
    if (sizes.length === 0 || !sizes.every((n) => Number.isInteger(n) && n >= 64 && n <= 64 * 1024 * 1024)) {
      throw new HttpError(400, 'frame_bytes is a size or a list of sizes from 64 bytes to 64 MiB');
    }
    const duration = b.duration_ms;
    if (!(Number.isInteger(duration) && duration > 0 && duration <= 600000)) {
      throw new HttpError(400, 'duration_ms is required (1 to 600000)');
    }
    const event = typeof b.event === 'string' && b.event ? b.event : 'flood';
    if (this.flood) this.flood.stopped = true;
    const flood = {
      stopped: false, running: true, frames: 0, bytes: 0, connections: 0, until: Date.now() + duration,
    };
    this.flood = flood;
    // One payload text per size: "[1,1,...,1]" of about that many bytes.
    const payloads = sizes.map((n) => `[${'1,'.repeat(Math.max(0, Math.floor((n - 2) / 2) - 1))}1]`);
    const run = async () => {
      let conn = null;
      let frames = [];
      let next = 0;
      while (!flood.stopped && Date.now() < flood.until) {
        const target = this.targetChannel(b.agent_id);
        if (!target || target.conn.ws.readyState !== target.conn.ws.OPEN) {
          await new Promise((r) => setTimeout(r, 10));
          continue;
        }
        if (target.conn !== conn) {
          conn = target.conn;
          flood.connections++;
          const head = JSON.stringify([target.ch.joinRef, null, target.topic, event]).slice(0, -1);
          frames = payloads.map((p) => Buffer.from(`${head},${p}]`));
          next = 0;
        }
        if (conn.ws.bufferedAmount > 32 * 1024 * 1024) {
          await new Promise((r) => setTimeout(r, 2));
          continue;
        }
        const frame = frames[next];
        next = (next + 1) % frames.length;
        conn.ws.send(frame, { binary: false });
        flood.frames++;
        flood.bytes += frame.length;
        await new Promise((r) => setImmediate(r)); // the control port keeps answering
      }
      flood.running = false;
    };
    run().catch(() => { flood.running = false; });
    return this.floodStatus();
  }

  floodStatus() {
    const f = this.flood;
    if (!f) return { running: false, frames: 0, bytes: 0, connections: 0 };
    return { running: f.running, frames: f.frames, bytes: f.bytes, connections: f.connections };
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

  matchEvents(q) {
    const since = Number(q.get('since') || 0);
    const event = q.get('event');
    const topic = q.get('topic');
    return this.events.filter((e) => e.seq > since && (!event || e.event === event) && (!topic || e.topic === topic));
  }

  queryEvents(q) {
    return { events: this.matchEvents(q), next: this.eventSeq };
  }

  waitEvents(q, res) {
    const count = Math.max(1, Number(q.get('count') || 1));
    const timeout = Math.min(600000, Math.max(0, Number(q.get('timeout_ms') || 10000)));
    return new Promise((resolve) => {
      const waiter = {
        timer: null,
        check: () => {
          if (this.matchEvents(q).length >= count) waiter.finish(true);
        },
        finish: (ok) => {
          if (!this.waiters.has(waiter)) return;
          this.waiters.delete(waiter);
          clearTimeout(waiter.timer);
          const events = this.matchEvents(q);
          if (ok) sendJson(res, 200, { events, next: this.eventSeq });
          else sendJson(res, 408, { error: 'timeout', events, next: this.eventSeq });
          resolve();
        },
      };
      this.waiters.add(waiter);
      waiter.timer = setTimeout(() => waiter.finish(false), timeout);
      res.on('close', () => {
        if (this.waiters.has(waiter)) {
          this.waiters.delete(waiter);
          clearTimeout(waiter.timer);
          resolve();
        }
      });
      waiter.check();
    });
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

module.exports = { DevDash };
