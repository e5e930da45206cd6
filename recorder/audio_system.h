// The system-audio operations the recorder relies on, one interface for every
// platform: Core Audio on macOS, PulseAudio on Linux, a scripted fake in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tapwell {

using ObjectID = std::uint32_t;  // 0 means no object
using Status = std::int32_t;     // 0 means success
using IOProcID = std::uint64_t;

// One buffer of an input buffer list: interleaved 32-bit float samples,
// `channels` per frame, `bytes` long. `data` may be null.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  const void* data = nullptr;
};

using BufferList = std::span<const AudioBuffer>;

// Called on the device's IO thread, one cycle at a time.
using IOProc = std::function<void(BufferList)>;

// What the recorder asks the platform to build: the tap placed in an
// aggregate device together with the output (and maybe input) device.
struct AggregateDescription {
  std::string name;                     // "Quorvane Capture"
  std::string uid;                      // "ai.quorvane.capture." + upper-case UUID
  int isPrivate = 1;
  int isStacked = 0;
  std::string mainSubDevice;            // the output device UID
  std::vector<std::string> subDevices;  // output first, then a distinct input
  std::string tapUID;
  int tapDriftCompensation = 1;
  int tapAutoStart = 1;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Success needs status 0 and a tap id other than 0.
  virtual Status createProcessTap(ObjectID& tapID) = 0;
  // Nothing is treated as the empty string.
  virtual std::optional<std::string> tapUID(ObjectID tapID) = 0;
  virtual std::optional<std::string> defaultOutputDeviceUID() = 0;
  virtual std::optional<std::string> defaultInputDeviceUID() = 0;
  virtual Status createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) = 0;
  // The input-scope sample rate; 0 (or not a number) when unknown.
  virtual double inputSampleRate(ObjectID aggID) = 0;
  virtual Status createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) = 0;
  // After status 0 the procedure runs every IO cycle until stop.
  virtual Status start(ObjectID aggID, IOProcID procID) = 0;
  // Once stop and destroyIOProc have returned, no callback runs or will start.
  virtual Status stop(ObjectID aggID, IOProcID procID) = 0;
  virtual Status destroyIOProc(ObjectID aggID, IOProcID procID) = 0;
  virtual Status destroyAggregateDevice(ObjectID aggID) = 0;
  virtual Status destroyProcessTap(ObjectID tapID) = 0;
  // Why capture cannot go on (the sound server or the device is gone), once
  // that has happened; nothing while it runs. Polled by the main thread.
  virtual std::optional<std::string> captureFailure() = 0;
};

// The platform's backend. A build without one returns a backend whose tap
// creation fails.
std::unique_ptr<AudioSystem> makeSystemAudio();

}  // namespace tapwell
