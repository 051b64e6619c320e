'use strict';
// A hostile or broken dashboard: frames of tiny values as fast as the socket
// takes them (first below the agent's message limit, then 16 MiB ones above
// it), and a dashboard that accepts connections and never answers. The
// agent's memory stays bounded, it still carries out a valid order
// afterwards, and a stop during a connection attempt is honoured at once.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const MiB = 1024 * 1024;
let root; let dash; let agent; let folder;

before(async () => {
  ({ root, folder, dash, agent } = await h.preparedAgentWithFolder('flood'));
});

after(async () => {
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// The peak resident memory of a process, in bytes.
function peakRss(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, 'VmHWM readable');
  return Number(m[1]) * 1024;
}

async function flood(body) {
  await dash.ok('POST', '/control/flood', body);
  for (;;) {
    const status = await dash.ok('GET', '/control/flood');
    if (!status.running) return status;
    await h.sleep(250);
  }
}

test('a flood of frames of tiny values: memory stays bounded, orders still work', async (t) => {
  await agent.startConnected(dash);
  const pid = agent.proc.pid;

  // Below the 1 MiB message limit: frames that decode (about 100 000
  // values) and frames over the decoding limit, one after the other.
  const small = await flood({ frame_bytes: [200 * 1000, MiB - 4096], duration_ms: 10000, event: 'run_backup' });
  assert.ok(small.frames > 20, `frames sent: ${JSON.stringify(small)}`);
  assert.equal(agent.proc.exitCode, null, 'the agent is still running');

  // Frames of just under 16 MiB (about 8 million values; the WebSocket
  // layer alone would take them): each ends the connection, the agent
  // connects again.
  const big = await flood({ frame_bytes: 16 * MiB - 1024, duration_ms: 10000, event: 'run_backup' });
  assert.ok(big.frames > 0, `frames sent: ${JSON.stringify(big)}`);
  assert.equal(agent.proc.exitCode, null, 'the agent is still running');

  const peak = peakRss(pid);
  t.diagnostic(`below the limit: ${JSON.stringify(small)}; 16 MiB: ${JSON.stringify(big)}; peak ${(peak / MiB).toFixed(1)} MiB`);
  assert.ok(peak < 256 * MiB, `peak resident memory ${(peak / MiB).toFixed(1)} MiB`);

  // The agent is connected again (or about to be) and carries out an order.
  const since = await dash.nextSeq();
  const deadline = Date.now() + 30000;
  let sent = null;
  while (!sent) {
    const r = await dash.ctl('POST', '/control/order', {
      event: 'run_backup', payload: { backup_id: 901, folder_source: { path: folder } }, options: {},
    });
    if (r.status === 200) sent = r.json;
    else if (Date.now() > deadline) throw new Error(`no agent to send the order to: ${r.text}`);
    else await h.sleep(200);
  }
  const [done] = await dash.waitEvent('backup_completed', since, { where: (p) => p.backup_id === 901, timeoutMs: 60000 });
  assert.ok(done.payload.size_bytes > 0);
  await agent.stop();
});

test('a stop while the dashboard never answers the connection ends the agent at once', async () => {
  // A listener that accepts connections and never says anything.
  const sockets = new Set();
  const silent = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  try {
    agent.writeConfig(`http://127.0.0.1:${silent.address().port}`, dash.token);
    const proc = agent.start();
    // The agent is enrolled: it is now waiting for its login challenge.
    await new Promise((resolve, reject) => {
      const deadline = Date.now() + 15000;
      const poll = () => {
        if (sockets.size > 0) resolve();
        else if (Date.now() > deadline) reject(new Error(`no connection attempt; log:\n${agent.logText().slice(-2000)}`));
        else setTimeout(poll, 50);
      };
      poll();
    });
    await h.sleep(500);
    const stoppedAt = Date.now();
    proc.kill('SIGTERM');
    const result = await Promise.race([proc.exited, h.sleep(5000).then(() => null)]);
    assert.ok(result, `the agent did not end within 5 s of SIGTERM; log:\n${agent.logText().slice(-2000)}`);
    assert.equal(result.code, 0);
    assert.ok(Date.now() - stoppedAt < 3000, `ended ${Date.now() - stoppedAt} ms after SIGTERM`);
    const lines = agent.logLines();
    assert.ok(lines.some((l) => l.msg === 'shutdown requested, exiting cleanly'));
  } finally {
    for (const s of sockets) s.destroy();
    silent.close();
    agent.writeConfig(dash.info.api_base_url, dash.token);
  }
});
