// Commands that need no window: application facts, path arithmetic and
// events. Window commands are in window_commands.h; the facilities (dialog,
// process, updater) register their own. The keys a page may be granted are
// listed in shell/context/command-keys.txt; a granted key without a handler
// answers notImplemented(key).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/bridge/bridge.h"
#include "framework/bridge/events.h"
#include "framework/context/context.h"

namespace framework::bridge {

std::string_view frameworkVersion();

// plugin:app|name, version, identifier, bundle_type, framework_version,
// supports_multiple_windows. Copies what it needs from the context.
void addAppCommands(Registry& registry, const Context& context);

// Maps a folder name of plugin:path|resolve_directory ("resource",
// "appData", "home", "temp", ...) to the folder, or a reason it has none.
using DirResolver = std::function<std::expected<std::filesystem::path, std::string>(std::string_view name)>;

// plugin:path|resolve_directory {directory, path?}, resolve {paths},
// normalize {path}, join {paths}, dirname {path}, extname {path},
// basename {path, ext?}, is_absolute {path}. Pure path arithmetic: nothing
// touches the file system (resolve starts from the working folder).
void addPathCommands(Registry& registry, DirResolver dirs);

// plugin:event|listen {event, handler} -> listener id, unlisten {event,
// eventId}, emit {event, payload?}, emit_to {target, event, payload?}.
void addEventCommands(Registry& registry, std::shared_ptr<EventHub> hub, DeliverySink sink);

}  // namespace framework::bridge
