// Test peer for the WebSocket client: a ws and a wss echo server and an HTTP
// CONNECT proxy, all on 127.0.0.1. Prints one JSON line with the ports.
// Text commands: "binary" answers a binary frame, "ping" sends a ping and
// answers "pinged" once the pong is back, "close" closes with 4001, "headers"
// answers the handshake request headers as JSON; anything else is echoed.
// The proxy maps the host "dash.invalid" to 127.0.0.1 and lists the CONNECT
// targets it served at GET /log.
// Plain HTTP on the ws and wss ports: GET /redirect?to=URL answers 302 to URL;
// GET /hops/N moves to /hops/N-1 and /hops/0 answers 200 with the
// Authorization header it received as JSON.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');
const { WebSocketServer } = require(path.join(process.env.OSTREL_SOURCE_DIR || '.', 'tools/devdash/node_modules/ws'));

const [certFile, keyFile] = process.argv.slice(2);

function attach(server) {
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, req) => {
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? null : data.toString();
      if (text === 'binary') ws.send(Buffer.from([1, 2, 3]), { binary: true });
      else if (text === 'ping') { ws.once('pong', () => ws.send('pinged')); ws.ping(); }
      else if (text === 'close') ws.close(4001, 'bye');
      else if (text === 'headers') ws.send(JSON.stringify({ headers: req.headers, url: req.url }));
      else ws.send(data, { binary: isBinary });
    });
  });
}

function answer(req, res) {
  const url = new URL(req.url, 'http://peer');
  const hops = /^\/hops\/([0-9]+)$/.exec(url.pathname);
  let location = null;
  if (url.pathname === '/redirect') location = url.searchParams.get('to');
  else if (hops && Number(hops[1]) > 0) location = `/hops/${Number(hops[1]) - 1}`;
  if (location !== null) {
    res.writeHead(302, { Location: location, 'Content-Length': 0 });
    res.end();
  } else if (hops) {
    const body = JSON.stringify({ authorization: req.headers.authorization || null });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  } else {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  }
}

const plain = http.createServer(answer);
attach(plain);
const secure = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, answer);
attach(secure);

const log = [];
const proxy = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ connects: log }));
});
proxy.on('connect', (req, client, head) => {
  log.push(req.url);
  const [host, port] = req.url.split(':');
  const upstream = net.connect(Number(port), host === 'dash.invalid' ? '127.0.0.1' : host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

let pending = 3;
const ports = {};
function ready(name, server) {
  ports[name] = server.address().port;
  if (--pending === 0) process.stdout.write(JSON.stringify(ports) + '\n');
}
plain.listen(0, '127.0.0.1', () => ready('ws', plain));
secure.listen(0, '127.0.0.1', () => ready('wss', secure));
proxy.listen(0, '127.0.0.1', () => ready('proxy', proxy));
process.on('SIGTERM', () => process.exit(0));
