// A small application on the framework that logs what happens to it, one
// line per step, into PROBE_LOG. PROBE_MODE picks the scenario. Each start
// also leaves its environment and signal state in PROBE_LOG.start<n>, and
// the "menu" scenario the window's menu bar, as the toolkit has it, in
// PROBE_LOG.menu.
#include <unistd.h>
#include <wx/webview.h>
#include <wx/wx.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/bridge/acl.h"
#include "framework/dialog/dialog.h"
#include "framework/os/process.h"
#include "framework/startup.h"
#include "shell/context/app_context.h"

extern char** environ;

namespace {

void note(const std::string& line) {
  std::ofstream(std::getenv("PROBE_LOG"), std::ios::app) << line << "\n";
}

std::string mode() {
  const char* m = std::getenv("PROBE_MODE");
  return m ? m : "exit";
}

// The page's call that opens the dialog of a dialog scenario; empty for others.
std::string dialogScript() {
  const std::string m = mode();
  if (m == "alert") return "alert('Probe alert')";
  if (m == "open") return "window.__ipc.invoke('plugin:dialog|open', {title: 'Probe open'})";
  if (m == "save") return "window.__ipc.invoke('plugin:dialog|save', {title: 'Probe save'})";
  if (m == "folder") return "window.__ipc.invoke('plugin:dialog|open', {title: 'Probe folder', directory: true})";
  return "";
}

struct Counter {
  int value;
};

// Set once the question's answer is noted; the Exit event waits for it so
// the line is not lost when the process ends.
std::promise<void> answered;

// How many times this scenario has started, counting this one.
int generation() {
  std::string path = std::string(std::getenv("PROBE_LOG")) + ".generation";
  int n = 0;
  std::ifstream(path) >> n;
  std::ofstream(path) << ++n;
  return n;
}

// Before anything in this process can change them.
void noteStartState(int gen) {
  std::ofstream out(std::string(std::getenv("PROBE_LOG")) + ".start" + std::to_string(gen));
  for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out << line << "\n";
}

long long monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Menus in bar order, then their items: separators as "---", shortcuts
// after a tab.
void noteMenuBar() {
  std::ofstream out(std::string(std::getenv("PROBE_LOG")) + ".menu");
  auto* frame = wxDynamicCast(wxTheApp->GetTopWindow(), wxFrame);
  wxMenuBar* bar = frame ? frame->GetMenuBar() : nullptr;
  if (!bar) return;
  for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) {
    out << "[" << bar->GetMenuLabelText(i).utf8_string() << "]\n";
    for (const wxMenuItem* item : bar->GetMenu(i)->GetMenuItems()) {
      if (item->IsSeparator()) {
        out << "---\n";
        continue;
      }
      out << item->GetItemLabelText().utf8_string();
      if (auto accel = std::unique_ptr<wxAcceleratorEntry>(item->GetAccel())) out << "\t" << accel->ToString().utf8_string();
      out << "\n";
    }
  }
}

}  // namespace

int main() {
  const int gen = generation();
  noteStartState(gen);
  std::string args;
  for (const auto& a : framework::os::currentArgs()) args += " " + a;
  note("start " + std::to_string(gen) + args);

  framework::Builder builder;
  builder.plugin({"first", [](const framework::Context&) -> std::expected<void, std::string> {
                    note("facility first");
                    return {};
                  }, {}, [](const framework::FacilityHost& host) {
                    note("commands first for " + host.context.config.productName);
                  }});
  builder.plugin({"second", [](const framework::Context&) -> std::expected<void, std::string> {
                    note("facility second");
                    if (mode() == "facility-error") return std::unexpected("bad settings");
                    return {};
                  }, {}, {}});
  // "alert", "open", "save", "folder": the local page of a real permission
  // set opens one of the dialog facility's native dialogs; a file
  // PROBE_LOG.exit then asks the app to exit from a worker thread.
  const std::string pageDialog = dialogScript();
  const bool dialogPage = !pageDialog.empty();
  if (dialogPage) builder.plugin(framework::dialog::facility());
  builder.onWebView([pageDialog](wxWebView* view, const std::string& label) -> std::expected<void, std::string> {
    note("web view " + label + (view ? "" : " missing"));
    if (!pageDialog.empty())
      view->Bind(wxEVT_WEBVIEW_LOADED, [view, pageDialog](wxWebViewEvent& e) {
        if (e.GetURL().utf8_string().starts_with(framework::bridge::localOrigin()))
          view->RunScriptAsync("setTimeout(() => " + pageDialog + ", 0)");
      });
    if (mode() == "webview-error") return std::unexpected("web view refused");
    return {};
  });
  builder.setup([gen, dialogPage](framework::App& app) -> std::expected<void, std::string> {
    note("setup");
    app.manage(std::make_shared<Counter>(Counter{7}));
    note(std::string("second manage ") + (app.manage(std::make_shared<Counter>(Counter{8})) ? "taken" : "refused"));
    if (mode() == "setup-error") return std::unexpected("no window for you");
    // "page": hidden at first and then shown on PROBE_URL, as the shell does
    // once its server listens.
    const bool hidden = mode() == "hidden" || mode() == "page";
    const std::string url = dialogPage ? framework::bridge::localOrigin() + "index.html" : "about:blank";
    if (auto made = app.createWindow({"main", url, "Probe", 400, 300, !hidden}); !made) return made;
    auto again = app.createWindow({"main", "about:blank", "Probe", 400, 300});
    note("duplicate label " + (again ? std::string("accepted") : again.error()));
    if (mode() == "menu") noteMenuBar();
    if (mode() == "page") {
      note("loading " + std::to_string(monotonicNs()));
      if (auto shown = app.showWindow("main", std::getenv("PROBE_URL")); !shown) return shown;
    }
    const auto mainThread = std::this_thread::get_id();
    app.spawn([handle = app.handle(), mainThread, gen, dialogPage] {
      const bool onMain = std::this_thread::get_id() == mainThread;
      bool ranOnMain = false;
      // Returns once the main thread is past the setup hook and Ready, so
      // the lines below come after "event Ready".
      (void)handle.runOnMain([&] { ranOnMain = std::this_thread::get_id() == mainThread; });
      note(std::string("task on main thread: ") + (onMain ? "yes" : "no"));
      note(std::string("runOnMain on main thread: ") + (ranOnMain ? "yes" : "no"));
      note("state " + std::to_string(handle.state<Counter>()->value));
      if (mode() == "hidden") {
        auto shown = [&] {
          bool on = false;
          (void)handle.runOnMain([&] { on = wxTheApp->GetTopWindow() && wxTheApp->GetTopWindow()->IsShown(); });
          return std::string(on ? "yes" : "no");
        };
        note("shown before " + shown());
        auto other = handle.showWindow("other", "about:blank");
        note("show other " + (other ? std::string("accepted") : other.error()));
        auto main = handle.showWindow("main", "about:blank");
        note("show main " + (main ? std::string("accepted") : main.error()));
        // On screen once its page has loaded.
        for (int i = 0; i < 200 && shown() == "no"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        note("shown after " + shown());
        handle.exit();
      } else if (mode() == "ask") {
        auto answer = handle.ask({.message = "Go on?", .title = "Probe question"});
        note("answer " + (answer ? std::string(*answer ? "yes" : "no") : answer.error()));
        answered.set_value();
      } else if (mode() == "relaunch" && gen == 1) {
        handle.requestRelaunch();
      } else if (dialogPage) {
        const std::string trigger = std::string(std::getenv("PROBE_LOG")) + ".exit";
        while (::access(trigger.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handle.exit();
      } else if (mode() != "stay" && mode() != "page") {
        handle.exit();
      }
    });
    return {};
  });

  framework::Context context;
  if (dialogPage) context = framework::buildContext([] { return quorvane::makeContext(); });
  context.config.productName = "Probe";
  context.config.identifier = "test.probe";
  auto app = builder.build(std::move(context));
  if (!app) framework::fatal("error while building the desktop shell", app.error());
  app->run([](const framework::AppHandle&, framework::RunEvent event) {
    switch (event) {
      case framework::RunEvent::Ready: note("event Ready"); break;
      case framework::RunEvent::ExitRequested: note("event ExitRequested"); break;
      case framework::RunEvent::Exit:
        if (mode() == "ask") answered.get_future().wait_for(std::chrono::seconds(10));
        note("event Exit");
        break;
    }
  });
}
