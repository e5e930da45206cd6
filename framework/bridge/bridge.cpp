#include "framework/bridge/bridge.h"

#include <atomic>
#include <exception>
#include <memory>
#include <set>

namespace framework::bridge {
namespace {

BadMessage bad(std::optional<std::uint64_t> id, std::string why) {
  return {id, "invalid command message: " + std::move(why)};
}

// Settles one call exactly once; a handler that drops its Reply without
// calling it still gets the page an answer instead of a Promise that hangs.
struct Pending {
  std::uint64_t id;
  std::string key;
  std::function<void(std::string)> send;
  std::atomic<bool> done{false};

  void settle(const Result& r) {
    if (done.exchange(true)) return;
    send(answerScript(id, r));
  }
  ~Pending() {
    if (!done.load()) send(answerScript(id, std::unexpected("Command " + key + " ended without an answer")));
  }
};

}  // namespace

void Registry::add(std::string key, Handler handler) {
  handlers_[std::move(key)] = [h = std::move(handler)](const Json& args, const CallContext& ctx, Reply reply) {
    reply(h(args, ctx));
  };
}

void Registry::addAsync(std::string key, AsyncHandler handler) { handlers_[std::move(key)] = std::move(handler); }

const AsyncHandler* Registry::find(std::string_view key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::expected<Message, BadMessage> parseMessage(std::string_view raw) {
  if (raw.size() > kMaxMessageBytes)
    return std::unexpected(bad(std::nullopt, "larger than " + std::to_string(kMaxMessageBytes) + " bytes"));
  Json doc = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(bad(std::nullopt, "not JSON"));
  if (!doc.is_object()) return std::unexpected(bad(std::nullopt, "not a JSON object"));

  std::optional<std::uint64_t> id;
  if (auto it = doc.find("id"); it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= kMaxId)
    id = it->get<std::uint64_t>();
  else if (it == doc.end())
    return std::unexpected(bad(std::nullopt, "missing \"id\""));
  else
    return std::unexpected(bad(std::nullopt, "\"id\" is not an integer from 0 to 2^53-1"));

  static const std::set<std::string, std::less<>> known{"id", "cmd", "args"};
  for (const auto& [name, value] : doc.items())
    if (!known.contains(name)) return std::unexpected(bad(id, "unknown field " + scriptJson(name)));

  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return std::unexpected(bad(id, "missing \"cmd\""));
  if (!cmd->is_string()) return std::unexpected(bad(id, "\"cmd\" is not a string"));
  auto args = doc.find("args");
  if (args == doc.end()) return std::unexpected(bad(id, "missing \"args\""));
  if (!args->is_object()) return std::unexpected(bad(id, "\"args\" is not an object"));

  return Message{*id, cmd->get<std::string>(), std::move(*args)};
}

std::string scriptJson(const Json& value) {
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  // '<' only occurs inside strings, where \u003c means the same.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string answerScript(std::optional<std::uint64_t> id, const Result& result) {
  std::string idText = id ? std::to_string(*id) : "null";
  std::string payload = result ? scriptJson(*result) : scriptJson(result.error());
  return "window.__ipc&&window.__ipc.__reply(" + idText + "," + (result ? "true" : "false") + "," + payload +
         ");";
}

std::string notImplemented(std::string_view key) { return "Command " + std::string(key) + " is not implemented"; }

std::string refusalScript(std::string_view raw) {
  auto msg = parseMessage(raw);
  if (!msg) return answerScript(msg.error().id, std::unexpected(msg.error().error));
  return answerScript(msg->id, std::unexpected(refusal(msg->cmd)));
}

Bridge::Bridge(PermissionSet permissions, std::string baseUrl)
    : permissions_(std::move(permissions)), baseUrl_(std::move(baseUrl)) {}

void Bridge::receive(std::string_view raw, const Caller& caller, std::function<void(std::string)> send) const {
  auto msg = parseMessage(raw);
  if (!msg) {
    send(answerScript(msg.error().id, std::unexpected(msg.error().error)));
    return;
  }
  auto grants = decide(permissions_, msg->cmd, originOf(caller.pageUrl, baseUrl_), caller.window, caller.webview);
  if (!grants) {
    send(answerScript(msg->id, std::unexpected(grants.error())));
    return;
  }
  const AsyncHandler* handler = registry_.find(msg->cmd);
  if (!handler) {
    send(answerScript(msg->id, std::unexpected(notImplemented(msg->cmd))));
    return;
  }

  auto pending = std::make_shared<Pending>(msg->id, msg->cmd, std::move(send));
  CallContext ctx{caller, std::move(*grants)};
  try {
    (*handler)(msg->args, ctx, [pending](Result r) { pending->settle(r); });
  } catch (const std::exception& e) {
    pending->settle(std::unexpected("Command " + msg->cmd + " failed: " + e.what()));
  }
}

std::expected<std::string, std::string> stringArg(const Json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::unexpected("missing argument \"" + std::string(name) + "\"");
  if (!it->is_string()) return std::unexpected("argument \"" + std::string(name) + "\" is not a string");
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optionalStringArg(const Json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected("argument \"" + std::string(name) + "\" is not a string");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace framework::bridge
