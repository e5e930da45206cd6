#include "recorder/pulse/connection.h"

namespace tapwell {

void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

bool Connection::open(pa_context_notify_cb_t onState, void* data) {
  close();
  loop = pa_threaded_mainloop_new();
  if (!loop) return false;
  pa_threaded_mainloop_set_name(loop, "tapwell-io");
  ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "tapwell");
  if (!ctx) {
    close();
    return false;
  }
  pa_context_set_state_callback(ctx, onState, data);
  // A recorder must not start a sound server of its own.
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || pa_threaded_mainloop_start(loop) < 0) {
    close();
    return false;
  }
  pa_context_state_t state;
  {
    Locked lock(loop);
    while ((state = pa_context_get_state(ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
      pa_threaded_mainloop_wait(loop);
  }
  if (state != PA_CONTEXT_READY) {
    close();
    return false;
  }
  return true;
}

void Connection::close() {
  if (loop) pa_threaded_mainloop_stop(loop);  // joins the IO thread
  if (ctx) {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
  }
  if (loop) {
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
}

void Connection::redial(const std::string& address, pa_context_notify_cb_t onState, void* data) {
  if (ctx) {
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "tapwell");
  if (!ctx) return;
  pa_context_set_state_callback(ctx, onState, data);
  if (pa_context_connect(ctx, address.empty() ? nullptr : address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_unref(ctx);
    ctx = nullptr;
  }
}

Status Connection::errorStatus() const {
  int err = ctx ? pa_context_errno(ctx) : 0;
  return err != 0 ? err : kUnspecified;
}

void Connection::await(pa_operation* op) {
  if (!op) return;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signalLoop(loop); }, loop);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

std::optional<std::pair<std::string, std::string>> Connection::serverNames() {
  struct Result {
    bool ok = false;
    std::string sink, source;
  } result;
  await(pa_context_get_server_info(
      ctx,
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

std::optional<std::string> Connection::sinkMonitor(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::optional<std::string> monitor;
  await(pa_context_get_sink_info_by_name(
      ctx, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol != 0 || !info || !info->monitor_source_name) return;
        *static_cast<std::optional<std::string>*>(data) = info->monitor_source_name;
      },
      &monitor));
  return monitor;
}

std::optional<SourceDetails> Connection::source(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::optional<SourceDetails> details;
  await(pa_context_get_source_info_by_name(
      ctx, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol != 0 || !info || !info->name) return;
        *static_cast<std::optional<SourceDetails>*>(data) =
            SourceDetails{info->name, info->sample_spec.rate, info->channel_map, info->monitor_of_sink != PA_INVALID_INDEX};
      },
      &details));
  return details;
}

}  // namespace tapwell
