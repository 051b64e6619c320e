'use strict';
// A MariaDB database backed up with gzip and no encryption over a transfer
// URL, restored into a new database; a folder backed up and restored into a
// directory.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let db; let dash; let agent;
const TABLES = ['customers', 'orders'];

function fingerprint(name) {
  return TABLES.map((t) => h.mysql(db.env, name,
    `select concat(count(*), ' ', md5(group_concat(concat_ws('/', x.id, x.name, x.note) order by x.id separator '|'))) from ${t} x`).trim());
}

function source() {
  return {
    database_source: { engine: 'mariadb', host: '127.0.0.1', port: Number(db.env.MYSQL_PORT), database_name: 'shop' },
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, db.env.MYSQL_USER, db.env.DB_TEST_PASSWORD)],
  };
}

before(async () => {
  root = h.tempDir('my');
  db = h.startDbServers(path.join(root, 'db'));
  h.mysql(db.env, null, `
    set global group_concat_max_len = 67108864;
    create database shop character set utf8mb4;
    use shop;
    create table customers(id int primary key, name varchar(100) not null, note text) character set utf8mb4;
    create table orders(id int primary key, customer_id int, name varchar(100), note text) character set utf8mb4;
    insert into customers select seq, concat('Zoë Ærø Łódź 東京 ', seq), if(seq % 3 = 0, null, 'Säo Paulo') from seq_1_to_1500;
    insert into orders select seq, 1 + seq % 1500, concat('n', seq), concat(md5(seq), ' «quoted» ''tick''') from seq_1_to_3000;`);
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (db) db.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('gzip unencrypted backup over an upload URL, restored into a new database', async () => {
  const before = fingerprint('shop');
  await dash.ok('POST', '/control/config', { transfer_mode: 'url' });
  const since = await dash.nextSeq();
  await dash.order('run_backup', { backup_id: 301, compression: 'gzip', encryption: false, ...source() });
  const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 301 });
  const seen = h.opEvents(await dash.events(since), 'backup_id', 301);
  assert.deepEqual(seen.map(([e, p]) => (e === 'backup_progress' ? `${e}:${p.progress}` : e)), [
    'backup_progress:10', 'backup_progress:60', 'request_upload_token', 'backup_progress:95', 'backup_completed']);

  const [upload] = (await dash.transfers(301)).filter((t) => t.direction === 'upload');
  assert.equal(upload.auth, 'url');
  assert.equal(upload.method, 'PUT');
  assert.equal(upload.authorization, false);
  const body = await dash.content(301);
  assert.equal(h.sha256(body), done.payload.checksum);
  assert.equal(body.length, done.payload.size_bytes);
  assert.deepEqual(body.subarray(0, 2), Buffer.from([0x1f, 0x8b]), 'a gzip stream, not age');
  const dump = h.unpack(body, { compression: 'gzip' });
  h.mysql(db.env, null, 'create database fromdump character set utf8mb4');
  h.mysql(db.env, 'fromdump', null, dump);
  assert.deepEqual(fingerprint('fromdump'), before);

  const s = await dash.nextSeq();
  await dash.order('restore_backup', {
    restore_id: 401, backup_id: 301, database: { name: 'shop' },
    checksum: done.payload.checksum, compression: 'gzip', encryption: false,
    database_target: {}, ...source(),
  });
  const [restored] = await dash.waitEvent('restore_completed', s, { where: (p) => p.restore_id === 401 });
  const progress = h.opEvents(await dash.events(s), 'restore_id', 401)
    .filter(([e]) => e === 'restore_progress').map(([, p]) => p.progress);
  assert.deepEqual(progress, [5, 5, 20, 70, 100]);
  assert.match(restored.payload.database_name, /^shop_\d{14}$/);
  assert.deepEqual(fingerprint(restored.payload.database_name), before);
  assert.deepEqual(fingerprint('shop'), before);
  assert.deepEqual(agent.markers(), []);
  assert.deepEqual(agent.tmpFiles(), []);
  h.assertNoSecret(db.env.DB_TEST_PASSWORD, {
    'agent log': agent.logText(),
    'events sent by the agent': JSON.stringify(await dash.events(0)),
  });
  await dash.ok('POST', '/control/reset', {});
});

test('folder backup (zstd + age) and restore into a directory', async () => {
  const src = path.join(root, 'www');
  fs.mkdirSync(path.join(src, 'img/ünï'), { recursive: true });
  fs.writeFileSync(path.join(src, 'index.html'), '<h1>héllo</h1>\n');
  fs.writeFileSync(path.join(src, 'img/ünï/logo.bin'), Buffer.from([...Array(4096).keys()].map((i) => (i * 7) & 255)));
  fs.writeFileSync(path.join(src, 'empty'), '');

  const since = await dash.nextSeq();
  await dash.order('run_backup', { backup_id: 302, encryption: true, folder_source: { path: src } });
  const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 302 });
  assert.equal(done.payload.files_count, 3);
  const body = await dash.content(302);
  assert.equal(h.sha256(body), done.payload.checksum);
  const tarData = h.unpack(body, { keyFile: agent.ageKeyFile });
  const listing = execFileSync('tar', ['-t'], { input: tarData, encoding: 'utf8' });
  for (const f of ['index.html', 'img/ünï/logo.bin', 'empty']) assert.match(listing, new RegExp(f.replace('.', '\\.')));

  const out = path.join(root, 'restored');
  const s = await dash.nextSeq();
  await dash.order('restore_backup', {
    restore_id: 402, backup_id: 302, checksum: done.payload.checksum, encryption: true,
    folder_target: { path: out },
  });
  const [restored] = await dash.waitEvent('restore_completed', s, { where: (p) => p.restore_id === 402 });
  assert.equal(restored.payload.output_path, out);
  for (const f of ['index.html', 'img/ünï/logo.bin', 'empty']) {
    const found = execFileSync('find', [out, '-path', `*/${f}`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
    assert.equal(found.length, 1, `${f} restored once under ${out}`);
    assert.deepEqual(fs.readFileSync(found[0]), fs.readFileSync(path.join(src, f)));
  }
});

// How the upload authorisation the dashboard hands out decides the request.
const modes = [
  { mode: 'token', method: 'POST', auth: 'token', authorization: true },
  { mode: 'url', method: 'PUT', auth: 'url', authorization: false },
  { mode: 'both', method: 'PUT', auth: 'url', authorization: false },
  { mode: 'empty_url', method: 'POST', auth: 'token', authorization: true },
];
for (const [i, m] of modes.entries()) {
  test(`upload with transfer_mode ${m.mode}: ${m.method} (${m.auth})`, async () => {
    const src = path.join(root, `small-${m.mode}`);
    fs.mkdirSync(src);
    fs.writeFileSync(path.join(src, 'x.txt'), `${m.mode}\n`);
    await dash.ok('POST', '/control/config', { transfer_mode: m.mode });
    const id = 310 + i;
    const since = await dash.nextSeq();
    await dash.order('run_backup', { backup_id: id, compression: 'gzip', folder_source: { path: src } });
    const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === id });
    const uploads = (await dash.transfers(id)).filter((t) => t.direction === 'upload');
    assert.deepEqual(uploads.map((t) => [t.method, t.auth, t.authorization, t.status]), [[m.method, m.auth, m.authorization, 200]]);
    assert.equal(uploads[0].content_type, 'application/octet-stream');
    assert.equal(uploads[0].content_length, done.payload.size_bytes);
    assert.equal(h.sha256(await dash.content(id)), done.payload.checksum);
    await dash.ok('POST', '/control/reset', {});
  });
}

test('an upload answered 201 four times fails after three retries of 2, 4 and 8 s', async () => {
  const src = path.join(root, 'small-201');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'x.txt'), 'x\n');
  await dash.ok('POST', '/control/config', { upload_success_status: 201 });
  const logStart = agent.logLines().length;
  const since = await dash.nextSeq();
  await dash.order('run_backup', { backup_id: 320, folder_source: { path: src } });
  const [failed] = await dash.waitEvent('backup_failed', since, { where: (p) => p.backup_id === 320, timeoutMs: 60000 });
  assert.match(failed.payload.error, /^upload: .*status 201/);
  const names = h.opEvents(await dash.events(since), 'backup_id', 320).map(([e, p]) => `${e}:${p.progress ?? ''}`);
  assert.deepEqual(names, ['backup_progress:10', 'backup_progress:60',
    'request_upload_token:', 'request_upload_token:', 'request_upload_token:', 'request_upload_token:', 'backup_failed:']);
  assert.equal((await dash.transfers(320)).filter((t) => t.direction === 'upload').length, 4);
  const retries = agent.logLines().slice(logStart).filter((l) => l.msg === 'upload failed, retrying');
  assert.deepEqual(retries.map((l) => [l.attempt, h.durationMs(l.backoff)]), [[1, 2000], [2, 4000], [3, 8000]]);
  for (let i = 0; i < 50 && agent.markers().length; i++) await h.sleep(100);
  assert.deepEqual(agent.markers(), []);
  assert.deepEqual(agent.tmpFiles(), []);
  await dash.ok('POST', '/control/reset', {});
});
