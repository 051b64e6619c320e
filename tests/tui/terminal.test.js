'use strict';
// The terminal framework through a real terminal (tmux): key names, paste,
// resize, background results, and the terminal handed back on every way out.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../..');
const BINARY_DIR = process.env.OSTREL_BINARY_DIR || path.join(SOURCE_DIR, 'build');
const { Tmux } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));
const KEYECHO = path.join(BINARY_DIR, 'tests/tui/test_tui_keyecho');

async function session(fn) {
  const t = new Tmux();
  try {
    await t.start([KEYECHO]);
    await t.waitFor('keyecho ready');
    await fn(t);
  } finally {
    t.close();
  }
}

test('keys arrive by name, ctrl+c included, and quitting restores the terminal', { timeout: 60000 }, async () => {
  await session(async (t) => {
    const cases = [
      [['Up'], '[up|]'], [['Down'], '[down|]'], [['Left'], '[left|]'], [['Right'], '[right|]'],
      [['Enter'], '[enter|]'], [['Tab'], '[tab|]'], [['BSpace'], '[backspace|]'], [['C-c'], '[ctrl+c|]'],
      [['C-a'], '[ctrl+a|]'], [['M-x'], '[alt+x|x]'], [['Escape'], '[esc|]'],
    ];
    for (const [keys, want] of cases) {
      t.keys(...keys);
      await t.waitFor(want, { timeoutMs: 5000 });
    }
    t.type('é');
    await t.waitFor('[é|é]', { timeoutMs: 5000 });
    t.paste('pasted text');
    await t.waitFor('[paste|pasted text]', { timeoutMs: 5000 });
    t.keys('w');
    await t.waitFor('pongs 1', { timeoutMs: 5000 });
    t.resize(100, 30);
    await t.waitFor('size 100x30', { timeoutMs: 5000 });
    // Styles reach the terminal: the title bold in colour 39.
    assert.match(t.screen({ escapes: true }), /\x1b\[1m\x1b\[38;5;39mkeyecho ready|\x1b\[(1;38;5;39|38;5;39;1)mkeyecho ready/);
    t.keys('q');
    assert.equal((await t.waitExit()).status, 0);
    assert.match(t.screen(), /keyecho done/);
    t.restored();
  });
});

test('a background command still running at the quit is stopped and joined', { timeout: 60000 }, async () => {
  await session(async (t) => {
    t.keys('s');
    await t.waitFor('[s|s]');
    t.keys('q');
    assert.equal((await t.waitExit({ timeoutMs: 5000 })).status, 0);
    t.restored();
  });
});

for (const [key, what] of [['x', 'update failed on purpose'], ['b', 'background failed on purpose']]) {
  test(`an exception (${key}) hands the terminal back before it propagates`, { timeout: 60000 }, async () => {
    await session(async (t) => {
      t.keys(key);
      assert.equal((await t.waitExit()).status, 3);
      assert.match(t.screen(), new RegExp(`exception: ${what}`));
      t.restored();
    });
  });
}

test('a fatal signal in a screen restores the terminal, then the process dies of it', { timeout: 60000 }, async () => {
  await session(async (t) => {
    t.keys('k');
    const { status } = await t.waitExit();
    assert.equal(status, 128 + 11);  // the shell reports death by SIGSEGV
    t.restored();
  });
});

for (const sig of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
  test(`${sig} from outside restores the terminal`, { timeout: 60000 }, async () => {
    await session(async (t) => {
      const pid = spawnSync('pgrep', ['-f', '-n', KEYECHO], { encoding: 'utf8' }).stdout.trim().split('\n')[0];
      assert.ok(pid, 'keyecho runs');
      process.kill(Number(pid), sig);
      await t.waitExit();
      t.restored();
    });
  });
}

test('without a terminal it fails at once with a clear error', { timeout: 30000 }, () => {
  const started = Date.now();
  const r = spawnSync(KEYECHO, [], { input: '', encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /interactive terminal/);
  assert.ok(Date.now() - started < 5000);
});
