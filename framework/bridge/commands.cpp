/*
 * Fills a Registry with handlers for the application, path and event keys. Each handler reads its
 * fields through small argument helpers, and TRY ends it with the helper's error, so a bad
 * argument fails the call before any work is done. Application answers are fixed at registration,
 * path answers are computed per call from text, and the event handlers share one EventHub whose
 * deliveries go to the sink. What a handler returns, value or error, is what settles the page's
 * Promise.
 */
#include "framework/bridge/commands.h"

#include <system_error>

#include "framework/base/expected.h"

namespace framework::bridge {
namespace fs = std::filesystem;
namespace {

// Removes a trailing separator but keeps a bare root.
fs::path tidy(fs::path p) {
  // Normalizing "a/b/.." leaves "a/" with an empty file name, so the parent step below yields "a".
  // The root "/" has no relative part and is kept, and an empty path becomes ".".
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p.empty() ? fs::path(".") : p;
}

// One element that is not a string fails the whole list; an empty array is valid and gives an
// empty vector.
std::expected<std::vector<std::string>, std::string> stringListArg(const Json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::unexpected("missing argument \"" + std::string(name) + "\"");
  if (!it->is_array()) return std::unexpected("argument \"" + std::string(name) + "\" is not an array of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected("argument \"" + std::string(name) + "\" is not an array of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, std::string> idArg(const Json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::unexpected("missing argument \"" + std::string(name) + "\"");
  // The type test comes first because get() on a string or an object would throw. The JSON parser
  // stores only non-negative integers as unsigned, so -1 and 5.0 are both refused.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > kMaxId)
    return std::unexpected("argument \"" + std::string(name) + "\" is not an id");
  return it->get<std::uint64_t>();
}

// Handlers over one string argument "path".
void addOnPath(Registry& r, std::string key, std::function<Result(const fs::path&)> fn) {
  r.add(std::move(key), [fn = std::move(fn)](const Json& args, const CallContext&) -> Result {
    // TRY returns from the lambda here, so fn never sees a missing or mistyped path.
    return fn(fs::path(TRY(stringArg(args, "path"))));
  });
}

Result deliverAll(std::expected<std::vector<Delivery>, std::string> deliveries, const DeliverySink& sink) {
  // A refused event name returns before the sink is called. The hub released its mutex when it
  // handed over the finished list, so a sink may call back into the hub without deadlock. No
  // listeners is still a success and answers null.
  for (const auto& d : TRY(std::move(deliveries))) sink(d);
  return nullptr;
}

}  // namespace

std::string_view frameworkVersion() { return WEFT_VERSION; }

void addAppCommands(Registry& r, const Context& context) {
  // The reference to the registry is used only while this function runs; each stored handler owns
  // its copy of the value.
  auto constant = [&r](std::string key, Json value) {
    r.add(std::move(key), [value = std::move(value)](const Json&, const CallContext&) -> Result { return value; });
  };
  constant("plugin:app|name", context.config.productName);
  constant("plugin:app|version", context.config.version);
  constant("plugin:app|identifier", context.config.identifier);
  constant("plugin:app|bundle_type", "app");
  constant("plugin:app|framework_version", std::string(frameworkVersion()));
  constant("plugin:app|supports_multiple_windows", false);
}

void addPathCommands(Registry& r, DirResolver dirs) {
  r.add("plugin:path|resolve_directory", [dirs = std::move(dirs)](const Json& args, const CallContext&) -> Result {
    auto name = TRY(stringArg(args, "directory"));
    auto sub = TRY(optionalStringArg(args, "path"));
    fs::path out = TRY(dirs(name));
    // An absent and an empty "path" mean the same: the folder itself.
    if (sub && !sub->empty()) out /= *sub;
    return tidy(out).string();
  });

  r.add("plugin:path|resolve", [](const Json& args, const CallContext&) -> Result {
    auto paths = TRY(stringListArg(args, "paths"));
    std::error_code ec;
    fs::path out = fs::current_path(ec);
    if (ec) return std::unexpected("cannot read the working folder: " + ec.message());
    // With the working folder /w, ["a", "../b"] gives /w/a/../b, which tidy() turns into /w/b.
    for (const auto& p : paths)
      if (!p.empty()) out /= p;  // an absolute part starts over
    return tidy(out).string();
  });

  r.add("plugin:path|join", [](const Json& args, const CallContext&) -> Result {
    auto paths = TRY(stringListArg(args, "paths"));
    // Joined as text: an absolute part further on does not discard the rest.
    std::string joined;
    // For ["a", "/b"] the text is "a//b" and normalizes to "a/b", where the /= of resolve would
    // give "/b". Empty parts are skipped so that they add no separator: ["", "a"] stays relative.
    for (const auto& p : paths) {
      if (p.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += p;
    }
    if (joined.empty()) return ".";
    fs::path out = fs::path(joined).lexically_normal();
    return out.empty() ? "." : out.string();
  });

  // Unlike the commands that use tidy(), this keeps a trailing separator: "a/./b/" becomes "a/b/".
  addOnPath(r, "plugin:path|normalize", [](const fs::path& p) -> Result {
    fs::path out = p.lexically_normal();
    return out.empty() ? "." : out.string();
  });
  addOnPath(r, "plugin:path|dirname", [](const fs::path& p) -> Result {
    fs::path t = tidy(p);
    // "/a" gives "/", but "/" itself and a bare "a" are errors, the first for having no relative
    // part and the second for having no parent.
    if (!t.has_relative_path() || !t.has_parent_path())
      return std::unexpected("path " + scriptJson(p.string()) + " has no parent folder");
    return t.parent_path().string();
  });
  addOnPath(r, "plugin:path|extname", [](const fs::path& p) -> Result {
    // The extension is the last one and is returned without its dot: "a.tar.gz" gives "gz". A name
    // such as ".profile" counts as having none, while "a." gives an empty string.
    fs::path ext = tidy(p).extension();
    if (ext.empty()) return std::unexpected("path " + scriptJson(p.string()) + " has no extension");
    return ext.string().substr(1);
  });
  r.add("plugin:path|basename", [](const Json& args, const CallContext&) -> Result {
    auto path = TRY(stringArg(args, "path"));
    auto ext = TRY(optionalStringArg(args, "ext"));
    fs::path t = tidy(path);
    if (!t.has_relative_path()) return std::unexpected("path " + scriptJson(path) + " has no file name");
    std::string name = t.filename().string();
    // The suffix is compared as plain text, so it needs its dot to remove one: "a.txt" with ".txt"
    // gives "a". The strict size test keeps a name that equals the suffix from becoming empty.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
    return name;
  });
  addOnPath(r, "plugin:path|is_absolute", [](const fs::path& p) -> Result { return p.is_absolute(); });
}

void addEventCommands(Registry& r, std::shared_ptr<EventHub> hub, DeliverySink sink) {
  r.add("plugin:event|listen", [hub](const Json& args, const CallContext& ctx) -> Result {
    auto event = TRY(stringArg(args, "event"));
    auto handler = TRY(idArg(args, "handler"));
    // Window and document come from the caller, not from the arguments, so a page can register
    // callbacks only for itself.
    return TRY(hub->listen(event, ctx.caller.window, ctx.caller.document, handler));
  });
  r.add("plugin:event|unlisten", [hub](const Json& args, const CallContext& ctx) -> Result {
    auto event = TRY(stringArg(args, "event"));
    auto id = TRY(idArg(args, "eventId"));
    hub->unlisten(event, ctx.caller.window, id);
    return nullptr;
  });
  r.add("plugin:event|emit", [hub, sink](const Json& args, const CallContext&) -> Result {
    auto event = TRY(stringArg(args, "event"));
    // A missing payload is delivered as null.
    return deliverAll(hub->emit(event, args.value("payload", Json())), sink);
  });
  r.add("plugin:event|emit_to", [hub, sink](const Json& args, const CallContext&) -> Result {
    auto target = TRY(stringArg(args, "target"));
    auto event = TRY(stringArg(args, "event"));
    return deliverAll(hub->emitTo(target, event, args.value("payload", Json())), sink);
  });
}

}  // namespace framework::bridge
