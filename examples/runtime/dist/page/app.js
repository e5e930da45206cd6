// The recorder page: Record/Stop with live levels per source, the recorder's
// output, and the recordings with waveform, player, download, rename and
// delete. Text from the server is only ever set as text, never as markup.

// The start URL's token has bought the session cookie; keep it out of the
// address bar and the history.
if (new URLSearchParams(location.search).has('token')) history.replaceState(null, '', '/');

const $ = (id) => document.getElementById(id);
const ui = {
  status: $('status'), clock: $('clock'), record: $('record'), stop: $('stop'), meters: $('meters'),
  noSound: $('no-sound'), message: $('message'), log: $('log'), list: $('recordings'), empty: $('empty'),
};
const LABELS = { idle: 'Idle', starting: 'Starting…', recording: 'Recording', stopping: 'Stopping…' };
const SOURCES = { system: 'the system', microphone: 'the microphone' };
// The meters show -60 dBFS to 0 dBFS.
const METER_FLOOR_DB = -60;
const WAVE = { played: '#e07b24', unplayed: '#a7c7d9' };

// Unknown until the server's first state event enables the buttons.
let state = { status: null, startedAt: null };
let ticker = null;

function two(n) { return String(n).padStart(2, '0'); }
function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  return (h ? `${h}:${two(Math.floor(s / 60) % 60)}` : two(Math.floor(s / 60))) + `:${two(s % 60)}`;
}
function size(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}
function duration(seconds) {
  if (seconds === null) return 'no audio';
  return seconds < 60 ? `${seconds.toFixed(1)} s` : clock(seconds);
}
function localTime(iso) {
  return new Date(iso).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function say(text, kind) {
  ui.message.textContent = text;
  ui.message.className = `message ${kind}`;
  ui.message.hidden = !text;
}

// ---- Levels -----------------------------------------------------------

function meterFraction(db) {
  return Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

function showLevels(levels) {
  for (const m of levels?.meters ?? []) {
    const row = ui.meters.querySelector(`[data-id="${m.id}"]`);
    if (!row) continue;
    row.classList.toggle('absent', Boolean(m.absent));
    row.querySelector('.fill').style.width = `${(m.absent ? 0 : meterFraction(m.rms)) * 100}%`;
    const peak = row.querySelector('.peak');
    peak.style.left = `${meterFraction(m.peak) * 100}%`;
    peak.hidden = m.absent || m.peak <= METER_FLOOR_DB;
    row.querySelector('.db').textContent = m.absent ? 'none' : m.peak <= METER_FLOOR_DB ? '–∞ dB' : `${Math.round(m.peak)} dB`;
  }
  const quiet = (levels?.noSound ?? []).map((s) => `No sound from ${SOURCES[s] ?? s}.`);
  ui.noSound.textContent = quiet.join(' ');
  ui.noSound.hidden = quiet.length === 0;
}

function clearLevels() {
  for (const row of ui.meters.querySelectorAll('.meter')) {
    row.classList.remove('absent');
    row.querySelector('.fill').style.width = '0%';
    row.querySelector('.peak').hidden = true;
    row.querySelector('.db').textContent = '–';
  }
  ui.noSound.hidden = true;
}

// ---- Recorder state ---------------------------------------------------

function show(next) {
  const before = state.status;
  state = next;
  const s = next.status;
  ui.status.textContent = LABELS[s] ?? s;
  ui.status.className = `pill ${s}`;
  ui.record.disabled = s !== 'idle';
  ui.stop.disabled = s === 'idle' || s === 'stopping';
  ui.meters.classList.toggle('live', s === 'recording');
  clearInterval(ticker);
  ticker = null;
  if (s === 'recording' && next.startedAt) {
    const from = Date.parse(next.startedAt);
    const tick = () => { ui.clock.textContent = clock((Date.now() - from) / 1000); };
    tick();
    ticker = setInterval(tick, 500);
    ui.clock.classList.add('live');
  } else {
    ui.clock.classList.remove('live');
  }
  if (s !== 'recording') clearLevels();
  if (s === 'recording' && before !== 'recording') {
    ui.stop.focus();
    refreshList();
  }
  if (s === 'idle' && before !== 'idle') {
    ui.record.focus();
    refreshList();
    // Also when the recorder ended on its own, not from Stop.
    if ((before === 'recording' || before === 'stopping') && next.last) sayLast(next.last);
  }
}

function sayLast(last) {
  if (last.ok) say(`Saved ${last.name}.`, 'ok');
  else say(last.message ?? 'The recorder did not finish cleanly.', 'error');
}

function addLine({ text }) {
  const atBottom = ui.log.scrollTop + ui.log.clientHeight >= ui.log.scrollHeight - 4;
  ui.log.append(text + '\n');
  if (atBottom) ui.log.scrollTop = ui.log.scrollHeight;
}

// ---- Player -----------------------------------------------------------

// One player for the page; `playing` is the recording it holds.
const audio = new Audio();
audio.preload = 'none';
let playing = null; // {name, ended, error}
const items = new Map(); // name -> {canvas, item, button, time, note}

function progressOf(name) {
  if (!playing || playing.name !== name) return 0;
  if (playing.ended) return 1;
  return audio.duration > 0 ? audio.currentTime / audio.duration : 0;
}

function drawWave(name) {
  const entry = items.get(name);
  if (!entry || !entry.item.waveform) return;
  const { canvas, item } = entry;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  const peaks = item.waveform;
  const split = progressOf(name) * w;
  const step = Math.max(2, Math.round(3 * ratio));
  const bar = step - Math.max(1, Math.round(ratio));
  for (let x = 0; x + bar <= w; x += step) {
    const p = peaks[Math.min(peaks.length - 1, Math.floor((x / w) * peaks.length))] ?? 0;
    const bh = Math.max(Math.round(2 * ratio), Math.round(p * h));
    g.fillStyle = x + bar <= split ? WAVE.played : WAVE.unplayed;
    g.fillRect(x, Math.round((h - bh) / 2), bar, bh);
  }
}

function showPlayer(name) {
  const entry = items.get(name);
  if (!entry) return;
  const mine = playing && playing.name === name;
  const on = mine && !audio.paused && !playing.ended;
  entry.button.textContent = on ? 'Pause' : 'Play';
  entry.button.setAttribute('aria-pressed', String(on));
  const total = entry.item.duration ?? 0;
  const at = mine ? (playing.ended ? total : audio.currentTime) : 0;
  entry.time.textContent = `${clock(at)} / ${clock(total)}`;
  entry.note.hidden = !(mine && playing.error);
  if (mine && playing.error) entry.note.textContent = playing.error;
  drawWave(name);
}

function play(name, at = null) {
  if (!playing || playing.name !== name) {
    const before = playing?.name;
    audio.src = `/recordings/${encodeURIComponent(name)}`;
    playing = { name, ended: false, error: null };
    if (before) showPlayer(before);
  }
  playing.ended = false;
  playing.error = null;
  if (at !== null) {
    const seek = () => { audio.currentTime = at * audio.duration; };
    if (audio.readyState >= 1) seek();
    else audio.addEventListener('loadedmetadata', seek, { once: true });
  }
  audio.play().catch(() => {}); // errors arrive as the 'error' event
  showPlayer(name);
}

for (const type of ['play', 'pause', 'timeupdate', 'seeked', 'loadedmetadata']) {
  audio.addEventListener(type, () => { if (playing) showPlayer(playing.name); });
}
audio.addEventListener('ended', () => {
  if (!playing) return;
  playing.ended = true;
  showPlayer(playing.name);
});
audio.addEventListener('error', () => {
  if (!playing) return;
  const code = audio.error?.code;
  playing.error = code === 4 ? 'This recording cannot be played here.' : 'Playing stopped: the recording could not be read.';
  showPlayer(playing.name);
});
window.addEventListener('resize', () => { for (const name of items.keys()) drawWave(name); });

// ---- Recordings -------------------------------------------------------

const STATUS_TEXT = { recording: 'Recording…', 'cut-short': 'Cut short', empty: 'No audio' };

async function send(method, path, body) {
  try {
    const r = await fetch(path, {
      method, headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const parsed = await r.json().catch(() => ({ error: `${r.status} ${r.statusText}` }));
    return { ok: r.ok, body: parsed };
  } catch (e) {
    return { ok: false, body: { error: `The server did not answer: ${e.message}` } };
  }
}

function button(text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

function startRename(li, item, title) {
  const form = document.createElement('form');
  form.className = 'rename';
  const input = document.createElement('input');
  input.value = item.name.replace(/\.wav$/i, '');
  input.setAttribute('aria-label', 'New name');
  input.maxLength = 190;
  const save = document.createElement('button');
  save.type = 'submit';
  save.className = 'small';
  save.textContent = 'Save';
  const cancel = button('Cancel', 'small', () => form.replaceWith(title));
  const note = li.querySelector('.rec-note');
  form.append(input, save, cancel);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const { ok, body } = await send('POST', `/api/recordings/${encodeURIComponent(item.name)}/rename`, { name: input.value });
    if (!ok) {
      note.textContent = body.error;
      note.hidden = false;
      return;
    }
    if (playing?.name === item.name) playing.name = body.name;
    refreshList();
  });
  input.addEventListener('keydown', (e) => { if (e.key === 'Escape') form.replaceWith(title); });
  title.replaceWith(form);
  input.focus();
  input.select();
}

async function remove(item) {
  if (!confirm(`Delete the recording “${item.name}”? This cannot be undone.`)) return;
  if (playing?.name === item.name) {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    playing = null;
  }
  const { ok, body } = await send('DELETE', `/api/recordings/${encodeURIComponent(item.name)}`);
  if (!ok) say(body.error, 'error');
  refreshList();
}

function row(item) {
  const li = document.createElement('li');
  li.className = `rec ${item.status}`;
  const head = document.createElement('div');
  head.className = 'rec-head';
  const title = document.createElement('div');
  title.className = 'rec-name';
  title.textContent = item.name;
  const facts = document.createElement('div');
  facts.className = 'rec-facts';
  facts.textContent = [localTime(item.startedAt), duration(item.duration), size(item.size),
    item.channels > 2 ? 'system and microphone' : item.channels ? 'system' : null].filter(Boolean).join(' · ');
  const info = document.createElement('div');
  info.append(title, facts);
  head.append(info);
  if (STATUS_TEXT[item.status]) {
    const badge = document.createElement('span');
    badge.className = `badge ${item.status}`;
    badge.textContent = STATUS_TEXT[item.status];
    head.append(badge);
  }
  const note = document.createElement('p');
  note.className = 'rec-note';
  note.hidden = true;
  li.append(head);
  if (item.note) {
    const cut = document.createElement('p');
    cut.className = 'rec-cut';
    cut.textContent = item.note;
    li.append(cut);
  }
  if (item.status === 'recording') {
    li.append(note);
    return li;
  }

  const actions = document.createElement('div');
  actions.className = 'rec-actions';
  const link = document.createElement('a');
  link.className = 'small';
  link.href = `/recordings/${encodeURIComponent(item.name)}?download`;
  link.download = item.name;
  link.textContent = 'Download';
  actions.append(link, button('Rename', 'small', () => startRename(li, item, title)),
    button('Delete', 'small danger', () => remove(item)));
  head.append(actions);

  if (item.waveform) {
    const player = document.createElement('div');
    player.className = 'player';
    const playButton = button('Play', 'play', () => {
      if (playing?.name === item.name && !audio.paused && !playing.ended) audio.pause();
      else play(item.name, playing?.name === item.name && playing.ended ? 0 : null);
    });
    const canvas = document.createElement('canvas');
    canvas.className = 'wave';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `Waveform of ${item.name}`);
    canvas.addEventListener('click', (e) => {
      const box = canvas.getBoundingClientRect();
      play(item.name, Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)));
    });
    const time = document.createElement('span');
    time.className = 'time';
    player.append(playButton, canvas, time);
    li.append(player);
    items.set(item.name, { canvas, item, button: playButton, time, note });
  }
  li.append(note);
  return li;
}

let pollTimer = null;
async function refreshList() {
  const r = await fetch('/api/recordings').catch(() => null);
  if (!r?.ok) return;
  const list = await r.json();
  ui.empty.hidden = list.length > 0;
  items.clear();
  ui.list.replaceChildren(...list.map(row));
  for (const name of items.keys()) showPlayer(name);
  // A recording made elsewhere finishes without telling us.
  clearTimeout(pollTimer);
  if (list.some((i) => i.status === 'recording' && i.name !== state.name)) pollTimer = setTimeout(refreshList, 3000);
}

async function post(path) {
  return send('POST', path);
}

ui.record.addEventListener('click', async () => {
  ui.record.disabled = true;
  say('', 'ok');
  const { ok, body } = await post('/api/record');
  if (!ok) say(body.error, 'error');
  if (body.recorder) show(body.recorder);
  else ui.record.disabled = state.status !== 'idle';
});

ui.stop.addEventListener('click', async () => {
  ui.stop.disabled = true;
  const { ok, body } = await post('/api/stop');
  if (!ok) ui.stop.disabled = state.status === 'idle';
  if (!ok) say(body.error, 'error');
  else sayLast(body);
  if (body.recorder) show(body.recorder);
});

const events = new EventSource('/api/events');
let seenLines = false;
events.addEventListener('state', (e) => show(JSON.parse(e.data)));
events.addEventListener('levels', (e) => { if (state.status === 'recording') showLevels(JSON.parse(e.data)); });
events.addEventListener('recordings', () => refreshList());
events.addEventListener('line', (e) => { seenLines = true; addLine(JSON.parse(e.data)); });
// After a reconnect the server replays its kept lines; start the log afresh.
events.addEventListener('open', () => { if (seenLines) ui.log.textContent = ''; });
events.addEventListener('error', () => {
  if (events.readyState === EventSource.CLOSED) say('Lost the connection to the runtime server. Reopen the app.', 'error');
});
refreshList();
