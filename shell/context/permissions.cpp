#include "shell/context/permissions.h"

#include <string_view>

namespace quorvane {
namespace {

// Generated from command-keys.txt.
constexpr std::string_view kKeys[] = {
#include "command_keys.inc"
};

}  // namespace

framework::PermissionSet permissions() {
  framework::PermissionSet set;
  for (std::string_view key : kKeys) {
    set.allowed[std::string(key)] = {framework::GrantEntry{
        .local = true, .remoteUrlPattern = {}, .windows = {"main"}, .webviews = {}, .scope = std::nullopt}};
  }
  return set;
}

}  // namespace quorvane
