#include "framework/menu.h"

#include <wx/aboutdlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/webview.h>

namespace framework {

wxMenuBar* standardMenu(const std::string& productName) {
  const wxString product = wxString::FromUTF8(productName);
  auto* app = new wxMenu;
  app->Append(wxID_ABOUT, "About " + product);
  app->AppendSeparator();
  app->Append(wxID_EXIT, "Quit " + product + "\tCtrl+Q");
  auto* file = new wxMenu;
  file->Append(wxID_CLOSE, "Close Window\tCtrl+W");
  auto* edit = new wxMenu;
  edit->Append(wxID_UNDO, "Undo\tCtrl+Z");
  edit->Append(wxID_REDO, "Redo\tCtrl+Shift+Z");
  edit->AppendSeparator();
  edit->Append(wxID_CUT, "Cut\tCtrl+X");
  edit->Append(wxID_COPY, "Copy\tCtrl+C");
  edit->Append(wxID_PASTE, "Paste\tCtrl+V");
  edit->Append(wxID_SELECTALL, "Select All\tCtrl+A");
  auto* view = new wxMenu;
  view->Append(kMenuFullScreen, "Full Screen\tF11");
  auto* window = new wxMenu;
  window->Append(kMenuMinimize, "Minimize\tCtrl+M");
  window->Append(kMenuZoom, "Zoom");
  window->AppendSeparator();
  window->Append(kMenuCloseWindow, "Close Window");
  auto* help = new wxMenu;
  auto* bar = new wxMenuBar;
  bar->Append(app, product);
  bar->Append(file, "File");
  bar->Append(edit, "Edit");
  bar->Append(view, "View");
  bar->Append(window, "Window");
  bar->Append(help, "Help");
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
