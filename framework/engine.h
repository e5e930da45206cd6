// The web engine's share of the user's disk: its folders (cache, cookies,
// local storage) kept to this user, and the downloads pages start, saved
// only where the user chose.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace framework::engine {

// Makes dir (absolute) a folder of this user only: creates it, and any
// missing parent, with mode 0700, or tightens an existing one to 0700.
// Fails when it is a link, not a folder, or another user's.
std::expected<void, std::string> privateDir(const std::filesystem::path& dir);

// Before the engine starts (the first web view): its cache and data
// folders made private, cookies kept across launches beside the local
// storage, and downloads asked for with a save dialog over the window of
// the page that started them. Does its work once per process; later calls
// return the first outcome.
std::expected<void, std::string> prepare();

// Removes the partial files of downloads still under way, as the app ends.
// Main thread only.
void dropUnfinished();

}  // namespace framework::engine
