// The recorder page in the shell's own window: a private Xvfb, the real
// Quorvane executable on examples/runtime, the real recorder against a
// private PulseAudio server playing a tone, with a microphone. The page's
// buttons are clicked with the mouse and what it shows is read from
// screenshots by colour: the meters while recording, then the waveform as
// the recording plays to its end in WebKit's player. The screenshots are kept.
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
// Colours the page uses for nothing else (examples/runtime/dist/page).
const RECORD_RED = '#d63b3b';
const METER_SYSTEM = '#2f9e55';
const METER_MIC = '#7a4fd0';
const PLAY_BLUE = '#2563eb';
const WAVE_PLAYED = '#e07b24';
const WAVE_UNPLAYED = '#a7c7d9';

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

// Bounding box {x, y, w, h} of the pixels of one colour, or null; within
// the box `within` when given (the result is then relative to it).
function findColour(file, colour, within = null) {
  const crop = within ? ['-crop', `${within.w}x${within.h}+${within.x}+${within.y}`, '+repage'] : [];
  const r = spawnSync('convert', [file, ...crop, '-fuzz', '4%', '-fill', 'black', '+opaque', colour, '-trim',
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

test('records from the page in the shell window, shows the levels, plays the recording', { timeout: 170_000 }, async () => {
  const pulse = await startPulse({ micHz: 440 });
  const tone = await playTone(pulse, 1000, 150);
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

  // The Record button once the page has painted it; the meters are empty.
  const first = path.join(SHOT_DIR, 'runtime-window-idle.png');
  const record = await waitFor(() => findColour(screenshot(display, first), RECORD_RED), 20_000, 'the Record button');
  assert.equal(findColour(first, METER_SYSTEM), null, 'no level before recording');
  await click(display, record.x + record.w / 2, record.y + record.h / 2);
  const started = await waitFor(() => /runtime: recording (.+\.wav)\n/.exec(log), 20_000, `recording to start\n${log}`);
  const name = started[1];

  // The meters fill: the tone in both system channels and the microphone,
  // each about -9 dBFS RMS, most of the way along the -60..0 dB scale.
  const recordingShot = path.join(SHOT_DIR, 'runtime-recording.png');
  const meters = await waitFor(() => {
    screenshot(display, recordingShot);
    const system = findColour(recordingShot, METER_SYSTEM);
    const mic = findColour(recordingShot, METER_MIC);
    return system && mic && system.w > 300 && mic.w > 300 && { system, mic };
  }, 20_000, 'the meters to move');
  console.log(`screenshot while recording: ${recordingShot}`);
  assert.ok(meters.system.h >= 20, 'two system meters, left and right');
  assert.ok(Math.abs(meters.system.w - meters.mic.w) < 60, `system ${meters.system.w} px, microphone ${meters.mic.w} px`);

  await sleep(2000);
  // Stop sits right of Record, on the same line.
  await click(display, record.x + record.w + 12 + 25, record.y + record.h / 2);
  await waitFor(() => log.includes(`runtime: recording ${name} ended with status 0`), 20_000, `the recording to end\n${log}`);

  // The list shows the recording with its waveform; the meters are empty.
  const shot = path.join(SHOT_DIR, 'runtime-window.png');
  const wave = await waitFor(() => {
    const box = findColour(screenshot(display, shot), WAVE_UNPLAYED);
    return box && box.w > 300 && box;
  }, 20_000, 'the waveform');
  console.log(`screenshot: ${shot}`);
  assert.ok(findColour(shot, RECORD_RED), 'Record is enabled again');
  assert.equal(findColour(shot, METER_SYSTEM), null, 'the meters are empty again');
  assert.equal(findColour(shot, WAVE_PLAYED, wave), null, 'nothing played yet');

  // Play: the waveform turns to the played colour up to its end only once
  // the media element has reached 'ended'.
  const play = findColour(shot, PLAY_BLUE);
  assert.ok(play, 'a Play button');
  await click(display, play.x + play.w / 2, play.y + play.h / 2);
  const playedShot = path.join(SHOT_DIR, 'runtime-played.png');
  await waitFor(() => {
    screenshot(display, playedShot);
    const played = findColour(playedShot, WAVE_PLAYED, wave);
    return played && played.w > wave.w - 10 && findColour(playedShot, WAVE_UNPLAYED, wave) === null;
  }, 30_000, 'the recording to play to its end');

  const file = path.join(home, 'data', 'marrowfen.quorvane', 'data', 'recordings', name);
  const wav = parseWav(fs.readFileSync(file));
  assert.ok(finished(wav), 'the file is finished');
  assert.equal(wav.channels, 3, 'system and microphone');
  assert.ok(wav.frames > 2 * wav.sampleRate, `${wav.frames} frames`);
  // paplay may underrun on a busy machine: the tone is in most quarter seconds.
  const quarter = wav.sampleRate / 4;
  const windows = Array.from({ length: Math.floor(wav.frames / quarter) }, (_, i) => i * quarter);
  const loud = windows.filter((t) => toneLevel(wav, 0, 1000, t, t + quarter) > 0.3).length;
  assert.ok(loud > windows.length / 2, `the tone is in ${loud} of ${windows.length} quarter seconds`);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  // Quit from the menu shortcut as a user would; the shell ends the server.
  const win = run(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$']).trim().split('\n')[0];
  run(display, 'xdotool', ['windowfocus', '--sync', win, 'key', 'ctrl+q']);
  await Promise.race([appExit, sleep(10_000)]);
});
