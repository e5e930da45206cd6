// The native-dialog facility: message boxes and file choosers for pages, and
// the page script that routes alert and confirm through them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/facility.h"
#include "framework/bridge/bridge.h"

class wxWindow;

namespace framework::dialog {

// The top-level window of a window label, or null; called on the main thread.
using WindowLookup = std::function<wxWindow*(const std::string& windowLabel)>;

// plugin:dialog|message {message, title?, kind?, buttons?}: a native message
// box over the calling page's window; answers true for OK. The box opens
// after the call returns, so the page's alert() never waits.
// plugin:dialog|open {title?, defaultPath?, directory?, multiple?,
// filters?: [{name, extensions}]} -> null, a path, or paths (multiple);
// plugin:dialog|save {title?, defaultPath?, filters?} -> null or a path.
// Cancelling answers null. A message box without a title takes defaultTitle.
void addCommands(bridge::Registry& registry, std::string defaultTitle, WindowLookup windowOf);

// For the page's world, after the bridge's ipcScript(): window.alert sends
// plugin:dialog|message and returns at once; window.confirm sends it with
// buttons "OkCancel" and returns its Promise, so it rejects when the call is
// refused; window.prompt shows nothing and returns null (no dialog here
// takes text).
std::string_view pageScript();

// The facility "dialog": the commands above (titled with the product name)
// and pageScript() on every page.
Facility facility();

}  // namespace framework::dialog
