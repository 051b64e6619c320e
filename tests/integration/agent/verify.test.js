'use strict';
// `ostrel-agent verify` on backups the agent made through the dashboard:
// PostgreSQL and MariaDB dumps (zstd, encrypted: the signed manifest rides
// in the backup) and a folder (gzip: its manifest is kept in the data
// directory). Each verifies through the dashboard and, with the dashboard
// gone, through the customer's bucket; files damaged or cut with the real
// tools fail with their own reason.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const BUCKET = {
  bucket: 'ostrel-verify', region: 'eu-west-3', access_key_id: 'AKIDOSTRELVERIFY', secret_access_key: 'verify-secret/+key',
};

let env; let root; let db; let dash; let agent;

function verify(...args) {
  const r = spawnSync(h.AGENT_BIN, ['verify', '--config', agent.configPath, ...args], { encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function verifyJson(...args) {
  const r = verify('--json', ...args);
  const lines = r.stdout.trim().split('\n');
  assert.equal(lines.length, 1, r.stdout + r.stderr);
  return { status: r.status, out: JSON.parse(lines[0]), stderr: r.stderr };
}

before(async () => {
  env = await h.connectedAgentWithBucket('verify', BUCKET, (servers) => {
    h.psql(servers.env, 'postgres', 'create database shop');
    h.psql(servers.env, 'shop', `create table items(id int primary key, name text);
      insert into items select g, 'Zoë ' || g || E'\\n(line two)' from generate_series(1, 2000) g;
      create table "Odd Name"(v bytea); insert into "Odd Name" values ('\\x00ff'), (null);
      create table empty(x int);`);
    h.mysql(servers.env, null, 'create database crm');
    h.mysql(servers.env, 'crm', `create table people(id int primary key, name text) engine=InnoDB;
      insert into people values (1, 'it''s (quoted), ok;'), (2, 'back\\\\slash'), (3, NULL);
      create table log(n int) engine=InnoDB;
      create trigger people_log after insert on people for each row insert into log values (new.id);
      create procedure addone() insert into people values (99, 'from a procedure');`);
  });
  ({ root, db, dash, agent } = env);
});

after(async () => {
  if (env) await env.close();
});

test('backups the agent made verify through the dashboard and the bucket; damaged ones fail with their reason', async () => {
  const src = path.join(root, 'www');
  fs.mkdirSync(path.join(src, 'img'), { recursive: true });
  fs.writeFileSync(path.join(src, 'index.html'), '<h1>héllo</h1>\n');
  fs.writeFileSync(path.join(src, 'img/logo.bin'), Buffer.alloc(70000, 7));

  const since = await dash.nextSeq();
  await dash.order('run_backup', {
    backup_id: 801, compression: 'zstd', encryption: true,
    database_source: { engine: 'postgresql', host: '127.0.0.1', port: Number(db.env.PGPORT), database_name: 'shop' },
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, db.env.PGUSER, db.env.DB_TEST_PASSWORD)],
  });
  await dash.order('run_backup', {
    backup_id: 802, compression: 'zstd', encryption: true,
    database_source: { engine: 'mariadb', host: '127.0.0.1', port: Number(db.env.MYSQL_PORT), database_name: 'crm' },
    credential_envelopes: [h.sealEnvelope(agent.commRecipient, db.env.MYSQL_USER, db.env.DB_TEST_PASSWORD)],
  });
  await dash.order('run_backup', { backup_id: 803, compression: 'gzip', folder_id: 4, folder_source: { path: src } });
  const done = await dash.waitEvent('backup_completed', since, { count: 3 });
  const sums = Object.fromEntries(done.map((e) => [e.payload.backup_id, e.payload.checksum]));

  // The manifest rides in the zstd backup as a skippable frame: the zstd
  // tool gives exactly the plain dump the manifest describes.
  const stored = await dash.content(801);
  const plain = h.unpack(stored, { keyFile: agent.ageKeyFile, compression: 'zstd' });
  assert.match(plain.toString('utf8'), /-- PostgreSQL database dump complete\n--\n\n\\unrestrict \S+\n\n$/);
  const kept = (id) => JSON.parse(JSON.parse(fs.readFileSync(path.join(agent.identityDir, 'manifests', `${id}.json`), 'utf8')).manifest);
  assert.equal(kept(801).content.plain_sha256, h.sha256(plain));
  assert.equal(fs.statSync(path.join(agent.identityDir, 'manifests', '803.json')).mode & 0o777, 0o600);

  // The verify command logs in as the agent: the service is stopped first.
  await agent.stop();

  const v801 = verifyJson('801');
  assert.equal(v801.status, 0, JSON.stringify(v801));
  assert.equal(v801.out.verified, true);
  assert.equal(v801.out.manifest_source, 'embedded');
  assert.deepEqual(v801.out.checks.map((c) => [c.name, c.status]), [
    ['checksum', 'passed'], ['decryption', 'passed'], ['decompression', 'passed'],
    ['completion', 'passed'], ['manifest', 'passed'], ['content', 'passed']]);
  assert.deepEqual(Object.fromEntries(v801.out.content.tables.map((t) => [t.name, t.rows])),
    { 'public."Odd Name"': 2, 'public.empty': 0, 'public.items': 2000 });

  const v802 = verifyJson('802');
  assert.equal(v802.status, 0, JSON.stringify(v802));
  assert.deepEqual(Object.fromEntries(v802.out.content.tables.map((t) => [t.name, t.rows])), { log: 0, people: 3 });

  const v803 = verify('803');
  assert.equal(v803.status, 0, v803.stdout + v803.stderr);
  const lines = v803.stdout.trim().split('\n');
  assert.equal(lines.length, 7, v803.stdout);
  assert.match(lines[4], /^manifest\s+ok\s+signed by this agent, kept in the data directory/);
  assert.match(lines[6], /^backup 803 verified: 3 entries, 68.4KiB of files in \d/);

  // A file on disk: one flipped byte, then a dump cut before its completion
  // line, compressed and encrypted again with the real tools (its own
  // checksum matches: only reading the content finds the fault).
  const flipped = Buffer.from(stored);
  flipped[flipped.length >> 1] ^= 1;
  fs.writeFileSync(path.join(root, 'flipped.bak'), flipped);
  const vf = verify('--file', path.join(root, 'flipped.bak'), '--checksum', sums[801]);
  assert.equal(vf.status, 1);
  assert.match(vf.stdout.trim().split('\n').pop(),
    new RegExp(`^file .*flipped\\.bak failed verification: checksum mismatch: expected ${sums[801]}, got sha256:[0-9a-f]{64}$`));

  const text = plain.toString('utf8');
  const cutPlain = Buffer.from(text.slice(0, text.indexOf('-- PostgreSQL database dump complete')));
  const recipient = fs.readFileSync(path.join(agent.identityDir, 'age_public.key'), 'utf8').trim();
  const cut = execFileSync('age', ['-r', recipient], { input: execFileSync('zstd', ['-q', '-c'], { input: cutPlain }) });
  fs.writeFileSync(path.join(root, 'cut.bak'), cut);
  const vc = verifyJson('--file', path.join(root, 'cut.bak'), '--checksum', h.sha256(cut));
  assert.equal(vc.status, 1, JSON.stringify(vc));
  assert.equal(vc.out.reason, 'dump incomplete (no completion line)');

  // The file as stored is this agent's backup 801: found in its record by digest.
  fs.writeFileSync(path.join(root, 'good.bak'), stored);
  const vg = verifyJson('--file', path.join(root, 'good.bak'));
  assert.equal(vg.status, 0, JSON.stringify(vg));
  assert.equal(vg.out.backup_id, 801);

  // Usage errors: exit 2.
  assert.equal(verify().status, 2);
  assert.equal(verify('801', '--checksum', sums[801]).status, 2);
  assert.equal(verify('--file', path.join(root, 'good.bak'), '--checksum', 'md5:abc').status, 2);

  // The dashboard is gone: the bucket serves the backups.
  await dash.close();
  env.dash = null;
  for (const id of ['801', '802', '803']) {
    const r = verifyJson(id);
    assert.equal(r.status, 0, `${id}: ${JSON.stringify(r)}`);
  }
  const missing = verifyJson('999');
  assert.equal(missing.status, 1);
  assert.match(missing.out.reason, /999/);
  assert.deepEqual(agent.tmpFiles(), []);
});
