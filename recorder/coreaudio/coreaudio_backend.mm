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
// A restart of the audio service takes every object we made with it (and
// our property listeners): the tap, the aggregate device and the IO
// procedure are made anew around the current defaults, retried every 150 ms
// for up to 30 s, and the time without a device is written as silence, so
// the file keeps to the clock. An aggregate device that dies otherwise, or a
// service that does not let us back in, is a capture failure.
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <mach/mach_time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/audio_system.h"

namespace tapwell {
namespace {

// Buffers beyond this many in one cycle are not handed on (an aggregate of a
// tap and two devices has a handful).
constexpr std::size_t kMaxBuffers = 64;
constexpr int64_t kRetryNanoseconds = 150 * NSEC_PER_MSEC;  // rebuilding after a service restart
constexpr double kRebuildSeconds = 30.0;                     // then the recording ends
constexpr std::size_t kSilenceFrames = 4096;                 // per cycle of filled silence

// Host time in seconds (mach_absolute_time's clock, the one IO cycles carry).
double hostSeconds(std::uint64_t hostTime) {
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    mach_timebase_info(&b);
    return b;
  }();
  return static_cast<double>(hostTime) * base.numer / base.denom / 1e9;
}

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
    const Status status = makeTap(tapID);
    if (status == noErr) publicTap_ = currentTap_ = tapID;
    return status;
  }

  Status makeTap(ObjectID& tapID) {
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
    sampleRate_ = fmt.mSampleRate > 0 ? fmt.mSampleRate : 48000.0;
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
    CoreAudioSystem* self = this;
    // No dispatch queue: Core Audio calls the block on the device's IO thread.
    return AudioDeviceCreateIOProcIDWithBlock(
        &id, device, nullptr,
        ^(const AudioTimeStamp* inNow, const AudioBufferList* inInputData, const AudioTimeStamp*, AudioBufferList*,
          const AudioTimeStamp*) {
          tapwell::AudioBuffer buffers[kMaxBuffers];
          std::size_t count = 0;
          if (inInputData) {
            count = std::min<std::size_t>(inInputData->mNumberBuffers, kMaxBuffers);
            for (std::size_t i = 0; i < count; ++i) {
              const ::AudioBuffer& b = inInputData->mBuffers[i];
              buffers[i] = tapwell::AudioBuffer{b.mNumberChannels, b.mDataByteSize, b.mData};
              self->layout_[i] = b.mNumberChannels;
            }
          }
          // Where the last cycle ended and what it carried: a rebuild fills
          // from there with silence of the same layout.
          self->layoutCount_ = count;
          self->lastCycle_.store((inNow && (inNow->mFlags & kAudioTimeStampHostTimeValid)) ? inNow->mHostTime
                                                                                          : mach_absolute_time(),
                                 std::memory_order_relaxed);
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
    if (@available(macOS 14.2, *)) return AudioHardwareDestroyProcessTap(tap(tapID));
    return kAudioHardwareUnsupportedOperationError;
  }

 private:
  static AudioDeviceIOProcID toProc(IOProcID id) {
    return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(id));
  }

  // The recorder keeps the first identifiers; they stand for the current ones.
  AudioObjectID agg(ObjectID id) const { return id == publicAgg_ ? currentAgg_ : id; }
  AudioObjectID tap(ObjectID id) const { return id == publicTap_ ? currentTap_ : id; }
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
      self->serviceRestarted();
    };
    addSystemListeners();
    watchAlive(currentAgg_);
  }

  void addSystemListeners() { changeSystemListeners(AudioObjectAddPropertyListenerBlock); }
  void removeSystemListeners() { changeSystemListeners(AudioObjectRemovePropertyListenerBlock); }

  // Adding and removing take the same arguments.
  using ListenerChange = OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, dispatch_queue_t,
                                      AudioObjectPropertyListenerBlock);
  void changeSystemListeners(ListenerChange change) {
    for (auto selector : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
      AudioObjectPropertyAddress address = globalAddress(selector);
      (void)change(kAudioObjectSystemObject, &address, queue_, onDefault_);
    }
    AudioObjectPropertyAddress restarted = globalAddress(kAudioHardwarePropertyServiceRestarted);
    (void)change(kAudioObjectSystemObject, &restarted, queue_, onService_);
  }

  // On the queue. After a restart of the audio service our object
  // identifiers and listeners are no longer valid (Apple: "any associated
  // application state, such as cached data or property listener callbacks,
  // must be re-established"). Make the tap, the aggregate device and the
  // procedure again; while the service does not let us, try again shortly.
  void serviceRestarted() {
    if (!listening_) return;
    const std::uint64_t now = mach_absolute_time();
    if (!rebuildingSince_) {
      rebuildingSince_ = now;
      unwatchAlive();
      // The old objects went with the old service; ending them is harmless
      // if any is left.
      (void)AudioDeviceStop(currentAgg_, toProc(currentProc_));
      (void)AudioDeviceDestroyIOProcID(currentAgg_, toProc(currentProc_));
      (void)AudioHardwareDestroyAggregateDevice(currentAgg_);
      if (@available(macOS 14.2, *)) (void)AudioHardwareDestroyProcessTap(currentTap_);
      removeSystemListeners();
      addSystemListeners();
    }
    if (rebuild()) {
      rebuildingSince_ = 0;
      return;
    }
    if (hostSeconds(now - rebuildingSince_) >= kRebuildSeconds) {
      setFailure("the audio service restarted and did not let us back in");
      return;
    }
    CoreAudioSystem* self = this;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kRetryNanoseconds), queue_, ^{
      if (self->rebuildingSince_) self->serviceRestarted();
    });
  }

  // A new tap in a new aggregate device around the current defaults, the
  // same callback, the time since the last cycle as silence, then start.
  bool rebuild() {
    ObjectID newTap = kAudioObjectUnknown;
    if (makeTap(newTap) != noErr || newTap == kAudioObjectUnknown) return false;
    const auto outputUID = defaultOutputDeviceUID();
    if (!outputUID) {
      if (@available(macOS 14.2, *)) (void)AudioHardwareDestroyProcessTap(newTap);
      return false;
    }
    const auto inputUID = defaultInputDeviceUID();
    AggregateDescription next = desc_;
    next.tapUID = tapUID(newTap).value_or("");
    next.mainSubDevice = *outputUID;
    next.subDevices = {*outputUID};
    if (inputUID && *inputUID != *outputUID) next.subDevices.push_back(*inputUID);
    next.uid = desc_.uid.substr(0, desc_.uid.size() - 36) + [[[NSUUID UUID] UUIDString] UTF8String];
    ObjectID newAgg = kAudioObjectUnknown;
    AudioDeviceIOProcID id = nullptr;
    if (makeAggregate(next, newAgg) != noErr) {
      if (@available(macOS 14.2, *)) (void)AudioHardwareDestroyProcessTap(newTap);
      return false;
    }
    if (registerProc(newAgg, id) != noErr) {
      (void)AudioHardwareDestroyAggregateDevice(newAgg);
      if (@available(macOS 14.2, *)) (void)AudioHardwareDestroyProcessTap(newTap);
      return false;
    }
    desc_ = next;
    currentTap_ = newTap;
    currentAgg_ = newAgg;
    currentProc_ = static_cast<IOProcID>(reinterpret_cast<std::uintptr_t>(id));
    // No device runs now, so the callback is ours to call from here.
    fillSilence();
    watchAlive(newAgg);
    if (AudioDeviceStart(newAgg, id) != noErr) {
      setFailure("could not start capture after the audio service restarted");
      return true;
    }
    return true;
  }

  void fillSilence() {
    const std::uint64_t last = lastCycle_.load(std::memory_order_relaxed);
    const std::size_t count = layoutCount_;
    if (last == 0 || count == 0) return;
    auto frames = static_cast<std::uint64_t>(hostSeconds(mach_absolute_time() - last) * sampleRate_);
    std::uint32_t widest = 1;
    for (std::size_t i = 0; i < count; ++i) widest = std::max(widest, layout_[i]);
    std::vector<float> zeros(kSilenceFrames * widest, 0.0f);
    tapwell::AudioBuffer buffers[kMaxBuffers];
    while (frames > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kSilenceFrames));
      for (std::size_t i = 0; i < count; ++i)
        buffers[i] = tapwell::AudioBuffer{layout_[i], static_cast<std::uint32_t>(n * layout_[i] * sizeof(float)),
                                          zeros.data()};
      (*callback_)(BufferList(buffers, count));
      frames -= n;
    }
    lastCycle_.store(mach_absolute_time(), std::memory_order_relaxed);
  }

  void unlisten() {
    if (!listening_) return;
    listening_ = false;
    rebuildingSince_ = 0;
    removeSystemListeners();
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
    if (!listening_ || rebuildingSince_) return;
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
  double sampleRate_ = 48000.0;
  ObjectID publicTap_ = kAudioObjectUnknown;
  ObjectID currentTap_ = kAudioObjectUnknown;  // written on the queue after a service restart
  std::uint64_t rebuildingSince_ = 0;          // host time; on the queue
  // The last IO cycle: when it was and its buffers' channel counts. Written
  // on the IO thread, read on the queue while no device runs.
  std::atomic<std::uint64_t> lastCycle_{0};
  std::array<std::uint32_t, kMaxBuffers> layout_{};
  std::size_t layoutCount_ = 0;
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
