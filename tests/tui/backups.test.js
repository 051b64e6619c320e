'use strict';
// The list-backups and restore screens of the real executable at a terminal
// (tmux), against the development dashboard and, once it is gone, the
// customer's bucket (a signature-checking S3 server). Backups are made here
// with the real zstd, gzip, tar and age programs and handed to the dashboard
// and the bucket, so no agent service or database server is needed.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../..');
const h = require(path.join(SOURCE_DIR, 'tests/integration/agent/harness.js'));
const { runScreen } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));

const BUCKET = {
  bucket: 'ostrel-tui', region: 'eu-west-3', access_key_id: 'AKIDOSTRELTUI', secret_access_key: 'tui-secret/+key',
};
const DUMP = Buffer.from(Array.from({ length: 400 }, (_, i) => `INSERT INTO items VALUES (${i}, 'Zoë ${i}');\n`).join(''));

let root; let s3dir; let dash; let agent; let work; let agentId; let wwwDir; let aws; let stopBucket;

// Stores `body` as backup `id` in the dashboard and, with `key`, queues its
// copy to the bucket (copyToBucket). The copies come after all the dashboard
// uploads: one run of the aws CLI can outlast the dashboard's idle
// connection, which the next upload would otherwise find closed.
const bucketCopies = [];
async function storeBackup(id, body, query, key) {
  const res = await fetch(`${dash.info.control_url}/control/files/${id}?${new URLSearchParams(query)}`, {
    method: 'PUT', body,
  });
  assert.equal(res.status, 200, await res.text());
  if (key) {
    const file = path.join(root, `${id}.bak`);
    fs.writeFileSync(file, body);
    bucketCopies.push({ file, key });
  }
}

function copyToBucket() {
  for (const { file, key } of bucketCopies.splice(0)) {
    aws('s3', 'cp', '--only-show-errors', file, `s3://${BUCKET.bucket}/agent_${agentId}/${key}`);
  }
}

// Runs the agent with `args` in a fresh terminal; `fn` drives it.
function screen(args, fn, { cwd = work, config = agent.configPath } = {}) {
  return runScreen([h.AGENT_BIN, ...args, '--config', config], fn, { cwd });
}

before(async () => {
  root = h.tempDir('tui');
  work = path.join(root, 'work');
  fs.mkdirSync(work);
  s3dir = path.join(root, 's3');
  ({ aws, stop: stopBucket } = h.startBucket(s3dir, BUCKET));
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  agent.addStorage(BUCKET);
  agentId = Number(fs.readFileSync(path.join(agent.identityDir, 'agent_id'), 'utf8').trim());
  const recipient = fs.readFileSync(path.join(agent.identityDir, 'age_public.key'), 'utf8').trim();
  const day = new Date().toISOString().slice(0, 10);

  // 501: a PostgreSQL dump, zstd, encrypted to the agent's age key.
  const enc = execFileSync('age', ['-r', recipient], { input: execFileSync('zstd', ['-q', '-c'], { input: DUMP }) });
  await storeBackup(501, enc, { database: 'shop', engine: 'postgresql', compression: 'zstd', encrypted: 'true' },
    `db_shop/postgresql/zstd/encrypted/${day}/501.bak`);
  // 502: folder 7, a gzip tar archive, not encrypted.
  wwwDir = path.join(root, 'www');
  fs.mkdirSync(path.join(wwwDir, 'img'), { recursive: true });
  fs.writeFileSync(path.join(wwwDir, 'index.html'), '<h1>héllo</h1>\n');
  fs.writeFileSync(path.join(wwwDir, 'img/logo.bin'), Buffer.from([...Array(3000).keys()].map((i) => (i * 7) & 255)));
  const tgz = execFileSync('tar', ['-C', wwwDir, '-czf', '-', '.']);
  await storeBackup(502, tgz, { is_folder: 'true', folder_id: '7', compression: 'gzip', encrypted: 'false' },
    `folder_7/files/gzip/plain/${day}/502.bak`);
  // 503: a failed backup the dashboard still lists.
  await storeBackup(503, Buffer.from('x'), { database: 'crm', engine: 'mysql', status: 'failed' });
  copyToBucket();
});

after(async () => {
  if (dash) await dash.close();
  if (stopBucket) stopBucket();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('list-backups through the dashboard: rows, type filter, quit', { timeout: 90000 }, async () => {
  await screen(['list-backups'], async (t) => {
    let text = await t.waitFor('Showing: all backups');
    assert.match(text, /> 503 {3}mysql {7}crm {14}\d{4}-\d\d-\d\d \d\d:\d\d {13}1B {2}failed/);
    assert.match(text, / {2}502 {3}folder {6}folder #7 {8}[-\d: ]{16} +[\d.]+K?i?B {2}success/);
    assert.match(text, / {2}501 {3}postgresql {2}shop {13}/);
    assert.match(text, /checksum:\s+sha256:[0-9a-f]{64}/);  // wrapped: wider than the screen
    t.keys('t');
    text = await t.waitFor('Showing: databases only');
    assert.ok(!text.includes('folder #7'), text);
    t.keys('Down', 'Down', 'Down');
    text = await t.waitFor(/> 501/);
    t.keys('t');
    text = await t.waitFor('Showing: folders only');
    assert.match(text, /> 502/);
    t.keys('t');
    text = await t.waitFor('Showing: all backups');
    assert.match(text, /> 503/);
    t.keys('q');
  });
  const done = await agent.waitLog((l) => l.msg === 'list-backups done');
  assert.equal(done[0].count, 3);
  assert.equal(done[0].via, undefined);
});

test('restore to a new file, then over it after typing its exact name', { timeout: 120000 }, async () => {
  const out = path.join(work, 'my_dump.sql');
  await screen(['restore', '501', '--target', 'my_dump'], async (t) => {
    const text = await t.waitFor('Restore now?');
    assert.match(text, /Backup #501 — shop \(\d{4}-\d\d-\d\d \d\d:\d\d\)/);
    assert.match(text, /Output file: my_dump\.sql \(new file, nothing is overwritten\)/);
    t.keys('Enter');
    await t.waitFor('Restore complete');
    assert.match(t.screen(), /Duration {4}: \S+s/);
    t.keys('Enter');
  });
  assert.deepEqual(fs.readFileSync(out), DUMP);
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);

  fs.writeFileSync(out, 'older content\n');
  await screen(['restore', '501', '--target', 'my_dump'], async (t) => {
    await t.waitFor('WARNING — FILE ALREADY EXISTS');
    assert.match(t.screen(), /File my_dump\.sql already exists\./);
    t.keys('Enter');
    await t.waitFor('Type the exact file name to confirm:');
    t.type('my_dump');
    t.keys('Enter');
    await t.waitFor('Does not match, try again.');
    assert.deepEqual(fs.readFileSync(out, 'utf8'), 'older content\n');
    t.type('q.sql');  // "q" is a letter here
    await t.waitGone('Does not match');
    t.keys('BSpace', 'BSpace', 'BSpace', 'BSpace', 'BSpace');
    t.type('.sql');
    await t.waitFor('> my_dump.sql█');
    t.keys('Enter');
    await t.waitFor('Restore complete');
    t.keys('q');
  });
  assert.deepEqual(fs.readFileSync(out), DUMP);

  // An invalid target name stops before anything is fetched.
  await screen(['restore', '501', '--target', 'my-dump'], async (t) => {
    await t.waitFor('Error: invalid output file name: "my-dump" (letters, digits, underscore only)');
    t.keys('Enter');
  });
  const lines = agent.logLines().filter((l) => l.msg === 'restore done');
  assert.equal(lines.length, 2);
  assert.equal(lines[1].output_path, 'my_dump.sql');
});

test('the menu opens the list and the restore, and comes back after each', { timeout: 120000 }, async () => {
  const before = new Set(fs.readdirSync(work));
  await screen([], async (t) => {
    await t.waitFor('> Overview / metrics');
    t.keys('Down', 'Enter');  // the list
    await t.waitFor('Showing: all backups');
    assert.match(t.screen(), /\[q\] quit/);
    t.keys('q');
    await t.waitFor('> Overview / metrics');
    t.keys('Down', 'Down', 'Enter');  // the restore: pick a backup first
    await t.waitFor('[enter] select');
    t.keys('Down', 'Down');
    await t.waitFor(/> 501/);
    t.keys('Enter');
    const text = await t.waitFor('Restore now?');
    assert.match(text, /Output file: shop_restore_\d{14}\.sql \(new file/);
    t.keys('Enter');
    await t.waitFor('Restore complete');
    t.keys('Enter');
    await t.waitFor('> Overview / metrics');
    t.keys('q');
  });
  const made = fs.readdirSync(work).filter((f) => !before.has(f));
  assert.equal(made.length, 1, made.join(' '));
  assert.match(made[0], /^shop_restore_\d{14}\.sql$/);
  assert.deepEqual(fs.readFileSync(path.join(work, made[0])), DUMP);
});

test('with the dashboard gone, the bucket lists and restores', { timeout: 120000 }, async () => {
  await dash.close();
  dash = null;
  await screen(['list-backups'], async (t) => {
    const text = await t.waitFor('Showing: all backups', { timeoutMs: 30000 });
    assert.match(text, /Dashboard unreachable — list rebuilt directly from your storage bucket\./);
    assert.match(text, /501 {3}postgresql {2}shop/);
    assert.match(text, /502 {3}folder {6}folder #7 {8}\d{4}-\d\d-\d\d 00:00/);
    assert.ok(!text.includes('503'), text);
    t.keys('q');
  });
  const via = await agent.waitLog((l) => l.msg === 'list-backups done' && l.via === 'storage');
  assert.equal(via[0].count, 2);

  // A folder: the suggested directory name, extracted beside an existing one.
  let outDir;
  await screen(['restore', '502'], async (t) => {
    const text = await t.waitFor('Restore now?', { timeoutMs: 30000 });
    assert.match(text, /restoring directly from your storage bucket/);
    const m = /Output file: (folder_7_restore_\d{14}) \(new file/.exec(text);
    assert.ok(m, text);
    fs.mkdirSync(path.join(work, m[1]));  // taken meanwhile: extraction picks _1
    outDir = `${m[1]}_1`;
    t.keys('Enter');
    await t.waitFor('Restore complete');
    assert.match(t.screen(), new RegExp(`Output file : ${outDir}`));
    t.keys('Enter');
  });
  for (const f of ['index.html', 'img/logo.bin']) {
    assert.deepEqual(fs.readFileSync(path.join(work, outDir, f)), fs.readFileSync(path.join(wwwDir, f)), f);
  }

  // A database dump from the bucket, in French.
  const frConfig = path.join(root, 'agent-fr.yml');
  fs.writeFileSync(frConfig, `${fs.readFileSync(agent.configPath, 'utf8')}language: fr\n`, { mode: 0o600 });
  await screen(['restore', '501', '--target', 'from_bucket'], async (t) => {
    await t.waitFor('Restaurer maintenant ?', { timeoutMs: 30000 });
    t.keys('Enter');
    await t.waitFor('Restauration terminée');
    t.keys('q');
  }, { config: frConfig });
  assert.deepEqual(fs.readFileSync(path.join(work, 'from_bucket.sql')), DUMP);
  assert.ok(agent.logLines().some((l) => l.msg === 'restore requested' && l.via === 'storage'));
});
