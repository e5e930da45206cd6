// The window commands: plugin:window|* queries (title, sizes, positions,
// scale factor, state flags, monitors, cursor, list of windows, toggling
// maximisation) and plugin:webview|get_all_webviews, webview_position,
// webview_size. Each acts on the calling page's window unless args name
// another by "label". Sizes and positions are physical pixels.
#pragma once

#include <memory>

#include "framework/bridge/bridge.h"
#include "framework/bridge/wx_bridge.h"

namespace framework::bridge {

// Looks windows up through `web` (held weakly) when called.
void addWindowCommands(Registry& registry, std::weak_ptr<WebViewBridge> web);

}  // namespace framework::bridge
