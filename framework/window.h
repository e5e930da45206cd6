// A top-level window holding one web view, with the application's icon and
// (optionally) the standard menu. The engine's share lives beside it:
// window_gtk.cpp, window_macos.cpp.
#pragma once

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include <expected>
#include <functional>
#include <string>

#include "framework/context/context.h"
#include "framework/window_options.h"

class wxWebView;

namespace framework {

// The icon as the toolkit's; a null icon when the pixels do not fill the size.
wxIcon toIcon(const Icon& icon);

class Window : public wxFrame {
 public:
  // What the window leaves to the application.
  struct Events {
    std::function<void()> quit;                             // Quit in the menu
    std::function<void(const std::string& label)> closed;   // after it is gone
  };
  // A hidden window of opts' title and size with its web view on a blank
  // page, or why the web view could not be made. menu: the configuration
  // to build the standard menu from; null for none.
  static std::expected<Window*, std::string> create(const WindowOptions& opts, const Config* menu, Events events);
  ~Window() override;

  // Loads url in the web view, never into the engine's disk cache: the
  // start URL carries the launch token. Platform half.
  void load(const std::string& url);
  // Loads url and, when hidden, comes on screen once that page has loaded
  // (is ready to paint) or after 3 s of loading, whichever is first: never
  // a blank window.
  void showWithPage(const std::string& url);

  wxWebView* webView() const { return webView_; }

 private:
  Window(const WindowOptions& opts, const Config* menu, Events events);
  void onMenu(int id);
  void reveal();
  // Platform halves (window_<platform>.cpp, as load): watching the web
  // view's loads until the requested page is ready, and no longer.
  void watchLoads();
  void unwatchLoads();

  wxWebView* webView_ = nullptr;

  bool waiting_ = false;  // for the page before showing
  std::string requested_;  // the page waited for
  bool redirected_ = false;
  bool watching_ = false;  // the web view's load events
  wxTimer showTimer_;

  const Config* menu_;
  Events events_;
  std::string label_;
};

}  // namespace framework
