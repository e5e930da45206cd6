// The desktop web-view framework's application: builder, facilities, run
// events, managed state, paths, windows, tasks and relaunch. No toolkit
// header leaks through here; the toolkit lives in app.cpp, window.cpp and
// menu.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/context/context.h"

class wxWebView;  // the toolkit's web view, opaque to users of this header
class wxWindow;

namespace framework::bridge {
class Registry;
}

namespace framework {

enum class RunEvent { Ready, ExitRequested, Exit };

class App;
class AppHandle;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  // Hidden windows get their web view (and the web engine its processes)
  // now; showWindow puts them on screen. Visible ones come on screen with
  // their first page, as showWindow.
  bool visible = true;
};

// A native question box with two buttons, shown over the main window.
struct Question {
  enum class Kind { Info, Warning, Error };
  std::string message;
  std::string title;
  Kind kind = Kind::Info;
  std::string okLabel = "OK";          // the first button, the default
  std::string cancelLabel = "Cancel";
};

// What a facility gets from the application to register its commands. The
// functions hold the application weakly and may be copied into handlers; the
// context lives as long as the application.
struct FacilityHost {
  const Context& context;
  bridge::Registry& commands;  // the command bridge's registry
  std::function<void()> exit;      // AppHandle::exit
  std::function<void()> relaunch;  // AppHandle::requestRelaunch
  std::function<std::expected<bool, std::string>(const Question&)> ask;
  std::function<void(std::function<void()>)> spawn;  // on the worker runtime
  std::function<std::expected<void, std::string>(std::function<void()>)> runOnMain;
  // The top-level window of a window label (the calling page's, for a
  // dialog's parent), or null; main thread only.
  std::function<wxWindow*(const std::string& windowLabel)> window;
};

// A facility: a name, an optional check run while the application is built
// (an error stops the build), an optional script added to every page, and
// an optional hook that registers its commands once the bridge exists. A
// granted command of a facility that is not registered answers as any
// granted key without a handler.
struct Facility {
  std::string name;
  std::function<std::expected<void, std::string>(const Context&)> setup;
  std::string pageScript;
  std::function<void(const FacilityHost&)> commands;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Called on the main thread for every new web view before its first page
// loads (the command bridge attaches here); an error fails the window.
using WebViewHook = std::function<std::expected<void, std::string>(wxWebView*, const std::string& label)>;
using RunHook = std::function<void(const AppHandle&, RunEvent)>;

namespace detail {
struct Core;
}

// A cheap, copyable reference to the running application, usable from any
// thread unless a member says otherwise.
class AppHandle {
 public:
  const Context& context() const;
  std::vector<std::string> facilities() const;

  // Managed state, one instance per type, owned until the process ends.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return insertState(typeid(T), std::move(value));
  }
  template <class T>
  T* state() const {
    return static_cast<T*>(lookupState(typeid(T)));
  }

  // The bundle's Contents/Resources when running from Contents/MacOS.
  std::expected<std::filesystem::path, std::string> resourceDir() const;
  // The per-user application data folder for the context's identifier.
  std::expected<std::filesystem::path, std::string> appDataDir() const;

  // Builds a window whose web view loads opts.url. Runs on the main thread
  // (hops there and waits when called from elsewhere).
  std::expected<void, std::string> createWindow(const WindowOptions& opts) const;
  // Loads url (when not empty) in the window's web view and shows the window
  // once that page has loaded, or after 3 s of loading (at once without url).
  // Same threading as createWindow; fails when no window has the label.
  std::expected<void, std::string> showWindow(const std::string& label, const std::string& url) const;

  // Runs fn on the main thread and waits for it; runs it in place when
  // already there. Fails once the event loop has ended.
  std::expected<void, std::string> runOnMain(std::function<void()> fn) const;
  // Queues fn for the main thread and returns at once.
  void runOnMainAsync(std::function<void()> fn) const;
  // Shows question modally over the main window on the main thread and
  // waits for the answer: true exactly when the first button was pressed.
  // Once the application has begun to exit nothing is shown and it fails.
  std::expected<bool, std::string> ask(const Question& question) const;
  // Runs task detached on the worker runtime.
  void spawn(std::function<void()> task) const;

  // Ends the event loop through the ordinary path (ExitRequested, Exit).
  void exit() const;
  // As exit(), and once Exit has been handled start the application again.
  void requestRelaunch() const;

 protected:
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;

 private:
  friend class App;
  friend struct detail::Core;
  bool insertState(std::type_index type, std::shared_ptr<void> value) const;
  void* lookupState(std::type_index type) const;
};

class App : public AppHandle {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop until the application ends, then ends the process
  // (status 0, after a relaunch when one was requested).
  [[noreturn]] void run(RunHook hook);

 private:
  friend class Builder;
  friend struct detail::Core;
  explicit App(std::shared_ptr<detail::Core> core) : AppHandle(std::move(core)) {}
};

class Builder {
 public:
  // Defaults: the standard application menu on every window.
  Builder();
  Builder& plugin(Facility facility);
  Builder& setup(SetupHook hook);
  Builder& standardMenu(bool on);
  Builder& onWebView(WebViewHook hook);
  // Runs the facilities' checks in registration order, makes the command
  // bridge, lets each facility register its commands, and starts the toolkit.
  std::expected<App, std::string> build(Context context);

 private:
  std::vector<Facility> facilities_;
  SetupHook setup_;
  std::vector<WebViewHook> webViewHooks_;
  bool menu_ = true;
};

}  // namespace framework
