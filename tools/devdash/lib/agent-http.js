'use strict';
// The agent-facing HTTP server: routing, login challenges, the login
// check of the WebSocket upgrade.

const http = require('node:http');
const { decodeBase64Strict, verifyEd25519 } = require('./keys');
const { HttpError, sendJson, sendText, readJson, drain } = require('./http-util');
const { sameSecret, prune, randomToken, isObject, MAX_PENDING } = require('./util');

const SOCKET_PATH = '/api/v1/agent/socket/websocket';
const CHALLENGE_PATH = '/api/v1/agent/challenge';
const CHALLENGE_TTL_MS = 60 * 1000;

// Methods of DevDash (devdash.js), mixed into its prototype.
class AgentHttp {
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
}

module.exports = { AgentHttp };
