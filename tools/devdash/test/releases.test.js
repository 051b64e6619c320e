'use strict';
// Executables published for the agent's self-update: served as published,
// 404 when absent, and the injected redirect and cut-short answers.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const { startDash } = require('../testkit');

// A GET that reports what arrived even when the connection is cut.
function rawGet(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      let size = 0;
      res.on('data', (c) => { size += c.length; });
      const done = (complete) => resolve({ status: res.statusCode, headers: res.headers, size, complete });
      res.on('end', () => done(true));
      res.on('aborted', () => done(false));
      res.on('error', () => done(false));
    });
    req.on('error', () => {});
  });
}

test('releases are published, served, redirected, cut short and removed', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const body = crypto.randomBytes(200000);
  const url = (name) => `${d.info.api_base_url}/releases/${name}`;

  let r = await d.ctl('PUT', '/control/releases/agent-2.0', body);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {
    name: 'agent-2.0', size: body.length, sha256: crypto.createHash('sha256').update(body).digest('hex'),
    redirect: null, truncate_at: null,
  });
  const got = await fetch(url('agent-2.0'));
  assert.equal(got.status, 200);
  assert.equal(got.headers.get('content-length'), String(body.length));
  assert.ok(Buffer.from(await got.arrayBuffer()).equals(body));

  assert.equal((await fetch(url('missing'))).status, 404);
  assert.equal((await d.ctl('PUT', '/control/releases/.hidden', 'x')).status, 400);
  assert.equal((await fetch(url('agent-2.0'), { method: 'POST', body: 'x' })).status, 405);

  r = await d.ctl('PUT', '/control/releases/moved?redirect=/releases/agent-2.0', '');
  assert.equal(r.status, 200);
  const moved = await fetch(url('moved'), { redirect: 'manual' });
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.get('location'), '/releases/agent-2.0');

  r = await d.ctl('PUT', '/control/releases/short?truncate_at=1000', body);
  assert.equal(r.json.truncate_at, 1000);
  const cut = await rawGet(url('short'));
  assert.equal(cut.status, 200);
  assert.equal(cut.headers['content-length'], String(body.length), 'the whole length is announced');
  assert.equal(cut.complete, false);
  assert.equal(cut.size, 1000);

  assert.deepEqual((await d.ctl('GET', '/control/releases')).json.releases.map((x) => x.name), ['agent-2.0', 'moved', 'short']);
  assert.equal((await d.ctl('DELETE', '/control/releases/agent-2.0')).status, 200);
  assert.equal((await fetch(url('agent-2.0'))).status, 404);
});
