// The façade: the AudioSystem calls, the streams' reads and the timer. The
// class and what the rooms hold are described in pulse_system.h.
#include "recorder/pulse/pulse_system.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tapwell {
namespace {

constexpr pa_usec_t kTickUsec = 50'000;  // while a switch, a stall or a lost server is under way
constexpr std::size_t kFrameBytes = 2 * sizeof(float);  // the tap's stereo float frames

}  // namespace

PulseAudioSystem::~PulseAudioSystem() {
  if (connection_.loop) {
    pa_threaded_mainloop_lock(connection_.loop);
    timeline_.halt();
    dropStreams();
    pa_threaded_mainloop_unlock(connection_.loop);
  }
  connection_.close();
}

Status PulseAudioSystem::createProcessTap(ObjectID& tapID) {
  tapID = 0;
  if (tapID_ != 0) return kIllegalOperation;
  if (!connect()) return kUnspecified;
  Locked lock(connection_.loop);
  auto names = connection_.serverNames();
  if (!names) return connection_.errorStatus();
  // Without a sink the tap exists but has nothing to hear: the recorder
  // then stops at "no default output device".
  monitorName_.clear();
  if (auto monitor = connection_.sinkMonitor(names->first)) {
    if (auto details = connection_.source(*monitor)) {
      monitorName_ = details->name;
      monitorRate_ = details->rate;
      sinkName_ = names->first;
    }
  }
  tapID = tapID_ = nextID_++;
  return 0;
}

std::optional<std::string> PulseAudioSystem::tapUID(ObjectID tapID) {
  if (tapID == 0 || tapID != tapID_ || monitorName_.empty()) return std::nullopt;
  return monitorName_;
}

std::optional<std::string> PulseAudioSystem::defaultOutputDeviceUID() {
  if (!connect()) return std::nullopt;
  Locked lock(connection_.loop);
  auto names = connection_.serverNames();
  // A stale default name (the sink went away) counts as none.
  if (!names || names->first.empty() || !connection_.sinkMonitor(names->first)) return std::nullopt;
  return names->first;
}

std::optional<std::string> PulseAudioSystem::defaultInputDeviceUID() {
  if (!connect()) return std::nullopt;
  Locked lock(connection_.loop);
  auto names = connection_.serverNames();
  if (!names || names->second.empty()) return std::nullopt;
  auto details = connection_.source(names->second);
  // A monitor is what the machine plays, already in the tap.
  if (!details || details->isMonitor) return std::nullopt;
  return details->name;
}

Status PulseAudioSystem::createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) {
  aggID = 0;
  if (tapID_ == 0 || monitorName_.empty() || desc.tapUID != monitorName_) return kBadObject;
  if (aggID_ != 0) return kIllegalOperation;
  if (!connect()) return kUnspecified;
  Locked lock(connection_.loop);
  if (!connection_.sinkMonitor(desc.mainSubDevice)) return kBadDevice;
  const auto names = connection_.serverNames();

  // Sinks bring no input of their own (their monitor is the tap); every
  // source among the sub-devices becomes an input stream, in list order.
  std::vector<SourceDetails> inputs;
  for (const auto& uid : desc.subDevices) {
    if (connection_.sinkMonitor(uid)) continue;
    auto details = connection_.source(uid);
    if (!details) return kBadDevice;
    inputs.push_back(*details);
  }

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, monitorRate_, 2};
  Status status = 0;
  deviceUID_ = desc.uid;
  monitorFormat_ = spec;
  monitor_ = openStream(monitorName_, spec, stereoMap(), status, true);
  if (!monitor_) return status;
  pa_stream_set_read_callback(monitor_, &PulseAudioSystem::onMonitorRead, this);
  timeline_.prepare(monitorRate_);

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
    input->ring = timeline_.addInput(inSpec.channels);
    pa_stream_set_read_callback(input->stream, &PulseAudioSystem::onInputRead, input.get());
    inputs_.push_back(std::move(input));
  }
  // Default changes, and sinks and sources coming and going.
  pa_context_set_subscribe_callback(connection_.ctx, &PulseAudioSystem::onServerEvent, this);
  connection_.await(pa_context_subscribe(
      connection_.ctx,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SOURCE),
      nullptr, nullptr));
  aggID = aggID_ = nextID_++;
  return 0;
}

double PulseAudioSystem::inputSampleRate(ObjectID aggID) {
  if (aggID == 0 || aggID != aggID_) return 0;
  Locked lock(connection_.loop);
  const pa_sample_spec* spec = monitor_ ? pa_stream_get_sample_spec(monitor_) : nullptr;
  return spec ? spec->rate : 0;
}

Status PulseAudioSystem::createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) {
  procID = 0;
  if (aggID == 0 || aggID != aggID_) return kBadDevice;
  if (!proc) return kIllegalOperation;
  if (procID_ != 0) return kIllegalOperation;
  Locked lock(connection_.loop);
  timeline_.setProc(std::move(proc));
  procID = procID_ = nextID_++;
  return 0;
}

Status PulseAudioSystem::checkIds(ObjectID aggID, IOProcID procID) const {
  if (aggID == 0 || aggID != aggID_) return kBadDevice;
  if (procID == 0 || procID != procID_) return kIllegalOperation;
  return 0;
}

Status PulseAudioSystem::start(ObjectID aggID, IOProcID procID) {
  if (Status status = checkIds(aggID, procID)) return status;
  Locked lock(connection_.loop);
  timeline_.start();
  // The first monitor joins the timeline as a new one does after a switch:
  // where its data begins; the wait before it is silence.
  if (monitor_ && !incoming_) std::swap(monitor_, incoming_);
  // Inputs first, so their rings already fill when the first cycle comes.
  bool ok = true;
  for (auto& input : inputs_) ok = resume(connection_, input->stream) && ok;
  ok = resume(connection_, incoming_) && ok;
  followDefaults();  // which server it is, and the monitors to stand by
  if (!ok) {
    timeline_.halt();
    return connection_.errorStatus();
  }
  if (const char* server = pa_context_get_server(connection_.ctx)) serverAddress_ = server;
  reconnectSeconds_ = kReconnectSeconds;
  // Tests shorten the wait for a lost server; nothing lengthens it.
  if (const char* wait = std::getenv("TAPWELL_RECONNECT_SECONDS"))
    reconnectSeconds_ = std::clamp(std::strtod(wait, nullptr), 0.0, kReconnectSeconds);
  if (!tick_) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.loop);
    tick_ = api->time_new(api, tickTime(kTickUsec), &PulseAudioSystem::onTick, this);
    tickDue_ = timeline_.now() + std::chrono::microseconds(kTickUsec);
  }
  return 0;
}

Status PulseAudioSystem::stop(ObjectID aggID, IOProcID procID) {
  if (Status status = checkIds(aggID, procID)) return status;
  if (pa_threaded_mainloop_in_thread(connection_.loop)) {  // from inside the procedure
    timeline_.halt();
    return 0;
  }
  // Cycles run under the mainloop lock: once we hold it and clear the flag,
  // no cycle is running and none will call the procedure again.
  // The pause itself needs no answer from the server, so a stop does not
  // wait for one.
  Locked lock(connection_.loop);
  timeline_.stop();
  eachStream([](pa_stream* stream) { pause(stream); });
  return 0;
}

Status PulseAudioSystem::destroyIOProc(ObjectID aggID, IOProcID procID) {
  if (Status status = checkIds(aggID, procID)) return status;
  Locked lock(connection_.loop);
  timeline_.halt();
  timeline_.setProc(nullptr);
  procID_ = 0;
  return 0;
}

Status PulseAudioSystem::destroyAggregateDevice(ObjectID aggID) {
  if (aggID == 0 || aggID != aggID_) return kBadDevice;
  {
    Locked lock(connection_.loop);
    timeline_.halt();
    timeline_.setProc(nullptr);
    procID_ = 0;
    dropStreams();
    aggID_ = 0;
  }
  if (tapID_ == 0) connection_.close();
  return 0;
}

Status PulseAudioSystem::destroyProcessTap(ObjectID tapID) {
  if (tapID == 0 || tapID != tapID_) return kBadObject;
  tapID_ = 0;
  monitorName_.clear();
  if (aggID_ == 0) connection_.close();  // nothing left: end the IO thread
  return 0;
}

std::optional<std::string> PulseAudioSystem::captureFailure() {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

void PulseAudioSystem::takeOver() {
  // Its monitor has a stream standing by already (the sink list after the
  // switch), or gets one with the next.
  dropStream(monitor_);
  monitor_ = incoming_;
  incoming_ = nullptr;
}

bool PulseAudioSystem::inputLive(std::size_t index) const {
  // Rings are added with their inputs, in the same order.
  return index < inputs_.size() && inputs_[index]->stream != nullptr;
}

bool PulseAudioSystem::connect() {
  if (connection_.ctx) {
    Locked lock(connection_.loop);
    if (pa_context_get_state(connection_.ctx) == PA_CONTEXT_READY) return true;
    if (monitor_) return false;  // streams still hang on the old connection
  }
  return connection_.open(&PulseAudioSystem::onContextState, this);
}

void PulseAudioSystem::dropStreams() {
  if (tick_) {
    pa_threaded_mainloop_get_api(connection_.loop)->time_free(tick_);
    tick_ = nullptr;
  }
  if (connection_.ctx && pa_context_get_state(connection_.ctx) == PA_CONTEXT_READY)
    pa_context_set_subscribe_callback(connection_.ctx, nullptr, nullptr);
  eachStream(dropStream);
  standby_.clear();
  timeline_.clear();
  inputs_.clear();
}

void PulseAudioSystem::setFailure(std::string reason) {
  timeline_.halt();  // the file keeps what was recorded up to here
  std::lock_guard lock(failureMutex_);
  if (!failure_) failure_ = std::move(reason);
}

void PulseAudioSystem::onMonitorRead(pa_stream* stream, std::size_t, void* self) {
  static_cast<PulseAudioSystem*>(self)->drainMonitor(stream);
}

// A monitor standing by keeps what it heard lately, and nothing older than
// a gap in its reads (its sink slept).
void PulseAudioSystem::onStandbyRead(pa_stream* stream, std::size_t, void* data) {
  auto* standby = static_cast<Standby*>(data);
  const auto at = standby->owner->timeline_.now();
  std::vector<float>& heard = standby->heard;
  if (std::chrono::duration<double>(at - standby->lastRead).count() > kStaleSeconds) heard.clear();
  standby->lastRead = at;
  const void* chunk = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &chunk, &bytes) == 0 && bytes > 0) {
    const std::size_t n = bytes / sizeof(float);
    if (chunk)
      heard.insert(heard.end(), static_cast<const float*>(chunk), static_cast<const float*>(chunk) + n);
    else
      heard.insert(heard.end(), n, 0.0f);
    pa_stream_drop(stream);
  }
  const std::size_t keep = 2 * static_cast<std::size_t>(kHeardSeconds * standby->owner->monitorFormat_.rate);
  if (heard.size() > keep) heard.erase(heard.begin(), heard.end() - static_cast<std::ptrdiff_t>(keep));
}

void PulseAudioSystem::onInputRead(pa_stream* stream, std::size_t, void* data) {
  auto* input = static_cast<Input*>(data);
  auto* self = static_cast<PulseAudioSystem*>(input->owner);
  if (stream == input->stream && input->old) dropStream(input->old);
  InputRing& ring = self->timeline_.ring(input->ring);
  const void* chunk = nullptr;
  std::size_t bytes = 0;
  // Hole (null data, bytes > 0): silence that still takes its time.
  while (pa_stream_peek(stream, &chunk, &bytes) == 0 && bytes > 0) {
    ring.push(static_cast<const float*>(chunk), bytes / (input->channels * sizeof(float)));
    pa_stream_drop(stream);
  }
  self->timeline_.inputArrived();
}

void PulseAudioSystem::drainMonitor(pa_stream* stream) {
  if (stream == incoming_) {
    readIncoming();
    return;
  }
  const bool ours = stream == monitor_ && timeline_.running();
  const void* chunk = nullptr;
  std::size_t bytes = 0;
  bool any = false;
  while (pa_stream_peek(stream, &chunk, &bytes) == 0 && bytes > 0) {
    if (ours && timeline_.delivering()) {
      // What is queued behind this chunk (the readable size still counts it).
      const std::size_t readable = pa_stream_readable_size(stream);
      const std::size_t following = readable == static_cast<std::size_t>(-1) || readable < bytes ? 0 : readable - bytes;
      any = timeline_.fromOld(static_cast<const float*>(chunk), bytes / kFrameBytes, following / kFrameBytes) || any;
    }
    pa_stream_drop(stream);
  }
  timeline_.oldRead(any, ours);
  if (ours && !timeline_.settled()) tickSoon();  // a backlog waits for the inputs
}

void PulseAudioSystem::readIncoming() {
  const void* chunk = nullptr;
  std::size_t bytes = 0;
  const bool ours = timeline_.running();
  if (ours) timeline_.beginIncoming();
  while (pa_stream_peek(incoming_, &chunk, &bytes) == 0 && bytes > 0) {
    if (ours) timeline_.fromNew(static_cast<const float*>(chunk), bytes / kFrameBytes);
    pa_stream_drop(incoming_);
  }
  if (ours) timeline_.endIncoming();
}

// While recording: reconnect to a lost server, drop streams the server has
// ended (their device went away), finish a switch whose old monitor has
// gone quiet, and fill a stall of the monitor with silence by the clock.
// Every 50 ms while any of that is under way; while the monitor delivers,
// only when it would count as stalled, so a steady recording wakes for its
// data alone.
void PulseAudioSystem::onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  self->tick();
  const pa_usec_t next = self->nextTickUsec();
  self->tickDue_ = self->timeline_.now() + std::chrono::microseconds(next);
  api->time_restart(event, tickTime(next));
}

// The next tick, on the mainloop itself: the context may be gone.
const timeval* PulseAudioSystem::tickTime(pa_usec_t after) {
  static thread_local timeval at;
  return pa_timeval_add(pa_gettimeofday(&at), after);
}

// A switch, a stall or a lost server has begun: its waits are timed from
// the next tick on.
void PulseAudioSystem::tickSoon() {
  const auto soon = timeline_.now() + std::chrono::microseconds(kTickUsec);
  if (!tick_ || tickDue_ <= soon) return;
  tickDue_ = soon;
  pa_threaded_mainloop_get_api(connection_.loop)->time_restart(tick_, tickTime(kTickUsec));
}

pa_usec_t PulseAudioSystem::nextTickUsec() const {
  bool busy = lost_ || incoming_ || timingFor_ || !timeline_.settled();
  for (const auto& input : inputs_) busy = busy || input->old;
  if (busy) return kTickUsec;
  const auto until = std::chrono::duration_cast<std::chrono::microseconds>(timeline_.untilStalled(timeline_.now()));
  return std::max<pa_usec_t>(kTickUsec, until.count() > 0 ? static_cast<pa_usec_t>(until.count()) : 0);
}

void PulseAudioSystem::tick() {
  if (!timeline_.running()) return;
  const auto at = timeline_.now();
  if (lost_) {
    retryServer(at);
    if (!timeline_.delivering()) return;
  } else {
    bool gone = false;
    if (incoming_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(incoming_))) {
      if (timeline_.joining()) timeline_.completeJoin();  // what it delivered still counts
      dropStream(incoming_);
      gone = true;
    }
    if (monitor_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(monitor_))) {
      timeline_.releaseHeld();
      if (timeline_.joining())
        timeline_.completeJoin();
      else
        dropStream(monitor_);
      gone = true;
    }
    dropStandby([](const std::string&, pa_stream* stream) { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
    for (auto& input : inputs_) {
      if (input->old && !PA_STREAM_IS_GOOD(pa_stream_get_state(input->old))) dropStream(input->old);
      if (input->stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(input->stream))) {
        dropStream(input->stream);
        gone = true;
      }
    }
    if (gone) followDefaults();
  }
  if (!timeline_.tick(at)) return;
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
  timeline_.fillByClock(0, !lost_ && (monitor_ || incoming_));
}

void PulseAudioSystem::onTiming(pa_stream* stream, int success, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  if (stream != self->timingFor_) return;
  self->timingFor_ = nullptr;
  if (stream != self->monitor_ || !self->timeline_.settled()) return;
  self->drainMonitor(stream);
  if (!self->timeline_.stalled(self->timeline_.now())) return;
  std::uint64_t queued = 0;
  const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
  if (info && !info->read_index_corrupt && !info->write_index_corrupt && info->write_index > info->read_index)
    queued = static_cast<std::uint64_t>(info->write_index - info->read_index) / kFrameBytes;
  self->timeline_.fillByClock(queued, true);
}

std::unique_ptr<AudioSystem> makeSystemAudio() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace tapwell
