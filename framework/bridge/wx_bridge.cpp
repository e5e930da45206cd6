#include "bridge/wx_bridge.h"

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filesys.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "bridge/page_script.h"

namespace framework::bridge {

struct WebViewBridge::View {
  wxWeakRef<wxWebView> view;
  // Bumped on every committed navigation: an answer meant for the page
  // before must not settle a call of the page after (ids restart per page).
  std::uint64_t generation = 0;
};

namespace {

// Serves the embedded assets on quorvane://localhost/.
class AssetHandler : public wxWebViewHandler {
 public:
  explicit AssetHandler(AssetLookup assets)
      : wxWebViewHandler(wxString(std::string(kAssetScheme))), assets_(std::move(assets)) {}

  wxFSFile* GetFile(const wxString& uri) override {
    auto key = assetKey(uri.utf8_string());
    if (!key) return nullptr;
    auto body = assets_(*key);
    if (!body) return nullptr;
    // Copied into the stream, which the web view owns and reads later.
    wxMemoryOutputStream bytes;
    bytes.Write(body->data(), body->size());
    return new wxFSFile(new wxMemoryInputStream(bytes), uri, wxString(mimeTypeFor(*key)), wxString(),
                        wxDateTime::Now());
  }

 private:
  // The path of quorvane://localhost/...; "/" is the index page.
  static std::optional<std::string> assetKey(const std::string& uri) {
    Origin o = originOf(uri, "");
    if (!o.local) return std::nullopt;
    std::string rest = uri.substr(uri.find("://") + 3);
    auto slash = rest.find('/');
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    if (path == "/") path = "/index.html";
    return path;
  }

  AssetLookup assets_;
};

}  // namespace

std::string mimeTypeFor(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

WebViewBridge::WebViewBridge(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub, AssetLookup assets)
    : bridge_(std::move(bridge)), hub_(std::move(hub)), assets_(std::move(assets)) {}

std::shared_ptr<WebViewBridge> WebViewBridge::create(std::shared_ptr<Bridge> bridge, std::shared_ptr<EventHub> hub,
                                                     AssetLookup assets) {
  return std::shared_ptr<WebViewBridge>(new WebViewBridge(std::move(bridge), std::move(hub), std::move(assets)));
}

std::expected<void, std::string> WebViewBridge::attach(wxWebView* view, const std::string& label) {
  if (!view) return std::unexpected("no web view");
  if (views_.contains(label)) return std::unexpected("a web view with the label `" + label + "` is already attached");
  const wxString handler = wxString::FromUTF8(std::string(kMessageHandler));
  if (!view->AddScriptMessageHandler(handler))
    return std::unexpected("the web view refused the script message handler");
#ifdef __WXGTK__
  // WebKitGTK keeps scheme handlers per process and refuses a second one;
  // the first view's handler serves every view (the main window lives until
  // the application ends).
  static bool schemeRegistered = false;
  if (!schemeRegistered) {
    view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(assets_)));
    schemeRegistered = true;
  }
#else
  view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(assets_)));
#endif
  if (!view->AddUserScript(wxString::FromUTF8(std::string(ipcScript())), wxWEBVIEW_INJECT_AT_DOCUMENT_START))
    return std::unexpected("the web view refused the page script");

  auto entry = std::make_shared<View>();
  entry->view = view;
  views_[label] = entry;

  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [weak, label, handler](wxWebViewEvent& e) {
    // wxGTK 3.2 leaves the handler name empty; this is the only handler we add.
    if (!e.GetMessageHandler().empty() && e.GetMessageHandler() != handler) {
      e.Skip();
      return;
    }
    if (auto self = weak.lock()) self->onMessage(label, e.GetString().utf8_string(), e.GetURL().utf8_string());
  });
  view->Bind(wxEVT_WEBVIEW_NAVIGATED, [weak, label](wxWebViewEvent& e) {
    e.Skip();
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->views_.find(label); it != self->views_.end()) ++it->second->generation;
    self->hub_->forgetWindow(label);
  });
  view->Bind(wxEVT_DESTROY, [weak, label, view](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() != view) return;
    auto self = weak.lock();
    if (!self) return;
    self->views_.erase(label);
    self->hub_->forgetWindow(label);
  });
  return {};
}

void WebViewBridge::onMessage(const std::string& label, const std::string& text, const std::string& url) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  const std::uint64_t generation = it->second->generation;
  // The page's URL when the message arrived decides its origin.
  std::string pageUrl = url.empty() ? it->second->view->GetCurrentURL().utf8_string() : url;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const auto mainThread = std::this_thread::get_id();
  bridge_->receive(text, Caller{pageUrl, label, label}, [weak, label, generation, mainThread](std::string script) {
    if (std::this_thread::get_id() == mainThread) {
      if (auto self = weak.lock()) self->evaluate(label, generation, std::move(script));
      return;
    }
    if (!wxTheApp) return;
    wxTheApp->CallAfter([weak, label, generation, script = std::move(script)]() mutable {
      if (auto self = weak.lock()) self->evaluate(label, generation, std::move(script));
    });
  });
}

void WebViewBridge::evaluate(const std::string& label, std::uint64_t generation, std::string script) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view || it->second->generation != generation) return;
  it->second->view->RunScriptAsync(wxString::FromUTF8(script));
}

namespace {

// What an open dialog answers: null when cancelled, else a path or all paths.
template <class Dialog>
Json chosenPaths(Dialog& box, bool multiple) {
  if (box.ShowModal() != wxID_OK) return nullptr;
  if (!multiple) return box.GetPath().utf8_string();
  wxArrayString paths;
  box.GetPaths(paths);
  Json all = Json::array();
  for (const auto& p : paths) all.push_back(p.utf8_string());
  return all;
}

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

void WebViewBridge::addWindowCommands(Registry& r) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  // The target window's view, from args "label" or the caller's window.
  auto target = [weak](const Json& args, const CallContext& ctx) -> std::expected<wxWebView*, std::string> {
    auto self = weak.lock();
    if (!self) return std::unexpected("the window is gone");
    auto named = optionalStringArg(args, "label");
    if (!named) return std::unexpected(named.error());
    std::string label = named->value_or(ctx.caller.window);
    auto it = self->views_.find(label);
    if (it == self->views_.end() || !it->second->view)
      return std::unexpected("no window with the label " + scriptJson(label));
    return it->second->view.get();
  };
  using Query = std::function<Json(wxTopLevelWindow*, wxWebView*)>;
  auto add = [&r, target](const char* key, Query q) {
    r.add(key, [target, q = std::move(q)](const Json& args, const CallContext& ctx) -> Result {
      auto view = target(args, ctx);
      if (!view) return std::unexpected(view.error());
      auto* frame = wxDynamicCast(wxGetTopLevelParent(*view), wxTopLevelWindow);
      if (!frame) return std::unexpected("the web view has no window");
      return q(frame, *view);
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
      for (const auto& [label, v] : self->views_)
        if (v->view) all.push_back(label);
    return all;
  };
  r.add("plugin:window|get_all_windows", labels);
  r.add("plugin:webview|get_all_webviews", labels);
  add("plugin:webview|webview_position",
      [scale](wxTopLevelWindow*, wxWebView* v) -> Json { return point(v->GetPosition(), scale(v)); });
  add("plugin:webview|webview_size",
      [scale](wxTopLevelWindow*, wxWebView* v) -> Json { return size(v->GetSize(), scale(v)); });
}

void WebViewBridge::addDialogCommands(Registry& r, std::string defaultTitle) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  r.addAsync("plugin:dialog|message", [weak, defaultTitle](const Json& args, const CallContext& ctx, Reply reply) {
    auto message = stringArg(args, "message");
    auto title = optionalStringArg(args, "title");
    auto kind = optionalStringArg(args, "kind");
    auto buttons = optionalStringArg(args, "buttons");
    for (const auto* arg : {&title, &kind, &buttons})
      if (!*arg) return reply(std::unexpected(arg->error()));
    if (!message) return reply(std::unexpected(message.error()));
    long style = 0;
    const std::string k = kind->value_or("info");
    if (k == "info")
      style |= wxICON_INFORMATION;
    else if (k == "warning")
      style |= wxICON_WARNING;
    else if (k == "error")
      style |= wxICON_ERROR;
    else
      return reply(std::unexpected("argument \"kind\" must be \"info\", \"warning\" or \"error\""));
    const std::string b = buttons->value_or("Ok");
    if (b == "Ok")
      style |= wxOK;
    else if (b == "OkCancel")
      style |= wxOK | wxCANCEL;
    else
      return reply(std::unexpected("argument \"buttons\" must be \"Ok\" or \"OkCancel\""));
    if (!wxTheApp) return reply(std::unexpected("the application is ending"));
    // Shown from the event loop, not from inside the web view's message signal.
    wxTheApp->CallAfter([weak, label = ctx.caller.window, text = *message,
                         caption = title->value_or(defaultTitle), style, reply] {
      wxWindow* parent = nullptr;
      if (auto self = weak.lock())
        if (auto it = self->views_.find(label); it != self->views_.end() && it->second->view)
          parent = wxGetTopLevelParent(it->second->view.get());
      wxMessageDialog box(parent, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
      reply(box.ShowModal() == wxID_OK);
    });
  });
}

namespace {

// "Name (*.a;*.b)|*.a;*.b|..." from [{name, extensions}]; extensions are
// plain words so page text cannot add fields to the pattern.
std::expected<wxString, std::string> wildcard(const Json& args) {
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return wxString(wxFileSelectorDefaultWildcardStr);
  const std::string bad = "argument \"filters\" must be [{name, extensions: [word...]}]";
  if (!it->is_array()) return std::unexpected(bad);
  std::string out;
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array() || f["extensions"].empty())
      return std::unexpected(bad);
    std::string name = f["name"].get<std::string>();
    if (name.find('|') != std::string::npos) return std::unexpected(bad);
    std::string patterns;
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return std::unexpected(bad);
      std::string ext = e.get<std::string>();
      bool word = ext == "*" || (!ext.empty() && std::ranges::all_of(ext, [](unsigned char c) {
                                   return std::isalnum(c) || c == '_' || c == '-';
                                 }));
      if (!word) return std::unexpected(bad);
      if (!patterns.empty()) patterns += ';';
      patterns += "*." + ext;
    }
    if (!out.empty()) out += '|';
    out += name + " (" + patterns + ")|" + patterns;
  }
  return wxString::FromUTF8(out);
}

std::expected<bool, std::string> boolArg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected("argument \"" + std::string(name) + "\" is not a boolean");
  return it->get<bool>();
}

}  // namespace

void WebViewBridge::addFileDialogCommands(Registry& r) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  auto parentOf = [weak](const std::string& label) -> wxWindow* {
    if (auto self = weak.lock())
      if (auto it = self->views_.find(label); it != self->views_.end() && it->second->view)
        return wxGetTopLevelParent(it->second->view.get());
    return nullptr;
  };
  r.addAsync("plugin:dialog|open", [parentOf](const Json& args, const CallContext& ctx, Reply reply) {
    auto title = optionalStringArg(args, "title");
    auto path = optionalStringArg(args, "defaultPath");
    auto directory = boolArg(args, "directory");
    auto multiple = boolArg(args, "multiple");
    auto pattern = wildcard(args);
    if (!title) return reply(std::unexpected(title.error()));
    if (!path) return reply(std::unexpected(path.error()));
    if (!directory) return reply(std::unexpected(directory.error()));
    if (!multiple) return reply(std::unexpected(multiple.error()));
    if (!pattern) return reply(std::unexpected(pattern.error()));
    if (!wxTheApp) return reply(std::unexpected("the application is ending"));
    wxTheApp->CallAfter([parentOf, label = ctx.caller.window, title = title->value_or("Open"),
                         path = path->value_or(""), directory = *directory, multiple = *multiple,
                         pattern = *pattern, reply] {
      if (directory) {
        wxDirDialog box(parentOf(label), wxString::FromUTF8(title), wxString::FromUTF8(path),
                        wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST | (multiple ? wxDD_MULTIPLE : 0));
        return reply(chosenPaths(box, multiple));
      }
      std::filesystem::path start(path);
      wxFileDialog box(parentOf(label), wxString::FromUTF8(title), wxString::FromUTF8(start.parent_path().string()),
                       wxString::FromUTF8(start.filename().string()), pattern,
                       wxFD_OPEN | wxFD_FILE_MUST_EXIST | (multiple ? wxFD_MULTIPLE : 0));
      reply(chosenPaths(box, multiple));
    });
  });
  r.addAsync("plugin:dialog|save", [parentOf](const Json& args, const CallContext& ctx, Reply reply) {
    auto title = optionalStringArg(args, "title");
    auto path = optionalStringArg(args, "defaultPath");
    auto pattern = wildcard(args);
    if (!title) return reply(std::unexpected(title.error()));
    if (!path) return reply(std::unexpected(path.error()));
    if (!pattern) return reply(std::unexpected(pattern.error()));
    if (!wxTheApp) return reply(std::unexpected("the application is ending"));
    wxTheApp->CallAfter([parentOf, label = ctx.caller.window, title = title->value_or("Save"),
                         path = path->value_or(""), pattern = *pattern, reply] {
      std::filesystem::path start(path);
      wxFileDialog box(parentOf(label), wxString::FromUTF8(title), wxString::FromUTF8(start.parent_path().string()),
                       wxString::FromUTF8(start.filename().string()), pattern, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
      if (box.ShowModal() != wxID_OK) return reply(nullptr);
      reply(box.GetPath().utf8_string());
    });
  });
}

WebBridge makeWebBridge(const Context& context, WebBridgeOptions options) {
  WebBridge b;
  b.bridge = std::make_shared<Bridge>(context.permissions, localOrigin());
  b.hub = std::make_shared<EventHub>();
  AssetLookup assets = std::move(options.assets);
  if (!assets) assets = [embedded = context.assets](std::string_view key) { return embedded.get(key); };
  b.web = WebViewBridge::create(b.bridge, b.hub, std::move(assets));
  Registry& r = b.bridge->commands();
  addAppCommands(r, context);
  addPathCommands(r, std::move(options.dirs));
  addEventCommands(r, b.hub, b.web->sink());
  if (options.exit && options.restart) addProcessCommands(r, std::move(options.exit), std::move(options.restart));
  b.web->addWindowCommands(r);
  b.web->addDialogCommands(r, context.config.productName);
  b.web->addFileDialogCommands(r);
  return b;
}

void WebViewBridge::deliver(const Delivery& d) {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  auto run = [weak, d] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->views_.find(d.window);
    if (it == self->views_.end() || !it->second->view) return;
    it->second->view->RunScriptAsync(wxString::FromUTF8(d.script));
  };
  if (wxTheApp) wxTheApp->CallAfter(run);
}

DeliverySink WebViewBridge::sink() {
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  return [weak](const Delivery& d) {
    if (auto self = weak.lock()) self->deliver(d);
  };
}

}  // namespace framework::bridge
