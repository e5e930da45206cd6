#include "framework/window.h"

#include <wx/image.h>
#include <wx/webview.h>

#include "framework/menu.h"

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

namespace framework {

wxIcon toIcon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return wxNullIcon;
  wxImage image(int(icon.width), int(icon.height), false);
  image.InitAlpha();
  unsigned char* rgb = image.GetData();
  unsigned char* alpha = image.GetAlpha();
  for (std::size_t i = 0, n = std::size_t(icon.width) * icon.height; i < n; ++i) {
    rgb[i * 3 + 0] = icon.rgba[i * 4 + 0];
    rgb[i * 3 + 1] = icon.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = icon.rgba[i * 4 + 2];
    alpha[i] = icon.rgba[i * 4 + 3];
  }
  wxIcon result;
  result.CopyFromBitmap(wxBitmap(image));
  return result;
}

Window::Window(const WindowOptions& opts, const Config* menu, Events events)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(opts.title)),
      menu_(menu),
      events_(std::move(events)),
      label_(opts.label) {
  if (menu_) SetMenuBar(standardMenu(menu_->productName));
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    Destroy();
    events_.closed(label_);
  });
  Bind(wxEVT_MENU, [this](wxCommandEvent& e) { onMenu(e.GetId()); });
  showTimer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { reveal(); });
}

Window::~Window() {
#ifdef __WXGTK__
  if (watching_ && webView) g_signal_handlers_disconnect_by_data(webView->GetNativeBackend(), this);
#endif
}

void Window::load(const std::string& url) {
  if (!webView) return;
#ifdef __WXGTK__
  // A request that says no-store is never written to the disk cache.
  // Realizing a hidden window lays it out at its size, so a page that loads
  // before it is shown sees its real viewport, not 0 x 0.
  if (!IsShown()) gtk_widget_realize(GetHandle());
  auto* view = WEBKIT_WEB_VIEW(webView->GetNativeBackend());
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_web_view_load_request(view, request);
  g_object_unref(request);
#else
  webView->LoadURL(wxString::FromUTF8(url));
#endif
}

void Window::showWithPage(const std::string& url) {
  if (!webView || IsShown()) {
    load(url);
    Show();
    return;
  }
  if (!watching_) {
    watching_ = true;
#ifdef __WXGTK__
    g_signal_connect(webView->GetNativeBackend(), "load-changed", G_CALLBACK(onLoadChanged), this);
#else
    webView->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent&) { if (!webView->IsBusy()) reveal(); });
    webView->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent&) { if (!webView->IsBusy()) reveal(); });
#endif
  }
  waiting_ = true;
  redirected_ = false;
  requested_ = url;
  showTimer_.StartOnce(3000);
  load(url);
}

#ifdef __WXGTK__
// Events of a page loading before this one (the blank first page) still
// come in after the request: only the requested page, or where the server
// sent it on, counts.
void Window::onLoadChanged(void* view, int event, void* self) {
  auto* window = static_cast<Window*>(self);
  auto* web = WEBKIT_WEB_VIEW(view);
  if (!window->waiting_) return;
  if (event == WEBKIT_LOAD_REDIRECTED) window->redirected_ = true;
  if (event != WEBKIT_LOAD_FINISHED || webkit_web_view_is_loading(web)) return;
  const char* uri = webkit_web_view_get_uri(web);
  if (window->redirected_ || (uri && uri == window->requested_)) window->reveal();
}
#endif

void Window::reveal() {
  if (!waiting_ || IsBeingDeleted()) return;
  waiting_ = false;
  showTimer_.Stop();
  Show();
}

void Window::onMenu(int id) {
  switch (id) {
    case wxID_EXIT: events_.quit(); break;
    case wxID_CLOSE:
    case kMenuCloseWindow: Close(); break;
    default:
      if (menu_) runMenuItem(*this, webView, id, *menu_);
  }
}

}  // namespace framework
