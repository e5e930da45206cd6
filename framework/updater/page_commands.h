// The self-update commands for pages: check, download, install, and download
// and install in one go. Every step runs on a worker and answers later, so a
// slow server never holds up the window. A release found by a check stays in
// the process under an id ("rid") that the page hands back to the later steps.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "framework/bridge/bridge.h"
#include "framework/updater/client.h"
#include "framework/updater/install.h"

namespace framework::updater {

// Every member starts empty ({}), so that a caller may name only some.
struct PageCommandOptions {
  // A fresh update client for every check.
  std::function<std::expected<UpdateClient, std::string>()> client{};
  // Runs a job on a worker thread (the framework's task runtime); empty: in place.
  std::function<void(std::function<void()>)> spawn{};
  // Moves the new bundle in when that needs administrator rights; empty:
  // the system's runner on the calling thread.
  AdminRunner admin{};
};

// plugin:updater|check {} -> null, or {version, currentVersion, notes,
//   pubDate, downloadUrl, rid};
// plugin:updater|download {rid} -> {size}, the package fetched and its
//   signature verified, kept for install;
// plugin:updater|install {rid} -> null, the downloaded package installed;
// plugin:updater|download_and_install {rid} -> null.
// After a successful install the page may call plugin:process|restart.
void addPageCommands(bridge::Registry& registry, PageCommandOptions options);

}  // namespace framework::updater
