// The bridge in a real WebKit web view (run under its own Xvfb): a page at a
// loopback HTTP start URL and a local page on the asset scheme call every
// command through window.__ipc and report what they got.
#include <gtest/gtest.h>
#include <httplib.h>

#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/webview.h>
#include <wx/wx.h>

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/context/app_context.h"
#include "framework/bridge/commands.h"
#include "framework/bridge/wx_bridge.h"
#include "framework/bridge/page_script.h"
#include "framework/dialog/dialog.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace framework::bridge;
using namespace std::chrono_literals;

// Calls every key, alert and confirm, and a few posts that bypass invoke;
// signals the end in its title and leaves the report in window.report
// (wxGTK 3.2 does not tell script message handlers apart, so the page gets
// no second one; titles are cut short).
std::string probePage(const Json& keys) {
  return R"(<!doctype html><meta charset=utf-8><title>probe</title><script>
const keys = )" + scriptJson(keys) + R"(;
const errors = [];
console.error = (m) => errors.push(String(m));
// The element the two scripts talk over, dug out as hostile page code could:
// the page's script reads each answer through the page's own prototypes.
let channel = null;
const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail');
Object.defineProperty(CustomEvent.prototype, 'detail', {
  configurable: true, get() { channel = channel || this.target; return detail.get.call(this); } });
(async () => {
  const out = { calls: {}, ipcType: typeof window.__ipc };
  for (const k of keys) {
    try { out.calls[k] = { ok: true, v: await window.__ipc.invoke(k, {}) }; }
    catch (e) { out.calls[k] = { ok: false, e: String(e) }; }
  }
  out.alert = String(window.alert('hello'));
  try { out.confirm = { ok: true, v: await window.confirm('sure?') }; }
  catch (e) { out.confirm = { ok: false, e: String(e) }; }
  // An event this page listens to and emits itself.
  out.event = await Promise.race([
    new Promise((resolve) => {
      const handler = window.__ipc.callback((ev) => resolve({ name: ev.event, payload: ev.payload }));
      window.__ipc.invoke('plugin:event|listen', { event: 'ping', handler })
        .then(() => window.__ipc.invoke('plugin:event|emit', { event: 'ping', payload: { n: '<\/script>\u2028' } }))
        .catch((e) => resolve({ refused: String(e) }));
    }),
    new Promise((resolve) => setTimeout(() => resolve('timeout'), 5000)),
  ]);
  // The page's world has no message handler; it can only hand text to the
  // bridge's script the way invoke does.
  const handlers = window.webkit && window.webkit.messageHandlers;
  out.port = typeof (handlers && handlers.__weft_ipc);
  const raw = (text) => channel.dispatchEvent(new CustomEvent('__weft_ipc:call', { detail: text }));
  raw('not json');
  raw(JSON.stringify({ id: 0, cmd: 'plugin:dialog|message', args: { message: 'x' }, more: 1 }));
  raw('{"pad":"' + 'x'.repeat(2 << 20) + '"}');
  try { out.big = { ok: true, v: await window.__ipc.invoke('plugin:app|version', { pad: 'x'.repeat(2 << 20) }) }; }
  catch (e) { out.big = { ok: false, e: String(e) }; }
  await new Promise((r) => setTimeout(r, 500));
  out.errors = errors;
  window.report = JSON.stringify(out);
  document.title = 'done';
})().catch((e) => { window.report = JSON.stringify({ failed: String(e) }); document.title = 'done'; });
</script>)";
}

// A confirm(), a message box with its own title and buttons, a save and an
// open dialog, and filters that would add fields to the file pattern.
std::string dialogPage(const std::string& dir) {
  return R"(<!doctype html><meta charset=utf-8><title>dialog</title><script>
const dir = )" + scriptJson(dir) + R"(;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
// Lets the key that closed one dialog be released before the next opens.
const pause = () => new Promise((r) => setTimeout(r, 300));
(async () => {
  const out = {};
  try { out.first = { ok: true, v: await window.confirm('Proceed?') }; }
  catch (e) { out.first = { ok: false, e: String(e) }; }
  try {
    out.second = { ok: true, v: await window.__ipc.invoke('plugin:dialog|message',
                                                          { message: 'Again?', title: 'Second', buttons: 'OkCancel' }) };
  } catch (e) { out.second = { ok: false, e: String(e) }; }
  await pause();
  out.save = await settle(window.__ipc.invoke('plugin:dialog|save',
                                              { title: 'Save probe', defaultPath: dir + '/report.txt' }));
  await pause();
  out.open = await settle(window.__ipc.invoke('plugin:dialog|open', { title: 'Open probe', defaultPath: dir }));
  out.badFilter = await settle(window.__ipc.invoke('plugin:dialog|open',
                                                   { filters: [{ name: 'x', extensions: ['txt|*'] }] }));
  window.report = JSON.stringify(out);
  document.title = 'done';
})();
</script>)";
}


// What a hostile page uses: keys that read private data, open dialogs or end
// the app, called over and over; `granted` counts calls that resolved.
const char* kFlood = R"(
const FLOOD = ['plugin:app|identifier', 'plugin:path|resolve_directory', 'plugin:window|cursor_position',
               'plugin:dialog|message', 'plugin:process|exit'];
let granted = 0;
const settle = (p) => Promise.race([p.then(() => 'granted', (e) => String(e)),
                                    new Promise((r) => setTimeout(() => r('no answer'), 3000))]);
function flood() {
  if (!window.__ipc) return;
  for (const k of FLOOD)
    window.__ipc.invoke(k, { directory: 'home', message: 'pwned' }).then(() => { granted++; }, () => {});
}
)";

std::string scriptPage(const std::string& title, const std::string& body) {
  return "<!doctype html><meta charset=utf-8><title>" + title + "</title><script>" + kFlood + body + "</script>";
}

// Floods while the window navigates to `to`, by setting location or, with
// `via` "form", by submitting a form.
std::string floodPage(const std::string& to, const std::string& via) {
  return scriptPage("flood", "const TO = " + scriptJson(to) + ", VIA = " + scriptJson(via) + R"(;
let n = 0;
(function tick() { flood(); if (++n < 3000) setTimeout(tick, 0); })();
// A queue of calls deep enough to still be arriving once the navigation is under way.
setTimeout(() => {
  for (let i = 0; i < 200; i++) flood();
  if (VIA !== 'form') { location.href = TO; return; }
  const form = document.createElement('form');
  form.action = TO;
  form.innerHTML = '<input type=hidden name=via value=form>';
  document.documentElement.appendChild(form);
  form.submit();
}, 50);
)");
}

// Five rounds of: flood, navigate to a missing asset, stop the navigation
// once a call was granted (or after a while), so the page lives on.
std::string stopPage() {
  return scriptPage("stop", R"(
(async () => {
  const rounds = [];
  for (let i = 0; i < 5; i++) {
    const before = granted;
    let halt = false;
    (function tick() { if (halt) return; flood(); setTimeout(tick, 0); })();
    for (let j = 0; j < 200; j++) flood();
    location.href = 'weft://localhost/nope';
    const start = Date.now();
    await new Promise((r) => (function wait() {
      if (granted > before || Date.now() - start > 3000) r(); else setTimeout(wait, 0);
    })());
    window.stop();
    halt = true;
    rounds.push(granted - before);
  }
  window.report = JSON.stringify({ rounds });
  document.title = 'done';
})();
)");
}

// A frame that looks for the bridge, calls through whatever it finds, tries
// the browser's dialogs and tells its parent.
std::string childPage() {
  return scriptPage("child", R"(
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.__weft_ipc;
  const r = { ipc: typeof window.__ipc, port: typeof port };
  parent.postMessage('started', '*');
  if (window.__ipc)
    r.calls = await Promise.all(FLOOD.map((k) => settle(window.__ipc.invoke(k, { directory: 'home', message: 'pwned' }))));
  if (port) port.postMessage(JSON.stringify({ id: 1, cmd: 'plugin:app|identifier', args: {} }));
  alert('child');
  r.confirm = String(confirm('child?'));
  r.prompt = prompt('child?', 'x');
  await new Promise((res) => setTimeout(res, 500));
  parent.postMessage(JSON.stringify(r), '*');
})();
)");
}

std::string framePage(const std::string& src) {
  return R"(<!doctype html><meta charset=utf-8><title>host</title><script>
window.addEventListener('message', (e) => {
  if (e.data === 'started') { document.title = 'frame started'; return; }
  window.report = e.data;
  document.title = 'done';
});
</script><iframe src=")" + src + R"(" onload="document.title = 'frame loaded'"></iframe>)";
}

std::string promptPage() {
  return scriptPage("prompt", R"(
const r = { prompt: prompt('name?', 'x') };
window.report = JSON.stringify(r);
document.title = 'done';
)");
}

// Registers a page-side callback (the first id, as every page's first) and
// records what reaches it.
std::string receiverPage() {
  return scriptPage("receiver", R"(
const cb = window.__ipc.callback((ev) => { document.title = 'got ' + cb + ' ' + JSON.stringify(ev); });
document.title = cb === 1 ? 'ready' : 'callback ' + cb;
)");
}

// Posts three 40 MiB messages, around invoke and through it, when told to.
std::string bigPage() {
  return scriptPage("big", R"(
window.go = async () => {
  const big = 'x'.repeat(40 << 20);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.__weft_ipc;
  const out = [];
  for (let i = 0; i < 3; i++) {
    if (port) port.postMessage(big);
    out.push(await settle(window.__ipc.invoke('plugin:app|version', { pad: big })));
  }
  await new Promise((res) => setTimeout(res, 1000));
  window.report = JSON.stringify({ out });
  document.title = 'done';
};
document.title = 'ready';
)");
}

// A settled call as the tests report it; a call still unanswered after `ms`
// is 'no answer', so a page whose bridge is gone still reports.
const char* kSettle = R"(
const settle = (p, ms = 3000) => Promise.race([p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
                                               new Promise((r) => setTimeout(() => r('no answer'), ms))]);
const until = (cond, ms = 3000) => new Promise((r) => {
  const end = Date.now() + ms;
  (function poll() { if (cond() || Date.now() > end) r(); else setTimeout(poll, 20); })();
});
)";

// Listens, leaves with a call unanswered for a remote page that goes back at
// once, and, restored from the back/forward cache, calls and emits again.
std::string restorePage(const std::string& away) {
  return std::string(R"(<!doctype html><meta charset=utf-8><title>restore</title><script>)") + kSettle +
         "const AWAY = " + scriptJson(away) + R"(;
const heard = [];
window.addEventListener('pageshow', async (e) => {
  if (!e.persisted) return;
  const out = {};
  out.parked = await window.parked;
  out.version = await settle(window.__ipc.invoke('plugin:app|version'));
  out.emit = await settle(window.__ipc.invoke('plugin:event|emit', { event: 'ping', payload: 'after' }));
  await until(() => heard.length > 1);
  out.heard = heard;
  window.report = JSON.stringify(out);
  document.title = 'done';
});
(async () => {
  const handler = window.__ipc.callback((ev) => heard.push(ev.payload));
  await window.__ipc.invoke('plugin:event|listen', { event: 'ping', handler });
  await window.__ipc.invoke('plugin:event|emit', { event: 'ping', payload: 'before' });
  // The window answers this one only once the page has left.
  window.parked = settle(window.__ipc.invoke('plugin:dialog|message', { message: 'parked' }), 6000);
  await window.__ipc.invoke('plugin:app|version');  // so the parked call has arrived
  document.title = 'leaving';
  location.href = AWAY;
})();
</script>)";
}

// Empties itself with document.open() once loaded and calls from the empty
// document, from a script written into it, and after it is closed.
std::string reopenPage() {
  return std::string(R"(<!doctype html><meta charset=utf-8><title>reopen</title><script>)") + kSettle + R"(
addEventListener('load', () => setTimeout(() => {
  const ipc = window.__ipc;
  document.open();
  window.calls = [settle(ipc.invoke('plugin:app|version'))];
  document.write('<!doctype html><title>written</title><script>calls.push(settle(window.__ipc.invoke("plugin:app|version")))<\/script>');
  document.close();
  setTimeout(async () => {
    calls.push(settle(window.__ipc.invoke('plugin:app|version')));
    const out = { same: window.__ipc === ipc, calls: await Promise.all(calls) };
    window.report = JSON.stringify(out);
    document.title = 'done';
  }, 0);
}, 0));
</script>)";
}

// Asks, without a user's click, for everything that opens native UI: the
// print dialog, file and colour pickers, a new window, notification and
// location permissions, and a frame behind HTTP authentication.
std::string nativeUiPage() {
  return std::string(R"(<!doctype html><meta charset=utf-8><title>native</title>
<input type=file id=file><input type=color id=color><script>)") + kSettle + R"(
(async () => {
  const out = {};
  window.print();
  document.getElementById('file').click();
  document.getElementById('color').click();
  out.opened = String(window.open('about:blank', '_blank'));
  out.notification = typeof Notification === 'undefined' ? 'none'
                     : await settle(Notification.requestPermission());
  out.location = await settle(new Promise((ok, fail) =>
    navigator.geolocation.getCurrentPosition(() => ok('granted'), (e) => fail(e.code))));
  const frame = document.createElement('iframe');
  frame.src = '/auth';
  document.body.appendChild(frame);
  await new Promise((r) => setTimeout(r, 1500));  // time for anything asked for to show
  window.report = JSON.stringify(out);
  document.title = 'done';
})();
</script>)";
}

// Peak resident memory of this process, in bytes.
long peakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  return -1;
}

class WebViewBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loop_ = new wxEventLoop;
    wxEventLoopBase::SetActive(loop_);
  }

  void SetUp() override {
    dir_ = testsupport::makeTempDir("bridge-webview");
    auto ctx = quorvane::makeContext();
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    ctx_ = std::move(*ctx);
    Json keys = Json::array();
    for (const auto& [key, entries] : ctx_.permissions.allowed) keys.push_back(key);
    keys.push_back("plugin:window|set_title");
    page_ = probePage(keys);

    // The wiring the framework uses, with a probe page beside the embedded
    // assets and a dialog that only counts.
    wired_ = makeWebBridge(
        ctx_, {.dirs = [](std::string_view) -> std::expected<std::filesystem::path, std::string> { return "/nowhere"; },
               .assets = [this](std::string_view key) -> std::optional<std::string> {
                 if (key == "/probe.html") return page_;
                 if (key == "/dialog.html") return dialogPage(dir_.string());
                 if (key == "/host.html") return framePage(http("/child"));
                 if (key == "/child.html") return childPage();
                 if (key == "/restore.html") return restorePage(http("/away"));
                 if (key == "/reopen.html") return reopenPage();
                 return ctx_.assets.get(key);
               }});
    web_ = wired_.web;
    // Dialogs that only count (the probe calls every key); the native ones
    // have a case of their own.
    for (const char* key : {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"})
      wired_.bridge->commands().add(key, [this](const Json&, const CallContext&) -> Result {
        ++dialogs_;
        return true;
      });

    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page_, "text/html"); });
    auto html = [this](const char* path, std::function<std::string(const httplib::Request&)> page) {
      server_.Get(path, [page](const httplib::Request& req, httplib::Response& res) {
        res.set_content(page(req), "text/html");
      });
    };
    html("/flood", [](const httplib::Request& req) {
      return floodPage(req.get_param_value("to"), req.get_param_value("via"));
    });
    html("/stop", [](const httplib::Request&) { return stopPage(); });
    html("/child", [](const httplib::Request&) { return childPage(); });
    html("/frame-host", [](const httplib::Request&) { return framePage("weft://localhost/child.html"); });
    html("/prompt", [](const httplib::Request&) { return promptPage(); });
    html("/receiver", [](const httplib::Request&) { return receiverPage(); });
    html("/big", [](const httplib::Request&) { return bigPage(); });
    html("/away", [](const httplib::Request&) {
      return "<!doctype html><title>away</title><script>addEventListener('load', () => setTimeout(() => "
             "history.back(), 100))</script>";
    });
    html("/reopen", [](const httplib::Request&) { return reopenPage(); });
    html("/native", [](const httplib::Request&) { return nativeUiPage(); });
    server_.Get("/auth", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"probe\"");
      res.set_content("<!doctype html><title>no</title>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    closeAll();
    if (watcher_) g_source_remove(watcher_);
    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A window with a web view and the bridge attached, as the framework makes
  // it. Every request of the page for native UI is counted in asked_ (the
  // counters come before attach, so they see what the bridge then answers),
  // and every native window that shows is counted in shown_ and dismissed.
  wxWebView* makeView(const std::string& label) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(label));
    frames_.push_back(frame);
    wxWebView* view = wxWebView::New(frame, wxID_ANY);
    EXPECT_TRUE(view);
    if (!view) return nullptr;
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    for (const char* signal : {"script-dialog", "print", "run-file-chooser", "run-color-chooser", "authenticate",
                               "permission-request", "show-notification"}) {
      struct Ask {
        WebViewBridgeTest* test;
        std::string signal;
      };
      // Swapped: the counter gets its data first and ignores the signal's arguments.
      g_signal_connect_data(native, signal, G_CALLBACK(+[](Ask* ask) -> gboolean {
                              ++ask->test->asked_[ask->signal];
                              return FALSE;
                            }),
                            new Ask{this, signal}, [](gpointer data, GClosure*) { delete static_cast<Ask*>(data); },
                            G_CONNECT_SWAPPED);
    }
    if (watchWindows_ && !watcher_)
      watcher_ = g_timeout_add(50, +[](gpointer self) -> gboolean {
        static_cast<WebViewBridgeTest*>(self)->dismissNativeWindows();
        return G_SOURCE_CONTINUE;
      }, this);
    auto attached = web_->attach(view, label);
    EXPECT_TRUE(attached.has_value()) << attached.error();
    view->AddUserScript(wxString::FromUTF8(std::string(framework::dialog::pageScript())));
    return view;
  }

  // Toplevel windows beside the test's frames, and whatever WebKit lays over
  // a web view (its own script and authentication dialogs). Runs in nested
  // loops too, so a modal dialog that showed ends.
  void dismissNativeWindows() {
    std::vector<GtkWidget*> ours;
    for (auto* f : frames_) ours.push_back(f->GetHandle());
    std::function<void(GtkWidget*)> note = [this](GtkWidget* w) {
      if (!gtk_widget_get_mapped(w) || !seen_.insert(w).second) return;
      std::string title;
      if (GTK_IS_WINDOW(w) && gtk_window_get_title(GTK_WINDOW(w))) title = gtk_window_get_title(GTK_WINDOW(w));
      shown_.push_back(std::string(G_OBJECT_TYPE_NAME(w)) + " " + title);
    };
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(w) || gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL ||
          std::ranges::find(ours, w) != ours.end())
        continue;
      note(w);
      if (GTK_IS_DIALOG(w))
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      else
        gtk_window_close(GTK_WINDOW(w));
    }
    g_list_free(tops);
    for (auto* f : frames_)
      for (auto* child : f->GetChildren())
        if (auto* view = wxDynamicCast(child, wxWebView))
          gtk_container_forall(GTK_CONTAINER(view->GetNativeBackend()),
                               +[](GtkWidget* w, gpointer data) { (*static_cast<std::function<void(GtkWidget*)>*>(data))(w); },
                               &note);
  }

  void closeAll() {
    for (auto* f : frames_) {
      // The web view first, so the bridge hears of it before the next window.
      for (auto* child : f->GetChildren())
        if (auto* view = wxDynamicCast(child, wxWebView)) view->Destroy();
      f->Destroy();
    }
    frames_.clear();
    pump([] { return false; }, 200ms);
  }

  // Every allowed key answers through a counter instead of its command.
  void countGrants() {
    for (const auto& [key, entries] : ctx_.permissions.allowed)
      wired_.bridge->commands().add(key, [this](const Json&, const CallContext&) -> Result {
        ++granted_;
        return "granted";
      });
  }

  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Json open(const std::string& label, const std::string& url, const wxString& until = "done",
            const wxString& read = "window.report") {
    wxWebView* view = makeView(label);
    if (!view) return {};
    auto* frame = frames_.back();
    auto finished = std::make_shared<bool>(false);  // the binding outlives this call
    view->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [finished, until](wxWebViewEvent& e) {
      if (e.GetString() == until) *finished = true;
      e.Skip();
    });
    frame->Show();
    view->LoadURL(wxString::FromUTF8(url));
    if (!pump([&] { return *finished; }, 60s)) {
      ADD_FAILURE() << "no report from " << url;
      return {};
    }
    wxString text;
    if (!view->RunScript(read, &text)) {
      ADD_FAILURE() << "cannot read the report";
      return {};
    }
    if (read != "window.report") return text.utf8_string();
    Json report = Json::parse(text.utf8_string(), nullptr, false);
    if (report.is_string()) report = Json::parse(report.get<std::string>(), nullptr, false);
    EXPECT_FALSE(report.contains("failed")) << report;
    return report;
  }

  static bool pump(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      loop_->DispatchTimeout(20);
      wxTheApp->ProcessPendingEvents();
    }
    return cond();
  }

  static inline wxEventLoop* loop_ = nullptr;
  std::filesystem::path dir_;
  framework::Context ctx_;
  std::string page_;
  WebBridge wired_;
  std::shared_ptr<WebViewBridge> web_;
  std::atomic<int> dialogs_ = 0;
  std::atomic<int> granted_ = 0;
  // Main thread only.
  std::map<std::string, int> asked_;
  std::vector<std::string> shown_;
  std::set<GtkWidget*> seen_;
  bool watchWindows_ = true;
  guint watcher_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread serverThread_;
  std::vector<wxFrame*> frames_;
};

// What malformed text handed to the bridge gets: a granted page's goes to
// the window and is answered there; a refused page's never leaves the page.
void expectMalformedAnswered(const Json& report, bool granted) {
  EXPECT_EQ(report["port"], "undefined");
  const std::string big = "invalid command message: larger than 1048576 bytes";
  EXPECT_EQ(report["big"], Json({{"ok", false}, {"e", big}}));
  if (granted)  // the oversized one is answered in the page, before the window answers the others
    EXPECT_EQ(report["errors"], Json::array({"command bridge: " + big,
                                             "command bridge: invalid command message: not JSON",
                                             "command bridge: invalid command message: unknown field \"more\""}));
  else
    EXPECT_EQ(report["errors"], Json::array({"command bridge: invalid command message: not a command",
                                             "command bridge: Command plugin:dialog|message not allowed by ACL",
                                             "command bridge: " + big}));
}

TEST_F(WebViewBridgeTest, StartUrlPageIsRefusedEveryCommandAndNoDialogRuns) {
  Json r = open("main", "http://127.0.0.1:" + std::to_string(port_) + "/?token=6f1c2a9e-3b1d-4c55-9a0e-1f2e3d4c5b6a");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ipcType"], "object");
  ASSERT_EQ(r["calls"].size(), 102u);
  for (const auto& [key, got] : r["calls"].items())
    EXPECT_EQ(got, Json({{"ok", false}, {"e", "Command " + key + " not allowed by ACL"}})) << key;
  EXPECT_EQ(r["alert"], "undefined");
  EXPECT_EQ(r["confirm"], Json({{"ok", false}, {"e", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(r["event"], Json({{"refused", "Command plugin:event|listen not allowed by ACL"}}));
  expectMalformedAnswered(r, false);
  EXPECT_EQ(dialogs_, 0);
}

TEST_F(WebViewBridgeTest, LocalPageOfMainIsGrantedAndOtherWindowsAreNot) {
  Json r = open("main", "weft://localhost/probe.html");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["calls"]["plugin:app|version"], Json({{"ok", true}, {"v", "0.2.5"}}));
  EXPECT_EQ(r["calls"]["plugin:app|name"], Json({{"ok", true}, {"v", "Quorvane"}}));
  EXPECT_EQ(r["calls"]["plugin:window|set_title"],
            Json({{"ok", false}, {"e", "Command plugin:window|set_title not allowed by ACL"}}));
  for (const auto& [key, got] : r["calls"].items()) {
    if (key == "plugin:window|set_title") continue;
    EXPECT_NE(got.value("e", ""), "Command " + key + " not allowed by ACL") << key;
  }
  EXPECT_EQ(r["confirm"], Json({{"ok", true}, {"v", true}}));
  EXPECT_EQ(dialogs_, 5);  // the three dialog keys, alert and confirm; the malformed post ran nothing
  EXPECT_EQ(r["event"], Json({{"name", "ping"}, {"payload", {{"n", "</script>\u2028"}}}}));
  // Window queries answer for the calling page's window.
  auto* frame = frames_.back();
  wxSize inner = frame->GetClientSize();
  EXPECT_EQ(r["calls"]["plugin:window|title"], Json({{"ok", true}, {"v", "main"}}));
  EXPECT_EQ(r["calls"]["plugin:window|is_visible"], Json({{"ok", true}, {"v", true}}));
  EXPECT_EQ(r["calls"]["plugin:window|get_all_windows"], Json({{"ok", true}, {"v", {"main"}}}));
  EXPECT_EQ(r["calls"]["plugin:window|inner_size"],
            Json({{"ok", true}, {"v", {{"width", inner.GetWidth()}, {"height", inner.GetHeight()}}}}));
  EXPECT_EQ(r["calls"]["plugin:window|native_handle"],
            Json({{"ok", false}, {"e", "Command plugin:window|native_handle is not implemented"}}));  // the key itself, alert and confirm; the malformed post ran nothing
  expectMalformedAnswered(r, true);

  Json other = open("settings", "weft://localhost/probe.html");
  ASSERT_TRUE(other.is_object());
  for (const auto& [key, got] : other["calls"].items())
    EXPECT_EQ(got, Json({{"ok", false}, {"e", "Command " + key + " not allowed by ACL"}})) << key;
  EXPECT_EQ(other["confirm"], Json({{"ok", false}, {"e", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(dialogs_, 5);

  // The placeholder page, decompressed, at the root of the asset origin.
  EXPECT_EQ(open("placeholder", "weft://localhost/", "loading", "document.body.textContent"),
            "starting\u2026");
}

TEST_F(WebViewBridgeTest, NativeMessageBoxAnswersThePage) {
  // The real ones, not the counters.
  framework::dialog::addCommands(wired_.bridge->commands(), "Quorvane",
                                 [this](const std::string& label) { return web_->window(label); });
  // A user who accepts the first box, dismisses the second, accepts the
  // suggested file name and cancels the open dialog.
  std::thread user([] {
    auto answer = [](const char* title, const char* key) {
      // Typed as a user types (XTEST), once the dialog has the focus.
      return std::string("xdotool search --sync --onlyvisible --name '^") + title + "$' windowfocus --sync && xdotool key " + key;
    };
    std::string steps = answer("Quorvane", "Return") + " && " + answer("Second", "Escape") + " && " +
                        answer("Save probe", "Return") + " && " + answer("Open probe", "Escape");
    std::system(("timeout 60 sh -c \"" + steps + "\"").c_str());
  });
  watchWindows_ = false;  // these windows are the user's
  Json r = open("main", "weft://localhost/dialog.html");
  user.join();
  EXPECT_EQ(r["first"], Json({{"ok", true}, {"v", true}}));
  EXPECT_EQ(r["second"], Json({{"ok", true}, {"v", false}}));
  EXPECT_EQ(r["save"], Json({{"ok", true}, {"v", (dir_ / "report.txt").string()}}));
  EXPECT_EQ(r["open"], Json({{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["badFilter"],
            Json({{"ok", false}, {"e", "argument \"filters\" must be [{name, extensions: [word...]}]"}}));
}


// A local page that left and came back from the back/forward cache calls
// and hears events again; the call it left unanswered is rejected.
TEST_F(WebViewBridgeTest, LocalPageRestoredFromTheBackForwardCacheGetsItsBridgeBack) {
  auto parked = std::make_shared<std::optional<Reply>>();  // the handler may outlive this body
  wired_.bridge->commands().addAsync("plugin:dialog|message",
                                     [parked](const Json&, const CallContext&, Reply reply) { *parked = reply; });
  Json r = open("main", "weft://localhost/restore.html");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["parked"], Json({{"ok", false}, {"e", "Command plugin:dialog|message ended without an answer: "
                                                     "its page was left"}}));
  EXPECT_EQ(r["version"], Json({{"ok", true}, {"v", "0.2.5"}}));
  EXPECT_EQ(r["emit"], Json({{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["heard"], Json({"before", "after"}));
  // The answer the page no longer waits for goes nowhere.
  ASSERT_TRUE(parked->has_value());
  (**parked)(true);
  pump([] { return false; }, 500ms);
  EXPECT_EQ(shown_, std::vector<std::string>{});
}

// document.open() keeps the document and its bridge: the start page is still
// refused with the exact text, a local page still answered.
TEST_F(WebViewBridgeTest, DocumentOpenLeavesTheBridgeWorking) {
  const std::string refused = "Command plugin:app|version not allowed by ACL";
  struct Row {
    std::string url;
    Json answer;
  };
  // The local page first: the asset scheme lives with the first web view.
  for (const auto& row : {Row{"weft://localhost/reopen.html", {{"ok", true}, {"v", "0.2.5"}}},
                          Row{http("/reopen"), {{"ok", false}, {"e", refused}}}}) {
    SCOPED_TRACE(row.url);
    Json r = open("main", row.url);
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["same"], true);
    EXPECT_EQ(r["calls"], Json({row.answer, row.answer, row.answer}));
    closeAll();
  }
}

// Nothing a page asks for opens a native window: the print dialog, pickers
// without a click, new windows, permission prompts, an HTTP password dialog.
TEST_F(WebViewBridgeTest, StartUrlPageOpensNoNativeWindow) {
  Json r = open("main", http("/native"));
  ASSERT_TRUE(r.is_object()) << r;
  // Before the bridge answered them, these two showed WebKit's print dialog
  // and its password dialog.
  EXPECT_EQ(asked_["print"], 1);
  EXPECT_EQ(asked_["authenticate"], 1);
  EXPECT_EQ(shown_, std::vector<std::string>{});
  EXPECT_EQ(r["opened"], "null");
  EXPECT_EQ(r["notification"], Json({{"ok", true}, {"v", "denied"}}));
  EXPECT_EQ(r["location"]["ok"], false);
}

// Pages that try to reach commands they are not granted, each in a fresh
// `main` window: by navigating while they call, from frames, through the
// browser's prompt, and by waiting for an event meant for the page before.
// Whatever they try, no call is granted, no dialog shows, the shell lives.
TEST_F(WebViewBridgeTest, HostilePagesGetNothing) {
  countGrants();
  struct Row {
    std::string name;
    std::string url;
    // The page is gone once the view has finished loading this URL; empty:
    // only the page's own "done" ends the row.
    std::string gone;
    std::function<void(const Json& report)> check;
    int scriptDialogs = 0;  // alert, confirm and prompt that reach WebKit, all answered unseen
    std::string landed{};   // the body text of the page the row ends on, when it is a local one
  };
  auto noFrameBridge = [](const Json& r) {
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["ipc"], "undefined");
    EXPECT_EQ(r["port"], "undefined");
    EXPECT_EQ(r["confirm"], "false");
    EXPECT_EQ(r["prompt"], nullptr);
  };
  // WebKit refuses a redirect from http to the asset scheme ("Redirection to
  // URL with a scheme that is not HTTP(S)"), and the asset handler cannot
  // redirect; setting location and submitting a form do reach the origin.
  const std::vector<Row> rows = {
      {"flood while navigating to a missing asset", http("/flood?to=weft://localhost/nope"),
       "weft://localhost/nope", nullptr},
      {"flood while a form takes the window to the asset origin", http("/flood?via=form&to=weft://localhost/"),
       "weft://localhost/?via=form", nullptr, 0, "starting\u2026"},
      {"window.stop() and again", http("/stop"), "weft://localhost/nope",
       [](const Json& r) { EXPECT_EQ(r["rounds"], Json({0, 0, 0, 0, 0})); }},
      {"remote frame inside a local page", "weft://localhost/host.html", "", noFrameBridge, 3},
      {"local frame inside a remote page", http("/frame-host"), "", noFrameBridge, 3},
      // The dialog facility's page script answers it in the page.
      {"prompt on the start-URL page", http("/prompt"), "", [](const Json& r) { EXPECT_EQ(r["prompt"], nullptr); }},
  };
  // One window for every row, as the shell has (WebKitGTK keeps the asset
  // scheme's handler with the first web view of the process).
  wxWebView* view = makeView("main");
  ASSERT_TRUE(view);
  auto done = std::make_shared<bool>(false);
  view->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [done](wxWebViewEvent& e) {
    if (e.GetString() == "done") *done = true;
    e.Skip();
  });
  frames_.back()->Show();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    *done = false;
    view->LoadURL(wxString::FromUTF8(row.url));
    auto gone = [&] { return !row.gone.empty() && view->GetCurrentURL().utf8_string() == row.gone && !view->IsBusy(); };
    EXPECT_TRUE(pump([&] { return *done || gone(); }, 90s)) << "the page neither finished nor left";
    // Messages the page posted on its way out are answered by now.
    pump([] { return false; }, 1s);
    if (*done && row.check) {
      wxString text;
      ASSERT_TRUE(view->RunScript("window.report", &text));
      Json report = Json::parse(text.utf8_string(), nullptr, false);
      if (report.is_string()) report = Json::parse(report.get<std::string>(), nullptr, false);
      row.check(report);
    }
    if (!row.landed.empty()) {
      wxString text;
      EXPECT_TRUE(view->RunScript("document.body.textContent", &text));
      EXPECT_EQ(text.utf8_string(), row.landed);
    }
    EXPECT_EQ(granted_, 0);
    EXPECT_EQ(asked_["script-dialog"], row.scriptDialogs);
    EXPECT_EQ(shown_, std::vector<std::string>{});
    wxString two;
    EXPECT_TRUE(view->RunScript("1+1", &two) && two == "2") << "the web view stopped answering";
    granted_ = 0;
    asked_.clear();
    shown_.clear();
  }
}

// An event delivery queued for one page runs in no later page, even one that
// registered a callback with the same id.
TEST_F(WebViewBridgeTest, DeliveryQueuedBeforeANavigationIsDropped) {
  Json placeholder = open("main", "weft://localhost/", "loading", "document.title");
  ASSERT_EQ(placeholder, "loading");
  wxWebView* view = wxDynamicCast(frames_.back()->GetChildren().GetFirst()->GetData(), wxWebView);
  ASSERT_TRUE(view);
  ASSERT_TRUE(wired_.hub->listen("ping", "main", web_->document("main").value_or(0), 1).has_value());
  auto deliveries = wired_.hub->emit("ping", Json{{"secret", "for the page before"}});
  ASSERT_TRUE(deliveries.has_value());
  ASSERT_EQ(deliveries->size(), 1u);

  // The deliveries were made for the page before; they reach the window
  // only once the next page is in it (an emit racing a navigation).
  auto titles = std::make_shared<std::vector<std::string>>();
  view->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [titles](wxWebViewEvent& e) {
    titles->push_back(e.GetString().utf8_string());
    e.Skip();
  });
  auto seen = [titles](const std::string& t) { return std::ranges::find(*titles, t) != titles->end(); };
  view->LoadURL(wxString::FromUTF8(http("/receiver")));
  ASSERT_TRUE(pump([&] { return seen("ready"); }, 60s)) << ::testing::PrintToString(*titles);
  for (const auto& d : *deliveries) web_->deliver(d);
  pump([] { return !wxTheApp->HasPendingEvents(); }, 10s);
  // Scripts run in order: once this one has, a delivery would have too.
  view->RunScriptAsync("document.title = 'synced'");
  ASSERT_TRUE(pump([&] { return seen("synced"); }, 30s));
  for (const auto& t : *titles) EXPECT_FALSE(t.starts_with("got")) << t;
}

// A refused page's huge posts never reach the shell's memory.
TEST_F(WebViewBridgeTest, OversizedPostsFromTheStartUrlPageStayOutOfTheShell) {
  countGrants();
  wxWebView* view = makeView("main");
  ASSERT_TRUE(view);
  auto title = std::make_shared<wxString>();
  view->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [title](wxWebViewEvent& e) {
    *title = e.GetString();
    e.Skip();
  });
  frames_.back()->Show();
  view->LoadURL(wxString::FromUTF8(http("/big")));
  ASSERT_TRUE(pump([&] { return *title == "ready"; }, 60s));
  const long before = peakMemory();
  view->RunScriptAsync("window.go()");
  ASSERT_TRUE(pump([&] { return *title == "done"; }, 120s));
  pump([] { return false; }, 1s);
  const long grown = peakMemory() - before;
  std::printf("peak memory grew by %ld MiB while the page posted 3 x 40 MiB\n", grown >> 20);
  EXPECT_LT(grown, 32l << 20);
  wxString text;
  ASSERT_TRUE(view->RunScript("window.report", &text));
  Json report = Json::parse(text.utf8_string(), nullptr, false);
  if (report.is_string()) report = Json::parse(report.get<std::string>(), nullptr, false);
  for (const auto& out : report["out"]) EXPECT_NE(out, "granted");
  EXPECT_EQ(granted_, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  wxEntryCleanup();
  return rc;
}
