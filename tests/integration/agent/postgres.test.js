'use strict';
// A PostgreSQL database backed up and restored through signed dashboard
// orders, seen from the dashboard's side: events, the stored file, and what
// lands in the database server.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let db; let dash; let agent; let extra; let foreign;
const TABLES = ['customers', 'orders'];

function fingerprint(name) {
  return TABLES.map((t) => h.psql(db.env, name,
    `select count(*) || ' ' || md5(string_agg(x::text, '|' order by id)) from ${t} x`).trim());
}

function source(extraMembers = {}) {
  return {
    database_source: { engine: 'postgresql', host: '127.0.0.1', port: Number(db.env.PGPORT), database_name: 'shop' },
    ...extraMembers,
  };
}

before(async () => {
  root = h.tempDir('pg');
  db = h.startDbServers(path.join(root, 'db'));
  h.psql(db.env, 'postgres', 'create database shop');
  h.psql(db.env, 'shop', `
    create table customers(id int primary key, name text not null, city text);
    insert into customers select g, 'Zoë Ærø Łódź 東京 ' || g, case when g % 3 = 0 then null else 'Säo Paulo' end
      from generate_series(1, 1500) g;
    create table orders(id bigint primary key, customer_id int references customers(id), note text, amount numeric(10,2));
    insert into orders select g, 1 + g % 1500, md5(g::text) || ' «quoted» ''tick''', g * 1.25 from generate_series(1, 3000) g;`);
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  extra = h.ageKeygen(root, 'extra');
  foreign = h.ageKeygen(root, 'foreign');
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (db) db.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('zstd + age backup with an extra recipient, then restores to a file and to a new database', async () => {
  const pw = db.env.DB_TEST_PASSWORD;
  const before = fingerprint('shop');
  const since = await dash.nextSeq();
  await dash.order('run_backup', {
    backup_id: 101,
    compression: 'zstd',
    encryption: true,
    age_recipients: [extra.recipient],
    ...source(),
    credential_envelopes: [
      h.sealEnvelope(foreign.recipient, 'postgres', pw),
      h.sealEnvelope(agent.commRecipient, 'postgres', pw),
    ],
  });
  const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 101 });

  // What the dashboard saw, in order.
  const seen = h.opEvents(await dash.events(since), 'backup_id', 101);
  assert.deepEqual(seen.map(([e, p]) => (e === 'backup_progress' ? `${e}:${p.progress}` : e)), [
    'backup_progress:10', 'backup_progress:60', 'request_upload_token', 'backup_progress:95', 'backup_completed']);
  assert.deepEqual(Object.keys(done.payload).sort(), ['backup_id', 'checksum', 'size_bytes']);
  assert.match(done.payload.checksum, /^sha256:[0-9a-f]{64}$/);

  // The stored file is what the agent reported.
  const file = await dash.file(101);
  const body = await dash.content(101);
  assert.equal(h.sha256(body), done.payload.checksum);
  assert.equal(body.length, done.payload.size_bytes);
  assert.equal(file.sha256, file.reported_checksum);
  const [upload] = (await dash.transfers(101)).filter((t) => t.direction === 'upload');
  assert.equal(upload.auth, 'token');
  assert.equal(upload.method, 'POST');
  assert.equal(upload.status, 200);

  // Both recipients open it; the dump loads into an empty database.
  const dump = h.unpack(body, { keyFile: agent.ageKeyFile });
  assert.deepEqual(h.unpack(body, { keyFile: extra.keyFile }), dump);
  assert.throws(() => h.unpack(body, { keyFile: foreign.keyFile }));
  h.psql(db.env, 'postgres', 'create database fromdump');
  h.psql(db.env, 'fromdump', null, dump);
  assert.deepEqual(fingerprint('fromdump'), before);

  // One decryption warning for the foreign envelope, nothing left behind.
  const warns = agent.logLines().filter((l) => l.msg === 'failed to decrypt the stored credential envelope');
  assert.equal(warns.length, 1);
  assert.equal(warns[0].backup_id, 101);
  assert.equal(warns[0].error_code, 'DECRYPTION_FAILED');
  assert.deepEqual(agent.tmpFiles(), []);
  assert.deepEqual(agent.markers(), []);

  // Restore into a dump file.
  let s = await dash.nextSeq();
  await dash.order('restore_backup', {
    restore_id: 201, backup_id: 101, database: { name: 'shop' },
    checksum: done.payload.checksum, compression: 'zstd', encryption: true,
  });
  const [toFile] = await dash.waitEvent('restore_completed', s, { where: (p) => p.restore_id === 201 });
  const restoreEvents = h.opEvents(await dash.events(s), 'restore_id', 201);
  assert.deepEqual(restoreEvents.filter(([e]) => e === 'restore_progress').map(([, p]) => p.progress), [5, 5, 20, 40, 70, 100]);
  assert.deepEqual(restoreEvents.map(([e]) => e).filter((e) => e !== 'restore_progress'), ['restore_completed']);
  const outPath = toFile.payload.output_path;
  assert.equal(path.dirname(outPath), path.join(agent.identityDir, 'restores'));
  assert.match(path.basename(outPath), /^restore_201_\d{14}\.sql$/);
  assert.deepEqual(fs.readFileSync(outPath), dump);
  assert.equal(toFile.payload.database_name, undefined);
  const downloads = (await dash.transfers(101)).filter((t) => t.direction === 'download');
  assert.equal(downloads.length, 1);

  // Restore into a new database; the source stays as it was. The plain dump
  // goes straight into psql: no file but the fetched backup appears in the
  // temporary directory meanwhile.
  const created = new Set();
  const tmpDir = path.join(agent.identityDir, 'tmp');
  fs.mkdirSync(tmpDir, { recursive: true, mode: 0o700 });
  const watcher = fs.watch(tmpDir, (_event, name) => { if (name) created.add(name); });
  s = await dash.nextSeq();
  await dash.order('restore_backup', {
    restore_id: 202, backup_id: 101, database: { name: 'shop' },
    checksum: done.payload.checksum, compression: 'zstd', encryption: true,
    database_target: {},
    ...source(),
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, 'postgres', pw)],
  });
  const [toDb] = await dash.waitEvent('restore_completed', s, { where: (p) => p.restore_id === 202 });
  watcher.close();
  assert.ok([...created].some((f) => f.startsWith('ostrel-restore-')), `the fetched backup: ${[...created]}`);
  assert.deepEqual([...created].filter((f) => f.startsWith('ostrel-restore-dump')), [], 'no plain dump written to disk');
  assert.match(toDb.payload.database_name, /^shop_\d{14}$/);
  assert.equal(toDb.payload.output_path, undefined);
  assert.deepEqual(fingerprint(toDb.payload.database_name), before);
  assert.deepEqual(fingerprint('shop'), before);
  const restores = fs.readdirSync(path.join(agent.identityDir, 'restores'));
  assert.deepEqual(restores.filter((f) => f.startsWith('restore_202_')), [], 'the dump of a database restore is removed');
  assert.deepEqual(agent.markers(), []);

  // The password never shows in the log or in what the dashboard received.
  h.assertNoSecret(pw, {
    'agent log': agent.logText(),
    'agent stdout/stderr': agent.proc.stdoutText + agent.proc.stderrText,
    'events sent by the agent': JSON.stringify(await dash.events(0)),
  });
});

test('an upload answered 500 is retried once and then succeeds', async () => {
  await dash.ok('POST', '/control/config', { upload_failures: [{ status: 500, body: 'disk full' }] });
  const since = await dash.nextSeq();
  await dash.order('run_backup', {
    backup_id: 102, compression: 'zstd', encryption: false,
    ...source(),
    credential_envelope: h.sealEnvelope(agent.commRecipient, 'postgres', db.env.DB_TEST_PASSWORD),
  });
  const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 102 });
  const uploads = (await dash.transfers(102)).filter((t) => t.direction === 'upload');
  assert.deepEqual(uploads.map((t) => [t.status, t.injected]), [[500, true], [200, false]]);
  const tokenRequests = h.opEvents(await dash.events(since), 'backup_id', 102).filter(([e]) => e === 'request_upload_token');
  assert.equal(tokenRequests.length, 2, 'a fresh authorisation is asked for on every attempt');
  const retries = agent.logLines().filter((l) => l.msg === 'upload failed, retrying');
  assert.equal(retries.length, 1);
  assert.equal(retries[0].backup_id, 102);
  assert.equal(retries[0].attempt, 1);
  assert.equal(h.durationMs(retries[0].backoff), 2000);
  assert.match(String(retries[0].error), /500/);
  assert.equal(h.sha256(await dash.content(102)), done.payload.checksum);
  // Unencrypted: zstd alone turns it back into the dump.
  assert.match(h.unpack(await dash.content(102), {}).toString('utf8'), /CREATE TABLE public\.customers/);
  await dash.ok('POST', '/control/reset', {});
});

const failures = [
  {
    name: 'no envelope opens',
    order: () => ['run_backup', { backup_id: 111, ...source(), credential_envelopes: [h.sealEnvelope(foreign.recipient, 'postgres', db.env.DB_TEST_PASSWORD)] }],
    key: 'backup_id', id: 111, event: 'backup_failed', error: /^could not decrypt the stored database credentials$/,
  },
  {
    name: 'wrong password',
    order: () => ['run_backup', { backup_id: 112, ...source(), credential_envelopes: [h.sealEnvelope(agent.commRecipient, 'postgres', 'Wr0ng-Secret-xyz')] }],
    key: 'backup_id', id: 112, event: 'backup_failed', error: /./, secret: 'Wr0ng-Secret-xyz',
  },
  {
    name: 'checksum mismatch on restore',
    order: () => ['restore_backup', { restore_id: 211, backup_id: 102, database: { name: 'shop' }, checksum: `sha256:${'0'.repeat(64)}`, compression: 'zstd' }],
    key: 'restore_id', id: 211, event: 'restore_failed', error: /./,
  },
  {
    name: 'restore into a database without database_source',
    order: () => ['restore_backup', { restore_id: 212, backup_id: 102, database: { name: 'shop' }, compression: 'zstd', database_target: {} }],
    key: 'restore_id', id: 212, event: 'restore_failed', error: /sent no database_source/,
  },
];

for (const f of failures) {
  test(`reported as failed: ${f.name}`, async () => {
    const dbsBefore = h.psql(db.env, 'postgres', 'select datname from pg_database order by 1');
    const since = await dash.nextSeq();
    await dash.order(...f.order());
    const [failed] = await dash.waitEvent(f.event, since, { where: (p) => p[f.key] === f.id });
    assert.match(failed.payload.error, f.error);
    const names = h.opEvents(await dash.events(since), f.key, f.id).map(([e]) => e);
    assert.equal(names.at(-1), f.event);
    assert.ok(!names.includes('backup_completed') && !names.includes('restore_completed'));
    if (f.key === 'backup_id') {
      assert.ok(!names.includes('request_upload_token'), 'nothing is uploaded');
      assert.deepEqual(await dash.transfers(f.id), []);
    }
    for (let i = 0; i < 50 && agent.markers().length; i++) await h.sleep(100);
    assert.deepEqual(agent.markers(), []);
    assert.deepEqual(agent.tmpFiles(), []);
    assert.equal(h.psql(db.env, 'postgres', 'select datname from pg_database order by 1'), dbsBefore);
    if (f.secret) {
      h.assertNoSecret(f.secret, { 'agent log': agent.logText(), 'backup_failed': JSON.stringify(failed.payload) });
    }
  });
}
