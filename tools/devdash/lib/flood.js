'use strict';
// A hostile dashboard: a flood of events as fast as the agent's socket
// drains.

const { HttpError } = require('./http-util');
const { isObject } = require('./util');

// Methods of DevDash (devdash.js), mixed into its prototype.
class Flood {
  // Sends unsigned events whose payload is an array of tiny values ([1,1,...])
  // to the agent's joined channel as fast as its socket drains, for a
  // bounded time, following the agent across reconnections. Frame sizes are
  // taken in turn from `frame_bytes`, starting over on each new connection.
  startFlood(b) {
    if (!isObject(b)) throw new HttpError(400, 'body must be an object');
    const sizes = Array.isArray(b.frame_bytes) ? b.frame_bytes : [b.frame_bytes];
    if (sizes.length === 0 || !sizes.every((n) => Number.isInteger(n) && n >= 64 && n <= 64 * 1024 * 1024)) {
      throw new HttpError(400, 'frame_bytes is a size or a list of sizes from 64 bytes to 64 MiB');
    }
    const duration = b.duration_ms;
    if (!(Number.isInteger(duration) && duration > 0 && duration <= 600000)) {
      throw new HttpError(400, 'duration_ms is required (1 to 600000)');
    }
    const event = typeof b.event === 'string' && b.event ? b.event : 'flood';
    if (this.flood) this.flood.stopped = true;
    const flood = {
      stopped: false, running: true, frames: 0, bytes: 0, connections: 0, until: Date.now() + duration,
    };
    this.flood = flood;
    // One payload text per size: "[1,1,...,1]" of about that many bytes.
    const payloads = sizes.map((n) => `[${'1,'.repeat(Math.max(0, Math.floor((n - 2) / 2) - 1))}1]`);
    const run = async () => {
      let conn = null;
      let frames = [];
      let next = 0;
      while (!flood.stopped && Date.now() < flood.until) {
        const target = this.targetChannel(b.agent_id);
        if (!target || target.conn.ws.readyState !== target.conn.ws.OPEN) {
          await new Promise((r) => setTimeout(r, 10));
          continue;
        }
        if (target.conn !== conn) {
          conn = target.conn;
          flood.connections++;
          const head = JSON.stringify([target.ch.joinRef, null, target.topic, event]).slice(0, -1);
          frames = payloads.map((p) => Buffer.from(`${head},${p}]`));
          next = 0;
        }
        if (conn.ws.bufferedAmount > 32 * 1024 * 1024) {
          await new Promise((r) => setTimeout(r, 2));
          continue;
        }
        const frame = frames[next];
        next = (next + 1) % frames.length;
        conn.ws.send(frame, { binary: false });
        flood.frames++;
        flood.bytes += frame.length;
        await new Promise((r) => setImmediate(r)); // the control port keeps answering
      }
      flood.running = false;
    };
    run().catch(() => { flood.running = false; });
    return this.floodStatus();
  }

  floodStatus() {
    const f = this.flood;
    if (!f) return { running: false, frames: 0, bytes: 0, connections: 0 };
    return { running: f.running, frames: f.frames, bytes: f.bytes, connections: f.connections };
  }
}

module.exports = { Flood };
