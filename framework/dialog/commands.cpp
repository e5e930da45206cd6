#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "framework/base/expected.h"
#include "framework/dialog/dialog.h"
#include "framework/modal.h"

namespace framework::dialog {

using bridge::CallContext;
using bridge::Json;
using bridge::optionalStringArg;
using bridge::Reply;

namespace {

struct MessageBox {
  std::string message;
  std::optional<std::string> title;
  long style = 0;
};

// Each field's own error, in the order pages have always seen them.
std::expected<MessageBox, std::string> messageBox(const Json& args) {
  auto message = bridge::stringArg(args, "message");
  auto title = TRY(optionalStringArg(args, "title"));
  auto kind = TRY(optionalStringArg(args, "kind"));
  auto buttons = TRY(optionalStringArg(args, "buttons"));
  MessageBox box{.message = TRY(std::move(message)), .title = std::move(title)};
  const std::string k = kind.value_or("info");
  if (k == "info")
    box.style |= wxICON_INFORMATION;
  else if (k == "warning")
    box.style |= wxICON_WARNING;
  else if (k == "error")
    box.style |= wxICON_ERROR;
  else
    return std::unexpected("argument \"kind\" must be \"info\", \"warning\" or \"error\"");
  const std::string b = buttons.value_or("Ok");
  if (b == "Ok")
    box.style |= wxOK;
  else if (b == "OkCancel")
    box.style |= wxOK | wxCANCEL;
  else
    return std::unexpected("argument \"buttons\" must be \"Ok\" or \"OkCancel\"");
  return box;
}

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

struct FileChoice {
  std::string title;
  std::string path;
  bool directory = false;
  bool multiple = false;
  wxString pattern;
};

// open takes every field; save has no directory or multiple.
std::expected<FileChoice, std::string> fileChoice(const Json& args, const char* defaultTitle, bool open) {
  FileChoice c;
  c.title = TRY(optionalStringArg(args, "title")).value_or(defaultTitle);
  c.path = TRY(optionalStringArg(args, "defaultPath")).value_or("");
  if (open) {
    c.directory = TRY(boolArg(args, "directory"));
    c.multiple = TRY(boolArg(args, "multiple"));
  }
  c.pattern = TRY(wildcard(args));
  return c;
}

// What an open dialog answers: null when cancelled, else a path or all paths.
template <class Dialog>
Json chosenPaths(Dialog& box, bool multiple) {
  if (showModal(box) != wxID_OK) return nullptr;
  if (!multiple) return box.GetPath().utf8_string();
  wxArrayString paths;
  box.GetPaths(paths);
  Json all = Json::array();
  for (const auto& p : paths) all.push_back(p.utf8_string());
  return all;
}

}  // namespace

void addCommands(bridge::Registry& r, std::string defaultTitle, WindowLookup windowOf) {
  r.addAsync("plugin:dialog|message",
             [windowOf, defaultTitle = std::move(defaultTitle)](const Json& args, const CallContext& ctx, Reply reply) {
               auto box = messageBox(args);
               if (!box) return reply(std::unexpected(box.error()));
               if (!wxTheApp) return reply(std::unexpected("the application is ending"));
               // Shown from the event loop, not from inside the web view's message signal.
               wxTheApp->CallAfter([windowOf, label = ctx.caller.window, caption = box->title.value_or(defaultTitle),
                                    box = std::move(*box), reply] {
                 wxMessageDialog shown(windowOf(label), wxString::FromUTF8(box.message), wxString::FromUTF8(caption),
                                       box.style);
                 reply(showModal(shown) == wxID_OK);
               });
             });

  r.addAsync("plugin:dialog|open", [windowOf](const Json& args, const CallContext& ctx, Reply reply) {
    auto choice = fileChoice(args, "Open", true);
    if (!choice) return reply(std::unexpected(choice.error()));
    if (!wxTheApp) return reply(std::unexpected("the application is ending"));
    wxTheApp->CallAfter([windowOf, label = ctx.caller.window, c = std::move(*choice), reply] {
      if (c.directory) {
        wxDirDialog box(windowOf(label), wxString::FromUTF8(c.title), wxString::FromUTF8(c.path),
                        wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST | (c.multiple ? wxDD_MULTIPLE : 0));
        return reply(chosenPaths(box, c.multiple));
      }
      std::filesystem::path start(c.path);
      wxFileDialog box(windowOf(label), wxString::FromUTF8(c.title), wxString::FromUTF8(start.parent_path().string()),
                       wxString::FromUTF8(start.filename().string()), c.pattern,
                       wxFD_OPEN | wxFD_FILE_MUST_EXIST | (c.multiple ? wxFD_MULTIPLE : 0));
      reply(chosenPaths(box, c.multiple));
    });
  });

  r.addAsync("plugin:dialog|save", [windowOf](const Json& args, const CallContext& ctx, Reply reply) {
    auto choice = fileChoice(args, "Save", false);
    if (!choice) return reply(std::unexpected(choice.error()));
    if (!wxTheApp) return reply(std::unexpected("the application is ending"));
    wxTheApp->CallAfter([windowOf, label = ctx.caller.window, c = std::move(*choice), reply] {
      std::filesystem::path start(c.path);
      wxFileDialog box(windowOf(label), wxString::FromUTF8(c.title), wxString::FromUTF8(start.parent_path().string()),
                       wxString::FromUTF8(start.filename().string()), c.pattern, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
      if (showModal(box) != wxID_OK) return reply(nullptr);
      reply(box.GetPath().utf8_string());
    });
  });
}

Facility facility() {
  return {.name = "dialog",
          .setup = {},
          .pageScript = std::string(pageScript()),
          .commands = [](const FacilityHost& host) {
            addCommands(host.commands, host.context.config.productName, host.window);
          }};
}

}  // namespace framework::dialog
