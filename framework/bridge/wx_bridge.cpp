#include "framework/bridge/wx_bridge.h"

#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/mstream.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include <memory>
#include <thread>

#include "framework/base/expected.h"
#include "framework/bridge/document.h"
#include "framework/bridge/page_script.h"
#include "framework/bridge/window_commands.h"
#include "framework/bridge/wx_bridge_engine.h"

namespace framework::bridge {

struct WebViewBridge::View {
  wxWeakRef<wxWebView> view;
  // The top frame's document: who may call, and who an answer is for.
  DocumentGate gate;
  std::unique_ptr<engine::Attached> engine;  // let go of with the entry
};

namespace {

// Serves the embedded assets on localOrigin().
class AssetHandler : public wxWebViewHandler {
 public:
  explicit AssetHandler(AssetLookup assets)
      : wxWebViewHandler(wxString(std::string(kAssetScheme))), assets_(std::move(assets)) {}

  wxFSFile* GetFile(const wxString& uri) override {
    auto key = assetKey(uri.utf8_string());
    if (!key) return nullptr;
    auto body = assets_(*key);
    if (!body) return nullptr;
    // Copied into the stream, which the web view owns and reads later.
    wxMemoryOutputStream bytes;
    bytes.Write(body->data(), body->size());
    return new wxFSFile(new wxMemoryInputStream(bytes), uri, wxString(mimeTypeFor(*key)), wxString(),
                        wxDateTime::Now());
  }

 private:
  // The path under localOrigin(); "/" is the index page.
  static std::optional<std::string> assetKey(const std::string& uri) {
    Origin o = originOf(uri, "");
    if (!o.local) return std::nullopt;
    std::string rest = uri.substr(uri.find("://") + 3);
    auto slash = rest.find('/');
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    if (path == "/") path = "/index.html";
    return path;
  }

  AssetLookup assets_;
};

}  // namespace

std::string mimeTypeFor(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

WebViewBridge::WebViewBridge(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub, AssetLookup assets)
    : bridge_(std::move(bridge)), hub_(std::move(hub)), assets_(std::move(assets)) {}

std::shared_ptr<WebViewBridge> WebViewBridge::create(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub,
                                                     AssetLookup assets) {
  return std::shared_ptr<WebViewBridge>(new WebViewBridge(std::move(bridge), std::move(hub), std::move(assets)));
}

std::expected<void, std::string> WebViewBridge::attach(wxWebView* view, const std::string& label) {
  if (!view) return std::unexpected("no web view");
  TRY(claim(label));
  engine::serveAssets(view, wxSharedPtr<wxWebViewHandler>(new AssetHandler(assets_)));
  auto entry = std::make_shared<View>();
  entry->view = view;
  entry->engine = TRY(engine::attach(view, bridgeScript(bridge_->grantablePrefixes(label, label)), events(label)));
  views_[label] = entry;
  forgetWhenDestroyed(view, label);
  return {};
}

std::expected<void, std::string> WebViewBridge::claim(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return {};
  if (it->second->view) return std::unexpected("a web view with the label `" + label + "` is already attached");
  forget(label);  // its web view is gone without telling us
  return {};
}

engine::Events WebViewBridge::events(const std::string& label) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  return {.message =
              [weak, label](const std::string& posted) {
                if (auto self = weak.lock()) self->onMessage(label, posted);
              },
          .load =
              [weak, label](engine::Load load, const std::string& url) {
                if (auto self = weak.lock()) self->onLoad(label, load, url);
              }};
}

void WebViewBridge::forgetWhenDestroyed(wxWebView* view, const std::string& label) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  view->Bind(wxEVT_DESTROY, [weak, label, view](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() != view) return;
    if (auto self = weak.lock()) self->forget(label);
  });
}

void WebViewBridge::forget(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  views_.erase(it);
  hub_->forgetWindow(label);
}

void WebViewBridge::onLoad(const std::string& label, engine::Load load, const std::string& url) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  View& entry = *it->second;
  DocumentGate& gate = entry.gate;
  if (load == engine::Load::started) gate.navigationStarted();
  if (load == engine::Load::ended) gate.navigationEnded();
  if (load != engine::Load::committed) return;
  gate.committed(url);
  // The page's callbacks went with it, unless it comes back.
  hub_->left(label, gate.away());
  // Sent now, it reaches only the document just committed.
  entry.engine->evaluate(bindScript(gate.challenge()));
}

void WebViewBridge::onMessage(const std::string& label, const std::string& posted) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  DocumentGate& gate = it->second->gate;
  auto admitted = gate.admit(posted);
  // Back from the back/forward cache: the listeners it had hear again.
  if (admitted.kind == DocumentGate::Kind::hello && admitted.returned)
    hub_->back(label, *admitted.returned, admitted.document);
  if (admitted.kind != DocumentGate::Kind::call) return;
  const std::uint64_t document = admitted.document;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const auto mainThread = std::this_thread::get_id();
  auto send = [weak, label, document, mainThread](std::string script) {
    if (std::this_thread::get_id() == mainThread) {
      if (auto self = weak.lock()) self->evaluate(label, document, std::move(script));
      return;
    }
    if (!wxTheApp) return;
    wxTheApp->CallAfter([weak, label, document, script = std::move(script)]() mutable {
      if (auto self = weak.lock()) self->evaluate(label, document, std::move(script));
    });
  };
  // The document that posted is on its way out; nothing it asks runs.
  if (admitted.navigating) return send(refusalScript(admitted.message));
  bridge_->receive(admitted.message, Caller{gate.url(), label, label, document}, send);
}

std::optional<std::uint64_t> WebViewBridge::document(const std::string& label) const {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return std::nullopt;
  return it->second->gate.document();
}

void WebViewBridge::evaluate(const std::string& label, std::uint64_t document, std::string script) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  const DocumentGate& gate = it->second->gate;
  if (gate.document() != document || gate.nonce().empty()) return;
  // Checked again where it runs: the document may change before it does.
  it->second->engine->evaluate("if(window.__ipc&&window.__ipc.document===\"" + gate.nonce() + "\"){" + script + "}");
}

wxWebView* WebViewBridge::view(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->view.get();
}

wxWindow* WebViewBridge::window(const std::string& label) const {
  wxWebView* v = view(label);
  return v ? wxGetTopLevelParent(v) : nullptr;
}

std::vector<std::string> WebViewBridge::labels() const {
  std::vector<std::string> all;
  for (const auto& [label, v] : views_)
    if (v->view) all.push_back(label);
  return all;
}

WebBridge makeWebBridge(const Context& context, WebBridgeOptions options) {
  WebBridge b;
  b.bridge = std::make_shared<Bridge>(context.permissions, localOrigin());
  b.hub = std::make_shared<EventHub>();
  AssetLookup assets = std::move(options.assets);
  if (!assets) assets = [embedded = context.assets](std::string_view key) { return embedded.get(key); };
  b.web = WebViewBridge::create(b.bridge, b.hub, std::move(assets));
  Registry& r = b.bridge->commands();
  addAppCommands(r, context);
  addPathCommands(r, std::move(options.dirs));
  addEventCommands(r, b.hub, b.web->sink());
  addWindowCommands(r, b.web);
  return b;
}

void WebViewBridge::deliver(const Delivery& d) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  auto run = [weak, d] {
    if (auto self = weak.lock()) self->evaluate(d.window, d.document, d.script);
  };
  if (wxTheApp) wxTheApp->CallAfter(run);
}

DeliverySink WebViewBridge::sink() {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  return [weak](const Delivery& d) {
    if (auto self = weak.lock()) self->deliver(d);
  };
}

}  // namespace framework::bridge
