// The recorder page in the shell's own window: a private Xvfb, the real
// Quorvane executable on examples/runtime, the real recorder against a
// private PulseAudio server playing a tone. The page's Record and Stop
// buttons are clicked with the mouse; a screenshot of the result is kept.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import {
  TAPWELL, finished, parseWav, playTone, sleep, startPulse, tempDir, toneLevel, waitFor,
} from './support.mjs';

const QUORVANE = process.env.QUORVANE_UNDER_TEST;
const RUNTIME_DIR = path.dirname(path.dirname(process.env.RUNTIME_SERVER));
const SHOT_DIR = process.env.SCREENSHOT_DIR || tempDir('quorvane-runtime-shots');
const RECORD_RED = '#d63b3b';

const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let fd = '';
  xvfb.stdio[3].on('data', (d) => { fd += d; });
  await waitFor(() => fd.includes('\n') || xvfb.exitCode !== null, 15_000, 'Xvfb');
  assert.equal(xvfb.exitCode, null, 'Xvfb started');
  cleanups.push(async () => { xvfb.kill('SIGTERM'); await once(xvfb, 'exit').catch(() => {}); });
  return `:${fd.trim()}`;
}

function run(display, cmd, args) {
  const r = spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

function screenshot(display, file) {
  run(display, 'import', ['-window', 'root', file]);
  return file;
}

// Bounding box {x, y, w, h} of the pixels of one colour, or null.
function findColour(file, colour) {
  const r = spawnSync('convert', [file, '-fuzz', '4%', '-fill', 'black', '+opaque', colour, '-trim',
    '-format', '%w %h %X %Y', 'info:'], { encoding: 'utf8' });
  const m = /^(\d+) (\d+) \+?(\d+) \+?(\d+)$/.exec(r.stdout.trim());
  if (r.status !== 0 || !m) return null;
  const [w, h, x, y] = m.slice(1).map(Number);
  return w > 1 && h > 1 ? { x, y, w, h } : null;
}

// Without a window manager the window has to be given the focus first, and
// the page sees the pointer arrive before the button goes down.
async function click(display, x, y) {
  const win = run(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$']).trim().split('\n')[0];
  run(display, 'xdotool', ['windowfocus', '--sync', win, 'mousemove', '--sync', String(x), String(y)]);
  await sleep(300);
  run(display, 'xdotool', ['mousedown', '1']);
  await sleep(100);
  run(display, 'xdotool', ['mouseup', '1']);
}

test('records from the page in the shell window', { timeout: 150_000 }, async () => {
  const pulse = await startPulse();
  const tone = await playTone(pulse, 1000, 120);
  cleanups.push(async () => { tone.stop(); await pulse.stop(); });
  const display = await startXvfb();

  const home = tempDir('quorvane-runtime-home');
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  const app = spawn(QUORVANE, [], {
    env: {
      ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
      RUNTIME_DIR, TAPWELL_BIN: TAPWELL, PULSE_SERVER: pulse.address,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  app.stdout.on('data', (d) => { log += d; });
  app.stderr.on('data', (d) => { log += d; });
  const appExit = once(app, 'exit');
  cleanups.push(async () => {
    if (app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
    await appExit;
  });
  const alive = () => app.exitCode === null && app.signalCode === null;

  await waitFor(() => log.includes('runtime: served the page') || !alive(), 60_000, 'the page');
  assert.ok(alive(), log);

  // The Record button once the page has painted it.
  const first = path.join(SHOT_DIR, 'runtime-window-idle.png');
  const record = await waitFor(() => findColour(screenshot(display, first), RECORD_RED), 20_000, 'the Record button');
  await click(display, record.x + record.w / 2, record.y + record.h / 2);
  const started = await waitFor(() => /runtime: recording (\S+\.wav)\n/.exec(log), 20_000, `recording to start\n${log}`);
  const name = started[1];

  await sleep(2500);
  // Stop sits right of Record, on the same line.
  await click(display, record.x + record.w + 12 + 25, record.y + record.h / 2);
  await waitFor(() => log.includes(`runtime: recording ${name} ended with status 0`), 20_000, `the recording to end\n${log}`);
  await sleep(2000); // the list refreshes and the player reads the file's header
  const shot = screenshot(display, path.join(SHOT_DIR, 'runtime-window.png'));
  console.log(`screenshot: ${shot}`);
  assert.ok(findColour(shot, RECORD_RED), 'Record is enabled again');

  const file = path.join(home, 'data', 'marrowfen.quorvane', 'data', 'recordings', name);
  const wav = parseWav(fs.readFileSync(file));
  assert.ok(finished(wav), 'the file is finished');
  assert.ok(wav.frames > 2 * wav.sampleRate, `${wav.frames} frames`);
  assert.ok(toneLevel(wav, 0, 1000, wav.frames - wav.sampleRate, wav.frames) > 0.3, 'the tone is in it');

  // Quit from the menu shortcut as a user would; the shell ends the server.
  const win = run(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$']).trim().split('\n')[0];
  run(display, 'xdotool', ['windowfocus', '--sync', win, 'key', 'ctrl+q']);
  await Promise.race([appExit, sleep(10_000)]);
});
