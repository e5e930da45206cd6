// Runs the system-audio recorder (TAPWELL_BIN) one recording at a time:
// start with a fresh file, stop with SIGTERM, collect its standard-error
// lines, exit status and summary.
import { EventEmitter } from 'node:events';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { LevelMeter } from './audio.mjs';
import { FILE_MODE } from './recordings.mjs';

const START_LINE = 'tapwell: recording → ';
const SUMMARY = /^tapwell: wrote \d+ bytes, /;
const START_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 15_000;
const KEPT_LINES = 200;
// Levels reach the page at least ten times a second.
const LEVELS_MS = 90;

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {}
  }
  return null;
}

function executable(bin) {
  if (!bin.includes('/')) return onPath(bin);
  try {
    fs.accessSync(bin, fs.constants.X_OK);
    return fs.statSync(bin).isFile() ? bin : null;
  } catch {
    return null;
  }
}

// The shell ends this server with SIGKILL; the recorder notices that its
// parent is gone and finishes its file by itself.

// What the recorder's last words mean for the person at the window; null
// when it finished cleanly.
export function explain(end, { platform = process.platform } = {}) {
  if (end.status === 0) return null;
  const said = end.lines.filter((l) => l.startsWith('tapwell: ')).map((l) => l.slice('tapwell: '.length));
  const failure = said.filter((l) => !l.startsWith('wrote ') && !l.startsWith('recording → ')).at(-1);
  const kept = ' What was recorded until then is kept.';
  if (failure?.startsWith('capture failed: ')) {
    return `Recording stopped: the sound stopped reaching the recorder (${failure.slice(16)}).${kept}`;
  }
  if (failure?.startsWith('write failed: ')) {
    const why = failure.slice(14);
    if (/no space left/i.test(why)) return `Recording stopped: the disk is full.${kept} Free some space to record again.`;
    return `Recording stopped: the recording could not be written (${why}).${kept}`;
  }
  if (failure?.startsWith('could not create system-audio tap')) {
    // On Linux the tap is a PulseAudio stream: the only way to fail is no server.
    if (failure.includes('no sound server') || platform !== 'darwin') {
      return 'Cannot record: no sound server is running. Start PulseAudio or PipeWire ' +
        '(logging in to a desktop session does), then press Record again.';
    }
    return "Cannot record: Quorvane may not record this computer's sound. Allow it in System Settings → " +
      'Privacy & Security → Screen & System Audio Recording, then press Record again.';
  }
  if (failure === 'no default output device') return 'Cannot record: this computer has no sound output to record from.';
  if (failure?.startsWith('cannot open ')) return `Cannot record: the recorder could not create ${failure.slice(12)}.`;
  if (failure) return `The recorder failed: ${failure}`;
  return `The recorder stopped unexpectedly (${describe(end)}).${kept}`;
}

export class Recorder extends EventEmitter {
  // bin: TAPWELL_BIN; recordings: the Recordings folder (its dir may be null).
  constructor(bin, recordings) {
    super();
    this.bin = bin ?? '';
    this.recordings = recordings;
    this.current = null; // {child, name, file, phase, startedAt, exited}
    this.last = null;    // how the previous recording ended
    this.lines = [];
    this.levels = null;  // the latest levels while recording
  }

  state() {
    const c = this.current;
    return {
      status: c ? c.phase : 'idle',
      name: c ? c.name : null,
      startedAt: c ? c.startedAt : null,
      last: this.last,
    };
  }

  get busyName() {
    return this.current ? this.current.name : null;
  }

  line(text) {
    const entry = { at: new Date().toISOString(), text };
    this.lines.push(entry);
    if (this.lines.length > KEPT_LINES) this.lines.splice(0, this.lines.length - KEPT_LINES);
    this.emit('line', entry);
  }

  changed() {
    this.emit('state', this.state());
  }

  // {ok: true, name} once the recorder reports that capture runs, or
  // {ok: false, code, error}.
  async start() {
    if (this.current) {
      return { ok: false, code: 409,
        error: `A recording is already running (${this.current.name}). Stop it before starting another.` };
    }
    let ended, settle;
    const c = {
      child: null, name: null, file: null, phase: 'starting', startedAt: null,
      exited: new Promise((resolve) => { ended = resolve; }),
      // Resolved once `last` describes this recording's end.
      settled: new Promise((resolve) => { settle = resolve; }),
    };
    c.settle = settle;
    this.current = c;
    const fail = (code, error) => {
      ended({ status: null, signal: null, lines: [], spawnError: null });
      this.current = null;
      this.last = { name: c.name, ok: false, status: null, signal: null, summary: null, message: error };
      this.line(error);
      this.changed();
      settle();
      return { ok: false, code, error };
    };
    if (!this.recordings.dir) return fail(500, 'Cannot record: APP_DATA is not set, so there is no recordings folder.');
    if (!this.bin) return fail(500, 'Cannot record: no recorder is configured (TAPWELL_BIN is empty).');
    const bin = executable(this.bin);
    if (!bin) {
      return fail(500, `Cannot record: the recorder program is missing (${this.bin} was not found or cannot be run).`);
    }
    try {
      Object.assign(c, await this.recordings.create());
    } catch (e) {
      if (e.code === 'ENOSPC') return fail(507, `Cannot record: the disk holding ${this.recordings.dir} is full.`);
      return fail(500, `Cannot record: cannot create a file in ${this.recordings.dir}: ${e.message}`);
    }
    this.changed();

    const child = spawn(bin, [c.file], { stdio: ['ignore', 'ignore', 'pipe'] });
    c.child = child;
    if (child.pid) await this.recordings.mark(c.name, child.pid).catch(() => {});
    const lines = [];
    let started;
    const startedOrExited = new Promise((resolve) => { started = resolve; });
    let partial = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const text = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        lines.push(text);
        this.line(text);
        if (text.startsWith(START_LINE)) started(true);
      }
    });
    let spawnError = null;
    child.on('error', (e) => { spawnError = e; });
    child.on('close', (status, signal) => {
      if (partial) { lines.push(partial); this.line(partial); partial = ''; }
      ended({ status, signal, lines, spawnError });
    });
    c.exited.then(() => started(false));
    // Stop was asked for before the recorder existed.
    if (c.phase === 'stopping') child.kill('SIGTERM');

    let timer;
    const timedOut = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), START_TIMEOUT_MS); });
    const outcome = await Promise.race([startedOrExited, timedOut]);
    clearTimeout(timer);
    if (outcome === true) {
      // Stopped while starting: stop() is already waiting for it.
      if (c.phase === 'starting') c.phase = 'recording';
      c.startedAt = new Date().toISOString();
      this.watchLevels(c);
      c.exited.then((end) => this.finished(c, end));
      console.log(`runtime: recording ${c.name}`);
      this.changed();
      return { ok: true, name: c.name };
    }
    if (outcome === 'timeout') child.kill('SIGTERM');
    const end = await c.exited;
    await this.recordings.unmark(c.name);
    await fs.promises.unlink(c.file).catch(() => {});
    let error;
    if (end.spawnError) error = `Cannot record: could not start ${this.bin}: ${end.spawnError.message}`;
    else if (outcome === 'timeout') error = `Cannot record: the recorder did not start within ${START_TIMEOUT_MS / 1000} s.`;
    else error = explain(end) ?? `Cannot record: the recorder exited with ${describe(end)} before it started.`;
    this.current = null;
    this.last = { name: c.name, ok: false, status: end.status, signal: end.signal, summary: null, message: error };
    this.changed();
    settle();
    return { ok: false, code: 500, error };
  }

  // Reads the growing file's new frames every LEVELS_MS and emits 'levels'
  // until the recorder ends.
  watchLevels(c) {
    const meter = new LevelMeter(c.file);
    let busy = false;
    const timer = setInterval(async () => {
      if (busy) return;
      busy = true;
      const levels = await meter.read();
      busy = false;
      if (this.current !== c) return;
      this.levels = levels;
      this.emit('levels', levels);
    }, LEVELS_MS);
    c.exited.then(() => {
      clearInterval(timer);
      this.levels = null;
      meter.close();
    });
  }

  async finished(c, end) {
    if (this.current !== c) return;
    await this.recordings.unmark(c.name);
    await fs.promises.chmod(c.file, FILE_MODE).catch(() => {});
    this.current = null;
    const summary = [...end.lines].reverse().find((l) => SUMMARY.test(l)) ?? null;
    const ok = end.status === 0;
    const message = explain(end);
    this.last = { name: c.name, ok, status: end.status, signal: end.signal, summary, message };
    if (!ok) await this.recordings.noteCut(c.name, message);
    // The waveform is worked out once, now, and kept beside the file.
    await this.recordings.find(c.name).catch(() => null);
    console.log(`runtime: recording ${c.name} ended with ${describe(end)}`);
    this.changed();
    this.emit('recordings');
    c.settle();
  }

  // Sends SIGTERM and waits until the recorder has finished its file.
  async stop() {
    const c = this.current;
    if (!c) return { ok: false, code: 409, error: 'Nothing is recording.' };
    if (c.phase !== 'stopping') {
      c.phase = 'stopping';
      this.changed();
    }
    if (c.child) c.child.kill('SIGTERM');
    const kill = setTimeout(() => c.child?.kill('SIGKILL'), STOP_TIMEOUT_MS);
    const end = await c.exited;
    clearTimeout(kill);
    await c.settled;
    return { ok: true, last: this.last, status: end.status, signal: end.signal };
  }
}

function describe(end) {
  return end.signal ? `signal ${end.signal}` : `status ${end.status}`;
}
