'use strict';
// Root's commands on a host where the service user "ostrel" has planted
// links, pipes and directories where root logs, downloads, restores and
// reads: the data directory's log file, its temporary directory, a
// restore's output, and every file root reads there (settings, keys,
// identifiers, the record of backups and its manifests).
// Runs under tests/support/throwaway_root.sh (the real useradd, /etc and
// /var as throwaway overlays); the screens run in tmux against the
// development dashboard and a signature-checking S3 server. Every attempt
// must fail with a clear error or write only where it should, and every
// link's target must stay as it was.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const { execFile, execFileSync, spawn } = require('node:child_process');

const SOURCE_DIR = process.env.OSTREL_SOURCE_DIR || path.resolve(__dirname, '../../..');
const h = require(path.join(SOURCE_DIR, 'tests/integration/agent/harness.js'));
const { runScreen } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));

const SCRATCH = process.env.OSTREL_SCRATCH;
const DEVPREP_BIN = path.join(h.BINARY_DIR, 'tools/devprep/ostrel-devprep');
const DATA = '/var/lib/ostrel';
const CONFIG = '/etc/ostrel/agent.yml';
const OFFLINE = '/etc/ostrel/offline.yml';  // the dashboard out of reach: the bucket alone
const OUT = path.join(DATA, 'out');          // where root restores, owned by ostrel
const VICTIM = '/etc/ostrel-victim';
const VICTIM_DIR = '/etc/ostrel-victim-dir';
const SECRET_FILE = '/etc/ostrel-victim-secret';  // root's alone (0600)
const SECRET = 'ROOT-ONLY-4f1d9c2e';
const HANG = '/etc/ostrel/hang.yml';  // a dashboard that accepts and never answers
const NOT_READ = /it\s+was\s+not\s+read|nothing\s+was\s+read\s+through\s+it/;
const PRELOAD = '/etc/ld.so.preload';
const LINK_REFUSED = /passes\s+through\s+a\s+symbolic\s+link\s+that\s+another\s+user\s+could\s+have\s+placed/;
const NOT_REGULAR = /is\s+not\s+a\s+regular\s+file/;
const BUCKET = {
  bucket: 'ostrel-links', region: 'eu-west-3', access_key_id: 'AKIDOSTRELLINKS', secret_access_key: 'links-secret/+key',
};
const DUMP = Buffer.from(Array.from({ length: 300 }, (_, i) => `INSERT INTO items VALUES (${i});\n`).join(''));

let root; let dash; let stopBucket; let hang;

const asOstrel = (...argv) => execFileSync('runuser', ['-u', 'ostrel', '--', ...argv]);

// Replaces whatever is at `p` by what `make` plants there, as ostrel.
function plant(p, ...argv) {
  asOstrel('rm', '-rf', p);
  asOstrel(...argv);
}

function assertVictimsUntouched() {
  assert.equal(fs.readFileSync(VICTIM, 'utf8'), 'victim\n');
  assert.equal(fs.statSync(VICTIM).mode & 0o7777, 0o644);
  assert.deepEqual(fs.readdirSync(VICTIM_DIR), []);
  assert.equal(fs.statSync(VICTIM_DIR).mode & 0o7777, 0o755);
  assert.ok(!fs.existsSync(PRELOAD), `${PRELOAD} was created`);
}

// Wide enough for a whole error line.
function screen(args, fn, config = CONFIG) {
  return runScreen([h.AGENT_BIN, ...args, '--config', config], fn, { cwd: OUT, cols: 240, rows: 40 });
}

before(async () => {
  if (!SCRATCH) return;
  assert.ok(!fs.existsSync(PRELOAD), `${PRELOAD} exists on this host`);
  execFileSync('useradd', ['--system', '--user-group', '--home-dir', DATA, '--shell', '/usr/sbin/nologin', 'ostrel']);
  fs.mkdirSync(DATA, { recursive: true, mode: 0o700 });
  fs.mkdirSync('/etc/ostrel', { recursive: true, mode: 0o755 });
  fs.writeFileSync(VICTIM, 'victim\n', { mode: 0o644 });
  fs.writeFileSync(SECRET_FILE, `${SECRET}\n`, { mode: 0o600 });
  fs.mkdirSync(VICTIM_DIR, { mode: 0o755 });

  root = h.tempDir('links');
  let aws;
  ({ aws, stop: stopBucket } = h.startBucket(path.join(root, 's3'), BUCKET));
  dash = await h.dashboard();
  const storage = ['storage:', '  provider: s3', `  bucket: ${BUCKET.bucket}`, `  region: ${BUCKET.region}`,
    `  endpoint: ${BUCKET.endpoint}`, '  path_style: true', `  access_key_id: ${BUCKET.access_key_id}`,
    `  secret_access_key: "${BUCKET.secret_access_key}"`];
  // The default log: agent.log in the data directory, where ostrel writes.
  const yml = (url) => [`api_base_url: ${url}`, `token: ${dash.token}`, `identity_dir: ${DATA}`, ...storage, ''].join('\n');
  fs.writeFileSync(CONFIG, yml(dash.info.api_base_url), { mode: 0o640 });
  fs.writeFileSync(OFFLINE, yml('http://127.0.0.1:9'), { mode: 0o640 });
  // Takes every connection and never answers: a command waits on it until
  // its own limit, or until a signal ends it.
  hang = net.createServer((sock) => sock.on('error', () => {}));
  hang.connections = 0;
  hang.on('connection', () => { hang.connections += 1; });
  await new Promise((resolve) => hang.listen(0, '127.0.0.1', resolve));
  fs.writeFileSync(HANG, [`api_base_url: http://127.0.0.1:${hang.address().port}`, `token: ${dash.token}`,
    `identity_dir: ${DATA}`, ''].join('\n'), { mode: 0o640 });
  await new Promise((resolve, reject) => {
    execFile(DEVPREP_BIN, ['--config', CONFIG], (err, _out, stderr) => (err ? reject(new Error(stderr)) : resolve()));
  });
  execFileSync('chown', ['-R', 'ostrel:ostrel', DATA]);
  asOstrel('mkdir', '-m', '0755', OUT);

  const agentId = Number(fs.readFileSync(path.join(DATA, 'agent_id'), 'utf8').trim());
  const recipient = fs.readFileSync(path.join(DATA, 'age_public.key'), 'utf8').trim();
  const day = new Date().toISOString().slice(0, 10);
  const enc = execFileSync('age', ['-r', recipient], { input: execFileSync('zstd', ['-q', '-c'], { input: DUMP }) });
  const query = { database: 'shop', engine: 'postgresql', compression: 'zstd', encrypted: 'true' };
  const res = await fetch(`${dash.info.control_url}/control/files/501?${new URLSearchParams(query)}`, {
    method: 'PUT', body: enc,
  });
  assert.equal(res.status, 200, await res.text());
  const file = path.join(root, '501.bak');
  fs.writeFileSync(file, enc);
  // The agent's record of 501, as its backup order writes it.
  const digest = `sha256:${require('node:crypto').createHash('sha256').update(enc).digest('hex')}`;
  fs.writeFileSync(path.join(DATA, 'completed_backups.json'), JSON.stringify({
    format: 1,
    backups: [{ backup_id: 501, checksum: digest, size_bytes: enc.length, compression: 'zstd', encrypted: true,
      completed_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), source: 'shop' }],
  }), { mode: 0o600 });
  fs.mkdirSync(path.join(DATA, 'manifests'), { mode: 0o700 });
  execFileSync('chown', ['-R', 'ostrel:ostrel', DATA]);
  aws('s3', 'cp', '--only-show-errors', file,
    `s3://${BUCKET.bucket}/agent_${agentId}/db_shop/postgresql/zstd/encrypted/${day}/501.bak`);
});

after(async () => {
  if (hang) hang.close();
  if (dash) await dash.close();
  if (stopBucket) stopBucket();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const skip = !SCRATCH && 'run under throwaway_root.sh';

test('status and list-backups never log through what ostrel planted at the log file', { skip, timeout: 120000 },
  async () => {
    const log = path.join(DATA, 'agent.log');
    for (const [what, argv, shown] of [
      ['a link to /etc/ld.so.preload', ['ln', '-s', PRELOAD, log], LINK_REFUSED],
      ['a link to a file of root', ['ln', '-s', VICTIM, log], LINK_REFUSED],
      ['a pipe', ['mkfifo', log], NOT_REGULAR],
    ]) {
      plant(log, ...argv);
      await screen(['status'], async (t) => {
        const text = await t.waitFor('Dashboard  : reachable', { timeoutMs: 20000 });
        assert.match(text, shown, what);
        t.keys('q');
      });
      await screen(['list-backups'], async (t) => {
        await t.waitFor(/501 {3}postgresql/);
        t.keys('q');
      });
      assertVictimsUntouched();
      assert.ok(!fs.lstatSync(log).isFile(), what);
    }
    // With the log file a plain file of ostrel's, root's lines land in it.
    plant(log, 'touch', log);
    await screen(['status'], async (t) => {
      await t.waitFor('Dashboard  : reachable', { timeoutMs: 20000 });
      t.keys('q');
    });
    assert.match(fs.readFileSync(log, 'utf8'), /"msg":"status requested"/);
  });

test('restores as root never write through a linked temporary directory or output file', { skip, timeout: 180000 },
  async () => {
    const tmp = path.join(DATA, 'tmp');
    const out = path.join(OUT, 'my_dump.sql');
    // The download (through the dashboard, then from the bucket alone) goes
    // to <data>/tmp, which ostrel turned into a link to a directory of root.
    plant(tmp, 'ln', '-s', VICTIM_DIR, tmp);
    for (const config of [CONFIG, OFFLINE]) {
      await screen(['restore', '501', '--target', 'my_dump'], async (t) => {
        await t.waitFor('Restore now?', { timeoutMs: 20000 });
        t.keys('Enter');
        const text = await t.waitFor(LINK_REFUSED, { timeoutMs: 30000 });
        assert.ok(text.replace(/\s+/g, '').includes(tmp), text);
        t.keys('Enter');
      }, config);
      assertVictimsUntouched();
      assert.ok(!fs.existsSync(out), config);
    }

    // The output file itself is a link to a file of root: the overwrite is
    // confirmed, and still refused.
    plant(tmp, 'mkdir', '-m', '0700', tmp);
    plant(out, 'ln', '-s', VICTIM, out);
    await screen(['restore', '501', '--target', 'my_dump'], async (t) => {
      await t.waitFor('WARNING — FILE ALREADY EXISTS', { timeoutMs: 20000 });
      t.keys('Enter');
      await t.waitFor('Type the exact file name to confirm:');
      t.type('my_dump.sql');
      t.keys('Enter');
      await t.waitFor(LINK_REFUSED, { timeoutMs: 30000 });
      t.keys('Enter');
    });
    assertVictimsUntouched();
    assert.ok(fs.lstatSync(out).isSymbolicLink());
    assert.deepEqual(fs.readdirSync(tmp), []);

    // Nothing planted: the restore lands where it should.
    asOstrel('rm', '-f', out);
    await screen(['restore', '501', '--target', 'my_dump'], async (t) => {
      await t.waitFor('Restore now?', { timeoutMs: 20000 });
      t.keys('Enter');
      await t.waitFor('Restore complete', { timeoutMs: 30000 });
      t.keys('Enter');
    });
    assert.deepEqual(fs.readFileSync(out), DUMP);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assertVictimsUntouched();
  });

// Root's one-shot run of the agent, as cron runs it: no terminal, a bound on
// the wait so that a command that hangs fails the test instead of stalling it.
function runRoot(args, { timeoutMs = 60000 } = {}) {
  return new Promise((resolve) => {
    execFile(h.AGENT_BIN, args, { cwd: OUT, timeout: timeoutMs, killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      resolve({ status: err ? (typeof err.code === 'number' ? err.code : null) : 0, signal: err && err.signal,
        out: `${stdout}${stderr}` });
    });
  });
}

function assertNoSecret(text, what) {
  assert.ok(!text.includes(SECRET), `${what}: the root-only file showed up:\n${text}`);
}

test('root\'s commands refuse what ostrel planted in place of a file they read, at once and by name',
  { skip, timeout: 280000 }, async () => {
    const plants = [
      ['a pipe', (p) => asOstrel('mkfifo', p)],
      ['a link to a file of root', (p) => asOstrel('ln', '-s', SECRET_FILE, p)],
      ['a directory', (p) => asOstrel('mkdir', p)],
    ];
    // Each file, and the commands that read it. Settings read while the
    // configuration loads stop every command before anything else; the keys
    // stop each command that needs them, on its screen or in its output.
    const LOAD = ['status', 'list-backups', 'restore', 'verify'];
    const files = [
      ['storage.json', LOAD, 'load'],
      ['age_public.key', LOAD, 'load'],
      ['agent_id', LOAD, 'load'],
      ['private.key', ['status', 'list-backups', 'restore', 'verify'], 'screen'],
      ['public.key', ['status', 'list-backups', 'restore', 'verify'], 'screen'],
      ['age.key', ['restore', 'verify'], 'screen'],
      ['completed_backups.json', ['verify --latest'], 'screen'],
      ['manifests/501.json', ['verify'], 'screen'],
    ];
    const log = path.join(DATA, 'agent.log');
    plant(log, 'touch', log);
    // Nothing planted: verify proves 501 (so every failure below is the plant's).
    const sound = await runRoot(['verify', '--latest', '--config', CONFIG]);
    assert.equal(sound.status, 0, sound.out);
    assert.match(sound.out, /backup 501 verified/);

    for (const [name, commands, when] of files) {
      const file = path.join(DATA, name);
      const saved = fs.existsSync(file) ? fs.readFileSync(file) : null;
      for (const [kind, make] of plants) {
        const what = `${kind} at ${name}`;
        asOstrel('rm', '-rf', file);
        make(file);
        for (const command of commands) {
          const shown = new RegExp(`${file.replace(/[.]/g, '\\.')}[\\s\\S]*(${NOT_READ.source})`);
          if (command.startsWith('verify')) {
            const args = command === 'verify' ? ['verify', '501'] : command.split(' ');
            const r = await runRoot([...args, '--config', CONFIG]);
            assert.equal(r.status, 1, `${what}, ${command}:\n${r.out}`);
            assert.match(r.out.replace(/\s+/g, ' '), shown, `${what}, ${command}`);
            assertNoSecret(r.out, `${what}, ${command}`);
          } else if (when === 'load') {
            const r = await runRoot([command, ...(command === 'restore' ? ['501'] : []), '--config', CONFIG]);
            assert.equal(r.status, 1, `${what}, ${command}:\n${r.out}`);
            assert.match(r.out.replace(/\s+/g, ' '), shown, `${what}, ${command}`);
            assertNoSecret(r.out, `${what}, ${command}`);
          } else {
            const args = command === 'restore' ? ['restore', '501', '--target', 'planted'] : [command];
            await screen(args, async (t) => {
              if (command === 'restore' && name === 'age.key') {
                await t.waitFor('Restore now?', { timeoutMs: 20000 });
                t.keys('Enter');
              }
              const text = await t.waitFor(NOT_READ, { timeoutMs: 20000 });
              assert.ok(text.replace(/\s+/g, '').includes(file), `${what}, ${command}:\n${text}`);
              assertNoSecret(text, `${what}, ${command}`);
              t.keys('q');
            });
          }
        }
        asOstrel('rm', '-rf', file);
        if (saved) {
          fs.writeFileSync(file, saved, { mode: 0o600 });
          execFileSync('chown', ['ostrel:ostrel', file]);
        }
      }
    }
    assertNoSecret(fs.readFileSync(log, 'utf8'), 'the log');
    assert.ok(!fs.existsSync(path.join(OUT, 'planted.sql')));
    assert.equal(fs.readFileSync(SECRET_FILE, 'utf8'), `${SECRET}\n`);
  });

test('a restore over a file of ostrel\'s replaces it with root\'s own 0600 file, never writing into it',
  { skip, timeout: 120000 }, async () => {
    const out = path.join(OUT, 'theirs.sql');
    const kept = path.join(OUT, 'kept');
    asOstrel('rm', '-f', out, kept);
    asOstrel('sh', '-c', `umask 022; printf 'ostrel file\\n' > ${out}`);
    asOstrel('ln', out, kept);  // a second name ostrel keeps, to read what root would write into it
    await screen(['restore', '501', '--target', 'theirs'], async (t) => {
      await t.waitFor('WARNING — FILE ALREADY EXISTS', { timeoutMs: 20000 });
      t.keys('Enter');
      await t.waitFor('Type the exact file name to confirm:');
      t.type('theirs.sql');
      t.keys('Enter');
      await t.waitFor('Restore complete', { timeoutMs: 30000 });
      t.keys('Enter');
    });
    assert.deepEqual(fs.readFileSync(out), DUMP);
    const st = fs.statSync(out);
    assert.equal(st.uid, 0);
    assert.equal(st.mode & 0o7777, 0o600);
    assert.equal(st.nlink, 1);
    assert.equal(fs.readFileSync(kept, 'utf8'), 'ostrel file\n');
    assert.deepEqual(fs.readdirSync(OUT).filter((n) => n.startsWith('.')), []);
    asOstrel('rm', '-f', kept);
  });

test('SIGTERM ends root\'s verify and screens while they wait on the dashboard', { skip, timeout: 120000 },
  async () => {
    // verify: the stop reaches the connection, which ends as cancelled, not
    // at its own 10 s limit.
    const seen = hang.connections;
    const child = spawn(h.AGENT_BIN, ['verify', '501', '--config', HANG], { cwd: OUT });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    for (let i = 0; i < 200 && hang.connections === seen; i += 1) await h.sleep(50);
    assert.ok(hang.connections > seen, 'verify never connected');
    child.kill('SIGTERM');
    const { code, signal } = await ended;
    assert.ok(signal === 'SIGTERM' || (code === 1 && /cancel/i.test(out)), `code ${code}, signal ${signal}:\n${out}`);
    assert.doesNotMatch(out, /deadline/i);

    // The status screen ends by the signal and hands the terminal back.
    const { Tmux } = require(path.join(SOURCE_DIR, 'tests/support/tmux.js'));
    const t = new Tmux({ cols: 200, rows: 40 });
    try {
      await t.start([h.AGENT_BIN, 'status', '--config', HANG], { cwd: OUT });
      await t.waitFor('Gathering metrics', { timeoutMs: 20000 });
      const shell = t.format('#{pane_pid}');
      const children = fs.readFileSync(`/proc/${shell}/task/${shell}/children`, 'utf8').trim().split(/\s+/);
      assert.equal(children.length, 1, children.join(' '));
      process.kill(Number(children[0]), 'SIGTERM');
      const { status } = await t.waitExit({ timeoutMs: 20000 });
      assert.equal(status, 128 + 15, t.screen());
      t.restored();
    } finally {
      t.close();
    }
  });
