/*
 * Keeps one list of listeners for all windows and turns an emitted event into scripts, which the
 * caller evaluates. Each entry carries its window and document number, so that left() can mute or
 * drop a document's listeners and back() can revive them under a new number. One mutex guards the
 * list and the id counter.
 */
#include "framework/bridge/events.h"

#include <algorithm>
#include <cctype>

#include "framework/bridge/bridge.h"

namespace framework::bridge {
namespace {

std::string badName(std::string_view name) {
  return "invalid event name " + scriptJson(std::string(name)) +
         ": use letters, digits and -/:_ only";
}

}  // namespace

bool validEventName(std::string_view name) {
  // The unsigned char matters: isalnum() is undefined for negative values, which bytes above 127
  // can be as plain char.
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::uint64_t, std::string> EventHub::listen(std::string_view event, std::string_view window,
                                                           std::uint64_t document, std::uint64_t handler) {
  if (!validEventName(event)) return std::unexpected(badName(event));
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are shared by all windows, so none is used twice within a hub.
  std::uint64_t id = next_++;
  listeners_.push_back({id, std::string(event), std::string(window), document, handler});
  return id;
}

void EventHub::unlisten(std::string_view event, std::string_view window, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // All three must match, so a window cannot remove another's listener by guessing its id.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event && l.window == window; });
}

std::expected<std::vector<Delivery>, std::string> EventHub::emit(std::string_view event,
                                                                 const nlohmann::json& payload) const {
  if (!validEventName(event)) return std::unexpected(badName(event));
  return deliver(event, nullptr, payload);
}

std::expected<std::vector<Delivery>, std::string> EventHub::emitTo(std::string_view target, std::string_view event,
                                                                   const nlohmann::json& payload) const {
  if (!validEventName(event)) return std::unexpected(badName(event));
  std::string t(target);
  return deliver(event, &t, payload);
}

void EventHub::forgetWindow(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

void EventHub::left(std::string_view window, const std::vector<std::uint64_t>& away) {
  std::lock_guard lock(mutex_);
  // With away {3, 4}, this window's listeners of document 3 stay, muted below, and those of
  // document 5 go. Call this before the new document can listen, or its fresh listeners are
  // dropped too.
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.window == window && std::ranges::find(away, l.document) == away.end();
  });
  for (auto& l : listeners_)
    if (l.window == window) l.away = true;
}

void EventHub::back(std::string_view window, std::uint64_t was, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  for (auto& l : listeners_)
    if (l.window == window && l.document == was) {
      // The new number is what deliveries must name now, and what a later left() compares with its
      // list.
      l.document = now;
      l.away = false;
    }
}

// A null target means every window. The lock covers only the building of the list, which follows
// registration order.
std::vector<Delivery> EventHub::deliver(std::string_view event, const std::string* target,
                                        const nlohmann::json& payload) const {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  for (const auto& l : listeners_) {
    // Muted listeners are skipped, not queued for: an event emitted while their document is away
    // is lost to them.
    if (l.away || l.event != event || (target && l.window != *target)) continue;
    nlohmann::json ev = {{"event", l.event}, {"id", l.id}, {"payload", payload}};
    out.push_back({l.window, l.document, "window.__ipc&&window.__ipc.__event(" + std::to_string(l.handler) + "," +
                                 scriptJson(ev) + ");"});
  }
  return out;
}

}  // namespace framework::bridge
