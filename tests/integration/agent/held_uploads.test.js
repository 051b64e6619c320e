'use strict';
// Many backups at once, all held at their upload by the dashboard: a quick
// order sent meanwhile is answered at once, and once the uploads go on every
// backup ends with "backup_completed" (none is left waiting behind the
// others, none is judged stale later).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const BACKUPS = 14;
let root; let dash; let agent; let folder;

before(async () => {
  ({ root, folder, dash, agent } = await h.preparedAgentWithFolder('held'));
});

after(async () => {
  if (dash) await dash.ok('POST', '/control/uploads/hold', { hold: false }).catch(() => {});
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function waitHeld(n) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const s = await dash.ok('GET', '/control/uploads/hold');
    if (s.waiting >= n) return;
    assert.ok(Date.now() < deadline, `only ${s.waiting} of ${n} uploads reached the dashboard`);
    await h.sleep(100);
  }
}

test('backups held at their upload hold up no other order', { timeout: 240000 }, async () => {
  await agent.startConnected(dash);
  await dash.ok('POST', '/control/uploads/hold', { hold: true });
  const since = await dash.nextSeq();
  const ids = Array.from({ length: BACKUPS }, (_, i) => 700 + i);
  for (const id of ids) await dash.order('run_backup', { backup_id: id, folder_source: { path: folder } });
  await waitHeld(BACKUPS);

  // Every backup sits in its upload; a quick order is still answered.
  await dash.order('validate_folder', { file_resource_id: 77, folder_source: { path: folder } });
  const [valid] = await dash.waitEvent('folder_validation_result', since, { timeoutMs: 20000 });
  assert.equal(valid.payload.file_resource_id, 77);
  assert.equal(valid.payload.valid, true);
  assert.equal((await dash.events(since)).filter((e) => e.event === 'backup_completed').length, 0,
    'no backup finished while the uploads were held');

  await dash.ok('POST', '/control/uploads/hold', { hold: false });
  const done = await dash.waitEvent('backup_completed', since, { count: BACKUPS, timeoutMs: 120000 });
  assert.deepEqual(done.map((e) => e.payload.backup_id).sort(), ids);
  const events = await dash.events(since);
  assert.equal(events.filter((e) => e.event === 'backup_failed').length, 0);
  const lines = agent.logLines();
  assert.ok(!lines.some((l) => l.msg === 'order rejected'), 'no order was rejected');
  assert.ok(!lines.some((l) => /dropped/.test(l.msg)), 'no event was dropped');
});
