// tapwell's real main on the scripted backend, run as a child process:
// messages, exit statuses, signals and what is left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/recorder/test_util.h"

extern char** environ;

namespace tapwell {
namespace {

using namespace std::chrono_literals;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::u16At;
using testsupport::u32At;

const std::string kArrow = "\xE2\x86\x92";
const std::string kTapLine = testsupport::tapLine();

struct Options {
  std::optional<rlim_t> fileSizeLimit;  // with SIGXFSZ ignored, so writes past it fail with EFBIG
  // Started through a middle process that killParent() SIGKILLs; the test
  // process must be a child subreaper to reap tapwell afterwards.
  bool viaParent = false;
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& script, Options options = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TAPWELL_FAKE=", 13) != 0) env.emplace_back(*e);
    env.push_back("TAPWELL_FAKE=" + script);
    std::vector<char*> argv{const_cast<char*>(TAPWELL_FAKE_BIN)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int pidPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto exec = [&] {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (options.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    };
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!options.viaParent) exec();
      const pid_t tapwell = ::fork();
      if (tapwell == 0) exec();
      (void)!::write(pidPipe[1], &tapwell, sizeof tapwell);
      for (;;) ::pause();
    }
    ::close(pidPipe[1]);
    if (options.viaParent) {
      parent_ = pid_;
      if (::read(pidPipe[0], &pid_, sizeof pid_) != sizeof pid_) throw std::runtime_error("no tapwell pid");
    }
    ::close(pidPipe[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    killParent();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard error until it contains `text`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!pump(50ms)) break;
    }
    return stderr_.find(text) != std::string::npos;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  void killParent() {
    if (parent_ <= 0) return;
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    parent_ = -1;
  }

  // Reads both pipes to their end and reaps the child; the exit status, or
  // -1 when it did not exit by itself in time.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(50ms))
      if (std::chrono::steady_clock::now() > deadline) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& standardError() const { return stderr_; }
  const std::string& standardOutput() const { return stdout_; }

 private:
  // One round of reading; false once both pipes are at their end.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int open = (outOpen_ ? 1 : 0) + (errOpen_ ? 1 : 0);
    if (open == 0) return false;
    if (!outOpen_) fds[0].fd = -1;
    if (!errOpen_) fds[1].fd = -1;
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? outOpen_ : errOpen_) = false;
      else
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  pid_t parent_ = -1;
  int out_ = -1, err_ = -1;
  bool outOpen_ = true, errOpen_ = true, exited_ = false;
  std::string stdout_, stderr_;
};

bool waitForSize(const std::filesystem::path& path, std::uintmax_t size, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (std::filesystem::file_size(path, ec) < size || ec) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TapwellProcess, NoArgumentPrintsUsageAndExits64WithoutTouchingAudio) {
  TempDir dir;
  Child child({}, "log=" + (dir / "calls").string());
  EXPECT_EQ(child.wait(), 64);
  EXPECT_EQ(child.standardError(), "usage: tapwell <output.wav>\n");
  EXPECT_EQ(child.standardOutput(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
}

TEST(TapwellProcess, StartupFailuresPrintTheirLineExitOneAndLeaveTheDiskAsExpected) {
  enum class Disk { Untouched, Empty };
  struct Case {
    std::string script;
    std::string line;
    Disk disk;
    std::string lastCall;
  };
  const Case cases[] = {
      {"tap=-1", kTapLine, Disk::Untouched, "createProcessTap"},
      {"tapid=0", kTapLine, Disk::Untouched, "createProcessTap"},
      {"output=-", "tapwell: no default output device\n", Disk::Untouched, "defaultOutputDeviceUID"},
      {"agg=-10", "tapwell: could not create aggregate device\n", Disk::Untouched, "createAggregateDevice"},
      {"ioproc=-50", "tapwell: could not create IOProc (-50)\n", Disk::Empty, "createIOProc"},
      {"start=1852797029", "tapwell: could not start capture\n", Disk::Empty, "start"},
  };
  for (const auto& c : cases)
    for (const bool earlierFile : {true, false}) {
      SCOPED_TRACE(c.script + (earlierFile ? " over an earlier file" : " with no file there"));
      TempDir dir;
      const auto out = dir / "out.wav";
      const auto calls = dir / "calls";
      if (earlierFile) std::ofstream(out) << "an earlier recording";
      Child child({out.string()}, c.script + " log=" + calls.string());
      EXPECT_EQ(child.wait(), 1);
      EXPECT_EQ(child.standardError(), c.line);
      EXPECT_EQ(child.standardOutput(), "");
      if (c.disk == Disk::Empty)
        EXPECT_EQ(readText(out), "");
      else if (earlierFile)
        EXPECT_EQ(readText(out), "an earlier recording");
      else
        EXPECT_FALSE(std::filesystem::exists(out));
      // Nothing is torn down on the failure path.
      const std::string log = readText(calls);
      const std::string lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
      EXPECT_TRUE(lastLine.starts_with(c.lastCall)) << log;
      EXPECT_EQ(log.find("destroy"), std::string::npos) << log;
    }
}

TEST(TapwellProcess, UnopenablePathFailsAfterTheDevicesExist) {
  TempDir dir;
  const auto out = dir / "missing" / "y.wav";
  Child child({out.string()}, "log=" + (dir / "calls").string());
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.standardError(), "tapwell: cannot open " + out.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  const std::string log = readText(dir / "calls");
  EXPECT_NE(log.find("createAggregateDevice"), std::string::npos);
  EXPECT_TRUE(log.ends_with("inputSampleRate\n")) << log;
}

// 50 cycles of 480 frames: the tap's stereo buffer and a mono microphone.
const std::string kFiftyCycles = "input=mic cycles=50*2:480:0.5,1:480:-0.25";
constexpr std::uintmax_t kFiftyCyclesBytes = 50 * 480 * 3 * 2;

TEST(TapwellProcess, StopSignalFinishesTheFileAndExitsZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const auto out = dir / "rec.wav";
    Child child({out.string()}, kFiftyCycles + " rate=44100 log=" + (dir / "calls").string());
    const std::string started = "tapwell: recording " + kArrow + " " + out.string() + " (SIGTERM to stop)\n";
    ASSERT_TRUE(child.waitForStderr(started));
    ASSERT_TRUE(waitForSize(out, 44 + kFiftyCyclesBytes));
    child.signal(sig);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.standardError(), started + "tapwell: wrote 144000 bytes, 3ch @44100Hz\n");
    EXPECT_EQ(child.standardOutput(), "");

    const auto bytes = readBytes(out);
    ASSERT_EQ(bytes.size(), 44 + kFiftyCyclesBytes);
    EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(u16At(bytes, 22), 3);
    EXPECT_EQ(u32At(bytes, 24), 44100u);
    // Last frame: 0.5, 0.5, -0.25.
    EXPECT_EQ(static_cast<std::int16_t>(u16At(bytes, bytes.size() - 6)), 16383);
    EXPECT_EQ(static_cast<std::int16_t>(u16At(bytes, bytes.size() - 2)), -8191);

    const std::string log = readText(dir / "calls");
    EXPECT_TRUE(log.ends_with("start\nstop\ndestroyIOProc\ndestroyAggregateDevice\ndestroyProcessTap\n")) << log;
    EXPECT_NE(log.find("subdevices=fake-output,mic\n"), std::string::npos) << log;
  }
}

TEST(TapwellProcess, StopBeforeAudioLeavesAValidEmptyFileAndIgnoresExtraArguments) {
  TempDir dir;
  const auto out = dir / "quiet.wav";
  const auto extra = dir / "extra.wav";
  Child child({out.string(), extra.string()}, "");
  ASSERT_TRUE(child.waitForStderr("(SIGTERM to stop)\n"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.standardError().ends_with("\ntapwell: wrote 0 bytes, 0ch @48000Hz\n")) << child.standardError();
  EXPECT_EQ(child.standardOutput(), "");
  const auto bytes = readBytes(out);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32At(bytes, 4), 36u);
  EXPECT_EQ(u16At(bytes, 22), 2);
  EXPECT_EQ(u32At(bytes, 24), 48000u);
  EXPECT_EQ(u32At(bytes, 40), 0u);
  EXPECT_FALSE(std::filesystem::exists(extra));
}

TEST(TapwellProcess, ASecondSignalDuringTeardownChangesNothing) {
  TempDir dir;
  const auto out = dir / "rec.wav";
  Child child({out.string()}, kFiftyCycles + " stopdelay=400");
  ASSERT_TRUE(child.waitForStderr("(SIGTERM to stop)\n"));
  ASSERT_TRUE(waitForSize(out, 44 + kFiftyCyclesBytes));
  child.signal(SIGTERM);
  std::this_thread::sleep_for(200ms);  // the main thread is now inside the slow stop
  child.signal(SIGINT);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.standardError().ends_with(")\ntapwell: wrote 144000 bytes, 3ch @48000Hz\n"))
      << child.standardError();
  EXPECT_EQ(readBytes(out).size(), 44 + kFiftyCyclesBytes);
}

TEST(TapwellProcess, AFailedWriteEndsTheRecordingWithStatusOne) {
  TempDir dir;
  const auto out = dir / "full.wav";
  // Room for the header and 2.6 cycles of 3840 bytes: the third write is cut short.
  constexpr rlim_t limit = 10000;
  Child child({out.string()}, "cycles=20*2:480:0.5 log=" + (dir / "calls").string(), Options{limit});
  EXPECT_EQ(child.wait(), 1);  // stops by itself, no signal needed
  const std::string expected = "tapwell: recording " + kArrow + " " + out.string() +
                               " (SIGTERM to stop)\n"
                               "tapwell: wrote 9956 bytes, 2ch @48000Hz\n"
                               "tapwell: write failed: " +
                               std::strerror(EFBIG) + "\n";
  EXPECT_EQ(child.standardError(), expected);
  EXPECT_EQ(child.standardOutput(), "");
  const auto bytes = readBytes(out);
  ASSERT_EQ(bytes.size(), limit);
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
  EXPECT_TRUE(readText(dir / "calls").ends_with("stop\ndestroyIOProc\ndestroyAggregateDevice\ndestroyProcessTap\n"));
}

// A write cut short inside a frame: the data size is cut back to whole
// frames (3 channels: 6 bytes) and the file with it.
TEST(TapwellProcess, AWriteCutInsideAFrameLeavesWholeFrames) {
  TempDir dir;
  const auto out = dir / "torn.wav";
  constexpr rlim_t limit = 10001;  // 9957 data bytes fit: 1659.5 frames
  Child child({out.string()}, kFiftyCycles, Options{limit});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_TRUE(child.standardError().ends_with("tapwell: wrote 9954 bytes, 3ch @48000Hz\ntapwell: write failed: " +
                                              std::string(std::strerror(EFBIG)) + "\n"))
      << child.standardError();
  const auto bytes = readBytes(out);
  ASSERT_EQ(bytes.size(), 44u + 9954u);
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32At(bytes, 40), 9954u);
}

// The backend loses its server or device: the file is finished with what
// was recorded, the summary comes first, then the reason, and status 1.
TEST(TapwellProcess, ALostCaptureFinishesTheFileAndExitsOne) {
  TempDir dir;
  const auto out = dir / "lost.wav";
  Child child({out.string()}, kFiftyCycles + " lost=sound_server_gone log=" + (dir / "calls").string());
  EXPECT_EQ(child.wait(), 1);  // stops by itself
  EXPECT_EQ(child.standardError(), "tapwell: recording " + kArrow + " " + out.string() +
                                       " (SIGTERM to stop)\n"
                                       "tapwell: wrote 144000 bytes, 3ch @48000Hz\n"
                                       "tapwell: capture failed: sound server gone\n");
  const auto bytes = readBytes(out);
  ASSERT_EQ(bytes.size(), 44 + kFiftyCyclesBytes);
  EXPECT_EQ(u32At(bytes, 40), kFiftyCyclesBytes);
  EXPECT_TRUE(readText(dir / "calls").ends_with("stop\ndestroyIOProc\ndestroyAggregateDevice\ndestroyProcessTap\n"));
}

// The process that started tapwell is SIGKILLed: tapwell stops as on SIGTERM.
TEST(TapwellProcess, AKilledParentStopsTheRecordingAndFinishesTheFile) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  const auto out = dir / "orphan.wav";
  Child child({out.string()}, kFiftyCycles, Options{.fileSizeLimit = std::nullopt, .viaParent = true});
  ASSERT_TRUE(child.waitForStderr("(SIGTERM to stop)\n"));
  ASSERT_TRUE(waitForSize(out, 44 + kFiftyCyclesBytes));
  child.killParent();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.standardError().ends_with(")\ntapwell: wrote 144000 bytes, 3ch @48000Hz\n"))
      << child.standardError();
  const auto bytes = readBytes(out);
  ASSERT_EQ(bytes.size(), 44 + kFiftyCyclesBytes);
  EXPECT_EQ(u32At(bytes, 40), kFiftyCyclesBytes);
}

}  // namespace
}  // namespace tapwell
