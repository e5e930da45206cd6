// What a facility is and what it gets from the application: its own header,
// so a facility needs nothing else of the application core.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "framework/context/context.h"

class wxWindow;  // the toolkit's window, opaque here

namespace framework::bridge {
class Registry;
}

namespace framework {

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

}  // namespace framework
