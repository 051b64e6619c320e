'use strict';
// The init, status, sync and menu commands of the real executable in a real
// terminal (tmux) against the development dashboard.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../..');
const { Tmux } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));
const { AGENT_BIN, tempDir, dashboard, freePort } = require(path.join(SOURCE_DIR, 'tests/integration/agent/harness.js'));

function writeConfig(dir, apiBaseUrl, token) {
  const file = path.join(dir, 'agent.yml');
  fs.writeFileSync(file, [
    `api_base_url: ${apiBaseUrl}`,
    `token: ${token}`,
    `identity_dir: ${path.join(dir, 'data')}`,
    `lock_path: ${path.join(dir, 'agent.lock')}`,
    'log:',
    `  path: ${path.join(dir, 'agent.log')}`,
    '  level: debug',
    '',
  ].join('\n'), { mode: 0o600 });
  return file;
}

// Runs `init --config` in tmux and walks through the four confirmations.
async function initThroughScreen(t, config) {
  await t.start([AGENT_BIN, 'init', '--config', config]);
  for (const prompt of ['Ed25519 key pair', 'age key pair', 'communication key pair', 'Enroll this agent']) {
    await t.waitFor(prompt);
    t.keys('Enter');
  }
  await t.waitFor('Enrollment successful', { timeoutMs: 30000 });
  t.keys('Enter');
  return t.waitExit();
}

// A listener that accepts connections and never answers.
async function silentServer() {
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

test('init creates the keys and enrolls, then status and sync see the dashboard', { timeout: 110000 }, async () => {
  const root = tempDir('tui-init');
  const dash = await dashboard();
  const t = new Tmux();
  try {
    const config = writeConfig(root, dash.info.api_base_url, dash.token);
    const data = path.join(root, 'data');
    assert.equal((await initThroughScreen(t, config)).status, 0);
    t.restored();
    for (const f of ['private.key', 'public.key', 'age.key', 'comm.key', 'server_public.key', 'README.md']) {
      assert.ok(fs.readdirSync(data).some((n) => n === f || n.startsWith(f.split('.')[0])), `${f} in ${fs.readdirSync(data)}`);
    }
    assert.ok(fs.existsSync(path.join(data, 'server_public.key')));
    assert.ok(fs.existsSync(path.join(data, 'README.md')));
    t.close();

    // A second init finds everything in place.
    const again = new Tmux();
    try {
      await again.start([AGENT_BIN, 'init', '--config', config]);
      await again.waitFor('Agent already enrolled');
      again.keys('q');
      assert.equal((await again.waitExit()).status, 0);
    } finally {
      again.close();
    }

    // Status with the dashboard up.
    const st = new Tmux({ rows: 40 });
    try {
      await st.start([AGENT_BIN, 'status', '--config', config]);
      const screen = await st.waitFor('Dashboard  : reachable', { timeoutMs: 15000 });
      assert.match(screen, /Enrollment : yes \(key pair\)/);
      assert.match(screen, /No backups yet/);
      st.keys('r');
      await st.waitFor('Dashboard  : reachable');
      st.keys('q');
      assert.equal((await st.waitExit()).status, 0);
      st.restored();
    } finally {
      st.close();
    }

    // Sync sends the recent log lines as one "logs" event.
    const since = await dash.nextSeq();
    const sy = new Tmux();
    try {
      await sy.start([AGENT_BIN, 'sync', '--config', config]);
      const screen = await sy.waitFor(/Logs sent: \d+/, { timeoutMs: 20000 });
      const sent = Number(/Logs sent: (\d+)/.exec(screen)[1]);
      assert.ok(sent > 0, screen);
      const [ev] = await dash.waitEvent('logs', since, { timeoutMs: 5000 });
      assert.equal(ev.payload.logs.length, sent);
      for (const e of ev.payload.logs) {
        assert.ok(['info', 'warning', 'error'].includes(e.level), JSON.stringify(e));
        assert.equal(typeof e.message, 'string');
      }
      assert.ok(ev.payload.logs.some((e) => e.message === 'enrollment successful'));
      sy.keys('Enter');
      assert.equal((await sy.waitExit()).status, 0);
    } finally {
      sy.close();
    }
  } finally {
    t.close();
    await dash.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('status shows an unreachable dashboard: refused at once, silent within 5 s', { timeout: 90000 }, async () => {
  const root = tempDir('tui-status-down');
  const dash = await dashboard();
  const silent = await silentServer();
  const t = new Tmux();
  try {
    const config = writeConfig(root, dash.info.api_base_url, dash.token);
    assert.equal((await initThroughScreen(t, config)).status, 0);
    t.close();

    for (const [name, url] of [['down', `http://127.0.0.1:${await freePort()}`], ['silent', silent.url]]) {
      writeConfig(root, url, dash.token);
      const st = new Tmux({ rows: 40 });
      try {
        const started = Date.now();
        await st.start([AGENT_BIN, 'status', '--config', config]);
        const screen = await st.waitFor('Dashboard  : unreachable', { timeoutMs: 12000 });
        const took = Date.now() - started;
        assert.ok(took < 11000, `${name}: ${took} ms`);
        if (name === 'silent') assert.match(screen, /deadline exceeded/);
        st.keys('q');
        assert.equal((await st.waitExit()).status, 0);
        st.restored();
      } finally {
        st.close();
      }
    }

    // Sync with the dashboard down ends on its error screen, status 0.
    writeConfig(root, `http://127.0.0.1:${await freePort()}`, dash.token);
    const sy = new Tmux();
    try {
      await sy.start([AGENT_BIN, 'sync', '--config', config]);
      await sy.waitFor('Error: dashboard unreachable: ', { timeoutMs: 20000 });
      sy.keys('q');
      assert.equal((await sy.waitExit()).status, 0);
    } finally {
      sy.close();
    }
  } finally {
    t.close();
    silent.close();
    await dash.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('the menu reaches status, sync and init and comes back each time', { timeout: 90000 }, async () => {
  const root = tempDir('tui-menu');
  const dash = await dashboard();
  const t = new Tmux({ rows: 40 });
  try {
    const config = writeConfig(root, dash.info.api_base_url, dash.token);
    await t.start([AGENT_BIN, '--config', config]);
    await t.waitFor('Overview / metrics');
    // Init from the menu (the fifth entry): create everything, enroll.
    t.keys('Down', 'Down', 'Down', 'Down', 'Enter');
    for (const prompt of ['Ed25519 key pair', 'age key pair', 'communication key pair', 'Enroll this agent']) {
      await t.waitFor(prompt);
      t.keys('Enter');
    }
    await t.waitFor('Enrollment successful', { timeoutMs: 30000 });
    t.keys('Enter');
    await t.waitFor('> Overview / metrics');
    // Status (first entry) and back.
    t.keys('Enter');
    await t.waitFor('Dashboard  : reachable', { timeoutMs: 15000 });
    t.keys('q');
    await t.waitFor('> Overview / metrics');
    // Sync (fourth entry) and back.
    t.keys('Down', 'Down', 'Down', 'Enter');
    await t.waitFor(/Logs sent: \d+/, { timeoutMs: 20000 });
    t.keys('Enter');
    await t.waitFor('> Overview / metrics');
    // Quit with "q".
    t.keys('q');
    assert.equal((await t.waitExit()).status, 0);
    t.restored();
  } finally {
    t.close();
    await dash.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('without a terminal the commands fail at once with a clear error', { timeout: 30000 }, () => {
  const root = tempDir('tui-notty');
  try {
    const config = writeConfig(root, 'http://127.0.0.1:9', 'tok');
    for (const args of [['status', '--config', config], ['sync', '--config', config], ['init', '--dir', root],
      ['--config', config]]) {
      const started = Date.now();
      const r = spawnSync(AGENT_BIN, args, { input: '', encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 1, `${args}: ${r.stderr}`);
      assert.match(r.stderr, /this screen needs an interactive terminal/, args.join(' '));
      assert.ok(Date.now() - started < 5000, args.join(' '));
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
