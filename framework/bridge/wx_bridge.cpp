#include "bridge/wx_bridge.h"

#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/mstream.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include <memory>
#include <thread>

#include "bridge/page_script.h"

namespace framework::bridge {

struct WebViewBridge::View {
  wxWeakRef<wxWebView> view;
  // Bumped on every committed navigation: an answer meant for the page
  // before must not settle a call of the page after (ids restart per page).
  std::uint64_t generation = 0;
};

namespace {

// Serves the embedded assets on quorvane://localhost/.
class AssetHandler : public wxWebViewHandler {
 public:
  explicit AssetHandler(AssetLookup assets) : wxWebViewHandler(wxString(std::string(kAssetScheme))), assets_(std::move(assets)) {}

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
  // The path of quorvane://localhost/...; "/" is the index page.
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
  if (views_.contains(label)) return std::unexpected("a web view with the label `" + label + "` is already attached");
  const wxString handler = wxString::FromUTF8(std::string(kMessageHandler));
  if (!view->AddScriptMessageHandler(handler))
    return std::unexpected("the web view refused the script message handler");
#ifdef __WXGTK__
  // WebKitGTK keeps scheme handlers per process and refuses a second one;
  // the first view's handler serves every view (the main window lives until
  // the application ends).
  static bool schemeRegistered = false;
  if (!schemeRegistered) {
    view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(assets_)));
    schemeRegistered = true;
  }
#else
  view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(assets_)));
#endif
  if (!view->AddUserScript(wxString::FromUTF8(std::string(ipcScript())), wxWEBVIEW_INJECT_AT_DOCUMENT_START))
    return std::unexpected("the web view refused the page script");

  auto entry = std::make_shared<View>();
  entry->view = view;
  views_[label] = entry;

  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [weak, label, handler](wxWebViewEvent& e) {
    // wxGTK 3.2 leaves the handler name empty; this is the only handler we add.
    if (!e.GetMessageHandler().empty() && e.GetMessageHandler() != handler) {
      e.Skip();
      return;
    }
    if (auto self = weak.lock()) self->onMessage(label, e.GetString().utf8_string(), e.GetURL().utf8_string());
  });
  view->Bind(wxEVT_WEBVIEW_NAVIGATED, [weak, label](wxWebViewEvent& e) {
    e.Skip();
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->views_.find(label); it != self->views_.end()) ++it->second->generation;
    self->hub_->forgetWindow(label);
  });
  view->Bind(wxEVT_DESTROY, [weak, label, view](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() != view) return;
    auto self = weak.lock();
    if (!self) return;
    self->views_.erase(label);
    self->hub_->forgetWindow(label);
  });
  return {};
}

void WebViewBridge::onMessage(const std::string& label, const std::string& text, const std::string& url) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  const std::uint64_t generation = it->second->generation;
  // The page's URL when the message arrived decides its origin.
  std::string pageUrl = url.empty() ? it->second->view->GetCurrentURL().utf8_string() : url;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const auto mainThread = std::this_thread::get_id();
  bridge_->receive(text, Caller{pageUrl, label, label}, [weak, label, generation, mainThread](std::string script) {
    if (std::this_thread::get_id() == mainThread) {
      if (auto self = weak.lock()) self->evaluate(label, generation, std::move(script));
      return;
    }
    if (!wxTheApp) return;
    wxTheApp->CallAfter([weak, label, generation, script = std::move(script)]() mutable {
      if (auto self = weak.lock()) self->evaluate(label, generation, std::move(script));
    });
  });
}

void WebViewBridge::evaluate(const std::string& label, std::uint64_t generation, std::string script) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view || it->second->generation != generation) return;
  it->second->view->RunScriptAsync(wxString::FromUTF8(script));
}

void WebViewBridge::deliver(const Delivery& d) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  auto run = [weak, d] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->views_.find(d.window);
    if (it == self->views_.end() || !it->second->view) return;
    it->second->view->RunScriptAsync(wxString::FromUTF8(d.script));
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
