'use strict';
// Shared pieces of the agent's end-to-end tests: the real `ostrel-agent run`
// as a child process, the development dashboard in-process, throwaway
// PostgreSQL/MariaDB servers, credential envelopes sealed with the real `age`
// program, and small readers for the agent's JSON-lines log.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile, execFileSync, spawnSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../../..');
const BINARY_DIR = process.env.OSTREL_BINARY_DIR || path.join(SOURCE_DIR, 'build');
const AGENT_BIN = path.join(BINARY_DIR, 'src/app/ostrel-agent');
const DEVPREP_BIN = path.join(BINARY_DIR, 'tools/devprep/ostrel-devprep');
const { startDash } = require(path.join(SOURCE_DIR, 'tools/devdash/testkit'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A temporary directory the postgres and mysql users can traverse.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ostrel-e2e-${prefix}-`));
  fs.chmodSync(dir, 0o711);
  return dir;
}

// ---- database servers ------------------------------------------------------

function startDbServers(dir) {
  let out;
  try {
    out = execFileSync(path.join(SOURCE_DIR, 'scripts/dbservers.sh'), ['start', dir], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
    });
  } catch (e) {
    throw new Error(`dbservers.sh start ${dir} failed: ${e.stderr || e.message}`);
  }
  const env = {};
  for (const line of out.split('\n')) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  assert.ok(env.PGPORT && env.MYSQL_PORT && env.DB_TEST_PASSWORD, `dbservers printed: ${out}`);
  const stop = () => spawnSync(path.join(SOURCE_DIR, 'scripts/dbservers.sh'), ['stop', dir], { stdio: 'ignore' });
  return { env, stop };
}

// Runs SQL through psql as the test superuser; returns stdout (unaligned, tuples only).
function psql(env, db, sql, input) {
  const args = ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-At', '-h', env.PGHOST, '-p', env.PGPORT, '-U', env.PGUSER, '-d', db];
  if (sql !== null) args.push('-c', sql);
  return execFileSync('psql', args, {
    input, encoding: 'utf8', env: { ...process.env, PGPASSWORD: env.DB_TEST_PASSWORD }, maxBuffer: 1 << 28,
  });
}

function mysql(env, db, sql, input) {
  const args = ['--protocol=TCP', '-h', env.MYSQL_HOST, '-P', env.MYSQL_PORT, '-u', env.MYSQL_USER, '-N', '-B'];
  if (db) args.push(db);
  if (sql !== null) args.push('-e', sql);
  return execFileSync('mysql', args, {
    input, encoding: 'utf8', env: { ...process.env, MYSQL_PWD: env.DB_TEST_PASSWORD }, maxBuffer: 1 << 28,
  });
}

// ---- the customer's bucket ----------------------------------------------------

// Starts the signature-checking S3 server (scripts/s3rver.sh) in `dir` with
// the bucket and key pair of `bucket` ({bucket, region, access_key_id,
// secret_access_key}); sets bucket.endpoint. Returns {aws(...args), stop()}:
// the AWS command-line client against it, and the server's stop.
function startBucket(dir, bucket) {
  const script = path.join(SOURCE_DIR, 'scripts/s3rver.sh');
  const port = execFileSync(script, ['start', dir], {
    encoding: 'utf8',
    env: {
      ...process.env, S3RVER_BUCKET: bucket.bucket, S3RVER_ACCESS_KEY: bucket.access_key_id,
      S3RVER_SECRET_KEY: bucket.secret_access_key,
    },
  }).trim();
  bucket.endpoint = `http://127.0.0.1:${port}`;
  const aws = (...args) => execFileSync('/usr/bin/aws', ['--endpoint-url', bucket.endpoint, ...args], {
    encoding: 'utf8',
    env: {
      ...process.env, AWS_ACCESS_KEY_ID: bucket.access_key_id, AWS_SECRET_ACCESS_KEY: bucket.secret_access_key,
      AWS_DEFAULT_REGION: bucket.region, AWS_CONFIG_FILE: '/dev/null', AWS_SHARED_CREDENTIALS_FILE: '/dev/null',
    },
  });
  const stop = () => spawnSync(script, ['stop', dir], { stdio: 'ignore' });
  return { aws, stop };
}

// ---- credential envelopes --------------------------------------------------

function sealEnvelope(recipient, username, password) {
  const ct = execFileSync('age', ['-r', recipient], { input: JSON.stringify({ username, password }) });
  return { version: 1, algorithm: 'age-x25519', key_id: 'agent-key-v1', ciphertext: ct.toString('base64') };
}

// A fresh age key pair outside any agent: {keyFile, recipient}.
function ageKeygen(dir, name) {
  const keyFile = path.join(dir, `${name}.key`);
  execFileSync('age-keygen', ['-o', keyFile], { stdio: 'ignore' });
  const recipient = execFileSync('age-keygen', ['-y', keyFile], { encoding: 'utf8' }).trim();
  return { keyFile, recipient };
}

function sha256(buf) {
  return `sha256:${crypto.createHash('sha256').update(buf).digest('hex')}`;
}

// Decrypts (age -d -i KEY) and/or decompresses a stored backup with the
// real command-line programs.
function unpack(buf, { keyFile, compression }) {
  let data = buf;
  if (keyFile) data = execFileSync('age', ['-d', '-i', keyFile], { input: data, maxBuffer: 1 << 28, stdio: 'pipe' });
  if (compression === 'gzip') return execFileSync('gunzip', ['-c'], { input: data, maxBuffer: 1 << 28 });
  return execFileSync('zstd', ['-d', '-c'], { input: data, maxBuffer: 1 << 28 });
}

// ---- devdash ---------------------------------------------------------------

async function dashboard(opts = {}) {
  const d = await startDash(opts);
  const ok = async (method, p, body) => {
    const r = await d.ctl(method, p, body);
    assert.ok(r.status >= 200 && r.status < 300, `${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  };
  return {
    ...d,
    ok,
    async nextSeq() {
      return (await ok('GET', '/control/events?since=0')).next;
    },
    async events(since = 0) {
      return (await ok('GET', `/control/events?since=${since}`)).events;
    },
    // Waits for `count` events named `event` after `since`; returns them.
    async waitEvent(event, since, { timeoutMs = 60000, count = 1, where } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const all = (await ok('GET', `/control/events?event=${event}&since=${since}`)).events;
        const found = where ? all.filter((e) => where(e.payload)) : all;
        if (found.length >= count) return found;
        if (Date.now() > deadline) {
          throw new Error(`timed out waiting for ${count} ${event} after seq ${since}; saw ${JSON.stringify(found)}`);
        }
        await sleep(100);
      }
    },
    async order(event, payload, options) {
      return ok('POST', '/control/order', { event, payload, options: options || {} });
    },
    async file(id) {
      return (await ok('GET', '/control/files')).files.find((f) => f.backup_id === id);
    },
    async content(id) {
      const res = await fetch(`${d.info.control_url}/control/files/${id}/content`);
      assert.equal(res.status, 200);
      return Buffer.from(await res.arrayBuffer());
    },
    async transfers(id) {
      return (await ok('GET', '/control/transfers')).transfers.filter((t) => t.backup_id === id);
    },
  };
}

// The agent's events about one operation, in the order devdash received
// them, as [event, payload] pairs.
function opEvents(events, key, id) {
  return events
    .filter((e) => e.topic && e.topic.startsWith('agent:') && e.payload && e.payload[key] === id)
    .map((e) => [e.event, e.payload]);
}

// ---- the agent -------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

class Agent {
  // Writes agent.yml in a fresh directory and prepares the identity with
  // ostrel-devprep (keys + enrollment with the bootstrap token).
  constructor(root, { apiBaseUrl, token, name = 'agent' }) {
    this.dir = path.join(root, name);
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o711 });
    this.identityDir = path.join(this.dir, 'data');
    this.logPath = path.join(this.dir, 'agent.log');
    this.lockPath = path.join(this.dir, 'agent.lock');
    this.configPath = path.join(this.dir, 'agent.yml');
    this.writeConfig(apiBaseUrl, token);
    this.proc = null;
  }

  writeConfig(apiBaseUrl, token) {
    fs.writeFileSync(this.configPath, [
      `api_base_url: ${apiBaseUrl}`,
      `token: ${token}`,
      `identity_dir: ${this.identityDir}`,
      `lock_path: ${this.lockPath}`,
      'log:',
      `  path: ${this.logPath}`,
      '  level: debug',
      'health_check_interval_seconds: 1',
      '',
    ].join('\n'), { mode: 0o600 });
  }

  // Gives the agent its own view of the customer's bucket (`bucket`: the
  // names of startBucket), as the dashboard's storage settings would.
  addStorage(bucket) {
    fs.appendFileSync(this.configPath, [
      'storage:', '  provider: s3', `  bucket: ${bucket.bucket}`, `  region: ${bucket.region}`,
      `  endpoint: ${bucket.endpoint}`, '  path_style: true', `  access_key_id: ${bucket.access_key_id}`,
      `  secret_access_key: "${bucket.secret_access_key}"`, '',
    ].join('\n'));
  }

  // Asynchronous: devdash runs in this process and must keep answering.
  async prepare() {
    const out = await new Promise((resolve, reject) => {
      execFile(DEVPREP_BIN, ['--config', this.configPath], { encoding: 'utf8' }, (err, stdout, stderr) => {
        if (err) reject(new Error(`ostrel-devprep failed: ${stderr}`));
        else resolve(stdout);
      });
    });
    const info = JSON.parse(out.trim().split('\n').pop());
    assert.equal(info.enrolled, true, out);
    this.info = info;
    this.commRecipient = fs.readFileSync(path.join(this.identityDir, 'comm_public.key'), 'utf8').trim();
    this.ageKeyFile = path.join(this.identityDir, 'age.key');
    return info;
  }

  start(args = []) {
    const proc = spawn(AGENT_BIN, ['run', '--config', this.configPath, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdoutText = '';
    proc.stderrText = '';
    proc.stdout.on('data', (c) => { proc.stdoutText += c; });
    proc.stderr.on('data', (c) => { proc.stderrText += c; });
    proc.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc = proc;
    return proc;
  }

  // Starts the agent and waits until it has joined and sent its engine report.
  async startConnected(dash) {
    const since = await dash.nextSeq();
    this.start();
    await dash.waitEvent('databases', since, { timeoutMs: 30000 });
  }

  async stop(signal = 'SIGTERM') {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return this.proc && this.proc.exited;
    this.proc.kill(signal);
    return this.proc.exited;
  }

  logText() {
    try { return fs.readFileSync(this.logPath, 'utf8'); } catch { return ''; }
  }

  logLines() {
    return this.logText().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  async waitLog(pred, { timeoutMs = 30000, count = 1 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.logLines().filter(pred);
      if (found.length >= count) return found;
      if (Date.now() > deadline) throw new Error(`timed out waiting for log lines; log:\n${this.logText().slice(-4000)}`);
      await sleep(100);
    }
  }

  tmpFiles() {
    try { return fs.readdirSync(path.join(this.identityDir, 'tmp')); } catch { return []; }
  }

  markers() {
    const root = path.join(this.identityDir, 'inflight');
    const out = [];
    const walk = (d) => {
      let ents = [];
      try { ents = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
      for (const e of ents) {
        if (e.isDirectory()) walk(path.join(d, e.name));
        else out.push(path.relative(root, path.join(d, e.name)));
      }
    };
    walk(root);
    return out;
  }
}

// Log durations appear as text ("2s", "1m0s") or as nanoseconds.
function durationMs(v) {
  if (typeof v === 'number') return v / 1e6;
  let ms = 0;
  const re = /([\d.]+)(ns|us|µs|ms|s|m|h)/g;
  let m;
  let any = false;
  while ((m = re.exec(String(v)))) {
    any = true;
    ms += Number(m[1]) * { ns: 1e-6, us: 1e-3, 'µs': 1e-3, ms: 1, s: 1000, m: 60000, h: 3600000 }[m[2]];
  }
  assert.ok(any, `not a duration: ${JSON.stringify(v)}`);
  return ms;
}

// No secret may reach the log or the dashboard in readable form.
function assertNoSecret(secret, texts) {
  for (const [name, text] of Object.entries(texts)) {
    assert.ok(!text.includes(secret), `the password appears in ${name}`);
  }
}

// Hands an envelope to another agent with "reencrypt_credentials" and opens
// the result with `age`: the credentials when `agent`'s key opened the
// envelope, null when it logged that it could not.
let reencryptTargets = 0;
async function openThroughAgent(dash, agent, root, envelope, databaseId) {
  const failedMsg = 'reencrypt_credentials: failed to decrypt the stored envelope';
  const target = ageKeygen(root, `target-${++reencryptTargets}`);
  const since = await dash.nextSeq();
  const failedBefore = agent.logLines().filter((l) => l.msg === failedMsg).length;
  await dash.order('reencrypt_credentials', {
    database_id: databaseId, target_agent_id: 99, target_comm_public_key: target.recipient, envelope,
  });
  for (const deadline = Date.now() + 20000; Date.now() < deadline; await sleep(100)) {
    const ev = (await dash.events(since)).find((e) => e.event === 'credentials_reencrypted' && e.payload.database_id === databaseId);
    if (ev) {
      const ct = Buffer.from(ev.payload.credential_envelope.ciphertext, 'base64');
      return JSON.parse(execFileSync('age', ['-d', '-i', target.keyFile], { input: ct }).toString('utf8'));
    }
    const failed = agent.logLines().filter((l) => l.msg === failedMsg);
    if (failed.length > failedBefore) {
      assert.equal(failed.at(-1).error_code, 'DECRYPTION_FAILED');
      return null;
    }
  }
  throw new Error('no outcome of reencrypt_credentials');
}

// A temporary root with a one-file folder "www", a running dashboard and a
// prepared (enrolled, not started) agent: the set-up most scenarios share.
async function preparedAgentWithFolder(prefix) {
  const root = tempDir(prefix);
  const folder = path.join(root, 'www');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'a.txt'), 'a\n');
  const dash = await dashboard();
  const agent = new Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  return { root, folder, dash, agent };
}

// The customer's bucket (`bucket`: the names of startBucket), throwaway
// database servers and a dashboard that copies every upload to the bucket,
// with an agent that also has the bucket in its configuration; `seed(db)`
// fills the servers before the agent starts. Returns the pieces (`aws`: the
// bucket's command-line client) and `close()`, which stops and removes
// everything (set `dash` to null once the test closed the dashboard).
async function connectedAgentWithBucket(prefix, bucket, seed) {
  const env = { root: tempDir(prefix) };
  ({ aws: env.aws, stop: env.stopBucket } = startBucket(path.join(env.root, 's3'), bucket));
  env.db = startDbServers(path.join(env.root, 'db'));
  if (seed) seed(env.db);
  env.dash = await dashboard({ bucket: { ...bucket, path_style: true } });
  env.agent = new Agent(env.root, { apiBaseUrl: env.dash.info.api_base_url, token: env.dash.token });
  await env.agent.prepare();
  env.agent.addStorage(bucket);
  await env.agent.startConnected(env.dash);
  env.close = async () => {
    await env.agent.stop();
    if (env.dash) await env.dash.close();
    env.db.stop();
    env.stopBucket();
    fs.rmSync(env.root, { recursive: true, force: true });
  };
  return env;
}

module.exports = {
  connectedAgentWithBucket, openThroughAgent, SOURCE_DIR, BINARY_DIR, AGENT_BIN, sleep, tempDir, startDbServers, startBucket, psql, mysql, sealEnvelope, ageKeygen,
  sha256, unpack, dashboard, opEvents, freePort, Agent, durationMs, assertNoSecret, preparedAgentWithFolder,
};
