// Test support for the audio tests: a private PulseAudio server per test,
// child processes with captured standard error, WAV reading and tone
// detection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

using testsupport::EnvChanges;
using testsupport::makeTempDir;

// A PulseAudio server of its own: own runtime dir, home and socket, nothing
// shared with any other server. `modules` are script lines loaded before the
// socket opens, so a reachable server has all of them.
class PulseServer {
 public:
  explicit PulseServer(const std::string& modules);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return pid_ > 0 && ready_; }
  // For PULSE_SERVER.
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const;
  // Ends the server at once, as a crash would (the destructor then only
  // cleans up).
  void kill();
  // Starts it again on the same socket with the same modules, as a
  // restarted sound server comes back; false when it did not come up.
  bool restart();

 private:
  void spawn();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// PipeWire with its PulseAudio server and WirePlumber, private the same way
// (own runtime dir, home and config; a session bus of its own from
// dbus-run-session, which WirePlumber needs). Starts empty apart from
// PipeWire's own dummy sink; `pactlLines` (pactl arguments, one command a
// line) then set it up. running() is false when PipeWire is not installed
// or does not come up here.
class PipeWireServer {
 public:
  explicit PipeWireServer(const std::vector<std::vector<std::string>>& pactlCommands);
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  static bool installed();
  bool running() const { return ready_; }
  std::string address() const { return "unix:" + (dir_ / "run" / "pulse" / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;  // leader of the session's own process group
  bool ready_ = false;
};

// The usual set-up: a stereo null sink "qsink" at `rate` as default sink and
// a mono sine source "qmic" at `micHz` as default source.
std::string sinkAndMic(int rate = 48000, int micHz = 300);

// A child process; standard error is collected, standard output too.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until `text` shows up; false on timeout or exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Exit status (or 128 + signal); nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string err();  // everything read so far, then the rest once exited
  std::string out();
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  std::string err_, out_;
  std::optional<int> status_;
};

// A tone of `hz` at 0.3 of full scale with a click (one sample at 0.9) every
// second, half a second in: the clicks show any sample lost or inserted.
std::filesystem::path makeClickTone(const std::filesystem::path& dir, int hz, int seconds, int rate = 48000);
// A tone file made with sox: `seconds` of `hz`, stereo float at `rate`.
std::filesystem::path makeTone(const std::filesystem::path& dir, int hz, int seconds,
                               int rate = 48000);

// A stereo float tone whose every frame says which it is: frame i holds
// (i mod 32766) + 1 in the left channel and (i / 32766 mod 32766) + 1 in
// the right, in steps of 1/32767 with half a step added, so tapwell's 16-bit
// file holds exactly those numbers and never a zero.
std::filesystem::path makeIndexTone(const std::filesystem::path& dir, int seconds, int rate = 48000);

struct Wav {
  std::uint32_t riffSize = 0, fmtSize = 0, sampleRate = 0, byteRate = 0, dataSize = 0;
  std::uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
  std::uint64_t fileSize = 0;
  std::vector<std::int16_t> samples;  // interleaved
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};
std::optional<Wav> readWav(const std::filesystem::path& path);
// The played frame each frame of channels 0 and 1 holds (makeIndexTone):
// kSilent for digital silence, kMixed for anything else.
constexpr std::int64_t kSilent = -1, kMixed = -2;
std::vector<std::int64_t> playedFrames(const Wav& wav);
// A stereo float recording of a reference recorder (pw-record, parec), its
// samples converted as tapwell converts them. The header's sizes are not
// read: a recorder stopped by a signal may leave them unpatched.
Wav readFloatRecording(const std::filesystem::path& path);
// A reference recorder writing such a recording to `file`, given as its last
// argument, from now until stop().
class ReferenceRecording {
 public:
  ReferenceRecording(std::vector<std::string> argv, std::filesystem::path file, const EnvChanges& env);
  // Ends it (SIGINT) and gives the played frames it heard, in order (see
  // playedFrames).
  std::vector<std::int64_t> stop();

 private:
  static std::vector<std::string> withFile(std::vector<std::string> argv, const std::filesystem::path& file);
  std::filesystem::path file_;
  Child recorder_;
};

// Played frames (playedFrames) that a reference heard and a file lacks, in
// runs between the first and last played frame in the file.
struct Missing {
  std::int64_t longest = 0;
  std::string where;  // "<run> before frame <n>; " for each run
};
Missing missingFrom(const std::vector<std::int64_t>& file, const std::vector<std::int64_t>& heard);
// Played frames the file holds twice in a row, as a join's overlap would. (A
// frame alone twice, or a block that is no played frame at all, is the
// server's: PipeWire renders a stale block of up to a cycle on a sink a
// player moves to, and an unmoved recording hears it too.)
std::size_t heardTwice(const std::vector<std::int64_t>& file);
// The longest run of kMixed frames.
std::size_t longestMixed(const std::vector<std::int64_t>& file);
// Frames where a click of makeClickTone lies in one channel.
std::vector<std::size_t> clickFrames(const Wav& wav, int channel);

// Amplitude (0..1 of full scale) of `hz` in one channel, frames [from, to).
double toneLevel(const std::vector<float>& channel, double rate, double hz);
std::vector<float> channelOf(const Wav& wav, int channel, std::size_t from, std::size_t to);
// Level of `hz` in one channel for each whole block of `blockFrames`
// (100 ms at 48 kHz by default).
std::vector<double> blockLevels(const Wav& wav, int channel, double hz, std::size_t blockFrames = 4800);

// Runs pactl against the server; its standard output, or nothing when it
// failed.
std::optional<std::string> pactl(const std::string& address, const std::vector<std::string>& args);
template <class Server>
std::optional<std::string> pactl(const Server& server, const std::vector<std::string>& args) {
  return pactl(server.address(), args);
}

// The state the server gives the named sink ("RUNNING", "IDLE",
// "SUSPENDED"), and the record streams on the named source.
std::optional<std::string> sinkState(const std::string& address, const std::string& sink);
std::size_t recordStreams(const std::string& address, const std::string& source);

}  // namespace testsupport
