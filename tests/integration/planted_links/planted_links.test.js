'use strict';
// Root's commands on a host where the service user "ostrel" has planted
// links, pipes and directories where root logs, downloads and restores: the
// data directory's log file, its temporary directory, a restore's output.
// Runs under tests/support/throwaway_root.sh (the real useradd, /etc and
// /var as throwaway overlays); the screens run in tmux against the
// development dashboard and a signature-checking S3 server. Every attempt
// must fail with a clear error or write only where it should, and every
// link's target must stay as it was.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');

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
const PRELOAD = '/etc/ld.so.preload';
const LINK_REFUSED = /passes\s+through\s+a\s+symbolic\s+link\s+that\s+another\s+user\s+could\s+have\s+placed/;
const NOT_REGULAR = /is\s+not\s+a\s+regular\s+file/;
const BUCKET = {
  bucket: 'ostrel-links', region: 'eu-west-3', access_key_id: 'AKIDOSTRELLINKS', secret_access_key: 'links-secret/+key',
};
const DUMP = Buffer.from(Array.from({ length: 300 }, (_, i) => `INSERT INTO items VALUES (${i});\n`).join(''));

let root; let dash; let stopBucket;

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
  aws('s3', 'cp', '--only-show-errors', file,
    `s3://${BUCKET.bucket}/agent_${agentId}/db_shop/postgresql/zstd/encrypted/${day}/501.bak`);
});

after(async () => {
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
