// Development runtime server: the page the shell's window opens, on
// 127.0.0.1:PORT, for the holder of AUTH_TOKEN only. No npm dependencies.
import http from 'node:http';

const port = Number(process.env.PORT);
const token = process.env.AUTH_TOKEN ?? '';
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('server.mjs: PORT must be a TCP port');
  process.exit(2);
}

const escape = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const page = () => `<!doctype html>
<html><head><meta charset="utf-8"><title>Quorvane runtime</title>
<style>
  body { font: 16px system-ui, sans-serif; margin: 0; display: grid; place-items: center;
         height: 100vh; background: #f4f6f8; color: #1d2733; }
  main { text-align: center; }
  h1 { font-size: 28px; margin: 0 0 8px; }
  .dot { display: inline-block; width: 12px; height: 12px; border-radius: 50%;
         background: #2e9d5b; margin-right: 8px; }
  dl { display: grid; grid-template-columns: auto auto; gap: 4px 16px; text-align: left;
       margin-top: 24px; font-size: 13px; color: #4a5868; }
  dd { margin: 0; font-family: ui-monospace, monospace; }
</style></head>
<body><main>
  <h1><span class="dot"></span>Connected to the runtime server</h1>
  <p>The desktop shell started this server and handed it its token.</p>
  <dl>
    <dt>port</dt><dd>${port}</dd>
    <dt>data folder</dt><dd>${escape(process.env.APP_DATA ?? '')}</dd>
    <dt>recorder</dt><dd>${escape(process.env.TAPWELL_BIN || '(none)')}</dd>
    <dt>managed by shell</dt><dd>${process.env.SHELL_MANAGED === '1' ? 'yes' : 'no'}</dd>
  </dl>
</main></body></html>`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/') {
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    return;
  }
  if (token === '' || url.searchParams.get('token') !== token) {
    res.writeHead(403, { 'content-type': 'text/plain' }).end('forbidden\n');
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page());
  console.log('runtime: served the page');
});

server.listen(port, '127.0.0.1', () => console.log(`runtime: listening on 127.0.0.1:${port}`));

// The shell holds our stdin open; end of file means the shell is gone.
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
