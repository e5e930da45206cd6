// Following the server's default sink and source, and a server that went
// away: reconnecting to the same address and following its defaults again.
#include "recorder/pulse/pulse_system.h"

#include <string_view>

namespace tapwell {
namespace {

constexpr double kRetrySeconds = 0.15;  // reconnecting to a lost server

double secondsSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at - from).count();
}

}  // namespace

void PulseAudioSystem::onContextState(pa_context* ctx, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  signalLoop(self->connection_.loop);
  if (ctx != self->connection_.ctx || self->aggID_ == 0) return;
  const pa_context_state_t state = pa_context_get_state(ctx);
  if (state == PA_CONTEXT_READY && self->lost_) {
    self->reconnected();
  } else if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !self->lost_) {
    // Gone (a crash, a restart, an upgrade): record on in silence while
    // we reconnect; the tick does it.
    self->lost_ = true;
    self->lostAt_ = self->lastTry_ = self->timeline_.now();
    self->lostReason_ = pa_strerror(pa_context_errno(ctx));
    self->tickSoon();
  }
}

// While the server is gone: a new connection every kRetrySeconds to the
// same address, until one is ready or the wait is over.
void PulseAudioSystem::retryServer(TimePoint at) {
  if (secondsSince(lostAt_, at) >= reconnectSeconds_) {
    setFailure("lost the sound server: " + lostReason_);
    return;
  }
  pa_context* ctx = connection_.ctx;
  if (ctx && pa_context_get_state(ctx) != PA_CONTEXT_FAILED && pa_context_get_state(ctx) != PA_CONTEXT_TERMINATED &&
      secondsSince(lastTry_, at) < 1.0)
    return;  // an attempt is on its way
  if (secondsSince(lastTry_, at) < kRetrySeconds) return;
  lastTry_ = at;
  // The old connection's streams are dead with it.
  timingFor_ = nullptr;
  if (timeline_.joining()) timeline_.completeJoin();
  timeline_.releaseHeld();
  eachStream(dropStream);
  standby_.clear();
  following_ = 0;
  followAgain_ = false;
  connection_.redial(serverAddress_, &PulseAudioSystem::onContextState, this);
}

// A server is back: follow its defaults as if they had just changed.
void PulseAudioSystem::reconnected() {
  lost_ = false;
  sinkName_.clear();
  pa_context_set_subscribe_callback(connection_.ctx, &PulseAudioSystem::onServerEvent, this);
  if (pa_operation* op = pa_context_subscribe(
          connection_.ctx,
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

void PulseAudioSystem::onServerEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  // Maybe a new default sink, with the players already on it: the old
  // monitor's data waits from now on, until the server's answer says.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && self->monitor_ &&
      self->timeline_.running())
    self->timeline_.hold();
  self->followDefaults();
}

// Asks the server for its defaults and moves the tap (and a followed
// input) to them. Runs on the mainloop's thread, so nothing here waits:
// each answer starts the next step. Requests that come while one is on
// its way are folded into one more round.
void PulseAudioSystem::followDefaults() {
  if (!timeline_.delivering() || aggID_ == 0 || lost_ || !connection_.ctx) return;
  if (following_ > 0) {
    followAgain_ = true;
    return;
  }
  followAgain_ = false;
  begin(pa_context_get_server_info(connection_.ctx, &PulseAudioSystem::onServerInfo, this));
}

void PulseAudioSystem::begin(pa_operation* op) {
  if (!op) return;
  ++following_;
  pa_operation_unref(op);
}

void PulseAudioSystem::done() {
  if (--following_ == 0 && followAgain_) followDefaults();
}

void PulseAudioSystem::onServerInfo(pa_context* ctx, const pa_server_info* info, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  if (info && self->timeline_.delivering()) {
    const std::string sink = info->default_sink_name ? info->default_sink_name : "";
    if (sink.empty() || (sink == self->sinkName_ && (self->monitor_ || self->incoming_))) {
      if (!self->incoming_) self->timeline_.releaseHeld();  // no switch after all
    } else {
      // A monitor standing by has heard the players on the new sink already.
      const auto known = self->monitors_.find(sink);
      if (known != self->monitors_.end() && self->standby_.count(known->second))
        self->switchTap(sink, known->second);
      else
        self->begin(pa_context_get_sink_info_by_name(ctx, sink.c_str(), &PulseAudioSystem::onSinkInfo, self));
    }
    const std::string source = info->default_source_name ? info->default_source_name : "";
    for (auto& input : self->inputs_) {
      if (!input->followsDefault || (source == input->source && input->stream)) continue;
      if (source.empty()) {
        dropStream(input->stream);  // no input any more: silence
        dropStream(input->old);
        input->source.clear();
        continue;
      }
      self->begin(pa_context_get_source_info_by_name(ctx, source.c_str(), &PulseAudioSystem::onSourceInfo, self));
    }
    // After the sink's answer: the tap's monitor is known then.
    const bool pipeWire =
        info->server_name && std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    if (pipeWire != self->corkedStandby_) self->dropStandby([](const std::string&, pa_stream*) { return true; });
    self->corkedStandby_ = pipeWire;
    self->refreshStandby();
  }
  self->done();
}

void PulseAudioSystem::refreshStandby() {
  listed_.clear();
  begin(pa_context_get_sink_info_list(connection_.ctx, &PulseAudioSystem::onSinkList, this));
}

void PulseAudioSystem::onSinkList(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  if (eol == 0) {
    if (info && info->name && info->monitor_source_name) self->listed_[info->name] = info->monitor_source_name;
    return;
  }
  if (eol > 0 && self->timeline_.delivering()) {
    self->monitors_ = self->listed_;
    std::set<std::string> listed;
    for (const auto& [sink, monitor] : self->listed_) listed.insert(monitor);
    self->dropStandby(
        [&](const std::string& monitor, pa_stream*) { return !listed.count(monitor) || monitor == self->monitorName_; });
    for (const std::string& monitor : listed) {
      if (monitor == self->monitorName_ || self->standby_.count(monitor)) continue;
      Status status = 0;
      auto standby = std::make_unique<Standby>();
      standby->owner = self;
      standby->stream = self->openStream(monitor, self->monitorFormat_, stereoMap(), status, false,
                                         self->corkedStandby_, !self->corkedStandby_);
      if (!standby->stream) continue;
      pa_stream_set_read_callback(standby->stream, &PulseAudioSystem::onStandbyRead, standby.get());
      self->standby_[monitor] = std::move(standby);
    }
  }
  self->done();
}

void PulseAudioSystem::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  if (eol != 0) {
    self->done();
    return;
  }
  if (!info || !info->name || !info->monitor_source_name || !self->timeline_.delivering()) return;
  self->switchTap(info->name, info->monitor_source_name);
}

void PulseAudioSystem::switchTap(const std::string& sink, const std::string& monitor) {
  pa_stream* stream = nullptr;
  std::vector<float> heard;
  TimePoint heardAt;
  if (auto standing = standby_.find(monitor); standing != standby_.end()) {
    Standby& standby = *standing->second;
    std::swap(stream, standby.stream);
    heard = std::move(standby.heard);
    heardAt = standby.lastRead;
    standby_.erase(standing);
    if (corkedStandby_ || std::chrono::duration<double>(timeline_.now() - heardAt).count() > kStaleSeconds)
      heard.clear();
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
      dropStream(stream);  // a new one is as quick
    else if (corkedStandby_)
      unpause(stream);
  }
  if (!stream) {
    Status status = 0;
    stream = openStream(monitor, monitorFormat_, stereoMap(), status, false);
    if (!stream) return;  // a later event tries again
  }
  // The old monitor goes on until the new one delivers; a new one that
  // has not delivered yet is simply replaced.
  if (timeline_.joining()) timeline_.completeJoin();
  dropStream(incoming_);
  incoming_ = stream;
  // From now on the old monitor's data waits for the new one's first, so
  // the join can be made exactly.
  if (monitor_) timeline_.hold();
  tickSoon();
  pa_stream_set_read_callback(stream, &PulseAudioSystem::onMonitorRead, this);
  sinkName_ = sink;
  monitorName_ = monitor;
  // What it heard before: the players' sound since they moved.
  if (!heard.empty() && timeline_.running()) {
    timeline_.beginIncoming(heardAt);
    timeline_.fromNew(heard.data(), heard.size() / 2);
    timeline_.endIncoming();
  }
}

void PulseAudioSystem::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* self = static_cast<PulseAudioSystem*>(data);
  if (eol != 0) {
    self->done();
    return;
  }
  if (!info || !info->name || !self->timeline_.delivering()) return;
  for (auto& input : self->inputs_) {
    if (!input->followsDefault) continue;
    pa_stream* previous = input->stream;
    input->stream = nullptr;
    input->source = info->name;
    // A monitor is what the machine plays, already in the tap: the input
    // channels stay silent until a real source is the default again.
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
      dropStream(previous);
      dropStream(input->old);
      continue;
    }
    Status status = 0;
    input->stream = self->openStream(info->name, input->format, input->map, status, false);
    if (!input->stream) {
      dropStream(previous);
      continue;
    }
    pa_stream_set_read_callback(input->stream, &PulseAudioSystem::onInputRead, input.get());
    // The old input is heard until the new one delivers.
    dropStream(input->old);
    input->old = previous;
    self->tickSoon();
  }
}

}  // namespace tapwell
