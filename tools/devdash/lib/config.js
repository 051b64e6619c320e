'use strict';
// The dashboard's reply behaviour: the configuration set through the
// control port and the per-event replies it picks.

const { HttpError } = require('./http-util');
const { isObject } = require('./util');

function defaultConfig() {
  return {
    heartbeat_interval: 30,
    replies: {},
    reply_heartbeats: true,
    idle_timeout_ms: 60000,
    transfer_mode: 'token',
    upload_failures: [],
    download_failures: [],
    upload_success_status: 200,
    challenge: null,
    keep_bootstrap_tokens: false,
  };
}

const TRANSFER_MODES = new Set(['token', 'url', 'both', 'empty_url', 'none']);
const REPLY_STATUSES_LOCAL = new Set(['none']);

function normaliseFailure(f) {
  if (typeof f === 'number') return { status: f, body: `injected failure ${f}` };
  if (isObject(f) && Number.isInteger(f.status) && f.status >= 100 && f.status <= 599) {
    return { status: f.status, body: typeof f.body === 'string' ? f.body : `injected failure ${f.status}` };
  }
  throw new HttpError(400, 'a failure is a status number or {"status", "body"}');
}

// "drop_reply": true makes the event take its normal effect (an identity or
// key rotation is stored) while its reply is never sent, as if it were lost.
function checkDropReply(b, where) {
  if (b.drop_reply !== undefined && typeof b.drop_reply !== 'boolean') {
    throw new HttpError(400, `${where}: drop_reply is a boolean`);
  }
}

function dropsReply(b) {
  return b.drop_reply === true;
}

function checkBehaviour(b, where) {
  if (!isObject(b)) throw new HttpError(400, `${where}: a reply behaviour is an object`);
  checkDropReply(b, where);
  if (b.status !== undefined && typeof b.status !== 'string') throw new HttpError(400, `${where}: status is a string`);
  if (b.delay_ms !== undefined && !(Number.isFinite(b.delay_ms) && b.delay_ms >= 0)) {
    throw new HttpError(400, `${where}: delay_ms is a non-negative number`);
  }
}

// Methods of DevDash (devdash.js), mixed into its prototype.
class Config {
  takeBehaviour(event) {
    const queue = this.onceReplies.get(event);
    if (queue && queue.length > 0) {
      const b = queue.shift();
      if (queue.length === 0) this.onceReplies.delete(event);
      return b;
    }
    const configured = this.config.replies[event];
    return isObject(configured) ? configured : { status: 'ok' };
  }

  setConfig(b) {
    if (!isObject(b)) throw new HttpError(400, 'the configuration is an object');
    const next = { ...this.config };
    for (const [k, v] of Object.entries(b)) {
      switch (k) {
        case 'heartbeat_interval':
        case 'join_agent_id':
          next[k] = v;
          break;
        case 'replies':
          if (!isObject(v)) throw new HttpError(400, 'replies is an object');
          for (const [ev, beh] of Object.entries(v)) checkBehaviour(beh, `replies.${ev}`);
          next.replies = v;
          break;
        case 'reply_heartbeats':
        case 'keep_bootstrap_tokens':
          if (typeof v !== 'boolean') throw new HttpError(400, `${k} is a boolean`);
          next[k] = v;
          break;
        case 'idle_timeout_ms':
          if (!(Number.isFinite(v) && v >= 0)) throw new HttpError(400, 'idle_timeout_ms is a non-negative number');
          next[k] = v;
          break;
        case 'transfer_mode':
          if (!TRANSFER_MODES.has(v)) throw new HttpError(400, `transfer_mode is one of ${[...TRANSFER_MODES].join(', ')}`);
          next[k] = v;
          break;
        case 'upload_failures':
        case 'download_failures':
          if (!Array.isArray(v)) throw new HttpError(400, `${k} is a list`);
          next[k] = v.map(normaliseFailure);
          break;
        case 'upload_success_status':
          if (!(Number.isInteger(v) && v >= 200 && v <= 599)) throw new HttpError(400, 'upload_success_status is an HTTP status');
          next[k] = v;
          break;
        case 'challenge':
          if (v !== null && !isObject(v)) throw new HttpError(400, 'challenge is an object or null');
          next[k] = v;
          break;
        default:
          throw new HttpError(400, `unknown configuration member "${k}"`);
      }
    }
    this.config = next;
    if (Object.prototype.hasOwnProperty.call(b, 'idle_timeout_ms')) {
      for (const conn of this.conns.values()) this.armIdle(conn);
    }
    return this.config;
  }
}

module.exports = { defaultConfig, REPLY_STATUSES_LOCAL, dropsReply, checkBehaviour, Config };
