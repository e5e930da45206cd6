// The bridge in a real WebKit web view (run under its own Xvfb): a page at a
// loopback HTTP start URL and a local page on the asset scheme call every
// command through window.__ipc and report what they got.
#include <gtest/gtest.h>
#include <httplib.h>

#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/webview.h>
#include <wx/wx.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_context.h"
#include "bridge/commands.h"
#include "bridge/wx_bridge.h"
#include "bridge/page_script.h"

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
  const port = window.webkit.messageHandlers.__quorvane_ipc;
  port.postMessage('not json');
  port.postMessage(JSON.stringify({ id: 0, cmd: 'plugin:dialog|message', args: { message: 'x' }, more: 1 }));
  port.postMessage('{"pad":"' + 'x'.repeat(2 << 20) + '"}');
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

class WebViewBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loop_ = new wxEventLoop;
    wxEventLoopBase::SetActive(loop_);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/bridge-webview-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
               .exit = {},
               .restart = {},
               .assets = [this](std::string_view key) -> std::optional<std::string> {
                 if (key == "/probe.html") return page_;
                 if (key == "/dialog.html") return dialogPage(dir_.string());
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    for (auto* f : frames_) f->Destroy();
    pump([] { return false; }, 200ms);
    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A window with a web view, the bridge attached before its first page;
  // waits until the page's title reads `until`, then evaluates `read`.
  Json open(const std::string& label, const std::string& url, const wxString& until = "done",
            const wxString& read = "window.report") {
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(label));
    frames_.push_back(frame);
    wxWebView* view = wxWebView::New(frame, wxID_ANY);
    EXPECT_TRUE(view);
    if (!view) return {};
    auto attached = web_->attach(view, label);
    EXPECT_TRUE(attached.has_value()) << attached.error();
    view->AddUserScript(wxString::FromUTF8(std::string(dialogScript())));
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
  httplib::Server server_;
  int port_ = 0;
  std::thread serverThread_;
  std::vector<wxFrame*> frames_;
};

void expectMalformedAnswered(const Json& report) {
  EXPECT_EQ(report["errors"], Json::array({"command bridge: invalid command message: not JSON",
                                           "command bridge: invalid command message: unknown field \"more\"",
                                           "command bridge: invalid command message: larger than 1048576 bytes"}));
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
  expectMalformedAnswered(r);
  EXPECT_EQ(dialogs_, 0);
}

TEST_F(WebViewBridgeTest, LocalPageOfMainIsGrantedAndOtherWindowsAreNot) {
  Json r = open("main", "quorvane://localhost/probe.html");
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
  expectMalformedAnswered(r);

  Json other = open("settings", "quorvane://localhost/probe.html");
  ASSERT_TRUE(other.is_object());
  for (const auto& [key, got] : other["calls"].items())
    EXPECT_EQ(got, Json({{"ok", false}, {"e", "Command " + key + " not allowed by ACL"}})) << key;
  EXPECT_EQ(other["confirm"], Json({{"ok", false}, {"e", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(dialogs_, 5);

  // The placeholder page, decompressed, at the root of the asset origin.
  EXPECT_EQ(open("placeholder", "quorvane://localhost/", "loading", "document.body.textContent"),
            "starting\u2026");
}

TEST_F(WebViewBridgeTest, NativeMessageBoxAnswersThePage) {
  web_->addDialogCommands(wired_.bridge->commands(), "Quorvane");  // the real ones, not the counters
  web_->addFileDialogCommands(wired_.bridge->commands());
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
  Json r = open("main", "quorvane://localhost/dialog.html");
  user.join();
  EXPECT_EQ(r["first"], Json({{"ok", true}, {"v", true}}));
  EXPECT_EQ(r["second"], Json({{"ok", true}, {"v", false}}));
  EXPECT_EQ(r["save"], Json({{"ok", true}, {"v", (dir_ / "report.txt").string()}}));
  EXPECT_EQ(r["open"], Json({{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["badFilter"],
            Json({{"ok", false}, {"e", "argument \"filters\" must be [{name, extensions: [word...]}]"}}));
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
