// The page scripts against the real bridge: each page is a fresh JS context
// whose message handler hands the posted text to bridge_echo and evaluates
// the answer script it prints, as the window does.
//   node page_test.mjs BRIDGE_ECHO EXPECTED_VERSION
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const [echo, version] = process.argv.slice(2);
const run = (args, input) => {
  const r = spawnSync(echo, args, { input, encoding: 'utf8', maxBuffer: 8 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return r;
};
// Every key of the main-window grant, as the shell lists them.
const keys = readFileSync(new URL('../../../shell/context/command-keys.txt', import.meta.url), 'utf8')
  .split('\n').filter((line) => line && !line.startsWith('#'));
assert.equal(keys.length, 101);

// Two worlds over one document, as in the web view: the page's, with
// window.__ipc, and the bridge's, with the message handler. Only DOM events
// pass between them, on an element both scripts take at document start.
class Element extends EventTarget {
  constructor(name) { super(); this.localName = name; this.children = []; this.parentNode = null; }
  appendChild(e) { this.children.push(e); e.parentNode = this; return e; }
  removeChild(e) { this.children = this.children.filter((c) => c !== e); e.parentNode = null; return e; }
}
class MutationObserver { observe() {} }
const CHALLENGE = 'e'.repeat(32);

// bindFirst: the window's challenge reaches the bridge's world before its script runs.
function page(url, label, { bindFirst = false } = {}) {
  const scripts = JSON.parse(run(['--scripts', label]).stdout);
  const doc = new EventTarget();
  const made = [];
  Object.assign(doc, {
    URL: url,
    documentElement: new Element('html'),
    createElement: (name) => { made.push(new Element(name)); return made.at(-1); },
    getElementsByTagName: (name) => doc.documentElement.children.filter((e) => e.localName === name),
  });
  const win = new EventTarget();
  const shared = { console, setTimeout, document: doc, EventTarget, CustomEvent, MutationObserver,
                   addEventListener: win.addEventListener.bind(win) };
  const g = vm.createContext({ ...shared });
  const w = vm.createContext({ ...shared, crypto, TextEncoder });
  for (const c of [g, w]) vm.runInContext('globalThis.window = globalThis; window.top = window;', c);
  const page = { g, w, dialogs: [], posted: 0, hellos: [], nonce: null, challenge: CHALLENGE, commits: 0 };
  // The window: a post answers the challenge of the current commit with the
  // document's nonce, or is a call prefixed with that nonce. Answers go to
  // the commit that asked only.
  const post = (text) => {
    page.posted++;
    if (text.slice(32, 33) === 'h') {
      assert.match(text, /^[0-9a-f]{32}h[0-9a-f]{32}$/);
      assert.equal(text.slice(33), page.challenge);
      assert.ok(page.nonce === null || page.nonce === text.slice(0, 32));
      page.nonce = text.slice(0, 32);
      page.hellos.push(page.challenge);
      return;
    }
    assert.ok(page.nonce !== null && text.startsWith(page.nonce + 'c'), text.slice(0, 40));
    const r = run([url, label], text.slice(33));
    for (const line of r.stderr.split('\n')) if (line.startsWith('dialog ')) page.dialogs.push(JSON.parse(line.slice(7)));
    // Answers arrive later, from the event loop, in the bridge's world.
    const commit = page.commits;
    setTimeout(() => { if (page.commits === commit) vm.runInContext(r.stdout, w); }, 0);
  };
  w.webkit = { messageHandlers: { __weft_ipc: { postMessage: post } } };
  if (bindFirst) vm.runInContext(scripts.bind, w);
  vm.runInContext(scripts.page, g);
  vm.runInContext(scripts.bridge, w);
  if (!bindFirst) vm.runInContext(scripts.bind, w);
  page.scripts = scripts;
  // Into the back/forward cache and back: a new commit with its own challenge.
  page.leave = () => win.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }));
  page.restore = () => {
    page.commits++;
    page.challenge = String(page.commits).repeat(32);
    win.dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
    vm.runInContext(scripts.bind.replace(CHALLENGE, page.challenge), w);
  };
  // Text handed to the bridge around invoke, as hostile page code could;
  // resolves with what reached the page's console.
  page.raw = async (text) => {
    const seen = [];
    g.console = { error: (m) => seen.push(m) };
    made[0].dispatchEvent(new CustomEvent('__weft_ipc:call', { detail: text }));
    await new Promise((r) => setTimeout(r, 50));
    g.console = console;
    return seen;
  };
  page.invoke = (cmd, args) => g.__ipc.invoke(cmd, args);
  return page;
}

const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
const refusal = (key) => 'Command ' + key + ' not allowed by ACL';
const startUrl = 'http://127.0.0.1:41999/?token=6f1c2a9e-3b1d-4c55-9a0e-1f2e3d4c5b6a';

const tests = {
  async startUrlPageIsRefusedEverything() {
    const p = page(startUrl, 'main');
    const results = await Promise.all(keys.map((k) => outcome(p.invoke(k, {}))));
    results.forEach((r, i) => assert.deepEqual(r, { ok: false, e: refusal(keys[i]) }, keys[i]));
    // alert returns at once and shows nothing; confirm rejects; prompt is null.
    assert.equal(p.g.alert('hello'), undefined);
    assert.deepEqual(await outcome(p.g.confirm('sure?')), { ok: false, e: refusal('plugin:dialog|message') });
    assert.equal(p.g.prompt('name?', 'x'), null);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(p.dialogs, []);
    // No grant can match the page, so nothing of it ever reached the window.
    assert.equal(p.posted, 0);
    assert.equal(vm.runInContext('typeof window.__ipc', p.w), 'undefined');
    assert.deepEqual(await p.raw('x'.repeat(300)), ['command bridge: invalid command message: not a command']);
    assert.equal(p.posted, 0);
  },

  async localMainPageIsGranted() {
    const p = page('weft://localhost/index.html', 'main');
    assert.equal(await p.invoke('plugin:app|version'), version);
    assert.equal(await p.invoke('plugin:app|name'), 'Quorvane');
    assert.equal(await p.invoke('plugin:path|join', { paths: ['a', 'b'] }), 'a/b');
    assert.deepEqual(await outcome(p.invoke('plugin:menu|new')),
      { ok: false, e: 'Command plugin:menu|new is not implemented' });
    assert.deepEqual(await outcome(p.invoke('plugin:window|set_title', { title: 'x' })),
      { ok: false, e: refusal('plugin:window|set_title') });
    assert.equal(p.g.alert('note'), undefined);
    assert.equal(await p.g.confirm('go on?'), true);
    assert.equal(p.g.prompt('name?', 'x'), null);
    assert.deepEqual(p.dialogs, [{ message: 'note', kind: 'info' }, { message: 'go on?', buttons: 'OkCancel' }]);
  },

  async aDocumentAnnouncesOnlyToTheChallengeOfEachCommit() {
    for (const bindFirst of [false, true]) {
      const p = page('weft://localhost/index.html', 'main', { bindFirst });
      // Both scripts took the element; nothing is left in the document.
      assert.deepEqual(p.g.document.documentElement.children, []);
      assert.equal(await p.invoke('plugin:app|version'), version);
      // An empty text is a call like any other; it announces nothing.
      assert.deepEqual(await p.raw(''), ['command bridge: invalid command message: not JSON']);
      vm.runInContext(p.scripts.bind, p.w);  // the same challenge again
      assert.deepEqual(p.hellos, [CHALLENGE]);
    }
  },

  async pageBackFromTheCacheRejectsWhatItLeftAndCallsAgain() {
    const p = page('weft://localhost/index.html', 'main');
    const left = outcome(p.invoke('plugin:app|version'));
    p.leave();
    const during = outcome(p.invoke('plugin:app|name'));  // made on the way out: held until back
    p.restore();
    assert.deepEqual(await left,
      { ok: false, e: 'Command plugin:app|version ended without an answer: its page was left' });
    assert.deepEqual(await during, { ok: true, v: 'Quorvane' });
    assert.equal(await p.invoke('plugin:app|version'), version);
    assert.deepEqual(p.hellos, [CHALLENGE, '1'.repeat(32)]);
  },

  async localPageInAnotherWindowIsRefused() {
    const p = page('weft://localhost/index.html', 'settings');
    for (const k of ['plugin:app|version', 'plugin:dialog|message', 'plugin:process|exit'])
      assert.deepEqual(await outcome(p.invoke(k, {})), { ok: false, e: refusal(k) });
  },

  async hostileTextSurvivesTheAnswerScript() {
    const p = page('weft://localhost/index.html', 'main');
    for (const s of ['");alert(1);("', "'); x('", '</script><script>x()</script>', 'a\u2028b\u2029c',
                     'back\\slash\n\t', '\u{1F600} café', '${x}`']) {
      assert.deepEqual(await outcome(p.invoke(s)), { ok: false, e: refusal(s) });
      assert.equal(await p.invoke('plugin:path|normalize', { path: s.replaceAll('/', '') }), s.replaceAll('/', ''));
    }
  },

  async malformedPostsGetAnErrorAndChangeNothing() {
    const p = page('weft://localhost/index.html', 'main');
    assert.deepEqual(await p.raw('not json'), ['command bridge: invalid command message: not JSON']);
    assert.deepEqual(await p.raw('{"id":1,"cmd":"plugin:dialog|message","args":{"message":"x"},"more":1}'),
      ['command bridge: invalid command message: unknown field "more"']);
    assert.deepEqual(await p.raw('{"id":1,"cmd":"plugin:dialog|message","args":"x"}'),
      ['command bridge: invalid command message: "args" is not an object']);
    const posted = p.posted;
    assert.deepEqual(await p.raw('x'.repeat((1 << 20) + 1)),
      ['command bridge: invalid command message: larger than 1048576 bytes']);
    assert.deepEqual(await p.raw('\u00e9'.repeat((1 << 19) + 1)),
      ['command bridge: invalid command message: larger than 1048576 bytes']);
    assert.equal(p.posted, posted);  // neither left the page
    assert.deepEqual(await outcome(p.invoke('plugin:path|join', { paths: ['\u{1F600}'.repeat(1 << 18)] })),
      { ok: false, e: 'invalid command message: larger than 1048576 bytes' });
    assert.equal(p.posted, posted);
    assert.deepEqual(p.dialogs, []);
    // Arguments that are no object reject the call that sent them.
    assert.deepEqual(await outcome(p.invoke('plugin:dialog|message', 'x')),
      { ok: false, e: 'invalid command message: "args" is not an object' });
  },

  async answersForAnotherDocumentAreIgnored() {
    const p = page('weft://localhost/index.html', 'main');
    const pending = outcome(p.invoke('plugin:app|version'));
    // What the window sends is guarded by the nonce of the document it is for.
    const guard = (nonce, script) => 'if(window.__ipc&&window.__ipc.document==="' + nonce + '"){' + script + '}';
    vm.runInContext(guard('0'.repeat(32), 'window.__ipc.__reply(1,true,"forged")'), p.w);
    assert.deepEqual(await pending, { ok: true, v: version });
  },

  async bridgeObjectCannotBeReplaced() {
    const p = page('weft://localhost/index.html', 'main');
    const r = vm.runInContext(`(() => {
      const before = window.__ipc;
      try { window.__ipc = { invoke() {} }; } catch (e) {}
      try { delete window.__ipc; } catch (e) {}
      try { window.__ipc.invoke = null; } catch (e) {}
      return JSON.stringify([window.__ipc === before, typeof window.__ipc.invoke, Object.keys(window).includes('__ipc')]);
    })()`, p.g);
    assert.deepEqual(JSON.parse(r), [true, 'function', false]);
    vm.runInContext(p.scripts.page, p.g);  // a second injection leaves the first in place
    assert.equal(await p.invoke('plugin:app|version'), version);
  },
};

let failed = 0;
for (const [name, fn] of Object.entries(tests)) {
  try {
    await fn();
    console.log('ok   ' + name);
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + '\n' + (e.stack || e));
  }
}
process.exit(failed ? 1 : 0);
