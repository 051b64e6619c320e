#!/usr/bin/env node
'use strict';
// Command-line entry of the development dashboard. See README.md.

const { DevDash } = require('./lib/devdash');

const USAGE = `usage: node devdash.js --data DIR [--port P] [--host H] [--control-port C]
                        [--key FILE] [--token-file FILE] [--public-url URL]
                        [--bucket-config FILE] [--print-port] [--quiet]`;

function parseArgs(argv) {
  const opts = {};
  const valued = {
    '--port': 'port', '--host': 'host', '--control-port': 'controlPort', '--data': 'dataDir',
    '--key': 'keyFile', '--token-file': 'tokenFile', '--public-url': 'publicUrl', '--bucket-config': 'bucketConfig',
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const eq = a.indexOf('=');
    const name = eq > 0 ? a.slice(0, eq) : a;
    if (valued[name]) {
      const v = eq > 0 ? a.slice(eq + 1) : argv[++i];
      if (v === undefined) throw new Error(`${name} needs a value`);
      opts[valued[name]] = v;
    } else if (a === '--print-port') {
      opts.printPort = true;
    } else if (a === '--quiet') {
      opts.quiet = true;
    } else if (a === '--help' || a === '-h') {
      opts.help = true;
    } else {
      throw new Error(`unknown argument ${a}`);
    }
  }
  for (const k of ['port', 'controlPort']) {
    if (opts[k] !== undefined) {
      const n = Number(opts[k]);
      if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`invalid port ${opts[k]}`);
      opts[k] = n;
    }
  }
  if (opts.bucketConfig) {
    opts.bucket = JSON.parse(require('node:fs').readFileSync(opts.bucketConfig, 'utf8'));
    delete opts.bucketConfig;
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`devdash: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (!opts.dataDir) {
    process.stderr.write(`devdash: --data is required\n${USAGE}\n`);
    process.exit(2);
  }
  const dash = new DevDash(opts);
  let info;
  try {
    info = await dash.start();
  } catch (err) {
    process.stderr.write(`devdash: cannot start: ${err.message}\n`);
    process.exit(1);
  }
  if (opts.printPort) process.stdout.write(`${JSON.stringify(info)}\n`);
  const stop = async () => {
    await dash.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
