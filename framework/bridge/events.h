// Events between pages: listeners per event name, kept for the window whose
// page registered them; emitting yields the scripts to evaluate in those
// windows. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::bridge {

struct Delivery {
  std::string window;          // label of the window to evaluate the script in
  std::uint64_t document = 0;  // the document that listened; gone means dropped
  std::string script;
};

// Evaluates a delivery's script in the window it names (the window code
// hops to the main thread as it needs).
using DeliverySink = std::function<void(const Delivery&)>;

// Event names: non-empty, letters, digits and "-/:_".
bool validEventName(std::string_view name);

class EventHub {
 public:
  // handler: the page-side callback id of document `document` in `window`.
  // Returns the listener id.
  std::expected<std::uint64_t, std::string> listen(std::string_view event, std::string_view window,
                                                   std::uint64_t document, std::uint64_t handler);
  // Removes a listener of `event` that `window` registered; unknown ids are ignored.
  void unlisten(std::string_view event, std::string_view window, std::uint64_t id);
  // To every listener of `event`.
  std::expected<std::vector<Delivery>, std::string> emit(std::string_view event,
                                                         const nlohmann::json& payload) const;
  // To the listeners of `event` registered by pages of window `target`.
  std::expected<std::vector<Delivery>, std::string> emitTo(std::string_view target, std::string_view event,
                                                           const nlohmann::json& payload) const;
  // A window's page went away for good (its view closed): its callbacks are gone.
  void forgetWindow(std::string_view window);
  // A window shows another document. Listeners of the documents in `away`
  // (they left, but may come back from the back/forward cache) hear nothing
  // until back(); the window's other listeners are dropped.
  void left(std::string_view window, const std::vector<std::uint64_t>& away);
  // Document `was` of the window is back as document `now`: its listeners hear again.
  void back(std::string_view window, std::uint64_t was, std::uint64_t now);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string window;
    std::uint64_t document;
    std::uint64_t handler;
    bool away = false;
  };
  std::vector<Delivery> deliver(std::string_view event, const std::string* target,
                                const nlohmann::json& payload) const;

  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_ = 1;
};

}  // namespace framework::bridge
