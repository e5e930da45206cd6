// Helpers for the runtime server tests: a private PulseAudio server, a tone
// played into it, the server itself on a free port, and WAV reading with
// tone detection.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SERVER = process.env.RUNTIME_SERVER;
export const TAPWELL = process.env.TAPWELL_BIN_UNDER_TEST;
export const TOKEN = '3f2b8c1e-7a4d-4e2f-9b6a-0c1d2e3f4a5b';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(stem) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `${stem}-`));
}

export async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

export async function waitFor(cond, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function connects(socketPath) {
  return new Promise((resolve) => {
    const c = net.connect(socketPath);
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// A PulseAudio server of its own (own runtime dir, home and socket) with a
// stereo null sink as default sink whose monitor is the default source, so
// the recorder takes exactly what is played. With `micHz` the default source
// is a microphone playing a sine of that frequency instead, and the recorder
// writes three channels.
export async function startPulse({ micHz = null } = {}) {
  const dir = tempDir('quorvane-runtime-pulse');
  for (const sub of ['run', 'home']) fs.mkdirSync(path.join(dir, sub));
  const socket = path.join(dir, 'native');
  fs.writeFileSync(path.join(dir, 'server.pa'),
    'load-module module-null-sink sink_name=qsink rate=48000 channels=2\n' +
    'set-default-sink qsink\n' +
    (micHz ? `load-module module-sine-source source_name=qmic rate=48000 frequency=${micHz}\nset-default-source qmic\n`
      : 'set-default-source qsink.monitor\n') +
    // The socket last: once it accepts, the sink is there.
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`);
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    XDG_CONFIG_HOME: path.join(dir, 'home'),
    PULSE_RUNTIME_PATH: path.join(dir, 'run'),
    PULSE_STATE_PATH: path.join(dir, 'home'),
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
  };
  // Root may run a per-user server (with a warning); --system would share
  // the machine's paths.
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--system=no', '--exit-idle-time=-1',
    '--use-pid-file=no', '--disallow-module-loading=no',
    `--log-target=file:${path.join(dir, 'server.log')}`, '-F', path.join(dir, 'server.pa')],
  { env, stdio: 'ignore' });
  let exited = false;
  child.on('exit', () => { exited = true; });
  await waitFor(async () => exited || connects(socket), 15_000, 'PulseAudio');
  if (exited) throw new Error(`pulseaudio failed: ${fs.readFileSync(path.join(dir, 'server.log'), 'utf8')}`);
  return {
    dir,
    address: `unix:${socket}`,
    // The sound server dies as in a crash.
    async kill() {
      if (!exited) {
        child.kill('SIGKILL');
        await once(child, 'exit').catch(() => {});
      }
    },
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await once(child, 'exit').catch(() => {});
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Plays `seconds` of a `hz` sine into the server's default sink; resolves
// once the sink's monitor carries sound (a fresh stream takes seconds to get
// there).
export async function playTone(pulse, hz, seconds) {
  const file = path.join(pulse.dir, `tone-${hz}.wav`);
  const sox = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file,
    'synth', String(seconds), 'sine', String(hz), 'vol', '0.5']);
  if (sox.status !== 0) throw new Error(`sox failed: ${sox.stderr}`);
  const env = { ...process.env, PULSE_SERVER: pulse.address };
  const child = spawn('paplay', ['--latency-msec=50', file], { env, stdio: 'ignore' });
  const probe = spawn('parec', ['--device=qsink.monitor', '--format=s16le', '--channels=1', '--rate=8000',
    '--latency-msec=50'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let loud = false;
  probe.stdout.on('data', (d) => {
    for (let i = 0; i + 1 < d.length && !loud; i += 2) loud = Math.abs(d.readInt16LE(i)) > 8000;
  });
  try {
    await waitFor(() => loud, 20_000, 'the tone to play');
  } finally {
    probe.kill('SIGKILL');
  }
  return { stop: () => child.kill('SIGKILL') };
}

// The runtime server on a free port with the given environment additions.
export async function startServer(extraEnv) {
  const port = await freePort();
  const child = spawn(process.execPath, [SERVER], {
    cwd: path.dirname(path.dirname(SERVER)),
    env: { ...process.env, PORT: String(port), AUTH_TOKEN: TOKEN, SHELL_MANAGED: '1', ...extraEnv },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = once(child, 'exit');
  await waitFor(() => out.includes('listening') || child.exitCode !== null, 10_000, 'the server');
  if (child.exitCode !== null) throw new Error(`server exited: ${err}`);
  return {
    child, port, exited,
    base: `http://127.0.0.1:${port}`,
    output: () => out + err,
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// Trades the token for the session cookie as the window does.
export async function login(server) {
  const r = await fetch(`${server.base}/?token=${TOKEN}`, { redirect: 'manual' });
  if (r.status !== 303) throw new Error(`login answered ${r.status}`);
  return r.headers.get('set-cookie').split(';')[0];
}

export async function api(server, cookie, method, route, headers = {}) {
  const r = await fetch(server.base + route, { method, headers: { cookie, ...headers } });
  const body = await r.text();
  let parsed = null;
  try { parsed = JSON.parse(body); } catch {}
  return { status: r.status, headers: r.headers, body, json: parsed };
}

// The header fields and samples of a canonical 16-bit WAV.
export function parseWav(buf) {
  if (buf.length < 44 || buf.toString('latin1', 0, 4) !== 'RIFF' || buf.toString('latin1', 36, 40) !== 'data') {
    return null;
  }
  const channels = buf.readUInt16LE(22);
  const samples = new Int16Array(buf.buffer.slice(buf.byteOffset + 44, buf.byteOffset + buf.length - (buf.length % 2)));
  return {
    riffSize: buf.readUInt32LE(4),
    channels,
    sampleRate: buf.readUInt32LE(24),
    byteRate: buf.readUInt32LE(28),
    bits: buf.readUInt16LE(34),
    dataSize: buf.readUInt32LE(40),
    fileSize: buf.length,
    samples,
    frames: Math.floor(samples.length / channels),
  };
}

// Goertzel: amplitude (0..1 of full scale) of `hz` in one channel over the
// frames [from, to).
export function toneLevel(wav, channel, hz, from, to) {
  const w = (2 * Math.PI * hz) / wav.sampleRate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (let f = from; f < to; ++f) {
    const s0 = wav.samples[f * wav.channels + channel] / 32767 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return (2 * Math.sqrt(Math.max(power, 0))) / (to - from);
}

// A WAV whose recorder finished it: the patched sizes match the length.
export function finished(wav) {
  return wav !== null && wav.dataSize > 0 && wav.dataSize === wav.fileSize - 44 && wav.riffSize === wav.fileSize - 8;
}
