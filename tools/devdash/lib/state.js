'use strict';
// The persistent state (state.json): agents, bootstrap tokens and the
// records of stored backups.

const fs = require('node:fs');
const path = require('node:path');
const { decodeBase64Strict } = require('./keys');
const { writeFileAtomic } = require('./files');
const { HttpError } = require('./http-util');
const { randomToken } = require('./util');

// Methods of DevDash (devdash.js), mixed into its prototype.
class State {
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
}

module.exports = { State };
