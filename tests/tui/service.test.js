'use strict';
// The install and uninstall screens of the real executable at a terminal
// (tmux), opened by their commands and from the menu, as root on a
// throwaway host: run under
// tests/support/throwaway_root.sh, so the real useradd and userdel and every
// file the installer lays out vanish afterwards, and systemctl only records.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../..');
const { runScreen } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));
const { AGENT_BIN, tempDir } = require(path.join(SOURCE_DIR, 'tests/integration/agent/harness.js'));

const SCRATCH = process.env.OSTREL_SCRATCH;
const PURGE_PHRASE = 'rayqxb vj cory';

// Runs the agent with `args` in a fresh terminal; `fn` drives it.
const screen = (args, fn) => runScreen([AGENT_BIN, ...args], fn, { rows: 30 });

// The systemctl calls since the last look.
function systemctlCalls() {
  const log = path.join(SCRATCH, 'systemctl.log');
  if (!fs.existsSync(log)) return [];
  const lines = fs.readFileSync(log, 'utf8').trim().split('\n');
  fs.rmSync(log);
  return lines;
}

const userExists = () => {
  try { execFileSync('getent', ['passwd', 'ostrel']); return true; } catch { return false; }
};

test('install, uninstall and uninstall --purge through their screens', { skip: !SCRATCH && 'run under throwaway_root.sh', timeout: 120000 }, async () => {
  const dir = tempDir('tui-service');
  try {
    const config = path.join(dir, 'agent.yml');
    fs.writeFileSync(config, 'api_base_url: https://dashboard.invalid\ntoken: t0ken\n', { mode: 0o600 });

    // A cancelled install changes nothing.
    await screen(['install', '--config', config], async (t) => {
      await t.waitFor('Install the service with this layout?');
      t.keys('q');
    });
    assert.ok(!fs.existsSync('/etc/ostrel'));
    assert.deepEqual(systemctlCalls(), []);

    await screen(['install', '--config', config], async (t) => {
      const text = await t.waitFor('Install the service with this layout?');
      assert.match(text, /System user {7}: ostrel \(created if missing, no login shell\)/);
      assert.match(text, /Binary {12}: \/opt\/ostrel\/bin\/ostrel-agent/);
      t.keys('Enter');
      const done = await t.waitFor('Service installed', { timeoutMs: 60000 });
      assert.match(done, /Created system user ostrel\./);
      assert.match(done, /ostrel-agent is enabled and running\./);
      assert.match(done, /Dararu Dovad/);
      t.keys('Enter');
    });
    assert.ok(userExists());
    assert.deepEqual(fs.readFileSync('/opt/ostrel/bin/ostrel-agent'), fs.readFileSync(AGENT_BIN));
    assert.equal(fs.readFileSync('/etc/ostrel/agent.yml', 'utf8'), fs.readFileSync(config, 'utf8'));
    assert.match(fs.readFileSync('/etc/systemd/system/ostrel-agent.service', 'utf8'),
      /ExecStart=\/opt\/ostrel\/bin\/ostrel-agent "run" "--config" "\/etc\/ostrel\/agent.yml"/);
    const installed = systemctlCalls();
    for (const call of ['enable ostrel-agent.service', 'daemon-reload']) {
      assert.ok(installed.includes(call), installed.join('\n'));
    }
    assert.ok(installed.some((c) => /^(re)?start ostrel-agent\.service$/.test(c)), installed.join('\n'));

    // Uninstall keeps the data.
    await screen(['uninstall'], async (t) => {
      const text = await t.waitFor('Uninstall the service?');
      assert.match(text, /Configuration, logs and identities in \/var\/lib\/ostrel are kept\./);
      t.keys('Enter');
      await t.waitFor('Service uninstalled', { timeoutMs: 60000 });
      t.keys('Enter');
    });
    assert.ok(!fs.existsSync('/etc/systemd/system/ostrel-agent.service'));
    assert.ok(!fs.existsSync('/opt/ostrel/bin/ostrel-agent'));
    assert.ok(fs.existsSync('/var/lib/ostrel'));
    assert.ok(userExists());
    assert.ok(systemctlCalls().includes('disable ostrel-agent.service'));

    // Purge asks for the phrase: a wrong one does nothing, the right one
    // removes the data and the user.
    await screen(['install', '--config', config], async (t) => {
      await t.waitFor('Install the service with this layout?');
      t.keys('Enter');
      await t.waitFor('Service installed', { timeoutMs: 60000 });
      t.keys('Enter');
    });
    await screen(['uninstall', '--purge'], async (t) => {
      const text = await t.waitFor(`Type "${PURGE_PHRASE}" and press enter to confirm:`);
      assert.match(text, /Data directory to be deleted: \/var\/lib\/ostrel/);
      t.type('purge');
      t.keys('Enter');
      await t.waitFor('> purge');
      assert.ok(fs.existsSync('/var/lib/ostrel'));
      t.keys('BSpace', 'BSpace', 'BSpace', 'BSpace', 'BSpace');
      t.type(PURGE_PHRASE);
      t.keys('Enter');
      await t.waitFor('Configuration, data directory and the system user were also removed.', { timeoutMs: 60000 });
      t.keys('Enter');
    });
    for (const p of ['/var/lib/ostrel', '/etc/ostrel', '/etc/systemd/system/ostrel-agent.service']) {
      assert.ok(!fs.existsSync(p), p);
    }
    assert.ok(!userExists());
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the menu installs, uninstalls, installs again and uninstalls completely', { skip: !SCRATCH && 'run under throwaway_root.sh', timeout: 120000 }, async () => {
  const dir = tempDir('tui-service-menu');
  try {
    const config = path.join(dir, 'agent.yml');
    fs.writeFileSync(config, 'api_base_url: https://dashboard.invalid\ntoken: t0ken\n', { mode: 0o600 });
    // From the menu of an unmanaged host: "Install as a service", the sixth entry.
    const install = async (t) => {
      await t.waitFor('> Overview / metrics');
      assert.ok(!t.screen().includes('Uninstall'), t.screen());
      t.keys('Down', 'Down', 'Down', 'Down', 'Down');
      await t.waitFor('> Install as a service');
      t.keys('Enter');
      await t.waitFor('Install the service with this layout?');
      t.keys('Enter');
      await t.waitFor('Service installed', { timeoutMs: 60000 });
      t.keys('Enter');
      // Back in the menu, which now sees a managed service.
      await t.waitFor('Uninstall completely (delete all files)');
      assert.ok(!t.screen().includes('Install as a service'), t.screen());
      assert.ok(fs.existsSync('/etc/systemd/system/ostrel-agent.service'));
    };
    await screen(['--config', config], async (t) => {
      await install(t);
      t.keys('Down', 'Down', 'Down', 'Down', 'Down');
      await t.waitFor('> Uninstall the service');
      t.keys('Enter');
      await t.waitFor('Uninstall the service?');
      t.keys('Enter');
      await t.waitFor('Service uninstalled', { timeoutMs: 60000 });
      t.keys('Enter');
      await t.waitFor('Install as a service');
      assert.ok(!fs.existsSync('/etc/systemd/system/ostrel-agent.service'));
      assert.ok(fs.existsSync('/var/lib/ostrel'));

      await install(t);
      t.keys('Down', 'Down', 'Down', 'Down', 'Down', 'Down');
      await t.waitFor('> Uninstall completely (delete all files)');
      t.keys('Enter');
      await t.waitFor(`Type "${PURGE_PHRASE}" and press enter to confirm:`);
      t.type(PURGE_PHRASE);
      t.keys('Enter');
      await t.waitFor('Configuration, data directory and the system user were also removed.', { timeoutMs: 60000 });
      t.keys('Enter');
      await t.waitFor('Install as a service');
      t.keys('q');
    });
    assert.ok(!fs.existsSync('/etc/systemd/system/ostrel-agent.service'));
    assert.ok(!fs.existsSync('/var/lib/ostrel'));
    assert.ok(!userExists());
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
