// Capture streams on the server's sources: opened with small fragments and
// a server-side buffer of several seconds, started, paused and dropped.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

#include "recorder/audio_system.h"
#include "recorder/pulse/connection.h"

namespace tapwell {

// One input sub-device: its stream and which of the timeline's rings its
// frames wait in.
struct Input {
  pa_stream* stream = nullptr;  // none while its source is gone
  std::string source;
  pa_sample_spec format{};
  pa_channel_map map{};
  std::uint32_t channels = 0;
  bool followsDefault = false;
  std::size_t ring = 0;
  void* owner = nullptr;     // the backend, told when frames come
  pa_stream* old = nullptr;  // the input before a change, until `stream` delivers
};

// A capture stream on the named source. From start-up (`ready`): corked,
// and waited for until it is ready. From a callback on the mainloop's
// thread, which must not wait: running (or `corked`), and ready some time
// later. `passive`: the stream does not keep its device awake; it hears the
// device only while something else does.
// `deviceUID` goes with all of a device's streams, so tools can tell them.
pa_stream* openStream(Connection& connection, const std::string& sourceName, const pa_sample_spec& spec,
                      const pa_channel_map& map, const std::string& deviceUID, Status& status, bool ready,
                      bool corked = false, bool passive = false);

// Starts a corked stream and waits for the server's answer.
bool resume(Connection& connection, pa_stream* stream);
void pause(pa_stream* stream);
// Starts a corked stream afresh, without waiting for the server.
void unpause(pa_stream* stream);
// Disconnects and releases the stream, and forgets it.
void dropStream(pa_stream*& stream);

pa_channel_map stereoMap();

}  // namespace tapwell
