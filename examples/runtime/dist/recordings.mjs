// The recordings folder: listing with WAV facts, and serving one listed file
// with byte ranges so the page's audio player can seek.
import fs from 'node:fs';
import path from 'node:path';

const WAV_NAME = /\.wav$/i;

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
      if (!fmt || fmt.byteRate === 0) return null;
      // A file whose sizes were never patched still has its samples.
      const present = Math.max(0, fileSize - body);
      const bytes = size > 0 ? Math.min(size, present) : present;
      return { ...fmt, dataBytes: bytes, duration: bytes / fmt.byteRate };
    }
    at = body + size + (size & 1);
  }
  return null;
}

async function readHead(file) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const buf = Buffer.alloc(4096);
    const { bytesRead } = await handle.read(buf, 0, buf.length, 0);
    return buf.subarray(0, bytesRead);
  } finally {
    await handle.close();
  }
}

export class Recordings {
  // dir: the recordings folder, or null when there is no data folder.
  constructor(dir) {
    this.dir = dir;
  }

  async ensureDir() {
    await fs.promises.mkdir(this.dir, { recursive: true });
  }

  // Regular .wav files in the folder, newest name first; `exclude` names the
  // file still being written.
  async list(exclude = null) {
    if (!this.dir) return [];
    let entries;
    try {
      entries = await fs.promises.readdir(this.dir, { withFileTypes: true });
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
    const out = [];
    for (const entry of entries) {
      if (!entry.isFile() || !WAV_NAME.test(entry.name) || entry.name === exclude) continue;
      const file = path.join(this.dir, entry.name);
      try {
        const st = await fs.promises.stat(file);
        const info = wavInfo(await readHead(file), st.size);
        out.push({
          name: entry.name,
          size: st.size,
          duration: info ? info.duration : null,
          channels: info ? info.channels : null,
          sampleRate: info ? info.sampleRate : null,
          modified: st.mtime.toISOString(),
        });
      } catch {
        // Removed between listing and reading: not listed.
      }
    }
    out.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
    return out;
  }

  // The listed entry of that exact name, or null. The request's text is only
  // compared with names from the listing, never joined into a path.
  async find(name, exclude = null) {
    return (await this.list(exclude)).find((r) => r.name === name) ?? null;
  }

  pathOf(entry) {
    return path.join(this.dir, entry.name);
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

// Answers GET/HEAD for one listed recording.
export async function sendRecording(req, res, file, { download = false, name }) {
  let handle;
  try {
    handle = await fs.promises.open(file, 'r');
  } catch {
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('no such recording\n');
    return;
  }
  try {
    const { size } = await handle.stat();
    const headers = {
      'content-type': 'audio/wav',
      'accept-ranges': 'bytes',
      'cache-control': 'no-store',
      'x-content-type-options': 'nosniff',
    };
    if (download) headers['content-disposition'] = attachment(name);
    const range = parseRange(req.headers.range, size);
    if (range === 'unsatisfiable') {
      res.writeHead(416, { ...headers, 'content-range': `bytes */${size}` }).end();
      return;
    }
    const { start, end } = range ?? { start: 0, end: size - 1 };
    const length = size === 0 ? 0 : end - start + 1;
    if (range) headers['content-range'] = `bytes ${start}-${end}/${size}`;
    headers['content-length'] = String(length);
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === 'HEAD' || length === 0) {
      res.end();
      return;
    }
    const stream = handle.createReadStream({ start, end, autoClose: false });
    await new Promise((resolve) => {
      stream.on('error', () => { res.destroy(); resolve(); });
      res.on('close', resolve);
      stream.pipe(res);
    });
    stream.destroy();
  } finally {
    await handle.close().catch(() => {});
  }
}
