#include "framework/bridge/window_commands.h"

#include <wx/display.h>
#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <cmath>

#include "framework/base/expected.h"

namespace framework::bridge {

namespace {

Json size(wxSize s, double scale) {
  return {{"width", std::lround(s.GetWidth() * scale)}, {"height", std::lround(s.GetHeight() * scale)}};
}
Json point(wxPoint p, double scale) {
  return {{"x", std::lround(p.x * scale)}, {"y", std::lround(p.y * scale)}};
}
Json monitor(unsigned index) {
  wxDisplay d(index);
  double scale = d.GetScaleFactor();
  wxRect r = d.GetGeometry();
  return {{"name", d.GetName().utf8_string()},
          {"position", point(r.GetPosition(), scale)},
          {"size", size(r.GetSize(), scale)},
          {"scaleFactor", scale}};
}

}  // namespace

void addWindowCommands(Registry& r, std::weak_ptr<WebViewBridge> weak) {
  // The target window's view, from args "label" or the caller's window.
  auto target = [weak](const Json& args, const CallContext& ctx) -> std::expected<wxWebView*, std::string> {
    auto self = weak.lock();
    if (!self) return std::unexpected("the window is gone");
    std::string label = TRY(optionalStringArg(args, "label")).value_or(ctx.caller.window);
    wxWebView* view = self->view(label);
    if (!view) return std::unexpected("no window with the label " + scriptJson(label));
    return view;
  };
  using Query = std::function<Json(wxTopLevelWindow*, wxWebView*)>;
  auto add = [&r, target](const char* key, Query q) {
    r.add(key, [target, q = std::move(q)](const Json& args, const CallContext& ctx) -> Result {
      wxWebView* view = TRY(target(args, ctx));
      auto* frame = wxDynamicCast(wxGetTopLevelParent(view), wxTopLevelWindow);
      if (!frame) return std::unexpected("the web view has no window");
      return q(frame, view);
    });
  };
  auto scale = [](wxWindow* w) { return w->GetContentScaleFactor(); };

  add("plugin:window|title", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->GetTitle().utf8_string(); });
  add("plugin:window|theme", [](wxTopLevelWindow*, wxWebView*) -> Json {
    return wxSystemSettings::GetAppearance().IsDark() ? "dark" : "light";
  });
  add("plugin:window|inner_size",
      [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return size(f->GetClientSize(), scale(f)); });
  add("plugin:window|outer_size",
      [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return size(f->GetSize(), scale(f)); });
  add("plugin:window|inner_position",
      [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return point(f->ClientToScreen(wxPoint(0, 0)), scale(f)); });
  add("plugin:window|outer_position",
      [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return point(f->GetPosition(), scale(f)); });
  add("plugin:window|scale_factor", [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return scale(f); });
  add("plugin:window|is_maximized", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsMaximized(); });
  add("plugin:window|is_minimized", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsIconized(); });
  add("plugin:window|is_fullscreen", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsFullScreen(); });
  add("plugin:window|is_focused", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsActive(); });
  add("plugin:window|is_visible", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsShown(); });
  add("plugin:window|is_enabled", [](wxTopLevelWindow* f, wxWebView*) -> Json { return f->IsEnabled(); });
  auto flag = [&add](const char* key, long style) {
    add(key, [style](wxTopLevelWindow* f, wxWebView*) -> Json { return f->HasFlag(style); });
  };
  flag("plugin:window|is_resizable", wxRESIZE_BORDER);
  flag("plugin:window|is_maximizable", wxMAXIMIZE_BOX);
  flag("plugin:window|is_minimizable", wxMINIMIZE_BOX);
  flag("plugin:window|is_closable", wxCLOSE_BOX);
  flag("plugin:window|is_always_on_top", wxSTAY_ON_TOP);
  add("plugin:window|is_decorated", [](wxTopLevelWindow* f, wxWebView*) -> Json {
    return !f->HasFlag(wxBORDER_NONE) && f->HasFlag(wxCAPTION);
  });
  add("plugin:window|internal_toggle_maximize", [](wxTopLevelWindow* f, wxWebView*) -> Json {
    if (f->HasFlag(wxMAXIMIZE_BOX) && f->HasFlag(wxRESIZE_BORDER)) f->Maximize(!f->IsMaximized());
    return nullptr;
  });
  add("plugin:window|current_monitor", [](wxTopLevelWindow* f, wxWebView*) -> Json {
    int i = wxDisplay::GetFromWindow(f);
    return i == wxNOT_FOUND ? Json() : monitor(unsigned(i));
  });
  add("plugin:window|primary_monitor", [](wxTopLevelWindow*, wxWebView*) -> Json {
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i)
      if (wxDisplay(i).IsPrimary()) return monitor(i);
    return nullptr;
  });
  add("plugin:window|available_monitors", [](wxTopLevelWindow*, wxWebView*) -> Json {
    Json all = Json::array();
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) all.push_back(monitor(i));
    return all;
  });
  add("plugin:window|cursor_position",
      [scale](wxTopLevelWindow* f, wxWebView*) -> Json { return point(wxGetMousePosition(), scale(f)); });
  r.add("plugin:window|monitor_from_point", [](const Json& args, const CallContext&) -> Result {
    auto x = args.find("x"), y = args.find("y");
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
      return std::unexpected("arguments \"x\" and \"y\" must be numbers");
    int i = wxDisplay::GetFromPoint(wxPoint(int(x->get<double>()), int(y->get<double>())));
    return i == wxNOT_FOUND ? Json() : monitor(unsigned(i));
  });
  auto labels = [weak](const Json&, const CallContext&) -> Result {
    Json all = Json::array();
    if (auto self = weak.lock())
      for (const auto& label : self->labels()) all.push_back(label);
    return all;
  };
  r.add("plugin:window|get_all_windows", labels);
  r.add("plugin:webview|get_all_webviews", labels);
  add("plugin:webview|webview_position",
      [scale](wxTopLevelWindow*, wxWebView* v) -> Json { return point(v->GetPosition(), scale(v)); });
  add("plugin:webview|webview_size",
      [scale](wxTopLevelWindow*, wxWebView* v) -> Json { return size(v->GetSize(), scale(v)); });
}

}  // namespace framework::bridge
