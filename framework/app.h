// The desktop web-view framework's application: builder, facilities, run
// events, managed state, paths, windows, tasks and relaunch. No toolkit
// header leaks through here; the toolkit lives in the .cpp files beside it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/context/context.h"
#include "framework/facility.h"
#include "framework/window_options.h"

class wxWebView;  // the toolkit's web view, opaque to users of this header

namespace framework {

enum class RunEvent { Ready, ExitRequested, Exit };

class App;
class AppHandle;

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
