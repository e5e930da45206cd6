// The window's share of the web engine on macOS, through wx alone.
// platform gap: this file is not built here (macOS only).
#include "framework/window.h"

#include <wx/webview.h>

namespace framework {

// platform gap: the start URL's load may reach WKWebView's disk cache on
// macOS; wx offers no request with a cache policy (NSURLRequest would).
void Window::load(const std::string& url) { webView_->LoadURL(wxString::FromUTF8(url)); }

void Window::watchLoads() {
  webView_->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent&) {
    if (!webView_->IsBusy()) reveal();
  });
  webView_->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent&) {
    if (!webView_->IsBusy()) reveal();
  });
}

// The bindings go with the web view.
void Window::unwatchLoads() {}

}  // namespace framework
