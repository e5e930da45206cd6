// The recorder's lifecycle: start-up in order, the capture callback, and the
// teardown. Everything that ends the process lives in run/fail/finalize;
// the rest returns values so it can be driven directly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/audio_system.h"

namespace tapwell {

// Set to 1 by the SIGTERM/SIGINT/SIGHUP handler, which also wakes the main
// thread.
extern volatile std::sig_atomic_t gStop;

// Conversion scratch kept across cycles so the IO thread allocates only when
// a cycle is larger than any before it.
struct Block {
  std::unique_ptr<std::int16_t[]> samples;
  std::size_t capacity = 0;  // in samples
  std::int16_t* reserve(std::size_t count);
};

// The process-wide recorder state.
struct State {
  std::string outPath;
  ObjectID tapID = 0;
  ObjectID aggID = 0;
  double sampleRate = 48000.0;
  int file = -1;
  std::uint16_t channels = 0;
  // Counted in 64 bits: the header fields saturate, the summary stays true.
  std::uint64_t dataBytes = 0;
  std::atomic<bool> running{false};
  std::optional<IOProcID> procID;
  // errno of the first failed write; once set, nothing more is appended and
  // the main thread treats it as a stop request.
  std::atomic<int> writeError{0};
  Block block;
  // Cycles gathered into one write until this much time is held (0: every
  // cycle is written at once). Short, as the file is read while it grows
  // and a crash loses what is held.
  double gatherSeconds = 0;
  std::vector<std::int16_t> gathered;
  // The main thread writes what cycles that stopped coming left held.
  std::mutex gatherMutex;
};

struct Failure {
  std::string message;
  Status code = 0;
};

// What a finished recording reports and how the process ends.
struct Outcome {
  std::string summary;  // "tapwell: wrote ..."
  // "tapwell: write failed: ..." and/or "tapwell: capture failed: ..." when
  // the file is incomplete.
  std::string failure;
  int status = 0;
};

// "ai.quorvane.capture." + a fresh upper-case UUID, the output device first,
// the input device only when present and a different device.
AggregateDescription makeAggregateDescription(const std::string& tapUID, const std::string& outputUID,
                                              const std::optional<std::string>& inputUID);

// 48000 unless the device reported a positive rate.
double effectiveSampleRate(double reported);

// "tapwell: <message>[ (<code>)]\n"
std::string failureLine(std::string_view message, Status code);

// What the platform says when the tap cannot be made: on macOS the
// recording permission, on Linux a sound server that is not there.
std::string_view tapFailureMessage();
// Where the kernel can tell us that the parent died, have it send SIGHUP;
// elsewhere the wait loop's parent check does it.
void hangUpWithParent();

// Start-up steps 2 to 12 (the arguments are already read): on success the
// device is running and the callback records into state.file.
std::expected<void, Failure> startCapture(State& state, AudioSystem& audio);

// One IO cycle.
void capture(State& state, BufferList buffers);

// Stops and destroys the audio objects, finishes and closes the file, and
// returns the lines to print and the exit status. A backend that reports a
// capture failure makes it a failed recording.
Outcome finish(State& state, AudioSystem& audio);

// Why the wait loop ends: a stop signal, a failed write, the backend's
// capture failure, or the parent process being gone (`parent` is the parent
// id seen at start). Nothing while recording goes on.
enum class StopReason { None, Signal, WriteFailed, CaptureFailed, ParentGone };
StopReason stopReason(const State& state, AudioSystem& audio, pid_t parent);

// Writes the line to standard error in one write and exits with 1.
[[noreturn]] void fail(std::string_view message, Status code = 0);

// finish, print, exit.
[[noreturn]] void finalize(State& state, AudioSystem& audio);

// The whole program. The backend is made only once the arguments are good.
int run(int argc, char** argv, const std::function<std::unique_ptr<AudioSystem>()>& makeAudio);

}  // namespace tapwell
