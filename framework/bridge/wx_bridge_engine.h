// Between the two halves of the bridge on a wxWebView; private to
// framework/bridge. wx_bridge.cpp keeps what every engine shares (the asset
// handler, the document gate, the routing of calls, answers and events); the
// engine's half, one file per engine (wx_bridge_gtk.cpp for WebKitGTK,
// wx_bridge_macos.mm for WKWebView), puts the scripts into the top frame,
// holds the only message handler in the bridge's own script world, tells
// what happens in the top frame and keeps the engine's own windows from
// pages.
#pragma once

#include <wx/webview.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace framework::bridge::engine {

// What happens to the top frame's document.
enum class Load {
  started,    // a navigation began
  committed,  // a document is in, a new one or one back from the back/forward cache
  ended,      // the load finished or failed, maybe without a new document
};

// What the engine tells of one view, on the main thread.
struct Events {
  // A post to kMessageHandler from the bridge's world of the top frame.
  std::function<void(const std::string& posted)> message;
  // url: the committed document's (empty for the other kinds).
  std::function<void(Load load, const std::string& url)> load;
};

// The engine's hold on one attached view; destroying it lets go of the
// view's handler, signals or delegates, also when the toolkit has already
// let go of the view.
class Attached {
 public:
  virtual ~Attached() = default;
  // Runs script in the bridge's world of the top frame, in whatever document
  // is there when it runs.
  virtual void evaluate(const std::string& script) = 0;
};

// Registers the embedded-asset scheme's handler with view.
void serveAssets(wxWebView* view, wxSharedPtr<wxWebViewHandler> handler);

// Adds ipcScript() to the page's world and bridgeScript to kBridgeWorld, top
// frame only, at document start, and the message handler to kBridgeWorld
// alone; from now on events tells what happens. Main thread, before the view
// loads anything.
std::expected<std::unique_ptr<Attached>, std::string> attach(wxWebView* view, const std::string& bridgeScript,
                                                             Events events);

}  // namespace framework::bridge::engine
