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

// The root update step as its unit runs it, for a signed update order of
// the development dashboard: the new build and the request left in the
// service user's staging directory, then `apply-update` of the installed
// executable. Its exit status and root's outcome file.
function rootStepTakes(dash, build, version, timestamp) {
  const staging = '/var/lib/ostrel/update';
  fs.mkdirSync(staging, { recursive: true, mode: 0o700 });
  fs.copyFileSync(build, path.join(staging, 'ostrel-agent.new'));
  const sha256 = require('node:crypto').createHash('sha256').update(fs.readFileSync(build)).digest('hex');
  const payload = { version, download_url: 'http://127.0.0.1/releases/next', sha256 };
  const { envelope } = dash.buildOrder({ event: 'agent_update_available', payload, options: { timestamp } });
  fs.writeFileSync(path.join(staging, 'request.json'), JSON.stringify({ event: 'agent_update_available', ...envelope }));
  execFileSync('chown', ['-R', 'ostrel:ostrel', staging]);
  let status = 0;
  try {
    execFileSync('/opt/ostrel/bin/ostrel-agent', ['apply-update'], { stdio: 'pipe' });
  } catch (err) {
    status = err.status;
  }
  return { status, outcome: JSON.parse(fs.readFileSync('/etc/ostrel/update_result.json', 'utf8')), sha256 };
}

// `init` as root, then `install`, the README's first run, ends with root
// holding the key of the enrollment and the host taking a signed update; a
// host where root lost it says so (install, status) until `trust-key`
// establishes it again, and the root step refuses with its own reason.
test('every setup path ends with root trusting the dashboard and taking signed updates', { skip: !SCRATCH && 'run under throwaway_root.sh', timeout: 150000 }, async () => {
  const { startDash } = require(path.join(SOURCE_DIR, 'tools/devdash/testkit'));
  const BINARY_DIR = process.env.OSTREL_BINARY_DIR;
  const next = path.join(BINARY_DIR, 'tests/boot/ostrel-agent-next');
  const nextVersion = execFileSync(next, ['version'], { encoding: 'utf8' }).trim();
  const d = await startDash();
  const dir = tempDir('tui-trust');
  const now = Math.floor(Date.now() / 1000);
  try {
    const config = path.join(dir, 'agent.yml');
    fs.writeFileSync(config, `api_base_url: ${d.info.api_base_url}\ntoken: ${d.token}\n`, { mode: 0o600 });
    await screen(['init', '--config', config], async (t) => {
      for (const prompt of ['Generate a new Ed25519 key pair', 'Generate a new age key pair',
        'Generate a new communication key pair?', 'Enroll this agent with']) {
        await t.waitFor(prompt);
        t.keys('Enter');
      }
      const done = await t.waitFor('Enrollment successful', { timeoutMs: 30000 });
      assert.match(done, /Trusted by root {4}: \/etc\/ostrel\/guard_server\.key/);
      t.keys('Enter');
    });
    assert.equal(fs.readFileSync('/etc/ostrel/guard_server.key', 'utf8').trim(), d.info.public_key);
    await screen(['install', '--config', config], async (t) => {
      await t.waitFor('Install the service with this layout?');
      t.keys('Enter');
      const done = await t.waitFor('Service installed', { timeoutMs: 60000 });
      assert.ok(!done.includes('Updates: refused'), done);
      t.keys('Enter');
    });
    let step = rootStepTakes(d.dash, next, nextVersion, now + 1);
    assert.equal(step.status, 0, JSON.stringify(step.outcome));
    assert.equal(step.outcome.verdict, 'applied');
    assert.deepEqual(fs.readFileSync('/opt/ostrel/bin/ostrel-agent'), fs.readFileSync(next));
    assert.equal(fs.readFileSync('/etc/ostrel/guard_binary.pin', 'utf8'), `${step.sha256}\n`);

    // Root's key gone (a host enrolled before root kept it): install and
    // status say so and what to run; the root step refuses for that reason.
    fs.rmSync('/etc/ostrel/guard_server.key');
    await screen(['install', '--config', config], async (t) => {
      await t.waitFor('Install the service with this layout?');
      t.keys('Enter');
      const done = await t.waitFor('Service installed', { timeoutMs: 60000 });
      assert.match(done, /Updates: refused, root holds no copy of the dashboard key/);
      assert.match(done, /To establish it, run as root: ostrel-agent trust-key/);
      t.keys('Enter');
    });
    await screen(['status', '--config', '/etc/ostrel/agent.yml'], async (t) => {
      const shown = await t.waitFor('[r] refresh', { timeoutMs: 30000 });
      assert.match(shown, /Updates {4}: refused, root holds no copy of the dashboard key/);
      assert.match(shown, /To establish it, run as root: ostrel-agent trust-key/);
      t.keys('q');
    });
    step = rootStepTakes(d.dash, next, nextVersion, now + 2);
    assert.equal(step.status, 1);
    assert.equal(step.outcome.verdict, 'no_key');

    // trust-key: a fingerprint that is not the key's changes nothing; the
    // operator's "yes" after seeing it establishes the key.
    const trust = (args, input) => require('node:child_process').spawnSync(AGENT_BIN,
      ['trust-key', '--config', '/etc/ostrel/agent.yml', ...args], { input, encoding: 'utf8' });
    let r = trust(['--fingerprint', 'A'.repeat(43) + '='], '');
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.ok(!fs.existsSync('/etc/ostrel/guard_server.key'));
    r = trust([], 'no\n');
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.ok(!fs.existsSync('/etc/ostrel/guard_server.key'));
    r = trust([], 'yes\n');
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, new RegExp(`Dashboard {8}: ${d.info.api_base_url}`));
    assert.ok(r.stdout.includes(`Key fingerprint  : ${d.info.public_key}`), r.stdout);
    assert.equal(fs.readFileSync('/etc/ostrel/guard_server.key', 'utf8').trim(), d.info.public_key);
    step = rootStepTakes(d.dash, next, nextVersion, now + 3);
    assert.equal(step.status, 0, JSON.stringify(step.outcome));
    assert.equal(step.outcome.verdict, 'applied');
    assert.deepEqual(fs.readFileSync('/opt/ostrel/bin/ostrel-agent'), fs.readFileSync(next));
  } finally {
    await d.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
