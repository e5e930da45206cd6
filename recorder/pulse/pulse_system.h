// The system-audio tap on Linux, through libpulse (served by PulseAudio or
// PipeWire). The tap is a float32 stereo capture stream on the default sink's
// monitor; the "aggregate device" is that stream plus one capture stream per
// input sub-device, delivered together to the IO procedure on the threaded
// mainloop's thread. The monitor stream drives the cycles (see timeline.h);
// input frames are taken from a small ring that the input stream fills on
// the same thread.
//
// The recording follows the server's defaults: when the default sink
// changes, a stream on the new monitor is opened while the old one goes on,
// and the two are joined where the new one's data begins. Streams are
// connected with DONT_MOVE, so the server never moves the tap onto
// something that is not a monitor (it kills the stream instead, and we
// follow the new default). The players reach the new sink before we can
// start anything there (PulseAudio moves them before it tells us, PipeWire's
// session manager within milliseconds, where a new monitor stream takes
// 25-75 ms to deliver), so every other sink's monitor has a stream standing
// by. On PulseAudio it runs, passive (a sink nothing plays on sleeps as it
// would without us), and keeps what it heard over the last moments: at a
// switch that is the new one's first data. On PipeWire, whose passive links
// start late on a sink the players wake, it is corked and only started at
// the switch (corked, it keeps no sink awake either). While the monitor
// delivers nothing (a suspended sink, the slow start of an idle sink, a
// sound server that went away and is being reconnected) a timer fills the
// time with silence, but only time that no data queued at the server will
// cover: a stall of our own leaves the server holding the audio (the
// streams buffer several seconds), and that audio is what fills it.
//
// The members live in rooms: the AudioSystem calls, the streams' reads and
// the timer in pulse_backend.cpp; following the defaults and a lost server
// in follow.cpp.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/audio_system.h"
#include "recorder/pulse/capture_stream.h"
#include "recorder/pulse/connection.h"
#include "recorder/pulse/timeline.h"

namespace tapwell {

class PulseAudioSystem final : public AudioSystem, private TimelineStreams {
 public:
  PulseAudioSystem() = default;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;
  ~PulseAudioSystem() override;

  Status createProcessTap(ObjectID& tapID) override;
  std::optional<std::string> tapUID(ObjectID tapID) override;
  std::optional<std::string> defaultOutputDeviceUID() override;
  std::optional<std::string> defaultInputDeviceUID() override;
  Status createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) override;
  double inputSampleRate(ObjectID aggID) override;
  Status createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) override;
  Status start(ObjectID aggID, IOProcID procID) override;
  Status stop(ObjectID aggID, IOProcID procID) override;
  Status destroyIOProc(ObjectID aggID, IOProcID procID) override;
  Status destroyAggregateDevice(ObjectID aggID) override;
  Status destroyProcessTap(ObjectID tapID) override;
  std::optional<std::string> captureFailure() override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The timeline's view of the streams.
  bool hasOld() const override { return monitor_ != nullptr; }
  void drainOld() override { drainMonitor(monitor_); }
  void takeOver() override;
  bool inputLive(std::size_t index) const override;

  bool connect();
  pa_stream* openStream(const std::string& sourceName, const pa_sample_spec& spec, const pa_channel_map& map,
                        Status& status, bool ready, bool corked = false, bool passive = false) {
    return tapwell::openStream(connection_, sourceName, spec, map, deviceUID_, status, ready, corked, passive);
  }
  void dropStreams();
  // kBadDevice or kIllegalOperation for ids that are not the live ones, else 0.
  Status checkIds(ObjectID aggID, IOProcID procID) const;
  // `act` on every stream of the device: the tap's and the inputs', old and new.
  template <typename Act>
  void eachStream(Act act) {
    act(monitor_);
    act(incoming_);
    for (auto& entry : standby_) act(entry.second->stream);
    for (auto& input : inputs_) {
      act(input->stream);
      act(input->old);
    }
  }
  void setFailure(std::string reason);

  // pulse_backend.cpp: the streams' reads and the timer.
  static void onMonitorRead(pa_stream* stream, std::size_t, void* self);
  static void onStandbyRead(pa_stream* stream, std::size_t, void* data);
  static void onInputRead(pa_stream* stream, std::size_t, void* data);
  void drainMonitor(pa_stream* stream);
  void readIncoming();
  static void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data);
  static const timeval* tickTime(pa_usec_t after);
  pa_usec_t nextTickUsec() const;
  void tickSoon();
  void tick();
  static void onTiming(pa_stream* stream, int success, void* data);

  // follow.cpp: the server's defaults, and a server that went away.
  static void onContextState(pa_context* ctx, void* data);
  void retryServer(TimePoint at);
  void reconnected();
  static void onServerEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data);
  void followDefaults();
  void begin(pa_operation* op);
  void done();
  static void onServerInfo(pa_context* ctx, const pa_server_info* info, void* data);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data);
  // The tap moves to the monitor of a new default sink.
  void switchTap(const std::string& sink, const std::string& monitor);
  // The standby streams: one for each sink's monitor but the tap's.
  void refreshStandby();
  static void onSinkList(pa_context*, const pa_sink_info* info, int eol, void* data);
  // Drops the standby streams whose monitor name and stream `gone` says so of.
  template <typename Gone>
  void dropStandby(Gone gone) {
    for (auto it = standby_.begin(); it != standby_.end();) {
      if (!gone(it->first, it->second->stream)) {
        ++it;
        continue;
      }
      dropStream(it->second->stream);
      it = standby_.erase(it);
    }
  }

  Connection connection_;
  ObjectID nextID_ = 0x100;

  ObjectID tapID_ = 0;
  std::string sinkName_;  // the sink whose monitor is the tap
  std::string monitorName_;
  std::uint32_t monitorRate_ = 0;
  pa_sample_spec monitorFormat_{};
  std::string deviceUID_;

  ObjectID aggID_ = 0;
  pa_stream* monitor_ = nullptr;
  pa_stream* incoming_ = nullptr;  // the new monitor at a switch
  // A monitor standing by, and what it heard lately.
  struct Standby {
    PulseAudioSystem* owner = nullptr;
    pa_stream* stream = nullptr;
    std::vector<float> heard;  // stereo frames, the last read's last
    TimePoint lastRead;
  };
  static constexpr double kHeardSeconds = 0.25;  // kept: enough for the file's delay
  static constexpr double kStaleSeconds = 0.1;   // no read for this long: what it heard is old
  std::map<std::string, std::unique_ptr<Standby>> standby_;  // by monitor name
  bool corkedStandby_ = false;  // the server is PipeWire's
  std::map<std::string, std::string> listed_;    // sink to monitor, in the sink list being read
  std::map<std::string, std::string> monitors_;  // the same, as last read
  std::vector<std::unique_ptr<Input>> inputs_;

  IOProcID procID_ = 0;
  // Read and written under the mainloop lock.
  Timeline timeline_{*this};
  pa_stream* timingFor_ = nullptr;  // the stream whose timing was asked for
  pa_time_event* tick_ = nullptr;
  TimePoint tickDue_;
  // A lost server and the reconnection to the same address.
  std::string serverAddress_;
  static constexpr double kReconnectSeconds = 30.0;  // then the recording ends
  double reconnectSeconds_ = kReconnectSeconds;
  bool lost_ = false;
  std::string lostReason_;
  TimePoint lostAt_, lastTry_;
  int following_ = 0;  // server queries on their way
  bool followAgain_ = false;

  std::mutex failureMutex_;  // failure_ is read by the main thread
  std::optional<std::string> failure_;
};

}  // namespace tapwell
