#include "framework/os/bundle_info.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#else
#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>
#endif

namespace framework::os {
namespace fs = std::filesystem;

#if defined(__APPLE__)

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

std::expected<BundleInfo, std::string> readBundleInfo(const fs::path& bundle) {
  if (!fs::is_regular_file(bundle / "Contents/Info.plist"))
    return std::unexpected("no Info.plist in " + bundle.string());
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

#else

namespace {

// Far above any real Info.plist; keeps a hostile one from being read whole.
constexpr std::uintmax_t kMaxPlistBytes = 1 << 20;

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

std::optional<std::string> stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

}  // namespace

std::expected<BundleInfo, std::string> readBundleInfo(const fs::path& bundle) {
  const fs::path file = bundle / "Contents/Info.plist";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected("no Info.plist in " + bundle.string());
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxPlistBytes) return std::unexpected("unreadable or oversized " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::unexpected("cannot read " + file.string());

  plist_t root = nullptr;
  // Chosen by the content, as the system's reader does.
  if (plist_is_binary(data.data(), static_cast<std::uint32_t>(data.size())))
    plist_from_bin(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  else
    plist_from_xml(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  std::unique_ptr<void, PlistFree> owned(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return std::unexpected(file.string() + " is not a property list with a dictionary");
  return BundleInfo{stringValue(root, "CFBundleExecutable"), stringValue(root, "CFBundleShortVersionString")};
}

#endif

}  // namespace framework::os
