// Test support for real windows: a private Xvfb, launching programs with a
// chosen environment, waiting for conditions, and acting on windows the way a
// user or a window manager would.
// platform gap: X11 and Linux only (Xvfb, xdotool, a child subreaper); the
// window tests do not run on macOS.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An Xvfb on a free display number, ended with the object.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};


struct Process {
  pid_t pid = -1;
  fs::path out, err;
};

Process launch(const fs::path& exe, const std::vector<std::string>& args, const EnvChanges& env,
               const fs::path& outputDir);

// The wait status once pid has ended, or nothing after timeout.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout);

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Makes this process adopt orphans, so a server whose shell ended can be
// reaped here and its end examined.
void becomeSubreaper();
// Reaps every ended child without blocking.
void reapAll();

std::vector<nlohmann::json> readLog(const fs::path& p);
// The records of one kind ("ev" field).
std::vector<nlohmann::json> records(const fs::path& p, const std::string& ev);

// Runs a command line with DISPLAY set; its standard output.
std::string runWithDisplay(const std::string& display, const std::string& command);

// A visible top-level window whose title is exactly title.
std::optional<unsigned long> findWindow(const std::string& display, const std::string& title);

// What a window manager sends when the user clicks the close button.
void requestClose(const std::string& display, unsigned long window);

// Points at the window and types keys (xdotool key syntax, e.g. "ctrl+q").
void typeKeys(const std::string& display, unsigned long window, const std::string& keys);

// Outer width and height of a window.
std::pair<int, int> windowSize(const std::string& display, unsigned long window);

// A test with a private X display and a folder of its own; it adopts the
// orphans of what it starts and reaps them at the end.
class DesktopTest : public ::testing::Test {
 protected:
  explicit DesktopTest(std::string stem = "desktop-test") : stem_(std::move(stem)) {}
  void SetUp() override {
    becomeSubreaper();
    dir = makeTempDir(stem_);
  }
  void TearDown() override {
    reapAll();
    fs::remove_all(dir);
  }

  Xvfb x;
  fs::path dir;

 private:
  std::string stem_;
};

}  // namespace testsupport
