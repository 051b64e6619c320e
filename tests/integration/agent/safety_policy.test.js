'use strict';
// A Dararu Dovad policy holding paths the guard must not get (relative, "/",
// the agent's own directories or their parents): the agent leaves each one
// out with a warning naming it, and stores, applies and acknowledges the rest.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let root; let dash; let agent;

before(async () => {
  ({ root, dash, agent } = await h.preparedAgentWithFolder('policy'));
  await agent.startConnected(dash);
});

after(async () => {
  if (agent) await agent.stop();
  if (dash) await dash.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('unusable protected paths are skipped one by one, the rest of the policy applies', async () => {
  const usable = ['/srv/www', path.join(root, 'www')];
  // The configuration, the log file and the data directory all live in agent.dir.
  const skipped = {
    '': 'empty or not absolute',
    'srv/www': 'empty or not absolute',
    '/': '"/" would also lock the agent out of its own files',
    [agent.identityDir]: "it holds the agent's own directory",
    [path.join(agent.identityDir, 'tmp')]: "it holds the agent's own directory",
    [agent.dir + '/']: "it holds the agent's own directory",
    [root]: "it holds the agent's own directory",
  };
  const since = await dash.nextSeq();
  await dash.order('safety_config_updated', {
    configured: true, version: '12', enabled: true, mode: 'block',
    protected_paths: [usable[0], ...Object.keys(skipped), usable[1]],
  });
  const [ack] = await dash.waitEvent('safety_config_applied', since);
  assert.deepEqual(ack.payload, { version: '12', configured: true });

  const stored = JSON.parse(fs.readFileSync(path.join(agent.identityDir, 'safety.json'), 'utf8'));
  assert.deepEqual(stored, { enabled: true, mode: 'block', protected_paths: usable });

  const warnings = agent.logLines().filter((l) => l.level === 'WARN' && l.msg.startsWith('protected path skipped'));
  assert.deepEqual(warnings.map((l) => [l.path, l.msg]),
    Object.entries(skipped).map(([p, why]) => [p, `protected path skipped (${why}): NOT protected, the rest of the policy applies`]));
  const synced = agent.logLines().filter((l) => l.msg === 'safety_config_updated: protected paths synced from the dashboard');
  assert.equal(synced.at(-1).paths, usable.length);
  assert.equal(synced.at(-1).mode, 'block');
});
