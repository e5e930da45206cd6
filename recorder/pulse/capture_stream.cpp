#include "recorder/pulse/capture_stream.h"

namespace tapwell {
namespace {

constexpr const char* kStreamName = "Quorvane Capture";
constexpr const char* kDeviceUIDProperty = "quorvane.capture.uid";
constexpr pa_usec_t kFragmentUsec = 10'000;  // ~10 ms cycles
constexpr double kBufferSeconds = 8.0;       // held by the server while we stall

}  // namespace

pa_stream* openStream(Connection& connection, const std::string& sourceName, const pa_sample_spec& spec,
                      const pa_channel_map& map, const std::string& deviceUID, Status& status, bool ready,
                      bool corked, bool passive) {
  if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&map, &spec)) {
    status = kUnspecified;
    return nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, kDeviceUIDProperty, deviceUID.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(connection.ctx, kStreamName, &spec, &map, props);
  pa_proplist_free(props);
  if (!stream) {
    status = connection.errorStatus();
    return nullptr;
  }
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* loop) { signalLoop(loop); }, connection.loop);
  // Left to the server the capture fragment is about 2 s; ask for ~10 ms.
  // The server holds several seconds for us while we are held up.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kBufferSeconds * 1e6), &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  // Never moved by the server: a removed sink must not hand the tap to
  // whatever source the server picks next (the microphone, say).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (ready || corked ? PA_STREAM_START_CORKED : 0) |
                                              (passive ? PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND : 0));
  if (pa_stream_connect_record(stream, sourceName.c_str(), &attr, flags) < 0) {
    status = connection.errorStatus();
    pa_stream_unref(stream);
    return nullptr;
  }
  if (!ready) return stream;
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
    pa_threaded_mainloop_wait(connection.loop);
  if (state != PA_STREAM_READY) {
    status = connection.errorStatus();
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

bool resume(Connection& connection, pa_stream* stream) {
  struct Result {
    pa_threaded_mainloop* loop;
    bool ok = false;
  } result{connection.loop};
  pa_operation* op = pa_stream_cork(
      stream, 0,
      [](pa_stream*, int success, void* data) {
        auto* r = static_cast<Result*>(data);
        r->ok = success != 0;
        signalLoop(r->loop);
      },
      &result);
  if (!op) return false;
  connection.await(op);
  return result.ok;
}

void pause(pa_stream* stream) {
  if (!stream) return;
  if (pa_operation* op = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(op);
}

void unpause(pa_stream* stream) {
  // What the server still held from before the cork is not for now.
  if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr)) pa_operation_unref(op);
  if (pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr)) pa_operation_unref(op);
}

void dropStream(pa_stream*& stream) {
  if (!stream) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

pa_channel_map stereoMap() {
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  return map;
}

}  // namespace tapwell
