// The system-audio tap on Linux, through libpulse (served by PulseAudio or
// PipeWire). The tap is a float32 stereo capture stream on the default sink's
// monitor; the "aggregate device" is that stream plus one capture stream per
// input sub-device, delivered together to the IO procedure on the threaded
// mainloop's thread. The monitor stream drives the cycles; input frames are
// taken from a small ring that the input stream fills on the same thread.
//
// The file's timeline is the wall clock, once. The recording follows the
// server's defaults: when the default sink changes, a stream on the new
// monitor is opened while the old one goes on, and the two are joined where
// the new one's data begins. Streams are connected with DONT_MOVE, so the
// server never moves the tap onto something that is not a monitor (it kills
// the stream instead, and we follow the new default). While the monitor
// delivers nothing (a suspended sink, the slow start of an idle sink, a sound
// server that went away and is being reconnected) a timer fills the time with
// silence, but only time that no data queued at the server will cover: a
// stall of our own leaves the server holding the audio (the streams buffer
// several seconds), and that audio is what fills it.
#include "recorder/audio_system.h"
#include "recorder/pulse/input_ring.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tapwell {
namespace {

// Core Audio's four-character codes, so both platforms report alike.
constexpr Status kBadObject = 0x216F626A;        // '!obj'
constexpr Status kBadDevice = 0x21646576;        // '!dev'
constexpr Status kIllegalOperation = 0x6E6F7065; // 'nope'
constexpr Status kUnspecified = 0x77686174;      // 'what'

constexpr const char* kStreamName = "Quorvane Capture";
constexpr const char* kDeviceUIDProperty = "quorvane.capture.uid";
constexpr pa_usec_t kFragmentUsec = 10'000;    // ~10 ms cycles
constexpr std::size_t kMaxCycleFrames = 8192;  // larger chunks are split
constexpr double kInputPrimeSeconds = 0.03;    // input jitter buffer target
constexpr double kInputMinLagSeconds = 0.15;   // trimmed only beyond this
constexpr double kInputRingSeconds = 5.0;
constexpr double kBufferSeconds = 8.0;         // held by the server while we stall
constexpr pa_usec_t kTickUsec = 50'000;       // stall and stream checks
constexpr double kStallSeconds = 0.2;         // no monitor data this long: maybe a stall
constexpr double kFillBehindSeconds = 0.03;   // filled up to this close to the clock
constexpr double kLateMarginSeconds = 0.02;   // data this far past the clock is not late
constexpr double kBacklogSeconds = 0.1;       // data this far behind the clock is a backlog
constexpr double kBacklogWaitSeconds = 0.3;   // the inputs' backlog comes within this
constexpr double kTrailSeconds = 0.04;        // the least lag over 1-2 s beyond this: time lost
constexpr double kCreditSeconds = 10.0;       // late data comes within this, or never
constexpr double kJoinWaitSeconds = 0.1;      // the old monitor's last data, at a switch
constexpr double kJoinMeasureSeconds = 0.05;  // the new monitor's data that fixes the join
constexpr double kHoldSeconds = 0.5;          // the old monitor waits this long for the new
constexpr double kLagWindowSeconds = 1.0;     // the monitor's delivery lag, over this
constexpr double kRetrySeconds = 0.15;        // reconnecting to a lost server
constexpr double kReconnectSeconds = 30.0;    // then the recording ends

struct SourceDetails {
  std::string name;
  std::uint32_t rate = 0;
  pa_channel_map map{};
  bool isMonitor = false;
};

// One input sub-device: its stream and the ring its frames wait in.
struct Input {
  pa_stream* stream = nullptr;  // none while its source is gone
  std::string source;
  pa_sample_spec format{};
  pa_channel_map map{};
  std::uint32_t channels = 0;
  bool followsDefault = false;
  InputRing ring;
  void* owner = nullptr;  // the backend, told when frames come
  pa_stream* old = nullptr;  // the input before a change, until `stream` delivers
};

void signalLoop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

class PulseAudioSystem final : public AudioSystem {
 public:
  PulseAudioSystem() = default;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;
  ~PulseAudioSystem() override {
    if (loop_) {
      pa_threaded_mainloop_lock(loop_);
      delivering_ = false;
      dropStreams();
      pa_threaded_mainloop_unlock(loop_);
    }
    disconnect();
  }

  Status createProcessTap(ObjectID& tapID) override {
    tapID = 0;
    if (tapID_ != 0) return kIllegalOperation;
    if (!connect()) return kUnspecified;
    Locked lock(loop_);
    auto names = serverNames();
    if (!names) return errorStatus();
    // Without a sink the tap exists but has nothing to hear: the recorder
    // then stops at "no default output device".
    monitorName_.clear();
    if (auto monitor = sinkMonitor(names->first)) {
      if (auto details = source(*monitor)) {
        monitorName_ = details->name;
        monitorRate_ = details->rate;
        sinkName_ = names->first;
      }
    }
    tapID = tapID_ = nextID_++;
    return 0;
  }

  std::optional<std::string> tapUID(ObjectID tapID) override {
    if (tapID == 0 || tapID != tapID_ || monitorName_.empty()) return std::nullopt;
    return monitorName_;
  }

  std::optional<std::string> defaultOutputDeviceUID() override {
    if (!connect()) return std::nullopt;
    Locked lock(loop_);
    auto names = serverNames();
    // A stale default name (the sink went away) counts as none.
    if (!names || names->first.empty() || !sinkMonitor(names->first)) return std::nullopt;
    return names->first;
  }

  std::optional<std::string> defaultInputDeviceUID() override {
    if (!connect()) return std::nullopt;
    Locked lock(loop_);
    auto names = serverNames();
    if (!names || names->second.empty()) return std::nullopt;
    auto details = source(names->second);
    // A monitor is what the machine plays, already in the tap.
    if (!details || details->isMonitor) return std::nullopt;
    return details->name;
  }

  Status createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) override {
    aggID = 0;
    if (tapID_ == 0 || monitorName_.empty() || desc.tapUID != monitorName_) return kBadObject;
    if (aggID_ != 0) return kIllegalOperation;
    if (!connect()) return kUnspecified;
    Locked lock(loop_);
    if (!sinkMonitor(desc.mainSubDevice)) return kBadDevice;
    const auto names = serverNames();

    // Sinks bring no input of their own (their monitor is the tap); every
    // source among the sub-devices becomes an input stream, in list order.
    std::vector<SourceDetails> inputs;
    for (const auto& uid : desc.subDevices) {
      if (sinkMonitor(uid)) continue;
      auto details = source(uid);
      if (!details) return kBadDevice;
      inputs.push_back(*details);
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, monitorRate_, 2};
    pa_channel_map stereo;
    pa_channel_map_init_stereo(&stereo);
    Status status = 0;
    deviceUID_ = desc.uid;
    monitorFormat_ = spec;
    monitor_ = openStream(monitorName_, spec, stereo, status, true);
    if (!monitor_) return status;
    pa_stream_set_read_callback(monitor_, &PulseAudioSystem::onMonitorRead, this);

    for (const auto& details : inputs) {
      pa_sample_spec inSpec{PA_SAMPLE_FLOAT32LE, monitorRate_, details.map.channels};
      auto input = std::make_unique<Input>();
      input->stream = openStream(details.name, inSpec, details.map, status, true);
      if (!input->stream) {
        dropStreams();
        return status;
      }
      input->source = details.name;
      input->format = inSpec;
      input->map = details.map;
      // The server's default input is followed as the default sink is.
      input->followsDefault = names && details.name == names->second;
      input->owner = this;
      input->channels = inSpec.channels;
      input->ring = InputRing(inSpec.channels,
                              std::max<std::size_t>(kMaxCycleFrames, monitorRate_ * kInputRingSeconds),
                              static_cast<std::size_t>(monitorRate_ * kInputPrimeSeconds),
                              static_cast<std::size_t>(monitorRate_ * kInputMinLagSeconds),
                              kMaxCycleFrames);
      pa_stream_set_read_callback(input->stream, &PulseAudioSystem::onInputRead, input.get());
      inputs_.push_back(std::move(input));
    }
    silence_.assign(kMaxCycleFrames * 2, 0.0f);
    list_.assign(1 + inputs_.size(), AudioBuffer{});
    // Default changes, and sinks and sources coming and going.
    pa_context_set_subscribe_callback(ctx_, &PulseAudioSystem::onServerEvent, this);
    await(pa_context_subscribe(
        ctx_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr));
    aggID = aggID_ = nextID_++;
    return 0;
  }

  double inputSampleRate(ObjectID aggID) override {
    if (aggID == 0 || aggID != aggID_) return 0;
    Locked lock(loop_);
    const pa_sample_spec* spec = monitor_ ? pa_stream_get_sample_spec(monitor_) : nullptr;
    return spec ? spec->rate : 0;
  }

  Status createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) override {
    procID = 0;
    if (aggID == 0 || aggID != aggID_) return kBadDevice;
    if (!proc) return kIllegalOperation;
    if (procID_ != 0) return kIllegalOperation;
    Locked lock(loop_);
    proc_ = std::move(proc);
    procID = procID_ = nextID_++;
    return 0;
  }

  Status start(ObjectID aggID, IOProcID procID) override {
    if (aggID == 0 || aggID != aggID_) return kBadDevice;
    if (procID == 0 || procID != procID_) return kIllegalOperation;
    Locked lock(loop_);
    for (auto& input : inputs_) input->ring.reset();
    delivering_ = true;
    framesDelivered_ = 0;
    fillCredit_ = 0;
    lagNow_ = lagBefore_ = kNoLag;
    startedAt_ = lastData_ = std::chrono::steady_clock::now();
    // The first monitor joins the timeline as a new one does after a switch:
    // where its data begins; the wait before it is silence.
    if (monitor_ && !incoming_) std::swap(monitor_, incoming_);
    // Inputs first, so their rings already fill when the first cycle comes.
    bool ok = true;
    for (auto& input : inputs_) ok = resume(input->stream) && ok;
    ok = resume(incoming_) && ok;
    if (!ok) {
      delivering_ = false;
      return errorStatus();
    }
    if (const char* server = pa_context_get_server(ctx_)) serverAddress_ = server;
    reconnectSeconds_ = kReconnectSeconds;
    // Tests shorten the wait for a lost server; nothing lengthens it.
    if (const char* wait = std::getenv("TAPWELL_RECONNECT_SECONDS"))
      reconnectSeconds_ = std::clamp(std::strtod(wait, nullptr), 0.0, kReconnectSeconds);
    if (!tick_) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      tick_ = api->time_new(api, tickTime(), &PulseAudioSystem::onTick, this);
    }
    return 0;
  }

  Status stop(ObjectID aggID, IOProcID procID) override {
    if (aggID == 0 || aggID != aggID_) return kBadDevice;
    if (procID == 0 || procID != procID_) return kIllegalOperation;
    if (pa_threaded_mainloop_in_thread(loop_)) {  // from inside the procedure
      delivering_ = false;
      return 0;
    }
    // Cycles run under the mainloop lock: once we hold it and clear the flag,
    // no cycle is running and none will call the procedure again.
    // The pause itself needs no answer from the server, so a stop does not
    // wait for one.
    Locked lock(loop_);
    if (delivering_ && proc_) {
      releaseHeld();
      flushBacklog(true);
    }
    delivering_ = false;
    pause(monitor_);
    pause(incoming_);
    for (auto& input : inputs_) {
      pause(input->stream);
      pause(input->old);
    }
    return 0;
  }

  Status destroyIOProc(ObjectID aggID, IOProcID procID) override {
    if (aggID == 0 || aggID != aggID_) return kBadDevice;
    if (procID == 0 || procID != procID_) return kIllegalOperation;
    Locked lock(loop_);
    delivering_ = false;
    proc_ = nullptr;
    procID_ = 0;
    return 0;
  }

  Status destroyAggregateDevice(ObjectID aggID) override {
    if (aggID == 0 || aggID != aggID_) return kBadDevice;
    {
      Locked lock(loop_);
      delivering_ = false;
      proc_ = nullptr;
      procID_ = 0;
      dropStreams();
      aggID_ = 0;
    }
    if (tapID_ == 0) disconnect();
    return 0;
  }

  Status destroyProcessTap(ObjectID tapID) override {
    if (tapID == 0 || tapID != tapID_) return kBadObject;
    tapID_ = 0;
    monitorName_.clear();
    if (aggID_ == 0) disconnect();  // nothing left: end the IO thread
    return 0;
  }

  std::optional<std::string> captureFailure() override {
    std::lock_guard lock(failureMutex_);
    return failure_;
  }

 private:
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

  bool connect() {
    if (ctx_) {
      Locked lock(loop_);
      if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
      if (monitor_) return false;  // streams still hang on the old connection
    }
    disconnect();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_set_name(loop_, "tapwell-io");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tapwell");
    if (!ctx_) {
      disconnect();
      return false;
    }
    pa_context_set_state_callback(ctx_, &PulseAudioSystem::onContextState, this);
    // A recorder must not start a sound server of its own.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      disconnect();
      return false;
    }
    pa_context_state_t state;
    {
      Locked lock(loop_);
      while ((state = pa_context_get_state(ctx_)) != PA_CONTEXT_READY &&
             PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(loop_);
    }
    if (state != PA_CONTEXT_READY) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (loop_) pa_threaded_mainloop_stop(loop_);  // joins the IO thread
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  Status errorStatus() const {
    int err = ctx_ ? pa_context_errno(ctx_) : 0;
    return err != 0 ? err : kUnspecified;
  }

  // Waits, with the lock held, until the operation has completed or failed.
  void await(pa_operation* op) {
    if (!op) return;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* loop) { signalLoop(loop); }, loop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Default sink and source names; empty where the server has none.
  std::optional<std::pair<std::string, std::string>> serverNames() {
    struct Result {
      bool ok = false;
      std::string sink, source;
    } result;
    await(pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* r = static_cast<Result*>(data);
          if (!info) return;
          r->ok = true;
          if (info->default_sink_name) r->sink = info->default_sink_name;
          if (info->default_source_name) r->source = info->default_source_name;
        },
        &result));
    if (!result.ok) return std::nullopt;
    return std::pair{result.sink, result.source};
  }

  // The monitor source of the named sink; nothing when there is no such sink.
  std::optional<std::string> sinkMonitor(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::optional<std::string> monitor;
    await(pa_context_get_sink_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol != 0 || !info || !info->monitor_source_name) return;
          *static_cast<std::optional<std::string>*>(data) = info->monitor_source_name;
        },
        &monitor));
    return monitor;
  }

  std::optional<SourceDetails> source(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::optional<SourceDetails> details;
    await(pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          if (eol != 0 || !info || !info->name) return;
          *static_cast<std::optional<SourceDetails>*>(data) = SourceDetails{
              info->name, info->sample_spec.rate, info->channel_map,
              info->monitor_of_sink != PA_INVALID_INDEX};
        },
        &details));
    return details;
  }

  // A capture stream on the named source. From start-up (`ready`): corked,
  // and waited for until it is ready. From a callback on the mainloop's
  // thread, which must not wait: running, and ready some time later.
  // The device's UID goes with all of its streams, so tools can tell them.
  pa_stream* openStream(const std::string& sourceName, const pa_sample_spec& spec,
                        const pa_channel_map& map, Status& status, bool ready) {
    if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&map, &spec)) {
      status = kUnspecified;
      return nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, kDeviceUIDProperty, deviceUID_.c_str());
    pa_stream* stream = pa_stream_new_with_proplist(ctx_, kStreamName, &spec, &map, props);
    pa_proplist_free(props);
    if (!stream) {
      status = errorStatus();
      return nullptr;
    }
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { signalLoop(loop); }, loop_);
    // Left to the server the capture fragment is about 2 s; ask for ~10 ms.
    // The server holds several seconds for us while we are held up.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kBufferSeconds * 1e6), &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // Never moved by the server: a removed sink must not hand the tap to
    // whatever source the server picks next (the microphone, say).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (ready ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(stream, sourceName.c_str(), &attr, flags) < 0) {
      status = errorStatus();
      pa_stream_unref(stream);
      return nullptr;
    }
    if (!ready) return stream;
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
      pa_threaded_mainloop_wait(loop_);
    if (state != PA_STREAM_READY) {
      status = errorStatus();
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      return nullptr;
    }
    return stream;
  }

  // Starts a corked stream and waits for the server's answer.
  bool resume(pa_stream* stream) {
    struct Result {
      pa_threaded_mainloop* loop;
      bool ok = false;
    } result{loop_};
    pa_operation* op = pa_stream_cork(
        stream, 0,
        [](pa_stream*, int success, void* data) {
          auto* r = static_cast<Result*>(data);
          r->ok = success != 0;
          signalLoop(r->loop);
        },
        &result);
    if (!op) return false;
    await(op);
    return result.ok;
  }

  static void pause(pa_stream* stream) {
    if (!stream) return;
    if (pa_operation* op = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(op);
  }

  void dropStream(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  void dropStreams() {
    if (tick_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
      tick_ = nullptr;
    }
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    dropStream(monitor_);
    dropStream(incoming_);
    joining_ = holding_ = false;
    pending_.clear();
    held_.clear();
    backlog_.clear();
    backlogDone_ = 0;
    for (auto& input : inputs_) {
      dropStream(input->stream);
      dropStream(input->old);
    }
    inputs_.clear();
  }

  static void onMonitorRead(pa_stream* stream, std::size_t, void* self) {
    static_cast<PulseAudioSystem*>(self)->drainMonitor(stream);
  }

  static void onInputRead(pa_stream* stream, std::size_t, void* data) {
    auto* input = static_cast<Input*>(data);
    auto* self = static_cast<PulseAudioSystem*>(input->owner);
    if (stream == input->stream && input->old) self->dropStream(input->old);
    const void* chunk = nullptr;
    std::size_t bytes = 0;
    // Hole (null data, bytes > 0): silence that still takes its time.
    while (pa_stream_peek(stream, &chunk, &bytes) == 0 && bytes > 0) {
      input->ring.push(static_cast<const float*>(chunk), bytes / (input->channels * sizeof(float)));
      pa_stream_drop(stream);
    }
    if (!self->backlog_.empty()) self->flushBacklog(false);
  }

  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

  // Frames of the timeline up to `at`: the wall clock since the start.
  std::uint64_t clockFrames(std::chrono::steady_clock::time_point at) const {
    const double seconds = std::chrono::duration<double>(at - startedAt_).count();
    return static_cast<std::uint64_t>(std::max(seconds, 0.0) * monitorRate_);
  }

  std::size_t frames(double seconds) const { return static_cast<std::size_t>(seconds * monitorRate_); }

  static std::size_t readable(pa_stream* stream) {
    const std::size_t bytes = pa_stream_readable_size(stream);
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / (2 * sizeof(float));
  }

  void drainMonitor(pa_stream* stream) {
    if (stream == incoming_) {
      readIncoming();
      return;
    }
    const bool ours = stream == monitor_ && delivering_ && proc_;
    const void* chunk = nullptr;
    std::size_t bytes = 0;
    bool any = false;
    while (pa_stream_peek(stream, &chunk, &bytes) == 0 && bytes > 0) {
      if (ours && delivering_) {
        std::size_t n = bytes / (2 * sizeof(float));
        const float* data = static_cast<const float*>(chunk);
        // At a switch the old monitor is heard up to where the new one begins.
        if (holding_) {  // held until we know where the new one joins
          if (data)
            held_.insert(held_.end(), data, data + n * 2);
          else
            held_.insert(held_.end(), n * 2, 0.0f);
          n = 0;
        }
        if (joining_ && joinFixed_)
          n = framesDelivered_ < joinAt_ ? std::min<std::uint64_t>(n, joinAt_ - framesDelivered_) : 0;
        if (n > 0) {
          appendData(data, n);
          any = true;
        }
      }
      pa_stream_drop(stream);
    }
    // Taken after the cycles: time spent writing them is no stall.
    if (any) {
      lastData_ = now();
      noteLag(lastData_);
    }
    if (joining_ && joinFixed_ && ours && framesDelivered_ >= joinAt_) completeJoin();
  }

  // How far the file's end trails the clock when monitor data has just
  // arrived: the monitor's delivery lag (negative where the sink renders
  // ahead). The least over the last second or two, which is the lag without
  // our own scheduling delays in it.
  void noteLag(std::chrono::steady_clock::time_point at) {
    const std::int64_t lag = static_cast<std::int64_t>(clockFrames(at)) - static_cast<std::int64_t>(framesDelivered_);
    if (std::chrono::duration<double>(at - lagWindowStart_).count() >= kLagWindowSeconds) {
      lagBefore_ = lagNow_;
      lagNow_ = lag;
      lagWindowStart_ = at;
    }
    lagNow_ = std::min(lagNow_, lag);
  }

  std::int64_t deliveryLag() const {
    const std::int64_t lag = std::min(lagBefore_, lagNow_);
    return lag == kNoLag ? 0 : lag;
  }

  // Data of a stream that has delivered before: it follows what the file
  // holds. Only what stands for time already filled with silence (it was
  // late beyond what the stream's queue showed) is dropped, exactly that
  // much, so what follows keeps its time.
  void appendData(const float* data, std::size_t n) {
    if (fillCredit_ > 0) {
      const auto at = now();
      if (at > creditUntil_) {
        fillCredit_ = 0;
      } else {
        const std::uint64_t clock = clockFrames(at);
        const std::uint64_t end = framesDelivered_ + n;
        if (end > clock + frames(kLateMarginSeconds)) {
          const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>({end - clock, fillCredit_, n}));
          fillCredit_ -= drop;
          n -= drop;
          if (data) data += drop * 2;
        }
      }
    }
    // A backlog of the tap (we were held up) waits for the inputs' backlog,
    // which the server may send after it: taken short, the inputs would be
    // silent for that time and then trimmed.
    if (n > 0 && (!backlog_.empty() || (behindBy(n) && inputsShort(n)))) {
      if (backlog_.empty()) backlogSince_ = now();
      if (data)
        backlog_.insert(backlog_.end(), data, data + n * 2);
      else
        backlog_.insert(backlog_.end(), n * 2, 0.0f);
      flushBacklog(false);
      return;
    }
    deliver(data, n, false);
  }

  bool behindBy(std::size_t n) const {
    return framesDelivered_ + n + frames(kBacklogSeconds) < clockFrames(now());
  }

  bool inputsShort(std::size_t n) const {
    for (const auto& input : inputs_)
      if (input->stream && input->ring.fill() < n) return true;
    return false;
  }

  // As much of the tap's backlog as every input has frames for; all of it
  // once the inputs have had their time.
  void flushBacklog(bool force) {
    while (backlogDone_ * 2 < backlog_.size() && delivering_) {
      std::size_t n = backlog_.size() / 2 - backlogDone_;
      if (!force && std::chrono::duration<double>(now() - backlogSince_).count() < kBacklogWaitSeconds)
        for (const auto& input : inputs_)
          if (input->stream) n = std::min(n, input->ring.fill());
      if (n == 0) return;
      deliver(backlog_.data() + backlogDone_ * 2, n, false);
      backlogDone_ += n;
    }
    backlog_.clear();
    backlogDone_ = 0;
  }

  // The new monitor's first data fixes where it joins. Each chunk ends
  // about now, less the delivery lag; the earliest such estimate over its
  // first chunks, less the lag the old monitor showed, is where its first
  // frame belongs. Until the old monitor has delivered up to there (or has
  // had its time), the new one's data waits.
  void readIncoming() {
    const void* chunk = nullptr;
    std::size_t bytes = 0;
    const bool ours = delivering_ && proc_;
    const auto at = now();
    if (ours && !joining_) {
      joining_ = true;
      holding_ = monitor_ != nullptr;
      joinFixed_ = false;
      joinStarted_ = at;
      joinEstimate_ = kNoLag;
      pending_.clear();
    }
    while (pa_stream_peek(incoming_, &chunk, &bytes) == 0 && bytes > 0) {
      if (ours) {
        const float* data = static_cast<const float*>(chunk);
        const std::size_t n = bytes / sizeof(float);
        if (data)
          pending_.insert(pending_.end(), data, data + n);
        else
          pending_.insert(pending_.end(), n, 0.0f);
      }
      pa_stream_drop(incoming_);
    }
    if (!ours) return;
    if (!joinFixed_) {
      const auto got = static_cast<std::int64_t>(pending_.size() / 2);
      joinEstimate_ = std::min(joinEstimate_, static_cast<std::int64_t>(clockFrames(at)) - got);
      if (got < static_cast<std::int64_t>(frames(kJoinMeasureSeconds))) return;
      fixJoin(at);
    }
    // Whatever of the old monitor is already here goes first.
    if (monitor_) drainMonitor(monitor_);
    if (joining_ && (!monitor_ || framesDelivered_ >= joinAt_)) completeJoin();
  }

  void releaseHeld() {
    holding_ = false;
    std::vector<float> held = std::move(held_);
    held_.clear();
    if (!held.empty()) appendData(held.data(), held.size() / 2);
  }

  void fixJoin(std::chrono::steady_clock::time_point at) {
    joinFixed_ = true;
    joinStarted_ = at;
    const std::int64_t estimate =
        joinEstimate_ == kNoLag ? static_cast<std::int64_t>(clockFrames(at)) : joinEstimate_;
    const std::int64_t lag = monitor_ ? deliveryLag() : 0;
    joinAt_ = static_cast<std::uint64_t>(std::max<std::int64_t>(estimate - lag, 0));
    // The old monitor's data held meanwhile, up to there.
    holding_ = false;
    std::vector<float> held = std::move(held_);
    held_.clear();
    if (framesDelivered_ < joinAt_ && !held.empty())
      appendData(held.data(), std::min<std::uint64_t>(held.size() / 2, joinAt_ - framesDelivered_));
  }

  // The new monitor takes over at joinAt_: silence up to there where the old
  // one fell short (it had nothing for that time), and the new one's data
  // from there, less what the file already holds past it.
  void completeJoin() {
    if (!joinFixed_) fixJoin(now());
    joining_ = false;
    dropStream(monitor_);
    monitor_ = incoming_;
    incoming_ = nullptr;
    std::vector<float> data = std::move(pending_);
    pending_.clear();
    if (!delivering_) return;
    if (framesDelivered_ < joinAt_) deliver(nullptr, joinAt_ - framesDelivered_, true);
    std::size_t skip = std::min<std::uint64_t>(framesDelivered_ - joinAt_, data.size() / 2);
    if (data.size() / 2 > skip) appendData(data.data() + skip * 2, data.size() / 2 - skip);
    lastData_ = now();
  }

  // One or more cycles for one monitor chunk; null data is a hole.
  // `timeFill`: silence that stands for time in which the tap delivered
  // nothing; the inputs hand out what they got in that time, untrimmed.
  void deliver(const float* data, std::size_t frames, bool timeFill) {
    // Data well behind the clock is a backlog (we were held up): the input
    // that piled up meanwhile belongs to it, so nothing is trimmed.
    if (!timeFill && !inputs_.empty() && framesDelivered_ + frames + this->frames(kBacklogSeconds) < clockFrames(now()))
      timeFill = true;
    while (frames > 0 && delivering_) {
      std::size_t n = std::min(frames, kMaxCycleFrames);
      list_[0] = AudioBuffer{2, static_cast<std::uint32_t>(n * 2 * sizeof(float)),
                             data ? data : silence_.data()};
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = *inputs_[i];
        input.ring.take(n, timeFill);
        list_[i + 1] = AudioBuffer{input.channels,
                                   static_cast<std::uint32_t>(n * input.channels * sizeof(float)),
                                   input.ring.cycle()};
      }
      proc_(BufferList(list_));
      framesDelivered_ += n;
      if (data) data += n * 2;
      frames -= n;
    }
  }

  // Silence up to the clock, less what the server still holds for us.
  // `late`: data may yet come for this time (a stream is there); when it
  // does, as much of it is dropped.
  void fillByClock(std::uint64_t queued, bool late) {
    const auto at = now();
    const std::uint64_t clock = clockFrames(at);
    const std::uint64_t behind = frames(kFillBehindSeconds) + queued;
    if (clock <= behind || clock - behind <= framesDelivered_) return;
    const std::uint64_t gap = clock - behind - framesDelivered_;
    deliver(nullptr, static_cast<std::size_t>(gap), true);
    if (late) {
      fillCredit_ += gap;
      creditUntil_ = at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(kCreditSeconds));
    }
  }

  void setFailure(std::string reason) {
    delivering_ = false;  // the file keeps what was recorded up to here
    std::lock_guard lock(failureMutex_);
    if (!failure_) failure_ = std::move(reason);
  }

  static void onContextState(pa_context* ctx, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    signalLoop(self->loop_);
    if (ctx != self->ctx_ || self->aggID_ == 0) return;
    const pa_context_state_t state = pa_context_get_state(ctx);
    if (state == PA_CONTEXT_READY && self->lost_) {
      self->reconnected();
    } else if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !self->lost_) {
      // Gone (a crash, a restart, an upgrade): record on in silence while
      // we reconnect; the tick does it.
      self->lost_ = true;
      self->lostAt_ = self->lastTry_ = self->now();
      self->lostReason_ = pa_strerror(pa_context_errno(ctx));
    }
  }

  // Every 50 ms while recording: reconnect to a lost server, drop streams
  // the server has ended (their device went away), finish a switch whose
  // old monitor has gone quiet, and fill a stall of the monitor with silence
  // by the clock.
  static void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    self->tick();
    api->time_restart(event, tickTime());
  }

  // The next tick, on the mainloop itself: the context may be gone.
  static const timeval* tickTime() {
    static thread_local timeval at;
    return pa_timeval_add(pa_gettimeofday(&at), kTickUsec);
  }

  void tick() {
    if (!delivering_ || !proc_) return;
    const auto at = now();
    if (lost_) {
      retryServer(at);
      if (!delivering_) return;
    } else {
      bool gone = false;
      if (incoming_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(incoming_))) {
        if (joining_) completeJoin();  // what it delivered still counts
        dropStream(incoming_);
        gone = true;
      }
      if (monitor_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(monitor_))) {
        releaseHeld();
        if (joining_) completeJoin();
        else dropStream(monitor_);
        gone = true;
      }
      for (auto& input : inputs_) {
        if (input->old && !PA_STREAM_IS_GOOD(pa_stream_get_state(input->old))) dropStream(input->old);
        if (input->stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(input->stream))) {
          dropStream(input->stream);
          gone = true;
        }
      }
      if (gone) followDefaults();
    }
    // A new monitor that is slow to deliver (an idle sink) keeps the old one
    // only waiting so long.
    if (holding_ && !joining_ && std::chrono::duration<double>(at - holdStarted_).count() >= kHoldSeconds)
      releaseHeld();
    if (joining_) {
      if (std::chrono::duration<double>(at - joinStarted_).count() >= kJoinWaitSeconds) {
        if (joinFixed_)
          completeJoin();
        else
          fixJoin(at);
      }
      return;
    }
    if (holding_) return;  // the file waits for the join, not for the clock
    if (!backlog_.empty()) {
      flushBacklog(std::chrono::duration<double>(at - backlogSince_).count() >= kBacklogWaitSeconds);
      if (!backlog_.empty()) return;
    }

    // Data flows but trails the clock for good (the server dropped some):
    // the missing time becomes silence, so what follows keeps its time.
    if (lagBefore_ != kNoLag && deliveryLag() > static_cast<std::int64_t>(frames(kTrailSeconds))) {
      // Should it be our own delay after all, the data then comes early and
      // as much of it is dropped.
      const auto gap = static_cast<std::uint64_t>(deliveryLag());
      deliver(nullptr, static_cast<std::size_t>(gap), true);
      fillCredit_ += gap;
      creditUntil_ = at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(kCreditSeconds));
      lagNow_ = lagBefore_ = kNoLag;
    }
    if (std::chrono::duration<double>(at - lastData_).count() < kStallSeconds) return;
    // Quiet for a while: a suspended sink, or we were held up and the server
    // has our audio queued. Ask it: its answer comes after all it sent
    // before, and says what it still holds.
    if (monitor_ && !lost_ && pa_stream_get_state(monitor_) == PA_STREAM_READY) {
      if (timingFor_ == monitor_) return;
      if (pa_operation* op = pa_stream_update_timing_info(monitor_, &PulseAudioSystem::onTiming, this)) {
        timingFor_ = monitor_;
        pa_operation_unref(op);
        return;
      }
    }
    fillByClock(0, !lost_ && (monitor_ || incoming_));
  }

  static void onTiming(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    if (stream != self->timingFor_) return;
    self->timingFor_ = nullptr;
    if (stream != self->monitor_ || self->joining_ || self->holding_ || !self->backlog_.empty() || !self->delivering_ ||
        !self->proc_)
      return;
    self->drainMonitor(stream);
    if (std::chrono::duration<double>(self->now() - self->lastData_).count() < kStallSeconds) return;
    std::uint64_t queued = 0;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (info && !info->read_index_corrupt && !info->write_index_corrupt && info->write_index > info->read_index)
      queued = static_cast<std::uint64_t>(info->write_index - info->read_index) / (2 * sizeof(float));
    self->fillByClock(queued, true);
  }

  // While the server is gone: a new connection every kRetrySeconds to the
  // same address, until one is ready or the wait is over.
  void retryServer(std::chrono::steady_clock::time_point at) {
    if (std::chrono::duration<double>(at - lostAt_).count() >= reconnectSeconds_) {
      setFailure("lost the sound server: " + lostReason_);
      return;
    }
    if (ctx_ && pa_context_get_state(ctx_) != PA_CONTEXT_FAILED && pa_context_get_state(ctx_) != PA_CONTEXT_TERMINATED &&
        std::chrono::duration<double>(at - lastTry_).count() < 1.0)
      return;  // an attempt is on its way
    if (std::chrono::duration<double>(at - lastTry_).count() < kRetrySeconds) return;
    lastTry_ = at;
    // The old connection's streams are dead with it.
    timingFor_ = nullptr;
    if (joining_) completeJoin();
    releaseHeld();
    dropStream(monitor_);
    dropStream(incoming_);
    for (auto& input : inputs_) {
      dropStream(input->stream);
      dropStream(input->old);
    }
    following_ = 0;
    followAgain_ = false;
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tapwell");
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, &PulseAudioSystem::onContextState, this);
    if (pa_context_connect(ctx_, serverAddress_.empty() ? nullptr : serverAddress_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
  }

  // A server is back: follow its defaults as if they had just changed.
  void reconnected() {
    lost_ = false;
    sinkName_.clear();
    pa_context_set_subscribe_callback(ctx_, &PulseAudioSystem::onServerEvent, this);
    if (pa_operation* op = pa_context_subscribe(
            ctx_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr))
      pa_operation_unref(op);
    // Inputs that are not the default input are named devices: reopen them.
    for (auto& input : inputs_) {
      if (input->followsDefault || input->source.empty()) continue;
      Status status = 0;
      input->stream = openStream(input->source, input->format, input->map, status, false);
      if (input->stream) pa_stream_set_read_callback(input->stream, &PulseAudioSystem::onInputRead, input.get());
    }
    followDefaults();
  }

  static void onServerEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    static_cast<PulseAudioSystem*>(data)->followDefaults();
  }

  // Asks the server for its defaults and moves the tap (and a followed
  // input) to them. Runs on the mainloop's thread, so nothing here waits:
  // each answer starts the next step. Requests that come while one is on
  // its way are folded into one more round.
  void followDefaults() {
    if (!delivering_ || aggID_ == 0 || lost_ || !ctx_) return;
    if (following_ > 0) {
      followAgain_ = true;
      return;
    }
    followAgain_ = false;
    begin(pa_context_get_server_info(ctx_, &PulseAudioSystem::onServerInfo, this));
  }

  void begin(pa_operation* op) {
    if (!op) return;
    ++following_;
    pa_operation_unref(op);
  }

  void done() {
    if (--following_ == 0 && followAgain_) followDefaults();
  }

  static void onServerInfo(pa_context* ctx, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    if (info && self->delivering_) {
      const std::string sink = info->default_sink_name ? info->default_sink_name : "";
      if (!sink.empty() && (sink != self->sinkName_ || (!self->monitor_ && !self->incoming_)))
        self->begin(pa_context_get_sink_info_by_name(ctx, sink.c_str(), &PulseAudioSystem::onSinkInfo, self));
      const std::string source = info->default_source_name ? info->default_source_name : "";
      for (auto& input : self->inputs_) {
        if (!input->followsDefault || (source == input->source && input->stream)) continue;
        if (source.empty()) {
          self->dropStream(input->stream);  // no input any more: silence
          self->dropStream(input->old);
          input->source.clear();
          continue;
        }
        self->begin(pa_context_get_source_info_by_name(ctx, source.c_str(), &PulseAudioSystem::onSourceInfo, self));
      }
    }
    self->done();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    if (eol != 0) {
      self->done();
      return;
    }
    if (!info || !info->name || !info->monitor_source_name || !self->delivering_) return;
    Status status = 0;
    pa_stream* stream = self->openStream(info->monitor_source_name, self->monitorFormat_, stereoMap(), status, false);
    if (!stream) return;  // a later event tries again
    // The old monitor goes on until the new one delivers; a new one that
    // has not delivered yet is simply replaced.
    if (self->joining_) self->completeJoin();
    self->releaseHeld();
    self->dropStream(self->incoming_);
    self->incoming_ = stream;
    // From now on the old monitor's data waits for the new one's first: the
    // new one's data begins after this, so the join can be made exactly.
    if (self->monitor_) {
      self->holding_ = true;
      self->holdStarted_ = self->now();
    }
    pa_stream_set_read_callback(stream, &PulseAudioSystem::onMonitorRead, self);
    self->sinkName_ = info->name;
    self->monitorName_ = info->monitor_source_name;
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<PulseAudioSystem*>(data);
    if (eol != 0) {
      self->done();
      return;
    }
    if (!info || !info->name || !self->delivering_) return;
    for (auto& input : self->inputs_) {
      if (!input->followsDefault) continue;
      pa_stream* previous = input->stream;
      input->stream = nullptr;
      input->source = info->name;
      // A monitor is what the machine plays, already in the tap: the input
      // channels stay silent until a real source is the default again.
      if (info->monitor_of_sink != PA_INVALID_INDEX) {
        self->dropStream(previous);
        self->dropStream(input->old);
        continue;
      }
      Status status = 0;
      input->stream = self->openStream(info->name, input->format, input->map, status, false);
      if (!input->stream) {
        self->dropStream(previous);
        continue;
      }
      pa_stream_set_read_callback(input->stream, &PulseAudioSystem::onInputRead, input.get());
      // The old input is heard until the new one delivers.
      self->dropStream(input->old);
      input->old = previous;
    }
  }

  static pa_channel_map stereoMap() {
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return map;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  ObjectID nextID_ = 0x100;

  ObjectID tapID_ = 0;
  std::string sinkName_;     // the sink whose monitor is the tap
  std::string monitorName_;
  std::uint32_t monitorRate_ = 0;
  pa_sample_spec monitorFormat_{};
  std::string deviceUID_;

  ObjectID aggID_ = 0;
  pa_stream* monitor_ = nullptr;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<float> silence_;
  std::vector<AudioBuffer> list_;

  IOProc proc_;
  IOProcID procID_ = 0;
  // Read and written under the mainloop lock.
  bool delivering_ = false;
  std::chrono::steady_clock::time_point startedAt_;
  std::chrono::steady_clock::time_point lastData_;  // the monitor's last delivery
  std::uint64_t framesDelivered_ = 0;
  std::uint64_t fillCredit_ = 0;  // silence filled for which data may still come
  std::chrono::steady_clock::time_point creditUntil_;
  pa_stream* timingFor_ = nullptr;  // the stream whose timing was asked for
  pa_time_event* tick_ = nullptr;
  // A switch: the new monitor, and once it delivered, where it joins and
  // what it delivered meanwhile.
  pa_stream* incoming_ = nullptr;
  bool joining_ = false;
  bool joinFixed_ = false;
  std::int64_t joinEstimate_ = 0;
  std::uint64_t joinAt_ = 0;
  // The monitor's delivery lag, least in this window and the one before.
  static constexpr std::int64_t kNoLag = INT64_MAX;
  std::int64_t lagNow_ = kNoLag, lagBefore_ = kNoLag;
  std::chrono::steady_clock::time_point lagWindowStart_;
  std::chrono::steady_clock::time_point joinStarted_;
  std::vector<float> pending_;
  std::vector<float> held_;  // the old monitor's, until the join is fixed
  std::vector<float> backlog_;  // the tap's, waiting for the inputs' backlog
  std::size_t backlogDone_ = 0;
  std::chrono::steady_clock::time_point backlogSince_;
  bool holding_ = false;
  std::chrono::steady_clock::time_point holdStarted_;
  // A lost server and the reconnection to the same address.
  std::string serverAddress_;
  double reconnectSeconds_ = kReconnectSeconds;
  bool lost_ = false;
  std::string lostReason_;
  std::chrono::steady_clock::time_point lostAt_, lastTry_;
  int following_ = 0;  // server queries on their way
  bool followAgain_ = false;

  std::mutex failureMutex_;  // failure_ is read by the main thread
  std::optional<std::string> failure_;
};

}  // namespace

std::unique_ptr<AudioSystem> makeSystemAudio() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace tapwell
