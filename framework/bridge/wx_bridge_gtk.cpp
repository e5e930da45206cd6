// The bridge's engine half on WebKitGTK (wxGTK's web view, the 4.0 API):
// WebKit's script worlds, its load events, and no window of WebKit's own for
// pages.
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "framework/base/expected.h"
#include "framework/bridge/page_script.h"
#include "framework/bridge/wx_bridge_engine.h"

namespace framework::bridge::engine {

namespace {

// Held until destroyed: the signals are disconnected from live objects even
// when the toolkit has already let go of them.
class WebKitView final : public Attached {
 public:
  WebKitView(WebKitWebView* native, WebKitUserContentManager* content)
      : native_(WEBKIT_WEB_VIEW(g_object_ref(native))), content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))) {}
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;
  ~WebKitView() override {
    for (auto [instance, id] : signals_)
      if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
    g_object_unref(content_);
    g_object_unref(native_);
  }

  void evaluate(const std::string& script) override {
    const std::string world(kBridgeWorld);
    webkit_web_view_evaluate_javascript(native_, script.c_str(), gssize(script.size()), world.c_str(), nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void listen(const Events& events);
  void keepWindowsAway();

 private:
  // Each handler gets its own copy of the events, freed with its closure
  // (which outlives a disconnect during its own emission).
  template <class Callback>
  void connect(gpointer instance, const char* signal, Callback callback, const Events& events) {
    gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Events(events),
                                      [](gpointer data, GClosure*) { delete static_cast<Events*>(data); },
                                      GConnectFlags(0));
    signals_.emplace_back(instance, id);
  }

  WebKitWebView* native_;
  WebKitUserContentManager* content_;
  std::vector<std::pair<gpointer, gulong>> signals_;
};

// Only the top frame gets the bridge: the page's window.__ipc in the page's
// world, and the script that may post, in a world of its own.
std::expected<void, std::string> addScripts(WebKitUserContentManager* content, const std::string& bridgeSide) {
  const std::string handler(kMessageHandler), world(kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str()))
    return std::unexpected("the web view refused the script message handler");
  const std::string pageSide(ipcScript());
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(pageSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_new_for_world(bridgeSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr)};
  for (auto* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  return {};
}

void WebKitView::listen(const Events& events) {
  const std::string received = "script-message-received::" + std::string(kMessageHandler);
  connect(content_, received.c_str(),
          +[](WebKitUserContentManager*, WebKitJavascriptResult* result, Events* events) {
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!jsc_value_is_string(value)) return;
            char* text = jsc_value_to_string(value);
            std::string posted = text ? text : "";
            g_free(text);
            events->message(posted);
          },
          events);
  connect(native_, "load-changed",
          +[](WebKitWebView* web, WebKitLoadEvent event, Events* events) {
            if (event == WEBKIT_LOAD_STARTED) events->load(Load::started, "");
            if (event == WEBKIT_LOAD_FINISHED) events->load(Load::ended, "");
            if (event == WEBKIT_LOAD_COMMITTED) {
              const char* uri = webkit_web_view_get_uri(web);
              events->load(Load::committed, uri ? uri : "");
            }
          },
          events);
}

// WebKit's own alert, confirm and prompt (from frames, or from a page that
// got at the originals) show nothing: confirm answers false, prompt null.
// Pages that are unloading may go.
gboolean answerUnseen(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

// Nor does anything else a page asks for open a window of its own: no print
// dialog, no permission prompt, no password dialog. The file and colour
// pickers stay: WebKit opens them only for a user's click, as form controls.
gboolean printNothing(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }
gboolean deny(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}
gboolean cancel(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

void WebKitView::keepWindowsAway() {
  const std::pair<const char*, GCallback> handlers[] = {
      {"script-dialog", G_CALLBACK(answerUnseen)},
      {"print", G_CALLBACK(printNothing)},
      {"permission-request", G_CALLBACK(deny)},
      {"authenticate", G_CALLBACK(cancel)}};
  for (auto [signal, handler] : handlers)
    signals_.emplace_back(native_, g_signal_connect(native_, signal, handler, nullptr));
}

}  // namespace

// WebKitGTK keeps scheme handlers per process and refuses a second one; the
// first view's handler serves every view (the main window lives until the
// application ends).
void serveAssets(wxWebView* view, wxSharedPtr<wxWebViewHandler> handler) {
  static bool schemeRegistered = false;
  if (schemeRegistered) return;
  view->RegisterHandler(handler);
  schemeRegistered = true;
}

std::expected<std::unique_ptr<Attached>, std::string> attach(wxWebView* view, const std::string& bridgeScript,
                                                             Events events) {
  auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!native || !WEBKIT_IS_WEB_VIEW(native)) return std::unexpected("the web view is no WebKitWebView");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native);
  TRY(addScripts(content, bridgeScript));
  auto held = std::make_unique<WebKitView>(native, content);
  held->listen(events);
  held->keepWindowsAway();
  return held;
}

}  // namespace framework::bridge::engine
