// Runs the real tapwell against a private PulseAudio server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/recorder/pulse/support.h"

namespace testsupport {

struct Recording {
  int status = -1;
  std::string err, out;
  double seconds = 0;  // from the "recording" line to the stop signal
  std::optional<Wav> wav;
};

template <class Server>
EnvChanges clientEnv(const Server& server) {
  return {{"PULSE_SERVER", server.address()},
          {"HOME", (server.dir() / "home").string()},
          {"XDG_RUNTIME_DIR", (server.dir() / "run").string()}};
}

inline EnvChanges withExtra(EnvChanges env, const EnvChanges& extra) {
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// One running tapwell: started, its start line awaited; the test acts on the
// server meanwhile, then stops it (or waits for it to end by itself).
class Session {
 public:
  template <class Server>
  Session(const Server& server, std::filesystem::path out, const EnvChanges& extra = {})
      : out_(std::move(out)), tapwell_({TAPWELL_PATH, out_.string()}, withExtra(clientEnv(server), extra)) {
    started_ = tapwell_.waitForStderr(" (SIGTERM to stop)\n", std::chrono::seconds(20));
    since_ = std::chrono::steady_clock::now();
  }
  bool started() const { return started_; }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
  }
  // Sleeps until `at` seconds after the start line.
  void until(double at) const {
    std::this_thread::sleep_until(since_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(at)));
  }
  Recording stop(int sig = SIGTERM) {
    const double seconds = this->seconds();
    tapwell_.signal(sig);
    Recording r = end();
    r.seconds = seconds;
    return r;
  }
  // SIGSTOP, SIGCONT and the like, without waiting for anything.
  void signal(int sig) { tapwell_.signal(sig); }
  // Whether tapwell has ended by itself within `timeout`.
  bool ended(std::chrono::milliseconds timeout) { return tapwell_.wait(timeout).has_value(); }
  // Waits for tapwell to end by itself.
  Recording end(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    Recording r;
    r.seconds = seconds();
    r.status = tapwell_.wait(timeout).value_or(-1);
    r.err = tapwell_.err();
    r.out = tapwell_.out();
    r.wav = readWav(out_);
    return r;
  }

 private:
  std::filesystem::path out_;
  Child tapwell_;
  bool started_ = false;
  std::chrono::steady_clock::time_point since_;
};

// Starts tapwell, waits for its start line, records for `seconds`, sends
// `sig` and waits for it to end.
inline Recording record(const PulseServer& server, const std::filesystem::path& out, double seconds,
                        int sig = SIGTERM) {
  Session session(server, out);
  if (!session.started()) {
    Recording r = session.end(std::chrono::seconds(10));
    r.wav.reset();
    return r;
  }
  session.until(seconds);
  return session.stop(sig);
}

inline std::string summaryOf(const Wav& wav) {
  return "tapwell: wrote " + std::to_string(wav.fileSize - 44) + " bytes, " +
         std::to_string(wav.channels) + "ch @" + std::to_string(wav.sampleRate) + "Hz\n";
}

inline std::string showSpacings(const std::vector<std::size_t>& clicks) {
  std::ostringstream s;
  for (std::size_t i = 1; i < clicks.size(); ++i) s << clicks[i] - clicks[i - 1] << ' ';
  return s.str();
}

// Clicks one second apart, within `tolerance` frames, at least `expected`
// of them: nothing lost, nothing inserted.
inline ::testing::AssertionResult clicksOnTheClock(const std::vector<std::size_t>& clicks, std::size_t rate,
                                            std::size_t tolerance, std::size_t expected) {
  if (clicks.size() < expected) return ::testing::AssertionFailure() << clicks.size() << " clicks: " << showSpacings(clicks);
  for (std::size_t i = 1; i < clicks.size(); ++i) {
    const long off = static_cast<long>(clicks[i] - clicks[i - 1]) - static_cast<long>(rate);
    if (std::labs(off) > static_cast<long>(tolerance))
      return ::testing::AssertionFailure() << "click " << i << " off by " << off << " frames; spacings: " << showSpacings(clicks);
  }
  return ::testing::AssertionSuccess();
}

// A 6 s recording with tapwell held up (SIGSTOP) for 2 s from 1.5 s on.
inline Recording recordThroughAStall(Session& session) {
  session.until(1.5);
  session.signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  session.signal(SIGCONT);
  session.until(6.0);
  return session.stop();
}

// Ended with status 0, leaving the tap's two channels and the mic's.
inline ::testing::AssertionResult finishedWithMic(const Recording& r) {
  if (r.status != 0) return ::testing::AssertionFailure() << "status " << r.status << ": " << r.err;
  if (!r.wav || r.wav->channels != 3) return ::testing::AssertionFailure() << "no three-channel file: " << r.err;
  return ::testing::AssertionSuccess();
}

// As long as the clock ran: the file ends within the 100 ms poll after the
// signal.
inline ::testing::AssertionResult lengthOnTheClock(const Recording& r) {
  const double length = static_cast<double>(r.wav->frames()) / r.wav->sampleRate;
  if (length > r.seconds - 0.05 && length < r.seconds + 0.15) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << length << " s of audio in " << r.seconds << " s";
}

// A recording of makeIndexTone held to what unmoved references heard
// meanwhile (`heard`, see playedFrames): ended well and on the clock, no run
// of heard frames longer than `lostAtMost` missing from it, nothing in it
// twice in a row, no mixed run longer than `mixedAtMost`. Tells every check
// that fails.
inline ::testing::AssertionResult keepsWhatWasHeard(const Recording& r, const std::vector<std::int64_t>& heard,
                                                    std::int64_t lostAtMost, std::size_t mixedAtMost) {
  if (auto ended = finishedWithMic(r); !ended) return ended;
  const auto played = playedFrames(*r.wav);
  const auto count = [](const std::vector<std::int64_t>& v) {
    return std::count_if(v.begin(), v.end(), [](std::int64_t p) { return p >= 0; });
  };
  std::ostringstream fault;
  if (auto clock = lengthOnTheClock(r); !clock) fault << clock.message() << "; ";
  if (count(played) < 5 * static_cast<std::int64_t>(r.wav->sampleRate)) fault << count(played) << " frames of the tone; ";
  if (count(heard) < 6 * static_cast<std::int64_t>(r.wav->sampleRate)) fault << count(heard) << " frames heard; ";
  if (const Missing missing = missingFrom(played, heard); missing.longest > lostAtMost)
    fault << "missing " << missing.longest << " frames at once: " << missing.where;
  if (const auto twice = heardTwice(played)) fault << twice << " frames twice; ";
  if (const auto mixed = longestMixed(played); mixed > mixedAtMost) fault << mixed << " frames mixed; ";
  if (fault.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fault.str();
}

}  // namespace testsupport
