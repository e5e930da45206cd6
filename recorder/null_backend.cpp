// The backend of a build without system-audio support: there is no tap to
// create, so the recorder stops at its first step.
#include "recorder/audio_system.h"

namespace tapwell {

namespace {

class NoAudio final : public AudioSystem {
 public:
  Status createProcessTap(ObjectID& tapID) override {
    tapID = 0;
    return -1;
  }
  std::optional<std::string> tapUID(ObjectID) override { return std::nullopt; }
  std::optional<std::string> defaultOutputDeviceUID() override { return std::nullopt; }
  std::optional<std::string> defaultInputDeviceUID() override { return std::nullopt; }
  Status createAggregateDevice(const AggregateDescription&, ObjectID& aggID) override {
    aggID = 0;
    return -1;
  }
  double inputSampleRate(ObjectID) override { return 0; }
  Status createIOProc(ObjectID, IOProc, IOProcID&) override { return -1; }
  Status start(ObjectID, IOProcID) override { return -1; }
  Status stop(ObjectID, IOProcID) override { return 0; }
  Status destroyIOProc(ObjectID, IOProcID) override { return 0; }
  Status destroyAggregateDevice(ObjectID) override { return 0; }
  Status destroyProcessTap(ObjectID) override { return 0; }
  std::optional<std::string> captureFailure() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<AudioSystem> makeSystemAudio() { return std::make_unique<NoAudio>(); }

}  // namespace tapwell
