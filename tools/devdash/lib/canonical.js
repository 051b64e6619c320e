'use strict';
// Canonical JSON and the signed order message.
//
// The canonical text is defined on decoded JSON values as the agent sees them:
// every number is a double and is written as its integer part, strings are
// byte strings that may hold invalid UTF-8. Here a string is either a JS
// string or a Buffer of raw bytes (what readJsonBytes yields for text that is
// not valid UTF-8); an object is a plain object or a Map whose keys are JS
// strings or Buffers. The output is a Buffer, because a byte of invalid input
// is part of what is being defined.

const INT64_MIN = -(2 ** 63);
const INT64_LIMIT = 2 ** 63; // exclusive

const SHORT_ESCAPES = new Map([
  [0x22, '\\"'], [0x5c, '\\\\'], [0x08, '\\b'], [0x09, '\\t'],
  [0x0a, '\\n'], [0x0c, '\\f'], [0x0d, '\\r'],
  [0x3c, '\\u003c'], [0x3e, '\\u003e'], [0x26, '\\u0026'],
]);

// Length of the well-formed UTF-8 sequence starting at buf[i], or 0 when the
// byte there does not start one (overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are all ill-formed).
function utf8SequenceLength(buf, i) {
  const b0 = buf[i];
  if (b0 < 0x80) return 1;
  const cont = (k, lo = 0x80, hi = 0xbf) => i + k < buf.length && buf[i + k] >= lo && buf[i + k] <= hi;
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 === 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xe1 && b0 <= 0xec) || b0 === 0xee || b0 === 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b0 === 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b0 === 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xf1 && b0 <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 === 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// UTF-8 bytes of a JS string; a lone surrogate becomes U+FFFD, which is what
// a JSON reader makes of the "\udXXX" escape JSON.stringify writes for it.
function stringBytes(s) {
  return Buffer.from(s.toWellFormed ? s.toWellFormed() : s, 'utf8');
}

function quoteBytes(raw) {
  const bytes = Buffer.isBuffer(raw) ? raw : stringBytes(raw);
  const parts = [Buffer.from('"')];
  let runStart = 0;
  const flush = (end) => { if (end > runStart) parts.push(bytes.subarray(runStart, end)); };
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    let escape = null;
    let width = 1;
    if (SHORT_ESCAPES.has(b)) {
      escape = SHORT_ESCAPES.get(b);
    } else if (b < 0x20) {
      escape = '\\u00' + b.toString(16).padStart(2, '0');
    } else if (b >= 0x80) {
      width = utf8SequenceLength(bytes, i);
      if (width === 0) {
        escape = '\\ufffd';
        width = 1;
      } else if (width === 3 && b === 0xe2 && bytes[i + 1] === 0x80 && (bytes[i + 2] === 0xa8 || bytes[i + 2] === 0xa9)) {
        escape = bytes[i + 2] === 0xa8 ? '\\u2028' : '\\u2029';
      }
    }
    if (escape !== null) {
      flush(i);
      parts.push(Buffer.from(escape, 'latin1'));
      runStart = i + width;
    }
    i += width;
  }
  flush(bytes.length);
  parts.push(Buffer.from('"'));
  return Buffer.concat(parts);
}

function canonicalNumber(n) {
  if (!Number.isFinite(n)) throw new RangeError(`number ${n} has no canonical form`);
  const t = Math.trunc(n);
  if (t < INT64_MIN || t >= INT64_LIMIT) {
    throw new RangeError(`number ${n} is outside the signed 64-bit range`);
  }
  return BigInt(t).toString(); // exact digits, no exponent; -0 gives "0"
}

function keyBytes(k) {
  return Buffer.isBuffer(k) ? k : stringBytes(k);
}

function isPlainObject(v) {
  if (v === null || typeof v !== 'object') return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

function canonicalParts(value, out) {
  if (typeof value === 'number') {
    out.push(Buffer.from(canonicalNumber(value), 'latin1'));
  } else if (typeof value === 'string' || Buffer.isBuffer(value)) {
    out.push(quoteBytes(value));
  } else if (value === true || value === false) {
    out.push(Buffer.from(value ? 'true' : 'false'));
  } else if (Array.isArray(value)) {
    out.push(Buffer.from('['));
    value.forEach((el, idx) => {
      if (idx > 0) out.push(Buffer.from(','));
      canonicalParts(el, out);
    });
    out.push(Buffer.from(']'));
  } else if (value instanceof Map || isPlainObject(value)) {
    const entries = value instanceof Map
      ? [...value.entries()].map(([k, v]) => [keyBytes(k), v])
      : Object.keys(value).map((k) => [keyBytes(k), value[k]]);
    // Ascending byte order of the UTF-8 keys; differs from JS string order
    // for characters beyond the Basic Multilingual Plane.
    entries.sort((a, b) => Buffer.compare(a[0], b[0]));
    out.push(Buffer.from('{'));
    entries.forEach(([k, v], idx) => {
      if (idx > 0) out.push(Buffer.from(','));
      out.push(quoteBytes(k), Buffer.from(':'));
      canonicalParts(v, out);
    });
    out.push(Buffer.from('}'));
  } else {
    out.push(Buffer.from('null')); // null, undefined and anything else
  }
}

function canonical(value) {
  const out = [];
  canonicalParts(value, out);
  return Buffer.concat(out);
}

// The timestamp as the agent reads it from an envelope: a number with its
// fraction dropped, anything else 0.
function timestampValue(ts) {
  return typeof ts === 'number' && Number.isFinite(ts) ? canonicalNumber(ts) : '0';
}

// event, command id, timestamp, nonce and canonical payload joined by "\n".
function signedMessage(event, commandId, timestamp, nonce, payload) {
  return Buffer.concat([
    Buffer.from(`${event}\n${commandId}\n${timestampValue(timestamp)}\n${nonce}\n`, 'utf8'),
    canonical(payload === undefined ? null : payload),
  ]);
}

// A JSON reader over raw bytes that keeps strings byte-exact: a string whose
// bytes are valid UTF-8 becomes a JS string, otherwise a Buffer; objects
// become Maps (last duplicate key wins). Numbers become doubles.
function readJsonBytes(input) {
  const buf = Buffer.isBuffer(input) ? input : Buffer.from(input, 'utf8');
  let i = 0;
  const fail = (what) => { throw new SyntaxError(`invalid JSON at byte ${i}: ${what}`); };
  const ws = () => { while (i < buf.length && (buf[i] === 0x20 || buf[i] === 0x09 || buf[i] === 0x0a || buf[i] === 0x0d)) i++; };
  const literal = (text, value) => {
    if (buf.toString('latin1', i, i + text.length) !== text) fail('unexpected token');
    i += text.length;
    return value;
  };
  const hex4 = () => {
    const h = buf.toString('latin1', i, i + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(h)) fail('bad \\u escape');
    i += 4;
    return parseInt(h, 16);
  };
  const str = () => {
    i++; // opening quote
    const parts = [];
    let runStart = i;
    for (;;) {
      if (i >= buf.length) fail('unterminated string');
      const b = buf[i];
      if (b === 0x22) break;
      if (b < 0x20) fail('control character in string');
      if (b !== 0x5c) { i++; continue; }
      parts.push(buf.subarray(runStart, i));
      i++;
      const e = buf[i++];
      const simple = { 0x22: '"', 0x5c: '\\', 0x2f: '/', 0x62: '\b', 0x66: '\f', 0x6e: '\n', 0x72: '\r', 0x74: '\t' }[e];
      if (simple !== undefined) {
        parts.push(Buffer.from(simple, 'latin1'));
      } else if (e === 0x75) {
        let cp = hex4();
        if (cp >= 0xd800 && cp <= 0xdbff && buf[i] === 0x5c && buf[i + 1] === 0x75) {
          const save = i;
          i += 2;
          const lo = hex4();
          if (lo >= 0xdc00 && lo <= 0xdfff) cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          else i = save;
        }
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
        parts.push(Buffer.from(String.fromCodePoint(cp), 'utf8'));
      } else {
        fail('bad escape');
      }
      runStart = i;
    }
    parts.push(buf.subarray(runStart, i));
    i++; // closing quote
    const bytes = Buffer.concat(parts);
    for (let k = 0; k < bytes.length;) {
      const w = utf8SequenceLength(bytes, k);
      if (w === 0) return bytes;
      k += w;
    }
    return bytes.toString('utf8');
  };
  const num = () => {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(buf.toString('latin1', i, Math.min(buf.length, i + 1100)));
    if (!m) fail('bad number');
    i += m[0].length;
    return Number(m[0]);
  };
  const value = () => {
    ws();
    const b = buf[i];
    if (b === 0x7b) {
      i++;
      const byKey = new Map();
      ws();
      if (buf[i] === 0x7d) { i++; return new Map(); }
      for (;;) {
        ws();
        if (buf[i] !== 0x22) fail('expected key');
        const k = str();
        ws();
        if (buf[i] !== 0x3a) fail('expected colon');
        i++;
        const v = value();
        byKey.set(keyBytes(k).toString('latin1'), [k, v]);
        ws();
        if (buf[i] === 0x2c) { i++; continue; }
        if (buf[i] === 0x7d) { i++; break; }
        fail('expected , or }');
      }
      return new Map([...byKey.values()]);
    }
    if (b === 0x5b) {
      i++;
      const arr = [];
      ws();
      if (buf[i] === 0x5d) { i++; return arr; }
      for (;;) {
        arr.push(value());
        ws();
        if (buf[i] === 0x2c) { i++; continue; }
        if (buf[i] === 0x5d) { i++; break; }
        fail('expected , or ]');
      }
      return arr;
    }
    if (b === 0x22) return str();
    if (b === 0x74) return literal('true', true);
    if (b === 0x66) return literal('false', false);
    if (b === 0x6e) return literal('null', null);
    return num();
  };
  const v = value();
  ws();
  if (i !== buf.length) fail('trailing data');
  return v;
}

module.exports = { canonical, signedMessage, readJsonBytes, timestampValue };
