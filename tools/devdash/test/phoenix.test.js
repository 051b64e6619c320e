'use strict';
// The official Phoenix JavaScript client against devdash: proves the socket
// speaks real Phoenix channels v2 (join, push and reply, server pushes,
// heartbeats, leave, server-side channel errors) and checks both logins.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const { Socket } = require('phoenix');
const { signedMessage } = require('../lib/canonical');
const { startDash, agentKeys, RawAgent, socketUrl } = require('../testkit');

function phoenixSocket(info, params, extra = {}) {
  const endpoint = `${info.api_base_url.replace(/^http/, 'ws')}/api/v1/agent/socket`;
  const socket = new Socket(endpoint, {
    transport: WebSocket,
    params,
    reconnectAfterMs: () => 60000,
    rejoinAfterMs: () => 50,
    ...extra,
  });
  socket.connect();
  return socket;
}

// Resolves with [status, response] of a Phoenix push.
function outcome(push) {
  return new Promise((resolve) => {
    push.receive('ok', (r) => resolve(['ok', r]))
      .receive('error', (r) => resolve(['error', r]))
      .receive('timeout', () => resolve(['timeout', null]));
  });
}

function joined(channel) {
  return outcome(channel.join());
}

async function waitEvent(d, event, since = 0, count = 1) {
  const r = await d.ctl('GET', `/control/events/wait?event=${event}&since=${since}&count=${count}&timeout_ms=5000`);
  assert.equal(r.status, 200, `waiting for ${event}: ${r.text}`);
  return r.json.events;
}

function dashboardKey(info) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(info.public_key, 'base64').toString('base64url') },
    format: 'jwk',
  });
}

test('official client: join, enroll, replies and a signed order', async (t) => {
  const d = await startDash();
  const keys = agentKeys();
  let opens = 0;
  const socket = phoenixSocket(d.info, { token: d.token, installation_id: 'inst-1' }, { heartbeatIntervalMs: 100 });
  socket.onOpen(() => { opens++; });
  t.after(async () => { socket.disconnect(); await d.close(); });

  const channel = socket.channel('agent:self');
  const [status, resp] = await joined(channel);
  assert.equal(status, 'ok');
  assert.deepEqual(resp, { heartbeat_interval: 30, agent_id: 1 });

  const [es, enrolled] = await outcome(channel.push('enroll', {
    public_key: keys.publicB64, comm_public_key: 'age1example', installation_id: 'inst-1',
  }));
  assert.equal(es, 'ok');
  assert.equal(enrolled.server_public_key, d.info.public_key);
  const agents = (await d.ctl('GET', '/control/agents')).json.agents;
  assert.equal(agents.length, 1);
  assert.equal(agents[0].public_key, keys.publicB64);
  assert.equal(agents[0].comm_public_key, 'age1example');

  const [bad, badResp] = await outcome(channel.push('enroll', { public_key: 'AAAA' }));
  assert.deepEqual([bad, badResp], ['error', { reason: 'invalid public_key' }]);

  // Reply behaviours: refusal, silence, delay.
  let r = await d.ctl('POST', '/control/config', {
    replies: { refused_event: { status: 'error', response: { reason: 'nope' } }, slow_event: { delay_ms: 400, response: { late: true } } },
  });
  assert.equal(r.status, 200);
  assert.deepEqual(await outcome(channel.push('refused_event', {})), ['error', { reason: 'nope' }]);
  assert.deepEqual(await outcome(channel.push('slow_event', {}, 150)), ['timeout', null]);
  assert.deepEqual(await outcome(channel.push('slow_event', {}, 3000)), ['ok', { late: true }]);
  r = await d.ctl('POST', '/control/replies/once', { event: 'backup_completed', status: 'none' });
  assert.equal(r.status, 200);
  assert.deepEqual(await outcome(channel.push('backup_completed', { backup_id: 3 }, 300)), ['timeout', null]);
  assert.deepEqual(await outcome(channel.push('backup_completed', { backup_id: 3 })), ['ok', {}], 'one-shot reply used up');
  assert.deepEqual(await outcome(channel.push('anything_else', { x: 1 })), ['ok', {}]);

  // A signed order arrives as a server push on the channel.
  const got = new Promise((resolve) => channel.on('run_backup', resolve));
  const payload = { backup_id: 42, folder_source: { path: '/srv/www' }, note: 'a<b' };
  r = await d.ctl('POST', '/control/order', { event: 'run_backup', payload });
  assert.equal(r.status, 200, r.text);
  const env = await got;
  assert.deepEqual(env, r.json.envelope);
  assert.deepEqual(env.payload, payload);
  const msg = signedMessage('run_backup', env.command_id, env.timestamp, env.nonce, env.payload);
  assert.ok(crypto.verify(null, msg, dashboardKey(d.info), Buffer.from(env.signature, 'base64')));

  // Everything pushed was recorded, heartbeats included, and the client's
  // heartbeat replies kept the one connection alive.
  const enrolls = (await d.ctl('GET', '/control/events?event=enroll')).json.events;
  assert.equal(enrolls.length, 2);
  assert.equal(enrolls[0].topic, 'agent:self');
  assert.equal(enrolls[0].agent_id, 1);
  assert.equal(enrolls[0].payload.installation_id, 'inst-1');
  await waitEvent(d, 'heartbeat', 0, 3);
  assert.equal(opens, 1);
  assert.ok(socket.isConnected());
  const info = (await d.ctl('GET', '/control/info')).json;
  assert.deepEqual(info.connections[0].query_keys.sort(), ['installation_id', 'token', 'vsn']);
  assert.equal(info.connections[0].login, 'token');
});

test('signed challenge login, refused second connection, neutralised token', async (t) => {
  const d = await startDash();
  const sockets = [];
  t.after(async () => { sockets.forEach((s) => s.disconnect()); await d.close(); });
  const keys = agentKeys();

  const first = phoenixSocket(d.info, { token: d.token });
  sockets.push(first);
  const ch = first.channel('agent:self');
  assert.equal((await joined(ch))[0], 'ok');
  assert.equal((await outcome(ch.push('enroll', { public_key: keys.publicB64 })))[0], 'ok');
  first.disconnect();
  await new Promise((res) => setTimeout(res, 100));

  // The bootstrap token no longer logs in.
  await assert.rejects(RawAgent.connect(socketUrl(d.info, { token: d.token })), (e) => e.status === 403);

  const challengeParams = async () => {
    const res = await fetch(`${d.info.api_base_url}/api/v1/agent/challenge`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ agent_id: 1 }),
    });
    assert.equal(res.status, 200);
    const { challenge } = await res.json();
    const signature = crypto.sign(null, Buffer.from(challenge, 'utf8'), keys.privateKey).toString('base64');
    return { agent_id: '1', challenge, signature };
  };

  const p1 = await challengeParams();
  const second = phoenixSocket(d.info, p1);
  sockets.push(second);
  const ch2 = second.channel('agent:1');
  assert.deepEqual(await joined(ch2), ['ok', { heartbeat_interval: 30, agent_id: 1 }]);

  // A used challenge does not log in again.
  await assert.rejects(RawAgent.connect(socketUrl(d.info, p1)), (e) => e.status === 403 && typeof JSON.parse(e.body).error === 'string');

  // Another socket for the same agent is refused the channel.
  const third = phoenixSocket(d.info, await challengeParams());
  sockets.push(third);
  const ch3 = third.channel('agent:self');
  assert.deepEqual(await joined(ch3), ['error', { reason: 'agent_already_connected' }]);
  third.disconnect();

  // A signature by another key is refused before the upgrade.
  const wrong = await challengeParams();
  wrong.signature = crypto.sign(null, Buffer.from(wrong.challenge), agentKeys().privateKey).toString('base64');
  await assert.rejects(RawAgent.connect(socketUrl(d.info, wrong)), (e) => e.status === 403);
});

test('channel lifecycle on the wire: heartbeats, leave, server-side errors, bad frames', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await RawAgent.connect(socketUrl(d.info, { token: d.token }));

  const hb = a.nextRef();
  a.send(['', hb, 'phoenix', 'heartbeat', null]);
  assert.deepEqual(await a.waitFor((f) => f[1] === hb), [null, hb, 'phoenix', 'phx_reply', { status: 'ok', response: {} }]);

  // Events on a topic that is not joined get phx_close, as Phoenix sends it.
  a.send(['', a.nextRef(), 'agent:self', 'databases', { databases: [] }]);
  assert.deepEqual(await a.waitFor((f) => f[1] === '' || f[3] === 'phx_close'), ['', '', 'agent:self', 'phx_close', {}]);

  assert.deepEqual((await a.join('agent:2'))[4], { status: 'error', response: { reason: 'unauthorized' } });
  assert.deepEqual((await a.join('room:lobby'))[4], { status: 'error', response: { reason: 'unmatched topic' } });

  await d.ctl('POST', '/control/config', { heartbeat_interval: 0.5, join_agent_id: null });
  const j = await a.join('agent:self');
  assert.deepEqual(j, [a.joinRef, a.joinRef, 'agent:self', 'phx_reply', { status: 'ok', response: { heartbeat_interval: 0.5 } }]);

  // Server push carries the channel's join_ref and a null ref.
  await d.ctl('POST', '/control/order', { event: 'scan_databases', payload: {} });
  const order = await a.waitFor((f) => f[3] === 'scan_databases');
  assert.equal(order[0], a.joinRef);
  assert.equal(order[1], null);
  // A replay reuses the nonce of the order before, under a new signature.
  await d.ctl('POST', '/control/order', { event: 'validate_folder', payload: { path: '/x' }, options: { replay: true } });
  const replayed = await a.waitFor((f) => f[3] === 'validate_folder');
  assert.equal(replayed[4].nonce, order[4].nonce);
  assert.notEqual(replayed[4].signature, order[4].signature);

  // The dashboard crashes the channel; the agent's rejoin is answered.
  await d.ctl('POST', '/control/push', { event: 'phx_error' });
  assert.deepEqual(await a.waitFor((f) => f[3] === 'phx_error'), [a.joinRef, a.joinRef, 'agent:self', 'phx_error', {}]);
  const oldRef = a.joinRef;
  assert.equal((await a.join('agent:self'))[4].status, 'ok');
  assert.notEqual(a.joinRef, oldRef);

  // Leave: ok reply, then phx_close with the join ref.
  const leaveRef = a.nextRef();
  a.send([a.joinRef, leaveRef, 'agent:self', 'phx_leave', null]);
  assert.deepEqual(await a.waitFor((f) => f[1] === leaveRef), [a.joinRef, leaveRef, 'agent:self', 'phx_reply', { status: 'ok', response: {} }]);
  assert.ok(await a.waitFor((f) => f[3] === 'phx_close' && f[0] === a.joinRef));
  assert.equal((await d.ctl('POST', '/control/order', { event: 'scan_databases', payload: {} })).status, 409);

  // No heartbeat replies when told so.
  await d.ctl('POST', '/control/config', { reply_heartbeats: false });
  const hb2 = a.nextRef();
  a.send(['', hb2, 'phoenix', 'heartbeat', null]);
  await assert.rejects(a.waitFor((f) => f[1] === hb2, 300));

  // A frame that is not a five-element array closes the socket.
  a.send('["only","four","elements","x"]');
  assert.equal(await a.closed, 1003);
  const bad = await d.ctl('GET', '/control/events?event=invalid_frame');
  assert.equal(bad.json.events.length, 1);
});

test('idle sockets are closed and socket logins are checked', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  await d.ctl('POST', '/control/config', { idle_timeout_ms: 200 });
  const a = await RawAgent.connect(socketUrl(d.info, { token: d.token }));
  assert.equal(await a.closed, 1000);

  const refused = async (params, status) => {
    await assert.rejects(RawAgent.connect(socketUrl(d.info, params)), (e) => e.status === status);
  };
  await refused({ token: 'not-a-token' }, 403);
  await refused({}, 403);
  await refused({ agent_id: '1', challenge: 'never-issued', signature: 'AAAA' }, 403);
  await refused({ token: d.token, vsn: '1.0.0' }, 400);
});

test('socket opening and closing are recorded with the close code', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const a = await RawAgent.connect(socketUrl(d.info, { token: d.token, installation_id: 'i-9' }));
  const opened = await waitEvent(d, 'socket_opened');
  assert.deepEqual(opened[0].payload, { login: 'token', query_keys: ['vsn', 'token', 'installation_id'], installation_id: 'i-9' });
  a.ws.close(1000);
  const closed = await waitEvent(d, 'socket_closed');
  assert.equal(closed[0].payload.code, 1000);
  const b = await RawAgent.connect(socketUrl(d.info, { token: d.token }));
  b.ws.terminate();
  const both = await waitEvent(d, 'socket_closed', 0, 2);
  assert.equal(both[1].payload.code, 1006);
});

test('identity rotation: only a nonce signed by the new key replaces the login key', async (t) => {
  const d = await startDash();
  const sockets = [];
  t.after(async () => { sockets.forEach((s) => s.disconnect()); await d.close(); });
  const keys = agentKeys();
  const next = agentKeys();
  const first = phoenixSocket(d.info, { token: d.token });
  sockets.push(first);
  const ch = first.channel('agent:self');
  assert.equal((await joined(ch))[0], 'ok');
  assert.equal((await outcome(ch.push('enroll', { public_key: keys.publicB64 })))[0], 'ok');

  const sign = (key, text) => crypto.sign(null, Buffer.from(text, 'utf8'), key).toString('base64');
  // Signed by the old key: refused, the old key stays.
  assert.deepEqual(await outcome(ch.push('identity_rotated', { public_key: next.publicB64, nonce: 'n1', signature: sign(keys.privateKey, 'n1') })),
    ['error', { reason: 'invalid identity rotation' }]);
  assert.equal((await d.ctl('GET', '/control/agents')).json.agents[0].public_key, keys.publicB64);
  assert.deepEqual(await outcome(ch.push('identity_rotated', { public_key: next.publicB64, nonce: 'n2', signature: sign(next.privateKey, 'n2') })),
    ['ok', {}]);
  assert.equal((await d.ctl('GET', '/control/agents')).json.agents[0].public_key, next.publicB64);
  first.disconnect();
  await new Promise((res) => setTimeout(res, 100));

  const login = async (key) => {
    const res = await fetch(`${d.info.api_base_url}/api/v1/agent/challenge`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ agent_id: 1 }),
    });
    const { challenge } = await res.json();
    return socketUrl(d.info, { agent_id: '1', challenge, signature: sign(key, challenge) });
  };
  await assert.rejects(RawAgent.connect(await login(keys.privateKey)), (e) => e.status === 403);
  const agent = await RawAgent.connect(await login(next.privateKey));
  agent.ws.close();
});
