'use strict';
// The log of what the agent sent and of connection events, read and
// waited for through the control port.

const { sendJson } = require('./http-util');

const MAX_EVENTS = 10000;

// Methods of DevDash (devdash.js), mixed into its prototype.
class Events {
  record(conn, entry) {
    const ev = {
      seq: ++this.eventSeq,
      time: new Date().toISOString(),
      conn: conn ? conn.id : null,
      agent_id: conn ? conn.agentId : null,
      ...entry,
    };
    this.events.push(ev);
    if (this.events.length > MAX_EVENTS) this.events.splice(0, this.events.length - MAX_EVENTS);
    for (const w of this.waiters) w.check();
    return ev;
  }

  matchEvents(q) {
    const since = Number(q.get('since') || 0);
    const event = q.get('event');
    const topic = q.get('topic');
    return this.events.filter((e) => e.seq > since && (!event || e.event === event) && (!topic || e.topic === topic));
  }

  queryEvents(q) {
    return { events: this.matchEvents(q), next: this.eventSeq };
  }

  waitEvents(q, res) {
    const count = Math.max(1, Number(q.get('count') || 1));
    const timeout = Math.min(600000, Math.max(0, Number(q.get('timeout_ms') || 10000)));
    return new Promise((resolve) => {
      const waiter = {
        timer: null,
        check: () => {
          if (this.matchEvents(q).length >= count) waiter.finish(true);
        },
        finish: (ok) => {
          if (!this.waiters.has(waiter)) return;
          this.waiters.delete(waiter);
          clearTimeout(waiter.timer);
          const events = this.matchEvents(q);
          if (ok) sendJson(res, 200, { events, next: this.eventSeq });
          else sendJson(res, 408, { error: 'timeout', events, next: this.eventSeq });
          resolve();
        },
      };
      this.waiters.add(waiter);
      waiter.timer = setTimeout(() => waiter.finish(false), timeout);
      res.on('close', () => {
        if (this.waiters.has(waiter)) {
          this.waiters.delete(waiter);
          clearTimeout(waiter.timer);
          resolve();
        }
      });
      waiter.check();
    });
  }
}

module.exports = { Events };
