// The PulseAudio backend through the recorder's interface, against a private
// PulseAudio server started by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "recorder/audio_system.h"
#include "tests/recorder/pulse/support.h"

using namespace std::chrono_literals;
using namespace testsupport;
using tapwell::AggregateDescription;
using tapwell::AudioBuffer;
using tapwell::BufferList;
using tapwell::IOProcID;
using tapwell::ObjectID;

namespace {

class ServerEnv {
 public:
  explicit ServerEnv(const std::string& address) { ::setenv("PULSE_SERVER", address.c_str(), 1); }
  ~ServerEnv() { ::unsetenv("PULSE_SERVER"); }
};

AggregateDescription describe(const std::string& output, const std::optional<std::string>& mic,
                              const std::string& tapUID) {
  AggregateDescription d;
  d.name = "Quorvane Capture";
  d.uid = "ai.quorvane.capture.00000000-0000-4000-8000-000000000000";
  d.mainSubDevice = output;
  d.subDevices = {output};
  if (mic && *mic != output) d.subDevices.push_back(*mic);
  d.tapUID = tapUID;
  return d;
}

struct DeviceCase {
  const char* what;
  std::string modules;
  std::optional<std::string> output, input, tap;
  double rate;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.what; }

class DeviceLookup : public testing::TestWithParam<DeviceCase> {};

// What the recorder's start-up reads, for the server layouts it meets.
TEST_P(DeviceLookup, FindsDevicesThroughServerDefaults) {
  const auto& c = GetParam();
  PulseServer server(c.modules);
  ASSERT_TRUE(server.running()) << server.log();
  ServerEnv env(server.address());
  auto audio = tapwell::makeSystemAudio();

  EXPECT_EQ(audio->defaultOutputDeviceUID(), c.output);
  EXPECT_EQ(audio->defaultInputDeviceUID(), c.input);

  // A reachable server always gives a tap; without a sink it hears nothing
  // and has no UID, and the recorder stops at the missing output device.
  ObjectID tap = 12345;
  ASSERT_EQ(audio->createProcessTap(tap), 0);
  ASSERT_NE(tap, 0u);
  EXPECT_EQ(audio->tapUID(tap), c.tap);
  if (!c.tap) return;

  ObjectID agg = 0;
  ASSERT_EQ(audio->createAggregateDevice(describe(*c.output, c.input, *c.tap), agg), 0);
  EXPECT_NE(agg, 0u);
  EXPECT_EQ(audio->inputSampleRate(agg), c.rate);
  EXPECT_EQ(audio->destroyAggregateDevice(agg), 0);
  EXPECT_EQ(audio->destroyProcessTap(tap), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeviceLookup,
    testing::Values(
        DeviceCase{"SinkAndMic", sinkAndMic(), "qsink", "qmic", "qsink.monitor", 48000},
        DeviceCase{"MonitorIsDefaultSource",
                   "load-module module-null-sink sink_name=qsink rate=44100\n"
                   "set-default-sink qsink\nset-default-source qsink.monitor\n",
                   "qsink", std::nullopt, "qsink.monitor", 44100},
        // The monitor follows the default sink, not the first or a name guess.
        DeviceCase{"SecondSinkIsDefault",
                   "load-module module-null-sink sink_name=first\n"
                   "load-module module-null-sink sink_name=second rate=32000\n"
                   "set-default-sink second\nset-default-source first.monitor\n",
                   "second", std::nullopt, "second.monitor", 32000},
        DeviceCase{"NoSink",
                   "load-module module-sine-source source_name=qmic\n"
                   "set-default-source qmic\n",
                   std::nullopt, "qmic", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PulseBackend, NoReachableServerFailsTheTap) {
  auto dir = makeTempDir("quorvane-nopulse");
  ServerEnv env("unix:" + (dir / "native").string());
  auto audio = tapwell::makeSystemAudio();
  ObjectID tap = 7;
  EXPECT_NE(audio->createProcessTap(tap), 0);
  EXPECT_EQ(tap, 0u);
  EXPECT_EQ(audio->defaultOutputDeviceUID(), std::nullopt);
  EXPECT_EQ(audio->defaultInputDeviceUID(), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(PulseBackend, RefusesForeignTapAndUnknownObjects) {
  PulseServer server(sinkAndMic());
  ASSERT_TRUE(server.running()) << server.log();
  ServerEnv env(server.address());
  auto audio = tapwell::makeSystemAudio();
  ObjectID tap = 0, agg = 0;
  ASSERT_EQ(audio->createProcessTap(tap), 0);

  EXPECT_NE(audio->createAggregateDevice(describe("qsink", "qmic", "other.monitor"), agg), 0);
  EXPECT_NE(audio->createAggregateDevice(describe("nosuchsink", std::nullopt, "qsink.monitor"), agg), 0);
  EXPECT_NE(audio->createAggregateDevice(describe("qsink", "nosuchmic", "qsink.monitor"), agg), 0);
  EXPECT_EQ(agg, 0u);

  ASSERT_EQ(audio->createAggregateDevice(describe("qsink", "qmic", "qsink.monitor"), agg), 0);
  IOProcID proc = 0;
  EXPECT_NE(audio->createIOProc(agg + 1, [](BufferList) {}, proc), 0);
  EXPECT_EQ(proc, 0u);
  ASSERT_EQ(audio->createIOProc(agg, [](BufferList) {}, proc), 0);
  EXPECT_NE(audio->start(agg, proc + 1), 0);
  EXPECT_EQ(audio->tapUID(tap + 1), std::nullopt);
  EXPECT_EQ(audio->inputSampleRate(agg + 1), 0);
}

// Everything one recording sees: cycles on one IO thread, the monitor's
// stereo buffer first and the mic's after it, the played tone on the
// monitor, the sine on the mic, silence delivered while nothing plays, and
// nothing after stop.
TEST(PulseBackend, DeliversMonitorAndMicCyclesUntilStopped) {
  PulseServer server(sinkAndMic(48000, 300));
  ASSERT_TRUE(server.running()) << server.log();
  ServerEnv env(server.address());
  auto tone = makeTone(server.dir(), 1000, 10);
  auto audio = tapwell::makeSystemAudio();

  ObjectID tap = 0, agg = 0;
  ASSERT_EQ(audio->createProcessTap(tap), 0);
  auto output = audio->defaultOutputDeviceUID();
  auto mic = audio->defaultInputDeviceUID();
  ASSERT_TRUE(output && mic);
  ASSERT_EQ(audio->createAggregateDevice(describe(*output, mic, *audio->tapUID(tap)), agg), 0);
  ASSERT_EQ(audio->inputSampleRate(agg), 48000);

  struct Seen {
    std::mutex m;  // only to hand the data to the test thread
    std::vector<float> left, right, micSamples;
    std::set<std::thread::id> threads;
    std::vector<std::string> layoutFaults;
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<long> cycles{0};
  } seen;

  IOProcID proc = 0;
  auto collect = [&seen](BufferList list) {
    if (seen.inside.fetch_add(1) != 0) seen.overlaps++;
    seen.cycles++;
    std::lock_guard lock(seen.m);
    seen.threads.insert(std::this_thread::get_id());
    if (list.size() != 2 || list[0].channels != 2 || list[1].channels != 1 || !list[0].data ||
        !list[1].data || list[0].bytes != 2 * list[1].bytes || list[0].bytes % 8 != 0)
      seen.layoutFaults.push_back("cycle " + std::to_string(seen.cycles.load()));
    else {
      auto* mon = static_cast<const float*>(list[0].data);
      auto* m = static_cast<const float*>(list[1].data);
      for (std::size_t f = 0; f < list[0].bytes / 8; ++f) {
        seen.left.push_back(mon[2 * f]);
        seen.right.push_back(mon[2 * f + 1]);
        seen.micSamples.push_back(m[f]);
      }
    }
    seen.inside--;
  };
  ASSERT_EQ(audio->createIOProc(agg, collect, proc), 0);

  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(audio->start(agg, proc), 0);
  // An idle null sink may hold back the monitor's first data for a while.
  auto framesSoFar = [&seen] {
    std::lock_guard lock(seen.m);
    return seen.left.size();
  };
  while (framesSoFar() == 0 && std::chrono::steady_clock::now() - started < 5s)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  std::size_t silentFrames = framesSoFar();
  {
    Child play({"paplay", tone.string()}, {{"PULSE_SERVER", server.address()}});
    std::this_thread::sleep_for(1500ms);
  }
  // Both streams carry the name and the device UID.
  Child list({"pactl", "list", "source-outputs"}, {{"PULSE_SERVER", server.address()}});
  ASSERT_EQ(list.wait(10s), 0);
  std::string streams = list.out();
  auto count = [&streams](const std::string& what) {
    std::size_t n = 0;
    for (auto at = streams.find(what); at != std::string::npos; at = streams.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("media.name = \"Quorvane Capture\""), 2u) << streams;
  EXPECT_EQ(count("quorvane.capture.uid = \"" + describe("", std::nullopt, "").uid + "\""), 2u);
  ASSERT_EQ(audio->stop(agg, proc), 0);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(audio->destroyIOProc(agg, proc), 0);

  long cyclesAtStop = seen.cycles.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.cycles.load(), cyclesAtStop) << "callback ran after stop";

  std::lock_guard lock(seen.m);
  EXPECT_TRUE(seen.layoutFaults.empty()) << seen.layoutFaults.size() << " bad cycles, first "
                                         << seen.layoutFaults.front();
  EXPECT_EQ(seen.overlaps.load(), 0);
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());

  // Continuous delivery: silence counts, so frames follow the clock.
  double frames = static_cast<double>(seen.left.size());
  EXPECT_NEAR(frames / 48000.0, elapsed, elapsed * 0.05);
  // ~10 ms cycles, not the server's default 2 s fragments.
  EXPECT_LT(frames / static_cast<double>(seen.cycles.load()), 48000 * 0.05);

  auto slice = [](const std::vector<float>& v, std::size_t from, std::size_t n) {
    return std::vector<float>(v.begin() + from, v.begin() + std::min(v.size(), from + n));
  };
  ASSERT_GT(seen.left.size(), silentFrames + 48000);
  std::size_t quiet = silentFrames / 4, loud = seen.left.size() - 36000;
  EXPECT_LT(toneLevel(slice(seen.left, quiet, 24000), 48000, 1000), 0.01);
  for (auto* ch : {&seen.left, &seen.right}) {
    EXPECT_GT(toneLevel(slice(*ch, loud, 24000), 48000, 1000), 0.3);
    EXPECT_LT(toneLevel(slice(*ch, loud, 24000), 48000, 300), 0.02);
  }
  EXPECT_GT(toneLevel(slice(seen.micSamples, loud, 24000), 48000, 300), 0.1);
  EXPECT_LT(toneLevel(slice(seen.micSamples, loud, 24000), 48000, 1000), 0.01);

  EXPECT_EQ(audio->destroyAggregateDevice(agg), 0);
  EXPECT_EQ(audio->destroyProcessTap(tap), 0);
}

// A second recording with the same backend after a full teardown.
TEST(PulseBackend, RecordsAgainAfterTeardown) {
  PulseServer server(sinkAndMic());
  ASSERT_TRUE(server.running()) << server.log();
  ServerEnv env(server.address());
  auto audio = tapwell::makeSystemAudio();
  for (int round = 0; round < 2; ++round) {
    ObjectID tap = 0, agg = 0;
    IOProcID proc = 0;
    std::atomic<long> frames{0};
    ASSERT_EQ(audio->createProcessTap(tap), 0) << round;
    ASSERT_EQ(audio->createAggregateDevice(describe("qsink", std::nullopt, "qsink.monitor"), agg), 0);
    ASSERT_EQ(audio->createIOProc(
                  agg,
                  [&frames](BufferList list) {
                    if (list.size() == 1) frames += list[0].bytes / 8;
                  },
                  proc),
              0);
    ASSERT_EQ(audio->start(agg, proc), 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frames.load() < 48000 * 0.2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(audio->stop(agg, proc), 0);
    EXPECT_EQ(audio->destroyIOProc(agg, proc), 0);
    EXPECT_EQ(audio->destroyAggregateDevice(agg), 0);
    EXPECT_EQ(audio->destroyProcessTap(tap), 0);
    EXPECT_GE(frames.load(), 48000 * 0.2) << round;
  }
}

}  // namespace
