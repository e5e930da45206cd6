// The system-audio tap on macOS 14.2 and later: a private, unmuted, global
// stereo process tap placed in a private aggregate device together with the
// default output device (and the default input device when it is another
// device). Kept to Core Audio's documented call sequence; everything else the
// recorder does is shared with Linux.
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio_system.h"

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
    auto callback = std::make_shared<IOProc>(std::move(proc));
    AudioDeviceIOProcID id = nullptr;
    // No dispatch queue: Core Audio calls the block on the device's IO thread.
    OSStatus status = AudioDeviceCreateIOProcIDWithBlock(
        &id, aggID, nullptr,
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
    if (status == noErr) procID = static_cast<IOProcID>(reinterpret_cast<std::uintptr_t>(id));
    return status;
  }

  Status start(ObjectID aggID, IOProcID procID) override { return AudioDeviceStart(aggID, toProc(procID)); }

  Status stop(ObjectID aggID, IOProcID procID) override { return AudioDeviceStop(aggID, toProc(procID)); }

  Status destroyIOProc(ObjectID aggID, IOProcID procID) override {
    return AudioDeviceDestroyIOProcID(aggID, toProc(procID));
  }

  Status destroyAggregateDevice(ObjectID aggID) override { return AudioHardwareDestroyAggregateDevice(aggID); }

  Status destroyProcessTap(ObjectID tapID) override {
    if (@available(macOS 14.2, *)) return AudioHardwareDestroyProcessTap(tapID);
    return kAudioHardwareUnsupportedOperationError;
  }

 private:
  static AudioDeviceIOProcID toProc(IOProcID id) {
    return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(id));
  }
};

}  // namespace

std::unique_ptr<AudioSystem> makeSystemAudio() { return std::make_unique<CoreAudioSystem>(); }

}  // namespace tapwell
