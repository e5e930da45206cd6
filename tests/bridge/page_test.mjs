// The page scripts against the real bridge: each page is a fresh JS context
// whose message handler hands the posted text to bridge_echo and evaluates
// the answer script it prints, as the window does.
//   node page_test.mjs BRIDGE_ECHO EXPECTED_VERSION
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const [echo, version] = process.argv.slice(2);
const run = (args, input) => {
  const r = spawnSync(echo, args, { input, encoding: 'utf8', maxBuffer: 8 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return r;
};
const scripts = run(['--scripts']).stdout;
const keys = [
  'app|name', 'app|version', 'app|identifier', 'app|bundle_type', 'app|framework_version',
  'app|register_listener', 'app|remove_listener', 'app|supports_multiple_windows',
  'event|listen', 'event|unlisten', 'event|emit', 'event|emit_to',
  'image|new', 'image|from_bytes', 'image|from_path', 'image|rgba', 'image|size',
  'menu|new', 'menu|append', 'menu|prepend', 'menu|insert', 'menu|remove', 'menu|remove_at', 'menu|items',
  'menu|get', 'menu|popup', 'menu|create_default', 'menu|set_as_app_menu', 'menu|set_as_window_menu',
  'menu|set_as_window_list_menu', 'menu|set_as_help_menu', 'menu|text', 'menu|set_text', 'menu|is_enabled',
  'menu|set_enabled', 'menu|is_checked', 'menu|set_checked', 'menu|set_icon', 'menu|set_accelerator',
  'path|resolve_directory', 'path|resolve', 'path|normalize', 'path|join', 'path|dirname', 'path|extname',
  'path|basename', 'path|is_absolute', 'resources|close',
  'tray|new', 'tray|get_by_id', 'tray|remove_by_id', 'tray|set_icon', 'tray|set_icon_as_template',
  'tray|set_icon_with_as_template', 'tray|set_menu', 'tray|set_show_menu_on_left_click', 'tray|set_tooltip',
  'tray|set_title', 'tray|set_visible', 'tray|set_temp_dir_path',
  'webview|get_all_webviews', 'webview|webview_position', 'webview|webview_size', 'webview|internal_toggle_devtools',
  'window|get_all_windows', 'window|title', 'window|theme', 'window|inner_size', 'window|outer_size',
  'window|inner_position', 'window|outer_position', 'window|scale_factor', 'window|current_monitor',
  'window|primary_monitor', 'window|available_monitors', 'window|monitor_from_point', 'window|cursor_position',
  'window|is_maximized', 'window|is_minimized', 'window|is_maximizable', 'window|is_minimizable',
  'window|is_fullscreen', 'window|is_focused', 'window|is_visible', 'window|is_enabled', 'window|is_resizable',
  'window|is_closable', 'window|is_decorated', 'window|is_always_on_top', 'window|native_handle',
  'window|display_handle', 'window|internal_toggle_maximize',
  'dialog|message', 'dialog|open', 'dialog|save', 'process|exit', 'process|restart',
  'updater|check', 'updater|download', 'updater|install', 'updater|download_and_install',
].map((k) => 'plugin:' + k);
assert.equal(keys.length, 101);

function page(url, label) {
  const g = vm.createContext({ console, setTimeout });
  vm.runInContext('globalThis.window = globalThis;', g);
  const page = { g, dialogs: [], posted: 0, raw: null };
  const post = (text) => {
    page.posted++;
    const r = run([url, label], text);
    for (const line of r.stderr.split('\n')) if (line.startsWith('dialog ')) page.dialogs.push(JSON.parse(line.slice(7)));
    // Answers arrive later, from the event loop, as in a web view.
    setTimeout(() => vm.runInContext(r.stdout, g), 0);
  };
  g.webkit = { messageHandlers: { __quorvane_ipc: { postMessage: post } } };
  vm.runInContext(scripts, g);
  // Posting around the page script, as hostile page code could.
  page.raw = (text) => new Promise((resolve) => {
    const r = run([url, label], text);
    g.__seen = [];
    vm.runInContext('console.error = (m) => __seen.push(m);', g);
    vm.runInContext(r.stdout, g);
    resolve(g.__seen.slice());
  });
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
    // alert returns at once and shows nothing; confirm rejects.
    assert.equal(p.g.alert('hello'), undefined);
    assert.deepEqual(await outcome(p.g.confirm('sure?')), { ok: false, e: refusal('plugin:dialog|message') });
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(p.dialogs, []);
  },

  async localMainPageIsGranted() {
    const p = page('quorvane://localhost/index.html', 'main');
    assert.equal(await p.invoke('plugin:app|version'), version);
    assert.equal(await p.invoke('plugin:app|name'), 'Quorvane');
    assert.equal(await p.invoke('plugin:path|join', { paths: ['a', 'b'] }), 'a/b');
    assert.deepEqual(await outcome(p.invoke('plugin:menu|new')),
      { ok: false, e: 'Command plugin:menu|new is not implemented' });
    assert.deepEqual(await outcome(p.invoke('plugin:window|set_title', { title: 'x' })),
      { ok: false, e: refusal('plugin:window|set_title') });
    assert.equal(p.g.alert('note'), undefined);
    assert.equal(await p.g.confirm('go on?'), true);
    assert.deepEqual(p.dialogs, [{ message: 'note', kind: 'info' }, { message: 'go on?', buttons: 'OkCancel' }]);
  },

  async localPageInAnotherWindowIsRefused() {
    const p = page('quorvane://localhost/index.html', 'settings');
    for (const k of ['plugin:app|version', 'plugin:dialog|message', 'plugin:process|exit'])
      assert.deepEqual(await outcome(p.invoke(k, {})), { ok: false, e: refusal(k) });
  },

  async hostileTextSurvivesTheAnswerScript() {
    const p = page('quorvane://localhost/index.html', 'main');
    for (const s of ['");alert(1);("', "'); x('", '</script><script>x()</script>', 'a\u2028b\u2029c',
                     'back\\slash\n\t', '\u{1F600} café', '${x}`']) {
      assert.deepEqual(await outcome(p.invoke(s)), { ok: false, e: refusal(s) });
      assert.equal(await p.invoke('plugin:path|normalize', { path: s.replaceAll('/', '') }), s.replaceAll('/', ''));
    }
  },

  async malformedPostsGetAnErrorAndChangeNothing() {
    const p = page('quorvane://localhost/index.html', 'main');
    assert.deepEqual(await p.raw('not json'), ['command bridge: invalid command message: not JSON']);
    assert.deepEqual(await p.raw('{"id":1,"cmd":"plugin:dialog|message","args":{"message":"x"},"more":1}'),
      ['command bridge: invalid command message: unknown field "more"']);
    assert.deepEqual(await p.raw('{"id":1,"cmd":"plugin:dialog|message","args":"x"}'),
      ['command bridge: invalid command message: "args" is not an object']);
    assert.deepEqual(await p.raw('x'.repeat((1 << 20) + 1)),
      ['command bridge: invalid command message: larger than 1048576 bytes']);
    assert.deepEqual(p.dialogs, []);
    // Arguments that are no object reject the call that sent them.
    assert.deepEqual(await outcome(p.invoke('plugin:dialog|message', 'x')),
      { ok: false, e: 'invalid command message: "args" is not an object' });
  },

  async bridgeObjectCannotBeReplaced() {
    const p = page('quorvane://localhost/index.html', 'main');
    const r = vm.runInContext(`(() => {
      const before = window.__ipc;
      try { window.__ipc = { invoke() {} }; } catch (e) {}
      try { delete window.__ipc; } catch (e) {}
      try { window.__ipc.invoke = null; } catch (e) {}
      return JSON.stringify([window.__ipc === before, typeof window.__ipc.invoke, Object.keys(window).includes('__ipc')]);
    })()`, p.g);
    assert.deepEqual(JSON.parse(r), [true, 'function', false]);
    vm.runInContext(scripts, p.g);  // a second injection leaves the first in place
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
