'use strict';
// The control interface (loopback only): routing of its endpoints.

const fs = require('node:fs');
const { canonical, readJsonBytes } = require('./canonical');
const { HttpError, sendJson, readBody, readJson, drain } = require('./http-util');
const { isObject, parseBackupId } = require('./util');
const { defaultConfig, checkBehaviour } = require('./config');

// Methods of DevDash (devdash.js), mixed into its prototype.
class Control {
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
}

module.exports = { Control };
