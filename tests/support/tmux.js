'use strict';
// Drives a full-screen program in a private tmux server (its own socket, no
// user configuration), the way an operator at a terminal would: keys in,
// screen text out. Every wait is a bounded poll.
//
//   const t = new Tmux();
//   await t.start([AGENT_BIN, 'status', '--config', cfg]);
//   await t.waitFor('agent overview');
//   t.keys('q');
//   const { status } = await t.waitExit();
//   t.close();
//
// The program runs under a small shell that records the terminal's modes
// before and after it (stty -g) and its exit status, then stays alive so
// the screen and the terminal's state can still be read (tmux changes both
// once a pane's process is gone): see `waitExit()` and `restored()`.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Tmux {
  constructor({ cols = 80, rows = 24 } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-tmux-'));
    this.socket = path.join(this.dir, 'sock');
    this.cols = cols;
    this.rows = rows;
    this.conf = path.join(this.dir, 'tmux.conf');
    fs.writeFileSync(this.conf, [
      'set -g default-terminal tmux-256color',
      'set -g remain-on-exit on',
      'set -g history-limit 2000',
      'set -sg escape-time 0',
      '',
    ].join('\n'));
  }

  tmux(...args) {
    return execFileSync('tmux', ['-S', this.socket, '-f', this.conf, ...args], { encoding: 'utf8', timeout: 10000 });
  }

  // Starts `argv` in a new session. `env`: extra variables; `cwd`: working
  // directory.
  async start(argv, { env = {}, cwd = this.dir } = {}) {
    const q = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
    this.before = path.join(this.dir, 'stty.before');
    this.after = path.join(this.dir, 'stty.after');
    this.exitFile = path.join(this.dir, 'exit');
    const command = `stty -g > ${q(this.before)}; ${argv.map(q).join(' ')}; rc=$?; stty -g > ${q(this.after)}; ` +
      `echo "exit status $rc"; echo $rc > ${q(this.exitFile)}.tmp; mv ${q(this.exitFile)}.tmp ${q(this.exitFile)}; ` +
      'exec sleep 3600';
    const envArgs = [];
    for (const [k, v] of Object.entries({ LANG: 'C.UTF-8', ...env })) envArgs.push('-e', `${k}=${v}`);
    this.tmux('new-session', '-d', '-s', 'main', '-x', String(this.cols), '-y', String(this.rows), '-c', cwd,
      ...envArgs, 'sh', '-c', command);
  }

  // Sends tmux key names ("Enter", "Escape", "Up", "C-c", "M-x", "q", ...).
  keys(...names) {
    this.tmux('send-keys', '-t', 'main', ...names);
  }

  // Types `text` literally.
  type(text) {
    this.tmux('send-keys', '-t', 'main', '-l', text);
  }

  // Pastes `text` the way a terminal does (bracketed when the program asked).
  paste(text) {
    this.tmux('set-buffer', '-b', 'p', text);
    this.tmux('paste-buffer', '-p', '-b', 'p', '-t', 'main');
  }

  resize(cols, rows) {
    this.tmux('resize-window', '-t', 'main', '-x', String(cols), '-y', String(rows));
  }

  // The visible screen as text; with `escapes` the colour and bold
  // sequences are kept.
  screen({ escapes = false } = {}) {
    const args = ['capture-pane', '-p', '-t', 'main'];
    if (escapes) args.push('-e');
    return this.tmux(...args);
  }

  format(fmt) {
    return this.tmux('display-message', '-p', '-t', 'main', fmt).trim();
  }

  // Waits until the screen contains `what` (text or RegExp); returns the screen.
  async waitFor(what, { timeoutMs = 15000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const text = this.screen();
      if (typeof what === 'string' ? text.includes(what) : what.test(text)) return text;
      if (Date.now() > deadline) {
        throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}; screen:\n${text}`);
      }
      await sleep(100);
    }
  }

  // Waits until the screen no longer contains `what`.
  async waitGone(what, { timeoutMs = 15000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const text = this.screen();
      if (!(typeof what === 'string' ? text.includes(what) : what.test(text))) return text;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} to go; screen:\n${text}`);
      await sleep(100);
    }
  }

  // Waits until the program ended; returns its exit status as the shell
  // reports it (128 + the signal's number when a signal killed it).
  async waitExit({ timeoutMs = 15000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (fs.existsSync(this.exitFile)) return { status: Number(fs.readFileSync(this.exitFile, 'utf8').trim()) };
      if (Date.now() > deadline) throw new Error(`timed out waiting for the program to end; screen:\n${this.screen()}`);
      await sleep(100);
    }
  }

  // After the program ended: the terminal modes are those it found, and the
  // pane is back on the normal screen with a visible cursor.
  restored() {
    assert.equal(fs.readFileSync(this.after, 'utf8'), fs.readFileSync(this.before, 'utf8'), 'terminal modes changed');
    assert.equal(this.format('#{alternate_on}'), '0', 'still on the alternate screen');
    assert.equal(this.format('#{cursor_flag}'), '1', 'cursor still hidden');
    assert.equal(this.format('#{keypad_cursor_flag}'), '0', 'keypad still in application mode');
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    try {
      execFileSync('tmux', ['-S', this.socket, 'kill-server'], { stdio: 'ignore', timeout: 10000 });
    } catch { /* already gone */ }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs `argv` in a fresh terminal (`options`: the Tmux constructor's, and
// `cwd`); `fn` drives it; the program must then end with status 0 and hand
// the terminal back.
async function runScreen(argv, fn, { cwd, ...options } = {}) {
  const t = new Tmux(options);
  try {
    await t.start(argv, cwd ? { cwd } : {});
    await fn(t);
    const { status } = await t.waitExit({ timeoutMs: 30000 });
    assert.equal(status, 0, t.screen());
    t.restored();
  } finally {
    t.close();
  }
}

module.exports = { Tmux, runScreen, sleep };
