// tapwell end to end while the sound system changes under it: the mic from
// the first moment, a suspended sink, the default output switched or
// removed, the parent killed. Measured as the level of a
// tone per 100 ms block per channel.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "tests/recorder/pulse/tapwell_recording.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kPlayedHz = 1000;
constexpr int kMicHz = 300;
constexpr double kBlock = 0.1;  // seconds per level block

// A WAV whose sizes agree with its length and whose data is whole frames.
void expectFinished(const Wav& w) {
  EXPECT_EQ(w.riffSize, w.fileSize - 8);
  EXPECT_EQ(w.dataSize, w.fileSize - 44);
  EXPECT_EQ(w.dataSize % w.blockAlign, 0u);
}

// As long as the recording lasted, switches and stalls included.
void expectClockLength(const Recording& r) {
  ASSERT_TRUE(r.wav);
  EXPECT_NEAR(static_cast<double>(r.wav->frames()) / r.wav->sampleRate, r.seconds, 0.3);
}

// Blocks [from, to) seconds of a level series; `to` < 0 counts from the end.
std::vector<double> span(const std::vector<double>& levels, double from, double to) {
  auto first = static_cast<std::size_t>(from / kBlock);
  auto last = to < 0 ? levels.size() - static_cast<std::size_t>(-to / kBlock) : static_cast<std::size_t>(to / kBlock);
  last = std::min(last, levels.size());
  if (first >= last) return {};
  return {levels.begin() + static_cast<std::ptrdiff_t>(first), levels.begin() + static_cast<std::ptrdiff_t>(last)};
}

// The share of blocks at or above `level`: a loaded machine may let the
// player (or the server) miss a block now and then; a recorder fault shows
// as whole stretches below.
double shareAbove(const std::vector<double>& v, double level) {
  if (v.empty()) return 0;
  return static_cast<double>(std::count_if(v.begin(), v.end(), [level](double x) { return x >= level; })) /
         static_cast<double>(v.size());
}
double highest(const std::vector<double>& v) { return v.empty() ? 1 : *std::max_element(v.begin(), v.end()); }

std::string show(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(2);
  for (double x : v) s << x << ' ';
  return s.str();
}

// The index of the first sink input (the player), once it plays. An idle
// null sink has rendered up to 2 s ahead before the player's short latency
// takes hold; what it rendered then is gone for any monitor stream, so the
// player is given that long first.
std::optional<std::string> playingSinkInput(const PulseServer& server) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto list = pactl(server, {"list", "short", "sink-inputs"});
    if (list && !list->empty()) {
      std::this_thread::sleep_for(2500ms);
      return list->substr(0, list->find('\t'));
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A player with a short latency, so its sink renders (and its monitor
// delivers) in small steps: a null sink left to a 2 s latency delivers to a
// newly connected monitor stream only after up to 2 s, which is the sink's
// doing, not the recorder's.
std::vector<std::string> player(const std::filesystem::path& tone, const std::string& sink) {
  return {"paplay", "--latency-msec=50", "--device=" + sink, tone.string()};
}

// A change to the sound system `at` seconds after tapwell's start line;
// false when the change could not be made.
struct Step {
  double at;
  std::function<bool()> act;
};

struct Take {
  Recording r;
  std::vector<double> changed;  // when each step was done, as `at`
};

// One recording through a scenario: tapwell starts, the steps run at their
// moments, and it is stopped at `end` seconds. Fails unless tapwell started,
// every step worked and a finished three-channel file came out with status 0.
::testing::AssertionResult takeThrough(const PulseServer& server, const std::vector<Step>& steps, double end,
                                       Take& take) {
  Session session(server, server.dir() / "take.wav");
  if (!session.started()) return ::testing::AssertionFailure() << "tapwell did not start";
  for (const auto& step : steps) {
    session.until(step.at);
    if (!step.act()) return ::testing::AssertionFailure() << "the step at " << step.at << " s failed";
    take.changed.push_back(session.seconds());
  }
  session.until(end);
  take.r = session.stop();
  if (take.r.status != 0) return ::testing::AssertionFailure() << "status " << take.r.status << "\n" << take.r.err;
  if (!take.r.wav || take.r.wav->channels != 3)
    return ::testing::AssertionFailure() << "no three-channel file\n" << take.r.err;
  expectFinished(*take.r.wav);
  return ::testing::AssertionSuccess();
}

// A step that runs pactl against the server.
Step pactlAt(const PulseServer& server, double at, std::vector<std::string> args) {
  return {at, [&server, args] { return pactl(server, args).has_value(); }};
}

std::optional<std::string> moduleOf(const PulseServer& server, const std::string& argument) {
  auto list = pactl(server, {"list", "short", "modules"});
  if (!list) return std::nullopt;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);)
    if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
  return std::nullopt;
}

// Nothing plays, so the idle sink's monitor starts late: the microphone is
// in the file from its first moments all the same.
TEST(TapwellFollow, MicFromTheFirstMomentWhileNothingPlays) {
  PulseServer server(sinkAndMic(48000, kMicHz));
  ASSERT_TRUE(server.running()) << server.log();
  Take t;
  ASSERT_TRUE(takeThrough(server, {}, 3.0, t));
  auto mic = blockLevels(*t.r.wav, 2, kMicHz);
  EXPECT_GE(shareAbove(span(mic, 0.3, -0.1), 0.1), 0.8) << show(mic);
}

// The sink is suspended for 1.5 s: that time is in the file (as silence on
// the tap), the mic carries on through it, and the played tone is back
// afterwards.
TEST(TapwellFollow, ASuspendedSinkIsFilledByTheClockAndTheMicCarriesOn) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-sine sink=qsink frequency=1000\n");
  ASSERT_TRUE(server.running()) << server.log();
  Take t;
  ASSERT_TRUE(takeThrough(server,
                          {pactlAt(server, 1.0, {"suspend-sink", "qsink", "1"}),
                           pactlAt(server, 2.5, {"suspend-sink", "qsink", "0"})},
                          5.0, t));
  const double recorded = static_cast<double>(t.r.wav->frames()) / 48000.0;
  expectClockLength(t.r);
  auto mic = blockLevels(*t.r.wav, 2, kMicHz);
  EXPECT_GE(shareAbove(span(mic, 0.3, -0.1), 0.1), 0.8) << show(mic);
  auto left = blockLevels(*t.r.wav, 0, kPlayedHz);
  EXPECT_GE(shareAbove(span(left, recorded - 1.5, -0.2), 0.3), 0.8) << show(left);
}

// The user picks another output and the player moves to it: the recording
// follows, and the tone is in the file after the switch.
TEST(TapwellFollow, FollowsANewDefaultSink) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-null-sink sink_name=other rate=48000\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto tone = makeTone(server.dir(), kPlayedHz, 30);
  Child play(player(tone, "qsink"), {{"PULSE_SERVER", server.address()}});
  auto input = playingSinkInput(server);
  ASSERT_TRUE(input);
  Take t;
  ASSERT_TRUE(takeThrough(server,
                          {{1.5,
                            [&] {
                              return pactl(server, {"set-default-sink", "other"}) &&
                                     pactl(server, {"move-sink-input", *input, "other"});
                            }}},
                          4.5, t));
  const double switched = t.changed[0];
  expectClockLength(t.r);
  for (int ch : {0, 1}) {
    auto levels = blockLevels(*t.r.wav, ch, kPlayedHz);
    EXPECT_GE(shareAbove(span(levels, 0.5, 1.4), 0.3), 0.8) << "before, channel " << ch << ": " << show(levels);
    // Within about half a second of the switch.
    EXPECT_GE(shareAbove(span(levels, switched + 0.6, -0.2), 0.3), 0.8) << "after, channel " << ch << ": " << show(levels);
  }
}

// Recording keeps no other output awake: the monitor standing by for a
// switch to it lets the sink sleep while nothing plays there.
TEST(TapwellFollow, OtherOutputsSleepWhileRecording) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-null-sink sink_name=other rate=48000\n" +
                     "load-module module-suspend-on-idle timeout=1\n");
  ASSERT_TRUE(server.running()) << server.log();
  Session session(server, server.dir() / "take.wav");
  ASSERT_TRUE(session.started());
  session.until(2.5);
  EXPECT_EQ(recordStreams(server.address(), "other.monitor"), 1u);
  EXPECT_EQ(sinkState(server.address(), "other"), "SUSPENDED");
  EXPECT_TRUE(finishedWithMic(session.stop()));
}

// The default sink goes away: the server picks the other sink, and the tap
// follows it; the microphone never lands in left or right.
TEST(TapwellFollow, ARemovedDefaultSinkNeverPutsTheMicIntoTheTap) {
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-null-sink sink_name=other rate=48000\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto module = moduleOf(server, "sink_name=qsink ");
  ASSERT_TRUE(module);
  auto tone = makeTone(server.dir(), kPlayedHz, 30);
  Child play(player(tone, "other"), {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(playingSinkInput(server));
  Take t;
  ASSERT_TRUE(takeThrough(server, {pactlAt(server, 1.0, {"unload-module", *module})}, 3.5, t));
  const double removed = t.changed[0];
  expectClockLength(t.r);
  for (int ch : {0, 1}) {
    auto mic = blockLevels(*t.r.wav, ch, kMicHz);
    EXPECT_LT(highest(mic), 0.02) << "channel " << ch << ": " << show(mic);
    auto tone = blockLevels(*t.r.wav, ch, kPlayedHz);
    EXPECT_GE(shareAbove(span(tone, removed + 0.6, -0.2), 0.3), 0.8) << "channel " << ch << ": " << show(tone);
  }
  auto mic = blockLevels(*t.r.wav, 2, kMicHz);
  EXPECT_GE(shareAbove(span(mic, 0.3, -0.1), 0.1), 0.8) << show(mic);
}

// The default input changes: the mic channel follows it.
TEST(TapwellFollow, FollowsANewDefaultSource) {
  PulseServer server(sinkAndMic(48000, kMicHz) +
                     "load-module module-sine-source source_name=othermic frequency=500 rate=48000\n");
  ASSERT_TRUE(server.running()) << server.log();
  Take t;
  ASSERT_TRUE(takeThrough(server, {pactlAt(server, 1.5, {"set-default-source", "othermic"})}, 6.0, t));
  auto before = blockLevels(*t.r.wav, 2, kMicHz);
  EXPECT_GE(shareAbove(span(before, 0.3, 1.4), 0.1), 0.8) << show(before);
  // A sine source posts up to 2 s at a time, so allow that long.
  auto after = blockLevels(*t.r.wav, 2, 500);
  EXPECT_GE(shareAbove(span(after, 4.5, -0.1), 0.1), 0.8) << show(after);
  EXPECT_LT(highest(span(before, 4.5, -0.1)), 0.02) << show(before);
}

// The process that started tapwell is SIGKILLed (as the shell does to the
// runtime server): tapwell finishes the file and exits 0.
TEST(TapwellFollow, AKilledParentLeavesAFinishedFile) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // so the orphan is ours to reap
  PulseServer server(sinkAndMic(48000, kMicHz) + "load-module module-sine sink=qsink frequency=1000\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto out = server.dir() / "take.wav";
  Child parent({"sh", "-c", "\"$0\" \"$1\" & echo $!; wait", TAPWELL_PATH, out.string()}, clientEnv(server));
  ASSERT_TRUE(parent.waitForStderr(" (SIGTERM to stop)\n", 20s)) << parent.err();
  const pid_t tapwell = std::stoi(parent.out());
  std::this_thread::sleep_for(1500ms);
  parent.signal(SIGKILL);
  parent.wait(20s);  // returns once tapwell, which holds the pipes, has gone
  int status = 0;
  pid_t reaped = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; reaped == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    reaped = ::waitpid(tapwell, &status, WNOHANG);
  if (reaped == 0) {  // still recording without its parent
    ::kill(tapwell, SIGKILL);
    ::waitpid(tapwell, nullptr, 0);
    FAIL() << "tapwell went on after its parent was killed";
  }
  ASSERT_EQ(reaped, tapwell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << parent.err();
  auto wav = readWav(out);
  ASSERT_TRUE(wav);
  expectFinished(*wav);
  EXPECT_GT(wav->frames(), 48000u);
  EXPECT_TRUE(parent.err().ends_with(summaryOf(*wav))) << parent.err();
}

}  // namespace
