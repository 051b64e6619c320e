'use strict';
// The flood control: frames of tiny values of the sizes asked, in turn, to
// the joined channel, for a bounded time; arguments checked.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startDash, socketUrl, RawAgent } = require('../testkit');

test('flood: sizes in turn on the joined channel, then it stops', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await RawAgent.connect(socketUrl(d.info, { token: d.token }));
  t.after(() => a.close());
  await a.join('agent:self');

  for (const bad of [{}, { frame_bytes: 10, duration_ms: 100 }, { frame_bytes: [100, 'x'], duration_ms: 100 },
    { frame_bytes: 100 }, { frame_bytes: 100, duration_ms: 0 }]) {
    assert.equal((await d.ctl('POST', '/control/flood', bad)).status, 400, JSON.stringify(bad));
  }

  const started = await d.ctl('POST', '/control/flood', { frame_bytes: [100, 1000], duration_ms: 300, event: 'run_backup' });
  assert.equal(started.status, 200);
  let status;
  for (let i = 0; i < 100; i++) {
    status = (await d.ctl('GET', '/control/flood')).json;
    if (!status.running) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(status.running, false);
  assert.equal(status.connections, 1);
  const floods = a.frames.filter((f) => f[3] === 'run_backup');
  assert.equal(floods.length, status.frames);
  assert.ok(floods.length >= 2);
  for (const [i, f] of floods.slice(0, 4).entries()) {
    assert.equal(f[0], a.joinRef);
    assert.equal(f[1], null);
    assert.equal(f[2], 'agent:self');
    assert.ok(f[4].every((v) => v === 1));
    const size = JSON.stringify(f).length;
    const want = i % 2 === 0 ? 100 : 1000;
    assert.ok(Math.abs(size - want) <= 64, `frame ${i}: ${size} bytes for ${want}`);
  }
});
