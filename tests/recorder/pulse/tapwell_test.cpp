// tapwell end to end: the real program records a private PulseAudio server
// while a tone plays into its default sink.
#include <gtest/gtest.h>

#include <thread>

#include "tests/recorder/pulse/tapwell_recording.h"

using namespace std::chrono_literals;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr int kPlayedHz = 1000;
constexpr int kMicHz = 300;

// The file is a well-formed WAV whose sizes agree with its length, it lasted
// as long as the recording did, and the summary line tells its real numbers.
void expectFinishedFile(const Recording& r, int channels) {
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.wav) << r.err;
  const Wav& w = *r.wav;
  EXPECT_EQ(w.channels, channels);
  EXPECT_EQ(w.sampleRate, 48000u);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.blockAlign, channels * 2);
  EXPECT_EQ(w.byteRate, 48000u * channels * 2);
  EXPECT_EQ(w.riffSize, w.fileSize - 8);
  EXPECT_EQ(w.dataSize, w.fileSize - 44);
  EXPECT_EQ(w.dataSize % w.blockAlign, 0u);
  // The stop lands within ~100 ms of the signal; allow a few percent.
  EXPECT_NEAR(static_cast<double>(w.frames()) / 48000.0, r.seconds, r.seconds * 0.04);
  auto lines = r.err.substr(r.err.find('\n') + 1);
  EXPECT_EQ(lines, summaryOf(w));
}

// Level of `hz` in one channel over the last second before the stop.
double lastSecondLevel(const Wav& w, int channel, int hz) {
  std::size_t end = w.frames() - 4800;
  return toneLevel(channelOf(w, channel, end - 48000, end), 48000, hz);
}

class TapwellRecording : public testing::TestWithParam<int> {};

TEST_P(TapwellRecording, PlayedToneOnLeftAndRightMicOnThirdChannel) {
  PulseServer server(sinkAndMic(48000, kMicHz));
  ASSERT_TRUE(server.running()) << server.log();
  auto tone = makeTone(server.dir(), kPlayedHz, 30);
  Child play({"paplay", tone.string()}, {{"PULSE_SERVER", server.address()}});
  auto out = server.dir() / "take.wav";

  auto r = record(server, out, 4.5, GetParam());
  ASSERT_EQ(r.err.rfind("tapwell: recording \xE2\x86\x92 " + out.string() + " (SIGTERM to stop)\n", 0), 0u)
      << r.err;
  expectFinishedFile(r, 3);
  ASSERT_TRUE(r.wav && r.wav->frames() > 96000);
  const Wav& w = *r.wav;
  for (int ch : {0, 1}) {
    EXPECT_GT(lastSecondLevel(w, ch, kPlayedHz), 0.3) << "channel " << ch;
    EXPECT_LT(lastSecondLevel(w, ch, kMicHz), 0.02) << "channel " << ch;
  }
  EXPECT_GT(lastSecondLevel(w, 2, kMicHz), 0.1);
  EXPECT_LT(lastSecondLevel(w, 2, kPlayedHz), 0.02);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, TapwellRecording, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

// When the default source is the sink's own monitor there is no separate
// input: only the tap's two channels.
TEST(Tapwell, MonitorAsDefaultSourceRecordsTwoChannels) {
  PulseServer server(
      "load-module module-null-sink sink_name=qsink rate=48000\n"
      "set-default-sink qsink\nset-default-source qsink.monitor\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto tone = makeTone(server.dir(), kPlayedHz, 30);
  Child play({"paplay", tone.string()}, {{"PULSE_SERVER", server.address()}});
  auto out = server.dir() / "take.wav";

  auto r = record(server, out, 3.5);
  expectFinishedFile(r, 2);
  ASSERT_TRUE(r.wav && r.wav->frames() > 96000);
  EXPECT_GT(lastSecondLevel(*r.wav, 0, kPlayedHz), 0.3);
  EXPECT_GT(lastSecondLevel(*r.wav, 1, kPlayedHz), 0.3);
}

// The message names the sound server (on macOS it names the permission).
TEST(Tapwell, NoSoundServerFailsAtTheTapAndCreatesNoFile) {
  auto dir = makeTempDir("quorvane-nopulse");
  auto out = dir / "take.wav";
  Child tapwell({TAPWELL_PATH, out.string()},
                {{"PULSE_SERVER", "unix:" + (dir / "native").string()},
                 {"HOME", dir.string()},
                 {"XDG_RUNTIME_DIR", dir.string()}});
  EXPECT_EQ(tapwell.wait(20s), 1);
  EXPECT_EQ(tapwell.err(),
            "tapwell: could not create system-audio tap \xE2\x80\x94 no sound server (PulseAudio or "
            "PipeWire) is reachable\n");
  EXPECT_EQ(tapwell.out(), "");
  EXPECT_FALSE(fs::exists(out));
  fs::remove_all(dir);
}

// A server with a microphone but no sink at all.
TEST(Tapwell, NoSinkFailsWithNoDefaultOutputDevice) {
  PulseServer server("load-module module-sine-source source_name=qmic\nset-default-source qmic\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto out = server.dir() / "take.wav";
  Child tapwell({TAPWELL_PATH, out.string()}, {{"PULSE_SERVER", server.address()}});
  EXPECT_EQ(tapwell.wait(20s), 1);
  EXPECT_EQ(tapwell.err(), "tapwell: no default output device\n");
  EXPECT_FALSE(fs::exists(out));
}

// A sink with nothing playing still records: silence, at the clock's pace.
TEST(Tapwell, SilenceIsRecordedAtWallClockPace) {
  PulseServer server(sinkAndMic(48000, kMicHz));
  ASSERT_TRUE(server.running()) << server.log();
  auto out = server.dir() / "take.wav";
  auto r = record(server, out, 3.0);
  expectFinishedFile(r, 3);
  ASSERT_TRUE(r.wav && r.wav->frames() > 48000);
  EXPECT_LT(lastSecondLevel(*r.wav, 0, kPlayedHz), 0.001);
}

}  // namespace
