'use strict';
// Backups ordered through the dashboard land in the customer's bucket (the
// development dashboard copies them there with awscli under the agent's
// object-key layout); later, with the dashboard and the agent stopped, the
// bucket alone lists them and restores them (ostrel-bucket-tool drives the
// catalog's bucket functions against a signature-checking S3 server).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const TOOL = path.join(h.BINARY_DIR, 'tests/catalog/ostrel-bucket-tool');
const BUCKET = {
  bucket: 'ostrel-e2e', region: 'eu-west-3', access_key_id: 'AKIDOSTRELE2E', secret_access_key: 'e2e-secret/+key',
};

let env; let root; let db; let dash; let agent; let aws;

function tool(...args) {
  const r = spawnSync(TOOL, args, { encoding: 'utf8' });
  const line = r.stdout.trim().split('\n').pop();
  return { status: r.status, out: line ? JSON.parse(line) : null, stderr: r.stderr };
}

function fingerprint(name) {
  return h.psql(db.env, name, 'select count(*) || \' \' || md5(string_agg(x::text, \'|\' order by id)) from items x').trim();
}

before(async () => {
  env = await h.connectedAgentWithBucket('bucket', BUCKET, (servers) => {
    h.psql(servers.env, 'postgres', 'create database shop');
    h.psql(servers.env, 'shop', `create table items(id int primary key, name text);
      insert into items select g, 'Zoë ' || g from generate_series(1, 2000) g;`);
  });
  ({ root, db, dash, agent, aws } = env);
});

after(async () => {
  if (env) await env.close();
});

test('backups ordered through the dashboard are listed and restored from the bucket alone', async () => {
  const before = fingerprint('shop');
  const src = path.join(root, 'www');
  fs.mkdirSync(path.join(src, 'img'), { recursive: true });
  fs.writeFileSync(path.join(src, 'index.html'), '<h1>héllo</h1>\n');
  fs.writeFileSync(path.join(src, 'img/logo.bin'), Buffer.from([...Array(5000).keys()].map((i) => (i * 13) & 255)));

  const since = await dash.nextSeq();
  await dash.order('run_backup', {
    backup_id: 501, compression: 'zstd', encryption: true,
    database_source: { engine: 'postgresql', host: '127.0.0.1', port: Number(db.env.PGPORT), database_name: 'shop' },
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, db.env.PGUSER, db.env.DB_TEST_PASSWORD)],
  });
  await dash.order('run_backup', { backup_id: 502, compression: 'gzip', folder_id: 9, folder_source: { path: src } });
  const done = await dash.waitEvent('backup_completed', since, { count: 2 });
  const sizes = Object.fromEntries(done.map((e) => [e.payload.backup_id, e.payload.size_bytes]));
  const sums = Object.fromEntries(done.map((e) => [e.payload.backup_id, e.payload.checksum]));

  // The agent keeps its own record of what it completed, private to it.
  const recordPath = path.join(agent.identityDir, 'completed_backups.json');
  assert.equal(fs.statSync(recordPath).mode & 0o777, 0o600);
  const recorded = Object.fromEntries(JSON.parse(fs.readFileSync(recordPath, 'utf8')).backups
    .map((b) => [b.backup_id, [b.checksum, b.size_bytes, b.compression, b.encrypted]]));
  assert.deepEqual(recorded, {
    501: [sums[501], sizes[501], 'zstd', true],
    502: [sums[502], sizes[502], 'gzip', false],
  });

  const agentId = Number(fs.readFileSync(path.join(agent.identityDir, 'agent_id'), 'utf8').trim());
  assert.ok(Number.isInteger(agentId) && agentId > 0);
  const day = new Date().toISOString().slice(0, 10);
  const keys = aws('s3', 'ls', '--recursive', `s3://${BUCKET.bucket}/`);
  assert.match(keys, new RegExp(`agent_${agentId}/db_shop/postgresql/zstd/encrypted/${day}/501\\.bak`));
  assert.match(keys, new RegExp(`agent_${agentId}/folder_9/files/gzip/plain/${day}/502\\.bak`));

  // Objects the listing must skip: other layouts, another agent, a bad date.
  const junk = path.join(root, 'junk');
  fs.writeFileSync(junk, 'not a backup');
  for (const key of [
    `agent_${agentId}/notes.txt`,
    `agent_${agentId}/db_shop-prod/postgresql/zstd/encrypted/${day}/601.bak`,
    `agent_${agentId}/db_shop/postgresql/zstd/encrypted/2026-02-30/602.bak`,
    `agent_${agentId}/db_shop/postgresql/zstd/secret/${day}/603.bak`,
    `agent_${agentId}/folder_9/files/gzip/plain/${day}/604.BAK`,
    `agent_${agentId + 1}/db_shop/postgresql/zstd/encrypted/${day}/501.bak`,
  ]) aws('s3', 'cp', '--only-show-errors', junk, `s3://${BUCKET.bucket}/${key}`);

  // The dashboard is gone from here on.
  await agent.stop();
  await dash.close();
  env.dash = null;

  const listed = tool('list', agent.configPath);
  assert.equal(listed.status, 0, JSON.stringify(listed));
  const byId = Object.fromEntries(listed.out.entries.map((e) => [e.backup_id, e]));
  assert.deepEqual(Object.keys(byId).sort(), ['501', '502']);
  assert.deepEqual([byId[501].label, byId[501].type, byId[501].encrypted, byId[501].compression, byId[501].size_bytes],
    ['shop', 'postgresql', true, 'zstd', sizes[501]]);
  assert.deepEqual([byId[502].label, byId[502].type, byId[502].encrypted, byId[502].compression, byId[502].size_bytes],
    ['folder #9', 'folder', false, 'gzip', sizes[502]]);
  assert.deepEqual(tool('list', agent.configPath, 'shop').out.entries.map((e) => e.backup_id), [501]);

  // The database backup: decrypted with the agent's key, loaded into a new database.
  const dumpPath = path.join(root, 'restored.sql');
  const r1 = tool('restore', agent.configPath, '501', dumpPath);
  assert.equal(r1.status, 0, JSON.stringify(r1));
  assert.deepEqual(r1.out.progress, [5, 20, 40, 70, 100]);
  assert.equal(r1.out.checked, true);
  h.psql(db.env, 'postgres', 'create database fromdump');
  h.psql(db.env, 'fromdump', null, fs.readFileSync(dumpPath));
  assert.equal(fingerprint('fromdump'), before);

  // The folder backup: extracted into a new directory.
  const out = path.join(root, 'restored-www');
  const r2 = tool('restore', agent.configPath, '502', out);
  assert.equal(r2.status, 0, JSON.stringify(r2));
  assert.equal(r2.out.checked, true);
  for (const f of ['index.html', 'img/logo.bin']) {
    const found = execFileSync('find', [r2.out.output_path, '-path', `*/${f}`], { encoding: 'utf8' }).trim().split('\n');
    assert.equal(found.length, 1, f);
    assert.deepEqual(fs.readFileSync(found[0]), fs.readFileSync(path.join(src, f)));
  }

  // A backup this agent did not record (another host's): restored as the
  // bucket says, with a line saying it could not be checked.
  const key502 = `agent_${agentId}/folder_9/files/gzip/plain/${day}/502.bak`;
  aws('s3', 'cp', '--only-show-errors', `s3://${BUCKET.bucket}/${key502}`, `s3://${BUCKET.bucket}/${key502.replace('/502.bak', '/503.bak')}`);
  const r3 = tool('restore', agent.configPath, '503', path.join(root, 'restored-503'));
  assert.equal(r3.status, 0, JSON.stringify(r3));
  assert.equal(r3.out.checked, false);
  const lines = r3.stderr.trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(lines.some((l) => l.level === 'WARN' && l.backup_id === 503 &&
    l.msg === "backup not in this agent's record of completed backups: restored from the bucket without a checksum check"),
  r3.stderr);

  // The recorded database backup, changed in the bucket: one byte of the
  // object replaced (same size), then the key moved under "plain". Both are
  // refused with the checksum error and write nothing.
  const key501 = `agent_${agentId}/db_shop/postgresql/zstd/encrypted/${day}/501.bak`;
  const local501 = path.join(root, '501.bak');
  aws('s3', 'cp', '--only-show-errors', `s3://${BUCKET.bucket}/${key501}`, local501);
  const bytes = fs.readFileSync(local501);
  bytes[bytes.length >> 1] ^= 1;
  fs.writeFileSync(local501, bytes);
  aws('s3', 'cp', '--only-show-errors', local501, `s3://${BUCKET.bucket}/${key501}`);
  const flipped = tool('restore', agent.configPath, '501', path.join(root, 'flipped.sql'));
  assert.equal(flipped.status, 1, JSON.stringify(flipped));
  assert.match(flipped.out.error, new RegExp(`^restore: invalid checksum \\(expected ${sums[501]}, got sha256:[0-9a-f]{64}\\) — file possibly corrupted or altered$`));
  assert.ok(!fs.existsSync(path.join(root, 'flipped.sql')));

  aws('s3', 'mv', '--only-show-errors', `s3://${BUCKET.bucket}/${key501}`, `s3://${BUCKET.bucket}/${key501.replace('/encrypted/', '/plain/')}`);
  const plain = tool('restore', agent.configPath, '501', path.join(root, 'plain.sql'));
  assert.equal(plain.status, 1, JSON.stringify(plain));
  assert.equal(plain.out.error, `restore: invalid checksum (expected ${sums[501]}, ${sizes[501]} bytes, zstd, encrypted, ` +
    `got ${sizes[501]} bytes, zstd, plain) — file possibly corrupted or altered`);
  assert.ok(!fs.existsSync(path.join(root, 'plain.sql')));

  // A backup the bucket does not hold, and a wrong secret: clear errors, no file.
  const missing = tool('restore', agent.configPath, '999', path.join(root, 'none.sql'));
  assert.equal(missing.status, 1);
  assert.equal(missing.out.error, 'restore: download: backup #999 not found in the configured storage');
  const cfg = fs.readFileSync(agent.configPath, 'utf8').replace(BUCKET.secret_access_key, 'wrong-secret');
  const badConfig = path.join(root, 'bad.yml');
  fs.writeFileSync(badConfig, cfg, { mode: 0o600 });
  const refused = tool('list', badConfig);
  assert.equal(refused.status, 1);
  assert.match(refused.out.error, /^storage: listing failed: .*403 SignatureDoesNotMatch/);
  assert.ok(!refused.out.error.includes('wrong-secret'));
  assert.deepEqual(agent.tmpFiles(), []);
});
