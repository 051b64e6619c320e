'use strict';
// Orders the agent must drop: invalid payloads, bad signatures, stale
// timestamps and replayed nonces. The dashboard hears nothing about them and
// the agent leaves no operation marker.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let dash; let agent; let folder;

before(async () => {
  ({ root, folder, dash, agent } = await h.preparedAgentWithFolder('orders'));
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Events the agent pushed on its channel after `since`, its periodic
// heartbeat aside.
async function agentEvents(since) {
  return (await dash.events(since)).filter((e) => e.topic && e.topic.startsWith('agent:') && e.event !== 'heartbeat');
}

test('a good order is carried out, the same nonce replayed is rejected', async () => {
  let since = await dash.nextSeq();
  const first = await dash.order('run_backup', { backup_id: 601, folder_source: { path: folder } });
  await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 601 });
  const received = agent.logLines().filter((l) => l.msg === 'order received' && l.command_id === first.envelope.command_id);
  assert.equal(received.length, 1);
  assert.equal(received[0].event, 'run_backup');

  since = await dash.nextSeq();
  const before = agent.logLines().length;
  const replay = await dash.order('run_backup', { backup_id: 602, folder_source: { path: folder } }, { replay: true });
  assert.equal(replay.envelope.nonce, first.envelope.nonce);
  const [rejected] = await agent.waitLog((l) => l.msg === 'order rejected');
  assert.equal(rejected.event, 'run_backup');
  assert.ok(rejected.error, 'the reason is logged');
  await h.sleep(1000);
  assert.deepEqual(await agentEvents(since), []);
  assert.equal(agent.logLines().slice(before).filter((l) => l.msg === 'order received').length, 0);
  assert.deepEqual(await dash.transfers(602), []);
  assert.deepEqual(agent.markers(), []);
});

const cases = [
  { name: 'bad signature', event: 'run_backup', payload: { backup_id: 611 }, options: { bad_signature: true }, log: 'order rejected' },
  { name: 'stale timestamp', event: 'run_backup', payload: { backup_id: 612 }, options: { timestamp_offset: -3600 }, log: 'order rejected' },
  { name: 'signed for another event', event: 'restore_backup', payload: { restore_id: 613, backup_id: 601 }, options: { sign_event: 'run_backup' }, log: 'order rejected' },
  { name: 'backup id 0', event: 'run_backup', payload: { backup_id: 0 }, log: 'run_backup: invalid payload' },
  { name: 'restore without target or database name', event: 'restore_backup', payload: { restore_id: 5, backup_id: 9 }, log: 'restore_backup: invalid payload' },
];

for (const c of cases) {
  test(`dropped without an event: ${c.name}`, async () => {
    const payload = { ...c.payload };
    if (c.event === 'run_backup') payload.folder_source = { path: folder };
    const since = await dash.nextSeq();
    const seen = agent.logLines().length;
    const sent = await dash.order(c.event, payload, c.options);
    await agent.waitLog((l, i) => i >= seen && l.msg === c.log
      && (l.event === c.event || l.command_id === sent.envelope.command_id));
    await h.sleep(1000);
    assert.deepEqual(await agentEvents(since), [], 'nothing reaches the dashboard');
    const newLines = agent.logLines().slice(seen);
    assert.equal(newLines.filter((l) => l.msg === c.log).length, 1, JSON.stringify(newLines));
    if (c.log === 'order rejected') {
      assert.equal(newLines.filter((l) => l.msg === 'order received').length, 0);
    }
    assert.deepEqual(agent.markers(), []);
  });
}
