// The recorder's WAV files as sound: facts from the header, live levels from
// a file that is still growing, the waveform, and a two-channel rendering the
// page's player can play. tapwell writes channels 0 and 1 from the system and
// any further channels from the microphone; WebKit's GStreamer will not play
// three channels without a channel mask, so the page gets stereo.
import fs from 'node:fs';
import os from 'node:os';

const FULL_SCALE = 32768;
export const FLOOR_DB = -90;
// Below this peak a source counts as silent.
export const SILENT_DB = -60;
export const SILENT_AFTER_MS = 5000;
export const WAVEFORM_POINTS = 600;
const CHUNK_FRAMES = 65536;
const LITTLE_ENDIAN = os.endianness() === 'LE';

// Facts from a RIFF/WAVE header; null when the file is no readable WAV (for
// example one whose recorder stopped before any audio arrived).
export function wavInfo(head, fileSize) {
  if (head.length < 12 || head.toString('latin1', 0, 4) !== 'RIFF' ||
      head.toString('latin1', 8, 12) !== 'WAVE') return null;
  let fmt = null;
  for (let at = 12; at + 8 <= head.length;) {
    const id = head.toString('latin1', at, at + 4);
    const size = head.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ' && body + 16 <= head.length) {
      fmt = {
        format: head.readUInt16LE(body),
        channels: head.readUInt16LE(body + 2),
        sampleRate: head.readUInt32LE(body + 4),
        byteRate: head.readUInt32LE(body + 8),
        bits: head.readUInt16LE(body + 14),
      };
    } else if (id === 'data') {
      if (!fmt || fmt.byteRate === 0 || fmt.channels === 0) return null;
      // A file whose sizes were never patched (still being written, or its
      // recorder was killed) still has its samples.
      const present = Math.max(0, fileSize - body);
      const bytes = size > 0 ? Math.min(size, present) : present;
      return { ...fmt, dataOffset: body, dataBytes: bytes, duration: bytes / fmt.byteRate, patched: size > 0 };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// 16-bit integer PCM, the only kind the recorder writes and we can mix.
function pcm16(info) {
  return info !== null && info.format === 1 && info.bits === 16;
}

async function readAt(handle, position, length) {
  const buf = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    const { bytesRead } = await handle.read(buf, got, length - got, position + got);
    if (bytesRead === 0) break;
    got += bytesRead;
  }
  return got === length ? buf : buf.subarray(0, got);
}

export async function readHead(handle) {
  return readAt(handle, 0, 4096);
}

export function dbfs(amplitude) {
  return amplitude > 0 ? Math.max(FLOOR_DB, 20 * Math.log10(amplitude)) : FLOOR_DB;
}

// The little-endian 16-bit samples of `buf` (whole samples only), without a
// copy where the buffer allows.
function samples(buf) {
  const n = buf.length >> 1;
  if (LITTLE_ENDIAN && buf.byteOffset % 2 === 0) return new Int16Array(buf.buffer, buf.byteOffset, n);
  const out = new Int16Array(n);
  for (let i = 0; i < n; ++i) out[i] = buf.readInt16LE(i * 2);
  return out;
}

const round1 = (x) => Math.round(x * 10) / 10 || 0;

// Peak and RMS in dBFS per channel of whole interleaved frames.
export function frameLevels(buf, channels) {
  const frames = Math.floor(buf.length / (channels * 2));
  const peak = new Array(channels).fill(0);
  const sum = new Array(channels).fill(0);
  const all = samples(buf);
  for (let f = 0; f < frames; ++f) {
    for (let c = 0; c < channels; ++c) {
      const s = all[f * channels + c];
      const a = Math.abs(s);
      if (a > peak[c]) peak[c] = a;
      sum[c] += s * s;
    }
  }
  return peak.map((p, c) => ({
    peak: round1(dbfs(p / FULL_SCALE)),
    rms: round1(dbfs(frames ? Math.sqrt(sum[c] / frames) / FULL_SCALE : 0)),
  }));
}

// Live levels of a recording as tapwell writes it: each look reads only the
// frames added since the last one. `now` is the clock (milliseconds).
export class LevelMeter {
  constructor(file, { now = Date.now } = {}) {
    this.file = file;
    this.now = now;
    this.handle = null;
    this.info = null;
    this.offset = 0;
    this.channels = [];
    const start = now();
    this.lastSound = { system: start, microphone: start };
  }

  async read() {
    try {
      if (!this.handle) this.handle = await fs.promises.open(this.file, 'r');
      const { size } = await this.handle.stat();
      if (!this.info) {
        const info = wavInfo(await readHead(this.handle), size);
        // No header yet: no audio has arrived.
        if (pcm16(info)) {
          this.info = info;
          this.offset = info.dataOffset;
        }
      }
      if (this.info) {
        const frameBytes = this.info.channels * 2;
        let bytes = size - this.offset;
        bytes -= bytes % frameBytes;
        // Fallen behind (a slow look): only the latest second matters.
        const most = this.info.sampleRate * frameBytes;
        if (bytes > most) {
          this.offset += bytes - most;
          bytes = most;
        }
        if (bytes > 0) {
          const buf = await readAt(this.handle, this.offset, bytes);
          this.offset += buf.length;
          this.channels = frameLevels(buf, this.info.channels);
        }
      }
    } catch {
      // The file is not there (yet) or went away: report what we have.
    }
    return this.snapshot();
  }

  snapshot() {
    const now = this.now();
    const n = this.info ? this.info.channels : 0;
    const ch = (i) => this.channels[i] ?? { peak: FLOOR_DB, rms: FLOOR_DB };
    const loudest = (list) => list.reduce((a, b) => ({ peak: Math.max(a.peak, b.peak), rms: Math.max(a.rms, b.rms) }),
      { peak: FLOOR_DB, rms: FLOOR_DB });
    const left = ch(0);
    const right = n > 1 ? ch(1) : left;
    const mic = n > 2 ? loudest(this.channels.slice(2)) : null;
    if (Math.max(left.peak, right.peak) > SILENT_DB) this.lastSound.system = now;
    if (mic && mic.peak > SILENT_DB) this.lastSound.microphone = now;
    const noSound = [];
    if (now - this.lastSound.system > SILENT_AFTER_MS) noSound.push('system');
    // Until the header tells, a microphone may still be coming.
    if ((n === 0 || n > 2) && now - this.lastSound.microphone > SILENT_AFTER_MS) noSound.push('microphone');
    return {
      channels: n,
      meters: [
        { id: 'system-left', ...left },
        { id: 'system-right', ...right },
        { id: 'microphone', ...(mic ?? { peak: FLOOR_DB, rms: FLOOR_DB }), absent: n > 0 && n < 3 },
      ],
      noSound,
    };
  }

  async close() {
    const h = this.handle;
    this.handle = null;
    await h?.close().catch(() => {});
  }
}

// System left/right of the frame at sample `at`, each with the microphone (the
// mean of channels 2 and up) added; left in `pair.l`, right in `pair.r`.
const pair = { l: 0, r: 0 };
function mixPair(all, at, channels) {
  const s0 = all[at];
  const s1 = channels > 1 ? all[at + 1] : s0;
  let mic = 0;
  if (channels > 2) {
    for (let c = 2; c < channels; ++c) mic += all[at + c];
    mic /= channels - 2;
  }
  pair.l = s0 + mic;
  pair.r = s1 + mic;
}

// The stereo frames of interleaved 16-bit frames, times `gain`.
export function mixStereo(buf, channels, gain) {
  const frames = Math.floor(buf.length / (channels * 2));
  const out = Buffer.alloc(frames * 4);
  const all = samples(buf);
  for (let f = 0; f < frames; ++f) {
    mixPair(all, f * channels, channels);
    out.writeInt16LE(clamp16(Math.round(pair.l * gain)), f * 4);
    out.writeInt16LE(clamp16(Math.round(pair.r * gain)), f * 4 + 2);
  }
  return out;
}

function clamp16(x) {
  return x > 32767 ? 32767 : x < -32768 ? -32768 : x;
}

export function stereoHeader(frames, sampleRate) {
  const data = frames * 4;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE((data + 36) >>> 0, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * 4, 28);
  h.writeUInt16LE(4, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(data >>> 0, 40);
  return h;
}

// One pass over a finished recording: the gain that keeps the stereo mix
// from clipping and the waveform (peaks 0..1 of the mix). Null when the file
// holds no 16-bit audio.
export async function analyse(file, points = WAVEFORM_POINTS) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const st = await handle.stat();
    const info = wavInfo(await readHead(handle), st.size);
    if (!pcm16(info)) return null;
    const frameBytes = info.channels * 2;
    const frames = Math.floor(info.dataBytes / frameBytes);
    const n = Math.min(points, frames);
    const bucketPeak = new Array(n).fill(0);
    let highest = 0;
    let lowest = 0;
    for (let first = 0; first < frames; first += CHUNK_FRAMES) {
      const count = Math.min(CHUNK_FRAMES, frames - first);
      // The unclamped sums decide the gain.
      const raw = samples(await readAt(handle, info.dataOffset + first * frameBytes, count * frameBytes));
      for (let f = 0; f < count; ++f) {
        mixPair(raw, f * info.channels, info.channels);
        highest = Math.max(highest, pair.l, pair.r);
        lowest = Math.min(lowest, pair.l, pair.r);
        const m = Math.max(Math.abs(pair.l), Math.abs(pair.r));
        const b = Math.floor(((first + f) * n) / frames);
        if (m > bucketPeak[b]) bucketPeak[b] = m;
      }
    }
    const gain = Math.min(1, 32767 / Math.max(1, highest), 32768 / Math.max(1, -lowest));
    return {
      size: st.size,
      mtimeMs: st.mtimeMs,
      channels: info.channels,
      sampleRate: info.sampleRate,
      dataOffset: info.dataOffset,
      frames,
      gain,
      peaks: bucketPeak.map((p) => Math.round(Math.min(1, (p * gain) / FULL_SCALE) * 1000) / 1000),
    };
  } finally {
    await handle.close();
  }
}

// Writes bytes [start, end] (inclusive) of the stereo rendering described by
// `a` (from analyse) to `out`, reading the original file as it goes.
export async function streamStereo(file, a, start, end, out) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const write = (chunk) => new Promise((resolve, reject) => {
      if (out.destroyed) return reject(new Error('closed'));
      if (out.write(chunk)) return resolve();
      const done = () => { out.off('drain', done); out.off('close', done); resolve(); };
      out.on('drain', done);
      out.on('close', done);
    });
    if (start < 44) await write(stereoHeader(a.frames, a.sampleRate).subarray(start, Math.min(44, end + 1)));
    const inFrame = a.channels * 2;
    let pos = Math.max(start, 44);
    while (pos <= end && !out.destroyed) {
      const first = Math.floor((pos - 44) / 4);
      const count = Math.min(CHUNK_FRAMES, a.frames - first);
      if (count <= 0) break;
      const raw = await readAt(handle, a.dataOffset + first * inFrame, count * inFrame);
      const mixed = mixStereo(raw, a.channels, a.gain);
      const from = pos - 44 - first * 4;
      const to = Math.min(mixed.length, end + 1 - 44 - first * 4);
      if (to <= from) break;
      await write(mixed.subarray(from, to));
      pos += to - from;
    }
  } finally {
    await handle.close();
  }
}
