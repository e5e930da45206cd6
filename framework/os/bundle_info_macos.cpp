// macOS: Info.plist through Core Foundation's bundle API.
// platform gap: written, not compiled here (macOS).
#include <CoreFoundation/CoreFoundation.h>

#include "framework/os/bundle_info_platform.h"

namespace framework::os::detail {

namespace fs = std::filesystem;

namespace {

template <class T>
struct CfRelease {
  T ref;
  ~CfRelease() {
    if (ref) CFRelease(ref);
  }
};

std::optional<std::string> stringValue(CFDictionaryRef dict, CFStringRef key) {
  auto value = CFDictionaryGetValue(dict, key);
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  auto text = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

std::expected<BundleInfo, std::string> readInfoPlist(const fs::path& bundle, const fs::path&) {
  const std::string path = bundle.string();
  CfRelease<CFURLRef> url{CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), true)};
  if (!url.ref) return std::unexpected("cannot name " + path);
  // Not CFBundleCreate: it caches bundles by location, and an update puts a
  // new bundle where the old one was.
  CfRelease<CFDictionaryRef> info{CFBundleCopyInfoDictionaryInDirectory(url.ref)};
  if (!info.ref) return std::unexpected("cannot read the Info.plist of " + path);
  return BundleInfo{stringValue(info.ref, CFSTR("CFBundleExecutable")),
                    stringValue(info.ref, CFSTR("CFBundleShortVersionString"))};
}

}  // namespace framework::os::detail
