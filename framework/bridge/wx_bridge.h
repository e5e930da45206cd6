// The bridge on a wxWebView: message routing. The script message handler,
// the page scripts, the embedded-asset scheme, the document gate, answers and
// event deliveries evaluated in the right page. With window_commands.h, the
// only part of the bridge that sees the toolkit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bridge/bridge.h"
#include "framework/bridge/commands.h"
#include "framework/bridge/events.h"

class wxWebView;
class wxWindow;

namespace framework::bridge {

namespace engine {
class Attached;
struct Events;
enum class Load;
}  // namespace engine

// Embedded assets by key ("/index.html"), decompressed.
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;

class WebViewBridge : public std::enable_shared_from_this<WebViewBridge> {
 public:
  static std::shared_ptr<WebViewBridge> create(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub,
                                               AssetLookup assets);

  // Main thread, right after wxWebView::New and before anything else is
  // added to the view or loaded in it: registers the message handler, the
  // asset scheme (localOrigin()) and the page scripts, so the first
  // page already has them. Other page scripts (the facilities') go after.
  // Only the top frame's document can call; it is judged by its committed
  // URL, every call is refused while a navigation is pending, and answers
  // and events reach only the document they are for, also when it comes
  // back from the back/forward cache. No page gets a native window from
  // WebKit beyond the pickers of its form controls.
  std::expected<void, std::string> attach(wxWebView* view, const std::string& windowLabel);

  // The attached web view of a window label, its top-level window, and the
  // labels of all attached views; main thread only.
  wxWebView* view(const std::string& label) const;
  wxWindow* window(const std::string& label) const;
  std::vector<std::string> labels() const;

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
  // The steps of attach(). claim: a label names one live view; the entry of
  // one that went without telling makes room.
  std::expected<void, std::string> claim(const std::string& label);
  engine::Events events(const std::string& label);
  void forgetWhenDestroyed(wxWebView* view, const std::string& label);

  void onLoad(const std::string& label, engine::Load load, const std::string& url);
  void onMessage(const std::string& label, const std::string& posted);
  void evaluate(const std::string& label, std::uint64_t document, std::string script);
  void forget(const std::string& label);

  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<EventHub> hub_;
  AssetLookup assets_;
  std::map<std::string, std::shared_ptr<View>> views_;  // main thread only
};

struct WebBridgeOptions {
  DirResolver dirs;    // for plugin:path|resolve_directory
  AssetLookup assets{};  // empty: the context's embedded assets
};

// A bridge for the context's permission set, with the framework's own
// commands registered (app, path, event, window); the facilities add theirs
// to its registry. Attach each window's web view.
struct WebBridge {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<WebViewBridge> web;
};
WebBridge makeWebBridge(const Context& context, WebBridgeOptions options);

// The MIME type served for an asset key.
std::string mimeTypeFor(std::string_view key);

}  // namespace framework::bridge
