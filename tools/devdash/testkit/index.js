'use strict';
// Helpers for devdash's own tests: an in-process devdash on free loopback
// ports, a control client, and a bare Phoenix v2 socket that plays the agent
// frame by frame.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { DevDash } = require('../lib/devdash');

async function startDash(opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devdash-test-'));
  const dash = new DevDash({ dataDir: path.join(dir, 'data'), quiet: true, ...opts });
  const info = await dash.start();
  const token = fs.readFileSync(info.bootstrap_token_file, 'utf8').trim();
  const ctl = async (method, p, body) => {
    const res = await fetch(`${info.control_url}${p}`, {
      method,
      body: body === undefined ? undefined : (typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body)),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, json, text };
  };
  const close = async () => {
    await dash.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { dash, info, dir, token, ctl, close };
}

function socketUrl(info, params) {
  const q = new URLSearchParams({ vsn: '2.0.0', ...params });
  return `${info.api_base_url.replace(/^http/, 'ws')}/api/v1/agent/socket/websocket?${q}`;
}

function agentKeys() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { privateKey, publicKey, publicB64: raw.toString('base64') };
}

// A WebSocket speaking Phoenix v2 frames by hand.
class RawAgent {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const agent = new RawAgent(ws);
      ws.once('open', () => resolve(agent));
      ws.once('unexpected-response', (_req, res) => {
        let body = '';
        res.on('data', (c) => { body += c; });
        res.on('end', () => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode, body })));
      });
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.ref = 0;
    this.frames = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString('utf8'));
      this.frames.push(frame);
      for (const w of [...this.waiters]) {
        if (w.pred(frame)) {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          clearTimeout(w.timer);
          w.resolve(frame);
        }
      }
    });
  }

  nextRef() { return String(++this.ref); }

  send(frame) { this.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame)); }

  // Resolves with the first frame (already received or coming) that matches.
  waitFor(pred, timeoutMs = 3000) {
    const seen = this.frames.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve, timer: setTimeout(() => { this.waiters.splice(this.waiters.indexOf(w), 1); reject(new Error('no matching frame')); }, timeoutMs) };
      this.waiters.push(w);
    });
  }

  async join(topic = 'agent:self') {
    const ref = this.nextRef();
    this.joinRef = ref;
    this.topic = topic;
    this.send([ref, ref, topic, 'phx_join', null]);
    return this.waitFor((f) => f[1] === ref && f[3] === 'phx_reply');
  }

  // Pushes an event and resolves with the reply frame's payload.
  async push(event, payload, timeoutMs = 3000) {
    const ref = this.nextRef();
    this.send([this.joinRef, ref, this.topic, event, payload]);
    const f = await this.waitFor((fr) => fr[1] === ref && fr[3] === 'phx_reply', timeoutMs);
    return f[4];
  }

  close() { this.ws.close(); return this.closed; }
}

async function upload(info, url, method, body, headers = {}) {
  const res = await fetch(url.startsWith('http') ? url : `${info.api_base_url}${url}`, {
    method, body, headers: { 'Content-Type': 'application/octet-stream', ...headers },
  });
  return { status: res.status, text: await res.text() };
}

module.exports = { startDash, socketUrl, agentKeys, RawAgent, upload };
