// A bare wxWidgets web-view program: one frame, one web view on the URL given
// as the only argument. The baseline the shell's start-up is measured against.
#include <wx/wx.h>
#include <wx/webview.h>

class BareApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) return false;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bare");
    wxWebView::New(frame, wxID_ANY, argv[1]);
    frame->SetClientSize(frame->FromDIP(wxSize(820, 640)));
    frame->Show();
    return true;
  }
};

wxIMPLEMENT_APP(BareApp);
