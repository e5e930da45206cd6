#include "framework/menu.h"

#include <wx/aboutdlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/webview.h>

#include <initializer_list>

namespace framework {

namespace {

// One item of a menu; wxID_SEPARATOR stands for a separator.
struct Item {
  int id;
  wxString label;
};

wxMenu* menuOf(std::initializer_list<Item> items) {
  auto* menu = new wxMenu;
  for (const auto& item : items) {
    if (item.id == wxID_SEPARATOR)
      menu->AppendSeparator();
    else
      menu->Append(item.id, item.label);
  }
  return menu;
}

}  // namespace

wxMenuBar* standardMenu(const std::string& productName) {
  const wxString product = wxString::FromUTF8(productName);
  const Item separator{wxID_SEPARATOR, {}};
  auto* bar = new wxMenuBar;
  bar->Append(menuOf({{wxID_ABOUT, "About " + product}, separator, {wxID_EXIT, "Quit " + product + "\tCtrl+Q"}}),
              product);
  bar->Append(menuOf({{wxID_CLOSE, "Close Window\tCtrl+W"}}), "File");
  bar->Append(menuOf({{wxID_UNDO, "Undo\tCtrl+Z"},
                      {wxID_REDO, "Redo\tCtrl+Shift+Z"},
                      separator,
                      {wxID_CUT, "Cut\tCtrl+X"},
                      {wxID_COPY, "Copy\tCtrl+C"},
                      {wxID_PASTE, "Paste\tCtrl+V"},
                      {wxID_SELECTALL, "Select All\tCtrl+A"}}),
              "Edit");
  bar->Append(menuOf({{kMenuFullScreen, "Full Screen\tF11"}}), "View");
  bar->Append(
      menuOf({{kMenuMinimize, "Minimize\tCtrl+M"}, {kMenuZoom, "Zoom"}, separator, {kMenuCloseWindow, "Close Window"}}),
      "Window");
  bar->Append(new wxMenu, "Help");
  return bar;
}

void runMenuItem(wxFrame& frame, wxWebView* view, int id, const Config& config) {
  switch (id) {
    case kMenuFullScreen: frame.ShowFullScreen(!frame.IsFullScreen()); break;
    case kMenuMinimize: frame.Iconize(); break;
    case kMenuZoom: frame.Maximize(!frame.IsMaximized()); break;
    case wxID_ABOUT: {
      wxAboutDialogInfo info;
      info.SetName(wxString::FromUTF8(config.productName));
      info.SetVersion(wxString::FromUTF8(config.version));
      wxAboutBox(info, &frame);
      break;
    }
    default:
      if (!view) break;
      if (id == wxID_UNDO) view->Undo();
      if (id == wxID_REDO) view->Redo();
      if (id == wxID_CUT) view->Cut();
      if (id == wxID_COPY) view->Copy();
      if (id == wxID_PASTE) view->Paste();
      if (id == wxID_SELECTALL) view->SelectAll();
  }
}

}  // namespace framework
