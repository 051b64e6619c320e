'use strict';
// Samples, every 100 ms until SIGTERM, the resident memory of one process
// and of its descendants, and the bytes held in some directories; then
// prints one JSON line:
//   {"rss_max", "children_hwm_max", "children_hwm_name", "dir_max", "samples"}
// rss_max is the largest VmRSS seen of PID itself (its VmHWM, reset by the
// caller through /proc/PID/clear_refs, is the exact figure; this one is kept
// as a cross-check). children_hwm_max is the largest VmHWM seen of any
// descendant (pg_dump, psql, ...), with its command name; a child's growth
// in its last 100 ms is missed. dir_max is the largest sum of the apparent
// sizes of the regular files found below the directories.
//
//   node sample.js PID DIR...
const fs = require('fs');
const path = require('path');

const pid = Number(process.argv[2]);
const dirs = process.argv.slice(3);
const out = { rss_max: 0, children_hwm_max: 0, children_hwm_name: '', dir_max: 0, samples: 0 };

function statusKiB(p, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// Parent -> children, from every /proc/N/stat (the kernel here may lack
// /proc/N/task/T/children).
function childMap() {
  const map = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!map.has(ppid)) map.set(ppid, []);
    map.get(ppid).push(Number(name));
  }
  return map;
}

function dirBytes(d) {
  let sum = 0;
  let entries = [];
  try {
    entries = fs.readdirSync(d, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const e of entries) {
    const p = path.join(d, e.name);
    try {
      if (e.isDirectory()) sum += dirBytes(p);
      else if (e.isFile()) sum += fs.statSync(p).size;
    } catch {
      // removed between the listing and the stat
    }
  }
  return sum;
}

function sample() {
  out.samples += 1;
  out.rss_max = Math.max(out.rss_max, statusKiB(pid, 'VmRSS'));
  const map = childMap();
  const todo = [...(map.get(pid) || [])];
  while (todo.length) {
    const c = todo.pop();
    const hwm = statusKiB(c, 'VmHWM');
    if (hwm > out.children_hwm_max) {
      out.children_hwm_max = hwm;
      try {
        out.children_hwm_name = fs.readFileSync(`/proc/${c}/comm`, 'utf8').trim();
      } catch {
        // ended
      }
    }
    todo.push(...(map.get(c) || []));
  }
  let bytes = 0;
  for (const d of dirs) bytes += dirBytes(d);
  out.dir_max = Math.max(out.dir_max, bytes);
}

const timer = setInterval(sample, 100);
sample();
process.on('SIGTERM', () => {
  clearInterval(timer);
  sample();
  console.log(JSON.stringify(out));
  process.exit(0);
});
