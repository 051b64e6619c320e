'use strict';
// The development dashboard: agent-facing HTTP and Phoenix channels server,
// backup store, and the loopback control interface that drives it.
//
// DevDash holds the state and the servers' lifecycle; its methods live in
// one module per concern, mixed into its prototype below:
//   state.js       agents, bootstrap tokens, backup records (state.json)
//   config.js      the configured reply behaviour
//   agent-http.js  the agent-facing HTTP routes, login challenges, the upgrade
//   channels.js    connections, Phoenix frames, joins, replies to pushes
//   events.js      the log of what the agent sent, read and waited for
//   orders.js      signed orders and unsigned pushes to the agent
//   transfers.js   upload/download authorisations and endpoints, held uploads
//   store.js       stored backup files, the bucket copy, the listings
//   flood.js       the flood of events of a hostile dashboard
//   control.js     the control interface's routes

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const { loadOrCreateKey } = require('./keys');
const bucket = require('./bucket');
const { Releases } = require('./releases');
const { mixin } = require('./util');
const { defaultConfig, Config } = require('./config');
const { State } = require('./state');
const { AgentHttp } = require('./agent-http');
const { Channels } = require('./channels');
const { Events } = require('./events');
const { Orders } = require('./orders');
const { Transfers } = require('./transfers');
const { Store } = require('./store');
const { Flood } = require('./flood');
const { Control } = require('./control');

const MAX_FRAME_BYTES = 16 * 1024 * 1024;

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
}

mixin(DevDash, State, Config, AgentHttp, Channels, Events, Orders, Transfers, Store, Flood, Control);

module.exports = { DevDash };
