'use strict';
// Key rotations, recovery keys and the settings files, against the running
// agent: what the dashboard sees, what lands in the data directory, and what
// still opens afterwards (checked with the real age program).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

let root; let dash; let agent; let folder;

before(async () => {
  ({ root, folder, dash, agent } = await h.preparedAgentWithFolder('keys'));
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop('SIGKILL');
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const keyFile = (name) => path.join(agent.identityDir, name);
const read = (name) => fs.readFileSync(keyFile(name), 'utf8');
const staged = () => fs.readdirSync(agent.identityDir).filter((n) => n.endsWith('.new') || n.endsWith('.tmp'));
const logged = (msg) => (l) => l.msg === msg;

const openThroughAgent = (envelope, databaseId) => h.openThroughAgent(dash, agent, root, envelope, databaseId);

test('a confirmed communication-key rotation: old envelopes stop opening, re-sealed ones open', async () => {
  const oldPublic = read('comm_public.key');
  const oldEnvelopes = [
    { ...h.sealEnvelope(agent.commRecipient, 'app', 'pw-one'), database_id: 11 },
    { ...h.sealEnvelope(agent.commRecipient, 'report', 'pw-two'), database_id: 12 },
  ];
  assert.deepEqual(await openThroughAgent(oldEnvelopes[0], 11), { username: 'app', password: 'pw-one' });

  const since = await dash.nextSeq();
  await dash.order('rotate_comm_key', { envelopes: oldEnvelopes });
  const [ev] = await dash.waitEvent('comm_key_rotated', since);
  await agent.waitLog(logged('key rotation: done'));
  assert.equal(ev.payload.comm_public_key, read('comm_public.key'));
  assert.notEqual(ev.payload.comm_public_key, oldPublic);
  assert.deepEqual(ev.payload.envelopes.map((e) => e.database_id), [11, 12]);
  assert.deepEqual(staged(), []);
  assert.equal(fs.statSync(keyFile('comm.key')).mode & 0o777, 0o600);
  // The new secret key belongs to the announced recipient.
  assert.equal(execFileSync('age-keygen', ['-y', keyFile('comm.key')], { encoding: 'utf8' }).trim(), ev.payload.comm_public_key);

  assert.equal(await openThroughAgent(oldEnvelopes[1], 12), null);
  assert.deepEqual(await openThroughAgent(ev.payload.envelopes[1], 12), { username: 'report', password: 'pw-two' });
  h.assertNoSecret('pw-two', { log: agent.logText() });
});

test('a refused confirmation discards the new key; an unanswered one keeps it until the dashboard shows its key', async () => {
  const before = { secret: read('comm.key'), pub: read('comm_public.key') };
  await dash.ok('POST', '/control/replies/once', { event: 'comm_key_rotated', status: 'error', response: { reason: 'not now' } });
  let since = await dash.nextSeq();
  await dash.order('rotate_comm_key', { envelopes: [] });
  await dash.waitEvent('comm_key_rotated', since);
  await agent.waitLog(logged('key rotation: no confirmation from the dashboard, rotation aborted (old key kept)'));
  assert.equal(read('comm.key'), before.secret);
  assert.equal(read('comm_public.key'), before.pub);
  assert.deepEqual(staged(), []);

  // No reply at all, and the dashboard never stored the key.
  await dash.ok('POST', '/control/replies/once', { event: 'comm_key_rotated', status: 'none' });
  since = await dash.nextSeq();
  await dash.order('rotate_comm_key', { envelopes: [] });
  await dash.waitEvent('comm_key_rotated', since);
  await agent.waitLog(logged('key rotation: no answer from the dashboard, the new key is kept until the dashboard shows which key it holds'));
  assert.equal(read('comm.key'), before.secret);
  assert.deepEqual(staged().sort(), ['comm.key.new', 'comm_public.key.new']);

  // The next rotation carries the dashboard's envelopes, sealed to the old
  // key: the kept key was never taken, so it goes and the rotation runs.
  const current = read('comm_public.key').trim();
  since = await dash.nextSeq();
  await dash.order('rotate_comm_key', { envelopes: [{ ...h.sealEnvelope(current, 'app', 'pw-3'), database_id: 31 }] });
  const [ev] = await dash.waitEvent('comm_key_rotated', since);
  await agent.waitLog(logged('key rotation: the dashboard never took the kept new key, discarded'));
  await agent.waitLog(logged('key rotation: done'), { count: 2 });
  assert.equal(read('comm_public.key'), ev.payload.comm_public_key);
  assert.deepEqual(staged(), []);
});

test('after an identity rotation the next login is signed with the new key', async () => {
  const oldPublic = read('public.key');
  let since = await dash.nextSeq();
  await dash.order('rotate_identity', { nonce: 'rotate-me-1' });
  const [ev] = await dash.waitEvent('identity_rotated', since);
  await agent.waitLog(logged('identity rotation: done'));
  assert.equal(ev.payload.public_key, read('public.key'));
  assert.notEqual(ev.payload.public_key, oldPublic);
  assert.deepEqual(staged(), []);
  const agents = (await dash.ok('GET', '/control/agents')).agents;
  assert.equal(agents[0].public_key, ev.payload.public_key, 'devdash now expects the new key');

  // The dashboard drops the connection; the running agent must log in again
  // with the key the dashboard now holds.
  since = await dash.nextSeq();
  await dash.ok('POST', '/control/disconnect', {});
  await dash.waitEvent('databases', since, { timeoutMs: 30000 });
  assert.equal(agent.proc.exitCode, null);
});

test('a recovery key decrypts, with age, a backup made with its recipient among the extra recipients', async () => {
  let since = await dash.nextSeq();
  await dash.order('generate_recovery_key', { request_id: 'rk-1' });
  const [gen] = await dash.waitEvent('recovery_key_result', since);
  assert.equal(gen.payload.success, true);
  const { secret, recipient } = gen.payload;
  h.assertNoSecret(secret, { log: agent.logText() });
  for (const name of fs.readdirSync(agent.identityDir)) {
    const p = keyFile(name);
    if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p, 'utf8').includes(secret), `secret stored in ${name}`);
  }

  since = await dash.nextSeq();
  await dash.order('derive_recovery_recipient', { request_id: 'rk-2', secret: `# recovery\n${secret}\n` });
  const [der] = await dash.waitEvent('recovery_key_result', since);
  assert.deepEqual(der.payload, { request_id: 'rk-2', success: true, recipient });

  since = await dash.nextSeq();
  await dash.order('run_backup', { backup_id: 801, encryption: true, age_recipients: [recipient], folder_source: { path: folder } });
  await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 801 });
  const secretFile = path.join(root, 'recovery.key');
  fs.writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
  const tar = h.unpack(await dash.content(801), { keyFile: secretFile });
  const listing = execFileSync('tar', ['-t'], { input: tar, encoding: 'utf8' });
  assert.match(listing, /a\.txt/);
});

test('storage and safety settings land in their files, 0600, with the exact layout', async () => {
  let since = await dash.nextSeq();
  await dash.order('storage_config_updated', {
    configured: true, version: 'v2', bucket: 'own-bucket', region: 'eu-west-3',
    endpoint: 'https://s3.example.test', access_key_id: 'AKIA1', secret_access_key: 'very-secret-sak',
  });
  const [st] = await dash.waitEvent('storage_config_applied', since);
  assert.deepEqual(st.payload, { version: 'v2', configured: true });
  assert.equal(read('storage.json'), '{\n  "bucket": "own-bucket",\n  "region": "eu-west-3",\n' +
    '  "endpoint": "https://s3.example.test",\n  "access_key_id": "AKIA1",\n  "secret_access_key": "very-secret-sak"\n}');
  assert.equal(fs.statSync(keyFile('storage.json')).mode & 0o777, 0o600);
  h.assertNoSecret('very-secret-sak', { log: agent.logText() });

  since = await dash.nextSeq();
  await dash.order('safety_config_updated', { configured: true, version: '9', enabled: true, mode: 'block', protected_paths: ['/srv/www'] });
  const [sf] = await dash.waitEvent('safety_config_applied', since);
  assert.deepEqual(sf.payload, { version: '9', configured: true });
  assert.equal(read('safety.json'), '{\n  "enabled": true,\n  "mode": "block",\n  "protected_paths": [\n    "/srv/www"\n  ]\n}');
  assert.equal(fs.statSync(keyFile('safety.json')).mode & 0o777, 0o600);
});

// The live pair of each kind agrees: the comm key's recipient is
// "comm_public.key", "public.key" is the public half of "private.key".
function assertKeySetUsable(where) {
  const recipient = execFileSync('age-keygen', ['-y', keyFile('comm.key')], { encoding: 'utf8' }).trim();
  assert.equal(read('comm_public.key').trim(), recipient, where);
  const priv = fs.readFileSync(keyFile('private.key'));
  assert.equal(priv.length, 64, where);
  assert.equal(read('public.key'), priv.subarray(32).toString('base64'), where);
}

test('kill -9 at any step of a rotation leaves a usable key set', async () => {
  for (let i = 0; i < 12; i++) {
    const where = `round ${i}`;
    await dash.ok('POST', '/control/replies/once', { event: 'comm_key_rotated', status: 'ok', delay_ms: (i * 37) % 150 });
    const envelope = { ...h.sealEnvelope(read('comm_public.key').trim(), 'u', `p${i}`), database_id: 1 };
    await dash.order('rotate_comm_key', { envelopes: [envelope] });
    await h.sleep((i * 53) % 250);
    await agent.stop('SIGKILL');
    // The next start completes a commit cut between its two renames.
    await agent.startConnected(dash);
    assertKeySetUsable(where);
  }
});
