// The window's share of WebKitGTK: uncached loads and load events.
#include "framework/window.h"

#include <wx/webview.h>

#include <webkit2/webkit2.h>

namespace framework {

void Window::load(const std::string& url) {
  // A request that says no-store is never written to the disk cache.
  // Realizing a hidden window lays it out at its size, so a page that loads
  // before it is shown sees its real viewport, not 0 x 0.
  if (!IsShown()) gtk_widget_realize(GetHandle());
  auto* view = WEBKIT_WEB_VIEW(webView_->GetNativeBackend());
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_web_view_load_request(view, request);
  g_object_unref(request);
}

void Window::watchLoads() {
  // Events of a page loading before this one (the blank first page) still
  // come in after the request: only the requested page, or where the server
  // sent it on, counts.
  auto changed = +[](WebKitWebView* web, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (!window->waiting_) return;
    if (event == WEBKIT_LOAD_REDIRECTED) window->redirected_ = true;
    if (event != WEBKIT_LOAD_FINISHED || webkit_web_view_is_loading(web)) return;
    const char* uri = webkit_web_view_get_uri(web);
    if (window->redirected_ || (uri && uri == window->requested_)) window->reveal();
  };
  g_signal_connect(webView_->GetNativeBackend(), "load-changed", G_CALLBACK(changed), this);
}

void Window::unwatchLoads() { g_signal_handlers_disconnect_by_data(webView_->GetNativeBackend(), this); }

}  // namespace framework
