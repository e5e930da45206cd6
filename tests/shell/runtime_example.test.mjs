// The development runtime server: the page only for the launch token, and
// its end when standard input closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { once } from 'node:events';

const script = process.argv[2] ?? process.env.RUNTIME_EXAMPLE;

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  return port;
}

test('serves the page for the token only and ends at end of input', async () => {
  const port = await freePort();
  const token = '3f2b8c1e-7a4d-4e2f-9b6a-0c1d2e3f4a5b';
  const child = spawn(process.execPath, [script], {
    env: { ...process.env, PORT: String(port), AUTH_TOKEN: token, SHELL_MANAGED: '1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  while (!out.includes('listening')) await once(child.stdout, 'data');

  const base = `http://127.0.0.1:${port}`;
  const ok = await fetch(`${base}/?token=${token}`);
  assert.equal(ok.status, 200);
  assert.match(await ok.text(), /Connected to the runtime server/);
  for (const path of ['/', '/?token=', `/?token=${token.toUpperCase()}`, `/?token=${token}x`]) {
    const r = await fetch(base + path);
    assert.equal(r.status, 403, path);
    await r.text();
  }

  const exited = once(child, 'exit');
  child.stdin.end();
  const [code] = await exited;
  assert.equal(code, 0);
});
