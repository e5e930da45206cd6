// Scripts added to the top frame of every page at document start, before the
// page's own, and the names they share with the window code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/names.h"

namespace framework::bridge {

// The script message handler; it exists only in kBridgeWorld, so page
// scripts (and frames, which get no bridge script) cannot post to it.
inline constexpr std::string_view kMessageHandler = "__" WEFT_NAME "_ipc";
// The isolated script world of the bridge's own script.
inline constexpr std::string_view kBridgeWorld = kFrameworkName;

// For the page's world, top frame only. Defines window.__ipc
// (non-enumerable, read-only, frozen):
//   invoke(key, args) -> Promise; callback(fn) -> id and uncallback(id), for
//   event listeners.
// A call travels as JSON text {"id","cmd","args"} in a DOM event to
// bridgeScript(), which answers and delivers events the same way; a refused
// or failed call rejects with the error text, a call the page left
// unanswered when it went into the back/forward cache rejects once it is
// back. Messages above 1 MiB are rejected here and never leave the page.
std::string_view ipcScript();

// For kBridgeWorld, top frame only. Knows its document's URL (the page cannot
// change what this world sees) and a random nonce the page never sees. When
// the URL starts with one of `prefixes` (std::nullopt: any URL), it answers
// the window's challenge (bindScript()) with the nonce and forwards each call
// prefixed with it, holding calls back until the challenge of the commit it
// is in has come; otherwise it never posts and answers every call with
// "Command <key> not allowed by ACL" itself. Defines window.__ipc in its own
// world: __reply(id, ok, payload) and __event(handler, event) for the scripts
// of answerScript() and EventHub, and `document`, the nonce.
std::string bridgeScript(const std::optional<std::vector<std::string>>& prefixes);

// For kBridgeWorld of the document just committed, whether or not its
// bridgeScript() has run yet: hands it the commit's challenge.
std::string bindScript(std::string_view challenge);

}  // namespace framework::bridge
