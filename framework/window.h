// A top-level window holding one web view, with the application's icon and
// (optionally) the standard menu.
#pragma once

#include <wx/frame.h>
#include <wx/icon.h>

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

  wxWebView* webView = nullptr;

 private:
  void onMenu(int id);

  const Config* menu_;
  Events events_;
  std::string label_;
};

}  // namespace framework
