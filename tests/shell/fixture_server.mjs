// A runtime server for tests: records what it was given and every connection
// into FIXTURE_LOG (one JSON object a line), and serves "/" like the real one.
// FIXTURE_LISTEN_MS: delay before listening ("never": do not listen).
// FIXTURE_LISTEN_AFTER: a file to wait for before listening.
// FIXTURE_STDIN=ignore: a server that never looks at its standard input.
// FIXTURE_CHILDREN=1: starts work that may outlive it, as the real server
// runs ffmpeg and whisper-cli: a plain child, a detached child (a session of
// its own) and a daemon (its own session, its parent gone), logged with
// their pids once all three run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

const logPath = process.env.FIXTURE_LOG;
const log = (record) => fs.appendFileSync(logPath, JSON.stringify({ t: Date.now(), ...record }) + '\n');

const names = ['PORT', 'AUTH_TOKEN', 'APP_DATA', 'WHISPER_BIN', 'FFMPEG_BIN', 'TAPWELL_BIN',
               'SHELL_MANAGED', 'NODE_BIN', 'RUNTIME_DIR'];
const env = {};
for (const n of names) if (n in process.env) env[n] = process.env[n];
log({ ev: 'start', pid: process.pid, argv: process.argv.slice(1), cwd: process.cwd(), env,
      stdinFifo: fs.fstatSync(0).isFIFO() });

process.on('SIGTERM', () => { log({ ev: 'sigterm' }); process.exit(0); });
if (process.env.FIXTURE_STDIN !== 'ignore') {
  process.stdin.on('data', (d) => log({ ev: 'stdin-data', bytes: d.length }));
  process.stdin.on('end', () => { log({ ev: 'stdin-eof' }); process.exit(0); });
  process.stdin.resume();
}

// What the page gets from the shell: a command call, alert and confirm,
// reported back to /report.
const probeScript = `<script>
(async () => {
  const out = { hasBridge: typeof window.__ipc === 'object', inner: [window.innerWidth, window.innerHeight] };
  try { out.version = await window.__ipc.invoke('plugin:app|version'); } catch (e) { out.versionError = String(e); }
  out.alert = String(window.alert('hello'));
  try { out.confirm = await window.confirm('sure?'); } catch (e) { out.confirmError = String(e); }
  fetch('/report?r=' + encodeURIComponent(JSON.stringify(out)));
})();
</script>`;

if (process.env.FIXTURE_CHILDREN === '1') {
  const plain = spawn('sleep', ['300'], { stdio: 'ignore' });
  const detached = spawn('sleep', ['301'], { stdio: 'ignore', detached: true });
  const daemon = spawn('sh', ['-c', 'sleep 302 </dev/null >/dev/null 2>&1 & echo $!'],
                       { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  let out = '';
  daemon.stdout.on('data', (d) => { out += d; });
  daemon.on('exit', () => log({ ev: 'children', pids: [plain.pid, detached.pid, Number(out.trim())] }));
}

let next = 0;
const server = net.createServer((socket) => {
  const id = next++;
  const opened = Date.now();
  let bytes = 0;
  let head = '';
  socket.on('data', (chunk) => {
    bytes += chunk.length;
    head += chunk.toString('latin1');
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    const [, url] = head.split(' ');
    head = '';
    const parsed = new URL(url, 'http://127.0.0.1');
    if (parsed.pathname === '/report') {
      log({ ev: 'report', id, report: JSON.parse(parsed.searchParams.get('r')) });
      socket.end('HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n');
      return;
    }
    log({ ev: 'request', id, url });
    const ok = parsed.searchParams.get('token') === process.env.AUTH_TOKEN;
    const body = ok ? '<!doctype html><title>fixture</title><h1>fixture connected</h1>' + probeScript : 'forbidden';
    socket.end(`HTTP/1.1 ${ok ? '200 OK' : '403 Forbidden'}\r\ncontent-type: text/html\r\n` +
               `content-length: ${Buffer.byteLength(body)}\r\nconnection: close\r\n\r\n${body}`);
  });
  socket.on('error', () => {});
  socket.on('close', () => log({ ev: 'conn', id, opened, closed: Date.now(), bytes }));
});

server.on('error', (e) => { log({ ev: 'listen-error', code: e.code }); process.exit(1); });
const listen = () => server.listen(Number(process.env.PORT), '127.0.0.1', () => log({ ev: 'listening' }));
const after = process.env.FIXTURE_LISTEN_AFTER;
const delay = process.env.FIXTURE_LISTEN_MS ?? '0';
if (after) {
  const poll = setInterval(() => { if (fs.existsSync(after)) { clearInterval(poll); listen(); } }, 20);
} else if (delay !== 'never') {
  setTimeout(listen, Number(delay));
}
