'use strict';
// Rotations whose confirmation never reaches the agent while the dashboard
// did store the new key (the reply lost, or the agent killed while it waits
// for it): the agent keeps the staged key, refuses a further rotation until
// the matter is settled, and settles it by what the dashboard then shows:
// an envelope sealed to the new key opens (and commits it) while one sealed
// to the replaced key still opens, a login with the new identity is
// accepted (and commits it).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let dash; let agent;

before(async () => {
  ({ root, dash, agent } = await h.preparedAgentWithFolder('kept-rotation'));
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop('SIGKILL');
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const read = (name) => fs.readFileSync(path.join(agent.identityDir, name), 'utf8');
const staged = () => fs.readdirSync(agent.identityDir).filter((n) => n.endsWith('.new')).sort();
const logged = (msg) => (l) => l.msg === msg;
const registered = async () => (await dash.ok('GET', '/control/agents')).agents[0];

// The dashboard stores the rotation and its reply never arrives: either it
// is lost (the agent's wait ends without an answer), or the agent is killed
// while it waits (and left stopped).
async function unansweredRotation(event, payload, reply, interruption) {
  await dash.ok('POST', '/control/replies/once', { event: reply, status: 'ok', drop_reply: true });
  const since = await dash.nextSeq();
  await dash.order(event, payload);
  const [ev] = await dash.waitEvent(reply, since);
  if (interruption === 'killed') {
    await agent.stop('SIGKILL');
  } else {
    const msg = event === 'rotate_identity'
      ? 'identity rotation: no answer from the dashboard, the new key is kept until a login shows which key it holds'
      : 'key rotation: no answer from the dashboard, the new key is kept until the dashboard shows which key it holds';
    await agent.waitLog(logged(msg), { count: (agent.logLines().filter(logged(msg)).length) + 1 });
  }
  return ev.payload;
}

// A further rotation of the same kind is refused with its failure reply and
// leaves the staged key as it was.
async function assertFurtherRotationRefused(event, payload) {
  const files = staged().map((n) => [n, read(n)]);
  const since = await dash.nextSeq();
  await dash.order(event, payload);
  const [refused] = await dash.waitEvent('key_rotation_refused', since);
  assert.equal(refused.payload.event, event);
  assert.match(refused.payload.error, /still kept/);
  assert.deepEqual(staged().map((n) => [n, read(n)]), files);
}

for (const interruption of ['reply lost', 'killed']) {
  test(`communication key, ${interruption}: the kept key opens the dashboard's envelopes and is committed`, async () => {
    const old = read('comm_public.key');
    const sealed = { ...h.sealEnvelope(old.trim(), 'app', `pw-${interruption}`), database_id: 41 };
    const rotated = await unansweredRotation('rotate_comm_key', { envelopes: [sealed] }, 'comm_key_rotated', interruption);
    assert.equal((await registered()).comm_public_key, rotated.comm_public_key, 'the dashboard stored the new key');
    assert.equal(read('comm_public.key'), old);
    assert.deepEqual(staged(), ['comm.key.new', 'comm_public.key.new']);
    if (interruption === 'killed') await agent.startConnected(dash);
    await assertFurtherRotationRefused('rotate_comm_key', { envelopes: [] });

    // The dashboard now sends the envelopes it stored, sealed to the new key.
    const commits = agent.logLines().filter(logged('key rotation: the dashboard holds the kept new key, committed')).length;
    assert.deepEqual(await h.openThroughAgent(dash, agent, root, rotated.envelopes[0], 41),
      { username: 'app', password: `pw-${interruption}` });
    await agent.waitLog(logged('key rotation: the dashboard holds the kept new key, committed'), { count: commits + 1 });
    assert.equal(read('comm_public.key'), rotated.comm_public_key);
    assert.deepEqual(staged(), []);
    assert.deepEqual(await h.openThroughAgent(dash, agent, root, rotated.envelopes[0], 41),
      { username: 'app', password: `pw-${interruption}` });
    // The envelope the dashboard still holds under the replaced key, whose
    // re-sealed copy it never confirmed storing, opens as well.
    assert.deepEqual(await h.openThroughAgent(dash, agent, root, sealed, 41),
      { username: 'app', password: `pw-${interruption}` });
    assert.equal(fs.statSync(path.join(agent.identityDir, 'previous_comm.keys')).mode & 0o777, 0o600);
  });

  test(`identity, ${interruption}: the next login is accepted with the kept identity, which is committed`, async () => {
    const old = read('public.key');
    const rotated = await unansweredRotation('rotate_identity', { nonce: `n-${interruption}` }, 'identity_rotated', interruption);
    assert.equal((await registered()).public_key, rotated.public_key, 'the dashboard stored the new key');
    assert.equal(read('public.key'), old);
    assert.deepEqual(staged(), ['private.key.new', 'public.key.new']);

    // The agent logs in again (started anew, or after the dashboard dropped
    // the link), with the key the dashboard holds, and keeps it.
    if (interruption === 'killed') {
      await agent.startConnected(dash);
    } else {
      await assertFurtherRotationRefused('rotate_identity', { nonce: 'refused' });
      const since = await dash.nextSeq();
      await dash.ok('POST', '/control/disconnect', {});
      await dash.waitEvent('databases', since, { timeoutMs: 30000 });
    }
    await agent.waitLog(logged('identity rotation: the dashboard accepted the kept new identity, committed'),
      { count: interruption === 'killed' ? 2 : 1 });
    assert.equal(read('public.key'), rotated.public_key);
    assert.deepEqual(staged(), []);
    // Orders still verify and run on the new login.
    const check = await dash.nextSeq();
    await dash.order('generate_recovery_key', { request_id: `after-${interruption}` });
    await dash.waitEvent('recovery_key_result', check);
  });
}
