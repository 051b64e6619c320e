'use strict';
// Canonical JSON against expectations written by hand from the rules, the
// byte-exact reader, and the signed order envelope.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { canonical, signedMessage, readJsonBytes } = require('../lib/canonical');
const { startDash } = require('../testkit');

// [name, JSON text of the value, expected canonical text]
const CASES = [
  ['empty object', '{}', '{}'],
  ['empty array', '[]', '[]'],
  ['null', 'null', 'null'],
  ['booleans', '[true,false]', '[true,false]'],
  ['exponent', '1e3', '1000'],
  ['negative half truncates to zero', '-0.5', '0'],
  ['negative zero', '-0.0', '0'],
  ['fraction dropped', '[2.7,-2.7,0.999]', '[2,-2,0]'],
  ['example from the rules', '{"b":[1,2.7],"a":true}', '{"a":true,"b":[1,2]}'],
  ['sorted at every level', '{"z":{"y":1,"x":{"b":0,"a":0}},"a":[{"d":1,"c":2}]}', '{"a":[{"c":2,"d":1}],"z":{"x":{"a":0,"b":0},"y":1}}'],
  ['white space removed', ' { "a" : [ 1 , 2 ] } ', '{"a":[1,2]}'],
  ['upper case sorts before lower case, prefix first', '{"b":1,"aa":2,"a":3,"B":4}', '{"B":4,"a":3,"aa":2,"b":1}'],
  // U+FFFF is EF BF BF, U+1F600 is F0 9F 98 80: byte order puts U+FFFF first
  // although its UTF-16 form sorts after the surrogate pair.
  ['keys in UTF-8 byte order', '{"\\ud83d\\ude00":2,"\\uffff":1}', '{"\uffff":1,"\u{1F600}":2}'],
  ['html characters escaped', '"x<y>z&w"', '"x\\u003cy\\u003ez\\u0026w"'],
  ['line and paragraph separators escaped', '"a\u2028b\u2029c"', '"a\\u2028b\\u2029c"'],
  ['short escapes', '"\\b\\t\\n\\f\\r"', '"\\b\\t\\n\\f\\r"'],
  ['other control bytes in lower-case hex', '"\\u0000\\u0001\\u000b\\u001f"', '"\\u0000\\u0001\\u000b\\u001f"'],
  ['quote and backslash', '"say \\"hi\\" \\\\ back"', '"say \\"hi\\" \\\\ back"'],
  ['slash and DEL as they are', '"a\\/b\\u007f"', '"a/b\u007f"'],
  ['non-ASCII as UTF-8', '"é€\\ud83d\\ude00"', '"é€\u{1F600}"'],
  ['replacement character itself is not escaped', '"\\ufffd"', '"\ufffd"'],
  ['lone surrogate escape reads as U+FFFD', '"a\\ud800b"', '"a\ufffdb"'],
  ['escaped key', '{"<k>":"&"}', '{"\\u003ck\\u003e":"\\u0026"}'],
  ['integer above 2^53 keeps the double value', '9007199254740993', '9007199254740992'],
  ['large integer without exponent', '[1e18,-1e18,123456789012.9]', '[1000000000000000000,-1000000000000000000,123456789012]'],
  ['lowest signed 64-bit value', '-9223372036854775808', '-9223372036854775808'],
  ['largest double below 2^63', '9223372036854774784', '9223372036854774784'],
  ['nested empties', '{"a":{},"b":[],"c":[{}],"d":null}', '{"a":{},"b":[],"c":[{}],"d":null}'],
];

test('canonical form of tricky values', async (t) => {
  for (const [name, json, expected] of CASES) {
    await t.test(name, () => {
      // Both readers must agree: JSON.parse (what the control API and the
      // order sender use) and the byte-exact reader.
      assert.equal(canonical(JSON.parse(json)).toString('utf8'), expected);
      assert.equal(canonical(readJsonBytes(Buffer.from(json, 'utf8'))).toString('utf8'), expected);
    });
  }
});

test('invalid UTF-8 bytes become one escape each', async (t) => {
  const q = (hex) => Buffer.concat([Buffer.from('"'), Buffer.from(hex.replace(/ /g, ''), 'hex'), Buffer.from('"')]);
  const cases = [
    ['stray byte', q('61 ff 62'), '"a\\ufffdb"'],
    ['truncated sequence then ASCII', q('e2 82 41'), '"\\ufffd\\ufffdA"'],
    ['overlong NUL', q('c0 80'), '"\\ufffd\\ufffd"'],
    ['encoded surrogate', q('ed a0 80'), '"\\ufffd\\ufffd\\ufffd"'],
    ['above U+10FFFF', q('f4 90 80 80'), '"\\ufffd\\ufffd\\ufffd\\ufffd"'],
    ['truncated at the end', q('f0 9f 98'), '"\\ufffd\\ufffd\\ufffd"'],
    ['valid four-byte sequence kept', q('f0 9f 98 80 ff'), '"\u{1F600}\\ufffd"'],
    ['lone continuation byte', q('80'), '"\\ufffd"'],
    ['valid U+2028 still escaped next to bad byte', q('e2 80 a8 e2 80'), '"\\u2028\\ufffd\\ufffd"'],
  ];
  for (const [name, bytes, expected] of cases) {
    await t.test(name, () => {
      assert.equal(canonical(readJsonBytes(bytes)).toString('utf8'), expected);
    });
  }
  await t.test('invalid bytes in a key', () => {
    const doc = Buffer.concat([Buffer.from('{"b":1,"'), Buffer.from([0xff]), Buffer.from('":2}')]);
    assert.equal(canonical(readJsonBytes(doc)).toString('utf8'), '{"b":1,"\\ufffd":2}');
  });
  await t.test('lone surrogate in a JS string is U+FFFD', () => {
    assert.equal(canonical('x\ud800').toString('utf8'), '"x\ufffd"');
  });
});

test('numbers without a canonical form are refused', () => {
  for (const v of [2 ** 63, -(2 ** 63) * 2, 1e19, Infinity, NaN]) {
    assert.throws(() => canonical(v), RangeError, String(v));
  }
  assert.throws(() => canonical(JSON.parse('9223372036854775807')), RangeError);
});

test('byte-exact reader rejects malformed JSON', () => {
  for (const bad of ['{', '[1,]', '"abc', '{"a" 1}', 'tru', '01', '1 2', '"\u0001"', '"\\x"']) {
    assert.throws(() => readJsonBytes(Buffer.from(bad)), SyntaxError, bad);
  }
  // Duplicate keys: the last one wins, as JSON.parse does.
  assert.equal(canonical(readJsonBytes(Buffer.from('{"a":1,"a":2}'))).toString(), '{"a":2}');
});

test('signed message has five lines and no trailing line feed', () => {
  const msg = signedMessage('run_backup', 'cmd-1', 1700000000.9, 'n1', { b: 1, a: 'x<' });
  assert.equal(msg.toString('utf8'), 'run_backup\ncmd-1\n1700000000\nn1\n{"a":"x\\u003c","b":1}');
  assert.equal(signedMessage('e', 'c', '17', 'n', undefined).toString(), 'e\nc\n0\nn\nnull');
  assert.equal(signedMessage('e', 'c', -1.5, 'n', []).toString(), 'e\nc\n-1\nn\n[]');
});

test('signed orders verify only as sent', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const pub = crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(d.info.public_key, 'base64').toString('base64url') },
    format: 'jwk',
  });
  const payload = { backup_id: 7, database_source: { engine: 'postgresql', database_name: 'shop' }, ratio: 2.7 };
  const verifyAs = (event, env) => {
    const ts = typeof env.timestamp === 'number' ? env.timestamp : 0;
    const msg = signedMessage(event, env.command_id, ts, env.nonce, env.payload === undefined ? null : env.payload);
    return crypto.verify(null, msg, pub, Buffer.from(env.signature, 'base64'));
  };
  const sign = async (options) => {
    const r = await d.ctl('POST', '/control/sign', { event: 'run_backup', payload, options });
    assert.equal(r.status, 200, r.text);
    return r.json;
  };

  const good = await sign({});
  const env = good.envelope;
  assert.deepEqual(Object.keys(env).sort(), ['command_id', 'nonce', 'payload', 'signature', 'timestamp']);
  assert.ok(Math.abs(env.timestamp - Date.now() / 1000) < 5, 'fresh timestamp');
  assert.equal(Buffer.from(env.signature, 'base64').length, 64);
  assert.ok(verifyAs('run_backup', env));
  assert.equal(good.message, `run_backup\n${env.command_id}\n${env.timestamp}\n${env.nonce}\n` +
    '{"backup_id":7,"database_source":{"database_name":"shop","engine":"postgresql"},"ratio":2}');
  assert.ok(!verifyAs('restore_backup', env), 'the event name is signed');

  const other = await sign({});
  assert.notEqual(other.envelope.nonce, env.nonce, 'random nonces');
  assert.notEqual(other.envelope.command_id, env.command_id);

  assert.ok(!verifyAs('run_backup', (await sign({ bad_signature: true })).envelope));

  const swapped = (await sign({ sign_event: 'run_backup' }));
  assert.ok(verifyAs('run_backup', swapped.envelope));

  const stale = (await sign({ timestamp_offset: -61 })).envelope;
  assert.ok(Math.abs(stale.timestamp - (Date.now() / 1000 - 61)) < 5);
  assert.ok(verifyAs('run_backup', stale), 'stale orders are still validly signed');

  const textTs = (await sign({ timestamp: '1700000000' })).envelope;
  assert.equal(textTs.timestamp, '1700000000');
  assert.ok(verifyAs('run_backup', textTs), 'a non-numeric timestamp is signed as 0');

  const noPayload = (await sign({ omit_payload: true })).envelope;
  assert.ok(!('payload' in noPayload));
  assert.ok(verifyAs('run_backup', noPayload), 'a missing payload is signed as null');

  const fixed = (await sign({ command_id: 'c-1', nonce: 'n-1', timestamp: 1700000000.75 })).envelope;
  assert.equal(fixed.command_id, 'c-1');
  assert.equal(fixed.nonce, 'n-1');
  assert.ok(verifyAs('run_backup', fixed));

  const out = await d.ctl('POST', '/control/sign', { event: 'run_backup', payload: { n: 1e19 } });
  assert.equal(out.status, 400, 'numbers outside the signed 64-bit range are not signed');
});

test('control canonical endpoint answers byte-exact', async (t) => {
  const d = await startDash();
  t.after(() => d.close());
  const body = Buffer.concat([Buffer.from('{"z":"<","a":"'), Buffer.from([0xc3]), Buffer.from('"}')]);
  const r = await d.ctl('POST', '/control/canonical', body);
  assert.equal(r.status, 200);
  assert.equal(r.json.canonical, '{"a":"\\ufffd","z":"\\u003c"}');
  assert.equal(Buffer.from(r.json.canonical_base64, 'base64').toString('utf8'), r.json.canonical);
  assert.equal((await d.ctl('POST', '/control/canonical', '{"a":')).status, 400);
  assert.equal((await d.ctl('POST', '/control/canonical', '[1e300]')).status, 400);
});
