// Linux: Info.plist through libplist.
#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "framework/os/bundle_info_platform.h"

namespace framework::os::detail {

namespace fs = std::filesystem;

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

std::expected<BundleInfo, std::string> readInfoPlist(const fs::path&, const fs::path& file) {
  std::error_code ec;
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

}  // namespace framework::os::detail
