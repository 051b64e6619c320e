'use strict';
// Small helpers shared by the dashboard's modules.

const crypto = require('node:crypto');

// Compares secrets in time independent of where they differ.
function sameSecret(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const h = (x) => crypto.createHash('sha256').update(x, 'utf8').digest();
  return crypto.timingSafeEqual(h(a), h(b));
}

// Drops expired entries, then the oldest ones beyond max (Maps keep
// insertion order), so that unanswered requests cannot grow memory.
function prune(map, max) {
  const now = Date.now();
  for (const [k, v] of map) if (v.expires < now) map.delete(k);
  for (const k of map.keys()) {
    if (map.size <= max) break;
    map.delete(k);
  }
}

function randomToken() {
  return crypto.randomBytes(32).toString('base64url');
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A JSON number taken as an integer the way the agent takes it; 0 otherwise.
function intOf(v) {
  return typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0;
}

function parseBackupId(text) {
  if (!/^[0-9]{1,15}$/.test(text)) return 0;
  return Number(text);
}

const MAX_PENDING = 10000; // issued challenges and transfer authorisations

// Copies the methods and accessors of each class's prototype onto the
// target class's prototype, as class syntax defines them (not enumerable):
// the dashboard's methods live in one module per concern.
function mixin(target, ...sources) {
  for (const source of sources) {
    for (const [name, desc] of Object.entries(Object.getOwnPropertyDescriptors(source.prototype))) {
      if (name === 'constructor') continue;
      if (Object.prototype.hasOwnProperty.call(target.prototype, name)) {
        throw new Error(`${target.name}.${name} is defined twice`);
      }
      Object.defineProperty(target.prototype, name, desc);
    }
  }
}

module.exports = { MAX_PENDING, sameSecret, prune, randomToken, isObject, intOf, parseBackupId, mixin };
