// The connection to the sound server (PulseAudio, or PipeWire's pulse
// server) on a threaded mainloop, and the queries made on it while the
// recording starts, which wait for their answers.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "recorder/audio_system.h"

namespace tapwell {

// Core Audio's four-character codes, so both platforms report alike.
constexpr Status kBadObject = 0x216F626A;        // '!obj'
constexpr Status kBadDevice = 0x21646576;        // '!dev'
constexpr Status kIllegalOperation = 0x6E6F7065; // 'nope'
constexpr Status kUnspecified = 0x77686174;      // 'what'

struct SourceDetails {
  std::string name;
  std::uint32_t rate = 0;
  pa_channel_map map{};
  bool isMonitor = false;
};

void signalLoop(void* loop);

// Holds the mainloop lock, except on the mainloop's own thread, which
// already holds it while it runs callbacks.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop)
      : loop_(loop && !pa_threaded_mainloop_in_thread(loop) ? loop : nullptr) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~Locked() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;

  // A new mainloop and context, connected and ready; `onState` hears the
  // context's state changes from then on.
  bool open(pa_context_notify_cb_t onState, void* data);
  // Ends the IO thread and the connection.
  void close();
  // A new context on the running mainloop, to `address` (the default where
  // empty); the old one is dropped. Ready some time later, as `onState` hears.
  void redial(const std::string& address, pa_context_notify_cb_t onState, void* data);

  Status errorStatus() const;
  // Waits, with the lock held, until the operation has completed or failed.
  void await(pa_operation* op);
  // Default sink and source names; empty where the server has none.
  std::optional<std::pair<std::string, std::string>> serverNames();
  // The monitor source of the named sink; nothing when there is no such sink.
  std::optional<std::string> sinkMonitor(const std::string& name);
  std::optional<SourceDetails> source(const std::string& name);
};

}  // namespace tapwell
