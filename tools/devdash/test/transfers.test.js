'use strict';
// Challenge endpoint answers, backup upload/download with tokens and URLs,
// injected failures, list_backups, and the command-line start-up.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startDash, agentKeys, RawAgent, socketUrl, upload } = require('../testkit');

const sha = (buf) => `sha256:${crypto.createHash('sha256').update(buf).digest('hex')}`;

async function challenge(info, body, raw = false) {
  const res = await fetch(`${info.api_base_url}/api/v1/agent/challenge`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: raw ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* raw body */ }
  return { status: res.status, json, text, type: res.headers.get('content-type') };
}

async function joinedAgent(d) {
  const a = await RawAgent.connect(socketUrl(d.info, { token: d.token }));
  const j = await a.join('agent:self');
  assert.equal(j[4].status, 'ok');
  return a;
}

test('challenge endpoint answers', async (t) => {
  const d = await startDash();
  t.after(() => d.close());

  let r = await challenge(d.info, { agent_id: 1 });
  assert.deepEqual([r.status, r.json], [403, { error: 'unknown agent' }], 'no agent enrolled yet');
  assert.match(r.type, /^application\/json/);
  r = await challenge(d.info, { agent_id: 0 });
  assert.equal(r.status, 403);

  const keys = agentKeys();
  assert.equal((await d.ctl('POST', '/control/agents', { public_key: keys.publicB64, agent_id: 5 })).json.agent_id, 5);
  r = await challenge(d.info, { agent_id: 5 });
  assert.equal(r.status, 200);
  assert.equal(typeof r.json.challenge, 'string');
  assert.ok(r.json.challenge.length >= 32);
  const r2 = await challenge(d.info, { agent_id: 5 });
  assert.notEqual(r2.json.challenge, r.json.challenge);
  assert.equal((await challenge(d.info, { agent_id: 0 })).status, 200, 'agent 0 once someone is enrolled');

  for (const body of ['not json', '[]', '{"agent_id":"5"}', '{"agent_id":-1}', '{"agent_id":1.5}']) {
    r = await challenge(d.info, body, true);
    assert.deepEqual([r.status, r.json], [400, { error: 'invalid request' }], body);
  }
  const get = await fetch(`${d.info.api_base_url}/api/v1/agent/challenge`);
  assert.equal(get.status, 405);

  // Agent 0 logs in with the challenge signed by an enrolled key.
  const c0 = (await challenge(d.info, { agent_id: 0 })).json.challenge;
  const sig0 = crypto.sign(null, Buffer.from(c0), keys.privateKey).toString('base64');
  const a = await RawAgent.connect(socketUrl(d.info, { agent_id: '0', challenge: c0, signature: sig0 }));
  assert.deepEqual((await a.join('agent:self'))[4], { status: 'ok', response: { heartbeat_interval: 30, agent_id: 5 } });
  await a.close();

  // A challenge issued for another agent number does not log in.
  const c5 = (await challenge(d.info, { agent_id: 5 })).json.challenge;
  const sig5 = crypto.sign(null, Buffer.from(c5), keys.privateKey).toString('base64');
  await assert.rejects(RawAgent.connect(socketUrl(d.info, { agent_id: '6', challenge: c5, signature: sig5 })), (e) => e.status === 403);

  // Injected answers.
  await d.ctl('POST', '/control/config', { challenge: { status: 403, error: 'agent disabled' } });
  r = await challenge(d.info, { agent_id: 5 });
  assert.deepEqual([r.status, r.json], [403, { error: 'agent disabled' }]);
  await d.ctl('POST', '/control/config', { challenge: { status: 502, raw: '<html>bad gateway</html>' } });
  r = await challenge(d.info, { agent_id: 5 });
  assert.deepEqual([r.status, r.text], [502, '<html>bad gateway</html>']);
  await d.ctl('POST', '/control/config', { challenge: null });
  assert.equal((await challenge(d.info, { agent_id: 5 })).status, 200);
});

test('upload with a token, failures injected, download and list', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await joinedAgent(d);
  t.after(() => a.close());

  // The order tells devdash what backup 7 is.
  await d.ctl('POST', '/control/order', {
    event: 'run_backup',
    payload: { backup_id: 7, compression: 'gzip', encryption: true, database_source: { engine: 'postgresql', database_name: 'shop' } },
  });

  await d.ctl('POST', '/control/config', { upload_failures: [500, { status: 503, body: 'busy' }] });
  const body = crypto.randomBytes(300000);
  const attempt = async () => {
    const auth = await a.push('request_upload_token', { backup_id: 7 });
    assert.equal(auth.status, 'ok');
    assert.deepEqual(Object.keys(auth.response), ['upload_token']);
    return upload(d.info, '/api/v1/agent/backups/7/upload', 'POST', body, { Authorization: `Bearer ${auth.response.upload_token}` });
  };
  assert.equal((await attempt()).status, 500);
  assert.deepEqual(await attempt(), { status: 503, text: 'busy' });
  const ok = await attempt();
  assert.equal(ok.status, 200);
  assert.deepEqual(JSON.parse(ok.text), { ok: true, size: body.length, sha256: sha(body) });
  assert.deepEqual(fs.readFileSync(path.join(d.dir, 'data', 'backups', '7.bak')), body);

  const transfers = (await d.ctl('GET', '/control/transfers')).json.transfers;
  assert.deepEqual(transfers.map((x) => [x.status, x.injected, x.auth, x.method]),
    [[500, true, 'token', 'POST'], [503, true, 'token', 'POST'], [200, false, 'token', 'POST']]);
  assert.equal(transfers[2].content_type, 'application/octet-stream');
  assert.equal(transfers[2].content_length, body.length);
  assert.equal(transfers[2].authorization, true);

  // Token checks.
  const auth = (await a.push('request_upload_token', { backup_id: 7 })).response.upload_token;
  const tries = [
    ['/api/v1/agent/backups/7/upload', 'POST', {}, 401],
    ['/api/v1/agent/backups/7/upload', 'POST', { Authorization: 'Bearer nope' }, 401],
    ['/api/v1/agent/backups/8/upload', 'POST', { Authorization: `Bearer ${auth}` }, 403],
    ['/api/v1/agent/backups/7/upload', 'PUT', { Authorization: `Bearer ${auth}` }, 405],
    ['/api/v1/agent/backups/7/download', 'GET', { Authorization: `Bearer ${auth}` }, 401],
  ];
  for (const [p, method, headers, status] of tries) {
    const res = await upload(d.info, p, method, method === 'GET' ? undefined : 'x', headers);
    assert.equal(res.status, status, `${method} ${p}`);
    assert.equal(typeof JSON.parse(res.text).error, 'string');
  }
  assert.deepEqual(fs.readFileSync(path.join(d.dir, 'data', 'backups', '7.bak')), body, 'refused uploads change nothing');

  // The agent reports completion; devdash keeps both views.
  await a.push('backup_completed', { backup_id: 7, size_bytes: body.length, checksum: sha(body) });
  const files = (await d.ctl('GET', '/control/files')).json.files;
  assert.equal(files.length, 1);
  assert.deepEqual(
    { ...files[0], created_at: undefined },
    {
      backup_id: 7, size: body.length, sha256: sha(body), reported_size: body.length, reported_checksum: sha(body),
      created_at: undefined, status: 'success', database: 'shop', engine: 'postgresql', is_folder: false,
      folder_id: 0, folder_name: '', compression: 'gzip', encrypted: true,
    },
  );

  // Download with a token, once.
  await d.ctl('POST', '/control/config', { download_failures: [{ status: 500, body: 'try again' }] });
  const dl = (await a.push('request_download_token', { backup_id: 7 })).response.download_token;
  const get = (tok) => fetch(`${d.info.api_base_url}/api/v1/agent/backups/7/download`, { headers: { Authorization: `Bearer ${tok}` } });
  assert.equal((await get(dl)).status, 500);
  const res = await get(dl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-length'), String(body.length));
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), body);
  assert.equal((await get(dl)).status, 401, 'a token serves one successful transfer');
  assert.deepEqual(await a.push('request_download_token', { backup_id: 99 }), { status: 'error', response: { reason: 'backup not found' } });

  // list_backups, with a second backup put through the control interface.
  const other = Buffer.from('folder archive');
  const put = await d.ctl('PUT', '/control/files/9?is_folder=true&folder_id=4&folder_name=www&compression=zstd&encrypted=false&created_at=2020-01-02T03:04:05Z', other);
  assert.equal(put.status, 200);
  assert.equal(put.json.sha256, sha(other));
  let list = await a.push('list_backups', {});
  assert.equal(list.status, 'ok');
  assert.deepEqual(list.response.backups.map((b) => b.backup_id), [7, 9], 'newest first');
  assert.deepEqual(list.response.backups[1], {
    backup_id: 9, database: '', engine: '', is_folder: true, folder_id: 4, folder_name: 'www', size_bytes: other.length,
    checksum: sha(other), encrypted: false, compression: 'zstd', status: 'success', created_at: '2020-01-02T03:04:05.000Z',
  });
  assert.match(list.response.backups[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  list = await a.push('list_backups', { database: 'shop' });
  assert.deepEqual(list.response.backups.map((b) => b.backup_id), [7]);
  list = await a.push('list_backups', { since_days: 30 });
  assert.deepEqual(list.response.backups.map((b) => b.backup_id), [7]);
  list = await a.push('list_backups', { database: 'none' });
  assert.deepEqual(list.response, { backups: [] });

  const content = await fetch(`${d.info.control_url}/control/files/9/content`);
  assert.deepEqual(Buffer.from(await content.arrayBuffer()), other);
  assert.equal((await d.ctl('DELETE', '/control/files/9')).status, 200);
  assert.deepEqual((await a.push('list_backups', {})).response.backups.map((b) => b.backup_id), [7]);
});

test('URL transfers and the other authorisation shapes', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await joinedAgent(d);
  t.after(() => a.close());
  const body = Buffer.from('age-encrypted bytes');

  await d.ctl('POST', '/control/config', { transfer_mode: 'url' });
  const auth = await a.push('request_upload_token', { backup_id: 3 });
  assert.deepEqual(Object.keys(auth.response), ['upload_url']);
  const url = auth.response.upload_url;
  assert.ok(url.startsWith(`${d.info.api_base_url}/api/v1/agent/transfers/`));
  assert.equal((await upload(d.info, url, 'POST', body)).status, 405, 'URLs take PUT');
  assert.equal((await upload(d.info, url, 'PUT', body)).status, 200);
  assert.equal((await upload(d.info, url, 'PUT', body)).status, 403, 'used up');
  const rec = (await d.ctl('GET', '/control/transfers')).json.transfers.filter((x) => x.status === 200)[0];
  assert.deepEqual([rec.auth, rec.method, rec.authorization, rec.backup_id, rec.sha256], ['url', 'PUT', false, 3, sha(body)]);

  const dl = (await a.push('request_download_token', { backup_id: 3 })).response.download_url;
  const res = await fetch(dl);
  assert.equal(res.status, 200);
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), body);

  await d.ctl('POST', '/control/config', { transfer_mode: 'both' });
  assert.deepEqual(Object.keys((await a.push('request_upload_token', { backup_id: 3 })).response).sort(), ['upload_token', 'upload_url']);
  await d.ctl('POST', '/control/config', { transfer_mode: 'empty_url' });
  const e = (await a.push('request_upload_token', { backup_id: 3 })).response;
  assert.equal(e.upload_url, '');
  assert.equal(typeof e.upload_token, 'string');
  await d.ctl('POST', '/control/config', { transfer_mode: 'none', upload_success_status: 201 });
  assert.deepEqual(await a.push('request_upload_token', { backup_id: 3 }), { status: 'ok', response: {} });
  assert.deepEqual(await a.push('request_upload_token', {}), { status: 'error', response: { reason: 'invalid backup_id' } });
  assert.equal((await upload(d.info, '/api/v1/agent/backups/3/upload', 'POST', body, { Authorization: `Bearer ${e.upload_token}` })).status, 201);
});

test('an interrupted upload leaves nothing behind', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await joinedAgent(d);
  t.after(() => a.close());
  const token = (await a.push('request_upload_token', { backup_id: 11 })).response.upload_token;
  await new Promise((resolve) => {
    const req = http.request(`${d.info.api_base_url}/api/v1/agent/backups/11/upload`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/octet-stream', 'Content-Length': 1000000 },
    });
    req.on('error', resolve);
    req.write(Buffer.alloc(1000));
    setTimeout(() => { req.destroy(); }, 100);
    req.on('close', resolve);
  });
  const dir = path.join(d.dir, 'data', 'backups');
  for (let i = 0; i < 50 && fs.readdirSync(dir).length > 0; i++) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.deepEqual((await d.ctl('GET', '/control/files')).json.files, []);
});

test('command line: start-up line, private files, restart keeps the key', async (t) => {
  const fsp = fs.promises;
  const dir = await fsp.mkdtemp(path.join(require('node:os').tmpdir(), 'devdash-cli-'));
  t.after(() => fsp.rm(dir, { recursive: true, force: true }));
  const run = () => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'devdash.js'), '--port', '0', '--data', path.join(dir, 'd'), '--print-port', '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      if (out.includes('\n')) resolve({ child, info: JSON.parse(out.split('\n')[0]) });
    });
    child.on('exit', (code) => reject(new Error(`devdash exited with ${code}`)));
  });
  const stop = (child) => new Promise((resolve) => { child.removeAllListeners('exit'); child.on('exit', resolve); child.kill('SIGTERM'); });

  const first = await run();
  const { info } = first;
  assert.ok(info.port > 0 && info.control_port > 0 && info.port !== info.control_port);
  assert.equal(info.api_base_url, `http://127.0.0.1:${info.port}`);
  assert.equal(Buffer.from(info.public_key, 'base64').length, 32);
  const token = fs.readFileSync(info.bootstrap_token_file, 'utf8').trim();
  assert.ok(token.length >= 32);
  for (const f of ['dashboard_ed25519.pem', 'state.json', 'bootstrap_token']) {
    assert.equal(fs.statSync(path.join(dir, 'd', f)).mode & 0o777, 0o600, f);
  }
  assert.equal(fs.statSync(path.join(dir, 'd')).mode & 0o777, 0o700);
  const keys = agentKeys();
  const a = await RawAgent.connect(socketUrl(info, { token }));
  await a.join();
  assert.equal((await a.push('enroll', { public_key: keys.publicB64 })).status, 'ok');
  await a.close();
  assert.equal(await stop(first.child), 0);

  const second = await run();
  t.after(() => stop(second.child));
  assert.equal(second.info.public_key, info.public_key, 'the key is kept');
  const c = await (await fetch(`${second.info.api_base_url}/api/v1/agent/challenge`, { method: 'POST', body: '{"agent_id":1}' })).json();
  const signature = crypto.sign(null, Buffer.from(c.challenge), keys.privateKey).toString('base64');
  const b = await RawAgent.connect(socketUrl(second.info, { agent_id: '1', challenge: c.challenge, signature }));
  assert.equal((await b.join('agent:1'))[4].status, 'ok', 'enrolled agents survive a restart');
  await b.close();
});
