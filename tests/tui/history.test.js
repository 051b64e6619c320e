'use strict';
// A long history: the dashboard answers "list_backups" with more than
// 20,000 entries (about 7 MiB). status counts them, list-backups shows them
// and restore finds its backup among them, each over one dashboard link.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../..');
const h = require(path.join(SOURCE_DIR, 'tests/integration/agent/harness.js'));
const { runScreen } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));

const HISTORY = 20000;
const DUMP = Buffer.from('INSERT INTO items VALUES (1);\n');
let root; let work; let dash; let agent;

function screen(args, fn) {
  return runScreen([h.AGENT_BIN, ...args, '--config', agent.configPath], fn, { cwd: work });
}

before(async () => {
  root = h.tempDir('tui-history');
  work = path.join(root, 'work');
  fs.mkdirSync(work);
  dash = await h.dashboard();
  agent = new h.Agent(root, { apiBaseUrl: dash.info.api_base_url, token: dash.token });
  await agent.prepare();
  const recipient = fs.readFileSync(path.join(agent.identityDir, 'age_public.key'), 'utf8').trim();
  const enc = execFileSync('age', ['-r', recipient], { input: execFileSync('zstd', ['-q', '-c'], { input: DUMP }) });
  const q = new URLSearchParams({ database: 'shop', engine: 'postgresql', compression: 'zstd', encrypted: 'true' });
  const res = await fetch(`${dash.info.control_url}/control/files/501?${q}`, { method: 'PUT', body: enc });
  assert.equal(res.status, 200, await res.text());
  await dash.ok('POST', '/control/history', { count: HISTORY });
});

after(async () => {
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('status, list-backups and restore with a history of 20,000 backups', { timeout: 150000 }, async () => {
  await screen(['status'], async (t) => {
    const text = await t.waitFor(/\d+ backup\(s\)/, { timeoutMs: 30000 });
    assert.match(text, new RegExp(`${HISTORY + 1} backup\\(s\\)`));
    t.keys('q');
  });

  await screen(['list-backups'], async (t) => {
    const text = await t.waitFor('Showing: all backups', { timeoutMs: 30000 });
    assert.match(text, /> 501 {3}postgresql {2}shop/);
    t.keys('q');
  });
  const listed = await agent.waitLog((l) => l.msg === 'list-backups done');
  assert.equal(listed[0].count, HISTORY + 1);

  await screen(['restore', '501', '--target', 'from_history'], async (t) => {
    await t.waitFor('Restore now?', { timeoutMs: 30000 });
    t.keys('Enter');
    await t.waitFor('Restore complete', { timeoutMs: 30000 });
    t.keys('Enter');
  });
  assert.deepEqual(fs.readFileSync(path.join(work, 'from_history.sql')), DUMP);
  assert.ok(!agent.logText().includes('exceeded'), 'no message was over the limit');
});
