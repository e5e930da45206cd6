// The system-audio tap on macOS 14.2 and later: a private, unmuted, global
// stereo process tap placed in a private aggregate device together with the
// default output device (and the default input device when it is another
// device). Kept to Core Audio's documented call sequence; everything else the
// recorder does is shared with Linux.
//
// While recording, the backend follows the system: when the default output
// (or input) device changes, the aggregate device is rebuilt around the new
// one on a private serial queue, with the same tap and the same callback;
// the identifiers the recorder holds stay valid and name the current device.
// An aggregate device that dies, or a restart of the audio service, is a
// capture failure.
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "recorder/audio_system.h"

namespace tapwell {
namespace {

// Buffers beyond this many in one cycle are not handed on (an aggregate of a
// tap and two devices has a handful).
constexpr std::size_t kMaxBuffers = 64;

NSString* text(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

// Takes ownership of a string reference that a property read returned.
std::optional<std::string> adopt(CFStringRef ref) {
  if (!ref) return std::nullopt;
  NSString* s = CFBridgingRelease(ref);
  const char* utf8 = s.UTF8String;
  return utf8 ? std::optional<std::string>(utf8) : std::optional<std::string>(std::string());
}

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The device that the system object names for `selector`, by its UID.
std::optional<std::string> defaultDeviceUID(AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address = globalAddress(selector);
  AudioDeviceID device = 0;
  UInt32 size = sizeof(device);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr)
    return std::nullopt;
  // Used as it comes back: on the unknown object the next read fails.
  AudioObjectPropertyAddress uidAddress = globalAddress(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  size = sizeof(uid);
  if (AudioObjectGetPropertyData(device, &uidAddress, 0, nullptr, &size, &uid) != noErr) {
    if (uid) CFRelease(uid);
    return std::nullopt;
  }
  return adopt(uid);
}

class CoreAudioSystem final : public AudioSystem {
 public:
  CoreAudioSystem() : queue_(dispatch_queue_create("ai.quorvane.tapwell.follow", DISPATCH_QUEUE_SERIAL)) {}
  ~CoreAudioSystem() override { unlisten(); }

  Status createProcessTap(ObjectID& tapID) override {
    tapID = kAudioObjectUnknown;
    if (@available(macOS 14.2, *)) {
      @autoreleasepool {
        // Every process, none excluded, mixed to stereo; visible only to us;
        // the tapped audio keeps playing.
        CATapDescription* tapDesc = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:@[]];
        tapDesc.privateTap = YES;
        tapDesc.muteBehavior = CATapUnmuted;
        AudioObjectID tap = kAudioObjectUnknown;
        OSStatus status = AudioHardwareCreateProcessTap(tapDesc, &tap);
        tapID = tap;
        return status;
      }
    }
    return kAudioHardwareUnsupportedOperationError;
  }

  std::optional<std::string> tapUID(ObjectID tapID) override {
    if (@available(macOS 14.2, *)) {
      AudioObjectPropertyAddress address = globalAddress(kAudioTapPropertyUID);
      CFStringRef uid = nullptr;
      UInt32 size = sizeof(uid);
      (void)AudioObjectGetPropertyData(tapID, &address, 0, nullptr, &size, &uid);
      return adopt(uid);
    }
    return std::nullopt;
  }

  std::optional<std::string> defaultOutputDeviceUID() override {
    return defaultDeviceUID(kAudioHardwarePropertyDefaultOutputDevice);
  }

  std::optional<std::string> defaultInputDeviceUID() override {
    return defaultDeviceUID(kAudioHardwarePropertyDefaultInputDevice);
  }

  Status createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) override {
    aggID = kAudioObjectUnknown;
    const Status status = makeAggregate(desc, aggID);
    if (status == noErr) {
      desc_ = desc;
      publicAgg_ = currentAgg_ = aggID;
    }
    return status;
  }

  Status makeAggregate(const AggregateDescription& desc, ObjectID& aggID) {
    @autoreleasepool {
      NSMutableArray* subDevices = [NSMutableArray arrayWithCapacity:desc.subDevices.size()];
      for (const auto& uid : desc.subDevices) [subDevices addObject:@{@kAudioSubDeviceUIDKey : text(uid)}];
      // The flags are integer numbers, not booleans.
      NSDictionary* aggDesc = @{
        @kAudioAggregateDeviceNameKey : text(desc.name),
        @kAudioAggregateDeviceUIDKey : text(desc.uid),
        @kAudioAggregateDeviceIsPrivateKey : @(desc.isPrivate),
        @kAudioAggregateDeviceIsStackedKey : @(desc.isStacked),
        @kAudioAggregateDeviceMainSubDeviceKey : text(desc.mainSubDevice),
        @kAudioAggregateDeviceSubDeviceListKey : subDevices,
        @kAudioAggregateDeviceTapListKey : @[ @{
          @kAudioSubTapUIDKey : text(desc.tapUID),
          @kAudioSubTapDriftCompensationKey : @(desc.tapDriftCompensation),
        } ],
        @kAudioAggregateDeviceTapAutoStartKey : @(desc.tapAutoStart),
      };
      AudioObjectID agg = kAudioObjectUnknown;
      OSStatus status = AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)aggDesc, &agg);
      aggID = agg;
      return status;
    }
  }

  double inputSampleRate(ObjectID aggID) override {
    aggID = agg(aggID);
    AudioStreamBasicDescription fmt{};
    UInt32 size = sizeof(fmt);
    AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                          kAudioObjectPropertyElementMain};
    // A failed read leaves the record zero: the recorder falls back to 48000.
    (void)AudioObjectGetPropertyData(aggID, &address, 0, nullptr, &size, &fmt);
    return fmt.mSampleRate;
  }

  Status createIOProc(ObjectID aggID, IOProc proc, IOProcID& procID) override {
    procID = 0;
    callback_ = std::make_shared<IOProc>(std::move(proc));
    AudioDeviceIOProcID id = nullptr;
    const OSStatus status = registerProc(agg(aggID), id);
    if (status == noErr) publicProc_ = currentProc_ = procID = static_cast<IOProcID>(reinterpret_cast<std::uintptr_t>(id));
    return status;
  }

  OSStatus registerProc(AudioObjectID device, AudioDeviceIOProcID& id) {
    std::shared_ptr<IOProc> callback = callback_;
    // No dispatch queue: Core Audio calls the block on the device's IO thread.
    return AudioDeviceCreateIOProcIDWithBlock(
        &id, device, nullptr,
        ^(const AudioTimeStamp*, const AudioBufferList* inInputData, const AudioTimeStamp*, AudioBufferList*,
          const AudioTimeStamp*) {
          tapwell::AudioBuffer buffers[kMaxBuffers];
          std::size_t count = 0;
          if (inInputData) {
            count = std::min<std::size_t>(inInputData->mNumberBuffers, kMaxBuffers);
            for (std::size_t i = 0; i < count; ++i) {
              const ::AudioBuffer& b = inInputData->mBuffers[i];
              buffers[i] = tapwell::AudioBuffer{b.mNumberChannels, b.mDataByteSize, b.mData};
            }
          }
          (*callback)(BufferList(buffers, count));
        });
  }

  Status start(ObjectID aggID, IOProcID procID) override {
    const OSStatus status = AudioDeviceStart(agg(aggID), proc(procID));
    if (status == noErr) listen();
    return status;
  }

  // Stops following first, on the queue, after any rebuild under way, so
  // the device stopped here is the last one.
  Status stop(ObjectID aggID, IOProcID procID) override {
    endFollowing();
    return AudioDeviceStop(agg(aggID), proc(procID));
  }

  Status destroyIOProc(ObjectID aggID, IOProcID procID) override {
    return AudioDeviceDestroyIOProcID(agg(aggID), proc(procID));
  }

  Status destroyAggregateDevice(ObjectID aggID) override {
    endFollowing();
    return AudioHardwareDestroyAggregateDevice(agg(aggID));
  }

  std::optional<std::string> captureFailure() override {
    std::lock_guard lock(failureMutex_);
    return failure_;
  }

  Status destroyProcessTap(ObjectID tapID) override {
    if (@available(macOS 14.2, *)) return AudioHardwareDestroyProcessTap(tapID);
    return kAudioHardwareUnsupportedOperationError;
  }

 private:
  static AudioDeviceIOProcID toProc(IOProcID id) {
    return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(id));
  }

  // The recorder keeps the first identifiers; they stand for the current ones.
  AudioObjectID agg(ObjectID id) const { return id == publicAgg_ ? currentAgg_ : id; }
  AudioDeviceIOProcID proc(IOProcID id) const { return toProc(id == publicProc_ ? currentProc_ : id); }

  void setFailure(std::string reason) {
    std::lock_guard lock(failureMutex_);
    if (!failure_) failure_ = std::move(reason);
  }

  void endFollowing() {
    CoreAudioSystem* self = this;
    dispatch_sync(queue_, ^{
      self->unlisten();
    });
  }

  // Before the first rebuild can start; everything after runs on the queue.
  void listen() {
    if (listening_) return;
    listening_ = true;
    CoreAudioSystem* self = this;
    onDefault_ = ^(UInt32, const AudioObjectPropertyAddress*) {
      self->follow();
    };
    onService_ = ^(UInt32, const AudioObjectPropertyAddress*) {
      self->setFailure("the audio service restarted");
    };
    for (auto selector : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
      AudioObjectPropertyAddress address = globalAddress(selector);
      (void)AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, queue_, onDefault_);
    }
    AudioObjectPropertyAddress restarted = globalAddress(kAudioHardwarePropertyServiceRestarted);
    (void)AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &restarted, queue_, onService_);
    watchAlive(currentAgg_);
  }

  void unlisten() {
    if (!listening_) return;
    listening_ = false;
    for (auto selector : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
      AudioObjectPropertyAddress address = globalAddress(selector);
      (void)AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue_, onDefault_);
    }
    AudioObjectPropertyAddress restarted = globalAddress(kAudioHardwarePropertyServiceRestarted);
    (void)AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &restarted, queue_, onService_);
    unwatchAlive();
  }

  // The aggregate device stops being alive when a device it needs is gone
  // for good; a rebuild (below) replaces it before that is noticed, so only
  // the device in use is watched.
  void watchAlive(AudioObjectID device) {
    unwatchAlive();
    CoreAudioSystem* self = this;
    aliveDevice_ = device;
    onAlive_ = ^(UInt32, const AudioObjectPropertyAddress*) {
      UInt32 alive = 1;
      UInt32 size = sizeof(alive);
      AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
      if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive) != noErr || alive == 0)
        self->setFailure("the capture device went away");
    };
    AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    (void)AudioObjectAddPropertyListenerBlock(device, &address, queue_, onAlive_);
  }

  void unwatchAlive() {
    if (aliveDevice_ == kAudioObjectUnknown) return;
    AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    (void)AudioObjectRemovePropertyListenerBlock(aliveDevice_, &address, queue_, onAlive_);
    aliveDevice_ = kAudioObjectUnknown;
  }

  // On the serial queue: rebuild the aggregate device around the current
  // default devices, keeping the tap and the callback. The old device is
  // stopped before the new one starts, so the callback never runs twice at
  // once; the file simply goes on with the new device's cycles.
  void follow() {
    if (!listening_) return;
    const auto outputUID = defaultOutputDeviceUID();
    if (!outputUID) return;  // between devices: the next change brings one
    const auto inputUID = defaultInputDeviceUID();
    std::optional<std::string> currentInput;
    if (desc_.subDevices.size() > 1) currentInput = desc_.subDevices[1];
    const std::optional<std::string> wantedInput =
        inputUID && *inputUID != *outputUID ? inputUID : std::optional<std::string>();
    if (*outputUID == desc_.mainSubDevice && wantedInput == currentInput) return;

    AggregateDescription next = desc_;
    next.mainSubDevice = *outputUID;
    next.subDevices = {*outputUID};
    if (wantedInput) next.subDevices.push_back(*wantedInput);
    // A fresh UID: the old device may linger until it is destroyed.
    next.uid = desc_.uid.substr(0, desc_.uid.size() - 36) + [[[NSUUID UUID] UUIDString] UTF8String];

    (void)AudioDeviceStop(currentAgg_, toProc(currentProc_));
    (void)AudioDeviceDestroyIOProcID(currentAgg_, toProc(currentProc_));
    unwatchAlive();
    (void)AudioHardwareDestroyAggregateDevice(currentAgg_);

    ObjectID agg = kAudioObjectUnknown;
    AudioDeviceIOProcID id = nullptr;
    if (makeAggregate(next, agg) != noErr || registerProc(agg, id) != noErr) {
      setFailure("could not follow the new default device");
      return;
    }
    desc_ = next;
    currentAgg_ = agg;
    currentProc_ = static_cast<IOProcID>(reinterpret_cast<std::uintptr_t>(id));
    watchAlive(agg);
    if (AudioDeviceStart(agg, id) != noErr) setFailure("could not start the new default device");
  }

  dispatch_queue_t queue_;
  std::atomic<bool> listening_{false};
  AudioObjectPropertyListenerBlock onDefault_ = nil;
  AudioObjectPropertyListenerBlock onService_ = nil;
  AudioObjectPropertyListenerBlock onAlive_ = nil;
  AudioObjectID aliveDevice_ = kAudioObjectUnknown;

  AggregateDescription desc_;
  std::shared_ptr<IOProc> callback_;
  ObjectID publicAgg_ = kAudioObjectUnknown;
  ObjectID currentAgg_ = kAudioObjectUnknown;  // written on the queue while following
  IOProcID publicProc_ = 0;
  IOProcID currentProc_ = 0;

  std::mutex failureMutex_;
  std::optional<std::string> failure_;
};

}  // namespace

std::unique_ptr<AudioSystem> makeSystemAudio() { return std::make_unique<CoreAudioSystem>(); }

}  // namespace tapwell
