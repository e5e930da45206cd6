// The recorder's lifecycle on the scripted backend, in process: start-up in
// order and its failures, the capture callback's conversion and writes, and
// the teardown's file fixes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "tests/recorder/fake_audio.h"
#include "recorder/recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/recorder/test_util.h"

namespace tapwell {
namespace {

using ::testing::ElementsAre;
using testsupport::FakeAudio;
using testsupport::FakeScript;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::u16At;
using testsupport::u32At;

// A recording state on a fresh file, as start-up leaves it before the first cycle.
struct Recording {
  TempDir dir;
  std::filesystem::path path = dir / "out.wav";
  State state;

  Recording() {
    state.outPath = path;
    state.sampleRate = 48000.0;
    state.file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    state.running = true;
    state.procID = 1;
  }
  ~Recording() {
    if (state.file >= 0) ::close(state.file);
  }
  std::vector<std::uint8_t> bytes() const { return readBytes(path); }
};

const float kStereo[8] = {0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 2.0f, 0.25f, -0.25f};
const float kMono[4] = {0.1f, 0.2f, 0.3f, 0.4f};
const AudioBuffer kStereoMono[] = {{2, sizeof kStereo, kStereo}, {1, sizeof kMono, kMono}};

TEST(Capture, FirstCycleWritesHeaderThenInterleavedFramesLaterCyclesOnlyFrames) {
  Recording r;
  capture(r.state, kStereoMono);
  EXPECT_EQ(r.state.channels, 3);
  EXPECT_EQ(r.state.dataBytes, 24u);
  auto bytes = r.bytes();
  ASSERT_EQ(bytes.size(), 44u + 24u);
  EXPECT_EQ(u16At(bytes, 22), 3);
  EXPECT_EQ(u32At(bytes, 4), 0u);  // sizes stay 0 until the patch
  EXPECT_EQ(u32At(bytes, 40), 0u);
  // Frame 0: left, right, microphone, each little-endian.
  EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.begin() + 50),
              ElementsAre(0xFF, 0x3F, 0x01, 0xC0, 0xCC, 0x0C));

  capture(r.state, kStereoMono);
  EXPECT_EQ(r.state.dataBytes, 48u);
  bytes = r.bytes();
  ASSERT_EQ(bytes.size(), 44u + 48u);
  EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.begin() + 68, bytes.begin() + 68));
}

TEST(Capture, CyclesThatCarryNothingLeaveTheFileAlone) {
  const float data[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const AudioBuffer noChannels[] = {{0, sizeof data, data}, {0, 0, nullptr}};
  {
    Recording r;
    r.state.running = false;
    capture(r.state, kStereoMono);
    EXPECT_EQ(r.state.channels, 0);
    EXPECT_EQ(r.state.dataBytes, 0u);
    EXPECT_TRUE(r.bytes().empty());
  }
  {
    Recording r;
    capture(r.state, BufferList{});
    capture(r.state, noChannels);
    EXPECT_EQ(r.state.channels, 0);
    EXPECT_TRUE(r.bytes().empty());
  }
}

TEST(Capture, FirstBufferShorterThanAFrameWritesHeaderButNoData) {
  Recording r;
  const AudioBuffer tooShort[] = {{2, 7, kStereo}, {1, sizeof kMono, kMono}};
  capture(r.state, tooShort);
  EXPECT_EQ(r.state.channels, 3);
  EXPECT_EQ(r.state.dataBytes, 0u);
  EXPECT_EQ(r.bytes().size(), 44u);
}

TEST(Capture, LaterCyclesKeepTheFirstWidth) {
  Recording r;
  capture(r.state, kStereoMono);
  const AudioBuffer stereoOnly[] = {{2, sizeof kStereo, kStereo}};
  capture(r.state, stereoOnly);
  const AudioBuffer wider[] = {{2, sizeof kStereo, kStereo}, {1, sizeof kMono, kMono}, {2, sizeof kStereo, kStereo}};
  capture(r.state, wider);
  EXPECT_EQ(r.state.channels, 3);
  EXPECT_EQ(r.state.dataBytes, 3u * 24u);
  const auto bytes = r.bytes();
  ASSERT_EQ(bytes.size(), 44u + 72u);
  EXPECT_EQ(u16At(bytes, 44 + 24 + 4), 0);  // frame 0 of the stereo-only cycle: mic silent
  EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.begin() + 68, bytes.begin() + 92));  // extra channels dropped
}

TEST(Capture, AfterAFailedWriteNothingMoreIsAppended) {
  Recording r;
  const int realFile = r.state.file;
  r.state.file = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(r.state.file, 0);
  capture(r.state, kStereoMono);  // the header write fails
  EXPECT_EQ(r.state.writeError.load(), ENOSPC);
  ::close(r.state.file);
  r.state.file = realFile;
  capture(r.state, kStereoMono);
  EXPECT_EQ(r.state.dataBytes, 0u);
  EXPECT_TRUE(r.bytes().empty());
}

FakeScript quietScript() { return FakeScript{}; }

// The program gathers cycles into fewer writes: the file gets them once the
// time gathered is reached, the rest at the finish, and a failed gathered
// write counts only what reached the file.
TEST(Capture, GatheredCyclesReachTheFileTogetherAndTheFinishWritesTheRest) {
  {
    Recording r;
    r.state.gatherSeconds = 8 / r.state.sampleRate;  // two cycles of four frames
    capture(r.state, kStereoMono);
    EXPECT_EQ(r.state.dataBytes, 0u);
    EXPECT_EQ(r.bytes().size(), 44u);  // the header goes at once
    capture(r.state, kStereoMono);
    EXPECT_EQ(r.state.dataBytes, 48u);
    capture(r.state, kStereoMono);
    EXPECT_EQ(r.bytes().size(), 44u + 48u);
    FakeAudio audio(quietScript());
    const Outcome outcome = finish(r.state, audio);
    EXPECT_EQ(outcome.summary, "tapwell: wrote 72 bytes, 3ch @48000Hz\n");
    const auto bytes = r.bytes();
    ASSERT_EQ(bytes.size(), 44u + 72u);
    EXPECT_EQ(u32At(bytes, 40), 72u);
    EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.begin() + 68, bytes.begin() + 92));
  }
  {
    Recording r;
    r.state.gatherSeconds = 8 / r.state.sampleRate;
    capture(r.state, kStereoMono);
    const int realFile = r.state.file;
    r.state.file = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(r.state.file, 0);
    capture(r.state, kStereoMono);
    EXPECT_EQ(r.state.writeError.load(), ENOSPC);
    EXPECT_EQ(r.state.dataBytes, 0u);
    ::close(r.state.file);
    r.state.file = realFile;
    capture(r.state, kStereoMono);  // nothing more after a failed write
    FakeAudio audio(quietScript());
    const Outcome outcome = finish(r.state, audio);
    EXPECT_EQ(outcome.failure, "tapwell: write failed: No space left on device\n");
    EXPECT_EQ(r.bytes().size(), 44u);
  }
}

TEST(Finish, TearsDownInOrderThenPatchesAndReportsTheCounts) {
  Recording r;
  FakeAudio audio(quietScript());
  capture(r.state, kStereoMono);
  const Outcome outcome = finish(r.state, audio);
  EXPECT_THAT(audio.calls(), ElementsAre("stop", "destroyIOProc", "destroyAggregateDevice", "destroyProcessTap"));
  EXPECT_EQ(outcome.summary, "tapwell: wrote 24 bytes, 3ch @48000Hz\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.failure.empty());
  EXPECT_EQ(r.state.file, -1);
  const auto bytes = r.bytes();
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
}

TEST(Finish, TeardownFailuresAreIgnored) {
  Recording r;
  FakeScript script;
  script.teardownStatus = -50;
  FakeAudio audio(script);
  capture(r.state, kStereoMono);
  const Outcome outcome = finish(r.state, audio);
  EXPECT_THAT(audio.calls(), ElementsAre("stop", "destroyIOProc", "destroyAggregateDevice", "destroyProcessTap"));
  EXPECT_EQ(outcome.summary, "tapwell: wrote 24 bytes, 3ch @48000Hz\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(u32At(r.bytes(), 40), 24u);
}

TEST(Finish, WithoutAProcedureOnlyTheDevicesAreDestroyed) {
  Recording r;
  r.state.procID.reset();
  FakeAudio audio(quietScript());
  (void)finish(r.state, audio);
  EXPECT_THAT(audio.calls(), ElementsAre("destroyAggregateDevice", "destroyProcessTap"));
}

TEST(Finish, StoppedBeforeAudioLeavesAnEmptyStereoWav) {
  Recording r;
  r.state.sampleRate = 44100.0;
  FakeAudio audio(quietScript());
  const Outcome outcome = finish(r.state, audio);
  EXPECT_EQ(outcome.summary, "tapwell: wrote 0 bytes, 0ch @44100Hz\n");
  const auto bytes = r.bytes();
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(u32At(bytes, 4), 36u);
  EXPECT_EQ(u16At(bytes, 22), 2);
  EXPECT_EQ(u32At(bytes, 24), 44100u);
  EXPECT_EQ(u32At(bytes, 28), 44100u * 4);
  EXPECT_EQ(u16At(bytes, 32), 4);
  EXPECT_EQ(u32At(bytes, 40), 0u);
}

TEST(Finish, PastFourGibibytesTheFieldsSaturateAndTheSummaryStaysTrue) {
  Recording r;
  FakeAudio audio(quietScript());
  capture(r.state, kStereoMono);
  r.state.dataBytes = (1ull << 32) - 10;  // as if the file had grown that far
  capture(r.state, kStereoMono);
  EXPECT_EQ(r.state.dataBytes, (1ull << 32) + 14);
  const Outcome outcome = finish(r.state, audio);
  EXPECT_EQ(outcome.summary, "tapwell: wrote 4294967310 bytes, 3ch @48000Hz\n");
  const auto bytes = r.bytes();
  EXPECT_EQ(u32At(bytes, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32At(bytes, 40), 0xFFFFFFFFu);
}

TEST(Finish, AFailedWriteIsReportedAfterTheSummary) {
  Recording r;
  FakeAudio audio(quietScript());
  capture(r.state, kStereoMono);
  r.state.writeError = ENOSPC;
  const Outcome outcome = finish(r.state, audio);
  EXPECT_EQ(outcome.summary, "tapwell: wrote 24 bytes, 3ch @48000Hz\n");
  EXPECT_EQ(outcome.failure, "tapwell: write failed: No space left on device\n");
  EXPECT_EQ(outcome.status, 1);
  const auto bytes = r.bytes();
  EXPECT_EQ(u32At(bytes, 40), 24u);  // patched with what reached the file
}

TEST(AggregateDescription, SubDevicesOutputFirstMicOnlyWhenDistinct) {
  struct Case {
    std::optional<std::string> input;
    std::vector<std::string> subDevices;
  };
  const Case cases[] = {
      {std::nullopt, {"out"}},
      {"out", {"out"}},
      {"mic", {"out", "mic"}},
  };
  for (const auto& c : cases) {
    const auto d = makeAggregateDescription("tap-uid", "out", c.input);
    EXPECT_EQ(d.subDevices, c.subDevices);
    EXPECT_EQ(d.name, "Quorvane Capture");
    EXPECT_EQ(d.mainSubDevice, "out");
    EXPECT_EQ(d.tapUID, "tap-uid");
    EXPECT_EQ(std::tie(d.isPrivate, d.isStacked, d.tapDriftCompensation, d.tapAutoStart), std::make_tuple(1, 0, 1, 1));
  }
}

TEST(AggregateDescription, EveryRunGetsAFreshUpperCaseUid) {
  const std::regex form(
      "ai\\.quorvane\\.capture\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const auto a = makeAggregateDescription("", "out", std::nullopt).uid;
  const auto b = makeAggregateDescription("", "out", std::nullopt).uid;
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(SampleRate, FallsBackTo48000WithoutAPositiveRate) {
  EXPECT_EQ(effectiveSampleRate(44100.0), 44100.0);
  EXPECT_EQ(effectiveSampleRate(0.0), 48000.0);
  EXPECT_EQ(effectiveSampleRate(-1.0), 48000.0);
  EXPECT_EQ(effectiveSampleRate(std::nan("")), 48000.0);
}

TEST(StartCapture, HandsTheBackendTheDescriptionAndStartsTheDevice) {
  TempDir dir;
  State state;
  state.outPath = dir / "start.wav";
  FakeScript script;
  script.inputUID = "mic";
  script.tapUID = std::nullopt;  // an unreadable tap UID is no failure
  script.sampleRate = std::nan("");
  FakeAudio audio(script);
  ASSERT_TRUE(startCapture(state, audio));
  EXPECT_THAT(audio.calls(),
              ElementsAre("createProcessTap", "tapUID", "defaultOutputDeviceUID", "defaultInputDeviceUID",
                          ::testing::StartsWith("createAggregateDevice"), "inputSampleRate", "createIOProc", "start"));
  const auto desc = audio.lastDescription();
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->tapUID, "");
  EXPECT_EQ(desc->subDevices, (std::vector<std::string>{"fake-output", "mic"}));
  EXPECT_EQ(state.sampleRate, 48000.0);
  EXPECT_EQ(state.tapID, 11u);
  EXPECT_EQ(state.aggID, 22u);
  EXPECT_EQ(state.procID, IOProcID{33});
  EXPECT_TRUE(state.running);
  (void)finish(state, audio);
}

const std::string kTapLine = testsupport::tapLine();

TEST(StartCapture, FailuresCarryTheirMessageAndOnlyTheIOProcStatus) {
  struct Case {
    FakeScript script;
    std::string line;
  };
  auto with = [](auto change) {
    FakeScript s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {with([](FakeScript& s) { s.tapStatus = -4; }),
       kTapLine},
      {with([](FakeScript& s) { s.tapID = 0; }),
       kTapLine},
      {with([](FakeScript& s) { s.outputUID = std::nullopt; }), "tapwell: no default output device\n"},
      {with([](FakeScript& s) { s.aggregateStatus = 1852797029; }), "tapwell: could not create aggregate device\n"},
      {with([](FakeScript& s) { s.ioProcStatus = -50; }), "tapwell: could not create IOProc (-50)\n"},
      {with([](FakeScript& s) { s.ioProcStatus = 560227702; }), "tapwell: could not create IOProc (560227702)\n"},
      {with([](FakeScript& s) { s.startStatus = 7; }), "tapwell: could not start capture\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    State state;
    state.outPath = dir / "x.wav";
    FakeAudio audio(c.script);
    const auto started = startCapture(state, audio);
    ASSERT_FALSE(started) << c.line;
    EXPECT_EQ(failureLine(started.error().message, started.error().code), c.line);
    if (state.file >= 0) ::close(state.file);
  }
}

// What ends the wait loop; the parent check is what stops a recording where
// no parent-death signal exists.
TEST(StopReason, SignalWriteFailureLostCaptureAndAGoneParent) {
  const pid_t parent = ::getppid();
  FakeScript lost;
  lost.lost = "gone";
  struct Case {
    const char* what;
    int stop;
    int writeError;
    FakeScript script;
    pid_t parent;
    StopReason reason;
  };
  const Case cases[] = {
      {"recording", 0, 0, FakeScript{}, parent, StopReason::None},
      {"signal", 1, 0, FakeScript{}, parent, StopReason::Signal},
      {"write failed", 0, ENOSPC, FakeScript{}, parent, StopReason::WriteFailed},
      {"capture lost", 0, 0, lost, parent, StopReason::CaptureFailed},
      {"new parent", 0, 0, FakeScript{}, parent + 1, StopReason::ParentGone},
  };
  for (const auto& c : cases) {
    State state;
    state.writeError = c.writeError;
    FakeAudio audio(c.script);
    if (c.script.lost) {  // reported once its (empty) script has played
      ObjectID agg = 0;
      IOProcID proc = 0;
      ASSERT_EQ(audio.createIOProc(agg, [](BufferList) {}, proc), 0);
      ASSERT_EQ(audio.start(agg, proc), 0);
      audio.waitDelivered();
    }
    gStop = c.stop;
    EXPECT_EQ(stopReason(state, audio, c.parent), c.reason) << c.what;
    gStop = 0;
  }
}

TEST(NullBackend, TapCreationFails) {
  ObjectID tap = 99;
  EXPECT_NE(makeSystemAudio()->createProcessTap(tap), 0);
}

}  // namespace
}  // namespace tapwell
