// The recorder page: Record/Stop, the recorder's output as it comes, and the
// recordings with a player and a download link. Text from the server is only
// ever set as text, never as markup.
const $ = (id) => document.getElementById(id);
const ui = {
  status: $('status'), clock: $('clock'), record: $('record'), stop: $('stop'),
  message: $('message'), log: $('log'), list: $('recordings'), empty: $('empty'),
};
const LABELS = { idle: 'Idle', starting: 'Starting…', recording: 'Recording', stopping: 'Stopping…' };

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

function say(text, kind) {
  ui.message.textContent = text;
  ui.message.className = `message ${kind}`;
  ui.message.hidden = !text;
}

function show(next) {
  const before = state.status;
  state = next;
  const s = next.status;
  ui.status.textContent = LABELS[s] ?? s;
  ui.status.className = `pill ${s}`;
  ui.record.disabled = s !== 'idle';
  ui.stop.disabled = s === 'idle' || s === 'stopping';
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
  if (s === 'recording' && before !== 'recording') ui.stop.focus();
  if (s === 'idle' && before !== 'idle') {
    ui.record.focus();
    refreshList();
    // Also when the recorder ended on its own, not from Stop.
    if ((before === 'recording' || before === 'stopping') && next.last) sayLast(next.last);
  }
}

function sayLast(last) {
  if (last.ok) say(`Saved ${last.name} (exit status ${last.status}).\n${last.summary ?? ''}`.trim(), 'ok');
  else say(last.message ?? 'The recorder did not finish cleanly.', 'error');
}

function addLine({ text }) {
  const atBottom = ui.log.scrollTop + ui.log.clientHeight >= ui.log.scrollHeight - 4;
  ui.log.append(text + '\n');
  if (atBottom) ui.log.scrollTop = ui.log.scrollHeight;
}

async function refreshList() {
  const r = await fetch('/api/recordings');
  if (!r.ok) return;
  const items = await r.json();
  ui.empty.hidden = items.length > 0;
  ui.list.replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    const href = `/recordings/${encodeURIComponent(item.name)}`;
    const info = document.createElement('div');
    const name = document.createElement('div');
    name.className = 'rec-name';
    name.textContent = item.name;
    const facts = document.createElement('div');
    facts.className = 'rec-facts';
    facts.textContent = [duration(item.duration), size(item.size),
      item.channels ? `${item.channels} ch · ${item.sampleRate} Hz` : null].filter(Boolean).join(' · ');
    info.append(name, facts);
    const link = document.createElement('a');
    link.className = 'download';
    link.href = `${href}?download`;
    link.download = item.name;
    link.textContent = 'Download';
    const audio = document.createElement('audio');
    audio.controls = true;
    audio.preload = 'metadata';
    audio.src = href;
    li.append(info, link, audio);
    return li;
  }));
}

async function post(path) {
  try {
    const r = await fetch(path, { method: 'POST' });
    const body = await r.json().catch(() => ({ error: `${r.status} ${r.statusText}` }));
    return { ok: r.ok, body };
  } catch (e) {
    return { ok: false, body: { error: `The server did not answer: ${e.message}` } };
  }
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
events.addEventListener('line', (e) => { seenLines = true; addLine(JSON.parse(e.data)); });
// After a reconnect the server replays its kept lines; start the log afresh.
events.addEventListener('open', () => { if (seenLines) ui.log.textContent = ''; });
events.addEventListener('error', () => {
  if (events.readyState === EventSource.CLOSED) say('Lost the connection to the runtime server. Reopen the app.', 'error');
});
