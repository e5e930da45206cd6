#include "framework/bridge/wx_bridge.h"

#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/mstream.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include <memory>
#include <thread>

#include "framework/bridge/document.h"
#include "framework/bridge/page_script.h"
#include "framework/bridge/window_commands.h"

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

namespace framework::bridge {

struct WebViewBridge::View {
  wxWeakRef<wxWebView> view;
  // The top frame's document: who may call, and who an answer is for.
  DocumentGate gate;
#ifdef __WXGTK__
  WebKitWebView* native = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::pair<gpointer, gulong>> signals;  // disconnected when the view goes
#endif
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

#ifdef __WXGTK__
namespace {

// What a signal handler needs; freed with the signal's closure.
struct Link {
  std::weak_ptr<WebViewBridge> bridge;
  std::string label;
};

template <class Callback>
gulong connect(gpointer instance, const char* signal, Callback callback, const Link& link) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Link(link),
                               [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0));
}

}  // namespace
#endif

std::expected<void, std::string> WebViewBridge::attach(wxWebView* view, const std::string& label) {
  if (!view) return std::unexpected("no web view");
  if (auto it = views_.find(label); it != views_.end()) {
    if (it->second->view) return std::unexpected("a web view with the label `" + label + "` is already attached");
    forget(label);  // its web view is gone without telling us
  }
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

  auto entry = std::make_shared<View>();
  entry->view = view;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const Link link{weak, label};

#ifdef __WXGTK__
  // Only the top frame gets the bridge: the page's window.__ipc in the page's
  // world, and the script that may post, in a world of its own.
  auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!native || !WEBKIT_IS_WEB_VIEW(native)) return std::unexpected("the web view is no WebKitWebView");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native);
  const std::string handler(kMessageHandler), world(kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str()))
    return std::unexpected("the web view refused the script message handler");
  const std::string pageSide(ipcScript());
  const std::string bridgeSide = bridgeScript(bridge_->grantablePrefixes(label, label));
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(pageSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_new_for_world(bridgeSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr)};
  for (auto* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Held until forget(): the signals are disconnected from live objects even
  // when the toolkit has already let go of them.
  entry->native = WEBKIT_WEB_VIEW(g_object_ref(native));
  entry->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));

  const std::string received = "script-message-received::" + handler;
  entry->signals.emplace_back(
      content, connect(content, received.c_str(),
                       +[](WebKitUserContentManager*, WebKitJavascriptResult* result, Link* link) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         auto self = link->bridge.lock();
                         if (!self) return;
                         char* text = jsc_value_to_string(value);
                         std::string posted = text ? text : "";
                         g_free(text);
                         self->onMessage(link->label, posted);
                       },
                       link));
  entry->signals.emplace_back(
      native, connect(native, "load-changed",
                      +[](WebKitWebView* web, WebKitLoadEvent event, Link* link) {
                        auto self = link->bridge.lock();
                        if (!self) return;
                        auto it = self->views_.find(link->label);
                        if (it == self->views_.end()) return;
                        DocumentGate& gate = it->second->gate;
                        if (event == WEBKIT_LOAD_STARTED) gate.navigationStarted();
                        if (event == WEBKIT_LOAD_FINISHED) gate.navigationEnded();
                        if (event == WEBKIT_LOAD_COMMITTED) {
                          const char* uri = webkit_web_view_get_uri(web);
                          gate.committed(uri ? uri : "");
                          // The page's callbacks went with it, unless it comes back.
                          self->hub_->left(link->label, gate.away());
                          // Sent now, it reaches only the document just committed.
                          const std::string bind = bindScript(gate.challenge()), world(kBridgeWorld);
                          webkit_web_view_evaluate_javascript(web, bind.c_str(), gssize(bind.size()), world.c_str(),
                                                              nullptr, nullptr, nullptr, nullptr);
                        }
                      },
                      link));
  // WebKit's own alert, confirm and prompt (from frames, or from a page that
  // got at the originals) show nothing: confirm answers false, prompt null.
  // Pages that are unloading may go.
  entry->signals.emplace_back(
      native, connect(native, "script-dialog",
                      +[](WebKitWebView*, WebKitScriptDialog* dialog, Link*) -> gboolean {
                        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                          webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                        return TRUE;
                      },
                      link));
  // Nor does anything else a page asks for open a window of its own: no print
  // dialog, no permission prompt, no password dialog. The file and colour
  // pickers stay: WebKit opens them only for a user's click, as form controls.
  entry->signals.emplace_back(
      native, connect(native, "print", +[](WebKitWebView*, WebKitPrintOperation*, Link*) -> gboolean { return TRUE; },
                      link));
  entry->signals.emplace_back(
      native, connect(native, "permission-request",
                      +[](WebKitWebView*, WebKitPermissionRequest* request, Link*) -> gboolean {
                        webkit_permission_request_deny(request);
                        return TRUE;
                      },
                      link));
  entry->signals.emplace_back(
      native, connect(native, "authenticate",
                      +[](WebKitWebView*, WebKitAuthenticationRequest* request, Link*) -> gboolean {
                        webkit_authentication_request_cancel(request);
                        return TRUE;
                      },
                      link));
#else
  // No isolated world through the toolkit here: the page gets window.__ipc
  // and a bridge script that never posts, so every call is refused.
  if (!view->AddUserScript(wxString::FromUTF8(std::string(ipcScript()))) ||
      !view->AddUserScript(wxString::FromUTF8(bridgeScript(std::vector<std::string>{}))))
    return std::unexpected("the web view refused the page script");
#endif
  views_[label] = entry;

  view->Bind(wxEVT_DESTROY, [weak, label, view](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() != view) return;
    if (auto self = weak.lock()) self->forget(label);
  });
  return {};
}

void WebViewBridge::forget(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
#ifdef __WXGTK__
  for (auto [instance, id] : it->second->signals)
    if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
  if (it->second->content) g_object_unref(it->second->content);
  if (it->second->native) g_object_unref(it->second->native);
#endif
  views_.erase(it);
  hub_->forgetWindow(label);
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
#ifdef __WXGTK__
  // Checked again where it runs: the document may change before it does.
  std::string guarded =
      "if(window.__ipc&&window.__ipc.document===\"" + gate.nonce() + "\"){" + script + "}";
  const std::string world(kBridgeWorld);
  webkit_web_view_evaluate_javascript(it->second->native, guarded.c_str(), gssize(guarded.size()), world.c_str(),
                                      nullptr, nullptr, nullptr, nullptr);
#else
  (void)script;
#endif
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
