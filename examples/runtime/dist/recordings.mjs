// The recordings folder: listing with WAV facts and waveforms, telling the
// files a recorder still writes from finished ones, rename and delete, and
// serving one listed file with byte ranges (the original for download, a
// stereo rendering for the page's player). Everything the runtime creates
// here is private to the user: folders 0700, files 0600.
import fs from 'node:fs';
import path from 'node:path';
import { analyse, readHead, streamStereo, wavInfo } from './audio.mjs';

export { wavInfo };

const WAV_NAME = /\.wav$/i;
export const DIR_MODE = 0o700;
export const FILE_MODE = 0o600;
const MAX_NAME_BYTES = 200;
const WRITERS_TTL_MS = 1000;

// Sidecars live beside the recording as hidden files; a recording's own name
// never starts with a dot, so they cannot collide with one.
const peaksFile = (name) => `.${name}.peaks.json`;
const markerFile = (name) => `.${name}.recording`;
// Why a recording ended early, in words.
const cutFile = (name) => `.${name}.cut.txt`;
// What moves and goes with a recording.
const kept = (name) => [peaksFile(name), cutFile(name)];

function two(n) { return String(n).padStart(2, '0'); }

// Local time, as the user reads a clock: 2026-12-17 14-05-03.
export function timeName(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}-${two(date.getMinutes())}-${two(date.getSeconds())}`;
}

// A name the user typed for a recording: {name} with ".wav" added when
// missing, or {error} in words.
export function checkName(text) {
  if (typeof text !== 'string') return { error: 'Type a name for the recording.' };
  let name = text.normalize('NFC').trim();
  if (name === '' || /^\.wav$/i.test(name)) return { error: 'Type a name for the recording.' };
  if (!WAV_NAME.test(name)) name += '.wav';
  if (/[/\\]/.test(name)) return { error: 'A name cannot contain / or \\.' };
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return { error: 'A name cannot contain control characters.' };
  if (name.startsWith('.')) return { error: 'A name cannot start with a dot.' };
  if (Buffer.byteLength(name) > MAX_NAME_BYTES) return { error: 'That name is too long.' };
  return { name };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Names of the .wav files in `dir` that some process holds open for writing
// (Linux: /proc; elsewhere an empty set). Covers recorders that another
// runtime, or a user at a terminal, started.
async function writtenByAnyone(dir) {
  const found = new Set();
  let real;
  try {
    real = await fs.promises.realpath(dir);
  } catch {
    return found;
  }
  let pids;
  try {
    pids = (await fs.promises.readdir('/proc')).filter((p) => /^\d+$/.test(p));
  } catch {
    return found;
  }
  await Promise.all(pids.map(async (pid) => {
    let fds;
    try {
      fds = await fs.promises.readdir(`/proc/${pid}/fd`);
    } catch {
      return;
    }
    for (const fd of fds) {
      try {
        const target = await fs.promises.readlink(`/proc/${pid}/fd/${fd}`);
        if (path.dirname(target) !== real || !WAV_NAME.test(target)) continue;
        const info = await fs.promises.readFile(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
        const flags = /^flags:\s+([0-7]+)/m.exec(info);
        // O_WRONLY or O_RDWR: a writer, not a player.
        if (flags && (parseInt(flags[1], 8) & 3) !== 0) found.add(path.basename(target));
      } catch {}
    }
  }));
  return found;
}

export class Recordings {
  // dir: the recordings folder, or null when there is no data folder.
  constructor(dir) {
    this.dir = dir;
    this.analyses = new Map(); // name -> {size, mtimeMs, a}
    this.pending = new Map();  // name -> Promise of an analysis
    this.writers = null;       // {at, names: Promise}: the last look at /proc
  }

  // Creates the folder (and any missing parent) private to the user.
  async ensureDir() {
    await fs.promises.mkdir(this.dir, { recursive: true, mode: DIR_MODE });
    await fs.promises.chmod(this.dir, DIR_MODE);
  }

  // A fresh, empty, private file named after the local time.
  async create(date = new Date()) {
    await this.ensureDir();
    const base = timeName(date);
    for (let n = 1; ; ++n) {
      const name = n === 1 ? `${base}.wav` : `${base} (${n}).wav`;
      const file = path.join(this.dir, name);
      try {
        await (await fs.promises.open(file, 'wx', FILE_MODE)).close();
        await fs.promises.chmod(file, FILE_MODE);
        return { name, file };
      } catch (e) {
        if (e.code !== 'EEXIST') throw e;
      }
    }
  }

  // Marks `name` as written by the recorder process `pid`, for other runtimes
  // on the same folder (and systems without /proc).
  async mark(name, pid) {
    await fs.promises.writeFile(path.join(this.dir, markerFile(name)), `${pid}\n`, { mode: FILE_MODE });
  }

  // Remembers why `name` ended early, to say so beside it later.
  async noteCut(name, why) {
    await fs.promises.writeFile(path.join(this.dir, cutFile(name)), `${why}\n`, { mode: FILE_MODE }).catch(() => {});
  }

  async unmark(name) {
    await fs.promises.unlink(path.join(this.dir, markerFile(name))).catch(() => {});
  }

  // Names still being written: `busy` (this runtime's), marked by a live
  // recorder, or open for writing by any process.
  async inProgress(names, busy = null) {
    const out = new Set(busy ? [busy] : []);
    for (const name of names) {
      const marker = path.join(this.dir, markerFile(name));
      let pid;
      try {
        pid = Number((await fs.promises.readFile(marker, 'utf8')).trim());
      } catch {
        continue;
      }
      // A reused pid is not our recorder.
      const cmdline = alive(pid) ? await fs.promises.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => null) : '';
      if (Number.isInteger(pid) && pid > 0 && (cmdline === null || cmdline.includes(name))) out.add(name);
      // Left by a runtime that was killed; its recorder is gone.
      else await fs.promises.unlink(marker).catch(() => {});
    }
    // Looking through every process takes a while; a second-old answer will do.
    if (!this.writers || Date.now() - this.writers.at > WRITERS_TTL_MS) {
      this.writers = { at: Date.now(), names: writtenByAnyone(this.dir) };
    }
    for (const name of await this.writers.names) out.add(name);
    return out;
  }

  async wavNames() {
    if (!this.dir) return [];
    let entries;
    try {
      entries = await fs.promises.readdir(this.dir, { withFileTypes: true });
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
    return entries.filter((e) => e.isFile() && WAV_NAME.test(e.name) && !e.name.startsWith('.')).map((e) => e.name);
  }

  // The waveform and mix gain of a finished file, computed once and kept
  // beside it; null when it holds no audio.
  async analysis(name, st) {
    const known = this.analyses.get(name);
    if (known && known.size === st.size && known.mtimeMs === st.mtimeMs) return known.a;
    if (this.pending.has(name)) return this.pending.get(name);
    const work = (async () => {
      const file = path.join(this.dir, name);
      const side = path.join(this.dir, peaksFile(name));
      let a = null;
      try {
        const kept = JSON.parse(await fs.promises.readFile(side, 'utf8'));
        if (kept.size === st.size && kept.mtimeMs === st.mtimeMs) a = kept;
      } catch {}
      if (!a) {
        a = await analyse(file);
        if (a) {
          // A full disk keeps the waveform in memory only.
          const tmp = `${side}.${process.pid}.tmp`;
          await fs.promises.writeFile(tmp, JSON.stringify(a), { mode: FILE_MODE })
            .then(() => fs.promises.rename(tmp, side))
            .catch(() => fs.promises.unlink(tmp).catch(() => {}));
        }
      }
      this.analyses.set(name, { size: st.size, mtimeMs: st.mtimeMs, a });
      return a;
    })();
    this.pending.set(name, work);
    try {
      return await work;
    } finally {
      this.pending.delete(name);
    }
  }

  // The facts of one recording, or null when it went away meanwhile.
  async entry(name, writing) {
    const file = path.join(this.dir, name);
    try {
      const st = await fs.promises.stat(file);
      const handle = await fs.promises.open(file, 'r');
      let info;
      try {
        info = wavInfo(await readHead(handle), st.size);
      } finally {
        await handle.close();
      }
      const recording = writing.has(name);
      const a = recording || !info ? null : await this.analysis(name, st);
      const duration = info ? info.duration : 0;
      const born = st.birthtimeMs > 0 ? st.birthtimeMs : st.mtimeMs - duration * 1000;
      const cut = recording ? null
        : await fs.promises.readFile(path.join(this.dir, cutFile(name)), 'utf8').then((t) => t.trim(), () => null);
      let status = 'finished';
      if (recording) status = 'recording';
      else if (!a || a.frames === 0) status = 'empty';
      else if (!info.patched || cut) status = 'cut-short';
      return {
        name,
        status,
        size: st.size,
        duration: info ? duration : null,
        channels: info ? info.channels : null,
        sampleRate: info ? info.sampleRate : null,
        startedAt: new Date(born).toISOString(),
        waveform: a ? a.peaks : null,
        note: cut,
      };
    } catch {
      return null;
    }
  }

  // Every .wav file in the folder, newest first: {name, status (recording,
  // finished, cut-short or empty), size, duration, channels, sampleRate,
  // startedAt, waveform}. `busy` names this runtime's file being written.
  async list(busy = null) {
    const names = await this.wavNames();
    const writing = await this.inProgress(names, busy);
    const out = [];
    for (const name of names) {
      const e = await this.entry(name, writing);
      if (e) out.push(e);
    }
    out.sort((a, b) => (a.startedAt < b.startedAt ? 1 : a.startedAt > b.startedAt ? -1 : a.name < b.name ? 1 : -1));
    return out;
  }

  // The listed entry of that exact name, or null. The request's text is only
  // compared with names from the listing, never joined into a path.
  async find(name, busy = null) {
    if (typeof name !== 'string' || !(await this.wavNames()).includes(name)) return null;
    return this.entry(name, await this.inProgress([name], busy));
  }

  // {file, a} to play `name` from, or null when it cannot be played (still
  // being made, no audio).
  async playable(name, busy = null) {
    const entry = await this.find(name, busy);
    if (!entry || entry.status === 'recording' || entry.status === 'empty') return null;
    const file = path.join(this.dir, name);
    const a = await this.analysis(name, await fs.promises.stat(file));
    return a && a.frames > 0 ? { file, a } : null;
  }

  pathOf(entry) {
    return path.join(this.dir, entry.name);
  }

  // {ok, name} or {ok: false, code, error}. Only a finished (or cut short)
  // listed recording is renamed, never over another file.
  async rename(from, to, busy = null) {
    const entry = await this.find(from, busy);
    if (!entry) return { ok: false, code: 404, error: 'There is no such recording.' };
    if (entry.status === 'recording') return { ok: false, code: 409, error: 'This recording is still being made.' };
    const checked = checkName(to);
    if (checked.error) return { ok: false, code: 400, error: checked.error };
    if (checked.name === from) return { ok: true, name: from };
    const oldFile = path.join(this.dir, from);
    const newFile = path.join(this.dir, checked.name);
    try {
      // A link fails on an existing name where rename would replace it.
      await fs.promises.link(oldFile, newFile);
      await fs.promises.unlink(oldFile);
    } catch (e) {
      if (e.code === 'EEXIST') {
        return { ok: false, code: 409, error: `There is already a recording named ${checked.name}.` };
      }
      throw e;
    }
    const [before, after] = [kept(from), kept(checked.name)];
    for (let i = 0; i < before.length; ++i) {
      await fs.promises.rename(path.join(this.dir, before[i]), path.join(this.dir, after[i])).catch(() => {});
    }
    this.analyses.delete(from);
    return { ok: true, name: checked.name };
  }

  async remove(name, busy = null) {
    const entry = await this.find(name, busy);
    if (!entry) return { ok: false, code: 404, error: 'There is no such recording.' };
    if (entry.status === 'recording') return { ok: false, code: 409, error: 'This recording is still being made.' };
    await fs.promises.unlink(path.join(this.dir, name));
    for (const side of kept(name)) await fs.promises.unlink(path.join(this.dir, side)).catch(() => {});
    this.analyses.delete(name);
    return { ok: true };
  }
}

// One "bytes=" range against a file of `size` bytes: {start, end} (inclusive),
// 'unsatisfiable', or null to answer with the whole file (absent, malformed,
// or several ranges, which a server may ignore).
export function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=\s*(\d*)\s*-\s*(\d*)\s*$/.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start, end;
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0) return 'unsatisfiable';
    start = Math.max(0, size - suffix);
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
    if (m[2] !== '' && Number(m[2]) < start) return null;
  }
  if (start >= size || size === 0) return 'unsatisfiable';
  return { start, end };
}

function attachment(name) {
  const plain = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${plain}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

const AUDIO_HEADERS = {
  'content-type': 'audio/wav',
  'accept-ranges': 'bytes',
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
};

// Answers a GET/HEAD of `size` bytes with its range; `body(start, end)`
// writes the bytes.
async function sendRanged(req, res, size, headers, body) {
  const range = parseRange(req.headers.range, size);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { ...headers, 'content-range': `bytes */${size}` }).end();
    return;
  }
  const { start, end } = range ?? { start: 0, end: size - 1 };
  const length = size === 0 ? 0 : end - start + 1;
  const h = { ...headers, 'content-length': String(length) };
  if (range) h['content-range'] = `bytes ${start}-${end}/${size}`;
  res.writeHead(range ? 206 : 200, h);
  if (req.method === 'HEAD' || length === 0) {
    res.end();
    return;
  }
  try {
    await body(start, end);
    res.end();
  } catch {
    res.destroy();
  }
}

// The original file, as the recorder wrote it.
export async function sendRecording(req, res, file, { name }) {
  let handle;
  try {
    handle = await fs.promises.open(file, 'r');
  } catch {
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('no such recording\n');
    return;
  }
  try {
    const { size } = await handle.stat();
    await sendRanged(req, res, size, { ...AUDIO_HEADERS, 'content-disposition': attachment(name) },
      (start, end) => new Promise((resolve, reject) => {
        const stream = handle.createReadStream({ start, end, autoClose: false });
        stream.on('error', reject);
        stream.on('end', resolve);
        res.on('close', resolve);
        stream.pipe(res, { end: false });
      }));
  } finally {
    await handle.close().catch(() => {});
  }
}

// The stereo rendering for the player (see audio.mjs), from the analysis.
export async function sendPlayback(req, res, file, a) {
  const size = 44 + a.frames * 4;
  await sendRanged(req, res, size, AUDIO_HEADERS, (start, end) => streamStereo(file, a, start, end, res));
}
