// The bridge on a wxWebView: the script message handler, the page script,
// the embedded-asset scheme, answers and event deliveries evaluated in the
// right page. The only part of the bridge that sees the toolkit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/commands.h"
#include "bridge/events.h"

class wxWebView;

namespace framework::bridge {

// Embedded assets by key ("/index.html"), decompressed.
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;

class WebViewBridge : public std::enable_shared_from_this<WebViewBridge> {
 public:
  static std::shared_ptr<WebViewBridge> create(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub,
                                               AssetLookup assets);

  // Main thread, right after wxWebView::New and before anything else is
  // added to the view or loaded in it: registers the message handler, the
  // asset scheme (quorvane://localhost/) and the page scripts, so the first
  // page already has them. Other page scripts (the facilities') go after.
  // Only the top frame's document can call; it is judged by its committed
  // URL, every call is refused while a navigation is pending, and answers
  // and events reach only the document they are for.
  std::expected<void, std::string> attach(wxWebView* view, const std::string& windowLabel);

  // plugin:window|* queries (title, sizes, positions, scale factor, state
  // flags, monitors, cursor, list of windows, toggling maximisation) and
  // plugin:webview|get_all_webviews, webview_position, webview_size. Each
  // acts on the calling page's window unless args name another by "label".
  // Sizes and positions are physical pixels.
  void addWindowCommands(Registry& registry);

  // plugin:dialog|message {message, title?, kind?, buttons?}: a native
  // message box over the calling page's window; answers true for OK. The
  // box opens after the call returns, so the page's alert() never waits.
  void addDialogCommands(Registry& registry, std::string defaultTitle);
  // plugin:dialog|open {title?, defaultPath?, directory?, multiple?,
  // filters?: [{name, extensions}]} -> null, a path, or paths (multiple);
  // plugin:dialog|save {title?, defaultPath?, filters?} -> null or a path.
  // Cancelling answers null.
  void addFileDialogCommands(Registry& registry);

  // The current document of a window's top frame (0 before the first), for
  // code that registers listeners itself.
  std::optional<std::uint64_t> document(const std::string& label) const;

  // Evaluates an event delivery in the window it names, if the document that
  // listened is still there; any thread.
  void deliver(const Delivery& delivery);
  // deliver() as a sink for addEventCommands; holds the bridge weakly.
  DeliverySink sink();

 private:
  WebViewBridge(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub, AssetLookup assets);
  struct View;
  void onMessage(const std::string& label, const std::string& posted);
  void evaluate(const std::string& label, std::uint64_t document, std::string script);
  void forget(const std::string& label);

  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<EventHub> hub_;
  AssetLookup assets_;
  std::map<std::string, std::shared_ptr<View>> views_;  // main thread only
};

struct WebBridgeOptions {
  DirResolver dirs;              // for plugin:path|resolve_directory
  std::function<void()> exit;    // plugin:process|exit (not offered when empty)
  std::function<void()> restart; // plugin:process|restart (not offered when empty)
  AssetLookup assets;            // empty: the context's embedded assets
};

// A bridge for the context's permission set, with the app, path, event,
// process, window and dialog commands registered; attach each window's web
// view.
struct WebBridge {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<WebViewBridge> web;
};
WebBridge makeWebBridge(const Context& context, WebBridgeOptions options);

// The MIME type served for an asset key.
std::string mimeTypeFor(std::string_view key);

}  // namespace framework::bridge
