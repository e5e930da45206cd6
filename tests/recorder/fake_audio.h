// A scripted AudioSystem for tests: every step can fail, the reported values
// are chosen, and chosen buffer lists are delivered on the fake's own IO
// thread one cycle at a time after start, like a real device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/audio_system.h"

namespace testsupport {

using tapwell::AggregateDescription;
using tapwell::AudioBuffer;
using tapwell::AudioSystem;
using tapwell::BufferList;
using tapwell::IOProc;
using tapwell::IOProcID;
using tapwell::ObjectID;
using tapwell::Status;

struct FakeBuffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;     // declared byte size
  bool hasData = true;         // false: the data pointer is null
  std::vector<float> samples;  // at least bytes / 4 of them when hasData
};
using FakeCycle = std::vector<FakeBuffer>;

// A buffer of `frames` frames of `channels` channels, every sample `value`.
FakeBuffer constantBuffer(std::uint32_t channels, std::uint32_t frames, float value);

struct FakeScript {
  Status tapStatus = 0;
  ObjectID tapID = 11;
  std::optional<std::string> tapUID = "fake-tap";
  std::optional<std::string> outputUID = "fake-output";
  std::optional<std::string> inputUID;
  Status aggregateStatus = 0;
  ObjectID aggID = 22;
  double sampleRate = 48000.0;
  Status ioProcStatus = 0;
  IOProcID procID = 33;
  Status startStatus = 0;
  Status teardownStatus = 0;  // returned by stop and the three destroys
  int stopDelayMs = 0;        // stop() sleeps this long before it halts the IO thread
  int periodMicros = 1000;    // between cycles
  std::vector<FakeCycle> cycles;
  std::string logPath;  // when set, every call is appended there as a line
  // Reported by captureFailure once every scripted cycle has been delivered.
  std::optional<std::string> lost;
};

// Parses the TAPWELL_FAKE text: blank-separated key=value entries, e.g.
//   tap=-1 tapid=0 tapuid=- output=- input=mic agg=5 rate=44100 ioproc=-50
//   start=3 teardown=-1 stopdelay=300 period=1000 log=/tmp/calls lost=device_gone
//   cycles=100*2:480:0.5,1:480:-0.25;1*2:4:null
// "-" means none; "_" in lost is a blank; a cycle is buffers CH:FRAMES[:VALUE|:null] joined by ",",
// optionally preceded by "N*" to repeat it; cycles are joined by ";".
FakeScript parseScript(const std::string& text);

class FakeAudio final : public AudioSystem {
 public:
  explicit FakeAudio(FakeScript script);
  ~FakeAudio() override;

  Status createProcessTap(ObjectID& tapID) override;
  std::optional<std::string> tapUID(ObjectID tapID) override;
  std::optional<std::string> defaultOutputDeviceUID() override;
  std::optional<std::string> defaultInputDeviceUID() override;
  Status createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) override;
  double inputSampleRate(ObjectID aggID) override;
  Status createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) override;
  Status start(ObjectID aggID, IOProcID procID) override;
  Status stop(ObjectID aggID, IOProcID procID) override;
  Status destroyIOProc(ObjectID aggID, IOProcID procID) override;
  Status destroyAggregateDevice(ObjectID aggID) override;
  Status destroyProcessTap(ObjectID tapID) override;
  std::optional<std::string> captureFailure() override;

  std::vector<std::string> calls() const;
  std::optional<AggregateDescription> lastDescription() const;
  // Blocks until every scripted cycle has been delivered.
  void waitDelivered() const;

 private:
  void record(std::string call);
  void deliver();

  FakeScript script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::optional<AggregateDescription> description_;
  IOProc proc_;
  std::thread io_;
  bool halt_ = false;
  bool delivered_ = false;
};

}  // namespace testsupport
