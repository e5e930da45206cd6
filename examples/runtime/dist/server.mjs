// Development runtime server: the page the shell's window opens, on
// 127.0.0.1:PORT, for the holder of AUTH_TOKEN only. It records what the
// machine plays with TAPWELL_BIN into APP_DATA/recordings. No npm
// dependencies.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Recorder } from './recorder.mjs';
import { Recordings, sendPlayback, sendRecording } from './recordings.mjs';

// Recordings are private to the user, including the files tapwell creates.
process.umask(0o077);

const port = Number(process.env.PORT);
const token = process.env.AUTH_TOKEN ?? '';
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('server.mjs: PORT must be a TCP port');
  process.exit(2);
}
const origin = `http://127.0.0.1:${port}`;
const appData = process.env.APP_DATA ?? '';

const here = path.dirname(fileURLToPath(import.meta.url));
const asset = (name, type) => ({ body: fs.readFileSync(path.join(here, 'page', name)), type });
const assets = new Map([
  ['/app.js', asset('app.js', 'text/javascript; charset=utf-8')],
  ['/app.css', asset('app.css', 'text/css; charset=utf-8')],
]);
const pageHtml = asset('index.html', 'text/html; charset=utf-8');

const recordings = new Recordings(appData ? path.join(appData, 'recordings') : null);
const recorder = new Recorder(process.env.TAPWELL_BIN, recordings);

// The page gets a session cookie of its own; the launch token never leaves
// the start URL.
const COOKIE = 'quorvane_session';
const session = crypto.randomBytes(32).toString('base64url');

// Constant time whatever the lengths: both sides are hashed to 32 bytes.
function sameSecret(given, expected) {
  if (typeof given !== 'string' || expected === '') return false;
  const a = crypto.createHash('sha256').update(given).digest();
  const b = crypto.createHash('sha256').update(expected).digest();
  return crypto.timingSafeEqual(a, b);
}

function cookieValue(req, name) {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

const SECURITY = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'cache-control': 'no-store',
};

function text(res, status, body, headers = {}) {
  res.writeHead(status, { ...SECURITY, 'content-type': 'text/plain; charset=utf-8', ...headers }).end(body);
}

function json(res, status, value) {
  res.writeHead(status, { ...SECURITY, 'content-type': 'application/json; charset=utf-8' })
    .end(JSON.stringify(value));
}

function unauthorized(res) {
  text(res, 401, 'Not authorized: this server answers only the Quorvane window that started it. ' +
    'Open the app again to get a new session.\n');
}

function serve(res, { body, type }, extra = {}) {
  res.writeHead(200, { ...SECURITY, 'content-type': type, 'content-length': body.length, ...extra }).end(body);
}

const PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
  "media-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Server-Sent Events: recorder lines and state changes as they happen.
const listeners = new Set();
function broadcast(event, data) {
  const frame = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
  for (const res of listeners) res.write(frame);
}
recorder.on('line', (line) => broadcast('line', line));
recorder.on('state', (state) => broadcast('state', state));
recorder.on('levels', (levels) => broadcast('levels', levels));
recorder.on('recordings', () => broadcast('recordings', {}));
setInterval(() => { for (const res of listeners) res.write(': keep-alive\n\n'); }, 15_000).unref();

function events(req, res) {
  res.writeHead(200, { ...SECURITY, 'content-type': 'text/event-stream; charset=utf-8', connection: 'keep-alive' });
  res.write('retry: 2000\n\n');
  res.write(`event: state\ndata: ${JSON.stringify(recorder.state())}\n\n`);
  for (const line of recorder.lines) res.write(`event: line\ndata: ${JSON.stringify(line)}\n\n`);
  if (recorder.levels) res.write(`event: levels\ndata: ${JSON.stringify(recorder.levels)}\n\n`);
  listeners.add(res);
  req.on('close', () => listeners.delete(res));
}

let shuttingDown = false;

// A path segment as text; null when it is no valid percent-encoding.
function decoded(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

// A small JSON request body, or null.
async function jsonBody(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 4096) return null;
  }
  try {
    const v = JSON.parse(body);
    return v && typeof v === 'object' ? v : null;
  } catch {
    return null;
  }
}

async function route(req, res, url) {
  const method = req.method;
  const only = (...methods) => {
    if (methods.includes(method)) return true;
    text(res, 405, `${method} is not allowed here.\n`, { allow: methods.join(', ') });
    return false;
  };
  const p = url.pathname;
  if (p === '/') {
    if (!only('GET', 'HEAD')) return;
    // SECURITY carries Cache-Control: no-store, so the page is never kept.
    serve(res, pageHtml, { 'content-security-policy': PAGE_POLICY });
    console.log('runtime: served the page');
    return;
  }
  const file = assets.get(p);
  if (file) {
    if (only('GET', 'HEAD')) serve(res, file);
    return;
  }
  if (p === '/api/state') {
    if (only('GET')) json(res, 200, { recorder: recorder.state(), lines: recorder.lines });
    return;
  }
  if (p === '/api/recordings') {
    if (only('GET')) json(res, 200, await recordings.list(recorder.busyName));
    return;
  }
  if (p === '/api/events') {
    if (only('GET')) events(req, res);
    return;
  }
  if (p === '/api/record') {
    if (!only('POST')) return;
    if (shuttingDown) return json(res, 503, { error: 'The server is shutting down.' });
    const r = await recorder.start();
    return r.ok ? json(res, 200, { name: r.name, recorder: recorder.state() })
      : json(res, r.code, { error: r.error });
  }
  if (p === '/api/stop') {
    if (!only('POST')) return;
    const r = await recorder.stop();
    return r.ok ? json(res, 200, { ...r.last, recorder: recorder.state() })
      : json(res, r.code, { error: r.error });
  }
  if (p.startsWith('/api/recordings/')) {
    const rest = p.slice('/api/recordings/'.length);
    const renaming = rest.endsWith('/rename');
    const name = decoded(renaming ? rest.slice(0, -'/rename'.length) : rest);
    if (renaming) {
      if (!only('POST')) return;
      const body = await jsonBody(req);
      if (!body) return json(res, 400, { error: 'Send the new name as JSON: {"name": "…"}.' });
      const r = await recordings.rename(name, body.name, recorder.busyName);
      if (r.ok) broadcast('recordings', {});
      return r.ok ? json(res, 200, { name: r.name }) : json(res, r.code, { error: r.error });
    }
    if (!only('DELETE')) return;
    const r = await recordings.remove(name, recorder.busyName);
    if (r.ok) broadcast('recordings', {});
    return r.ok ? json(res, 200, {}) : json(res, r.code, { error: r.error });
  }
  if (p.startsWith('/recordings/')) {
    if (!only('GET', 'HEAD')) return;
    const name = decoded(p.slice('/recordings/'.length));
    // Only a name from the folder's own listing reaches the file system.
    if (url.searchParams.has('download')) {
      const entry = await recordings.find(name, recorder.busyName);
      if (!entry || entry.status === 'recording') return text(res, 404, 'No such recording.\n');
      return sendRecording(req, res, recordings.pathOf(entry), { name: entry.name });
    }
    const playable = await recordings.playable(name, recorder.busyName);
    if (!playable) return text(res, 404, 'No such recording.\n');
    return sendPlayback(req, res, playable.file, playable.a);
  }
  text(res, 404, 'Not found.\n');
}

const server = http.createServer(async (req, res) => {
  let url;
  try {
    url = new URL(req.url, origin);
  } catch {
    return text(res, 400, 'Bad request.\n');
  }
  // The start URL: trade the launch token for the session cookie, then drop
  // the token from the address.
  if (url.pathname === '/' && url.searchParams.has('token')) {
    if (req.method !== 'GET' || !sameSecret(url.searchParams.get('token'), token)) return unauthorized(res);
    res.writeHead(303, {
      ...SECURITY,
      location: '/',
      'set-cookie': `${COOKIE}=${session}; HttpOnly; SameSite=Strict; Path=/`,
      'content-type': 'text/plain; charset=utf-8',
    }).end('See /\n');
    return;
  }
  if (!sameSecret(cookieValue(req, COOKIE), session)) return unauthorized(res);
  // SameSite=Strict keeps the cookie off cross-site requests; a foreign
  // Origin on a state change is refused as well.
  const change = req.method !== 'GET' && req.method !== 'HEAD';
  if (change && req.headers.origin !== undefined && req.headers.origin !== origin) {
    return text(res, 403, 'Cross-origin request refused.\n');
  }
  try {
    await route(req, res, url);
  } catch (e) {
    console.error(`runtime: ${req.method} ${url.pathname}: ${e.stack ?? e}`);
    if (!res.headersSent) json(res, 500, { error: `Internal error: ${e.message}` });
    else res.destroy();
  }
});

server.on('error', (e) => {
  console.error(`server.mjs: ${e.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => console.log(`runtime: listening on 127.0.0.1:${port}`));

// Finish a running recording before going away, so its file is complete.
async function shutdown(why) {
  if (shuttingDown) return;
  shuttingDown = true;
  if (recorder.busyName) {
    console.log(`runtime: ${why}: stopping the recorder`);
    await recorder.stop();
  }
  for (const res of listeners) res.end();
  process.exit(0);
}

// Our output is the shell's; once it has gone, a failed write must not end
// the server before the recorder has finished its file.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

// The shell holds our stdin open; end of file means the shell is gone.
process.stdin.on('data', () => {});
process.stdin.on('end', () => shutdown('end of input'));
process.stdin.on('error', () => shutdown('end of input'));
process.stdin.resume();
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));
