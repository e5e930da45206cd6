// The development runtime's recordings on their own, without a sound server:
// live levels from a growing file, the stereo rendering for the player, files
// still being written, rename and delete, and private modes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { PassThrough } from 'node:stream';
import { LevelMeter, analyse, streamStereo } from '../../../examples/runtime/dist/audio.mjs';
import { Recordings, checkName } from '../../../examples/runtime/dist/recordings.mjs';
import { explain } from '../../../examples/runtime/dist/recorder.mjs';
import { parseWav, tempDir, waitFor } from './support.mjs';

const dirs = [];
function scratch() {
  const d = tempDir('quorvane-recordings');
  dirs.push(d);
  return d;
}
after(() => { for (const d of dirs) fs.rmSync(d, { recursive: true, force: true }); });

// tapwell's header as it is while recording: both sizes still 0.
function header(channels, rate = 48000, dataBytes = 0) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(dataBytes ? dataBytes + 36 : 0, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * channels * 2, 28);
  h.writeUInt16LE(channels * 2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

function frames(list) {
  const b = Buffer.alloc(list.flat().length * 2);
  list.flat().forEach((s, i) => b.writeInt16LE(s, i * 2));
  return b;
}

// `count` frames of a square wave of the given amplitude per channel.
function square(count, amplitudes) {
  return frames(Array.from({ length: count }, (_, f) => amplitudes.map((a) => (f % 2 ? -a : a))));
}

function finishedWav(file, channels, data, rate = 48000) {
  fs.writeFileSync(file, Buffer.concat([header(channels, rate, data.length), data]));
}

test('levels come from the frames added since the last look', async () => {
  const file = path.join(scratch(), 'growing.wav');
  fs.writeFileSync(file, '');
  let now = 1_000_000;
  const meter = new LevelMeter(file, { now: () => now });

  // No header yet: nothing known, nothing loud.
  let l = await meter.read();
  assert.equal(l.channels, 0);
  assert.deepEqual(l.meters.map((m) => m.peak), [-90, -90, -90]);

  // Half scale in the system, a quiet microphone: -6 dBFS and -40 dBFS.
  fs.appendFileSync(file, header(3));
  fs.appendFileSync(file, square(4800, [16384, 8192, 328]));
  l = await meter.read();
  assert.equal(l.channels, 3);
  assert.deepEqual(l.meters.map((m) => [m.id, m.peak, m.rms]),
    [['system-left', -6, -6], ['system-right', -12, -12], ['microphone', -40, -40]]);
  assert.equal(l.meters[2].absent, false);

  // Only the new frames count, and a frame cut in half waits for its rest.
  const next = square(480, [3277, 0, 16384]);
  fs.appendFileSync(file, next.subarray(0, next.length - 3));
  l = await meter.read();
  assert.deepEqual(l.meters.map((m) => m.peak), [-20, -90, -6]);
  fs.appendFileSync(file, Buffer.concat([next.subarray(next.length - 3), square(1, [32767, 32767, 32767])]));
  l = await meter.read();
  assert.deepEqual(l.meters.map((m) => m.peak), [0, 0, 0], 'the completed frame and the new one');

  // Nothing new: the last levels stay.
  assert.deepEqual((await meter.read()).meters.map((m) => m.peak), [0, 0, 0]);

  // Six seconds of a silent microphone while the system plays.
  for (let s = 0; s < 6; ++s) {
    now += 1000;
    fs.appendFileSync(file, square(48000, [8192, 8192, 0]));
    l = await meter.read();
  }
  assert.deepEqual(l.noSound, ['microphone']);
  // Then the system goes quiet too, and the microphone comes back.
  for (let s = 0; s < 6; ++s) {
    now += 1000;
    fs.appendFileSync(file, square(48000, [0, 0, 8192]));
    l = await meter.read();
  }
  assert.deepEqual(l.noSound, ['system']);
  await meter.close();

  // A two-channel recording has no microphone meter and never misses one.
  const stereo = path.join(scratch(), 'stereo.wav');
  fs.writeFileSync(stereo, Buffer.concat([header(2), square(4800, [16384, 16384])]));
  const m2 = new LevelMeter(stereo, { now: () => now });
  now += 10_000;
  l = await m2.read();
  assert.equal(l.meters[2].absent, true);
  assert.deepEqual(l.noSound, []);
  await m2.close();

  // A meter that fell behind reads only the latest second.
  const behind = path.join(scratch(), 'behind.wav');
  fs.writeFileSync(behind, Buffer.concat([header(2, 8000), square(8000 * 3, [32767, 32767]), square(8000, [1036, 1036])]));
  const m3 = new LevelMeter(behind);
  assert.equal((await m3.read()).meters[0].peak, -30);
  await m3.close();
});

async function rendered(file, a, start, end) {
  const sink = new PassThrough();
  const chunks = [];
  sink.on('data', (c) => chunks.push(c));
  await streamStereo(file, a, start, end, sink);
  return Buffer.concat(chunks);
}

test('the player gets two channels with the microphone in both, never clipped', async () => {
  const dir = scratch();
  const cases = [
    {
      what: 'quiet: plain sums',
      channels: 3,
      in: [[1000, -2000, 500], [0, 0, -300], [-7, 7, 0]],
      out: [[1500, -1500], [-300, -300], [-7, 7]],
    },
    {
      // The loudest sum is 32766 + 32766: everything times 32767/65532.
      what: 'loud: scaled to fit',
      channels: 3,
      in: [[16000, -16000, 16000], [32766, 10000, 32766], [-2, 2, 4]],
      out: [[16000, 0], [32767, 21384], [1, 3]],
    },
    {
      what: 'two microphone channels: their mean',
      channels: 4,
      in: [[100, 200, 1000, 3000]],
      out: [[2100, 2200]],
    },
    { what: 'stereo: unchanged', channels: 2, in: [[32767, -32768], [5, -5]], out: [[32767, -32768], [5, -5]] },
    { what: 'mono: in both', channels: 1, in: [[-1234], [32767]], out: [[-1234, -1234], [32767, 32767]] },
  ];
  for (const c of cases) {
    const file = path.join(dir, `${c.what}.wav`);
    finishedWav(file, c.channels, frames(c.in));
    const a = await analyse(file);
    const whole = await rendered(file, a, 0, 44 + a.frames * 4 - 1);
    const wav = parseWav(whole);
    assert.equal(wav.channels, 2, c.what);
    assert.equal(wav.sampleRate, 48000, c.what);
    assert.equal(wav.byteRate, 48000 * 4, c.what);
    assert.equal(wav.dataSize, c.out.length * 4, c.what);
    assert.equal(wav.riffSize, whole.length - 8, c.what);
    assert.deepEqual(Array.from(wav.samples), c.out.flat(), c.what);
    // Any range of it is the same bytes, across the header's end too.
    for (const [s, e] of [[40, 49], [44, 47], [46, whole.length - 1], [0, 0]]) {
      assert.ok((await rendered(file, a, s, e)).equals(whole.subarray(s, e + 1)), `${c.what} ${s}-${e}`);
    }
  }

  // A long file: chunks join without a seam, and the waveform sees its end.
  const long = path.join(dir, 'long.wav');
  const count = 150_000;
  const data = frames(Array.from({ length: count }, (_, f) => [f % 1000, -(f % 1000), f < count - 1000 ? 0 : 20000]));
  finishedWav(long, 3, data);
  const a = await analyse(long);
  assert.equal(a.gain, 1);
  assert.equal(a.peaks.length, 600);
  assert.ok(a.peaks.at(-1) > 0.6 && a.peaks[0] < 0.04, `${a.peaks[0]} … ${a.peaks.at(-1)}`);
  const wav = parseWav(await rendered(long, a, 0, 44 + count * 4 - 1));
  for (const f of [0, 65535, 65536, 131072, count - 1]) {
    const mic = f < count - 1000 ? 0 : 20000;
    assert.deepEqual([wav.samples[2 * f], wav.samples[2 * f + 1]], [(f % 1000) + mic, -(f % 1000) + mic], `frame ${f}`);
  }
});

// A process that holds `file` open (flags 'r' or 'r+') until killed.
async function holder(file, flags) {
  const child = spawn(process.execPath, ['-e',
    `require('fs').openSync(${JSON.stringify(file)}, '${flags}'); console.log('open'); setInterval(() => {}, 1000)`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(child.stdout, 'data');
  return { pid: child.pid, stop: async () => { child.kill('SIGKILL'); await once(child, 'exit'); } };
}

test('a file a recorder still writes is listed as recording, whoever writes it', async () => {
  const dir = scratch();
  const rec = new Recordings(dir);
  const names = ['by other.wav', 'marked.wav', 'stale marker.wav', 'player.wav', 'ours.wav', 'killed.wav'];
  for (const n of names) finishedWav(path.join(dir, n), 2, square(4800, [1000, 1000]));
  // A recorder killed mid-way never patched its sizes.
  fs.writeFileSync(path.join(dir, 'killed.wav'), Buffer.concat([header(2), square(4800, [1000, 1000])]));

  const writer = await holder(path.join(dir, 'by other.wav'), 'r+');
  const reader = await holder(path.join(dir, 'player.wav'), 'r');
  // Another runtime's marker names its recorder; this one is alive and has
  // the file on its command line.
  const marked = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 30000)', path.join(dir, 'marked.wav')]);
  await rec.mark('marked.wav', marked.pid);
  const gone = spawn('true');
  await once(gone, 'exit');
  await rec.mark('stale marker.wav', gone.pid);
  try {
    const status = Object.fromEntries((await rec.list('ours.wav')).map((e) => [e.name, e.status]));
    assert.deepEqual(status, {
      'by other.wav': 'recording', 'marked.wav': 'recording', 'ours.wav': 'recording',
      'stale marker.wav': 'finished', 'player.wav': 'finished', 'killed.wav': 'cut-short',
    });
    assert.ok(!fs.existsSync(path.join(dir, '.stale marker.wav.recording')), 'a dead recorder\'s marker is cleared');
    for (const name of ['by other.wav', 'marked.wav', 'ours.wav']) {
      const entry = (await rec.list('ours.wav')).find((e) => e.name === name);
      assert.equal(entry.waveform, null, `${name}: no waveform while it grows`);
      assert.equal(await rec.playable(name, 'ours.wav'), null, name);
      assert.equal((await rec.remove(name, 'ours.wav')).code, 409, name);
      assert.equal((await rec.rename(name, 'x', 'ours.wav')).code, 409, name);
      assert.ok(fs.existsSync(path.join(dir, name)), name);
    }
  } finally {
    marked.kill('SIGKILL');
    await writer.stop();
    await reader.stop();
  }
  // Once the writers are gone the files are finished recordings.
  await waitFor(async () => (await rec.list()).every((e) => e.status !== 'recording'), 5000, 'the writers to go');
  assert.ok(await rec.playable('by other.wav'));
});

test('rename and delete take only listed names and never leave the folder', async () => {
  const root = scratch();
  const dir = path.join(root, 'recordings');
  const rec = new Recordings(dir);
  await rec.ensureDir();
  finishedWav(path.join(dir, 'a.wav'), 2, square(480, [1000, 1000]));
  finishedWav(path.join(dir, 'b.wav'), 2, square(480, [1000, 1000]));
  fs.writeFileSync(path.join(root, 'outside.wav'), 'keep');
  fs.symlinkSync(path.join(root, 'outside.wav'), path.join(dir, 'link.wav'));
  await rec.list(); // the waveforms are kept beside the files
  await rec.noteCut('a.wav', 'Recording stopped: the disk is full.');

  for (const [to, error] of [
    ['../escaped', /cannot contain \//], ['sub/dir', /cannot contain \//], ['..\\x', /cannot contain \//],
    [path.join(root, 'abs'), /cannot contain \//], ['.hidden', /cannot start with a dot/],
    ['..', /cannot start with a dot/], ['', /Type a name/], ['   ', /Type a name/], ['.wav', /Type a name/],
    ['a\u0000b', /control characters/], ['line\nbreak', /control characters/], ['x'.repeat(300), /too long/],
    [42, /Type a name/],
  ]) {
    const r = await rec.rename('a.wav', to);
    assert.equal(r.code, 400, JSON.stringify(to));
    assert.match(r.error, error, JSON.stringify(to));
  }
  // Never over another recording.
  assert.equal((await rec.rename('a.wav', 'b')).code, 409);
  assert.equal((await rec.rename('a.wav', 'B.wav')).ok, true, 'a different name');
  assert.equal((await rec.rename('B.wav', 'a')).ok, true);
  for (const from of ['../outside.wav', 'link.wav', 'missing.wav', '.a.wav.peaks.json', 'a', null]) {
    assert.equal((await rec.rename(from, 'fine')).code, 404, String(from));
    assert.equal((await rec.remove(from)).code, 404, String(from));
  }
  assert.equal(fs.readFileSync(path.join(root, 'outside.wav'), 'utf8'), 'keep');

  const r = await rec.rename('a.wav', '  Meeting with Ana — 1 ');
  assert.deepEqual(r, { ok: true, name: 'Meeting with Ana — 1.wav' });
  const names = fs.readdirSync(dir).sort();
  assert.deepEqual(names, ['.Meeting with Ana — 1.wav.cut.txt', '.Meeting with Ana — 1.wav.peaks.json',
    '.b.wav.peaks.json', 'Meeting with Ana — 1.wav', 'b.wav', 'link.wav'], 'the waveform and the note moved with it');
  const renamed = (await rec.list()).find((e) => e.name === r.name);
  assert.ok(renamed.waveform);
  assert.deepEqual([renamed.status, renamed.note], ['cut-short', 'Recording stopped: the disk is full.']);

  assert.deepEqual(await rec.remove('b.wav'), { ok: true });
  assert.deepEqual(await rec.remove(r.name), { ok: true });
  assert.deepEqual(fs.readdirSync(dir), ['link.wav'], 'nothing left behind');
  assert.deepEqual(checkName('song.WAV'), { name: 'song.WAV' });
});

test('folders the runtime creates are 0700 and its files 0600, whatever the umask', async () => {
  const root = scratch();
  const old = process.umask(0o022);
  try {
    // APP_DATA may not exist yet (a fresh ~/.local): every level it creates
    // is private.
    const rec = new Recordings(path.join(root, 'share', 'app', 'data', 'recordings'));
    const { file, name } = await rec.create(new Date(2026, 11, 17, 9, 5, 3));
    assert.equal(name, '2026-12-17 09-05-03.wav', 'local time');
    assert.equal((await rec.create(new Date(2026, 11, 17, 9, 5, 3))).name, '2026-12-17 09-05-03 (2).wav');
    for (const d of ['share', 'share/app', 'share/app/data', 'share/app/data/recordings']) {
      assert.equal(fs.statSync(path.join(root, d)).mode & 0o777, 0o700, d);
    }
    assert.equal(fs.statSync(root).mode & 0o777, 0o700, 'an existing parent is left alone');
    finishedWav(file, 2, square(480, [1000, 1000]));
    fs.chmodSync(file, 0o600);
    await rec.mark(name, process.pid);
    await rec.list();
    for (const f of fs.readdirSync(rec.dir)) {
      if (f.endsWith('(2).wav')) continue;
      assert.equal(fs.statSync(path.join(rec.dir, f)).mode & 0o777, 0o600, f);
    }
    // A recordings folder an older runtime left open is closed.
    fs.chmodSync(rec.dir, 0o755);
    await rec.ensureDir();
    assert.equal(fs.statSync(rec.dir).mode & 0o777, 0o700);
  } finally {
    process.umask(old);
  }
});

test("the recorder's last words become words for people", () => {
  const end = (lines, status = 1) => ({ lines, status, signal: null });
  for (const [lines, platform, words] of [
    [['tapwell: could not create system-audio tap — no sound server (PulseAudio or PipeWire) is reachable'], 'linux',
      /^Cannot record: no sound server is running\. Start PulseAudio or PipeWire/],
    [['tapwell: could not create system-audio tap — check the system-audio recording permission'], 'linux',
      /^Cannot record: no sound server is running/],
    [['tapwell: could not create system-audio tap — check the system-audio recording permission'], 'darwin',
      /System Settings → Privacy & Security → Screen & System Audio Recording/],
    [['tapwell: recording → /r/x.wav (SIGTERM to stop)', 'tapwell: wrote 1000 bytes, 3ch @48000Hz',
      'tapwell: capture failed: the sound server went away'], 'linux',
      /^Recording stopped: the sound stopped reaching the recorder \(the sound server went away\)\. What was recorded until then is kept\.$/],
    [['tapwell: wrote 4000 bytes, 2ch @48000Hz', 'tapwell: write failed: No space left on device'], 'linux',
      /^Recording stopped: the disk is full\. What was recorded until then is kept\./],
    [['tapwell: no default output device'], 'darwin', /no sound output/],
    [['tapwell: cannot open /x/y.wav'], 'linux', /could not create \/x\/y\.wav/],
  ]) {
    assert.match(explain(end(lines), { platform }), words, lines.at(-1));
  }
  assert.equal(explain(end(['tapwell: wrote 192000 bytes, 2ch @48000Hz'], 0)), null);
  assert.match(explain({ lines: [], status: null, signal: 'SIGKILL' }), /stopped unexpectedly \(signal SIGKILL\)/);
});
