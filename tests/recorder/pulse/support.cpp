// The audio tests' support: private PulseAudio and PipeWire servers, players,
// and the analysis of recorded files.
#include "tests/recorder/pulse/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::environmentWith;
using testsupport::pointers;

namespace {

// Succeeds only when a process is listening. A socket file left behind by a killed server refuses
// the connection, so its mere presence does not count as ready.
bool socketAccepts(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  // The address was zeroed above, and the copy stops one byte short of the array, so the path
  // stays terminated.
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string sinkAndMic(int rate, int micHz) {
  std::ostringstream s;
  // The modules come first because the two default lines refer to qsink and qmic by name.
  s << "load-module module-null-sink sink_name=qsink rate=" << rate << " channels=2\n"
    << "load-module module-sine-source source_name=qmic frequency=" << micHz << " rate=" << rate
    << "\n"
    << "set-default-sink qsink\n"
    << "set-default-source qmic\n";
  return s.str();
}

// Directories and script have to exist before spawn(), since the server reads them as it starts.
// The script stays in dir_, where a later restart() uses it again.
PulseServer::PulseServer(const std::string& modules) {
  dir_ = makeTempDir("quorvane-pulse");
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home");
  {
    // The inner scope closes the stream, so the whole script is on disk before the server is
    // started.
    std::ofstream script(dir_ / "server.pa");
    // The socket comes last: once it accepts, every module above is loaded.
    script << modules << "load-module module-native-protocol-unix auth-anonymous=1 socket="
           << (dir_ / "native").string() << "\n";
  }
  spawn();
}

// Leaves one of three states: ready with pid_ set; no process, with pid_ at -1; or, after 15
// seconds without an answer, a live process with ready_ false, which the destructor still ends.
void PulseServer::spawn() {
  ready_ = false;
  // Root is allowed in per-user mode (only a warning); --system would share
  // the system-wide paths.
  std::vector<std::string> argv = {"pulseaudio",
                                    "-n",
                                    "--daemonize=no",
                                    "--system=no",
                                    "--exit-idle-time=-1",
                                    "--use-pid-file=no",
                                    "--disallow-module-loading=no",
                                    "--log-target=file:" + (dir_ / "server.log").string(),
                                    "-F",
                                    (dir_ / "server.pa").string()};
  auto env = environmentWith({{"HOME", (dir_ / "home").string()},
                              {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                              {"XDG_CONFIG_HOME", (dir_ / "home").string()},
                              {"PULSE_RUNTIME_PATH", (dir_ / "run").string()},
                              {"PULSE_STATE_PATH", (dir_ / "home").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  auto args = pointers(argv);
  auto envp = pointers(env);
  // posix_spawnp returns an error number instead of setting errno. pid_ has no defined value after
  // a failure, so it is reset before kill() or the destructor could signal it.
  if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, args.data(), envp.data()) != 0) {
    pid_ = -1;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (socketAccepts(dir_ / "native")) {
      ready_ = true;
      return;
    }
    int status = 0;
    // A server that has already exited is reaped here, which ends the wait early. Its pid may then
    // be reused by another process, so it is forgotten at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Allows about 3 seconds (300 tries, 10 ms apart) for an orderly exit before SIGKILL. The
    // process is reaped either way before its directory is removed, so it cannot write there
    // during the removal.
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // With an error_code, remove_all reports a failed removal without throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The blocking wait means the process is gone on return. ready_ keeps its value, and running()
// turns false through pid_ alone.
void PulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool PulseServer::restart() {
  // Does nothing when the server is already gone, so restart() works after a kill() as well as on
  // a live server.
  kill();
  spawn();
  return running();
}

std::string PulseServer::log() const {
  std::ifstream in(dir_ / "server.log");
  // A log that does not exist yet gives an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

namespace {
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  // Splits PATH at colons and skips empty entries: "/usr/bin::/bin" is searched as /usr/bin and
  // /bin.
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  return false;
}
}  // namespace

bool PipeWireServer::installed() {
  for (const char* p : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-run-session"})
    if (!onPath(p)) return false;
  return true;
}

// Does not report a failed start by itself: each early return leaves ready_ false, so callers must
// check running() before using the server.
PipeWireServer::PipeWireServer(const std::vector<std::vector<std::string>>& pactlCommands) {
  dir_ = makeTempDir("quorvane-pipewire");
  // dir_ is set before this return, so log() and the destructor work on an object that never
  // started anything.
  if (!installed()) return;
  for (const char* sub : {"run", "home", "config", "state"}) fs::create_directories(dir_ / sub);
  // A runtime directory is meant to be accessible to its owner only, whatever the umask made of
  // it.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string log = (dir_ / "server.log").string();
  {
    std::ofstream script(dir_ / "start.sh");
    // The pause gives pipewire time to open its socket before its two clients start. The final
    // wait keeps the shell alive as long as the daemons, because dbus-run-session ends the bus
    // when its command exits.
    script << "pipewire >>" << log << " 2>&1 &\n"
           << "sleep 0.5\n"
           << "wireplumber >>" << log << " 2>&1 &\n"
           << "pipewire-pulse >>" << log << " 2>&1 &\n"
           << "wait\n";
  }
  std::vector<std::string> argv = {"dbus-run-session", "--", "sh", (dir_ / "start.sh").string()};
  // PULSE_RUNTIME_PATH has to agree with address(): both lead to run/pulse, where the "native"
  // socket is expected.
  auto env = environmentWith({{"HOME", (dir_ / "home").string()},
                              {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                              {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                              {"XDG_STATE_HOME", (dir_ / "state").string()},
                              {"PULSE_RUNTIME_PATH", (dir_ / "run" / "pulse").string()},
                              {"PIPEWIRE_RUNTIME_DIR", (dir_ / "run").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", ""}});
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child becomes leader of a new session and group, so its group id equals pid_ and the
  // destructor can reach the daemons through -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // one group to end at the end
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = pointers(argv);
  auto envp = pointers(env);
  const int rc = ::posix_spawnp(&pid_, "dbus-run-session", &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Ready once the PulseAudio server answers and the session manager has
  // made its dummy sink the default.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (socketAccepts(dir_ / "run" / "pulse" / "native")) {
      auto info = pactl(address(), {"info"});
      // Both tests are needed: the first makes sure the line is there at all, the second rejects
      // the placeholder name shown while no real default sink is set.
      if (info && info->find("Default Sink: ") != std::string::npos &&
          info->find("Default Sink: @DEFAULT_SINK@") == std::string::npos) {
        ready_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ready_) return;
  // The commands run in the given order and stop at the first failure. running() is then false,
  // although the processes live on until the destructor.
  for (const auto& command : pactlCommands)
    if (!pactl(address(), command)) {
      ready_ = false;
      return;
    }
}

PipeWireServer::~PipeWireServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    bool gone = false;
    // Only the leader is a child that can be waited for here. Daemons may outlive it, hence the
    // second signal to the whole group even when the leader left in time.
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);  // whatever of the group is left
    if (!gone) ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PipeWireServer::log() const {
  std::ifstream in(dir_ / "server.log");
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts the program at once with standard input empty and both outputs on pipes. Throws when the
// pipes or the process cannot be made, so a constructed Child has a valid pid_.
Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 on 1 and
  // 2 do not carry the flag and survive.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The spawn call takes arrays of non-const char pointers, so it gets a copy of the caller's
  // arguments.
  auto args = argv;
  auto envs = environmentWith(env);
  auto a = pointers(args);
  auto e = pointers(envs);
  int rc = ::posix_spawnp(&pid_, a[0], &actions, nullptr, a.data(), e.data());
  // The write ends are closed in the parent next. While it held them, reads would never report end
  // of file and pump() would never close the pipes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() {
  // A set status_ means wait() has reaped the process, and its pid may belong to another one by
  // now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) ::close(errFd_);
  if (outFd_ >= 0) ::close(outFd_);
}

// Waits once, up to the timeout, then takes at most 4096 bytes from each ready pipe; callers loop
// for more. A closed pipe is marked by -1, which poll ignores.
void Child::pump(int timeoutMs) {
  pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can arrive without readable data. It still has to lead to a read, whose result of
    // 0 is what closes the pipe below.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? err_ : out_).append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? errFd_ : outFd_) = -1;
    }
  }
}

// Searches everything collected so far, so text that arrived before the call counts at once, and
// text split over two reads is still found. The search also runs before the deadline check, so
// output from the last pump() is not missed.
bool Child::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || errFd_ < 0) return false;
    pump(20);
  }
  return true;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Keeps emptying the pipes while it waits; otherwise a child that fills a pipe would block in its
// write and never exit. After a timeout status_ is still empty, so wait() can be called again;
// once it is set, later calls return the same value.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is kept as it is, and a signal is added to 128: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (errFd_ >= 0 || outFd_ >= 0)
      pump(10);
    else
      std::this_thread::sleep_for(10ms);
  }
  // Whatever it started may hold the pipes a little longer.
  while ((errFd_ >= 0 || outFd_ >= 0) && std::chrono::steady_clock::now() < deadline) pump(100);
  return status_;
}

std::string Child::err() {
  // One pump() without waiting adds at most 4096 bytes, so a longer remainder is complete only
  // after wait() has drained the pipe.
  if (errFd_ >= 0) pump(0);
  return err_;
}

std::string Child::out() {
  if (outFd_ >= 0) pump(0);
  return out_;
}

namespace {

// A stereo WAV of `frames` frames: PCM (format 1) or IEEE float (format 3)
// samples of `bytes` each, whose bits `sample(frame, channel)` gives.
template <class Sample>
void writeStereoWav(const fs::path& file, std::uint32_t rate, int format, int bytes, std::uint32_t frames,
                    Sample sample) {
  std::string b = "RIFF";
  // Appends the lowest n bytes of v, least significant first, as WAV needs: put(0x1234, 2) adds
  // 0x34, then 0x12.
  auto put = [&b](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto block = static_cast<std::uint32_t>(2 * bytes);
  // 36 is the part of the 44-byte header after this field. One second of 16-bit samples at 48000
  // has 48000 * 4 = 192000 data bytes, so 192036 is written. The products are 32-bit, so the data
  // must stay below 4 GiB.
  put(36 + frames * block, 4);
  b += "WAVEfmt ";
  put(16, 4), put(static_cast<std::uint64_t>(format), 2), put(2, 2), put(rate, 4);
  put(rate * block, 4), put(block, 2), put(static_cast<std::uint64_t>(bytes) * 8, 2);
  b += "data";
  put(frames * block, 4);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (int channel : {0, 1}) put(sample(f, channel), bytes);
  std::ofstream(file, std::ios::binary) << b;
}

constexpr std::int64_t kIndexBase = 32766;

}  // namespace

fs::path makeClickTone(const fs::path& dir, int hz, int seconds, int rate) {
  const fs::path file = dir / ("clicks-" + std::to_string(hz) + ".wav");
  const auto r = static_cast<std::uint32_t>(rate);
  writeStereoWav(file, r, 1, 2, static_cast<std::uint32_t>(seconds) * r, [hz, rate, r](std::uint32_t f, int) {
    double v = 0.3 * std::sin(2 * std::numbers::pi * hz * f / rate);
    // The click replaces the tone's sample in both channels: frames 24000, 72000 and so on at a
    // rate of 48000.
    if (f % r == r / 2) v = 0.9;
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
  });
  return file;
}

fs::path makeIndexTone(const fs::path& dir, int seconds, int rate) {
  const fs::path file = dir / "index.wav";
  const auto r = static_cast<std::uint32_t>(rate);
  writeStereoWav(file, r, 3, 4, static_cast<std::uint32_t>(seconds) * r, [](std::uint32_t f, int channel) {
    // The left channel counts up and the right one counts its wraps. Frame 32765 is (32766, 1),
    // frame 32766 is (1, 2), and frame 100000 is (1703, 4). playedFrames() reverses this, so the
    // two must change together.
    const std::int64_t k = channel == 0 ? f % kIndexBase + 1 : f / kIndexBase % kIndexBase + 1;
    // The half step puts the value midway between two integers, so a conversion that truncates
    // gives k even after small float rounding errors.
    const float v = (static_cast<float>(k) + 0.5f) / 32767.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  });
  return file;
}

// Needs at least two channels, because each frame reads the sample after its first one.
std::vector<std::int64_t> playedFrames(const Wav& wav) {
  std::vector<std::int64_t> out(wav.frames());
  for (std::size_t f = 0; f < out.size(); ++f) {
    const std::int64_t low = wav.samples[f * wav.channels], high = wav.samples[f * wav.channels + 1];
    if (low == 0 && high == 0)
      out[f] = kSilent;
    else if (low < 1 || low > kIndexBase || high < 1 || high > kIndexBase)
      out[f] = kMixed;
    else
      out[f] = (high - 1) * kIndexBase + low - 1;
  }
  return out;
}

Wav readFloatRecording(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b{std::istreambuf_iterator<char>(in), {}};
  Wav w;
  w.channels = 2;
  const auto data = b.find("data");
  // Samples start 8 bytes after the tag, past the tag itself and its size. Without a tag the
  // result is empty, and an incomplete last sample is dropped. sampleRate stays 0, so functions
  // that need a rate cannot use this Wav.
  for (std::size_t at = data == std::string::npos ? b.size() : data + 8; at + 4 <= b.size(); at += 4) {
    float v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    // Clamps, then truncates towards zero: 5.5 / 32767 becomes 5, anything from 1.0 up becomes
    // 32767, and anything below -1.0 becomes -32767.
    w.samples.push_back(static_cast<std::int16_t>(v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f));
  }
  return w;
}

std::vector<std::string> ReferenceRecording::withFile(std::vector<std::string> argv, const fs::path& file) {
  argv.push_back(file.string());
  return argv;
}

// file_ must stay declared before recorder_: members are initialised in that order, and the
// recorder's arguments are built from file_.
ReferenceRecording::ReferenceRecording(std::vector<std::string> argv, fs::path file, const EnvChanges& env)
    : file_(std::move(file)), recorder_(withFile(std::move(argv), file_), env) {}

std::vector<std::int64_t> ReferenceRecording::stop() {
  recorder_.signal(SIGINT);
  // The result is not checked: whatever is in the file after at most 5 seconds gets decoded. A
  // recorder still running then is killed by Child's destructor.
  recorder_.wait(5s);
  return playedFrames(readFloatRecording(file_));
}

// file must not be empty, since the results of the searches below are dereferenced. Order and
// repeats in either list do not matter, because both are turned into one flag per frame number.
Missing missingFrom(const std::vector<std::int64_t>& file, const std::vector<std::int64_t>& heard) {
  // The first and last played frame in the file (silence and mixed blocks are negative).
  const std::int64_t first = *std::min_element(file.begin(), file.end(), [](std::int64_t a, std::int64_t b) {
    // Negative markers compare as the largest value, so one is chosen only when the file has no
    // played frame at all; the result is then empty.
    return (a < 0 ? INT64_MAX : a) < (b < 0 ? INT64_MAX : b);
  });
  const std::int64_t last = *std::max_element(file.begin(), file.end());
  Missing out;
  if (first < 0) return out;
  std::vector<char> inFile(static_cast<std::size_t>(last - first + 1)), inHeard(inFile.size());
  for (std::int64_t p : file)
    if (p >= 0) inFile[static_cast<std::size_t>(p - first)] = 1;
  // Frames heard before the file's first or after its last are ignored, so a reference that
  // started earlier or stopped later adds nothing.
  for (std::int64_t p : heard)
    if (p >= first && p <= last) inHeard[static_cast<std::size_t>(p - first)] = 1;
  std::ostringstream where;
  std::int64_t run = 0;
  // With file {10, 11, 15} and heard 9 to 16, frames 12, 13 and 14 form one run: longest is 3 and
  // where is "3 before frame 15; ". A frame that neither side has splits a run. The bounds test
  // must come first, as the last pass is one past the flags.
  for (std::size_t i = 0; i <= inFile.size(); ++i) {
    if (i < inFile.size() && inHeard[i] && !inFile[i]) {
      ++run;
      continue;
    }
    if (run > 0) where << run << " before frame " << first + static_cast<std::int64_t>(i) << "; ";
    out.longest = std::max(out.longest, run);
    run = 0;
  }
  out.where = where.str();
  return out;
}

// Counts neighbouring pairs among the repeated frame numbers. {5, 6, 7, 6, 7, 8} repeats 6 and 7
// and gives 1; an overlap of n consecutive frames gives n - 1, and a lone repeat gives 0.
std::size_t heardTwice(const std::vector<std::int64_t>& file) {
  std::vector<std::int64_t> seen;
  for (std::int64_t p : file)
    if (p >= 0) seen.push_back(p);
  std::sort(seen.begin(), seen.end());
  // Each repeated number is entered once, however often it occurs, so that neighbours here differ
  // by 1 only for consecutive frames.
  std::vector<std::int64_t> twice;
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (seen[i] == seen[i - 1] && (twice.empty() || twice.back() != seen[i])) twice.push_back(seen[i]);
  std::size_t inRow = 0;
  for (std::size_t i = 1; i < twice.size(); ++i) inRow += twice[i] == twice[i - 1] + 1;
  return inRow;
}

std::size_t longestMixed(const std::vector<std::int64_t>& file) {
  std::size_t longest = 0, run = 0;
  // run is updated inside the call, before the comparison; any frame but kMixed, silence included,
  // sets it back to 0.
  for (std::int64_t p : file) longest = std::max(longest, run = p == kMixed ? run + 1 : 0);
  return longest;
}

std::vector<std::size_t> clickFrames(const Wav& wav, int channel) {
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < wav.frames(); ++f)
    if (wav.samples[f * wav.channels + channel] > 0.6 * 32767) {
      out.push_back(f);
      // Skips a quarter of a second, 12000 frames at 48000, well short of the next click one
      // second on. This needs a Wav whose sampleRate is filled in.
      f += wav.sampleRate / 4;  // one click, however it was filtered
    }
  return out;
}

fs::path makeTone(const fs::path& dir, int hz, int seconds, int rate) {
  fs::path file = dir / ("tone-" + std::to_string(hz) + ".wav");
  Child sox({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", file.string(),
             "synth", std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"},
            {});
  // A timeout gives an empty optional, which also differs from 0, so it throws just like a failing
  // exit status.
  if (sox.wait(30s) != 0) throw std::runtime_error("sox failed: " + sox.err());
  return file;
}

namespace {
template <class T>
T get(const std::string& b, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(b[at + i])) << (8 * i));
  return v;
}
}  // namespace

std::optional<Wav> readWav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string b{std::istreambuf_iterator<char>(in), {}};
  // Accepts only the plain 44-byte header with the data chunk at offset 36; a file with any other
  // chunk before it is turned down.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
      b.compare(36, 4, "data") != 0)
    return std::nullopt;
  Wav w;
  w.fileSize = b.size();
  w.riffSize = get<std::uint32_t>(b, 4);
  w.fmtSize = get<std::uint32_t>(b, 16);
  w.format = get<std::uint16_t>(b, 20);
  w.channels = get<std::uint16_t>(b, 22);
  w.sampleRate = get<std::uint32_t>(b, 24);
  w.byteRate = get<std::uint32_t>(b, 28);
  w.blockAlign = get<std::uint16_t>(b, 32);
  w.bits = get<std::uint16_t>(b, 34);
  w.dataSize = get<std::uint32_t>(b, 40);
  // The count comes from the real file size, not from dataSize, so callers can compare the header
  // with the content. The bytes are taken as 16-bit samples whatever format and bits say.
  w.samples.resize((b.size() - 44) / 2);
  std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  return w;
}

std::vector<float> channelOf(const Wav& wav, int channel, std::size_t from, std::size_t to) {
  std::vector<float> out;
  // An end past the last frame is cut back, and a start at or past the end gives an empty result.
  to = std::min(to, wav.frames());
  for (std::size_t f = from; f < to; ++f)
    out.push_back(wav.samples[f * wav.channels + channel] / 32767.0f);
  return out;
}

std::vector<double> blockLevels(const Wav& wav, int channel, double hz, std::size_t blockFrames) {
  std::vector<double> out;
  // A partial last block is left out: 10000 frames in blocks of 4800 give two levels. blockFrames
  // must be above 0, or the loop would not advance.
  for (std::size_t from = 0; from + blockFrames <= wav.frames(); from += blockFrames)
    out.push_back(toneLevel(channelOf(wav, channel, from, from + blockFrames), wav.sampleRate, hz));
  return out;
}

std::optional<std::string> pactl(const std::string& address, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, {{"PULSE_SERVER", address}});
  // Waiting first also collects the full output. A timeout counts as failure, like a non-zero exit
  // status.
  if (child.wait(20s) != 0) return std::nullopt;
  return child.out();
}

namespace {
// The rows of `pactl list short <what>`, split at tabs.
std::vector<std::vector<std::string>> shortList(const std::string& address, const std::string& what) {
  std::vector<std::vector<std::string>> rows;
  // A failed pactl gives no rows, which callers cannot tell from an empty list.
  std::istringstream lines(pactl(address, {"list", "short", what}).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) row.push_back(field);
    rows.push_back(std::move(row));
  }
  return rows;
}
}  // namespace

std::optional<std::string> sinkState(const std::string& address, const std::string& sink) {
  for (const auto& row : shortList(address, "sinks"))
    if (row.size() > 1 && row[1] == sink) return row.back();
  return std::nullopt;
}

std::size_t recordStreams(const std::string& address, const std::string& source) {
  // Record streams name their source by index, so the name is looked up first. An unknown source
  // leaves index empty and the count at 0.
  std::string index;
  for (const auto& row : shortList(address, "sources"))
    if (row.size() > 1 && row[1] == source) index = row[0];
  std::size_t n = 0;
  for (const auto& row : shortList(address, "source-outputs")) n += row.size() > 1 && !index.empty() && row[1] == index;
  return n;
}

// Goertzel: the amplitude of one frequency, in the units of the samples.
double toneLevel(const std::vector<float>& x, double rate, double hz) {
  if (x.empty()) return 0;
  double w = 2 * std::numbers::pi * hz / rate;
  // s1 and s2 hold the filter's last two outputs, all the state needed to measure one frequency in
  // a single pass.
  double coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push this slightly below zero when the tone is absent, hence the clamp before the
  // square root.
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A over whole periods gives a root of A * N / 2, so 2 / N restores A. 4800
  // samples of 300 Hz at 48000 are exactly 30 periods; a fraction of a period makes the result
  // approximate.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

}  // namespace testsupport
