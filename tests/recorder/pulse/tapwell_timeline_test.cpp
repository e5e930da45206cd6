// The file's timeline is the wall clock, once: whatever holds tapwell up,
// switches the output or restarts the sound server, every sample lands at the
// time it was played. Checked with a played tone that clicks once a second:
// clicks a whole number of seconds apart mean nothing was lost or inserted;
// and at output switches with a tone whose every frame carries its number,
// against what the sinks' monitors heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sstream>

#include "tests/recorder/pulse/tapwell_recording.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kPlayedHz = 1000;
constexpr int kMicHz = 300;
constexpr double kBlock = 0.1;

std::string show(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(2);
  for (double x : v) s << x << ' ';
  return s.str();
}

double shareAbove(const std::vector<double>& v, double from, double to, double level) {
  auto first = static_cast<std::size_t>(std::max(from, 0.0) / kBlock);
  auto last = std::min(v.size(), static_cast<std::size_t>(std::max(to, 0.0) / kBlock));
  if (first >= last) return 0;
  return static_cast<double>(std::count_if(v.begin() + static_cast<std::ptrdiff_t>(first),
                                           v.begin() + static_cast<std::ptrdiff_t>(last),
                                           [level](double x) { return x >= level; })) /
         static_cast<double>(last - first);
}

// The click tone played with a short latency into the default sink, which it
// follows. Returns once the idle sink has caught up with it (it renders up to
// 2 s ahead before a short latency takes hold).
bool playing(const PulseServer& server) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto list = pactl(server, {"list", "short", "sink-inputs"});
    if (list && !list->empty()) {
      std::this_thread::sleep_for(2500ms);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> player(const std::filesystem::path& tone) {
  return {"paplay", "--latency-msec=100", tone.string()};
}

// tapwell is stopped for 2 s while the tone plays: what the server held for
// it in that time follows in order, nothing is added, nothing lost.
TEST(TapwellTimeline, AStallOfTapwellLosesNothingAndAddsNothing) {
  PulseServer server(sinkAndMic(48000, kMicHz));
  ASSERT_TRUE(server.running()) << server.log();
  Child play(player(makeClickTone(server.dir(), kPlayedHz, 30)), {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(playing(server));
  Session session(server, server.dir() / "take.wav");
  ASSERT_TRUE(session.started());
  auto r = recordThroughAStall(session);
  ASSERT_TRUE(finishedWithMic(r));
  const Wav& w = *r.wav;
  EXPECT_TRUE(lengthOnTheClock(r));
  const double length = static_cast<double>(w.frames()) / w.sampleRate;
  const auto clicks = clickFrames(w, 0);
  EXPECT_TRUE(clicksOnTheClock(clicks, w.sampleRate, w.sampleRate / 20, 5));
  ASSERT_FALSE(clicks.empty());
  // The tone goes on through the stop.
  auto tone = blockLevels(w, 0, kPlayedHz);
  const double first = static_cast<double>(clicks.front()) / w.sampleRate;
  EXPECT_GE(shareAbove(tone, first, length - 0.2, 0.15), 0.95) << show(tone);
  EXPECT_GE(shareAbove(blockLevels(w, 2, kMicHz), 0.3, length - 0.1, 0.1), 0.8);
}

// The user picks another output four times; the player follows the default.
// The file keeps every click on its second. (The switches fall between
// clicks; that nothing between them is lost or doubled is the next test's.)
TEST(TapwellTimeline, SinkSwitchesLoseNothingAndShiftNothing) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-null-sink sink_name=other rate=48000\n");
  ASSERT_TRUE(server.running()) << server.log();
  Child play(player(makeClickTone(server.dir(), kPlayedHz, 30)), {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(playing(server));
  const auto out = server.dir() / "take.wav";
  Session session(server, out);
  ASSERT_TRUE(session.started());
  session.until(1.2);
  // Where the clicks fall, from what is in the file so far.
  auto sofar = readWav(out);
  ASSERT_TRUE(sofar && sofar->channels == 3);
  const auto first = clickFrames(*sofar, 0);
  ASSERT_FALSE(first.empty());
  const double between = std::fmod(static_cast<double>(first.front()) / 48000.0 + 0.5, 1.0);
  const char* sinks[] = {"other", "qsink", "other", "qsink"};
  for (int i = 0; i < 4; ++i) {
    session.until(1.2 + between + i);
    ASSERT_TRUE(pactl(server, {"set-default-sink", sinks[i]}));
  }
  session.until(6.8);
  auto r = session.stop();
  ASSERT_TRUE(finishedWithMic(r));
  const Wav& w = *r.wav;
  const double length = static_cast<double>(w.frames()) / w.sampleRate;
  EXPECT_NEAR(length, r.seconds, 0.3);
  // A few frames for the sinks' own rendering steps.
  EXPECT_TRUE(clicksOnTheClock(clickFrames(w, 0), w.sampleRate, 48, 6)) << r.err;
  EXPECT_TRUE(clicksOnTheClock(clickFrames(w, 1), w.sampleRate, 48, 6));
}

// What one sink's monitor heard, recorded by parec from before tapwell starts
// to the end. It names its source, so a change of the default sink does not
// move it: never moved, never joined.
ReferenceRecording heardOn(const PulseServer& server, const std::string& sink) {
  return ReferenceRecording({"parec", "--device=" + sink + ".monitor", "--rate=48000", "--channels=2",
                             "--format=float32le", "--latency-msec=10", "--file-format=wav"},
                            server.dir() / (sink + "-heard.wav"), {{"PULSE_SERVER", server.address()}});
}

// The lines of `pactl list short source-outputs` (index, source, ...) once
// there are `count` of them.
std::optional<std::vector<std::string>> sourceOutputs(const PulseServer& server, std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::vector<std::string> lines;
    std::istringstream list(pactl(server, {"list", "short", "source-outputs"}).value_or(""));
    for (std::string line; std::getline(list, line);) lines.push_back(line);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The same four switches with a tone whose every frame carries its number,
// held to what both sinks' monitors heard meanwhile: PulseAudio moves the
// player to the new sink before it tells tapwell of the change, so what the
// player plays there at once is heard by the new monitor only. Not one frame
// of it may be missing, nothing is in the file twice, and a join mixes no
// more than one 10 ms fragment.
TEST(TapwellTimeline, SinkSwitchesLoseNothingTheMonitorsHeard) {
  constexpr std::size_t kFragment = 480;
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-null-sink sink_name=other rate=48000\n");
  ASSERT_TRUE(server.running()) << server.log();
  ReferenceRecording onQsink = heardOn(server, "qsink"), onOther = heardOn(server, "other");
  const auto references = sourceOutputs(server, 2);
  ASSERT_TRUE(references);
  Child play(player(makeIndexTone(server.dir(), 30)), {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(playing(server));
  Session session(server, server.dir() / "take.wav");
  ASSERT_TRUE(session.started());
  const char* sinks[] = {"other", "qsink", "other", "qsink"};
  for (int i = 0; i < 4; ++i) {
    session.until(1.5 + 1.1 * i);
    ASSERT_TRUE(pactl(server, {"set-default-sink", sinks[i]}));
  }
  session.until(6.0);
  // The references are where they started.
  const auto streams = sourceOutputs(server, 2);
  ASSERT_TRUE(streams);
  for (const auto& line : *references)
    EXPECT_NE(std::find(streams->begin(), streams->end(), line), streams->end()) << line << " moved or ended";
  auto r = session.stop();
  auto heard = onQsink.stop();
  const auto heardOnOther = onOther.stop();
  heard.insert(heard.end(), heardOnOther.begin(), heardOnOther.end());
  EXPECT_TRUE(keepsWhatWasHeard(r, heard, 0, kFragment));
}

// The sound server dies and comes back on the same socket a second later:
// tapwell records on, the outage is silence, the file keeps to the clock,
// and the tone and the mic are back after it. (A restarted null sink renders
// its first 2 s at once, before any short latency takes hold, so no monitor
// hears anything of those; the tone is looked for after them.)
TEST(TapwellTimeline, ARestartedServerIsRecordedOnWithTheOutageAsSilence) {
  PulseServer server(sinkAndMic(48000, kMicHz));
  ASSERT_TRUE(server.running()) << server.log();
  const auto tone = makeTone(server.dir(), kPlayedHz, 30);
  auto play = std::make_unique<Child>(player(tone), EnvChanges{{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(playing(server));
  Session session(server, server.dir() / "take.wav");
  ASSERT_TRUE(session.started());
  session.until(1.5);
  server.kill();
  const double killed = session.seconds();
  session.until(2.5);
  ASSERT_TRUE(server.restart()) << server.log();
  const double restarted = session.seconds();
  play = std::make_unique<Child>(player(tone), EnvChanges{{"PULSE_SERVER", server.address()}});
  EXPECT_FALSE(session.ended(1500ms)) << "tapwell ended with the server";
  session.until(restarted + 4.5);
  auto r = session.stop();
  ASSERT_TRUE(finishedWithMic(r));
  const Wav& w = *r.wav;
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), summaryOf(w));
  EXPECT_TRUE(lengthOnTheClock(r));
  const double length = static_cast<double>(w.frames()) / w.sampleRate;

  auto levels = blockLevels(w, 0, kPlayedHz);
  EXPECT_GE(shareAbove(levels, 0.3, killed - 0.1, 0.3), 0.8) << show(levels);
  EXPECT_GE(shareAbove(levels, restarted + 2.7, length - 0.2, 0.3), 0.8) << show(levels);
  auto mic = blockLevels(w, 2, kMicHz);
  EXPECT_GE(shareAbove(mic, restarted + 2.7, length - 0.2, 0.1), 0.8) << show(mic);
  // Silence from the kill until the new sink's first data.
  std::size_t silent = 0;
  for (std::size_t i = static_cast<std::size_t>((killed - 0.5) / kBlock);
       i < std::min(levels.size(), static_cast<std::size_t>((restarted + 2.7) / kBlock)); ++i)
    silent += levels[i] < 0.05;
  const double outage = restarted - killed;
  EXPECT_GT(silent * kBlock, outage - 0.2) << show(levels);
  EXPECT_LT(silent * kBlock, outage + 2.6) << show(levels);
}

// No server comes back: tapwell fills the wait with silence by the clock,
// then finishes the file and ends with status 1, saying why after the
// summary. (The wait is shortened from 30 s here.)
TEST(TapwellTimeline, AServerThatStaysAwayEndsTheRecordingAfterTheWait) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-sine sink=qsink frequency=1000\n");
  ASSERT_TRUE(server.running()) << server.log();
  Session session(server, server.dir() / "take.wav", {{"TAPWELL_RECONNECT_SECONDS", "2"}});
  ASSERT_TRUE(session.started());
  session.until(1.5);
  server.kill();
  auto r = session.end();
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_TRUE(r.wav) << r.err;
  const Wav& w = *r.wav;
  EXPECT_EQ(w.dataSize, w.fileSize - 44);
  EXPECT_EQ(w.dataSize % w.blockAlign, 0u);
  // 1.5 s recorded and 2 s waited.
  EXPECT_NEAR(static_cast<double>(w.frames()) / w.sampleRate, 3.5, 0.4);
  const std::string tail = r.err.substr(r.err.find('\n') + 1);
  EXPECT_TRUE(tail.starts_with(summaryOf(w) + "tapwell: capture failed: ")) << r.err;
  EXPECT_TRUE(tail.ends_with("\n") && std::count(tail.begin(), tail.end(), '\n') == 2) << r.err;
}

}  // namespace
