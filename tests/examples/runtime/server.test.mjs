// The development runtime server over HTTP: the token-for-cookie exchange,
// recording from a private PulseAudio server through the real recorder, and
// serving only listed recordings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  TAPWELL, TOKEN, api, finished, login, parseWav, playTone, sleep, startPulse, startServer,
  tempDir, toneLevel, waitFor,
} from './support.mjs';

const TONE_HZ = 1000;
const OFF_HZ = 1370;
const NO_SOUND_SERVER = /^Cannot record: no sound server is running\. Start PulseAudio or PipeWire/;

let pulse, tone;
const cleanups = [];
before(async () => {
  pulse = await startPulse();
  tone = await playTone(pulse, TONE_HZ, 120);
});
after(async () => {
  for (const c of cleanups.reverse()) await c();
  tone?.stop();
  await pulse?.stop();
});

async function serverWith(env) {
  const appData = tempDir('quorvane-runtime-data');
  const server = await startServer({ APP_DATA: appData, PULSE_SERVER: pulse.address, ...env });
  cleanups.push(async () => {
    await server.kill();
    fs.rmSync(appData, { recursive: true, force: true });
  });
  return { server, appData, recDir: path.join(appData, 'recordings') };
}

// A request whose path goes out exactly as written (fetch would normalise
// "..").
function rawGet(server, rawPath, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: rawPath, headers: { cookie } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

// Collects the server-sent events of one connection.
function listen(server, cookie) {
  const events = [];
  const abort = new AbortController();
  const done = (async () => {
    const r = await fetch(`${server.base}/api/events`, { headers: { cookie }, signal: abort.signal });
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^text\/event-stream/);
    const decoder = new TextDecoder();
    let buf = '';
    for await (const chunk of r.body) {
      buf += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const frame = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const type = /^event: (.*)$/m.exec(frame)?.[1];
        const data = /^data: (.*)$/m.exec(frame)?.[1];
        if (type && data) events.push({ type, data: JSON.parse(data) });
      }
    }
  })().catch((e) => { if (e.name !== 'AbortError') throw e; });
  return { events, lines: () => events.filter((e) => e.type === 'line').map((e) => e.data.text),
    close: async () => { abort.abort(); await done; } };
}

test('the launch token buys a session cookie; nothing answers without it', async () => {
  const { server } = await serverWith({ TAPWELL_BIN: '' });

  for (const query of ['', 'token=', `token=${TOKEN.toUpperCase()}`, `token=${TOKEN}x`,
    `token=${TOKEN.slice(0, -1)}`, 'token=%00']) {
    const r = await fetch(`${server.base}/?${query}`, { redirect: 'manual' });
    assert.equal(r.status, 401, query);
    assert.equal(r.headers.get('set-cookie'), null, query);
    assert.match(await r.text(), /Not authorized/);
  }
  const posted = await fetch(`${server.base}/?token=${TOKEN}`, { method: 'POST', redirect: 'manual' });
  assert.equal(posted.status, 401);

  const r = await fetch(`${server.base}/?token=${TOKEN}`, { redirect: 'manual' });
  assert.equal(r.status, 303);
  assert.equal(r.headers.get('location'), '/');
  const setCookie = r.headers.get('set-cookie');
  assert.match(setCookie, /; HttpOnly/);
  assert.match(setCookie, /; SameSite=Strict/);
  assert.match(setCookie, /; Path=\//);
  const cookie = setCookie.split(';')[0];
  assert.ok(!cookie.includes(TOKEN), 'the cookie is a session secret, not the token');

  const page = await api(server, cookie, 'GET', '/');
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('cache-control'), 'no-store', 'the start page is never kept');
  assert.equal(r.headers.get('cache-control'), 'no-store', 'nor the token exchange');
  assert.match(page.body, /id="record"/);
  assert.match(page.body, /id="stop"/);
  assert.match(page.headers.get('content-security-policy'), /script-src 'self'/);

  const routes = [['GET', '/'], ['GET', '/app.js'], ['GET', '/app.css'], ['GET', '/api/state'],
    ['GET', '/api/recordings'], ['GET', '/api/events'], ['POST', '/api/record'], ['POST', '/api/stop'],
    ['GET', '/recordings/x.wav'], ['HEAD', '/recordings/x.wav'], ['GET', '/recordings/x.wav?download'],
    ['DELETE', '/api/recordings/x.wav'], ['POST', '/api/recordings/x.wav/rename'],
    ['GET', '/nowhere']];
  const wrongCookies = ['', 'quorvane_session=', `quorvane_session=${TOKEN}`,
    `${cookie}x`, cookie.replace(/.$/, (c) => (c === 'A' ? 'B' : 'A'))];
  for (const [method, route] of routes) {
    for (const wrong of wrongCookies) {
      const res = await api(server, wrong, method, route);
      assert.equal(res.status, 401, `${method} ${route} with "${wrong}"`);
    }
    assert.notEqual((await api(server, cookie, method, route === '/api/events' ? '/api/state' : route)).status, 401);
  }

  // State changes only from the page's own origin.
  for (const [method, route] of [['POST', '/api/record'], ['DELETE', '/api/recordings/x.wav'],
    ['POST', '/api/recordings/x.wav/rename']]) {
    assert.equal((await api(server, cookie, method, route, { origin: 'http://evil.example' })).status, 403, route);
  }
  assert.equal((await api(server, cookie, 'GET', '/api/record')).status, 405);
  const noRecorder = await api(server, cookie, 'POST', '/api/record', { origin: server.base });
  assert.equal(noRecorder.status, 500);
  assert.match(noRecorder.json.error, /no recorder is configured/);
});

test('an empty AUTH_TOKEN accepts no token at all', async () => {
  const { server } = await serverWith({ AUTH_TOKEN: '' });
  for (const query of ['token=', 'token']) {
    const r = await fetch(`${server.base}/?${query}`, { redirect: 'manual' });
    assert.equal(r.status, 401, query);
  }
});

test('records the tone that plays, then serves the file with ranges', async () => {
  const { server, appData, recDir } = await serverWith({ TAPWELL_BIN: TAPWELL });
  const cookie = await login(server);
  const sse = listen(server, cookie);

  const started = await api(server, cookie, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  const name = started.json.name;
  assert.match(name, /^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \(\d+\))?\.wav$/);
  assert.equal(started.json.recorder.status, 'recording');

  const again = await api(server, cookie, 'POST', '/api/record');
  assert.equal(again.status, 409);
  assert.match(again.json.error, /already running/);
  // The file being written is shown as such, and not offered yet.
  const growing = (await api(server, cookie, 'GET', '/api/recordings')).json;
  assert.deepEqual(growing.map((e) => [e.name, e.status, e.waveform]), [[name, 'recording', null]]);
  for (const route of [`/recordings/${encodeURIComponent(name)}`, `/recordings/${encodeURIComponent(name)}?download`]) {
    assert.equal(await rawGet(server, route, cookie), 404, route);
  }
  assert.equal((await api(server, cookie, 'DELETE', `/api/recordings/${encodeURIComponent(name)}`)).status, 409);

  await sleep(2000);
  // Live levels of the tone (half scale: -6 dBFS) in both system channels.
  const levels = sse.events.filter((e) => e.type === 'levels').map((e) => e.data);
  assert.ok(levels.length >= 10, `${levels.length} level updates`);
  const latest = levels.at(-1);
  assert.equal(latest.channels, 2);
  for (const m of latest.meters.slice(0, 2)) {
    assert.ok(m.peak > -7.5 && m.peak < -4.5, `${m.id} peak ${m.peak}`);
    assert.ok(m.rms > -10.5 && m.rms < -7.5, `${m.id} rms ${m.rms}`);
  }
  assert.equal(latest.meters[2].absent, true, 'no microphone');
  assert.deepEqual(latest.noSound, []);
  const stopped = await api(server, cookie, 'POST', '/api/stop');
  assert.equal(stopped.status, 200, stopped.body);
  assert.equal(stopped.json.status, 0);
  assert.equal(stopped.json.name, name);
  const summary = /^tapwell: wrote (\d+) bytes, 2ch @48000Hz$/.exec(stopped.json.summary);
  assert.ok(summary, stopped.json.summary);
  assert.equal(stopped.json.recorder.status, 'idle');
  assert.equal((await api(server, cookie, 'POST', '/api/stop')).status, 409);

  await waitFor(() => sse.lines().some((l) => l.startsWith('tapwell: wrote ')), 5000, 'the summary event');
  await sse.close();
  assert.ok(sse.lines().includes(`tapwell: recording → ${path.join(recDir, name)} (SIGTERM to stop)`), sse.lines().join('\n'));
  assert.ok(sse.events.some((e) => e.type === 'state' && e.data.status === 'recording'));

  const list = (await api(server, cookie, 'GET', '/api/recordings')).json;
  assert.equal(list.length, 1);
  const size = fs.statSync(path.join(recDir, name)).size;
  assert.equal(list[0].name, name);
  assert.equal(list[0].size, size);
  assert.equal(list[0].status, 'finished');
  assert.ok(list[0].duration > 1.8 && list[0].duration < 3.5, `duration ${list[0].duration}`);
  // A steady tone from start to end: a flat waveform at half scale.
  assert.ok(list[0].waveform.slice(-300).every((p) => p > 0.4 && p < 0.6), 'the waveform');
  assert.ok(fs.existsSync(path.join(recDir, `.${name}.peaks.json`)), 'kept beside the recording');

  const r = await fetch(`${server.base}/recordings/${encodeURIComponent(name)}`, { headers: { cookie } });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'audio/wav');
  assert.equal(r.headers.get('accept-ranges'), 'bytes');
  const body = Buffer.from(await r.arrayBuffer());
  assert.equal(body.length, size);
  const wav = parseWav(body);
  assert.ok(finished(wav), 'header sizes match the length');
  assert.equal(wav.dataSize, Number(summary[1]));
  assert.equal(wav.channels, 2);
  const last = [wav.frames - wav.sampleRate, wav.frames];
  for (const ch of [0, 1]) {
    assert.ok(toneLevel(wav, ch, TONE_HZ, ...last) > 0.3, `tone in channel ${ch}`);
    assert.ok(toneLevel(wav, ch, OFF_HZ, ...last) < 0.02, `nothing else in channel ${ch}`);
  }

  for (const [range, status, first, end] of [
    ['bytes=0-43', 206, 0, 43],
    ['bytes=-100', 206, size - 100, size - 1],
    [`bytes=${size - 10}-`, 206, size - 10, size - 1],
    [`bytes=100-${size + 5000}`, 206, 100, size - 1],
    [`bytes=${size}-`, 416],
    ['bytes=-0', 416],
    ['bytes=abc', 200, 0, size - 1],
    ['bytes=50-10', 200, 0, size - 1],
  ]) {
    const res = await fetch(`${server.base}/recordings/${name}`, { headers: { cookie, range } });
    const got = Buffer.from(await res.arrayBuffer());
    assert.equal(res.status, status, range);
    if (status === 416) {
      assert.equal(res.headers.get('content-range'), `bytes */${size}`, range);
      continue;
    }
    assert.ok(got.equals(body.subarray(first, end + 1)), range);
    if (status === 206) assert.equal(res.headers.get('content-range'), `bytes ${first}-${end}/${size}`, range);
  }

  const download = await fetch(`${server.base}/recordings/${name}?download`, { headers: { cookie } });
  assert.equal(download.status, 200);
  assert.match(download.headers.get('content-disposition'), new RegExp(`^attachment; filename="${name}"`));
  await download.arrayBuffer();

  // Names outside the listing never reach the file system.
  fs.writeFileSync(path.join(appData, 'secret.wav'), body);
  fs.symlinkSync(path.join(appData, 'secret.wav'), path.join(recDir, 'link.wav'));
  fs.mkdirSync(path.join(recDir, 'folder.wav'));
  for (const raw of ['/recordings/../secret.wav', '/recordings/..%2Fsecret.wav', '/recordings/%2e%2e%2fsecret.wav',
    '/recordings/..%2F..%2Fsecret.wav', `/recordings/%2F${encodeURIComponent(path.join(appData, 'secret.wav').slice(1))}`,
    '/recordings/link.wav', '/recordings/folder.wav', '/recordings/', '/recordings/%E0%A4%A',
    `/recordings/${encodeURIComponent(name)}%00`, `/recordings/${encodeURIComponent(name)}/..`]) {
    assert.equal(await rawGet(server, raw, cookie), 404, raw);
  }
});

test('a recorder that cannot start shows its message and leaves no file', async () => {
  for (const [what, env, message] of [
    ['missing recorder', { TAPWELL_BIN: '/nonexistent/tapwell' }, /\/nonexistent\/tapwell was not found/],
    ['no sound server', { TAPWELL_BIN: TAPWELL, PULSE_SERVER: 'unix:/nonexistent/native' }, NO_SOUND_SERVER],
  ]) {
    const { server, recDir } = await serverWith(env);
    const cookie = await login(server);
    // Twice: a failure does not leave the recorder busy.
    for (let i = 0; i < 2; ++i) {
      const r = await api(server, cookie, 'POST', '/api/record');
      assert.equal(r.status, 500, what);
      assert.match(r.json.error, message, what);
    }
    const state = (await api(server, cookie, 'GET', '/api/state')).json;
    assert.equal(state.recorder.status, 'idle', what);
    assert.match(state.recorder.last.message, message, what);
    assert.deepEqual(fs.existsSync(recDir) ? fs.readdirSync(recDir) : [], [], what);
  }
});

// The shell ends the server with SIGKILL; a shell that dies closes its stdin.
test('the server finishes a running recording however it ends', async () => {
  for (const how of ['stdin EOF', 'SIGTERM', 'SIGKILL']) {
    const { server, recDir } = await serverWith({ TAPWELL_BIN: TAPWELL });
    const cookie = await login(server);
    const started = await api(server, cookie, 'POST', '/api/record');
    assert.equal(started.status, 200, started.body);
    const file = path.join(recDir, started.json.name);
    await sleep(2000);

    if (how === 'stdin EOF') server.child.stdin.end();
    else server.child.kill(how);
    const [code, signal] = await server.exited;
    if (how === 'SIGKILL') {
      assert.equal(signal, 'SIGKILL');
      // The recorder outlives the server only long enough to finish.
      await waitFor(() => finished(parseWav(fs.readFileSync(file))), 5000, `${file} finished`);
    } else {
      assert.equal(code, 0, `${how}: ${server.output()}`);
      assert.ok(finished(parseWav(fs.readFileSync(file))), `${how}: finished when the server exits`);
    }
    const wav = parseWav(fs.readFileSync(file));
    assert.ok(wav.frames > 1.5 * wav.sampleRate, `${how}: ${wav.frames} frames`);
    const level = toneLevel(wav, 0, TONE_HZ, wav.frames - wav.sampleRate / 2, wav.frames);
    assert.ok(level > 0.3, `${how}: tone level ${level}`);
  }
});

test('a recorder that dies on its own is reported and frees the recorder', async () => {
  const { server, recDir } = await serverWith({ TAPWELL_BIN: TAPWELL });
  const cookie = await login(server);
  const started = await api(server, cookie, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  const file = path.join(recDir, started.json.name);
  const pid = Number(spawnSync('pgrep', ['-f', '-n', file], { encoding: 'utf8' }).stdout.trim());
  assert.ok(pid > 0, 'the recorder runs');
  process.kill(pid, 'SIGKILL');

  const state = await waitFor(async () => {
    const s = (await api(server, cookie, 'GET', '/api/state')).json;
    return s.recorder.status === 'idle' && s;
  }, 5000, 'the recorder to be idle');
  assert.equal(state.recorder.last.ok, false);
  assert.equal(state.recorder.last.signal, 'SIGKILL');
  assert.match(state.recorder.last.message, /stopped unexpectedly \(signal SIGKILL\)/);
  assert.equal((await api(server, cookie, 'POST', '/api/stop')).status, 409);
  const again = await api(server, cookie, 'POST', '/api/record');
  assert.equal(again.status, 200, again.body);
  assert.equal((await api(server, cookie, 'POST', '/api/stop')).json.status, 0);
});

// A server of its own on a PulseAudio of its own (this test stops it).
async function ownPulseServer(pulseOptions, env = {}) {
  const own = await startPulse(pulseOptions);
  const ownTone = await playTone(own, TONE_HZ, 120);
  cleanups.push(async () => { ownTone.stop(); await own.stop(); });
  const appData = tempDir('quorvane-runtime-data');
  const server = await startServer({ APP_DATA: appData, PULSE_SERVER: own.address, TAPWELL_BIN: TAPWELL, ...env });
  cleanups.push(async () => {
    await server.kill();
    fs.rmSync(appData, { recursive: true, force: true });
  });
  return { own, server, appData, recDir: path.join(appData, 'recordings') };
}

test('with a microphone: its meter, and a player rendering in two channels', async () => {
  const MIC_HZ = 440;
  const { server, recDir } = await ownPulseServer({ micHz: MIC_HZ });
  const cookie = await login(server);
  const sse = listen(server, cookie);
  const started = await api(server, cookie, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  const name = started.json.name;
  await waitFor(() => sse.events.some((e) => e.type === 'levels' && e.data.channels === 3), 10_000, 'three channels');
  await sleep(1500);
  const levels = sse.events.filter((e) => e.type === 'levels').at(-1).data;
  const mic = levels.meters.find((m) => m.id === 'microphone');
  assert.equal(mic.absent, false);
  assert.ok(mic.peak > -7.5 && mic.peak < -4.5, `microphone peak ${mic.peak}`);
  assert.equal((await api(server, cookie, 'POST', '/api/stop')).json.status, 0);
  await sse.close();

  const original = parseWav(fs.readFileSync(path.join(recDir, name)));
  assert.equal(original.channels, 3, 'the file stays as the recorder wrote it');
  const download = await fetch(`${server.base}/recordings/${encodeURIComponent(name)}?download`, { headers: { cookie } });
  assert.ok(Buffer.from(await download.arrayBuffer()).equals(fs.readFileSync(path.join(recDir, name))));

  const r = await fetch(`${server.base}/recordings/${encodeURIComponent(name)}`, { headers: { cookie } });
  assert.equal(r.status, 200);
  const body = Buffer.from(await r.arrayBuffer());
  assert.equal(Number(r.headers.get('content-length')), body.length);
  const play = parseWav(body);
  assert.ok(finished(play), 'a complete header');
  assert.equal(play.channels, 2);
  assert.equal(play.frames, original.frames);
  const last = [play.frames - play.sampleRate, play.frames];
  for (const ch of [0, 1]) {
    // The sum of two half-scale sines peaks at full scale: both kept, nearly whole.
    assert.ok(toneLevel(play, ch, TONE_HZ, ...last) > 0.45, `system tone in channel ${ch}`);
    assert.ok(toneLevel(play, ch, MIC_HZ, ...last) > 0.45, `microphone in channel ${ch}`);
  }
  // Not clipped: every sample is the system plus the microphone times one
  // and the same factor, the loudest ones too.
  let [low, high] = [Infinity, 0];
  for (let f = 0; f < play.frames; ++f) {
    for (const ch of [0, 1]) {
      const sum = original.samples[f * 3 + ch] + original.samples[f * 3 + 2];
      if (Math.abs(sum) < 4000) continue;
      const ratio = play.samples[f * 2 + ch] / sum;
      [low, high] = [Math.min(low, ratio), Math.max(high, ratio)];
    }
  }
  assert.ok(high <= 1 && high - low < 0.001, `scaled by ${low} to ${high}`);
  // The player seeks with ranges into the rendering.
  const tail = await fetch(`${server.base}/recordings/${encodeURIComponent(name)}`, { headers: { cookie, range: 'bytes=-4000' } });
  assert.equal(tail.status, 206);
  assert.equal(tail.headers.get('content-range'), `bytes ${body.length - 4000}-${body.length - 1}/${body.length}`);
  assert.ok(Buffer.from(await tail.arrayBuffer()).equals(body.subarray(body.length - 4000)));
});

test('a second runtime on the same folder shows the first one\'s recording as recording', async () => {
  const { server: first, appData } = await serverWith({ TAPWELL_BIN: TAPWELL });
  const second = await startServer({ APP_DATA: appData, PULSE_SERVER: pulse.address, TAPWELL_BIN: TAPWELL });
  cleanups.push(() => second.kill());
  const [c1, c2] = [await login(first), await login(second)];
  const started = await api(first, c1, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  const name = started.json.name;
  const enc = encodeURIComponent(name);
  await sleep(1000);

  const seen = (await api(second, c2, 'GET', '/api/recordings')).json;
  assert.deepEqual(seen.map((e) => [e.name, e.status]), [[name, 'recording']]);
  assert.equal(await rawGet(second, `/recordings/${enc}`, c2), 404);
  assert.equal((await api(second, c2, 'DELETE', `/api/recordings/${enc}`)).status, 409);

  assert.equal((await api(first, c1, 'POST', '/api/stop')).json.status, 0);
  const after = await waitFor(async () => {
    const list = (await api(second, c2, 'GET', '/api/recordings')).json;
    return list[0]?.status === 'finished' && list;
  }, 5000, 'the recording to be finished');
  assert.ok(after[0].waveform.length > 100);
  assert.equal(await rawGet(second, `/recordings/${enc}`, c2), 200);
});

test('recordings are private, and rename and delete work over HTTP', async () => {
  const top = tempDir('quorvane-runtime-fresh');
  cleanups.push(() => fs.rmSync(top, { recursive: true, force: true }));
  const appData = path.join(top, 'home', '.local', 'share', 'app', 'data');
  const { server } = await serverWith({ TAPWELL_BIN: TAPWELL, APP_DATA: appData });
  const recDir = path.join(appData, 'recordings');
  const cookie = await login(server);
  const started = await api(server, cookie, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  await sleep(1000);
  await api(server, cookie, 'POST', '/api/stop');
  const name = started.json.name;
  for (let d = recDir; d !== path.dirname(path.dirname(path.dirname(appData))); d = path.dirname(d)) {
    assert.equal(fs.statSync(d).mode & 0o777, 0o700, d);
  }
  for (const f of fs.readdirSync(recDir)) assert.equal(fs.statSync(path.join(recDir, f)).mode & 0o777, 0o600, f);
  assert.deepEqual(fs.readdirSync(recDir).sort(), [`.${name}.peaks.json`, name]);
  if (process.getuid?.() === 0) {
    // Another user of the machine, with every folder above opened to all:
    // the recordings folder's own mode and then the file's keep it out.
    for (let d = path.dirname(recDir); d !== path.dirname(top); d = path.dirname(d)) fs.chmodSync(d, 0o755);
    const as = (...cmd) => spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', ...cmd]);
    assert.equal(as('ls', appData).status, 0, 'setpriv works');
    assert.notEqual(as('ls', recDir).status, 0, 'nobody cannot look into the recordings folder');
    fs.chmodSync(recDir, 0o755);
    assert.equal(as('ls', recDir).status, 0);
    assert.notEqual(as('cat', path.join(recDir, name)).status, 0, 'nor read a recording');
    fs.chmodSync(recDir, 0o700);
  }
  const rename = (from, to) => fetch(`${server.base}/api/recordings/${encodeURIComponent(from)}/rename`,
    { method: 'POST', headers: { cookie, 'content-type': 'application/json' }, body: JSON.stringify({ name: to }) });
  for (const hostile of ['../../escaped', '/tmp/abs', '.hidden', 'a\\b']) {
    const r = await rename(name, hostile);
    assert.equal(r.status, 400, hostile);
  }
  const bad = await fetch(`${server.base}/api/recordings/${encodeURIComponent(name)}/rename`,
    { method: 'POST', headers: { cookie }, body: 'not json' });
  assert.equal(bad.status, 400);
  const r = await rename(name, 'Call with the bank');
  assert.equal(r.status, 200);
  assert.deepEqual(await r.json(), { name: 'Call with the bank.wav' });
  assert.deepEqual(fs.readdirSync(recDir).sort(), ['.Call with the bank.wav.peaks.json', 'Call with the bank.wav']);
  assert.equal(await rawGet(server, `/recordings/Call%20with%20the%20bank.wav`, cookie), 200);
  assert.equal((await api(server, cookie, 'DELETE', '/api/recordings/..%2Fsecret.wav')).status, 404);
  assert.equal((await api(server, cookie, 'DELETE', '/api/recordings/Call%20with%20the%20bank.wav')).status, 200);
  assert.deepEqual(fs.readdirSync(recDir), []);
});

test('capture lost mid-way is explained; what was recorded stays listed and playable', async () => {
  // tapwell waits for a restarted sound server; this one never comes back.
  const { own, server } = await ownPulseServer(undefined, { TAPWELL_RECONNECT_SECONDS: '2' });
  const cookie = await login(server);
  const started = await api(server, cookie, 'POST', '/api/record');
  assert.equal(started.status, 200, started.body);
  await sleep(2000);
  await own.kill();
  const state = await waitFor(async () => {
    const s = (await api(server, cookie, 'GET', '/api/state')).json;
    return s.recorder.status === 'idle' && s;
  }, 15_000, 'the recorder to give up');
  assert.equal(state.recorder.last.ok, false);
  assert.match(state.recorder.last.message,
    /^Recording stopped: the sound stopped reaching the recorder \(.+\)\. What was recorded until then is kept\.$/);
  const [entry] = (await api(server, cookie, 'GET', '/api/recordings')).json;
  assert.equal(entry.name, started.json.name);
  assert.equal(entry.status, 'cut-short');
  assert.equal(entry.note, state.recorder.last.message, 'the reason stays beside it');
  assert.ok(entry.duration > 1, `duration ${entry.duration}`);
  const r = await fetch(`${server.base}/recordings/${encodeURIComponent(entry.name)}`, { headers: { cookie } });
  assert.equal(r.status, 200);
  assert.ok(parseWav(Buffer.from(await r.arrayBuffer())).frames > 48000);
});

test('a full disk is explained; what was recorded stays listed and playable',
  { skip: process.getuid?.() !== 0 && 'mounting a small tmpfs needs root' }, async () => {
    const mount = tempDir('quorvane-runtime-full');
    const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=512k,mode=0700', 'tmpfs', mount]);
    assert.equal(mounted.status, 0, String(mounted.stderr));
    cleanups.push(() => { spawnSync('umount', ['-l', mount]); fs.rmSync(mount, { recursive: true, force: true }); });
    const { server } = await serverWith({ TAPWELL_BIN: TAPWELL, APP_DATA: mount });
    const cookie = await login(server);
    const started = await api(server, cookie, 'POST', '/api/record');
    assert.equal(started.status, 200, started.body);
    // 512 KiB hold under three seconds of stereo.
    const state = await waitFor(async () => {
      const s = (await api(server, cookie, 'GET', '/api/state')).json;
      return s.recorder.status === 'idle' && s;
    }, 20_000, 'the disk to fill');
    assert.match(state.recorder.last.message, /^Recording stopped: the disk is full\. What was recorded until then is kept\./);
    const [entry] = (await api(server, cookie, 'GET', '/api/recordings')).json;
    assert.equal(entry.name, started.json.name);
    assert.ok(entry.waveform, 'a waveform, if only in memory');
    const r = await fetch(`${server.base}/recordings/${encodeURIComponent(entry.name)}`, { headers: { cookie } });
    assert.equal(r.status, 200);
    assert.ok(parseWav(Buffer.from(await r.arrayBuffer())).frames > 24000);
  });
