// The whole update path over HTTPS against the command-line tools: a package
// served from a loopback HTTPS server (its own process), fetched and
// installed (a) with `curl -o`, `minisign -V` and `tar -xzf`, and (b) with the
// updater's downloadAndInstall, as the update task calls it, in a process of
// its own. Every program runs under /usr/bin/time for its peak resident size;
// (b) also reports its own size before the download and its peak (VmHWM) at
// the end of the download. Rounds alternate which side goes first.
//
// usage: bench_updater_download PACKAGE PUBKEY_FILE MINISIG_FILE CA_FILE CERT_FILE KEY_FILE WORK_DIR [ROUNDS]
//   (internal) bench_updater_download --install URL PUBKEY_FILE MINISIG_FILE CA_FILE BUNDLE
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "tests/support/files.h"
#include "framework/updater/download.h"
#include "framework/updater/minisign.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::base64;
using testsupport::tally;
using testsupport::readFile;

namespace {

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A "Vm...:" figure of this process in KiB: VmRSS now, VmHWM its peak.
// platform gap: /proc/self/status is Linux's; on macOS every figure reads -1.
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// (b) in its own process: what the update task does once the user said yes.
int installOnce(char** argv) {
  if (sodium_init() < 0) return 1;
  framework::updater::Release release;
  release.downloadUrl = argv[0];
  release.pubkey = base64(readFile(argv[1]));
  release.signature = base64(readFile(argv[2]));
  release.extraCaFile = argv[3];
  release.installedBundlePath = argv[4];
  // The release is the version the package was signed as, as a check
  // against our publisher's manifest would have found.
  auto signature = framework::updater::parseSignatureFile(readFile(argv[2]));
  auto signedVersion = signature ? framework::updater::trustedVersion(signature->trustedComment) : std::nullopt;
  auto version = signedVersion ? framework::SemVer::parse(*signedVersion) : std::unexpected("no version");
  if (!version) {
    std::fprintf(stderr, "update: the signature names no version\n");
    return 1;
  }
  release.version = *version;
  release.versionText = std::string(*signedVersion);
  // And listed under the platform it was signed for.
  release.platformKey = std::string(framework::updater::trustedField(signature->trustedComment, "platform").value_or(""));
  const long before = statusKiB("VmRSS");
  long afterDownload = -1;
  const auto start = Clock::now();
  auto downloaded = start;
  auto done = framework::updater::downloadAndInstall(
      release, {},
      [&] {
        downloaded = Clock::now();
        afterDownload = statusKiB("VmHWM");
      },
      {});
  const auto end = Clock::now();
  if (!done) {
    std::fprintf(stderr, "update: %s\n", done.error().c_str());
    return 2;
  }
  std::printf("%.6f %.6f %ld %ld %ld\n", seconds(start, downloaded), seconds(start, end), before, afterDownload,
              statusKiB("VmHWM"));
  return 0;
}

struct Run {
  double seconds = 0;
  long peakKiB = -1;  // from /usr/bin/time: the program's own peak resident size
  int status = -1;
  std::string out;  // its standard output
};

// Runs argv under /usr/bin/time (standard output captured, standard error
// passed on) and waits: wall time and the program's peak resident size.
// The wrapper keeps this process's own size out of the figure.
Run run(std::vector<std::string> args, const fs::path& timeFile) {
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", timeFile.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = seconds(start, Clock::now());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The last line is the figure; a failed program gets a status line first.
  std::istringstream lines(readFile(timeFile));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) r.peakKiB = std::atol(l.c_str());
  return r;
}

// The HTTPS server in a child process; returns its pid and port. It sends
// the package with a Content-Length, read from the file piece by piece.
std::pair<pid_t, int> startServer(const fs::path& package, const fs::path& cert, const fs::path& key) {
  int ports[2];
  if (pipe(ports) != 0) return {-1, -1};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ports[0]);
    signal(SIGPIPE, SIG_IGN);
    int fd = open(package.c_str(), O_RDONLY);
    const auto size = static_cast<std::size_t>(fs::file_size(package));
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (fd < 0 || !server.is_valid()) _exit(1);
    server.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/octet-stream",
                               [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static thread_local std::vector<char> buf(1 << 20);
                                 ssize_t n = pread(fd, buf.data(), std::min(length, buf.size()),
                                                   static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
                               });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    close(ports[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(ports[1]);
  int port = -1;
  if (read(ports[0], &port, sizeof port) != sizeof port) port = -1;
  close(ports[0]);
  return {pid, port};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void line(const char* what, double s, long peakKiB) {
  std::printf("  %-40s %8.3f s", what, s);
  if (peakKiB >= 0) std::printf(" %9.1f MiB peak", peakKiB / 1024.0);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--install") return installOnce(argv + 2);
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s PACKAGE PUBKEY_FILE MINISIG_FILE CA_FILE CERT_FILE KEY_FILE WORK_DIR [ROUNDS]\n",
                 argv[0]);
    return 64;
  }
  const fs::path package = argv[1], pub = argv[2], sig = argv[3], ca = argv[4], cert = argv[5], key = argv[6],
                 work = argv[7];
  const int rounds = argc > 8 ? std::atoi(argv[8]) : 5;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto packageBytes = fs::file_size(package);

  auto [server, port] = startServer(package, cert, key);
  if (port <= 0) {
    std::fprintf(stderr, "the HTTPS server did not start\n");
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + package.filename().string();
  std::printf("package: %s, %.1f MiB, served from %s\n", package.filename().c_str(), packageBytes / 1048576.0,
              url.c_str());

  std::vector<double> toolTimes, updaterTimes, ratios, peaks, growth;
  int failed = 0;
  for (int round = 1; round <= rounds && !failed; ++round) {
    fs::remove_all(work);
    const fs::path a = work / "a", b = work / "b", bundle = b / "Quorvane.app", timeFile = work / "time";
    fs::create_directories(a / "x");
    // A small installed bundle for (b) to replace.
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/Quorvane") << "old";

    Run curl, minisign, tar, ours;
    auto tools = [&] {
      const auto file = (a / package.filename()).string();
      curl = run({"curl", "-sS", "--fail", "--cacert", ca.string(), "-o", file, url}, timeFile);
      minisign = run({"minisign", "-V", "-q", "-m", file, "-p", pub.string(), "-x", sig.string()}, timeFile);
      tar = run({"tar", "-xzf", file, "-C", (a / "x").string()}, timeFile);
    };
    auto updater = [&] {
      ours = run({self, "--install", url, pub.string(), sig.string(), ca.string(), bundle.string()}, timeFile);
    };
    if (round % 2) tools(), updater();
    else updater(), tools();

    double download = 0, total = 0;
    long before = -1, downloadHwm = -1, hwm = -1;
    std::sscanf(ours.out.c_str(), "%lf %lf %ld %ld %ld", &download, &total, &before, &downloadHwm, &hwm);
    const double toolsTotal = curl.seconds + minisign.seconds + tar.seconds;
    std::printf("round %d (%s first)\n", round, round % 2 ? "tools" : "updater");
    line("curl -o", curl.seconds, curl.peakKiB);
    line("minisign -V", minisign.seconds, minisign.peakKiB);
    line("tar -xzf", tar.seconds, tar.peakKiB);
    line("(a) curl + minisign + tar", toolsTotal, -1);
    line("(b) updater download + verify + install", ours.seconds, ours.peakKiB);
    line("  of which download (to `finished`)", download, -1);
    line("  of which verify + install", total - download, -1);
    std::printf("  %-40s %8.1f MiB before, %.1f at `finished`, %.1f at the end (VmHWM)\n",
                "  (b) resident size", before / 1024.0, downloadHwm / 1024.0, hwm / 1024.0);
    std::printf("  %-40s %8.2f\n", "(b)/(a)", ours.seconds / toolsTotal);
    if (curl.status || minisign.status || tar.status || ours.status) {
      std::fprintf(stderr, "a run failed (curl %d, minisign %d, tar %d, updater %d)\n", curl.status,
                   minisign.status, tar.status, ours.status);
      failed = 1;
      break;
    }
    if (tally(bundle) != tally(fs::directory_iterator(a / "x")->path())) {
      std::fprintf(stderr, "the updater and tar installed different trees\n");
      failed = 1;
      break;
    }
    toolTimes.push_back(toolsTotal);
    updaterTimes.push_back(ours.seconds);
    ratios.push_back(ours.seconds / toolsTotal);
    peaks.push_back(ours.peakKiB * 1024.0 / static_cast<double>(packageBytes));
    growth.push_back((hwm - before) * 1024.0 / static_cast<double>(packageBytes));
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(work);
  if (failed) return 1;

  std::printf("medians over %d rounds:\n", rounds);
  line("(a) curl + minisign + tar", median(toolTimes), -1);
  line("(b) updater download + verify + install", median(updaterTimes), -1);
  std::printf("  %-40s %8.2f  (goal <= 1.1; median of per-round ratios %.2f)\n", "(b)/(a)",
              median(updaterTimes) / median(toolTimes), median(ratios));
  std::printf("  %-40s %8.2f  (goal <= 1.1)\n", "(b) peak memory / package size", median(peaks));
  std::printf("  %-40s %8.2f  (peak less the size before the download)\n", "(b) growth / package size",
              median(growth));
  return 0;
}
