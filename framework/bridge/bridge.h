// The command bridge's native half: one message from a page in, one script
// out that settles the page's Promise. The window code posts what the page's
// script message handler receives and evaluates what comes back; everything
// in between (validation, access decision, dispatch, encoding) lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/bridge/acl.h"
#include "framework/context/context.h"

namespace framework::bridge {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;

// Who is calling: the URL of the committed document that posted, the labels,
// and which document of the view it is (answers and events go to it only).
struct Caller {
  std::string pageUrl;
  std::string window;
  std::string webview;
  std::uint64_t document = 0;
};

struct CallContext {
  Caller caller;
  std::vector<GrantEntry> grants;  // the entries that allowed the call
};

using Reply = std::function<void(Result)>;
using Handler = std::function<Result(const Json& args, const CallContext&)>;
// For commands that answer later (a dialog waiting for the user); reply
// exactly once, from any thread.
using AsyncHandler = std::function<void(const Json& args, const CallContext&, Reply reply)>;

class Registry {
 public:
  // A later registration for the same key replaces the earlier one.
  void add(std::string key, Handler handler);
  void addAsync(std::string key, AsyncHandler handler);
  const AsyncHandler* find(std::string_view key) const;

 private:
  std::map<std::string, AsyncHandler, std::less<>> handlers_;
};

inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
// Ids are counters in the page; above 2^53 they would not survive a JS number.
inline constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

struct Message {
  std::uint64_t id = 0;
  std::string cmd;
  Json args;  // always an object
};

struct BadMessage {
  std::optional<std::uint64_t> id;  // when the id itself could be read
  std::string error;
};

// Exactly {"id": integer, "cmd": string, "args": object}, at most kMaxMessageBytes.
std::expected<Message, BadMessage> parseMessage(std::string_view raw);

// JSON text safe to place in a script: ASCII only (so U+2028/U+2029 cannot
// end a line) and no '<' (so no "</script>" either). Invalid UTF-8 in
// strings becomes U+FFFD.
std::string scriptJson(const Json& value);

// The script that settles the page's call `id` (no id: reported on the
// page's console, since no Promise is waiting for it).
std::string answerScript(std::optional<std::uint64_t> id, const Result& result);

std::string notImplemented(std::string_view key);

// The answer to a message that is refused whatever it asks (its page is
// navigating away): refusal(key) for a well-formed message, else its error.
std::string refusalScript(std::string_view raw);

class Bridge {
 public:
  // baseUrl: the application's base URL; release builds use localOrigin().
  Bridge(PermissionSet permissions, std::string baseUrl);

  // Register commands before the first page loads; receive() only reads.
  Registry& commands() { return registry_; }

  // See grantablePrefixes() in acl.h.
  std::optional<std::vector<std::string>> grantablePrefixes(std::string_view window,
                                                            std::string_view webview) const {
    return bridge::grantablePrefixes(permissions_, window, webview, baseUrl_);
  }

  // Handles one message from a page. `send` gets the answer script exactly
  // once: before receive() returns, or later from an async handler's thread.
  // A malformed or refused message runs nothing.
  void receive(std::string_view raw, const Caller& caller, std::function<void(std::string)> send) const;

 private:
  PermissionSet permissions_;
  std::string baseUrl_;
  Registry registry_;
};

// Argument helpers for handlers: a clear error when a field is missing or of
// the wrong type.
std::expected<std::string, std::string> stringArg(const Json& args, std::string_view name);
std::expected<std::optional<std::string>, std::string> optionalStringArg(const Json& args,
                                                                         std::string_view name);

}  // namespace framework::bridge
