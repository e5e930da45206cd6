#include "recorder/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recorder/convert.h"
#include "recorder/wav.h"

namespace tapwell {

volatile std::sig_atomic_t gStop = 0;

namespace {

// Block align is 16 bits wide and holds channels × 2.
constexpr std::uint64_t kMaxChannels = 32767;

// Cycles gathered into one write: well inside the 90 ms at which the
// runtime reads the growing file for its level meters.
constexpr double kGatherSeconds = 0.04;

// How often the main thread looks for what nothing wakes it for: a lost
// capture, a parent gone where no signal tells.
constexpr int kCheckMs = 500;

void writeLine(std::string_view line) { (void)writeAll(STDERR_FILENO, line.data(), line.size()); }

// A pipe that wakes the main thread at once for a stop signal or a failed
// write, so it need not poll often.
int gWake[2] = {-1, -1};

void wake() {
  if (gWake[1] < 0) return;
  const int saved = errno;
  const char byte = 1;
  (void)!::write(gWake[1], &byte, 1);
  errno = saved;
}

void openWake() {
  if (gWake[0] >= 0) return;
  if (::pipe(gWake) != 0) {
    gWake[0] = gWake[1] = -1;
    return;
  }
  for (int fd : gWake) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
}

// Until woken, or kCheckMs at most.
void awaitWake() {
  if (gWake[0] < 0) {
    ::usleep(kCheckMs * 1000);
    return;
  }
  pollfd wakeup{gWake[0], POLLIN, 0};
  if (::poll(&wakeup, 1, kCheckMs) <= 0) return;
  char drain[64];
  while (::read(gWake[0], drain, sizeof drain) > 0) {
  }
}

extern "C" void onStopSignal(int) {
  gStop = 1;
  wake();
}

void installStopHandler() {
  openWake();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal, or the parent gone (below), stops like SIGTERM.
  sigaction(SIGHUP, &sa, nullptr);
  // The runtime server is SIGKILLed when the shell exits.
  hangUpWithParent();
}

// Counts what reached the file; a failure ends the recording.
void writeSamples(State& state, const std::int16_t* samples, std::size_t count) {
  const auto written = writeAll(state.file, samples, count * sizeof(std::int16_t));
  state.dataBytes += written.written;
  if (written.error != 0) {
    state.writeError.store(written.error, std::memory_order_release);
    wake();
  }
}

// What the file has not been handed yet goes in one write.
void writeGathered(State& state) {
  if (state.gathered.empty()) return;
  writeSamples(state, state.gathered.data(), state.gathered.size());
  state.gathered.clear();
}

std::string freshUpperUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace

std::int16_t* Block::reserve(std::size_t count) {
  if (count > capacity) {
    samples = std::make_unique_for_overwrite<std::int16_t[]>(count);
    capacity = count;
  }
  return samples.get();
}

AggregateDescription makeAggregateDescription(const std::string& tapUID, const std::string& outputUID,
                                              const std::optional<std::string>& inputUID) {
  AggregateDescription aggDesc;
  aggDesc.name = "Quorvane Capture";
  aggDesc.uid = "ai.quorvane.capture." + freshUpperUUID();
  aggDesc.isPrivate = 1;
  aggDesc.isStacked = 0;
  aggDesc.mainSubDevice = outputUID;
  aggDesc.subDevices.push_back(outputUID);
  if (inputUID && *inputUID != outputUID) aggDesc.subDevices.push_back(*inputUID);
  aggDesc.tapUID = tapUID;
  aggDesc.tapDriftCompensation = 1;
  aggDesc.tapAutoStart = 1;
  return aggDesc;
}

double effectiveSampleRate(double reported) { return reported > 0 ? reported : 48000.0; }

std::string failureLine(std::string_view message, Status code) {
  std::string line = "tapwell: ";
  line += message;
  if (code != 0) line += " (" + std::to_string(code) + ")";
  line += '\n';
  return line;
}

std::expected<void, Failure> startCapture(State& state, AudioSystem& audio) {
  ObjectID tap = 0;
  if (audio.createProcessTap(tap) != 0 || tap == 0) return std::unexpected(Failure{std::string(tapFailureMessage())});
  state.tapID = tap;

  const std::string tapUID = audio.tapUID(tap).value_or("");
  const auto outputUID = audio.defaultOutputDeviceUID();
  if (!outputUID) return std::unexpected(Failure{"no default output device"});
  const auto inputUID = audio.defaultInputDeviceUID();

  ObjectID agg = 0;
  if (audio.createAggregateDevice(makeAggregateDescription(tapUID, *outputUID, inputUID), agg) != 0)
    return std::unexpected(Failure{"could not create aggregate device"});
  state.aggID = agg;
  state.sampleRate = effectiveSampleRate(audio.inputSampleRate(agg));

  state.file = ::open(state.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (state.file < 0) return std::unexpected(Failure{"cannot open " + state.outPath});

  state.channels = 0;
  state.dataBytes = 0;
  state.gathered.clear();
  state.running.store(true);
  state.procID.reset();

  IOProcID proc = 0;
  State* recording = &state;
  const Status status = audio.createIOProc(
      agg, [recording](BufferList buffers) { capture(*recording, buffers); }, proc);
  if (status != 0) return std::unexpected(Failure{"could not create IOProc", status});
  state.procID = proc;

  gStop = 0;
  installStopHandler();

  if (audio.start(agg, proc) != 0) return std::unexpected(Failure{"could not start capture"});
  return {};
}

void capture(State& state, BufferList buffers) {
  if (!state.running.load(std::memory_order_acquire)) return;
  // After a failed write nothing more is appended; the main thread finishes.
  if (state.writeError.load(std::memory_order_relaxed) != 0) return;

  const std::uint64_t total = totalChannels(buffers);
  if (total == 0) return;
  if (state.channels == 0) {
    state.channels = static_cast<std::uint16_t>(std::min(total, kMaxChannels));
    if (auto header = writeHeader(state.file, state.channels, state.sampleRate); !header) {
      state.writeError.store(header.error(), std::memory_order_release);
      wake();
      return;
    }
  }

  const std::size_t frames = frameCount(buffers);
  const std::size_t count = frames * state.channels;
  const bool gather = state.gatherSeconds > 0;
  std::int16_t* out = nullptr;
  std::unique_lock<std::mutex> lock(state.gatherMutex, std::defer_lock);
  if (gather) {
    lock.lock();
    const std::size_t held = state.gathered.size();
    state.gathered.resize(held + count);
    out = state.gathered.data() + held;
  } else {
    out = state.block.reserve(count);
  }
  convertCycle(buffers, state.channels, frames, out);
  if constexpr (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(out[i])));

  if (gather) {
    if (static_cast<double>(state.gathered.size() / state.channels) >= state.gatherSeconds * state.sampleRate)
      writeGathered(state);
    return;
  }
  writeSamples(state, out, count);
}

Outcome finish(State& state, AudioSystem& audio) {
  state.running.store(false);
  const std::optional<std::string> lost = audio.captureFailure();
  if (state.procID) {
    (void)audio.stop(state.aggID, *state.procID);
    (void)audio.destroyIOProc(state.aggID, *state.procID);
  }
  (void)audio.destroyAggregateDevice(state.aggID);
  (void)audio.destroyProcessTap(state.tapID);

  // From here on no callback runs: the file and the counters are ours.
  if (state.writeError.load(std::memory_order_acquire) == 0) writeGathered(state);
  int error = state.writeError.load(std::memory_order_acquire);
  // A write cut short can end inside a frame: keep whole frames only.
  if (const std::uint64_t frame = std::uint64_t{state.channels} * 2; frame != 0 && state.dataBytes % frame != 0) {
    state.dataBytes -= state.dataBytes % frame;
    (void)::ftruncate(state.file, static_cast<off_t>(kHeaderBytes + state.dataBytes));
  }
  if (state.channels == 0 && error == 0) {
    // Stopped before any audio: still leave a playable, empty stereo file.
    if (auto header = writeHeader(state.file, 2, state.sampleRate); !header) error = header.error();
  }
  if (auto patched = patchSizes(state.file, state.dataBytes); !patched && error == 0) error = patched.error();
  (void)::close(state.file);
  state.file = -1;

  Outcome outcome;
  outcome.summary = "tapwell: wrote " + std::to_string(state.dataBytes) + " bytes, " + std::to_string(state.channels) +
                    "ch @" + std::to_string(rateField(state.sampleRate)) + "Hz\n";
  if (error != 0) {
    outcome.failure = "tapwell: write failed: " + std::string(std::strerror(error)) + "\n";
    outcome.status = 1;
  }
  if (lost) {
    outcome.failure += "tapwell: capture failed: " + *lost + "\n";
    outcome.status = 1;
  }
  return outcome;
}

StopReason stopReason(const State& state, AudioSystem& audio, pid_t parent) {
  if (gStop != 0) return StopReason::Signal;
  if (state.writeError.load(std::memory_order_acquire) != 0) return StopReason::WriteFailed;
  if (audio.captureFailure()) return StopReason::CaptureFailed;
  // Orphans are handed to another process: a new parent id.
  if (::getppid() != parent) return StopReason::ParentGone;
  return StopReason::None;
}

void fail(std::string_view message, Status code) {
  writeLine(failureLine(message, code));
  std::_Exit(1);
}

void finalize(State& state, AudioSystem& audio) {
  const Outcome outcome = finish(state, audio);
  writeLine(outcome.summary);
  if (!outcome.failure.empty()) writeLine(outcome.failure);
  std::_Exit(outcome.status);
}

int run(int argc, char** argv, const std::function<std::unique_ptr<AudioSystem>()>& makeAudio) {
  if (argc < 2) {
    writeLine("usage: tapwell <output.wav>\n");
    return 64;
  }
  static State state;
  state.outPath = argv[1];
  state.gatherSeconds = kGatherSeconds;
  const pid_t parent = ::getppid();

  const std::unique_ptr<AudioSystem> audio = makeAudio();
  if (auto started = startCapture(state, *audio); !started) fail(started.error().message, started.error().code);

  writeLine("tapwell: recording \xE2\x86\x92 " + state.outPath + " (SIGTERM to stop)\n");
  while (stopReason(state, *audio, parent) == StopReason::None) {
    awaitWake();
    // Cycles come steadily while recording; should they stop, what they
    // left held still reaches the file.
    std::lock_guard lock(state.gatherMutex);
    if (state.writeError.load(std::memory_order_acquire) == 0) writeGathered(state);
  }
  finalize(state, *audio);
}

}  // namespace tapwell
