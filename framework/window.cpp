#include "framework/window.h"

#include <wx/image.h>
#include <wx/webview.h>

#include "framework/menu.h"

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

std::expected<Window*, std::string> Window::create(const WindowOptions& opts, const Config* menu, Events events) {
  auto* window = new Window(opts, menu, std::move(events));
  window->webView_ = wxWebView::New(window, wxID_ANY, wxWebViewDefaultURLStr);
  if (!window->webView_) {
    window->Destroy();
    return std::unexpected("unable to create the web view");
  }
  window->SetClientSize(window->FromDIP(wxSize(int(opts.width), int(opts.height))));
  return window;
}

Window::~Window() {
  if (watching_) unwatchLoads();
}

void Window::showWithPage(const std::string& url) {
  if (IsShown()) {
    load(url);
    Show();
    return;
  }
  if (!watching_) {
    watching_ = true;
    watchLoads();
  }
  waiting_ = true;
  redirected_ = false;
  requested_ = url;
  showTimer_.StartOnce(3000);
  load(url);
}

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
      if (menu_) runMenuItem(*this, webView_, id, *menu_);
  }
}

}  // namespace framework
