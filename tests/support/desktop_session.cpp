#include "tests/support/desktop_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {


Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto argv = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start Xvfb");
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitExit(pid_, 10s);
  }
}

Process launch(const fs::path& exe, const std::vector<std::string>& args, const EnvChanges& changes,
               const fs::path& outputDir) {
  static int counter = 0;
  Process p;
  const std::string stem = exe.filename().string() + "-" + std::to_string(++counter);
  p.out = outputDir / (stem + ".out");
  p.err = outputDir / (stem + ".err");
  std::vector<std::string> argStrings = {exe.string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  auto argv = pointers(argStrings);
  auto envStrings = environmentWith(changes);
  auto envp = pointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
  return p;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reapAll() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::vector<nlohmann::json> readLog(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(p));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::vector<nlohmann::json> records(const fs::path& p, const std::string& ev) {
  std::vector<nlohmann::json> out;
  for (auto& r : readLog(p))
    if (r.is_object() && r.value("ev", "") == ev) out.push_back(r);
  return out;
}

std::string runWithDisplay(const std::string& display, const std::string& command) {
  std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* f = popen(line.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

std::optional<unsigned long> findWindow(const std::string& display, const std::string& title) {
  std::string out = runWithDisplay(display, "xdotool search --onlyvisible --name '^" + title + "$'");
  std::istringstream in(out);
  unsigned long id = 0;
  if (in >> id) return id;
  return std::nullopt;
}

void requestClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open display " + display);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

void typeKeys(const std::string& display, unsigned long window, const std::string& keys) {
  const std::string id = std::to_string(window);
  runWithDisplay(display, "xdotool mousemove --window " + id + " 200 200");
  runWithDisplay(display, "xdotool windowfocus --sync " + id);
  runWithDisplay(display, "xdotool key --clearmodifiers " + keys);
}

std::pair<int, int> windowSize(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {0, 0};
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  XCloseDisplay(d);
  return {a.width, a.height};
}

}  // namespace testsupport
