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

#include "bridge/document.h"
#include "bridge/page_script.h"

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

namespace framework::bridge {

struct WebViewBridge::View {
  wxWeakRef<wxWebView> view;
  // The top frame's document: who may call, and who an answer is for.
  DocumentGate gate;
#ifdef __WXGTK__
  WebKitWebView* native = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::pair<gpointer, gulong>> signals;  // disconnected when the view goes
#endif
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

#ifdef __WXGTK__
namespace {

// What a signal handler needs; freed with the signal's closure.
struct Link {
  std::weak_ptr<WebViewBridge> bridge;
  std::string label;
};

template <class Callback>
gulong connect(gpointer instance, const char* signal, Callback callback, const Link& link) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Link(link),
                               [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0));
}

}  // namespace
#endif

std::expected<void, std::string> WebViewBridge::attach(wxWebView* view, const std::string& label) {
  if (!view) return std::unexpected("no web view");
  if (auto it = views_.find(label); it != views_.end()) {
    if (it->second->view) return std::unexpected("a web view with the label `" + label + "` is already attached");
    forget(label);  // its web view is gone without telling us
  }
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

  auto entry = std::make_shared<View>();
  entry->view = view;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const Link link{weak, label};

#ifdef __WXGTK__
  // Only the top frame gets the bridge: the page's window.__ipc in the page's
  // world, and the script that may post, in a world of its own.
  auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!native || !WEBKIT_IS_WEB_VIEW(native)) return std::unexpected("the web view is no WebKitWebView");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native);
  const std::string handler(kMessageHandler), world(kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str()))
    return std::unexpected("the web view refused the script message handler");
  const std::string pageSide(ipcScript());
  const std::string bridgeSide = bridgeScript(bridge_->grantablePrefixes(label, label));
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(pageSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_new_for_world(bridgeSide.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr)};
  for (auto* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Held until forget(): the signals are disconnected from live objects even
  // when the toolkit has already let go of them.
  entry->native = WEBKIT_WEB_VIEW(g_object_ref(native));
  entry->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));

  const std::string received = "script-message-received::" + handler;
  entry->signals.emplace_back(
      content, connect(content, received.c_str(),
                       +[](WebKitUserContentManager*, WebKitJavascriptResult* result, Link* link) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         auto self = link->bridge.lock();
                         if (!self) return;
                         char* text = jsc_value_to_string(value);
                         std::string posted = text ? text : "";
                         g_free(text);
                         self->onMessage(link->label, posted);
                       },
                       link));
  entry->signals.emplace_back(
      native, connect(native, "load-changed",
                      +[](WebKitWebView* web, WebKitLoadEvent event, Link* link) {
                        auto self = link->bridge.lock();
                        if (!self) return;
                        auto it = self->views_.find(link->label);
                        if (it == self->views_.end()) return;
                        DocumentGate& gate = it->second->gate;
                        if (event == WEBKIT_LOAD_STARTED) gate.navigationStarted();
                        if (event == WEBKIT_LOAD_FINISHED) gate.navigationEnded();
                        if (event == WEBKIT_LOAD_COMMITTED) {
                          const char* uri = webkit_web_view_get_uri(web);
                          gate.committed(uri ? uri : "");
                          // The page's callbacks went with it.
                          self->hub_->forgetWindow(link->label);
                        }
                      },
                      link));
  // WebKit's own alert, confirm and prompt (from frames, or from a page that
  // got at the originals) show nothing: confirm answers false, prompt null.
  // Pages that are unloading may go.
  entry->signals.emplace_back(
      native, connect(native, "script-dialog",
                      +[](WebKitWebView*, WebKitScriptDialog* dialog, Link*) -> gboolean {
                        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                          webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                        return TRUE;
                      },
                      link));
#else
  // No isolated world through the toolkit here: the page gets window.__ipc
  // and a bridge script that never posts, so every call is refused.
  if (!view->AddUserScript(wxString::FromUTF8(std::string(ipcScript()))) ||
      !view->AddUserScript(wxString::FromUTF8(bridgeScript(std::vector<std::string>{}))))
    return std::unexpected("the web view refused the page script");
#endif
  views_[label] = entry;

  view->Bind(wxEVT_DESTROY, [weak, label, view](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() != view) return;
    if (auto self = weak.lock()) self->forget(label);
  });
  return {};
}

void WebViewBridge::forget(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
#ifdef __WXGTK__
  for (auto [instance, id] : it->second->signals)
    if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
  if (it->second->content) g_object_unref(it->second->content);
  if (it->second->native) g_object_unref(it->second->native);
#endif
  views_.erase(it);
  hub_->forgetWindow(label);
}

void WebViewBridge::onMessage(const std::string& label, const std::string& posted) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  DocumentGate& gate = it->second->gate;
  auto admitted = gate.admit(posted);
  if (admitted.kind != DocumentGate::Kind::call) return;
  const std::uint64_t document = admitted.document;
  std::weak_ptr<WebViewBridge> weak = weak_from_this();
  const auto mainThread = std::this_thread::get_id();
  auto send = [weak, label, document, mainThread](std::string script) {
    if (std::this_thread::get_id() == mainThread) {
      if (auto self = weak.lock()) self->evaluate(label, document, std::move(script));
      return;
    }
    if (!wxTheApp) return;
    wxTheApp->CallAfter([weak, label, document, script = std::move(script)]() mutable {
      if (auto self = weak.lock()) self->evaluate(label, document, std::move(script));
    });
  };
  // The document that posted is on its way out; nothing it asks runs.
  if (admitted.navigating) return send(refusalScript(admitted.message));
  bridge_->receive(admitted.message, Caller{gate.url(), label, label, document}, send);
}

std::optional<std::uint64_t> WebViewBridge::document(const std::string& label) const {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return std::nullopt;
  return it->second->gate.document();
}

void WebViewBridge::evaluate(const std::string& label, std::uint64_t document, std::string script) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  const DocumentGate& gate = it->second->gate;
  if (gate.document() != document || gate.nonce().empty()) return;
#ifdef __WXGTK__
  // Checked again where it runs: the document may change before it does.
  std::string guarded =
      "if(window.__ipc&&window.__ipc.document===\"" + gate.nonce() + "\"){" + script + "}";
  const std::string world(kBridgeWorld);
  webkit_web_view_evaluate_javascript(it->second->native, guarded.c_str(), gssize(guarded.size()), world.c_str(),
                                      nullptr, nullptr, nullptr, nullptr);
#else
  (void)script;
#endif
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
    if (auto self = weak.lock()) self->evaluate(d.window, d.document, d.script);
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
