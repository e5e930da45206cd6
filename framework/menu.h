// The standard application menu and what its items do to a window.
#pragma once

#include <wx/defs.h>

#include <string>

#include "framework/context/context.h"

class wxFrame;
class wxMenuBar;
class wxWebView;

namespace framework {

enum MenuId {
  kMenuFullScreen = wxID_HIGHEST + 1,
  kMenuMinimize,
  kMenuZoom,
  kMenuCloseWindow,
};

// The product's menu (About, Quit), File, Edit, View, Window and Help.
wxMenuBar* standardMenu(const std::string& productName);

// Runs the items that act on the window itself or its web view (view, edit,
// window, About); Quit and Close are the window's owner's.
void runMenuItem(wxFrame& frame, wxWebView* view, int id, const Config& config);

}  // namespace framework
