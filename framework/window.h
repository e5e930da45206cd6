// A top-level window holding one web view, with the application's icon and
// (optionally) the standard menu.
#pragma once

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include <functional>
#include <string>

#include "framework/app.h"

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
  // menu: the configuration to build the standard menu from; null for none.
  Window(const WindowOptions& opts, const Config* menu, Events events);
  ~Window() override;

  // Loads url in the web view, never into the engine's disk cache: the
  // start URL carries the launch token.
  void load(const std::string& url);
  // Loads url and, when hidden, comes on screen once that page has loaded
  // (is ready to paint) or after 3 s of loading, whichever is first: never
  // a blank window.
  void showWithPage(const std::string& url);

  wxWebView* webView = nullptr;

 private:
  void onMenu(int id);
  void reveal();
#ifdef __WXGTK__
  static void onLoadChanged(void* view, int event, void* self);
#endif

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
