'use strict';
// The long-lived process: single instance, clean stop on SIGTERM, crash
// recovery after SIGKILL in the middle of a backup, and back-off against a
// dashboard that refuses connections.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let dash; let agent; let folder;

before(async () => {
  root = h.tempDir('life');
  folder = path.join(root, 'www');
  fs.mkdirSync(folder);
  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(folder, `f${i}.txt`), `file ${i}\n`.repeat(100));
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
});

after(async () => {
  if (agent) await agent.stop('SIGKILL');
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a second run on the same lock exits 1; SIGTERM exits 0 cleanly', async () => {
  await agent.startConnected(dash);
  const first = agent.proc;
  const second = agent.start();
  const { code } = await second.exited;
  assert.equal(code, 1);
  assert.match(second.stderrText, /Another OSTREL Agent is already running on this server\./);
  const err = agent.logLines().filter((l) => l.level === 'ERROR' && l.msg === 'Another OSTREL Agent is already running on this server.');
  assert.equal(err.length, 1);
  assert.equal(err[0].lock, agent.lockPath);
  assert.equal(first.exitCode, null, 'the first agent keeps running');

  agent.proc = first;
  const exit = await agent.stop('SIGTERM');
  assert.deepEqual(exit, { code: 0, signal: null });
  const last = agent.logLines().at(-1);
  assert.equal(last.msg, 'shutdown requested, exiting cleanly');
  assert.equal(last.level, 'INFO');
});

test('SIGKILL during a backup: the next start reports it interrupted and removes its file', async () => {
  await agent.startConnected(dash);
  // Park the agent after the file is complete: the upload authorisation
  // comes too late to matter.
  await dash.ok('POST', '/control/replies/once', { event: 'request_upload_token', status: 'ok', delay_ms: 30000 });
  const since = await dash.nextSeq();
  await dash.order('run_backup', { backup_id: 701, encryption: true, folder_source: { path: folder } });
  await dash.waitEvent('request_upload_token', since, { where: (p) => p.backup_id === 701 });
  const seen = h.opEvents(await dash.events(since), 'backup_id', 701).map(([e, p]) => `${e}:${p.progress ?? ''}`);
  assert.deepEqual(seen, ['backup_progress:10', 'backup_progress:60', 'request_upload_token:']);
  const orphans = agent.tmpFiles();
  assert.equal(orphans.length, 1);
  assert.match(orphans[0], /^ostrel-backup-701-\d+\.age$/);
  assert.equal((await agent.stop('SIGKILL')).signal, 'SIGKILL');

  const s = await dash.nextSeq();
  agent.start();
  const [interrupted] = await dash.waitEvent('backup_interrupted', s, { timeoutMs: 30000 });
  assert.deepEqual(interrupted.payload, { backup_id: 701 });
  assert.deepEqual(agent.tmpFiles(), [], 'the orphaned temporary file is gone');
  // The marker is cleared once the dashboard acknowledged the report.
  for (let i = 0; i < 50 && agent.markers().length; i++) await h.sleep(100);
  assert.deepEqual(agent.markers(), []);
  assert.deepEqual(await dash.transfers(701), [], 'nothing was uploaded');

  // A later connection does not report it again.
  const s2 = await dash.nextSeq();
  await dash.ok('POST', '/control/disconnect', { mode: 'terminate' });
  await dash.waitEvent('databases', s2, { timeoutMs: 30000 });
  await h.sleep(500);
  assert.deepEqual((await dash.events(s2)).filter((e) => e.event === 'backup_interrupted'), []);
  assert.equal((await agent.stop('SIGTERM')).code, 0);
});

test('a refused dashboard is retried with a growing back-off; SIGTERM ends the wait', async () => {
  const closed = await h.freePort();
  const logBefore = agent.logLines().length;
  agent.writeConfig(`http://127.0.0.1:${closed}`, dash.token);
  agent.start();
  const fails = await agent.waitLog((l, i) => i >= logBefore && l.msg === 'connecting to dashboard failed, retrying',
    { count: 3, timeoutMs: 20000 });
  const backoffs = fails.map((l) => h.durationMs(l.backoff));
  assert.deepEqual(backoffs.slice(0, 3), [1000, 2000, 4000]);
  for (const l of fails) {
    assert.equal(l.level, 'WARN');
    assert.ok(l.error, 'the cause is logged');
  }
  const t0 = Date.now();
  const exit = await agent.stop('SIGTERM');
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(Date.now() - t0 < 6000, 'the pending 8 s back-off wait is cut short by the stop signal');
  assert.equal(agent.logLines().at(-1).msg, 'shutdown requested, exiting cleanly');
});
