#include "framework/app.h"

#include <wx/wx.h>
#include <wx/webview.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "framework/base/expected.h"
#include "framework/bridge/wx_bridge.h"
#include "framework/end_signals.h"
#include "framework/engine.h"
#include "framework/modal.h"
#include "framework/os/bundle.h"
#include "framework/os/dirs.h"
#include "framework/os/process.h"
#include "framework/os/spawn.h"
#include "framework/startup.h"
#include "framework/tasks.h"
#include "framework/window.h"

namespace framework {

namespace detail {

struct Core {
  Context context;
  std::vector<Facility> facilities;
  SetupHook setup;
  std::vector<WebViewHook> webViewHooks;
  bridge::WebBridge web;  // the command bridge every web view is attached to
  RunHook hook;
  bool menu = true;
  std::thread::id mainThread = std::this_thread::get_id();
  std::weak_ptr<Core> weak;

  std::mutex stateMutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::map<std::string, Window*> windows;  // main thread only
  // Guards loopEnded against queueing onto a toolkit that is being torn down.
  std::mutex loopMutex;
  std::atomic<bool> loopEnded = false;
  std::atomic<bool> relaunch = false;
  // Taken at start: once an update has moved the running bundle aside,
  // /proc/self/exe names the old copy, not the path to start again.
  std::expected<std::filesystem::path, std::string> exe = os::currentExe();
  bool exiting = false;  // main thread only

  bool onMain() const { return std::this_thread::get_id() == mainThread; }

  AppHandle handle() { return AppHandle(weak.lock()); }

  void emit(RunEvent event) {
    if (hook) hook(AppHandle(weak.lock()), event);
  }

  void ready() {
    if (setup) {
      App app(weak.lock());
      // An app whose setup failed never became ready: it stops here, with no
      // Exit event, since the run-event hook may rely on what setup made.
      if (auto done = setup(app); !done) fatal("Failed to setup app: ", done.error());
    }
    emit(RunEvent::Ready);
  }

  // The ordinary way out: tell the hook (it cannot veto), close every
  // window, stop the loop. Exit follows once the loop has returned. An open
  // dialog (a question, a page's message box, a download's) runs a loop of
  // its own, which stopping the main loop would not end: each is answered
  // with Cancel first, and the exit asked for again once back in the main
  // loop. Where one cannot be answered it stays until the user does.
  void requestExit() {
    if (exiting || loopEnded) return;
    if (cancelModals([core = weak.lock()] { core->requestExit(); })) return;
    exiting = true;
    emit(RunEvent::ExitRequested);
    auto open = std::move(windows);
    windows.clear();
    for (auto& [label, frame] : open) frame->Destroy();
    wxTheApp->ExitMainLoop();
  }

  void windowClosed(const std::string& label) {
    windows.erase(label);
    if (windows.empty()) requestExit();
  }
};

}  // namespace detail

namespace {

class ToolkitApp : public wxApp {
 public:
  explicit ToolkitApp(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  bool OnInit() override {
    SetExitOnFrameDelete(false);
    // Before the setup hook starts anything that must be ended with the app.
    // SIGTERM, SIGINT and SIGHUP end the app the ordinary way, like Quit, so
    // the run-event hook sees Exit.
    watchEndSignals([weak = std::weak_ptr(core_)] {
      if (auto core = weak.lock()) core->requestExit();
    });
    CallAfter([core = core_] { core->ready(); });
    return true;
  }

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace

const Context& AppHandle::context() const { return core_->context; }

std::vector<std::string> AppHandle::facilities() const {
  std::vector<std::string> names;
  for (const auto& f : core_->facilities) names.push_back(f.name);
  return names;
}

bool AppHandle::insertState(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->stateMutex);
  return core_->states.emplace(type, std::move(value)).second;
}

void* AppHandle::lookupState(std::type_index type) const {
  std::lock_guard lock(core_->stateMutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

std::expected<std::filesystem::path, std::string> AppHandle::resourceDir() const {
  if (auto dir = os::resourceDir(TRY(os::currentExe()))) return *dir;
  return std::unexpected("the executable is not inside an application bundle");
}

std::expected<std::filesystem::path, std::string> AppHandle::appDataDir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return os::appDataDirFor(os::currentPlatform(), os::homeDir(), xdg ? std::optional<std::string>(xdg) : std::nullopt,
                       core_->context.config.identifier);
}

std::expected<void, std::string> AppHandle::createWindow(const WindowOptions& opts) const {
  if (!core_->onMain()) {
    std::expected<void, std::string> result;
    TRY(runOnMain([&] { result = createWindow(opts); }));
    return result;
  }
  if (core_->windows.contains(opts.label))
    return std::unexpected("a window with the label `" + opts.label + "` already exists");
  if (!wxWebView::IsBackendAvailable(wxWebViewBackendDefault))
    return std::unexpected("no web view backend is available");
  // The engine's folders are private before it first writes to them.
  TRY(engine::prepare());

  Window* frame = TRY(Window::create(opts, core_->menu ? &core_->context.config : nullptr,
                                     {.quit = [core = core_] { core->requestExit(); },
                                      .closed = [core = core_](const std::string& label) { core->windowClosed(label); }}));
  if (auto icon = toIcon(core_->context.defaultIcon); icon.IsOk()) frame->SetIcon(icon);

  // Hooks and page scripts must be in place before the first real page.
  wxWebView* view = frame->webView();
  if (auto attached = core_->web.web->attach(view, opts.label); !attached) {
    frame->Destroy();
    return attached;
  }
  for (const auto& attach : core_->webViewHooks)
    if (auto attached = attach(view, opts.label); !attached) {
      frame->Destroy();
      return attached;
    }
  for (const auto& f : core_->facilities)
    if (!f.pageScript.empty()) view->AddUserScript(wxString::FromUTF8(f.pageScript));
  core_->windows[opts.label] = frame;
  if (opts.visible)
    frame->showWithPage(opts.url);
  else
    frame->load(opts.url);
  return {};
}

std::expected<void, std::string> AppHandle::showWindow(const std::string& label, const std::string& url) const {
  if (!core_->onMain()) {
    std::expected<void, std::string> result;
    TRY(runOnMain([&] { result = showWindow(label, url); }));
    return result;
  }
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::unexpected("no window has the label `" + label + "`");
  Window* frame = it->second;
  if (url.empty())
    frame->Show();
  else
    frame->showWithPage(url);
  return {};
}

std::expected<void, std::string> AppHandle::runOnMain(std::function<void()> fn) const {
  if (core_->onMain()) {
    fn();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(core_->loopMutex);
    if (core_->loopEnded) return std::unexpected("the event loop is not running");
    wxTheApp->CallAfter([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
  }
  finished.wait();
  return {};
}

void AppHandle::runOnMainAsync(std::function<void()> fn) const {
  std::lock_guard lock(core_->loopMutex);
  if (core_->loopEnded) return;
  wxTheApp->CallAfter(std::move(fn));
}

std::expected<bool, std::string> AppHandle::ask(const Question& question) const {
  std::expected<bool, std::string> answer = std::unexpected("the application is exiting");
  TRY(runOnMain([&, core = core_] {
    // A question queued while the last window closed must not outlive it.
    if (core->exiting || core->loopEnded) return;
    auto main = core->windows.find("main");
    if (main == core->windows.end()) main = core->windows.begin();
    if (main == core->windows.end()) {
      answer = std::unexpected("no window to show the question over");
      return;
    }
    long icon = question.kind == Question::Kind::Warning ? wxICON_WARNING
                : question.kind == Question::Kind::Error ? wxICON_ERROR
                                                         : wxICON_INFORMATION;
    wxMessageDialog dialog(main->second, wxString::FromUTF8(question.message), wxString::FromUTF8(question.title),
                           wxOK | wxCANCEL | wxOK_DEFAULT | icon);
    dialog.SetOKCancelLabels(wxString::FromUTF8(question.okLabel), wxString::FromUTF8(question.cancelLabel));
    answer = showModal(dialog) == wxID_OK;
  }));
  return answer;
}

void AppHandle::spawn(std::function<void()> task) const { taskRuntime().spawn(std::move(task)); }

void AppHandle::exit() const {
  runOnMainAsync([core = core_] { core->requestExit(); });
}

void AppHandle::requestRelaunch() const {
  core_->relaunch = true;
  exit();
}

void App::run(RunHook hook) {
  core_->hook = std::move(hook);
  // run() has no caller left to tell: it never returns.
  if (!wxTheApp->CallOnInit()) fatal("error while running the desktop shell", "the toolkit did not start");
  wxTheApp->OnRun();
  {
    std::lock_guard lock(core_->loopMutex);
    core_->loopEnded = true;
  }
  core_->emit(RunEvent::Exit);
  engine::dropUnfinished();
  wxTheApp->OnExit();
  wxEntryCleanup();
  if (core_->relaunch) {
    // The new instance starts as this one was started: with the environment
    // from before the toolkit added to it, and none of its signal state.
    if (core_->exe)
      (void)os::spawn({.program = os::relaunchTarget(*core_->exe).string(),
                       .args = os::currentArgs(),
                       .env = os::launchEnvironment(),
                       .dir = {}});
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

// The toolkit changes the process's environment when it starts; what
// this process passes on is what it was given.
Builder::Builder() { (void)os::launchEnvironment(); }

Builder& Builder::plugin(Facility facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::onWebView(WebViewHook hook) {
  webViewHooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::standardMenu(bool on) {
  menu_ = on;
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  for (const auto& f : facilities_)
    if (f.setup) TRY(f.setup(context));

  auto core = std::make_shared<detail::Core>();
  core->weak = core;
  core->context = std::move(context);
  core->facilities = std::move(facilities_);
  core->setup = std::move(setup_);
  core->webViewHooks = std::move(webViewHooks_);
  core->menu = menu_;
  std::weak_ptr<detail::Core> weak = core;
  core->web = bridge::makeWebBridge(
      core->context, {.dirs = [weak](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
         auto core = weak.lock();
         if (!core) return std::unexpected("the application has ended");
         AppHandle app = core->handle();
         if (name == "resource") return app.resourceDir();
         if (name == "appData") return app.appDataDir();
         if (name == "home") {
           if (auto home = os::homeDir()) return std::filesystem::path(*home);
           return std::unexpected("the home folder cannot be found");
         }
         if (name == "temp") return std::filesystem::temp_directory_path();
         return std::unexpected("unknown directory: " + std::string(name));
       },
       .assets = {}});

  const FacilityHost host{
      .context = core->context,
      .commands = core->web.bridge->commands(),
      .exit = [weak] { if (auto core = weak.lock()) core->handle().exit(); },
      .relaunch = [weak] { if (auto core = weak.lock()) core->handle().requestRelaunch(); },
      .ask = [weak](const Question& question) -> std::expected<bool, std::string> {
        if (auto core = weak.lock()) return core->handle().ask(question);
        return std::unexpected("the application has ended");
      },
      .spawn = [](std::function<void()> task) { taskRuntime().spawn(std::move(task)); },
      .runOnMain = [weak](std::function<void()> fn) -> std::expected<void, std::string> {
        if (auto core = weak.lock()) return core->handle().runOnMain(std::move(fn));
        return std::unexpected("the application has ended");
      },
      .window = [weak](const std::string& label) -> wxWindow* {
        auto core = weak.lock();
        return core ? core->web.web->window(label) : nullptr;
      }};
  for (const auto& f : core->facilities)
    if (f.commands) f.commands(host);

  // The toolkit sees only the program name; the shell's arguments are its own.
  static std::string name = [&product = core->context.config.productName] {
    auto args = os::currentArgs();
    return args.empty() ? product : args.front();
  }();
  static char* argv[] = {name.data(), nullptr};
  static int argc = 1;
  wxApp::SetInstance(new ToolkitApp(core));
  if (!wxEntryStart(argc, argv)) return std::unexpected("unable to start the windowing toolkit (is DISPLAY set?)");
  return App(core);
}

}  // namespace framework
