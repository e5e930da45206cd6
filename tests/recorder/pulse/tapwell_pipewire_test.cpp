// tapwell through PipeWire's PulseAudio server, as most current Linux
// desktops run it: a private PipeWire with WirePlumber, a null sink to play
// into and a microphone made of a second null sink's monitor remapped into
// a source of its own (PipeWire's pulse server has no sine source).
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

const std::vector<std::vector<std::string>> kSetUp = {
    {"load-module", "module-null-sink", "sink_name=qsink", "rate=48000", "channels=2"},
    {"load-module", "module-null-sink", "sink_name=other", "rate=48000", "channels=2"},
    {"load-module", "module-null-sink", "sink_name=micsink", "rate=48000", "channels=1", "channel_map=mono"},
    {"load-module", "module-remap-source", "master=micsink.monitor", "source_name=qmic", "channels=1",
     "channel_map=mono"},
    {"set-default-sink", "qsink"},
    {"set-default-source", "qmic"},
};

double shareAbove(const std::vector<double>& v, std::size_t from, std::size_t to, double level) {
  to = std::min(to, v.size());
  if (from >= to) return 0;
  return static_cast<double>(std::count_if(v.begin() + static_cast<std::ptrdiff_t>(from),
                                           v.begin() + static_cast<std::ptrdiff_t>(to),
                                           [level](double x) { return x >= level; })) /
         static_cast<double>(to - from);
}

std::string show(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(2);
  for (double x : v) s << x << ' ';
  return s.str();
}

class TapwellPipeWireFixture : public testing::Test {
 public:
  const PipeWireServer& server() const { return *server_; }
  std::optional<std::string> input(std::size_t count) { return sinkInput(count); }

 protected:
  void SetUp() override {
    if (!PipeWireServer::installed()) GTEST_SKIP() << "pipewire, pipewire-pulse or wireplumber not installed";
    server_ = std::make_unique<PipeWireServer>(kSetUp);
    ASSERT_TRUE(server_->running()) << server_->log();
  }
  Child play(const std::string& sink, int hz) {
    auto tone = makeTone(server_->dir(), hz, 30);
    return Child({"paplay", "--device=" + sink, tone.string()}, {{"PULSE_SERVER", server_->address()}});
  }
  // The first stream playing into the server.
  std::optional<std::string> sinkInput(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      auto list = pactl(*server_, {"list", "short", "sink-inputs"});
      if (list && static_cast<std::size_t>(std::count(list->begin(), list->end(), '\n')) >= count)
        return list->substr(0, list->find('\t'));
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::unique_ptr<PipeWireServer> server_;
};
using TapwellPipeWire = TapwellPipeWireFixture;

TEST_F(TapwellPipeWire, RecordsThePlayedToneAndTheMicAndFollowsANewDefaultSink) {
  Child tone = play("qsink", kPlayedHz);
  auto player = sinkInput(1);
  ASSERT_TRUE(player);
  Child mic = play("micsink", kMicHz);
  ASSERT_TRUE(sinkInput(2));
  Session session(*server_, server_->dir() / "take.wav");
  ASSERT_TRUE(session.started());
  session.until(2.0);
  ASSERT_TRUE(pactl(*server_, {"set-default-sink", "other"}));
  ASSERT_TRUE(pactl(*server_, {"move-sink-input", *player, "other"}));
  const double switched = session.seconds();
  session.until(4.5);
  auto r = session.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.wav) << r.err;
  const Wav& w = *r.wav;
  ASSERT_EQ(w.channels, 3);
  EXPECT_EQ(w.dataSize, w.fileSize - 44);
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), summaryOf(w));
  EXPECT_NEAR(static_cast<double>(w.frames()) / w.sampleRate, r.seconds, 0.3);

  const auto afterSwitch = static_cast<std::size_t>((switched + 0.6) / 0.1);
  for (int ch : {0, 1}) {
    auto played = blockLevels(w, ch, kPlayedHz);
    EXPECT_GE(shareAbove(played, 3, 19, 0.3), 0.8) << "before, channel " << ch << ": " << show(played);
    EXPECT_GE(shareAbove(played, afterSwitch, played.size() - 2, 0.3), 0.8)
        << "after, channel " << ch << ": " << show(played);
    auto micInTap = blockLevels(w, ch, kMicHz);
    EXPECT_LT(*std::max_element(micInTap.begin(), micInTap.end()), 0.02) << show(micInTap);
  }
  auto micLevels = blockLevels(w, 2, kMicHz);
  EXPECT_GE(shareAbove(micLevels, 3, micLevels.size() - 1, 0.1), 0.8) << show(micLevels);
  auto tapInMic = blockLevels(w, 2, kPlayedHz);
  EXPECT_LT(*std::max_element(tapInMic.begin(), tapInMic.end()), 0.02) << show(tapInMic);
}

// A click tone playing into the default sink, which it follows. Returns once
// it plays and its sink has settled to the short latency.
bool playClicks(TapwellPipeWireFixture& f, std::unique_ptr<Child>& player, std::size_t streams = 1) {
  player = std::make_unique<Child>(
      std::vector<std::string>{"paplay", "--latency-msec=100", makeClickTone(f.server().dir(), kPlayedHz, 30).string()},
      EnvChanges{{"PULSE_SERVER", f.server().address()}});
  if (!f.input(streams)) return false;
  std::this_thread::sleep_for(1500ms);
  return true;
}

// tapwell is stopped for 2 s while the tone plays: the server holds the
// audio, and the file keeps every click on its second and the clock.
TEST_F(TapwellPipeWire, AStallOfTapwellLosesNothingAndAddsNothing) {
  Child mic = play("micsink", kMicHz);
  ASSERT_TRUE(sinkInput(1));
  std::unique_ptr<Child> player;
  ASSERT_TRUE(playClicks(*this, player, 2));
  Session session(*server_, server_->dir() / "take.wav");
  ASSERT_TRUE(session.started());
  auto r = recordThroughAStall(session);
  ASSERT_TRUE(finishedWithMic(r));
  EXPECT_TRUE(lengthOnTheClock(r));
  EXPECT_TRUE(clicksOnTheClock(clickFrames(*r.wav, 0), r.wav->sampleRate, r.wav->sampleRate / 20, 5))
      << show(blockLevels(*r.wav, 0, kPlayedHz));
  // The mic's backlog is the stall's too: no silence in its channel.
  auto micLevels = blockLevels(*r.wav, 2, kMicHz);
  EXPECT_GE(shareAbove(micLevels, 5, micLevels.size() - 2, 0.1), 0.95) << show(micLevels) << "\n" << r.err;
}


// What reached the sinks: both sinks' monitors linked into one recorder all
// along (PipeWire sums them; the player is on one sink at a time), never
// moved, never joined.
// Recording keeps no other output awake: the monitor standing by for a
// switch to it lets the sink sleep while nothing plays there.
TEST_F(TapwellPipeWire, OtherOutputsSleepWhileRecording) {
  auto asleep = [&] { return sinkState(server_->address(), "other") == "SUSPENDED"; };
  for (auto deadline = std::chrono::steady_clock::now() + 15s; !asleep() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(asleep()) << "the idle sink never slept";
  Session session(*server_, server_->dir() / "take.wav");
  ASSERT_TRUE(session.started());
  session.until(1.5);
  EXPECT_EQ(recordStreams(server_->address(), "other.monitor"), 1u);
  EXPECT_TRUE(asleep());
  EXPECT_TRUE(finishedWithMic(session.stop()));
}

class BothMonitors {
 public:
  explicit BothMonitors(const PipeWireServer& server)
      : env_{{"PIPEWIRE_RUNTIME_DIR", (server.dir() / "run").string()},
             {"XDG_RUNTIME_DIR", (server.dir() / "run").string()}},
        recording_({"pw-record", "--target", "0", "-P", "{ node.name = both }", "--rate", "48000", "--channels", "2",
                    "--format", "f32", "--latency", "10ms"},
                   server.dir() / "both.wav", env_) {}
  bool link() {
    for (const char* sink : {"qsink", "other"})
      for (const char* ch : {"FL", "FR"})
        for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
          Child pwLink({"pw-link", std::string(sink) + ":monitor_" + ch, std::string("both:input_") + ch}, env_);
          if (pwLink.wait(5s) == 0) break;
          if (std::chrono::steady_clock::now() > deadline) return false;
          std::this_thread::sleep_for(100ms);  // the recorder's ports are not there yet
        }
    return true;
  }
  std::vector<std::int64_t> stop() { return recording_.stop(); }

 private:
  EnvChanges env_;
  ReferenceRecording recording_;
};

// The user picks another output four times while a tone plays whose every
// frame carries its number; the player follows the default. On PipeWire the
// session manager moves the player within milliseconds, before a monitor
// opened then would deliver (25-75 ms): what the player plays on the new
// sink meanwhile must be in the file too. The file is held to what an
// unmoved recording of both monitors heard: nothing twice, and nothing of
// it missing but a single cycle of the graph (256 frames at tapwell's 10 ms
// fragments), which the server drops from a stream here and there (seen in
// a recording's first cycles and between switches, not at them).
TEST_F(TapwellPipeWire, SinkSwitchesLoseNothingTheMonitorsHeard) {
  constexpr std::int64_t kCycle = 256;
  Child player({"paplay", "--latency-msec=100", makeIndexTone(server_->dir(), 30).string()},
               {{"PULSE_SERVER", server_->address()}});
  ASSERT_TRUE(sinkInput(1));
  BothMonitors both(*server_);
  ASSERT_TRUE(both.link());
  std::this_thread::sleep_for(1500ms);
  Session session(*server_, server_->dir() / "take.wav");
  ASSERT_TRUE(session.started());
  const char* sinks[] = {"other", "qsink", "other", "qsink"};
  for (int i = 0; i < 4; ++i) {
    session.until(1.5 + 1.1 * i);
    ASSERT_TRUE(pactl(*server_, {"set-default-sink", sinks[i]}));
  }
  session.until(6.0);
  auto r = session.stop();
  const auto heard = both.stop();
  EXPECT_TRUE(keepsWhatWasHeard(r, heard, kCycle, static_cast<std::size_t>(kCycle)));
}

}  // namespace
