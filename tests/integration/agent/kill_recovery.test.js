'use strict';
// SIGKILL at random points of backups and of each kind of restore, then a
// restart: the dashboard ends up with exactly one outcome per operation
// (completed, failed or interrupted; a result received just before the kill
// may be repeated, never contradicted), nothing temporary or partial is left
// in the data directory, and the sources are untouched.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const BUDGET_MS = Number(process.env.OSTREL_KILL_BUDGET_MS || 70000);
const MAX_ITERATIONS = 40;

let root; let db; let dash; let agent; let folder;
let folderBackup; let dbBackup;

const FINAL = {
  backup_id: ['backup_completed', 'backup_failed', 'backup_interrupted'],
  restore_id: ['restore_completed', 'restore_failed', 'restore_interrupted'],
};

function fingerprint(name) {
  return h.psql(db.env, name, 'select count(*) || \' \' || md5(string_agg(x::text, \'|\' order by id)) from items x').trim();
}

// Every path below `dir` with its type, mode and content digest.
function treeState(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const p = path.join(d, e.name);
      const st = fs.lstatSync(p);
      const rel = path.relative(dir, p);
      if (e.isDirectory()) {
        out.push(`${rel}/ ${st.mode}`);
        walk(p);
      } else {
        out.push(`${rel} ${st.mode} ${crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex')}`);
      }
    }
  };
  walk(dir);
  return out;
}

function dbSource() {
  return {
    database_source: { engine: 'postgresql', host: '127.0.0.1', port: Number(db.env.PGPORT), database_name: 'shop' },
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, 'postgres', db.env.DB_TEST_PASSWORD)],
  };
}

// The orders of the loop, by kind: [key, first progress event, payload].
const KINDS = {
  'folder backup': (id) => ['backup_id', 'backup_progress', 'run_backup',
    { backup_id: id, encryption: true, folder_source: { path: folder } }],
  'database backup': (id) => ['backup_id', 'backup_progress', 'run_backup',
    { backup_id: id, compression: 'zstd', encryption: true, ...dbSource() }],
  'restore to a dump file': (id) => ['restore_id', 'restore_progress', 'restore_backup',
    { restore_id: id, backup_id: dbBackup.backup_id, database: { name: 'shop' }, checksum: dbBackup.checksum,
      size_bytes: dbBackup.size_bytes, compression: 'zstd', encryption: true }],
  'restore into a new database': (id) => ['restore_id', 'restore_progress', 'restore_backup',
    { restore_id: id, backup_id: dbBackup.backup_id, database: { name: 'shop' }, checksum: dbBackup.checksum,
      compression: 'zstd', encryption: true, database_target: {}, ...dbSource() }],
  'restore into a folder': (id) => ['restore_id', 'restore_progress', 'restore_backup',
    { restore_id: id, backup_id: folderBackup.backup_id, checksum: folderBackup.checksum, encryption: true,
      folder_target: { path: path.join(root, `out-${id}`) } }],
};

before(async () => {
  root = h.tempDir('kill');
  db = h.startDbServers(path.join(root, 'db'));
  h.psql(db.env, 'postgres', 'create database shop');
  h.psql(db.env, 'shop', `create table items(id int primary key, name text);
    insert into items select g, 'item ' || g from generate_series(1, 300) g;`);
  folder = path.join(root, 'www');
  fs.mkdirSync(path.join(folder, 'sub'), { recursive: true });
  for (let i = 0; i < 12; i++) fs.writeFileSync(path.join(folder, i % 2 ? 'sub' : '', `f${i}.txt`), `line ${i}\n`.repeat(200));
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  await agent.startConnected(dash);
  const since = await dash.nextSeq();
  await dash.order('run_backup', KINDS['folder backup'](1)[3]);
  await dash.order('run_backup', KINDS['database backup'](2)[3]);
  folderBackup = (await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 1 }))[0].payload;
  dbBackup = (await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 2 }))[0].payload;
});

after(async () => {
  if (agent) await agent.stop('SIGKILL');
  if (dash) await dash.close();
  if (db) db.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('SIGKILL at random points: one outcome per operation, nothing partial left, sources untouched', async (t) => {
  const folderBefore = treeState(folder);
  const dbBefore = fingerprint('shop');
  const names = Object.keys(KINDS);
  const ops = [];
  const started = Date.now();
  for (let i = 0; i < MAX_ITERATIONS && Date.now() - started < BUDGET_MS; i++) {
    const kind = names[i % names.length];
    const id = 1000 + i;
    const [key, progress, event, payload] = KINDS[kind](id);
    const since = await dash.nextSeq();
    await dash.order(event, payload);
    // The agent has the order (and its marker) once the first progress arrives.
    await dash.waitEvent(progress, since, { where: (p) => p[key] === id, timeoutMs: 15000 });
    await h.sleep(Math.floor(Math.random() * 1200));
    assert.equal((await agent.stop('SIGKILL')).signal, 'SIGKILL');
    ops.push({ kind, key, id });
    await agent.startConnected(dash);
  }
  assert.ok(ops.length >= names.length, `only ${ops.length} iterations ran`);

  // Every operation gets its outcome (a late one arrives on the last connection).
  const deadline = Date.now() + 30000;
  for (const op of ops) {
    for (;;) {
      const finals = h.opEvents(await dash.events(0), op.key, op.id).filter(([e]) => FINAL[op.key].includes(e));
      if (finals.length) break;
      if (Date.now() > deadline) {
        const seen = h.opEvents(await dash.events(0), op.key, op.id).map(([e]) => e);
        assert.fail(`${op.kind} ${op.id}: no outcome; events ${JSON.stringify(seen)}\n${agent.logText().slice(-3000)}`);
      }
      await h.sleep(200);
    }
  }
  for (let i = 0; i < 50 && agent.markers().length; i++) await h.sleep(100);
  await h.sleep(500);

  const events = await dash.events(0);
  const outcomes = {};
  for (const op of ops) {
    const finals = h.opEvents(events, op.key, op.id).filter(([e]) => FINAL[op.key].includes(e));
    const distinct = new Set(finals.map(([e, p]) => `${e} ${JSON.stringify(p)}`));
    assert.equal(distinct.size, 1, `${op.kind} ${op.id}: outcomes ${JSON.stringify(finals)}`);
    const outcome = finals[0][0].replace(/^(backup|restore)_/, '');
    outcomes[outcome] = (outcomes[outcome] || 0) + 1;
  }
  t.diagnostic(`outcomes over ${ops.length} kills: ${JSON.stringify(outcomes)}`);

  assert.deepEqual(agent.markers(), []);
  assert.deepEqual(agent.tmpFiles(), [], 'the temporary directory is swept');
  // A dump file in "restores" is only ever a complete one the dashboard was told about.
  const completed = new Set(events.filter((e) => e.event === 'restore_completed' && e.payload.output_path)
    .map((e) => e.payload.output_path));
  const restoresDir = path.join(agent.identityDir, 'restores');
  const left = fs.existsSync(restoresDir) ? fs.readdirSync(restoresDir) : [];
  for (const f of left) {
    const p = path.join(restoresDir, f);
    assert.ok(completed.has(p), `${f} in restores/ was never reported complete`);
    assert.match(fs.readFileSync(p, 'utf8'), /PostgreSQL database dump complete/, `${f} is cut short`);
  }

  assert.deepEqual(treeState(folder), folderBefore, 'the backed-up folder is untouched');
  assert.equal(fingerprint('shop'), dbBefore, 'the backed-up database is untouched');
});
